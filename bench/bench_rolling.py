"""Benchmark of the 21 rolling-window kernels of corvel.rolling.

Every kernel runs over S series of D days (default 5,000 x 2,500: a whole
market over ten years) at the windows 5, 20, 60 and 250, the way the engine
calls it: once per series.  Against it, in the same run, on the same data:

  numpy   the window-matrix method (sliding_window_view, then one reduction
          along the window axis, as the operator definitions state them),
          also called once per series.  It is slow, so it runs on the first
          --ref-series series (default 500) and its time is scaled to S;
  pandas  DataFrame.rolling over the whole days x series frame, where pandas
          has the operation (for count: a rolling sum of the boolean frame;
          for ts_rank: rolling rank; std/var/cov with ddof=0);
  bn      bottleneck's move_* functions where bottleneck has the operation,
          given exactly what corvel is given: the same contiguous float64
          series, one call per series, one new result array per call (and,
          with --long, the same single long series).  Optional; the column is
          skipped when bottleneck is not installed (bench/requirements.txt);
  bn 2-D  the same move_* function called once over the whole days x series
          array (axis 0, each series contiguous in memory as the engine holds
          it), the way a researcher calls bottleneck on a frame's values.

Ratios are peer time / corvel time: above 1 means corvel is faster; the
bottleneck ratios are gathered in two tables at the end.  Times are the best of
--repeat runs with nothing traced, in CPU seconds of the calling thread (all
methods run single-threaded there).  With --memory, the peak memory of each
method is measured afterwards in separate runs under tracemalloc (numpy,
pandas, bottleneck and corvel's result arrays; not the O(n) scratch buffers of
the C++ kernels), every method keeping all of its results until it ends.
Windows longer than the series give empty results and are skipped.

    PYTHONPATH=python python bench/bench_rolling.py                   # full size
    PYTHONPATH=python python bench/bench_rolling.py --quick           # 500 x 1,000
    PYTHONPATH=python python bench/bench_rolling.py --kernels ma,sum,std,var --long
    PYTHONPATH=python python bench/bench_rolling.py --series 1000 --days 2500 \
        --windows 20,250 --kernels ma,ts_rank,correlation --memory
    PYTHONPATH=python taskset -c 0 python bench/bench_rolling.py --series 2000 \
        --kernels ts_max,ts_min,ts_argmax,ts_argmin     # the extremes, on one core
"""

import argparse
import time
import tracemalloc
import warnings

import numpy as np
import pandas as pd
from report import Report

from corvel import rolling
from corvel.utils import rolling_window

try:
    import bottleneck as bn
except ImportError:  # optional peer
    bn = None

# The kernels as the module's registry lists them, by calling form.
SINGLE = [k.name for k in rolling._KERNELS if k.form == 'series']
PAIR = [k.name for k in rolling._KERNELS if k.form == 'window_first']


# ---------------------------------------------------------------- window-matrix method


def np_single(name, x, n):
    r = rolling_window(x, n)
    if name == 'count':
        return np.sum(r, axis=1)  # x is boolean already
    if name == 'ts_rank':
        return r.argsort(axis=-1).argsort(axis=-1)[:, -1] / n
    if name == 'product':
        return np.prod(r, axis=1)
    if name == 'ma':
        return r.mean(axis=1)
    if name == 'sum':
        return r.sum(axis=1)
    if name == 'std':
        return r.std(axis=1)
    if name == 'var':
        return r.var(axis=1)
    if name == 'ts_min':
        return r.min(axis=1)
    if name == 'ts_max':
        return r.max(axis=1)
    if name == 'ts_argmax':
        return r.argmax(axis=-1).astype(float)
    if name == 'ts_argmin':
        return r.argmin(axis=-1).astype(float)
    if name == 'avedev':
        return np.abs(r.T - r.mean(axis=1)).T.mean(axis=1)
    if name == 'ema':
        alpha = 2.0 / (n + 1)
        return (r * (alpha * (1 - alpha) ** np.arange(n - 1, -1, -1.0))).sum(axis=1)
    if name == 'wma':
        return (r * (2 * np.arange(1, n + 1) / (n * (n + 1)))).sum(axis=1)
    if name == 'slope':
        t = np.arange(n, dtype=float)
        sumx = t.sum()
        divisor = sumx * sumx - n * (n * (n - 1) * (2 * n - 1) / 6)
        return (r.sum(axis=1) * sumx - n * (r * t).sum(axis=1)) / divisor
    if name == 'zscore':
        return (x[n - 1 :] - r.mean(axis=1)) / r.std(axis=1)
    if name == 'skew':
        r3 = rolling_window(x * x * x, n)
        u, u3, sd = r.mean(axis=1), r3.mean(axis=1), r.std(axis=1)
        out = (u3 - 3 * u * sd * sd - u * u * u) / (sd * sd * sd)
        return (n * (n - 1)) ** 0.5 / (n - 2) * out if n > 2 else out
    if name == 'kurt':
        c = r - r.mean(axis=1)[:, None]
        c2 = c**2
        m2, m4 = np.sum(c2, axis=1) / n, np.sum(c2**2, axis=1) / n
        return 1.0 / ((n - 2) * (n - 3)) * ((n**2 - 1.0) * m4 / m2**2 - 3 * (n - 1) * (n - 1))
    raise KeyError(name)


def np_pair(name, w, a, b):
    ra, rb, rab = rolling_window(a, w), rolling_window(b, w), rolling_window(a * b, w)
    if name == 'covariance':
        return rab.mean(axis=1) - ra.mean(axis=1) * rb.mean(axis=1)
    if name == 'correlation':
        return (rab.mean(axis=1) - ra.mean(axis=1) * rb.mean(axis=1)) / (
            ra.std(axis=1) * rb.std(axis=1)
        )
    if name == 'regression':
        ra2 = rolling_window(a * a, w)
        ma, mb = ra.mean(axis=1), rb.mean(axis=1)
        return (rab.sum(axis=1) - ma * mb * w) / (ra2.sum(axis=1) - ma * ma * w)
    raise KeyError(name)


# ---------------------------------------------------------------- peers over the frame


def pandas_peer(name, frames, w):
    x, b, flags = frames
    if name == 'count':
        return lambda: flags.rolling(w).sum()
    simple = {
        'ma': 'mean',
        'sum': 'sum',
        'ts_min': 'min',
        'ts_max': 'max',
        'skew': 'skew',
        'kurt': 'kurt',
        'ts_rank': 'rank',
    }
    if name in simple:
        return lambda: getattr(x.rolling(w), simple[name])()
    if name in ('std', 'var'):
        return lambda: getattr(x.rolling(w), name)(ddof=0)
    if name == 'covariance':
        return lambda: x.rolling(w).cov(b, ddof=0)
    if name == 'correlation':
        return lambda: x.rolling(w).corr(b)
    return None


_BN_MOVES = {
    'ma': 'move_mean',
    'sum': 'move_sum',
    'std': 'move_std',
    'var': 'move_var',
    'ts_min': 'move_min',
    'ts_max': 'move_max',
    'ts_argmax': 'move_argmax',
    'ts_argmin': 'move_argmin',
    'ts_rank': 'move_rank',
    'count': 'move_sum',
}


def bn_peer(name, data, w):
    """bottleneck's move function called on each series of `data` as corvel is."""
    if bn is None or name not in _BN_MOVES:
        return None
    move = getattr(bn, _BN_MOVES[name])
    return per_series(lambda c: move(c, w), data)


def bn_frame_peer(name, matrix, w):
    """bottleneck's move function called once over the days x series array."""
    if bn is None or name not in _BN_MOVES:
        return None
    move = getattr(bn, _BN_MOVES[name])
    return lambda: move(matrix, w, axis=0)


# ---------------------------------------------------------------- measuring


def timed(fn, repeat):
    """Best of `repeat` runs, nothing traced, in CPU seconds of this thread
    (every method here runs on this thread alone, so on a quiet machine this
    is the wall time, and other processes on a busy one do not inflate it)."""
    best = None
    for _ in range(repeat):
        t0 = time.thread_time()
        out = fn()
        dt = time.thread_time() - t0
        del out
        best = dt if best is None else min(best, dt)
    return best


def peak_mb(fn):
    """Peak traced memory of one run (a separate run: never timed)."""
    tracemalloc.start()
    tracemalloc.reset_peak()
    out = fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    del out
    return peak / 2**20


def per_series(call, columns):
    def run():
        return [call(c) for c in columns]

    return run


def make_data(series, days, seed=0):
    rng = np.random.default_rng(seed)
    steps = rng.normal(scale=0.02, size=(days, series))
    prices = 10.0 * np.exp(np.cumsum(steps, axis=0))
    volume = np.exp(rng.normal(12, 1, size=(days, series)))
    prices[rng.random(prices.shape) < 0.002] = np.nan
    return prices, volume


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('--series', type=int, default=5000)
    p.add_argument('--days', type=int, default=2500)
    p.add_argument('--windows', default='5,20,60,250')
    p.add_argument('--kernels', default=','.join(SINGLE + PAIR))
    p.add_argument(
        '--ref-series',
        type=int,
        default=500,
        help='series the numpy window-matrix method runs on (time scaled)',
    )
    p.add_argument('--repeat', type=int, default=3, help='timed runs (the best is shown)')
    p.add_argument(
        '--long',
        action='store_true',
        help='also one series of series x days values, against bottleneck',
    )
    p.add_argument(
        '--memory', action='store_true', help='also peak memory, in separate runs under tracemalloc'
    )
    p.add_argument('--quick', action='store_true', help='500 series x 1,000 days')
    args = p.parse_args()
    with Report() as report:
        run(args, report)


def run(args, report):
    if args.quick:
        args.series, args.days, args.ref_series = 500, 1000, 100
    windows = [int(w) for w in args.windows.split(',')]
    kernels = args.kernels.split(',')

    report.step('making the data')
    prices, volume = make_data(args.series, args.days)
    flags = np.diff(prices, axis=0, prepend=np.nan) > 0
    # Per-series inputs: contiguous columns, as the engine hands them over.
    cols = [np.ascontiguousarray(prices[:, j]) for j in range(args.series)]
    vcols = [np.ascontiguousarray(volume[:, j]) for j in range(args.series)]
    fcols = [np.ascontiguousarray(flags[:, j]) for j in range(args.series)]
    ffcols = [c.astype(np.float64) for c in fcols]  # bottleneck counts floats
    # The whole array for bottleneck, each series contiguous (column-major).
    matrix, fmatrix = np.asfortranarray(prices), np.asfortranarray(flags, dtype=np.float64)
    frames = (pd.DataFrame(prices), pd.DataFrame(volume), pd.DataFrame(flags))
    nref = min(args.ref_series, args.series)
    scale = args.series / nref

    report.line(
        'corvel.rolling kernels: %d series x %d days; numpy reference on %d series '
        '(time scaled to all series)' % (args.series, args.days, nref)
    )
    report.line(
        'bottleneck: %s' % (bn.__version__ if bn is not None else 'not installed (skipped)')
    )
    report.line(
        'ratio = peer seconds / corvel seconds (above 1: corvel faster); best of %d runs'
        % args.repeat
    )
    head = '%-12s %4s %9s | %9s %7s | %9s %7s | %9s %7s | %9s %7s' % (
        'kernel',
        'w',
        'corvel s',
        'numpy s',
        'ratio',
        'pandas s',
        'ratio',
        'bn s',
        'bn ratio',
        'bn 2-D s',
        'ratio',
    )
    warnings.simplefilter('ignore', RuntimeWarning)
    bn_ratios = {'bn': {}, 'bn 2-D': {}}
    memory = []
    with report.table():
        report.line(head)
        report.line('-' * len(head))
        data_sets = (cols, vcols, fcols, ffcols, matrix, fmatrix, frames, nref, scale)
        rows(args, report, kernels, windows, data_sets, bn_ratios, memory)
    report.logged()
    tail(args, report, kernels, windows, prices, bn_ratios, memory, nref)


def rows(args, report, kernels, windows, data_sets, bn_ratios, memory):
    cols, vcols, fcols, ffcols, matrix, fmatrix, frames, nref, scale = data_sets
    for name in kernels:
        func = getattr(rolling, name)
        for w in windows:
            if w > args.days:
                continue
            if name in PAIR:
                ours = per_series(lambda j: func(w, cols[j], vcols[j]), range(args.series))
                ref = per_series(lambda j: np_pair(name, w, cols[j], vcols[j]), range(nref))
            else:
                data = fcols if name == 'count' else cols
                ours = per_series(lambda c: func(c, w), data)
                ref = per_series(lambda c: np_single(name, c, w), data[:nref])
            report.step('%s w=%d' % (name, w))
            t_ours = timed(ours, args.repeat)
            t_ref = timed(ref, 1) * scale
            row = '%-12s %4d %9.3f | %9.3f %7.1f |' % (name, w, t_ours, t_ref, t_ref / t_ours)
            peers = [
                ('pandas', pandas_peer(name, frames, w)),
                ('bn', bn_peer(name, ffcols if name == 'count' else cols, w)),
                ('bn 2-D', bn_frame_peer(name, fmatrix if name == 'count' else matrix, w)),
            ]
            for label, peer in peers:
                if peer is None:
                    row += ' %9s %7s |' % ('-', '-')
                    continue
                t = timed(peer, args.repeat if label in bn_ratios else 1)
                row += ' %9.3f %7.2f |' % (t, t / t_ours)
                if label in bn_ratios:
                    bn_ratios[label][(name, w)] = t / t_ours
            report.line(row.rstrip(' |'))
            if args.memory:
                memory.append(
                    (
                        name,
                        w,
                        [peak_mb(f) for f in [ours, ref] + [f for _, f in peers if f is not None]],
                    )
                )


def tail(args, report, kernels, windows, prices, bn_ratios, memory, nref):
    """The bottleneck ratios, the long series and the memory."""
    shown = [w for w in windows if w <= args.days]
    for label, how in [
        ('bn', 'per series (same series, one call and one new array per series)'),
        ('bn 2-D', 'over the 2-D array (one call over all series)'),
    ]:
        ratios = bn_ratios[label]
        if not ratios:
            continue
        report.line(
            '\nbottleneck ratio %s: bn seconds / corvel seconds, corvel once per series; '
            'above 1: corvel faster' % how
        )
        report.line('%-12s' % 'kernel' + ''.join('%9s' % ('w=%d' % w) for w in shown))
        for name in kernels:
            if any((name, w) in ratios for w in shown):
                report.line(
                    '%-12s' % name
                    + ''.join(
                        '%9.2f' % ratios[(name, w)] if (name, w) in ratios else '%9s' % '-'
                        for w in shown
                    )
                )

    if args.long and bn is not None:
        x = prices.ravel(order='F').copy()  # the columns end to end
        report.line('\none long series of %d values:' % len(x))
        report.line('%-12s %4s %9s %9s %9s' % ('kernel', 'w', 'corvel s', 'bn s', 'bn ratio'))
        for name in kernels:
            if name in PAIR or name not in _BN_MOVES or name == 'count':
                continue
            func, move = getattr(rolling, name), getattr(bn, _BN_MOVES[name])
            for w in windows:
                report.step('%s w=%d over the long series' % (name, w))
                t_ours = timed(lambda: func(x, w), args.repeat)
                t_bn = timed(lambda: move(x, w), args.repeat)
                report.line(
                    '%-12s %4d %9.3f %9.3f %9.2f' % (name, w, t_ours, t_bn, t_bn / t_ours),
                )

    if memory:
        report.line(
            '\npeak memory in MB (separate runs under tracemalloc): corvel, numpy '
            '(on %d series), then pandas, bn and bn 2-D where they run' % nref
        )
        for name, w, peaks in memory:
            report.line('%-12s %4d ' % (name, w) + ' '.join('%9.1f' % m for m in peaks))


if __name__ == '__main__':
    main()
