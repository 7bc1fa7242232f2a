"""The 101 formulaic alphas of corvel.zintar computed with execute_factor.

For each size, a synthetic market of N stocks is built once with
brisol.synth.build_market into a cache folder (reused by later runs), and every
alpha is computed over all N stocks for the last D trading days (loading from
the store included, as a user would run it).  Printed per size:
- the import cost of building the 101 trees;
- per alpha and in total: execute_factor in the native lane, and in the
  Python lane (a sample of 10 alphas, or all with --all-lanes), with the
  Python/native ratio;
- a plain pandas/numpy program computing a sample of the same formulas over
  whole date x stock frames (loading the fields it needs from the same store),
  as a ratio to execute_factor, and the share of cells where the two agree
  (the pandas program rolls over calendar rows with suspended days missing,
  the engine over each stock's traded days, so cells near suspensions differ);
- peak memory traced by tracemalloc per alpha (all alphas up to 1,000 stocks,
  the sample beyond), in a separate run after all timings (tracing slows
  allocation, so it never runs while timing).

    PYTHONPATH=python python bench/bench_alphas.py             # 1,000 and 5,000 stocks x 1,250 days
    PYTHONPATH=python python bench/bench_alphas.py --quick     # 500 stocks x 250 days
    PYTHONPATH=python python bench/bench_alphas.py --cached    # on a CachedHalvern loaded once
    PYTHONPATH=python python bench/bench_alphas.py --stocks 2000 --days 500
    PYTHONPATH=python python bench/bench_alphas.py --totals --stocks 5000
                                    # the native totals, loading or cached, on every
                                    # CPU and under taskset -c 0,1
    PYTHONPATH=python python bench/bench_alphas.py --native-only --cached --stocks 5000 \
        --digests /tmp/alphas-5000.json
                                    # the SHA-256 of every frame: written on the
                                    # first run, checked on the next ones
    PYTHONPATH=python python bench/bench_alphas.py --against ../before/python --rounds 5 \
        --stocks 5000 --digests /tmp/alphas-5000.json
                                    # this tree's native total on a CachedHalvern and
                                    # another build's, in alternated child processes:
                                    # each pair, its ratio and the median ratio

With --cached the leaves of every alpha are loaded once into CachedHalvern (its
load time is printed) and the alphas and the pandas program both start from
data in memory.  With --digests FILE the SHA-256 of every alpha's frame of the
native lane (its float64 values bit for bit, its dates and stock ids) is taken
after its timing: written to FILE when FILE does not exist, else compared with
the digests there, naming every alpha whose frame changed.

The speed of a shared machine drifts from run to run (the same build has
taken half as long again within a day here), so two builds are best compared
with --against: the cached native total of this tree's corvel and of the one
found first on PYTHONPATH=DIR (another checkout's python/ folder, or an
environment's site-packages), taken in turns, child process after child
process, on the CPUs this process may run on; the ratios of neighbouring runs
hold where single times do not.
"""

import argparse
import contextlib
import hashlib
import io
import json
import math
import os
import re
import shutil
import subprocess
import sys
import time
import tracemalloc
import warnings

import numpy as np
import pandas as pd
from numpy.lib.stride_tricks import sliding_window_view

import brisol
from brisol import synth

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import Report

# The sample of the pandas program and of the Python lane, with the fields
# each reads (volume always: days without trading are dropped).
SAMPLE = {
    1: ['close'],
    2: ['open', 'close'],
    6: ['open'],
    9: ['close'],
    25: ['close', 'high', 'total_turnover'],
    41: ['high', 'low', 'total_turnover'],
    42: ['close', 'total_turnover'],
    53: ['close', 'high', 'low'],
    60: ['close', 'high', 'low'],
    101: ['open', 'close', 'high', 'low'],
}
# Alphas of the sample whose last step ranks or scales across stocks: where a
# stock's window holds a suspension the two programs differ, which moves every
# rank of that date, so their agreement is not shown.
CROSS_SECTIONAL = {1, 2, 25, 60}
FIELDS = ['open', 'close', 'high', 'low', 'volume', 'total_turnover']
# The notes under the table of alphas: why some "agree" cells are blank and
# why some are below 1.
AGREE_NOTE = (
    '  agree: the share of cells where execute_factor and the pandas program agree, for the '
    "sample of the pandas program; blank for the other alphas, and for the sample's alphas "
    '{} whose last step ranks or scales across stocks (a cell that differs near a suspension '
    'moves every rank of its date, so a share would say nothing)'
)
PARTLY_NOTE = (
    '  agree below 1 (alpha {}): the pandas program rolls over calendar rows with suspended '
    "days missing, the engine over each stock's traded days, so cells whose windows hold a "
    'suspension differ'
)
END = '2024-12-31'
LOOKBACK = 260 + 126  # the longest look-back of an alpha, plus the engine's margin


def open_store(n_stocks, days, report=None):
    """A market with at least n_stocks stocks listed by END (some list along
    the way, as in the default market), built on first use into the cache
    folder (its progress shown by `report`); returns the first n_stocks ids."""
    years = math.ceil((days + LOOKBACK + 40) / 240)
    built = math.ceil(n_stocks / 0.75)
    folder = os.path.join(
        os.environ.get('XDG_CACHE_HOME') or os.path.expanduser('~/.cache'), 'corvel', 'bench'
    )
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(
        folder, 'alphas-{}-{}y-g{}.duckdb'.format(built, years, synth.GENERATOR_VERSION)
    )
    start = pd.Timestamp(END) - pd.DateOffset(years=years)
    t0 = time.perf_counter()
    fresh = not os.path.exists(path)
    if fresh and report is not None:
        report.step('building a market of {} stocks x {} years (once)'.format(built, years))
    brisol.init(path, create=True, n_stocks=built, start=start, end=END, n_hk=0)
    if fresh:
        say = report.line if report is not None else print
        say('  market built in {:.1f} s: {}'.format(time.perf_counter() - t0, path))
    ids = sorted(brisol.all_instruments('CS', date=END)['order_book_id'])
    if len(ids) < n_stocks:
        raise RuntimeError('the market has {} stocks listed, {} wanted'.format(len(ids), n_stocks))
    return ids[:n_stocks]


# ---------------------------------------------------------------------------
# The plain pandas program: whole date x stock frames, calendar-row windows


def _windows(df, n):
    values = df.to_numpy(dtype='float64')
    return sliding_window_view(values, n, axis=0)  # (rows - n + 1, stocks, n)


def _pad(df, n, out):
    full = np.full(df.shape, np.nan)
    full[n - 1 :] = out
    return pd.DataFrame(full, index=df.index, columns=df.columns)


def rank(df):
    return df.rank(axis=1, pct=True)


def delay(df, n):
    return df.shift(n)


def delta(df, n):
    return df - df.shift(n)


def ts_sum(df, n):
    return df.rolling(n).sum()


def ts_min(df, n):
    return df.rolling(n).min()


def ts_max(df, n):
    return df.rolling(n).max()


def stddev(df, n):
    return df.rolling(n).std(ddof=0)


def correlation(a, b, n):
    with np.errstate(all='ignore'):
        return a.rolling(n).corr(b)


def ts_argmax(df, n):
    return _pad(df, n, np.argmax(_windows(df, n), axis=-1).astype(float))


def scale(df):
    return df.div(df.replace([np.inf, -np.inf], np.nan).abs().sum(axis=1), axis=0)


def signedpower(df, e):
    return np.sign(df) * df.abs() ** e


def iff(cond, a, b):
    a = (
        a
        if isinstance(a, pd.DataFrame)
        else pd.DataFrame(a, index=cond.index, columns=cond.columns)
    )
    return a.where(cond, b)


def pandas_formulas(f):
    OPEN, CLOSE, HIGH, LOW, VOLUME, RETURNS, VWAP = (
        f.get(k) for k in ['OPEN', 'CLOSE', 'HIGH', 'LOW', 'VOLUME', 'RETURNS', 'VWAP']
    )
    # fmt: off
    return {
        1: lambda: rank(ts_argmax(signedpower(iff(RETURNS < 0, stddev(RETURNS, 20), CLOSE), 2.0), 5)) - 0.5,
        2: lambda: -1 * correlation(rank(delta(np.log(VOLUME), 2)), rank((CLOSE - OPEN) / OPEN), 6),
        6: lambda: -1 * correlation(OPEN, VOLUME, 10),
        9: lambda: iff(ts_min(delta(CLOSE, 1), 5) > 0, delta(CLOSE, 1),
                       iff(ts_max(delta(CLOSE, 1), 5) < 0, delta(CLOSE, 1), -1 * delta(CLOSE, 1))),
        25: lambda: rank((((-1 * RETURNS) * VOLUME.rolling(20).mean()) * VWAP) * (HIGH - CLOSE)),
        41: lambda: ((HIGH * LOW) ** 0.5) - VWAP,
        42: lambda: rank(VWAP - CLOSE) / rank(VWAP + CLOSE),
        53: lambda: -1 * delta(((CLOSE - LOW) - (HIGH - CLOSE)) / (CLOSE - LOW), 9),
        60: lambda: 0 - (1 * ((2 * scale(rank((((CLOSE - LOW) - (HIGH - CLOSE)) / (HIGH - LOW)) * VOLUME)))
                              - scale(rank(ts_argmax(CLOSE, 10))))),
        101: lambda: (CLOSE - OPEN) / ((HIGH - LOW) + 0.001),
    }
    # fmt: on


def load_frames(ids, first, end, fields=FIELDS):
    """The fields as dates x ids frames, read from the store as the engine
    reads them; a day without trading has every field missing."""
    fields = list(dict.fromkeys([*fields, 'volume']))
    bars = brisol.get_price(
        ids, first, end, frequency='1d', fields=fields, adjust_type='post_volume', expect_df=True
    )
    dates = pd.DatetimeIndex(brisol.get_trading_dates(first, end))
    # one unstack of every field (pandas reshapes a frame about four times
    # faster than its columns one by one)
    whole = bars.unstack('order_book_id')
    wide = {f: whole[f].reindex(index=dates, columns=ids) for f in fields}
    traded = wide['volume'] > 0
    wide = {f: v.where(traded) for f, v in wide.items()}
    frames = {
        name.upper(): wide[name]
        for name in ['open', 'close', 'high', 'low', 'volume']
        if name in wide
    }
    with np.errstate(all='ignore'):
        if 'close' in wide:
            close = wide['close']
            frames['RETURNS'] = (close - close.shift(1)) / close.shift(1)
        if 'total_turnover' in wide:
            frames['VWAP'] = wide['total_turnover'] / wide['volume']
    return frames


def pandas_alpha(number, ids, first, start, end, frames=None):
    if frames is None:
        frames = load_frames(ids, first, end, SAMPLE[number])
    with np.errstate(all='ignore'):
        return pandas_formulas(frames)[number]().loc[start:end]


# ---------------------------------------------------------------------------


def frame_digest(df):
    """SHA-256 of a frame: its values as float64 bits, then its dates and ids."""
    h = hashlib.sha256()
    h.update(np.ascontiguousarray(df.to_numpy(dtype=np.float64)).tobytes())
    h.update('\n'.join(map(str, df.index)).encode())
    h.update('\n'.join(map(str, df.columns)).encode())
    return h.hexdigest()


def check_digests(report, path, digests):
    """Writes `digests` to `path` when it does not exist, else compares."""
    if not os.path.exists(path):
        with open(path, 'w') as f:
            json.dump(digests, f, indent=1, sort_keys=True)
        report.line('  SHA-256 of {} frames written to {}'.format(len(digests), path))
        return
    with open(path) as f:
        before = json.load(f)
    changed = sorted(k for k in digests if k in before and before[k] != digests[k])
    unknown = sorted(k for k in digests if k not in before)
    report.line(
        '  SHA-256 of {} frames against {}: {} the same, {} changed{}{}'.format(
            len(digests),
            path,
            len(digests) - len(changed) - len(unknown),
            len(changed),
            ' ({})'.format(', '.join(changed)) if changed else '',
            ', {} not recorded there'.format(len(unknown)) if unknown else '',
        )
    )


def import_alphas(report):
    import corvel
    import corvel.engine_v2  # noqa: F401

    t0 = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        import corvel.zintar as zintar
    report.line(
        'import corvel.zintar (building the 101 trees): {:.1f} ms'.format(
            (time.perf_counter() - t0) * 1e3
        )
    )
    return zintar


def run_size(report, zintar, n_stocks, days, cached, all_lanes, native_only=False, digests=None):
    from corvel.engine_v2 import CachedHalvern, execute_factor, fennox

    ids = open_store(n_stocks, days, report)
    end = brisol.get_latest_trading_date()
    start = brisol.trading_date_offset(end, -(days - 1))
    first = brisol.trading_date_offset(start, -LOOKBACK)
    report.line(
        '\nN = {} stocks x {} days ({} to {}){}'.format(
            len(ids), days, start.date(), end.date(), ', CachedHalvern' if cached else ''
        )
    )

    kwargs = {}
    frames = None
    if cached:
        report.step('CachedHalvern.init')
        t0 = time.perf_counter()
        CachedHalvern.init(ids, first, end, leaves=['market_cap'])
        report.line(
            '  CachedHalvern.init (every leaf, {} days): {:.2f} s'.format(
                len(brisol.get_trading_dates(first, end)), time.perf_counter() - t0
            )
        )
        kwargs['halvern_class'] = CachedHalvern
    if cached and not native_only:
        report.step("loading the pandas program's frames")
        t0 = time.perf_counter()
        frames = load_frames(ids, first, end)
        report.line(
            "  the pandas program's frames loaded once: {:.2f} s".format(time.perf_counter() - t0)
        )

    alphas = zintar.ALPHAS()
    names = list(alphas)

    def run(name, native=True):
        fennox._NATIVE_LANE = native
        try:
            t0 = time.perf_counter()
            out = execute_factor(alphas[name], ids, start, end, **kwargs)
            return time.perf_counter() - t0, out, fennox._LAST_LANE
        finally:
            fennox._NATIVE_LANE = True

    native, lanes, sums = {}, {}, {}
    hashing = 0.0
    t_all = time.perf_counter()
    for k, name in enumerate(names):
        report.step('native lane: {} ({} of {})'.format(name, k + 1, len(names)))
        native[name], out, lanes[name] = run(name)
        if digests is not None:
            t0 = time.perf_counter()
            sums['{}x{}:{}'.format(len(ids), days, name)] = frame_digest(out)
            hashing += time.perf_counter() - t0
        del out
    total = time.perf_counter() - t_all - hashing
    report.line(
        '  native lane, all 101: {:.2f} s ({:.3f} s per alpha; lanes used: {})'.format(
            total,
            total / len(names),
            {k: int(v) for k, v in pd.Series(lanes).value_counts().items()},
        )
    )
    if digests is not None:
        check_digests(report, digests, sums)
    if native_only:
        return

    sample = ['WorldQuant_alpha{:03}'.format(n) for n in SAMPLE]
    lane_set = names if all_lanes else sample
    python = {}
    for k, name in enumerate(lane_set):
        report.step('Python lane: {} ({} of {})'.format(name, k + 1, len(lane_set)))
        python[name] = run(name, native=False)[0]
    py_total, nat_total = sum(python.values()), sum(native[n] for n in lane_set)
    report.line(
        '  Python lane over {} alphas: {:.2f} s, native {:.2f} s: native is x{:.1f} faster'.format(
            len(lane_set), py_total, nat_total, py_total / nat_total
        )
    )

    peer, agree = {}, {}
    for k, (name, number) in enumerate(zip(sample, SAMPLE)):
        report.step('pandas program: alpha {} ({} of {})'.format(number, k + 1, len(sample)))
        t0 = time.perf_counter()
        expected = pandas_alpha(number, ids, first, start, end, frames)
        peer[name] = time.perf_counter() - t0
        if number in CROSS_SECTIONAL:
            continue
        got = run(name)[1]
        g, e = got.to_numpy(), expected.to_numpy()
        both = np.isfinite(g) & np.isfinite(e)
        close = np.isclose(g[both], e[both], rtol=1e-8, atol=1e-12)
        agree[name] = close.mean() if close.size else float('nan')
    pd_total, eng_total = sum(peer.values()), sum(native[n] for n in sample)
    report.line(
        '  pandas program over {} alphas: {:.2f} s, execute_factor {:.2f} s: ratio {:.2f} '
        '(execute_factor / pandas)'.format(len(sample), pd_total, eng_total, eng_total / pd_total)
    )

    # Memory: every alpha up to 1,000 stocks, the sample beyond (the run is
    # as long as the timed one).
    peaks = {}
    traced = names if n_stocks <= 1000 else sample
    for k, name in enumerate(traced):
        report.step('peak memory: {} ({} of {})'.format(name, k + 1, len(traced)))
        tracemalloc.start()
        execute_factor(alphas[name], ids, start, end, **kwargs)
        peaks[name] = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()

    report.done()
    report.line(
        '  {:22} {:>9} {:>9} {:>7} {:>9} {:>7} {:>7} {:>9}'.format(
            'alpha', 'native s', 'python s', 'py/nat', 'pandas s', 'eng/pd', 'agree', 'peak MiB'
        )
    )
    for name in names:
        py_t = python.get(name)
        peak = peaks.get(name)
        pd_t = peer.get(name)
        report.line(
            '  {:22} {:9.3f} {:>9} {:>7} {:>9} {:>7} {:>7} {:>9}'.format(
                name,
                native[name],
                '{:.3f}'.format(py_t) if py_t is not None else '',
                '{:.1f}'.format(py_t / native[name]) if py_t is not None else '',
                '{:.3f}'.format(pd_t) if pd_t is not None else '',
                '{:.2f}'.format(native[name] / pd_t) if pd_t is not None else '',
                '{:.3f}'.format(agree[name]) if name in agree else '',
                '{:.1f}'.format(peak / 2**20) if peak is not None else '',
            )
        )
    report.line(AGREE_NOTE.format(', '.join(str(n) for n in sorted(CROSS_SECTIONAL))))
    apart = {name: share for name, share in agree.items() if share < 1}
    if apart:
        report.line(
            PARTLY_NOTE.format(
                ', '.join('{}: {:.4f}'.format(n[-3:].lstrip('0'), v) for n, v in apart.items())
            )
        )
    report.logged()
    worst = max(peaks, key=peaks.get)
    report.line(
        '  peak memory over {} alphas: largest {:.1f} MiB ({}), median {:.1f} MiB'.format(
            len(peaks), peaks[worst] / 2**20, worst, np.median(list(peaks.values())) / 2**20
        )
    )
    report.line(
        '  summary N={}: all 101 in {:.1f} s; Python/native x{:.1f}; execute_factor/pandas {:.2f}'.format(
            len(ids), total, py_total / nat_total, eng_total / pd_total
        )
    )


TOTAL_LINE = re.compile(r'native lane, all 101: ([0-9.]+) s')
INIT_LINE = re.compile(r'CachedHalvern.init .*: ([0-9.]+) s')


def totals(report, stocks, days):
    """All 101 alphas in the native lane, each configuration in a child
    process: every alpha loading its own data, then on a CachedHalvern loaded
    once (its load printed apart), on every CPU and on CPUs 0 and 1."""
    script = os.path.abspath(__file__)
    try:
        cpus = len(os.sched_getaffinity(0))
    except AttributeError:
        cpus = os.cpu_count()
    pinned = shutil.which('taskset') is not None and cpus > 2
    cores = [('{} CPUs'.format(cpus), [])] + (
        [('taskset -c 0,1', ['taskset', '-c', '0,1'])] if pinned else []
    )
    rows = []
    for n in stocks:
        for label, prefix in cores:
            for cached in (False, True):
                cmd = [
                    *prefix,
                    sys.executable,
                    script,
                    '--stocks',
                    str(n),
                    '--days',
                    str(days),
                    '--native-only',
                    *(['--cached'] if cached else []),
                ]
                report.step(
                    'N={} {}, {}: a child process'.format(
                        n, label, 'CachedHalvern' if cached else 'each loading its data'
                    )
                )
                out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
                total = float(TOTAL_LINE.search(out).group(1))
                init = INIT_LINE.search(out)
                rows.append((n, label, cached, total, float(init.group(1)) if init else None))
                report.line(
                    '  N={} {:>16} {:>22}: {:8.1f} s{}'.format(
                        n,
                        label,
                        'CachedHalvern' if cached else 'each loading its data',
                        total,
                        ''
                        if init is None
                        else '  (loaded once in {:.1f} s)'.format(float(init.group(1))),
                    ),
                )
    report.line('\nall 101 alphas x {} days, native lane, seconds'.format(days))
    report.line(
        '  {:>6} {:>16} {:>14} {:>14} {:>10}'.format(
            'stocks', 'CPUs', 'own loading', 'cached', 'cache load'
        )
    )
    for n in stocks:
        for label, _ in cores:
            own = next(r for r in rows if r[:3] == (n, label, False))
            cached = next(r for r in rows if r[:3] == (n, label, True))
            report.line(
                '  {:>6} {:>16} {:14.1f} {:14.1f} {:10.1f}'.format(
                    n, label, own[3], cached[3], cached[4]
                )
            )


def python_path(other):
    """The environment of a child process importing corvel from `other`
    first (None: this process's own PYTHONPATH)."""
    env = dict(os.environ)
    if other is not None:
        env['PYTHONPATH'] = os.path.abspath(other)
    return env


def corvel_of(env):
    """Where a child process with `env` imports corvel from."""
    return subprocess.run(
        [sys.executable, '-c', 'import corvel; print(corvel.__file__)'],
        capture_output=True,
        text=True,
        check=True,
        env=env,
    ).stdout.strip()


def against(report, other, rounds, stocks, days, digests):
    """The native total of all 101 alphas on a CachedHalvern, of this tree and
    of the corvel found first on PYTHONPATH=other, in alternated child
    processes: each pair, the ratio other / this, and the median ratio."""
    script = os.path.abspath(__file__)
    sides = [('this', python_path(None)), ('other', python_path(other))]
    where = {name: corvel_of(env) for name, env in sides}
    for name, _ in sides:
        report.line('  {:>5}: corvel from {}'.format(name, where[name]))
    if where['this'] == where['other']:
        raise SystemExit('--against: both sides import corvel from {}'.format(where['this']))
    for n in stocks:
        cmd = [sys.executable, script, '--stocks', str(n), '--days', str(days)]
        cmd += ['--native-only', '--cached', *(['--digests', digests] if digests else [])]
        report.line(
            '\nN = {} stocks x {} days, native lane on a CachedHalvern, seconds'.format(n, days)
        )
        ratios = []
        for r in range(rounds):
            times, notes = {}, []
            # the side that goes first alternates, so that a drift does not
            # always favour the same one
            for name, env in sides if r % 2 == 0 else sides[::-1]:
                report.step('N={}, round {} of {}: {}'.format(n, r + 1, rounds, name))
                out = subprocess.run(
                    cmd, capture_output=True, text=True, check=True, env=env
                ).stdout
                times[name] = float(TOTAL_LINE.search(out).group(1))
                checked = re.search(r'SHA-256 of .*: (.*)', out)
                if checked:
                    notes.append('{}: {}'.format(name, checked.group(1)))
            ratios.append(times['other'] / times['this'])
            report.line(
                '  round {}: this {:7.2f}  other {:7.2f}  other / this {:5.2f}{}'.format(
                    r + 1,
                    times['this'],
                    times['other'],
                    ratios[-1],
                    '  ({})'.format('; '.join(notes)) if notes else '',
                ),
            )
        report.line(
            '  median other / this over {} rounds: {:.3f}'.format(rounds, float(np.median(ratios)))
        )


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--stocks', type=int, nargs='+', default=None)
    ap.add_argument('--days', type=int, default=None)
    ap.add_argument('--quick', action='store_true', help='500 stocks x 250 days')
    ap.add_argument('--cached', action='store_true', help='alphas on a CachedHalvern loaded once')
    ap.add_argument(
        '--all-lanes',
        action='store_true',
        help='the Python lane over all 101 alphas, not only the sample',
    )
    ap.add_argument(
        '--native-only',
        action='store_true',
        help='only the total of the native lane (no Python lane, pandas program or memory)',
    )
    ap.add_argument(
        '--digests',
        metavar='FILE',
        help="SHA-256 of every alpha's frame: written to FILE, or checked against it",
    )
    ap.add_argument(
        '--totals',
        action='store_true',
        help='the totals of all 101 alphas, loading their own data and on a CachedHalvern, '
        'on every CPU and under taskset -c 0,1 (one child process each)',
    )
    ap.add_argument(
        '--against',
        metavar='DIR',
        help='compare with the corvel found first on PYTHONPATH=DIR: the native totals on a '
        'CachedHalvern, the two taken in turns in child processes',
    )
    ap.add_argument(
        '--rounds',
        type=int,
        default=3,
        help='pairs of runs with --against (default 3)',
    )
    args = ap.parse_args()
    if args.rounds < 1:
        ap.error('--rounds must be at least 1')
    stocks = args.stocks or ([500] if args.quick else [1000, 5000])
    days = args.days or (250 if args.quick else 1250)
    # industry means over look-back dates on which a group has no value yet
    warnings.filterwarnings('ignore', 'Mean of empty slice', RuntimeWarning)
    with Report() as report:
        if args.against is not None:
            against(report, args.against, args.rounds, stocks, days, args.digests)
        elif args.totals:
            totals(report, stocks, days)
        else:
            zintar = import_alphas(report)
            for n in stocks:
                run_size(
                    report,
                    zintar,
                    n,
                    days,
                    args.cached,
                    args.all_lanes,
                    args.native_only,
                    args.digests,
                )


if __name__ == '__main__':
    main()
