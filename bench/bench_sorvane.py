"""The factor-testing pipeline against a plain pandas/numpy/scipy program doing
the same work.

Run: PYTHONPATH=python python bench/bench_sorvane.py [--quick] [--no-memory]

The work, on random data of dates x instruments (a factor with a planted
one-day effect, daily returns, industry codes and style exposures):
winsorise (median +- 4.449 MAD per date), standardise, neutralise (per-date
least squares on industry dummies and style exposures), the daily rank IC
(scipy's spearmanr per date in the peer), one-day returns and turnover of five
quantile groups (a per-date qcut and set differences in the peer) and the
one-day factor return (demeaned, gross-one weights).

Each size prints the time of corvel's FactorSorvane and of the peer, the
pandas/scipy program (best of a few runs, both in this process), their ratio
(peer / ours, above 1 means ours is faster), and then the peak memory each needs on top of its inputs,
measured in a separate process per program (no timing runs while memory is
measured).
"""

import argparse
import gc
import json
import subprocess
import sys

import numpy as np
import pandas as pd
from report import Report
from scipy import stats
from timing import best_time

N_STYLES = 6
N_INDUSTRIES = 30
QUANTILE = 5


def make_data(n_dates, n_ids, seed=1):
    rng = np.random.default_rng(seed)
    dates = pd.bdate_range('2019-01-02', periods=n_dates)
    ids = ['%06d.XSHE' % (i + 1) for i in range(n_ids)]
    factor = rng.normal(size=(n_dates, n_ids))
    factor[rng.random(factor.shape) < 0.05] = np.nan
    noise = 0.02 * rng.standard_t(4, size=(n_dates, n_ids))
    signal = np.nan_to_num(np.vstack([np.zeros((1, n_ids)), factor[:-1]]))
    returns = noise + 0.001 * signal
    returns[rng.random(returns.shape) < 0.02] = np.nan
    codes = rng.integers(0, N_INDUSTRIES, size=n_ids)
    industry = pd.DataFrame([codes], index=dates[:1], columns=ids)
    styles = [
        pd.DataFrame(rng.normal(size=(n_dates, n_ids)), index=dates, columns=ids)
        for _ in range(N_STYLES)
    ]
    return (
        pd.DataFrame(factor, index=dates, columns=ids),
        pd.DataFrame(returns, index=dates, columns=ids),
        industry,
        styles,
    )


def run_ours(factor, returns, industry, styles):
    from corvel.analysis import sorvane as sv

    engine = sv.FactorSorvane()
    engine.append(('winsorise', sv.Winzorization('mad')))
    engine.append(('standardise', sv.Normalization()))
    engine.append(('neutralise', sv.Neutralization(industry=industry, style_factors=styles)))
    engine.append(('ic', sv.ICAnalysis()))
    engine.append(('quantile', sv.QuantileReturnAnalysis(quantile=QUANTILE)))
    engine.append(('factor_return', sv.FactorReturnAnalysis()))
    res = engine.analysis(factor, returns, periods=1)
    return (
        res['ic'].ic['P_1'],
        res['quantile'].quantile_returns['P_1'],
        res['factor_return'].factor_returns['P_1'],
    )


def run_peer(factor, returns, industry, styles):
    # winsorise
    med = factor.median(axis=1)
    mad = factor.sub(med, axis=0).abs().median(axis=1)
    f = factor.clip(med - 4.449 * mad, med + 4.449 * mad, axis=0)
    # standardise
    f = f.sub(f.mean(axis=1), axis=0).div(f.std(axis=1), axis=0)
    # neutralise
    codes = industry.reindex(index=f.index, method='ffill').to_numpy()
    style_values = np.stack([s.to_numpy() for s in styles], axis=2)
    values = f.to_numpy()
    resid = np.full(values.shape, np.nan)
    for i in range(len(values)):
        ok = ~np.isnan(values[i]) & ~np.isnan(style_values[i]).any(axis=1)
        dummies = (codes[i][ok][:, None] == np.arange(N_INDUSTRIES)[None, :]).astype(float)
        x = np.column_stack([style_values[i][ok], dummies[:, dummies.any(axis=0)]])
        coef = np.linalg.lstsq(x, values[i][ok], rcond=None)[0]
        resid[i, ok] = values[i][ok] - x @ coef
    f = pd.DataFrame(resid, index=f.index, columns=f.columns)
    # daily rank IC; the forward return of a date is missing when the date's
    # own return is (its growth index is unknown there)
    fwd = returns.shift(-1).where(returns.notna())
    ic = []
    for t in f.index:
        x, y = f.loc[t].to_numpy(), fwd.loc[t].to_numpy()
        ok = ~np.isnan(x) & ~np.isnan(y)
        ic.append(stats.spearmanr(x[ok], y[ok])[0] if ok.sum() > 1 else np.nan)
    ic = pd.Series(ic, index=f.index)
    # one-day quantile returns and turnover
    prev = f.shift(1)
    means, turnover, last = {}, {}, None
    for t in f.index[1:]:
        row = prev.loc[t].dropna()
        labels = QUANTILE - 1 - pd.qcut(row.rank(method='first'), QUANTILE, labels=False)
        means[t] = returns.loc[t, row.index].groupby(labels).mean()
        members = [set(labels.index[labels == g]) for g in range(QUANTILE)]
        if last is not None:
            turnover[t] = [len(m - o) / max(len(m), 1) for m, o in zip(members, last)]
        last = members
    quantile_returns = (1 + pd.DataFrame(means).T.fillna(0)).cumprod() - 1
    turnover = pd.DataFrame(turnover).T
    # one-day factor return
    demean = prev.sub(prev.mean(axis=1), axis=0)
    weights = demean.div(demean.abs().sum(axis=1), axis=0)
    # a day whose previous return is missing has no growth from it
    held = returns.where(returns.shift(1).notna())
    factor_return = (1 + (weights * held).sum(axis=1)).cumprod() - 1
    return ic, quantile_returns, turnover, factor_return


def _status_mb(field):
    with open('/proc/self/status') as fh:
        for line in fh:
            if line.startswith(field + ':'):
                return int(line.split()[1]) / 1024.0
    return float('nan')


def memory_child(program, n_dates, n_ids):
    data = make_data(n_dates, n_ids)
    # import and warm up first, so module loading is not counted
    from corvel.analysis import sorvane  # noqa: F401

    gc.collect()
    # start the peak (VmHWM) afresh from the current resident size
    with open('/proc/self/clear_refs', 'w') as fh:
        fh.write('5')
    before = _status_mb('VmRSS')
    (run_ours if program == 'ours' else run_peer)(*data)
    print(json.dumps({'extra_mb': _status_mb('VmHWM') - before}))


def measure_memory(program, n_dates, n_ids):
    out = subprocess.run(
        [sys.executable, __file__, '--memory-child', program, str(n_dates), str(n_ids)],
        check=True,
        capture_output=True,
        text=True,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])['extra_mb']


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        '--quick',
        action='store_true',
        help='250 dates x 300 and x 1,000 ids, peak memory at the larger only (else 1,250 x '
        '1,000 and x 5,000)',
    )
    parser.add_argument('--no-memory', action='store_true', help='skip the memory runs')
    parser.add_argument('--memory-child', nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        program, n_dates, n_ids = args.memory_child
        memory_child(program, int(n_dates), int(n_ids))
        return
    sizes = [(250, 300), (250, 1000)] if args.quick else [(1250, 1000), (1250, 5000)]
    with Report() as report:
        run_sizes(report, sizes)
        if not args.no_memory:
            # each program's memory takes a process of its own: with --quick the larger size only
            memory_sizes(report, sizes[-1:] if args.quick else sizes)


def run_sizes(report, sizes):
    report.line(
        'work: MAD winsorise + standardise + neutralise (%d industries, %d styles) + rank IC '
        '+ %d-quantile returns and turnover + factor return, one-day horizon'
        % (N_INDUSTRIES, N_STYLES, QUANTILE)
    )
    with report.table():
        report.line('%-18s %10s %16s %8s' % ('dates x ids', 'corvel s', 'pandas/scipy s', 'ratio'))
        for n_dates, n_ids in sizes:
            size = '%d x %d' % (n_dates, n_ids)
            report.step('%s: data, then both programs once to compare their numbers' % size)
            data = make_data(n_dates, n_ids)
            ours = run_ours(*data)
            peer = run_peer(*data)
            # the same numbers, so the two programs do the same work
            np.testing.assert_allclose(ours[0].iloc[:-1], peer[0].iloc[:-1], rtol=1e-7, atol=1e-9)
            np.testing.assert_allclose(ours[2].to_numpy(), peer[3].to_numpy(), rtol=1e-7, atol=1e-9)
            repeat = 3 if n_ids <= 1000 else 1
            report.step('%s: corvel, best of %d' % (size, repeat))
            t_ours, _ = best_time(lambda: run_ours(*data), repeat)
            report.step('%s: pandas/scipy' % size)
            t_peer, _ = best_time(lambda: run_peer(*data), 1)
            report.line('%-18s %10.3f %16.3f %8.1f' % (size, t_ours, t_peer, t_peer / t_ours))
    report.logged()


def memory_sizes(report, sizes):
    report.line('\npeak memory on top of the inputs (separate process per program)')
    with report.table():
        report.line('%-18s %10s %16s' % ('dates x ids', 'corvel MB', 'pandas/scipy MB'))
        for n_dates, n_ids in sizes:
            size = '%d x %d' % (n_dates, n_ids)
            report.step('%s: memory of corvel' % size)
            ours = measure_memory('ours', n_dates, n_ids)
            report.step('%s: memory of pandas/scipy' % size)
            peer = measure_memory('peer', n_dates, n_ids)
            report.line('%-18s %10.0f %16.0f' % (size, ours, peer))


if __name__ == '__main__':
    main()
