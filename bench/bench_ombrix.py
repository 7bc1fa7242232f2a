"""Cross-sectional frame functions against the pandas/numpy code doing the same work.

Each line prints the best time of a few runs for corvel.ombrix and for its peer
(pandas, or numpy for the regressions) on the same random frame (dates x
instruments, about 10% NaN), and the ratio peer / ours (above 1 means ours is
faster).

    PYTHONPATH=python python bench/bench_ombrix.py                # 2,500 x 5,000
    PYTHONPATH=python python bench/bench_ombrix.py --quick        # 1,000 x 2,000
    PYTHONPATH=python python bench/bench_ombrix.py --rows 1000 --cols 3000
"""

import argparse
import sys
import types

import numpy as np
import pandas as pd
from report import Report
from timing import best_time

from corvel import ombrix as om


def without_inf(df):
    return df.replace([np.inf, -np.inf], np.nan)


def pandas_scale(df):
    return df.divide(without_inf(df).abs().sum(axis=1), axis='index') * 1


def pandas_demean(df):
    return df.subtract(without_inf(df).mean(axis=1), axis='index')


def pandas_zscore(df):
    clean = without_inf(df)
    return df.subtract(clean.mean(axis=1), axis='index').divide(clean.std(axis=1), axis='index')


def pandas_quantile(df, bins=5):
    labels = list(range(1, bins + 1))

    def cut(row):
        try:
            return pd.qcut(row, bins, labels)
        except ValueError:
            return pd.Series(np.nan, index=row.index)

    return df.apply(cut, axis='columns').astype(float)


def pandas_top(df, threshold=50):
    return (df.rank(axis=1, method='first', ascending=False) <= threshold).astype('int64')


def pandas_group_means(df, groups):
    return df.T.groupby(groups).transform('mean').T


def numpy_regression(Y, *X):
    y_all, xs = Y.to_numpy(), [x.to_numpy() for x in X]
    out = np.full(y_all.shape, np.nan)
    for i in range(len(y_all)):
        mask = np.isfinite(y_all[i])
        for x in xs:
            mask &= np.isfinite(x[i])
        design = np.column_stack([x[i][mask] for x in xs] + [np.ones(mask.sum())])
        coef = np.linalg.pinv(design.T @ design) @ (design.T @ y_all[i][mask])
        out[i][mask] = y_all[i][mask] - design @ coef
    return pd.DataFrame(out, index=Y.index, columns=Y.columns)


def numpy_symmetric_orth(*dfs):
    zs = [pandas_zscore(df).to_numpy() for df in dfs]
    out = np.full(zs[0].shape, np.nan)
    for i in range(len(out)):
        block = np.column_stack([z[i] for z in zs])
        mask = ~np.isnan(block).any(axis=1)
        F = block[mask]
        d, u = np.linalg.eigh(np.cov(F, rowvar=False) * (len(F) - 1))
        out[i][mask] = (F @ (u @ np.diag(d**-0.5) @ u.T)).sum(axis=1)
    return pd.DataFrame(out, index=dfs[0].index, columns=dfs[0].columns)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('--rows', type=int, default=2500, help='dates (default 2,500)')
    p.add_argument('--cols', type=int, default=5000, help='instruments (default 5,000)')
    p.add_argument('--quick', action='store_true', help='1,000 dates x 2,000 instruments')
    args = p.parse_args()
    nrows, ncols = (1000, 2000) if args.quick else (args.rows, args.cols)
    rng = np.random.default_rng(0)

    def frame():
        values = rng.normal(size=(nrows, ncols))
        values[rng.random(values.shape) < 0.1] = np.nan
        return pd.DataFrame(
            values,
            index=pd.date_range('2015-01-05', periods=nrows),
            columns=['{:06d}.XSHE'.format(i) for i in range(ncols)],
        )

    df, x1, x2 = frame(), frame(), frame()
    ids = list(df.columns)
    industries = pd.Series(
        ['industry{}'.format(i % 31) for i in range(ncols - 50)], index=ids[: ncols - 50]
    )
    client = types.ModuleType('brisol')
    client.get_instrument_industry = lambda ids, source, date: industries.to_frame(
        'first_industry_name'
    )
    sys.modules['brisol'] = client
    groups = industries.reindex(ids).fillna('none')

    cases = [
        ('rank', lambda: om.rank(df), 'pandas', lambda: df.rank(axis=1, pct=True), 3),
        (
            'rank dense desc',
            lambda: om.rank(df, method='dense', ascending=False),
            'pandas',
            lambda: df.rank(axis=1, pct=True, method='dense', ascending=False),
            3,
        ),
        ('scale', lambda: om.scale(df), 'pandas', lambda: pandas_scale(df), 3),
        ('demean', lambda: om.demean(df), 'pandas', lambda: pandas_demean(df), 3),
        ('zscore', lambda: om.zscore(df), 'pandas', lambda: pandas_zscore(df), 3),
        ('quantile', lambda: om.quantile(df), 'pandas', lambda: pandas_quantile(df), 1),
        ('top', lambda: om.top(df), 'pandas', lambda: pandas_top(df), 3),
        (
            'bottom pct',
            lambda: om.bottom(df, 20, True),
            'pandas',
            lambda: (df.rank(axis=1, method='first', pct=True) <= 0.2).astype('int64'),
            3,
        ),
        (
            'industry_neutralize',
            lambda: om.industry_neutralize(df),
            'pandas',
            lambda: df - pandas_group_means(df, groups),
            3,
        ),
        (
            'fillna',
            lambda: om.fillna(df),
            'pandas',
            lambda: df.fillna(pandas_group_means(df, groups)),
            3,
        ),
        (
            'regression (2 X)',
            lambda: om.regression(df, x1, x2),
            'numpy',
            lambda: numpy_regression(df, x1, x2),
            1,
        ),
        (
            'symmetric_orth (3)',
            lambda: om.symmetric_orth(df, x1, x2),
            'numpy',
            lambda: numpy_symmetric_orth(df, x1, x2),
            1,
        ),
    ]
    with Report() as report:
        report.line(
            'frame {:,} dates x {:,} instruments, about 10% missing; best of runs; '
            'ratio = peer s / corvel s (above 1: corvel faster)'.format(nrows, ncols)
        )
        with report.table():
            report.line(
                '{:<22}{:>12}  {:<8}{:>10}{:>8}'.format(
                    'function', 'corvel s', 'peer', 'peer s', 'ratio'
                )
            )
            for name, ours, peer_name, peer, repeat in cases:
                report.step(name)
                t_ours, _ = best_time(ours, repeat)
                t_peer, _ = best_time(peer, repeat)
                report.line(
                    '{:<22}{:>12.4f}  {:<8}{:>10.4f}{:>8.1f}'.format(
                        name, t_ours, peer_name, t_peer, t_peer / t_ours
                    )
                )
        report.logged()


if __name__ == '__main__':
    main()
