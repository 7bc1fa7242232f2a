"""Per-date winsorising and neutralisation against the pandas/numpy/statsmodels
code doing the same work.

The one-call analysis calls these once per date on one cross-section, so each
side processes every row of a random frame (about 10% NaN, heavy tails) one
series at a time.  Each line prints the best time of a few runs for corvel and
for its peer (named in the table: pandas, numpy or statsmodels), and the ratio
peer / ours (above 1 means ours is faster).

    PYTHONPATH=python python bench/bench_preprocess.py                # 60 x 4,000
    PYTHONPATH=python python bench/bench_preprocess.py --quick        # 20 x 4,000
    PYTHONPATH=python python bench/bench_preprocess.py --dates 250 --stocks 5000
"""

import argparse

import numpy as np
import pandas as pd
import statsmodels.api as st
from report import Report
from timing import best_time

from corvel.analysis import neutralize as nm
from corvel.analysis import winsorize as wm


def pandas_std(s, n=3):
    return s.clip(s.mean() - s.std() * n, s.mean() + s.std() * n)


def numpy_percentile(s, left=0.025, right=0.975):
    lv, rv = np.nanpercentile(s, [left * 100, right * 100])
    return s.clip(lv, rv)


def pandas_mad(s, n=4.449):
    median = s.median()
    mad = (s - median).abs().median()
    return s.clip(median - mad * n, median + mad * n)


def statsmodels_industry_market(s, tags, cap):
    tags = tags.reindex(s.index)
    cap = cap.reindex(s.index).apply(np.log)
    dummies = pd.DataFrame(
        {t: (tags == t).astype(int) for t in tags.dropna().unique()}, index=s.index
    )
    exog = pd.concat([cap, dummies], axis=1)
    return st.OLS(s, exog, missing='drop').fit().resid.reindex(s.index)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('--dates', type=int, default=60, help='cross-sections (default 60)')
    p.add_argument('--stocks', type=int, default=4000, help='instruments (default 4,000)')
    p.add_argument('--quick', action='store_true', help='20 dates x 4,000 instruments')
    args = p.parse_args()
    ndates, ncols = (20, 4000) if args.quick else (args.dates, args.stocks)
    rng = np.random.default_rng(0)
    values = rng.standard_t(3, size=(ndates, ncols))
    values[rng.random(values.shape) < 0.1] = np.nan
    ids = ['{:06d}.XSHE'.format(i) for i in range(ncols)]
    rows = [pd.Series(v, index=ids) for v in values]
    tags = pd.Series(rng.choice(['ind{:02d}'.format(i) for i in range(30)], ncols), index=ids)
    cap = pd.Series(np.exp(rng.normal(22, 1.5, ncols)), index=ids)
    frame = pd.DataFrame(values, columns=ids)
    # the regression itself is statsmodels' on both sides: a few dates suffice
    few = rows[:10]

    cases = [
        ('winsorize_std', 'pandas', wm.winsorize_std, pandas_std),
        ('winsorize_percentile', 'numpy', wm.winsorize_percentile, numpy_percentile),
        ('winsorize_mad', 'pandas', wm.winsorize_mad, pandas_mad),
    ]
    cases = [
        (name, peer_name, lambda f=ours: [f(r) for r in rows], lambda f=peer: [f(r) for r in rows])
        for name, peer_name, ours, peer in cases
    ]
    cases += [
        (
            'batch_winsorize_mad (frame)',
            'pandas',
            lambda: wm.batch_winsorize_mad(frame),
            lambda: frame.apply(pandas_mad, axis=1),
        ),
        (
            "neutralize 'industry_market' x{}".format(len(few)),
            'statsmodels',
            lambda: [nm.neutralize(r, 'industry_market', tags, cap) for r in few],
            lambda: [statsmodels_industry_market(r, tags, cap) for r in few],
        ),
    ]
    with Report() as report:
        report.line(
            '{:,} dates x {:,} instruments, one cross-section at a time; best of 3 runs; '
            'ratio = peer s / corvel s (above 1: corvel faster)'.format(ndates, ncols)
        )
        with report.table():
            report.line(
                '{:<34}{:>10}  {:<12}{:>10}{:>8}'.format('', 'corvel s', 'peer', 'peer s', 'ratio')
            )
            for name, peer_name, ours, peer in cases:
                report.step(name)
                t_ours, _ = best_time(ours)
                t_peer, _ = best_time(peer)
                report.line(
                    '{:<34}{:>10.4f}  {:<12}{:>10.4f}{:>8.2f}'.format(
                        name, t_ours, peer_name, t_peer, t_peer / t_ours
                    )
                )
        report.logged()


if __name__ == '__main__':
    main()
