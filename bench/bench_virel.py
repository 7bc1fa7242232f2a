"""Benchmark of corvel._virel: virel and virel_array over one long series.

In the same run, on the same data, against peers that compute the same
recurrence out[i] = (1 - a) * out[i-1] + a * s[i], out[0] = s[0]:

  pandas   Series.ewm(alpha=a, adjust=False).mean()   (constant weight only)
  lfilter  scipy.signal.lfilter([a], [1, a - 1], s, zi=[(1 - a) s[0]])
           (constant weight only)
  loop     the recurrence as a plain Python loop over numpy values; slow, so
           it runs on the first --loop-len values and its time is scaled

Each time is the best of --repeat runs. Ratios are peer time / corvel time:
above 1 means corvel is faster. The strided row reads every second element
of a twice-as-long array in place (no copy), and is compared with virel on a
contiguous series of the same length.

    PYTHONPATH=python python bench/bench_virel.py              # 10,000,000 values
    PYTHONPATH=python python bench/bench_virel.py --quick      # 1,000,000 values
    PYTHONPATH=python python bench/bench_virel.py --length 1000000 --repeat 3
"""

import argparse
import time

import numpy as np
import pandas as pd
from report import Report

from corvel._virel import virel, virel_array

try:
    from scipy.signal import lfilter
except ImportError:  # optional peer
    lfilter = None


def best_of(repeat, func, *args):
    best = float('inf')
    result = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = func(*args)
        best = min(best, time.perf_counter() - t0)
    return best, result


def loop_const(s, a):
    out = np.empty(len(s))
    prev = out[0] = s[0]
    m = 1.0 - a
    for i in range(1, len(s)):
        prev = m * prev + a * s[i]
        out[i] = prev
    return out


def loop_array(s, w):
    out = np.empty(len(s))
    prev = out[0] = s[0]
    for i in range(1, len(s)):
        prev = (1.0 - w[i]) * prev + w[i] * s[i]
        out[i] = prev
    return out


def pandas_ewm(s, a):
    return pd.Series(s).ewm(alpha=a, adjust=False).mean().to_numpy()


def scipy_lfilter(s, a):
    y, _ = lfilter([a], [1.0, a - 1.0], s, zi=[(1.0 - a) * s[0]])
    return y


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--length', type=int, default=10_000_000)
    parser.add_argument('--loop-len', type=int, default=200_000)
    parser.add_argument('--repeat', type=int, default=5)
    parser.add_argument('--alpha', type=float, default=0.05)
    parser.add_argument('--quick', action='store_true', help='1,000,000 values')
    args = parser.parse_args()
    if args.quick:
        args.length = 1_000_000
    with Report() as report:
        run(args, report)


def run(args, report):

    rng = np.random.default_rng(0)
    n = args.length
    s = 100.0 + np.cumsum(rng.normal(size=n))
    w = rng.uniform(0.01, 0.2, size=n)
    a = args.alpha
    loop_n = min(args.loop_len, n)
    loop_scale = n / loop_n

    rows = []
    report.step('virel against pandas ewm')
    t_virel, ours = best_of(args.repeat, virel, s, a)
    t_pd, theirs = best_of(args.repeat, pandas_ewm, s, a)
    assert np.allclose(ours, theirs, rtol=1e-10)
    rows.append(('virel', 'pandas ewm', t_virel, t_pd))
    if lfilter is not None:
        report.step('virel against scipy lfilter')
        t_lf, theirs = best_of(args.repeat, scipy_lfilter, s, a)
        assert np.allclose(ours, theirs, rtol=1e-10)
        rows.append(('virel', 'scipy lfilter', t_virel, t_lf))
    report.step('virel against a Python loop over %d values' % loop_n)
    t_loop, theirs = best_of(1, loop_const, s[:loop_n], a)
    assert np.array_equal(ours[:loop_n], theirs)
    rows.append(('virel', 'python loop', t_virel, t_loop * loop_scale))

    report.step('virel_array')
    t_arr, ours = best_of(args.repeat, virel_array, s, w)
    t_loop, theirs = best_of(1, loop_array, s[:loop_n], w[:loop_n])
    assert np.array_equal(ours[:loop_n], theirs)
    rows.append(('virel_array', 'python loop', t_arr, t_loop * loop_scale))
    rows.append(('virel_array', 'virel (same length)', t_arr, t_virel))

    report.step('virel over a strided view')
    doubled = np.repeat(s, 2)
    strided = doubled[::2]
    t_strided, ours = best_of(args.repeat, virel, strided, a)
    assert np.array_equal(ours, virel(s, a))
    rows.append(('virel strided', 'virel contiguous', t_strided, t_virel))

    report.line(
        f'series length {n:,}, alpha {a}, best of {args.repeat}; loop peers timed on '
        f'{loop_n:,} values and scaled'
    )
    with report.table():
        report.line(f'{"corvel":<16}{"peer":<22}{"corvel s":>10}{"peer s":>10}{"ratio":>9}')
        for ours_name, peer, t_ours, t_peer in rows:
            report.line(
                f'{ours_name:<16}{peer:<22}{t_ours:>10.4f}{t_peer:>10.4f}{t_peer / t_ours:>9.2f}'
            )
    report.logged()


if __name__ == '__main__':
    main()
