"""Per-date winsorising and neutralisation against the pandas/numpy/statsmodels
code doing the same work.

Run: PYTHONPATH=python python bench/bench_preprocess.py [ndates ninstruments]

The one-call analysis calls these once per date on one cross-section, so each
side processes every row of a random frame (about 10% NaN, heavy tails) one
series at a time.  Each line prints the best time of a few runs for corvel and
for its peer, and the ratio peer / ours (above 1 means ours is faster).
"""

import sys

import numpy as np
import pandas as pd
import statsmodels.api as st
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
    ndates, ncols = (int(a) for a in sys.argv[1:3]) if len(sys.argv) > 2 else (60, 4000)
    rng = np.random.default_rng(0)
    values = rng.standard_t(3, size=(ndates, ncols))
    values[rng.random(values.shape) < 0.1] = np.nan
    ids = ['{:06d}.XSHE'.format(i) for i in range(ncols)]
    rows = [pd.Series(v, index=ids) for v in values]
    tags = pd.Series(rng.choice(['ind{:02d}'.format(i) for i in range(30)], ncols), index=ids)
    cap = pd.Series(np.exp(rng.normal(22, 1.5, ncols)), index=ids)

    print('{} dates x {} instruments, one cross-section at a time'.format(ndates, ncols))
    print('{:<32}{:>12}{:>12}{:>9}'.format('', 'corvel s', 'peer s', 'ratio'))
    cases = [
        ('winsorize_std', wm.winsorize_std, pandas_std),
        ('winsorize_percentile', wm.winsorize_percentile, numpy_percentile),
        ('winsorize_mad', wm.winsorize_mad, pandas_mad),
    ]
    for name, ours, peer in cases:
        t_ours, _ = best_time(lambda f=ours: [f(r) for r in rows])
        t_peer, _ = best_time(lambda f=peer: [f(r) for r in rows])
        print('{:<32}{:>12.4f}{:>12.4f}{:>9.2f}'.format(name, t_ours, t_peer, t_peer / t_ours))

    frame = pd.DataFrame(values, columns=ids)
    t_ours, _ = best_time(lambda: wm.batch_winsorize_mad(frame))
    t_peer, _ = best_time(lambda: frame.apply(pandas_mad, axis=1))
    print(
        '{:<32}{:>12.4f}{:>12.4f}{:>9.2f}'.format(
            'batch_winsorize_mad (frame)', t_ours, t_peer, t_peer / t_ours
        )
    )

    # the regression itself is statsmodels' on both sides: a few dates suffice
    few = rows[:10]
    t_ours, _ = best_time(lambda: [nm.neutralize(r, 'industry_market', tags, cap) for r in few])
    t_peer, _ = best_time(lambda: [statsmodels_industry_market(r, tags, cap) for r in few])
    print(
        '{:<32}{:>12.4f}{:>12.4f}{:>9.2f}'.format(
            "neutralize 'industry_market' x10", t_ours, t_peer, t_peer / t_ours
        )
    )


if __name__ == '__main__':
    main()
