"""Chart pages are written whole or not at all, by every writer of page files
(a result's show(), the one-call result's save_figs and show outside a
notebook): a failed write leaves no page (or the previous one intact), no
other file, and an OSError that names the page."""

import errno
import json
import os
import stat
import subprocess
import sys
import textwrap

import bokeh.io
import numpy as np
import pandas as pd
import pytest

from corvel.analysis import merovin

# Run in a child process: the page files written by WRITER in the working
# directory, with the size of any file capped at LIMIT bytes (SIGXFSZ
# ignored, so an oversized write raises OSError EFBIG instead of killing the
# process). Prints what it raised as JSON.
CHILD = textwrap.dedent(
    """
    import json, os, resource, signal, sys, types

    import bokeh.io.util
    import numpy as np
    import pandas as pd

    from corvel.analysis import merovin, plot, tellurin

    plot.brisol = types.SimpleNamespace(instruments=lambda order_book_id: None)
    writer, limit = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(3)
    idx = pd.date_range('2021-01-04', periods=60, freq='B', name='datetime')
    groups = ['q{}'.format(i) for i in range(5)]
    returns = pd.DataFrame(rng.normal(0, 0.01, (5, len(idx))).cumsum(1), index=groups, columns=idx)
    ic = pd.Series(rng.normal(0.03, 0.05, len(idx)), index=idx)
    result = tellurin.FactorMerovin(
        ic=ic,
        ic_rolling=ic.rolling(12).mean(),
        ic_summary={},
        ic_decay=pd.Series(np.linspace(0.03, 0.005, 20)),
        quantile_factor_returns=returns,
        quantile_turnover=returns.abs(),
        ic_industry_distribute=pd.Series(rng.normal(0, 0.05, 3), index=['银行', '电子', '医药']),
        benchmark_return=pd.Series(rng.normal(0, 0.01, len(idx)).cumsum(), index=idx),
        total_return=returns.iloc[0] - returns.iloc[-1],
        max_drawdown=0.1,
        volatility=0.2,
    )
    step = merovin.FactorReturnMerovin(
        factor_returns=pd.DataFrame({'P_1': rng.normal(0, 0.01, len(idx))}, index=idx), name='fr'
    )
    # where bokeh puts a page shown outside a notebook
    bokeh.io.util.default_filename = lambda ext: os.path.abspath('job.' + ext)
    calls = {
        'result.show': lambda: step.show(),
        'save_figs split': lambda: result.save_figs(to='out'),
        'save_figs column': lambda: result.save_figs(mode='column', to='all.html'),
        'save_figs grid': lambda: result.save_figs(mode='grid', to='all.html'),
        'show column': lambda: result.show(),
        'show split': lambda: result.show(mode='split'),
    }
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    try:
        calls[writer]()
    except OSError as err:
        print(json.dumps({'type': type(err).__name__, 'errno': err.errno, 'message': str(err)}))
    else:
        print(json.dumps(None))
    """
)

WRITERS = [
    ('result.show', 'fr.html'),
    ('save_figs split', 'out_ic.html'),
    ('save_figs column', 'all.html'),
    ('save_figs grid', 'all.html'),
    ('show column', 'job.html'),
    ('show split', 'job_ic.html'),
]
OLD_PAGE = '<html><body>the previous page</body></html>\n'


def _write_capped(folder, writer, limit):
    done = subprocess.run(
        [sys.executable, '-c', CHILD, writer, str(limit)],
        cwd=folder,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize('previous', [False, True], ids=['new', 'over a page'])
@pytest.mark.parametrize(('writer', 'page'), WRITERS, ids=[w for w, _ in WRITERS])
def test_page_beyond_the_file_size_limit_is_not_left_truncated(tmp_path, writer, page, previous):
    if previous:
        (tmp_path / page).write_text(OLD_PAGE, encoding='utf-8')
    raised = _write_capped(tmp_path, writer, 100_000)  # a page is over 1 MB (BokehJS inline)
    assert raised is not None, 'the page was written within the limit'
    assert raised['errno'] == errno.EFBIG and raised['type'] == 'OSError'
    assert str(tmp_path / page) in raised['message']
    # the first page that failed stops the writer: nothing else is there
    if previous:
        assert os.listdir(tmp_path) == [page]
        assert (tmp_path / page).read_text(encoding='utf-8') == OLD_PAGE
    else:
        assert os.listdir(tmp_path) == []


def test_page_within_the_limit_is_written_whole(tmp_path):
    (tmp_path / 'fr.html').write_text(OLD_PAGE, encoding='utf-8')
    assert _write_capped(tmp_path, 'result.show', 50_000_000) is None
    assert os.listdir(tmp_path) == ['fr.html']
    html = (tmp_path / 'fr.html').read_text(encoding='utf-8')
    assert len(html) > 100_000 and html.rstrip().endswith('</html>')


@pytest.fixture
def step(days):
    frame = pd.DataFrame({'P_1': np.linspace(0, 0.02, 5)}, index=days(5))
    return merovin.FactorReturnMerovin(factor_returns=frame, name='fr')


@pytest.mark.parametrize(
    ('layout', 'error'),
    [
        ('missing folder', FileNotFoundError),
        ('folder at the page', IsADirectoryError),
    ],
)
def test_file_system_errors_name_the_page(in_tmp_cwd, step, layout, error):
    folder = in_tmp_cwd / 'out'
    target = folder / 'fr.html'
    if layout == 'folder at the page':
        target.mkdir(parents=True)
    before = sorted(p.name for p in in_tmp_cwd.rglob('*'))
    step.fig_name = 'out/fr.html'
    with pytest.raises(error) as info:
        step.show()
    assert str(target) in str(info.value) and info.value.filename == str(target)
    assert isinstance(info.value.__cause__, OSError)
    assert sorted(p.name for p in in_tmp_cwd.rglob('*')) == before


def test_a_failing_writer_leaves_the_previous_page(in_tmp_cwd, step, monkeypatch):
    (in_tmp_cwd / 'fr.html').write_text(OLD_PAGE, encoding='utf-8')

    def half_written(layout, filename, **kwargs):
        with open(filename, 'w', encoding='utf-8') as fh:
            fh.write('<html><head>')
        raise RuntimeError('document could not be serialised')

    monkeypatch.setattr(bokeh.io, 'save', half_written)
    with pytest.raises(RuntimeError, match='could not be serialised'):
        step.show()
    assert os.listdir(in_tmp_cwd) == ['fr.html']
    assert (in_tmp_cwd / 'fr.html').read_text(encoding='utf-8') == OLD_PAGE


@pytest.mark.parametrize('mode', [0o600, 0o640])
def test_a_rewritten_page_keeps_its_permissions(in_tmp_cwd, step, mode):
    page = in_tmp_cwd / 'fr.html'
    page.write_text(OLD_PAGE, encoding='utf-8')
    page.chmod(mode)
    step.show()
    assert stat.S_IMODE(page.stat().st_mode) == mode
    assert page.read_text(encoding='utf-8') != OLD_PAGE


def test_a_new_page_gets_the_permissions_of_a_new_file(in_tmp_cwd, step):
    umask = os.umask(0o027)
    try:
        step.show()
    finally:
        os.umask(umask)
    assert stat.S_IMODE((in_tmp_cwd / 'fr.html').stat().st_mode) == 0o640
