"""Benchmark of the analysis kernels of corvel.analysis._lib.

Each kernel runs on a dates x instruments array (default 2,500 x 5,000: ten
years of a whole market), in float64 and in float32, against the pandas
program doing the same work on the same data in the same run:

  bin_ranked_2d                    per-date pandas.qcut of the ranks
  calc_quantile_turnovers          per date and bin, the set difference of the
                                   bin's members against `period` rows earlier
  calc_quantile_returns            per rebalancing phase, net values over their
                                   value on the rebalancing day, grouped means
                                   by (date, bin), then daily returns, then the
                                   mean over phases
  calc_quantile_weighted_returns   the same with weighted grouped sums
  bin_weight                       grouped sums by (date, bin), then a division
  winsorize_mad                    DataFrame median / abs / median / clip by row
                                   (also on rows where most values are equal)

The inputs are built once, outside the timings: the factor's per-date ranks,
the bins of the factor shifted down one row (as the quantile analysis passes
them), cumulative net values and index-like weights. Every pandas result is
checked against corvel's (the qcut bins excepted: qcut draws its own edges),
so both sides did the same work. Times are the best of --repeat runs (pandas
runs once); ratios are pandas time / corvel time: above 1 means corvel is
faster.

    PYTHONPATH=python python bench/bench_lib.py                 # 2,500 x 5,000
    PYTHONPATH=python python bench/bench_lib.py --quick         # 500 x 1,000
    PYTHONPATH=python python bench/bench_lib.py --dates 1000 --stocks 3000 --periods 1,5,20
"""

import argparse

import numpy as np
import pandas as pd
from report import Report
from timing import best_time

from corvel.analysis import _lib

# ---------------------------------------------------------------- inputs


def make_inputs(dates, stocks, q, seed=0):
    rng = np.random.default_rng(seed)
    factor = rng.normal(size=(dates, stocks))
    factor[rng.random(factor.shape) < 0.1] = np.nan
    ranks = pd.DataFrame(factor).rank(axis=1, method='first').to_numpy()
    shifted = np.vstack([np.full((1, stocks), np.nan), ranks[:-1]])
    bins = _lib.bin_ranked_2d(shifted, q)
    daily = rng.normal(0.0005, 0.02, size=(dates, stocks))
    daily[rng.random(daily.shape) < 0.02] = np.nan
    values = np.cumprod(1.0 + np.nan_to_num(daily), axis=0)
    values[np.isnan(daily)] = np.nan
    weight = np.exp(rng.normal(size=(dates, stocks)))
    ties = np.round(rng.normal(size=(dates, stocks)))  # a handful of distinct values
    return {
        'factor': factor,
        'ranks': ranks,
        'bins': bins,
        'values': values,
        'weight': weight,
        'ties': ties,
    }


# ---------------------------------------------------------------- pandas programs


def pd_bins(ranks, q):
    return ranks.apply(lambda row: pd.qcut(row, q, labels=False), axis=1)


def _flat(table, q):
    """(dates x bins) frame -> bin-major flat array."""
    return table.reindex(columns=range(q)).to_numpy().T.reshape(-1)


def pd_turnovers(bins, q, period):
    n = len(bins)
    long = bins.stack().dropna().astype(int)
    members = long.groupby([long.index.get_level_values(0), long.to_numpy()]).apply(
        lambda s: set(s.index.get_level_values(1))
    )
    members = members.to_dict()
    rows_with_values = bins.iloc[1:].notna().any(axis=1).to_numpy()
    start = 1 + int(np.argmax(rows_with_values)) if rows_with_values.any() else max(n, 1)
    res = np.full((q, n), np.nan)
    res[:, start : min(start + period, n)] = 0.0
    for d in range(start + period, n):
        for k in range(q):
            now = members.get((d, k))
            if now:
                before = members.get((d - period, k), set())
                res[k, d] = len(now - before) / (period * len(now))
    return res.reshape(-1)


def pd_quantile_returns(bins, values, q, period, weight=None):
    n = len(bins)
    days = np.arange(n)
    phases = []
    for p in range(min(period, n - 1)):
        d = days[p + 1 :]
        r = p + ((d - 1 - p) // period) * period  # the holding's rebalancing row
        index = bins.index[p + 1 :]
        member = bins.iloc[r + 1].set_axis(index)
        rel = values.iloc[p + 1 :] / values.iloc[r].set_axis(index)
        if weight is not None:
            rel = rel * weight.iloc[r + 1].set_axis(index)
        long = pd.DataFrame({'bin': member.stack(), 'rel': rel.stack()}).dropna()
        grouped = long.groupby([long.index.get_level_values(0), long['bin']])['rel']
        table = (grouped.mean() if weight is None else grouped.sum()).unstack('bin')
        table = table.reindex(index=index, columns=range(q))
        # growth since the holding's last earlier row with a value, else
        # since the rebalancing row
        prev = table.groupby(r).shift(1).groupby(r).ffill()
        daily = (table - 1).where(prev.isna(), table / prev - 1)
        phases.append(daily)
    if not phases:
        return np.zeros(q * n)
    mean = pd.concat(phases).groupby(level=0).mean().reindex(bins.index).fillna(0.0)
    mean.iloc[0] = 0.0
    return _flat(mean, q)


def pd_bin_weight(weight, bins):
    w = weight.where(bins.notna())
    long = pd.DataFrame({'w': w.stack(), 'bin': bins.stack()}).dropna()
    totals = long.groupby([long.index.get_level_values(0), long['bin']])['w'].transform('sum')
    return (
        (long['w'] / totals).unstack().reindex(index=bins.index, columns=bins.columns).fillna(0.0)
    )


def pd_winsorize_mad(frame, n=4.449):
    med = frame.median(axis=1)
    mad = frame.sub(med, axis=0).abs().median(axis=1) * n
    return frame.clip(lower=med - mad, upper=med + mad, axis=0)


# ---------------------------------------------------------------- measuring


def agree(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return 'ok' if np.allclose(a, b, rtol=1e-9, atol=1e-12, equal_nan=True) else 'DIFFERENT'


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('--dates', type=int, default=2500)
    p.add_argument('--stocks', type=int, default=5000)
    p.add_argument('--q', type=int, default=5)
    p.add_argument('--periods', default='1,5')
    p.add_argument('--repeat', type=int, default=3)
    p.add_argument('--quick', action='store_true', help='500 dates x 1,000 stocks')
    args = p.parse_args()
    if args.quick:
        args.dates, args.stocks = 500, 1000
    periods = [int(x) for x in args.periods.split(',')]
    q = args.q

    with Report() as report:
        run(args, periods, q, report)


def run(args, periods, q, report):
    report.step('making the inputs')
    data = make_inputs(args.dates, args.stocks, q)
    f32 = {k: v.astype(np.float32) for k, v in data.items()}
    frames = {k: pd.DataFrame(v) for k, v in data.items()}
    weight_in_bins = _lib.bin_weight(data['weight'], data['bins'], q)
    w32 = _lib.bin_weight(f32['weight'], f32['bins'], q)
    frames['bin_weight'] = pd.DataFrame(weight_in_bins)

    cases = [
        (
            'bin_ranked_2d',
            lambda: _lib.bin_ranked_2d(data['ranks'], q),
            lambda: _lib.bin_ranked_2d(f32['ranks'], q),
            lambda: pd_bins(frames['ranks'], q),
            False,
        ),
        (
            'bin_weight',
            lambda: _lib.bin_weight(data['weight'], data['bins'], q),
            lambda: _lib.bin_weight(f32['weight'], f32['bins'], q),
            lambda: pd_bin_weight(frames['weight'], frames['bins']),
            True,
        ),
    ]
    for period in periods:
        cases += [
            (
                f'calc_quantile_turnovers period={period}',
                lambda period=period: _lib.calc_quantile_turnovers(data['bins'], q, period),
                lambda period=period: _lib.calc_quantile_turnovers(f32['bins'], q, period),
                lambda period=period: pd_turnovers(frames['bins'], q, period),
                True,
            ),
            (
                f'calc_quantile_returns period={period}',
                lambda period=period: _lib.calc_quantile_returns(
                    data['bins'], data['values'], q, period
                ),
                lambda period=period: _lib.calc_quantile_returns(
                    f32['bins'], f32['values'], q, period
                ),
                lambda period=period: pd_quantile_returns(
                    frames['bins'], frames['values'], q, period
                ),
                True,
            ),
            (
                f'calc_quantile_weighted_returns period={period}',
                lambda period=period: _lib.calc_quantile_weighted_returns(
                    data['bins'], data['values'], weight_in_bins, q, period
                ),
                lambda period=period: _lib.calc_quantile_weighted_returns(
                    f32['bins'], f32['values'], w32, q, period
                ),
                lambda period=period: pd_quantile_returns(
                    frames['bins'], frames['values'], q, period, weight=frames['bin_weight']
                ),
                True,
            ),
        ]
    cases += [
        (
            'winsorize_mad',
            lambda: _lib.winsorize_mad(data['factor']),
            lambda: _lib.winsorize_mad(f32['factor']),
            lambda: pd_winsorize_mad(frames['factor']),
            True,
        ),
        (
            'winsorize_mad (many equal values)',
            lambda: _lib.winsorize_mad(data['ties']),
            lambda: _lib.winsorize_mad(f32['ties']),
            lambda: pd_winsorize_mad(frames['ties']),
            True,
        ),
    ]

    report.line(f'{args.dates:,} dates x {args.stocks:,} stocks, q={q}; times in seconds')
    header = (
        f'{"kernel":46s} {"corvel f64":>11s} {"corvel f32":>11s} {"pandas":>9s} {"ratio":>8s}'
        '  check'
    )
    with report.table():
        report.line(header)
        report.line('-' * len(header))
        for name, c64, c32, peer, check in cases:
            report.step(name)
            t64, out = best_time(c64, args.repeat)
            t32, _ = best_time(c32, args.repeat)
            tpd, expected = best_time(peer, 1)
            verdict = agree(out, expected) if check else '-'
            report.line(
                f'{name:46s} {t64:11.4f} {t32:11.4f} {tpd:9.3f} {tpd / t64:8.1f}  {verdict}'
            )
    report.line(
        'ratio = pandas s / corvel f64 s (above 1: corvel faster); check: the results '
        'agree (bin_ranked_2d unchecked: pandas.qcut draws its own bin edges)'
    )
    report.logged()


if __name__ == '__main__':
    main()
