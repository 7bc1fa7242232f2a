"""execute_factor against the same computation as a plain pandas program,
both reading the same brisol store.

A 20-node alpha-like tree (leaves, element-wise arithmetic, rolling windows,
a condition and a cross-sectional rank) over N stocks x D trading days of a
synthetic market built with brisol.synth (the store bench_alphas.py uses,
built on first use into a cache folder).  Printed per size:
- execute_factor, loading from the store included, in the native lane and
  in the Python lane;
- the pandas program given the same loading work: the same fields read from
  the same store with brisol.get_price, shaped into dates x stocks frames
  (days without trading missing, as the engine drops them), then computed
  over whole frames;
- both again from data already in memory (the engine's evaluation step on a
  loaded context; the pandas program on loaded frames);
- the ratios pandas / engine (above 1: the engine is faster), whether the two
  lanes agree bit for bit, and the share of cells where the engine and pandas
  agree before the rank (the pandas program rolls over calendar rows with
  suspended days missing, the engine over each stock's traded days, so cells
  whose windows hold a suspension differ, and a rank moves with every cell of
  its date, so only dates without such cells rank alike);
- peak memory traced by tracemalloc per run, in separate runs after every
  timing (tracing slows allocation, so it never runs while timing).

Times are wall-clock seconds, best of --repeat runs, on the CPUs the process
may use: run it under `taskset -c 0,1` for two cores.

    PYTHONPATH=python python bench/bench_engine.py                 # 1,000 and 5,000 stocks x 1,250 days
    PYTHONPATH=python python bench/bench_engine.py --quick         # 500 stocks x 250 days
    PYTHONPATH=python python bench/bench_engine.py --stocks 300 --days 250
    taskset -c 0,1 env PYTHONPATH=python python bench/bench_engine.py --stocks 5000
"""

import argparse
import os
import sys
import tracemalloc
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_alphas import open_store
from report import Report
from timing import best_time

import brisol
import corvel.rolling as R
from corvel.engine_v2 import execute_factor, fennox, halvern
from corvel.leaf import Factor
from corvel.ombrix import RANK
from corvel.operators import DELAY, IF

FIELDS = ['open', 'close', 'high', 'low', 'volume']
# Trading days the pandas program reads before the first date: the tree's
# longest look-back (21 rows) with room to spare.
PANDAS_LOOKBACK = 30


def alpha_tree():
    c, o, h, lo, v = (Factor(f) for f in ['close', 'open', 'high', 'low', 'volume'])
    body = (c - o) / (h - lo + 0.001)  # 8 nodes
    pressure = v / R.MA(v, 10)  # 3 more
    signal = R.CORRELATION(body, pressure, 10)  # 1
    momentum = R.STD(c / DELAY(c, 1) - 1, 20)  # 5
    breakout = R.TS_MAX(c, 5) / c  # 2
    trend = IF(c > R.MA(c, 20), 1.0, -1.0)  # 3
    inner = signal * breakout - momentum + trend  # 3 more
    return RANK(inner), inner  # rank


def load_frames(ids, first, end):
    """The fields as dates x ids frames read from the store; a day without
    trading has every field missing."""
    bars = brisol.get_price(
        ids, first, end, frequency='1d', fields=FIELDS, adjust_type='post_volume', expect_df=True
    )
    dates = pd.DatetimeIndex(brisol.get_trading_dates(first, end))
    # one unstack of every field (pandas reshapes a frame about four times
    # faster than its columns one by one)
    whole = bars.unstack('order_book_id')
    wide = {f: whole[f].reindex(index=dates, columns=ids) for f in FIELDS}
    traded = wide['volume'] > 0
    return {f: v.where(traded) for f, v in wide.items()}


def pandas_alpha(w, ranked=True):
    c, o, h, lo, v = (w[f] for f in ['close', 'open', 'high', 'low', 'volume'])
    with np.errstate(all='ignore'):
        body = (c - o) / (h - lo + 0.001)
        pressure = v / v.rolling(10).mean()
        signal = body.rolling(10).corr(pressure)
        momentum = (c / c.shift(1) - 1).rolling(20).std(ddof=0)
        breakout = c.rolling(5).max() / c
        ma = c.rolling(20).mean()
        trend = pd.DataFrame(np.where(c > ma, 1.0, -1.0), index=c.index, columns=c.columns).where(
            ma.notna()
        )
        inner = signal * breakout - momentum + trend
        return inner.rank(axis=1, pct=True) if ranked else inner


def traced_peak(func):
    tracemalloc.start()
    try:
        func()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


# Why the engine and the pandas program do not rank alike on every date.
RANKS_DIFFER = (
    '  why dates rank apart: {} cells on {} of {} dates have a value in one program only: '
    'the pandas program rolls over calendar rows with suspended days missing (a window holding '
    "a suspension gives no value), the engine over each stock's traded days; a rank moves with "
    'every cell of its date, so only dates without such cells rank alike'
)


def run_size(report, tree, n_stocks, days, repeat):
    factor, inner = tree
    ids = open_store(n_stocks, days, report)
    end = brisol.get_latest_trading_date()
    start = brisol.trading_date_offset(end, -(days - 1))
    first = brisol.trading_date_offset(start, -PANDAS_LOOKBACK)
    report.line(
        '\nN = {} stocks x {} days ({} to {})'.format(len(ids), days, start.date(), end.date())
    )

    def engine():
        return execute_factor(factor, ids, start, end)

    def pandas_program():
        return pandas_alpha(load_frames(ids, first, end)).loc[start:end]

    def lane(native):
        fennox._NATIVE_LANE = native
        try:
            return best_time(engine, repeat)
        finally:
            fennox._NATIVE_LANE = True

    report.step('execute_factor, native lane, best of {}'.format(repeat))
    native_t, native = lane(True)
    report.step('execute_factor, Python lane, best of {}'.format(repeat))
    python_t, python = lane(False)
    report.step('the pandas program, best of {}'.format(repeat))
    pandas_t, expected = best_time(pandas_program, repeat)

    # From data in memory: a loaded context, loaded frames.
    report.step('both again from data in memory')
    ctx = halvern.ThreadingHalvern(fennox.get_leaves(factor), ids, start, end)
    ctx.universe_mask = None
    frames = load_frames(ids, first, end)
    eval_t, _ = best_time(lambda: fennox._exec_factor(factor, ids, ctx), repeat)
    pd_eval_t, _ = best_time(lambda: pandas_alpha(frames).loc[start:end], repeat)

    # Agreement is read before the rank: a rank moves with every cell of its
    # date, so one suspended stock would hide the agreement of the others.
    report.step('agreement before the rank')
    got = execute_factor(inner, ids, start, end)
    want = pandas_alpha(frames, ranked=False).loc[start:end]
    g, e = got.to_numpy(), want.reindex(index=got.index, columns=got.columns).to_numpy()
    both = np.isfinite(g) & np.isfinite(e)
    one_sided = np.isfinite(g) != np.isfinite(e)
    agree = np.isclose(g[both], e[both], rtol=1e-9, atol=1e-12).mean() if both.any() else np.nan
    same_rank = np.isclose(
        native.to_numpy(), expected.reindex_like(native).to_numpy(), rtol=1e-12, equal_nan=True
    )

    report.step('peak memory, traced')
    peaks = {
        'execute_factor': traced_peak(engine),
        'pandas program': traced_peak(pandas_program),
    }

    report.done()
    report.line('  {:34} {:>9} {:>13} {:>10}'.format('', 'seconds', 'pandas/this', 'peak MiB'))
    rows = [
        ('pandas program, loading included', pandas_t, peaks['pandas program']),
        ('execute_factor, native lane', native_t, peaks['execute_factor']),
        ('execute_factor, Python lane', python_t, None),
        ('pandas program on loaded frames', pd_eval_t, None),
        ('evaluation on a loaded context', eval_t, None),
    ]
    for label, t, peak in rows:
        ref = pd_eval_t if 'loaded' in label else pandas_t
        report.line(
            '  {:34} {:9.3f} {:>13} {:>10}'.format(
                label,
                t,
                '' if label.startswith('pandas') else '{:.2f}'.format(ref / t),
                '' if peak is None else '{:.1f}'.format(peak / 2**20),
            )
        )
    report.line(
        '  lanes identical: {}; native lane x{:.1f} faster than the Python lane; '
        'cells agreeing with pandas before the rank: {:.3f} ({} of {} dates ranked alike)'.format(
            native.equals(python),
            python_t / native_t,
            agree,
            same_rank.all(axis=1).sum(),
            len(same_rank),
        )
    )
    if not same_rank.all():
        report.line(
            RANKS_DIFFER.format(one_sided.sum(), one_sided.any(axis=1).sum(), len(one_sided))
        )
    report.logged()
    report.line(
        '  summary N={}: execute_factor {:.2f} s, pandas {:.2f} s, ratio pandas/engine {:.2f} '
        '(in memory {:.2f})'.format(
            len(ids), native_t, pandas_t, pandas_t / native_t, pd_eval_t / eval_t
        )
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--stocks', type=int, nargs='+', default=[1000, 5000])
    ap.add_argument('--days', type=int, default=1250)
    ap.add_argument('--repeat', type=int, default=2)
    ap.add_argument('--quick', action='store_true', help='500 stocks x 250 days')
    args = ap.parse_args()
    if args.quick:
        args.stocks, args.days = [500], 250
    warnings.filterwarnings('ignore', category=RuntimeWarning)
    try:
        cpus = len(os.sched_getaffinity(0))
    except AttributeError:
        cpus = os.cpu_count()
    with Report() as report:
        report.line('20-node alpha-like tree, {} CPUs'.format(cpus))
        tree = alpha_tree()
        for n in args.stocks:
            run_size(report, tree, n, args.days, args.repeat)


if __name__ == '__main__':
    main()
