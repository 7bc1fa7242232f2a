"""factor_analysis against the same test written as a plain pandas/scipy program.

One factor over N stocks x 5 years (N = 1,000 and 5,000; 500 x 2 years with
--quick), tested on a monthly
grid (last trading day of each month) and on a daily grid (every day). The
market is random and served from memory by a small data facade and client
(calendar, stock table with listings and delistings, ST and suspension flags,
industries, post-adjusted closes), so both sides read the same data through
the same calls and the times measure the test itself.

Both sides do the same work per date: the stock universe (listed for 180 days,
not delisted, not ST, not suspended), MAD winsorising, standardising, the rank
IC with its p-value, the long-short return, five quantile groups with their
returns and turnover, the IC decay over 2..20 periods and the per-industry
pooling; then the industry ICs, the decay means, the cumulative group returns,
drawdown and volatility. Printed per size and grid: the two times, their
ratio, the largest IC difference between the two results, and (in a separate
run of each, since tracing slows everything down) the peak memory traced by
tracemalloc (with --quick on the monthly grid only).

Second, against alphalens-reloaded 0.5.1 (an optional extra of the
benchmarks, bench/requirements.txt; called through its public functions only)
on the store of bench_alphas.py (5,000 stocks x 500 days; 500 x 250 with
--quick, and one run of each side) of a five-day reversal factor through the bundled data source (Pelvorn), on
the daily and on the weekly grid.  alphalens is given the same frames: the
factor as factor_analysis sees it on each date it tested (its universe of
listed, not new, not ST, not suspended stocks, winsorised and standardised,
prepared before the clock starts) and the same post-adjusted closes on the
grid, and computes the same core statistics: clean factor and forward
returns, IC per date, the IC table, mean return by quantile per date,
quantile turnover, factor returns, drawdown and volatility.  FactorSorvane's
IC, quantile (returns and turnover) and factor-return steps on the daily
frames are timed against the same alphalens run.  Both sides run in this
process under the CPUs it is given (run it under taskset -c 0,1); printed:
the times (best of --repeat), the ratios, the largest IC difference, and the
machine's load average.  The warnings factor_analysis logs are counted under
each table (dates without factor values are expected: a five-day return has
none on its first dates).

Usage: PYTHONPATH=python python bench/bench_tellurin.py [--quick] [--peer pandas|alphalens|both] [N ...]
"""

import argparse
import contextlib
import io
import math
import os
import sys
import time
import tracemalloc
import warnings

import numpy as np
import pandas as pd
from scipy import stats

import corvel.analysis.tellurin as tellurin

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import Report

YEARS = 5
QUANTILE = 5
DECAY = 20


class Market:
    """A random market and the facade and client calls the test makes."""

    def __init__(self, n, years=YEARS, seed=11):
        rng = np.random.default_rng(seed)
        self.dates = pd.bdate_range('2019-01-02', periods=252 * years + 40)
        nd = len(self.dates)
        self.ids = ['{:06d}.{}'.format(i, 'XSHG' if i % 2 else 'XSHE') for i in range(n)]
        noise = rng.standard_t(4, (nd, n)) * 0.015
        reversal = np.zeros_like(noise)
        for lag in range(1, 6):
            reversal[lag:] -= 0.03 * noise[:-lag]
        close = 10 * np.exp(np.cumsum(noise + reversal + 0.0003, axis=0))
        listed = np.where(
            rng.random(n) < 0.1, rng.integers(0, nd // 2, n), -1000
        )  # a tenth list later
        gone = np.where(rng.random(n) < 0.03, rng.integers(nd // 2, nd, n), nd + 1)
        day = np.arange(nd)[:, None]
        close[(day < listed) | (day >= gone)] = np.nan
        self.close = pd.DataFrame(close, index=self.dates, columns=self.ids)
        first = pd.Timestamp('2019-01-02')
        listed_text = [
            (first + pd.Timedelta(days=int(k) * 7 // 5)).strftime('%Y-%m-%d') for k in listed
        ]
        gone_text = ['0000-00-00' if g > nd else self.dates[g].strftime('%Y-%m-%d') for g in gone]
        self.table = pd.DataFrame(
            {'order_book_id': self.ids, 'listed_date': listed_text, 'de_listed_date': gone_text}
        )
        self.st = pd.DataFrame(rng.random((nd, n)) < 0.02, index=self.dates, columns=self.ids)
        self.suspended = pd.DataFrame(
            rng.random((nd, n)) < 0.01, index=self.dates, columns=self.ids
        )
        self.industry = pd.Series(
            ['行业{:02d}'.format(k) for k in rng.integers(0, 30, n)], index=self.ids, dtype=object
        )
        # yesterday's five-day return: the market reverts it
        self.factor = (self.close / self.close.shift(5) - 1).iloc[: 252 * years]

    # the client the module reads as its global brisol
    def get_previous_trading_date(self, date):
        return self.dates[-1]

    def all_instruments(self, type):
        return self.table.copy()

    # the data facade
    def get_trading_dates(self, start, end):
        d = self.dates
        return d[(d >= pd.Timestamp(start)) & (d <= pd.Timestamp(end))]

    def is_st_stock(self, stocks, date):
        return self.st.loc[date].reindex(stocks).to_numpy()

    def is_suspended(self, stocks, date):
        return self.suspended.loc[date].reindex(stocks).to_numpy()

    def get_industry_tag(self, stocks, date):
        return self.industry.reindex(stocks)

    def get_close_price(self, ids, start, end):
        return self.close.loc[pd.Timestamp(start) : pd.Timestamp(end), ids]


def corvel_test(m, interval, frequency):
    tellurin.brisol = m
    return tellurin.factor_analysis(m.factor.copy(), m, interval, frequency, quantile=QUANTILE)


# ---------------------------------------------------------------------------
# The peer: the same test in plain pandas and scipy


def _ic(f, r):
    ok = ~np.isnan(f) & ~np.isnan(r)
    if ok.sum() == 0:
        return 0.0, 0.0
    res = stats.spearmanr(-f[ok], r[ok])
    return res[0], res[1]


def _grid(m, factor, interval, frequency):
    shifted = factor.shift(1).iloc[1:]
    first, last = shifted.index[0], shifted.index[-1]
    start = first if frequency == 'D' else first.to_period('M').start_time
    ori = m.get_trading_dates(start, m.get_previous_trading_date(None))
    if frequency == 'D':
        grid = ori[::interval]
    else:
        s = pd.Series(ori, index=ori)
        grid = pd.DatetimeIndex(s.groupby(ori.to_period('M')).nth(interval).to_numpy())
    if grid[0] < first:
        grid = grid[1:]
    end = min(grid.searchsorted(last, side='right'), len(grid) - 1)
    return shifted, grid[: end + 1], grid[:end]


def _mad(s):
    med = s.median()
    dev = (s - med).abs().median()
    return s.clip(med - 4.449 * dev, med + 4.449 * dev)


def pandas_test(m, interval, frequency):
    factor = m.factor.copy()
    shifted, more, value = _grid(m, factor, interval, frequency)
    close = m.get_close_price(list(factor.columns), more[0], more[-1])
    returns = close.reindex(more).pct_change(fill_method=None).iloc[1:]
    returns.index = more[:-1]
    table = m.all_instruments('CS')
    table = table[table.listed_date != '2999-12-31'].copy()
    table['listed'] = pd.to_datetime(table.listed_date)
    table['gone'] = table.de_listed_date.str.replace('-', '').astype(int)
    table['living'] = table.de_listed_date == '0000-00-00'
    tags = ['q{}'.format(k) for k in range(QUANTILE)]
    ic, pv, ls, qret, turnover, decay = {}, {}, {}, {}, {}, {}
    pooled_f, pooled_r, last = {}, {}, None
    for i, date in enumerate(value):
        row = shifted.loc[date]
        if row.isna().all():
            continue
        day = date.year * 10000 + date.month * 100 + date.day
        t = table[
            (table.living | (table.gone > day))
            & (table.listed <= date)
            & (date - table.listed >= pd.Timedelta(days=180))
        ]
        stocks = list(t.order_book_id)
        stocks = [s for s, x in zip(stocks, m.is_st_stock(stocks, date)) if not x]
        stocks = sorted(s for s, x in zip(stocks, m.is_suspended(stocks, date)) if not x)
        s = row.reindex(stocks)
        industry = m.get_industry_tag(stocks, date).reindex(stocks)
        s = _mad(s)
        f = (s - s.mean()) / s.std()
        r = returns.loc[date].reindex(stocks)
        ic[date], pv[date] = _ic(f.to_numpy(), r.to_numpy())
        w = -(f - f.mean()) / (f - f.mean()).abs().sum()
        ls[date] = (w.dropna() * r).sum()
        for name, g in f.groupby(industry):
            pooled_f.setdefault(name, []).extend(g.tolist())
            pooled_r.setdefault(name, []).extend(r[g.index].tolist())
        ranks = f.rank(method='first')
        labels = pd.qcut(ranks, QUANTILE, labels=tags).dropna()
        qret[date] = r[labels.index].groupby(labels, observed=False).mean()
        members = {q: set(labels.index[labels == q]) for q in tags}
        if last is not None:
            turnover[date] = {
                q: len(members[q] - last[q]) / len(members[q]) for q in tags if members[q]
            }
        last = members
        window = returns.iloc[i : i + DECAY].reindex(columns=stocks)
        cum = (1 + window.fillna(0)).cumprod() - 1
        cum = cum.mask(window.isna())
        for k in range(1, len(window)):
            decay.setdefault(k, []).append(_ic(f.to_numpy(), cum.iloc[k].to_numpy())[0])
    ic = pd.Series(ic)
    out = {
        'ic': ic,
        'summary': stats.ttest_1samp(ic, 0),
        'decay': {k: np.mean(v) for k, v in decay.items()},
        'industry': {k: _ic(np.array(pooled_f[k]), np.array(pooled_r[k]))[0] for k in pooled_f},
        'quantiles': (1 + pd.DataFrame(qret).T.reindex(value).shift(1, fill_value=0)).cumprod(),
        'turnover': pd.DataFrame(turnover).fillna(0.0),
    }
    total = pd.Series(ls).reindex(more).shift(1, fill_value=0)
    level = np.exp(np.log1p(total).cumsum())
    out['drawdown'] = ((level.cummax() - level) / level.cummax()).max()
    out['volatility'] = total.std() * np.sqrt(252 / (interval if frequency == 'D' else 22))
    return out


# ---------------------------------------------------------------------------


def timed(fn, *args):
    t0 = time.perf_counter()
    out = fn(*args)
    return time.perf_counter() - t0, out


def peak_mib(fn, *args):
    tracemalloc.start()
    fn(*args)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak / 2**20


# ---------------------------------------------------------------------------
# Against alphalens-reloaded on the store of bench_alphas.py

AL_DAYS = 500
# --quick: stocks and years against pandas, stocks and days against alphalens
QUICK = (500, 2, 500, 250)


def alphalens_modules():
    """alphalens' package, or None when it is not installed (its folder may be
    named by ALPHALENS_PATH, searched after everything else)."""
    extra = os.environ.get('ALPHALENS_PATH')
    if extra:
        sys.path.append(extra)
    try:
        import alphalens.performance
        import alphalens.utils
    except ImportError:
        return None
    return alphalens


def store_market(n, days, report):
    """The first n stocks of bench_alphas.py's market, their post-adjusted
    closes and a five-day reversal factor on the last `days` days that leave
    a few weeks of closes after them."""
    from bench_alphas import END, open_store

    import brisol

    # the store bench_engine.py and bench_alphas.py read at the same sizes
    # (250 days with --quick, else 1,250), built once for the three
    ids = open_store(n, 250 if days <= 250 else 1250, report)
    dates = brisol.get_trading_dates('2015-01-01', END)
    start = dates[-(days + 40)]
    got_days, got, values = brisol.wide.get_price_wide(ids, start, END, fields='close')
    close = pd.DataFrame(values['close'], index=pd.DatetimeIndex(got_days), columns=got)
    factor = -(close / close.shift(5) - 1)
    return close, factor.iloc[-(days + 15) : -15]


def tested_frames(close, factor, result, source):
    """What factor_analysis tested, as alphalens takes it: the factor stacked
    by (date, asset) on each tested date over that date's universe,
    winsorised and standardised as factor_analysis did, and the closes on the
    grid (the tested dates and the date after the last)."""
    import brisol
    from corvel.analysis.winsorize import winsorize

    table = brisol.all_instruments('CS')
    table = table[table.listed_date != '2999-12-31']
    listed = pd.to_datetime(table.listed_date).to_numpy()
    gone = table.de_listed_date.str.replace('-', '').astype('int64').to_numpy()
    living = (table.de_listed_date == '0000-00-00').to_numpy()
    ids = table.order_book_id.to_numpy()
    shifted = factor.shift(1)
    parts = []
    for date in result.ic.index:
        day = date.year * 10000 + date.month * 100 + date.day
        ok = (living | (gone > day)) & (listed <= date.to_datetime64())
        ok &= (date.to_datetime64() - listed) >= np.timedelta64(180, 'D')
        stocks = list(ids[ok])
        stocks = [s for s, x in zip(stocks, source.is_st_stock(stocks, date)) if not x]
        stocks = sorted(s for s, x in zip(stocks, source.is_suspended(stocks, date)) if not x)
        row = shifted.loc[date].reindex(stocks)
        f = tellurin.normalize(winsorize(row, 'mad')).dropna()
        parts.append(pd.Series(f.to_numpy(), index=pd.MultiIndex.from_product([[date], f.index])))
    stacked = pd.concat(parts)
    stacked.index.names = ['date', 'asset']
    grid = result.total_return.index
    return stacked, close.reindex(grid)


def alphalens_test(al, stacked, prices, periods_per_year):
    """The core statistics of factor_analysis, computed by alphalens."""
    with contextlib.redirect_stdout(io.StringIO()):  # its note on the entries dropped
        data = al.utils.get_clean_factor_and_forward_returns(
            stacked, prices, quantiles=QUANTILE, periods=(1,), filter_zscore=None, max_loss=1.0
        )
    ic = al.performance.factor_information_coefficient(data)
    col = ic.columns[0]
    series = ic[col]
    t, p = stats.ttest_1samp(series, 0)
    table = {
        'mean': series.mean(),
        'std': series.std(),
        'ir': series.mean() / series.std(),
        't': t,
        'p': p,
        'skew': stats.skew(series),
        'kurtosis': stats.kurtosis(series),
    }
    by_date, _ = al.performance.mean_return_by_quantile(data, by_date=True, demeaned=False)
    quantiles = data['factor_quantile']
    turnover = pd.concat(
        [al.performance.quantile_turnover(quantiles, q, period=1) for q in range(1, QUANTILE + 1)],
        axis=1,
    )
    returns = al.performance.factor_returns(data)[col]
    level = (1 + returns).cumprod()
    drawdown = ((level.cummax() - level) / level.cummax()).max()
    volatility = returns.std() * math.sqrt(periods_per_year)
    return series, table, by_date, turnover, drawdown, volatility


def sorvane_test(factor_frame, daily_returns):
    from corvel.analysis import sorvane as sv

    engine = sv.FactorSorvane()
    engine.append(('ic', sv.ICAnalysis()))
    engine.append(('quantile', sv.QuantileReturnAnalysis(quantile=QUANTILE)))
    engine.append(('factor_return', sv.FactorReturnAnalysis()))
    return engine.analysis(factor_frame, daily_returns, ascending=True, periods=1)


def best(fn, repeat):
    t, out = float('inf'), None
    for _ in range(repeat):
        dt, out = timed(fn)
        t = min(t, dt)
    return t, out


# The warnings factor_analysis logs here, and why they are expected.
EXPECTED_WARNINGS = {
    '因子值缺失': 'dates without factor values, as expected: a five-day return has none on its '
    'first dates',
}


def against_alphalens(report, n, days, repeat):
    al = alphalens_modules()
    if al is None:
        report.line('alphalens-reloaded is not installed (bench/requirements.txt): skipped')
        return
    import brisol
    from corvel.analysis.pelvorn import Pelvorn

    tellurin.brisol = brisol  # the pandas comparison leaves its own client there
    warnings.simplefilter('ignore')
    report.step('opening the market of {} stocks'.format(n))
    close, factor = store_market(n, days, report)
    source = Pelvorn()
    report.line(
        '\nfactor_analysis vs alphalens-reloaded {}, {} stocks x {} days, best of {}, '
        'load {}'.format(
            getattr(al, '__version__', '?'),
            factor.shape[1],
            factor.shape[0],
            repeat,
            ' '.join('{:.1f}'.format(x) for x in os.getloadavg()),
        )
    )
    with report.table():
        report.line(
            '{:>28} {:>10} {:>12} {:>7} {:>10}'.format(
                'work', 'corvel s', 'alphalens s', 'ratio', 'max |dIC|'
            )
        )
        for label, frequency, per_year in [('daily', 'D', 252), ('weekly', 'W', 52)]:
            report.step('factor_analysis, {} grid'.format(label))
            t_ours, ours = best(
                lambda: tellurin.factor_analysis(factor.copy(), source, 1, frequency), repeat
            )
            report.step('the frames factor_analysis tested, for alphalens')
            stacked, prices = tested_frames(close, factor, ours, source)
            report.step('alphalens-reloaded, {} grid'.format(label))
            t_peer, peer = best(lambda: alphalens_test(al, stacked, prices, per_year), repeat)
            # factor_analysis ranks ascending by default: its IC is the negated rank correlation
            theirs = -peer[0].reindex(ours.ic.index)
            diff = float(np.nanmax(np.abs(ours.ic.to_numpy() - theirs.to_numpy())))
            report.line(
                '{:>28} {:>10.2f} {:>12.2f} {:>6.1f}x {:>10.1e}'.format(
                    'factor_analysis ' + label, t_ours, t_peer, t_peer / t_ours, diff
                )
            )
            if frequency == 'D':
                report.step('FactorSorvane steps, daily')
                frame = stacked.unstack('asset')
                daily = prices.pct_change(fill_method=None).reindex(
                    frame.index, columns=frame.columns
                )
                t_sv, _ = best(lambda: sorvane_test(frame, daily), repeat)
                report.line(
                    '{:>28} {:>10.2f} {:>12.2f} {:>6.1f}x {:>10}'.format(
                        'FactorSorvane steps daily', t_sv, t_peer, t_peer / t_sv, ''
                    )
                )
    report.logged(EXPECTED_WARNINGS)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('sizes', nargs='*', type=int, help='stocks of the pandas comparison')
    parser.add_argument(
        '--quick',
        action='store_true',
        help='{} stocks x {} years against pandas; {} stocks x {} days against alphalens, '
        'one run each'.format(*QUICK),
    )
    parser.add_argument('--peer', choices=['pandas', 'alphalens', 'both'], default='both')
    parser.add_argument('--repeat', type=int, default=None, help='best of this many runs (2)')
    args = parser.parse_args()
    stocks, years, al_stocks, al_days = QUICK if args.quick else (None, YEARS, 5000, AL_DAYS)
    sizes = args.sizes or ([stocks] if args.quick else [1000, 5000])
    repeat = args.repeat or (1 if args.quick else 2)
    with Report() as report:
        if args.peer in ('pandas', 'both'):
            against_pandas(report, sizes, years, trace_daily=not args.quick)
        if args.peer in ('alphalens', 'both'):
            against_alphalens(report, al_stocks, al_days, repeat)


def against_pandas(report, sizes, years, trace_daily=True):
    report.line(
        'factor_analysis vs plain pandas/scipy, {} years, {} groups; memory: peak traced by '
        'tracemalloc in runs of their own'.format(years, QUANTILE)
    )
    with report.table():
        report.line(
            '{:>6} {:>8} {:>10} {:>10} {:>7} {:>10} {:>10} {:>10}'.format(
                'stocks',
                'grid',
                'corvel s',
                'pandas s',
                'ratio',
                'max |dIC|',
                'corvel MiB',
                'pandas MiB',
            )
        )
        for n in sizes:
            report.step('a random market of {} stocks x {} years'.format(n, years))
            m = Market(n, years)
            for label, interval, frequency in [('monthly', -1, 'M'), ('daily', 1, 'D')]:
                case = '{} stocks, {} grid'.format(n, label)
                report.step(case + ': factor_analysis')
                t_ours, ours = timed(corvel_test, m, interval, frequency)
                report.step(case + ': the pandas program')
                t_peer, peer = timed(pandas_test, m, interval, frequency)
                diff = float(np.nanmax(np.abs(ours.ic.to_numpy() - peer['ic'].to_numpy())))
                mem_ours = mem_peer = '-'
                if trace_daily or frequency != 'D':
                    report.step(case + ': memory of factor_analysis, traced')
                    mem_ours = '{:.0f}'.format(peak_mib(corvel_test, m, interval, frequency))
                    report.step(case + ': memory of the pandas program, traced')
                    mem_peer = '{:.0f}'.format(peak_mib(pandas_test, m, interval, frequency))
                report.line(
                    '{:>6} {:>8} {:>10.2f} {:>10.2f} {:>6.1f}x {:>10.1e} {:>10} {:>10}'.format(
                        n, label, t_ours, t_peer, t_peer / t_ours, diff, mem_ours, mem_peer
                    )
                )
    if not trace_daily:
        report.line(
            '  memory not traced on the daily grid with --quick: tracing slows the pandas '
            "program's daily loop about fourfold"
        )
    report.logged(EXPECTED_WARNINGS)


if __name__ == '__main__':
    main()
