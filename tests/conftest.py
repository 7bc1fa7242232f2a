"""Fixtures shared by every test folder.

Charts offline
    Every test runs with BOKEH_RESOURCES=inline (BokehJS is written into each
    HTML file, so it opens on a machine without network) and BOKEH_BROWSER=none
    (bokeh's show() writes its file without starting a browser).

Browser check
    ``chromium_page_check(path)`` opens an HTML file in headless Chromium
    (Debian's ``chromium``; ``tools/run-tests`` installs it with a CJK font)
    and returns ``(console_errors, screenshot_png_path)``: every console error,
    uncaught exception and failed resource load of the page, and a screenshot
    taken once BokehJS has drawn its documents. It talks to the browser over
    the DevTools protocol on ``--remote-debugging-pipe`` with the standard
    library only. ``chromium_page(path, width, height)`` opens a file the
    same way and keeps it open for the test to script (``ChromiumPage``):
    evaluate JavaScript, move the mouse over a chart, take screenshots, read
    the console. Without a browser the test is skipped, unless
    CORVEL_REQUIRE_BROWSER is set (the test script sets it once it has
    installed one), in which case it fails.

    ``png_colours(path)`` reads a PNG screenshot (8-bit RGB or RGBA, as
    Chromium writes them) and returns a Counter of its (r, g, b) pixels, to
    tell a drawn page from a blank one.

Tests that run alone
    ``tools/run-tests`` runs the suite on every core (pytest-xdist). A test
    marked ``alone`` must have the machine to itself; the option
    ``--alone=without`` leaves such tests out and ``--alone=only`` keeps only
    them (the script runs those first, in one process, then the others in
    parallel). Without the option every selected test runs. The script
    looks for the mark in the test files' code first (tools/marked-alone)
    and, finding none, runs every test in parallel without the option: mark
    a test with ``@pytest.mark.alone``, ``pytestmark``, ``marks=`` or
    ``add_marker('alone')`` so that it is found.
"""

import base64
import collections
import contextlib
import fcntl
import json
import os
import select
import shutil
import struct
import subprocess
import tempfile
import time
import zlib

import numpy as np
import pytest


def pytest_addoption(parser):
    parser.addoption(
        '--alone',
        choices=('with', 'without', 'only'),
        default='with',
        help='tests marked alone: run them with the others (with, the default), '
        'leave them out (without) or run only them (only)',
    )


def pytest_collection_modifyitems(config, items):
    how = config.getoption('alone')
    if how == 'with':
        return
    keep, drop = [], []
    for item in items:
        alone = item.get_closest_marker('alone') is not None
        (keep if alone == (how == 'only') else drop).append(item)
    if drop:
        config.hook.pytest_deselected(items=drop)
        items[:] = keep


@pytest.fixture(autouse=True)
def _bokeh_offline(monkeypatch):
    monkeypatch.setenv('BOKEH_RESOURCES', 'inline')
    monkeypatch.setenv('BOKEH_BROWSER', 'none')


# ---------------------------------------------------------------------------
# Headless Chromium over the DevTools pipe

_BROWSERS = ('chromium', 'chromium-browser', 'google-chrome', 'google-chrome-stable')


def _browser_binary():
    for name in _BROWSERS:
        path = shutil.which(name)
        if path:
            return path
    return None


class _DevToolsPipe:
    """One headless browser; commands go in on its fd 3, answers come out of fd 4,
    each message a JSON text ended by a NUL byte."""

    def __init__(self, binary, profile, width, height):
        cmd_read, cmd_write = os.pipe()
        res_read, res_write = os.pipe()
        # Move the child's ends above 10 so that the redirections onto 3 and 4
        # cannot overwrite one another; bash (unlike dash) takes such numbers.
        child_in = fcntl.fcntl(cmd_read, fcntl.F_DUPFD_CLOEXEC, 10)
        child_out = fcntl.fcntl(res_write, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(cmd_read)
        os.close(res_write)
        args = [
            binary,
            '--headless',
            '--no-sandbox',
            '--disable-gpu',
            '--no-first-run',
            '--no-default-browser-check',
            '--disable-extensions',
            '--mute-audio',
            '--hide-scrollbars',
            '--remote-debugging-pipe',
            '--user-data-dir={}'.format(profile),
            '--window-size={},{}'.format(width, height),
            'about:blank',
        ]
        script = 'exec "$@" 3<&{0} 4>&{1} {0}<&- {1}>&-'.format(child_in, child_out)
        self.proc = subprocess.Popen(
            [shutil.which('bash') or '/bin/bash', '-c', script, 'bash'] + args,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            pass_fds=(child_in, child_out),
        )
        os.close(child_in)
        os.close(child_out)
        self._write = cmd_write
        self._read = res_read
        self._buffer = b''
        self._next_id = 0
        self.events = []

    def _receive(self, deadline):
        while b'\0' not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError('the browser did not answer in time')
            ready, _, _ = select.select([self._read], [], [], left)
            if ready:
                chunk = os.read(self._read, 1 << 16)
                if not chunk:
                    raise RuntimeError('the browser closed its DevTools pipe')
                self._buffer += chunk
        message, self._buffer = self._buffer.split(b'\0', 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, timeout=30.0):
        self._next_id += 1
        message = {'id': self._next_id, 'method': method, 'params': params or {}}
        if session:
            message['sessionId'] = session
        os.write(self._write, json.dumps(message).encode() + b'\0')
        deadline = time.monotonic() + timeout
        while True:
            answer = self._receive(deadline)
            if answer.get('id') == self._next_id:
                if 'error' in answer:
                    raise RuntimeError('{}: {}'.format(method, answer['error']))
                return answer.get('result', {})
            self.events.append(answer)

    def wait_event(self, method, timeout=30.0):
        deadline = time.monotonic() + timeout
        for event in self.events:
            if event.get('method') == method:
                return event
        while True:
            event = self._receive(deadline)
            self.events.append(event)
            if event.get('method') == method:
                return event

    def close(self):
        with contextlib.suppress(Exception):  # the browser may be gone already
            self.call('Browser.close', timeout=5.0)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self._write)
        os.close(self._read)


def _remote_text(obj):
    if 'value' in obj:
        return str(obj['value'])
    return obj.get('description') or obj.get('type', '')


def _page_errors(events):
    errors = []
    for event in events:
        method, params = event.get('method'), event.get('params', {})
        if method == 'Runtime.consoleAPICalled' and params.get('type') in ('error', 'assert'):
            errors.append(
                'console.{}: {}'.format(
                    params['type'], ' '.join(_remote_text(a) for a in params.get('args', []))
                )
            )
        elif method == 'Runtime.exceptionThrown':
            details = params.get('exceptionDetails', {})
            exc = details.get('exception') or {}
            errors.append('uncaught: {}'.format(exc.get('description') or details.get('text')))
        elif method == 'Log.entryAdded' and params.get('entry', {}).get('level') == 'error':
            entry = params['entry']
            errors.append('log: {} {}'.format(entry.get('text'), entry.get('url', '')).strip())
    return errors


# Resolves once BokehJS has built the views of every document on the page (or
# at once on a page without BokehJS), after two more animation frames so that
# the canvases are painted.
_BOKEH_DRAWN = """
new Promise((resolve) => {
  const frames = () => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true)));
  const started = Date.now();
  const poll = () => {
    const B = window.Bokeh;
    if (B === undefined) { frames(); return; }
    const docs = B.documents || [];
    const views = B.index === undefined ? [] : Object.values(B.index);
    if (docs.length > 0 && views.length >= docs.reduce((n, d) => n + d.roots().length, 0)
        && views.length > 0) { setTimeout(frames, 300); return; }
    if (Date.now() - started > 20000) { resolve(false); return; }
    setTimeout(poll, 100);
  };
  poll();
})
"""


class ChromiumPage:
    """A headless browser showing one HTML file, drawn by BokehJS.

    ``evaluate(expression)`` runs JavaScript in the page and returns its value
    (promises awaited); ``move_mouse(x, y)`` moves the pointer to a point of
    the viewport, as a user's hover would; ``screenshot(path, full_page=False)``
    writes a PNG; ``errors()`` lists every console error, uncaught exception
    and failed resource load so far; ``console()`` every console message
    (any level) as text."""

    def __init__(self, binary, path, width, height):
        self._profile = tempfile.TemporaryDirectory(prefix='corvel-browser-')
        self._browser = _DevToolsPipe(binary, self._profile.name, width, height)
        try:
            browser = self._browser
            targets = browser.call('Target.getTargets')['targetInfos']
            page = next(t for t in targets if t.get('type') == 'page')
            self._session = browser.call(
                'Target.attachToTarget', {'targetId': page['targetId'], 'flatten': True}
            )['sessionId']
            for domain in ('Runtime', 'Log', 'Page'):
                self.call(domain + '.enable')
            self.call(
                'Emulation.setDeviceMetricsOverride',
                {'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': False},
            )
            browser.events.clear()
            self.call('Page.navigate', {'url': 'file://' + os.path.abspath(path)})
            browser.wait_event('Page.loadEventFired', timeout=60.0)
            self.evaluate(_BOKEH_DRAWN)
        except BaseException:
            self.close()
            raise

    def call(self, method, params=None, timeout=60.0):
        return self._browser.call(method, params, session=self._session, timeout=timeout)

    def evaluate(self, expression):
        answer = self.call(
            'Runtime.evaluate',
            {'expression': expression, 'awaitPromise': True, 'returnByValue': True},
        )
        if 'exceptionDetails' in answer:
            details = answer['exceptionDetails']
            exc = details.get('exception') or {}
            raise RuntimeError(exc.get('description') or details.get('text'))
        return answer['result'].get('value')

    def move_mouse(self, x, y):
        self.call('Input.dispatchMouseEvent', {'type': 'mouseMoved', 'x': x, 'y': y})

    def screenshot(self, path, full_page=False):
        # Fast encoding writes plain row filters, which read back quickly.
        params = {'format': 'png', 'optimizeForSpeed': True}
        if full_page:
            params['captureBeyondViewport'] = True
            size = self.evaluate(
                '[document.documentElement.scrollWidth, document.documentElement.scrollHeight]'
            )
            params['clip'] = {'x': 0, 'y': 0, 'width': size[0], 'height': size[1], 'scale': 1}
        shot = self.call('Page.captureScreenshot', params)
        with open(path, 'wb') as fh:
            fh.write(base64.b64decode(shot['data']))
        return str(path)

    def errors(self):
        return _page_errors(self._browser.events)

    def console(self):
        return [
            ' '.join(_remote_text(a) for a in e['params'].get('args', []))
            for e in self._browser.events
            if e.get('method') == 'Runtime.consoleAPICalled'
        ]

    def close(self):
        self._browser.close()
        self._profile.cleanup()


def _check_page(binary, path, out_png, width, height):
    page = ChromiumPage(binary, path, width, height)
    try:
        page.screenshot(out_png)
        return page.errors()
    finally:
        page.close()


def _require_browser():
    binary = _browser_binary()
    if binary is None:
        if os.environ.get('CORVEL_REQUIRE_BROWSER'):
            pytest.fail('no chromium found although CORVEL_REQUIRE_BROWSER is set')
        pytest.skip('no headless chromium on this machine (tools/run-tests installs one)')
    return binary


@pytest.fixture
def chromium_page_check(tmp_path):
    """check(path, width=1000, height=1400) -> (console_errors, screenshot_png_path)."""
    binary = _require_browser()
    counter = iter(range(1 << 30))

    def check(path, width=1000, height=1400):
        out_png = tmp_path / 'page-{}.png'.format(next(counter))
        errors = _check_page(binary, path, str(out_png), width, height)
        return errors, str(out_png)

    return check


@pytest.fixture
def chromium_page():
    """open(path, width=1400, height=1000) -> a ChromiumPage on the drawn file;
    every page opened is closed after the test."""
    binary = _require_browser()
    pages = []

    def open_page(path, width=1400, height=1000):
        pages.append(ChromiumPage(binary, path, width, height))
        return pages[-1]

    yield open_page
    for page in pages:
        page.close()


# ---------------------------------------------------------------------------
# PNG pixels


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else (b if pb <= pc else c)


def _unfilter_row(kind, line, prev, bpp):
    if kind == 0:
        return line
    if kind == 2:
        return line + prev  # uint8 arithmetic wraps like the format's
    if kind == 1:
        sums = line.reshape(-1, bpp).astype(np.uint64).cumsum(axis=0)
        return (sums & 0xFF).astype(np.uint8).reshape(-1)
    out = bytearray(line.tobytes())
    up = prev.tobytes()
    for i in range(len(out)):
        a = out[i - bpp] if i >= bpp else 0
        c = up[i - bpp] if i >= bpp else 0
        pred = (a + up[i]) >> 1 if kind == 3 else _paeth(a, up[i], c)
        out[i] = (out[i] + pred) & 0xFF
    return np.frombuffer(bytes(out), dtype=np.uint8)


def read_png_colours(path):
    with open(path, 'rb') as fh:
        data = fh.read()
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        raise ValueError('{} is not a PNG file'.format(path))
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack('>I4s', data[pos : pos + 8])
        body = data[pos + 8 : pos + 8 + length]
        pos += 12 + length
        if kind == b'IHDR':
            header = struct.unpack('>IIBBBBB', body)
        elif kind == b'IDAT':
            idat.append(body)
        elif kind == b'IEND':
            break
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError('only 8-bit, non-interlaced RGB(A) PNG files are read here')
    bpp = 3 if colour == 2 else 4
    raw = np.frombuffer(zlib.decompress(b''.join(idat)), dtype=np.uint8)
    raw = raw.reshape(height, width * bpp + 1)
    pixels = np.empty((height, width * bpp), dtype=np.uint8)
    prev = np.zeros(width * bpp, dtype=np.uint8)
    for r in range(height):
        prev = pixels[r] = _unfilter_row(int(raw[r, 0]), raw[r, 1:], prev, bpp)
    rgb = pixels.reshape(-1, bpp)[:, :3].astype(np.int64)
    codes, counts = np.unique((rgb[:, 0] << 16) | (rgb[:, 1] << 8) | rgb[:, 2], return_counts=True)
    return collections.Counter(
        {(int(k) >> 16, (int(k) >> 8) & 0xFF, int(k) & 0xFF): int(n) for k, n in zip(codes, counts)}
    )


@pytest.fixture
def png_colours():
    """colours(path) -> Counter of (r, g, b) pixels of a PNG screenshot."""
    return read_png_colours
