"""Small frames for the chart builders and result classes.

- ``days(n)``: n consecutive calendar days from 2020-01-01, index named datetime.
- ``fake_client``: replaces the market-data client that the quantile chart asks
  for a benchmark's symbol; ``symbols`` maps ids to symbols, other ids get None.
- ``in_tmp_cwd``: runs the test in an empty working directory.
- ``chart_page(path, width, height)``: a page drawn in headless Chromium, with
  the boxes of its figures (``figures``), the points of a figure's glyphs
  (``points``) and the tooltips shown when the pointer rests on one (``hover``).
"""

import types

import pandas as pd
import pytest

from corvel.analysis import plot


def _days(n, start='2020-01-01'):
    return pd.date_range(start, periods=n, freq='D', name='datetime')


@pytest.fixture
def days():
    return _days


@pytest.fixture
def fake_client(monkeypatch):
    calls = []
    symbols = {}

    def instruments(order_book_id):
        calls.append(order_book_id)
        if order_book_id in symbols:
            return types.SimpleNamespace(symbol=symbols[order_book_id])
        return None

    monkeypatch.setattr(plot, 'brisol', types.SimpleNamespace(instruments=instruments))
    return types.SimpleNamespace(calls=calls, symbols=symbols)


@pytest.fixture
def in_tmp_cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


# ---------------------------------------------------------------------------
# Reading a drawn chart page (with the chromium_page fixture of tests/conftest.py)

# Every figure view on the page, in document order, with its box in page
# coordinates; the views are kept in window.__figures for the calls below.
_FIGURES = """
(() => {
  const found = [];
  const walk = (view) => {
    if (view.model.constructor.__name__ === 'Figure') found.push(view);
    for (const child of (view.child_views ?? [])) walk(child);
  };
  for (const root of Bokeh.index.roots) walk(root);
  window.__figures = found;
  return found.map((view) => {
    const box = view.el.getBoundingClientRect();
    return {title: view.model.title?.text ?? null, left: box.left + window.scrollX,
            top: box.top + window.scrollY, width: box.width, height: box.height};
  });
})()
"""

# Scrolls figure `f` into view and gives, for every line and vertical bar of
# it, the viewport point of its `k`-th data point (a bar's middle): where a
# user hovers to see that point's tooltip.
_POINTS = """
((f, k) => {
  const view = window.__figures[f];
  view.el.scrollIntoView({block: 'center'});
  const canvas = view.canvas_view.el.getBoundingClientRect();
  const points = [];
  for (const rv of view.renderer_views.values()) {
    const glyph = rv.model.glyph;
    if (glyph === undefined || rv.model.data_source === undefined) continue;
    const data = rv.model.data_source.data;
    const kind = glyph.constructor.__name__;
    let x, y, field;
    if (kind === 'Line') { field = glyph.y.field; x = data[glyph.x.field][k]; y = data[field][k]; }
    else if (kind === 'VBar') { field = glyph.top.field; x = data[glyph.x.field][k]; y = data[field][k] / 2; }
    else continue;
    points.push({field, x: canvas.left + rv.coordinates.x_scale.compute(x),
                 y: canvas.top + rv.coordinates.y_scale.compute(y)});
  }
  return points;
})
"""

# The rows (label, value) of the tooltips shown now, searched through every
# shadow root of the page.
_TOOLTIP_ROWS = """
(() => {
  const cells = [];
  const walk = (node) => {
    if (node.shadowRoot) walk(node.shadowRoot);
    for (const child of (node.children ?? [])) walk(child);
    const cls = node.classList;
    if (cls && (cls.contains('bk-tooltip-row-label') || cls.contains('bk-tooltip-row-value'))
        && node.getClientRects().length > 0) cells.push(node.textContent);
  };
  walk(document.body);
  const rows = [];
  for (let i = 0; i + 1 < cells.length; i += 2) rows.push([cells[i].replace(/: $/, ''), cells[i + 1].trim()]);
  return rows;
})()
"""


class ChartPage:
    """A drawn chart page: its figures (boxes in page pixels, in document
    order) and hovering over their data points."""

    def __init__(self, page):
        self.page = page
        self.figures = page.evaluate(_FIGURES)

    def points(self, figure, k):
        """{field, x, y} of the k-th data point of every line and bar of one figure."""
        return self.page.evaluate('{}({}, {})'.format(_POINTS, figure, k))

    def hover(self, x, y):
        """Tooltip rows [(label, value)] shown with the pointer at (x, y).

        The pointer first leaves every chart (to the page's corner) until no
        tooltip shows, so what is read afterwards belongs to (x, y)."""
        self.page.move_mouse(0, 0)
        self._tooltips(until=lambda rows: not rows)
        self.page.move_mouse(x, y)
        return [tuple(row) for row in self._tooltips(until=bool)]

    def _tooltips(self, until):
        rows = []
        for _ in range(50):  # tooltips change on the next animation frames
            rows = self.page.evaluate(_AFTER_TWO_FRAMES.replace('VALUE', _TOOLTIP_ROWS))
            if until(rows):
                break
        return rows


_AFTER_TWO_FRAMES = (
    'new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(VALUE))))'
)


@pytest.fixture
def chart_page(chromium_page):
    """open(path, width=1400, height=1000) -> ChartPage of the drawn file."""

    def open_chart(path, width=1400, height=1000):
        return ChartPage(chromium_page(path, width, height))

    return open_chart
