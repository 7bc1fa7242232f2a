"""factor_analysis against the same test written as a plain pandas/scipy program.

One factor over N stocks x 5 years (N = 1,000 and 5,000), tested on a monthly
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
tracemalloc.

Usage: PYTHONPATH=python python bench/bench_tellurin.py [--quick] [N ...]
"""

import argparse
import time
import tracemalloc

import numpy as np
import pandas as pd
from scipy import stats

import corvel.analysis.tellurin as tellurin

YEARS = 5
QUANTILE = 5
DECAY = 20


class Market:
    """A random market and the facade and client calls the test makes."""

    def __init__(self, n, seed=11):
        rng = np.random.default_rng(seed)
        self.dates = pd.bdate_range('2019-01-02', periods=252 * YEARS + 40)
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
        self.factor = (self.close / self.close.shift(5) - 1).iloc[: 252 * YEARS]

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('sizes', nargs='*', type=int)
    parser.add_argument('--quick', action='store_true', help='1,000 stocks only')
    args = parser.parse_args()
    sizes = args.sizes or ([1000] if args.quick else [1000, 5000])
    print('factor_analysis vs plain pandas/scipy, {} years, {} groups'.format(YEARS, QUANTILE))
    print(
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
        m = Market(n)
        for label, interval, frequency in [('monthly', -1, 'M'), ('daily', 1, 'D')]:
            t_ours, ours = timed(corvel_test, m, interval, frequency)
            t_peer, peer = timed(pandas_test, m, interval, frequency)
            diff = float(np.nanmax(np.abs(ours.ic.to_numpy() - peer['ic'].to_numpy())))
            mem_ours = peak_mib(corvel_test, m, interval, frequency)
            mem_peer = peak_mib(pandas_test, m, interval, frequency)
            print(
                '{:>6} {:>8} {:>10.2f} {:>10.2f} {:>6.1f}x {:>10.1e} {:>10.0f} {:>10.0f}'.format(
                    n, label, t_ours, t_peer, t_peer / t_ours, diff, mem_ours, mem_peer
                ),
                flush=True,
            )


if __name__ == '__main__':
    main()
