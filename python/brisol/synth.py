"""Deterministic synthetic market: an A-share market ('cn') and a small Hong Kong
market ('hk'), written into a DuckDB store (schema in :mod:`brisol.schema`).

``build_market(path, n_stocks=1300, start='2015-01-05', end=None, seed=20150105)``
builds it (n_stocks counts the stocks of the whole listing span: the store
holds those listed by ``end``).  Every random draw comes from a generator seeded by ``seed`` and a
key that names what is drawn: stock attributes by (seed, n_stocks), each day's
shocks by (seed, date), each year's corporate actions by (seed, year), each
quarter's statements by (seed, quarter).  Nothing depends on ``end``, so a
market built to a later end date holds the same values on every earlier date:
that is how a store is extended when the calendar moves on.

Daily return model (post-adjusted close to close, stock i, day t)::

    r[i,t] = beta[i] * m[t]                      market (fat-tailed, ~1.3% daily)
           + f[sector[i], t]                     industry (30 sectors, ~0.7% daily)
           - SIZE * zsize[i,t-1]                 size: small caps earn more
           + VALUE * zbp[i,t-1]                  value: high book-to-price earns more
           - REVERSAL * sum(e[i,t-5..t-1])       short-term reversal of idiosyncratic moves
           + e[i,t]                              noise: Student t (4 dof), 1.5-3% daily

``zsize`` is the cross-sectional z-score of log market cap, ``zbp`` that of
log(book equity / market cap) with the book equity of the latest announced
statement; SIZE = VALUE = 0.0002 (about 5% a year per standard deviation)
and REVERSAL = 0.025; the market drifts up about 12% a year.  A-share returns
are clipped at +-10% (+-5% while ST), in cents of the previous close;
suspended days repeat the previous close with zero volume.  Stocks list over
twenty years from the start (about a quarter after it), some are delisted after
an ST period; ST periods, suspensions and industry reclassifications keep
coming for sixty years, so recent dates have them too; cash dividends, bonus shares and placements
change the share counts and make post-adjusted prices differ from raw ones.
Hong Kong stocks follow the same model without limits or ST.

Statements are quarterly, trailing-twelve-month for flows, announced 3 to 17
weeks after quarter end; book equity grows with retained profit.  Indexes:
000300.XSHG (300 largest caps), 000905.XSHG (the next 500), 000001.XSHG (all
Shanghai stocks), 931573.INDX (100 largest technology stocks), 930930.INDX
(50 largest Hong Kong stocks); members are rebalanced in June and December,
weighted by market cap.
"""

import datetime as _dt
import logging
import os
import time

import numpy as np
import pandas as pd

from . import calendars, catalog, schema, store
from .validators import DateLike, yyyymmdd

log = logging.getLogger('brisol')

SIZE = 0.0002
VALUE = 0.0002
REVERSAL = 0.025
MARKET_DRIFT = 0.0005
LISTING_YEARS = 20  # listings and delistings spread over this span
SPELL_YEARS = 60  # ST periods, suspensions and reclassifications keep coming
ST_PER_DECADE = 0.07  # ST periods per stock and ten years (besides those before delisting)
RECL_PER_DECADE = 0.1  # reclassifications per stock and ten years
DEFAULT_START = '2015-01-05'
# Bumped whenever the generator's output changes: the default store is then rebuilt.
GENERATOR_VERSION = '5'
DEFAULT_SEED = 20150105
DEFAULT_N_STOCKS = 1300
DEFAULT_N_HK = 100

_SECTOR_WEIGHTS = np.array(
    [3, 6, 6, 10, 5, 9, 8, 4, 4, 5, 3, 7, 9, 3, 9, 2, 2, 5, 2, 3, 4, 4, 4, 4, 3, 4, 2, 3, 1, 1],
    dtype=float,
)


def _rng(seed, *key):
    return np.random.default_rng([int(seed)] + [int(k) for k in key])


# ----------------------------------------------------------------------------
# instruments


def _cn_ids(n, listed_after_start):
    """Codes on both exchanges (odd positions Shanghai); stock 0 is 000001.XSHE.
    Older listings take 000001.../600000..., later ones 300001.../688001...."""
    ids, exch = [], []
    base = {(False, False): 1, (False, True): 600000, (True, False): 300001, (True, True): 688001}
    count = dict.fromkeys(base, 0)
    for i in range(n):
        key = (bool(listed_after_start[i]), i % 2 == 1)
        code = base[key] + count[key]
        count[key] += 1
        ids.append('%06d.%s' % (code, 'XSHG' if key[1] else 'XSHE'))
        exch.append('XSHG' if key[1] else 'XSHE')
    return ids, exch


_SYLLABLES = list('华中国新海天金东方长城信达建安泰恒瑞明光宏兴博远通盛鑫利嘉永联德科创')
_SUFFIX = ['股份', '科技', '集团', '实业', '控股', '电子', '医药', '能源', '银行', '证券', '制造']


def _symbols(n, rng):
    a = rng.integers(0, len(_SYLLABLES), size=(n, 2))
    s = rng.integers(0, len(_SUFFIX), size=n)
    return ['%s%s%s' % (_SYLLABLES[x], _SYLLABLES[y], _SUFFIX[z]) for (x, y), z in zip(a, s)]


def _spells(rng, n_days, rate, mean_len, max_len):
    """Random spells over days 0..n_days-1 (Poisson starts, geometric lengths):
    list of (first day, day after the last)."""
    n = rng.poisson(rate * n_days)
    starts = rng.integers(0, max(n_days, 1), size=n)
    lens = np.minimum(rng.geometric(1.0 / mean_len, size=n), max_len)
    return [(int(s), int(s + ln)) for s, ln in zip(starts, lens)]


def _spell_mask(spells, n_days):
    """dates x stocks mask of the first ``n_days`` days of per-stock spells."""
    mask = np.zeros((n_days, len(spells)), bool)
    for i, stock in enumerate(spells):
        for a, b in stock:
            if a < n_days:
                mask[a : min(b, n_days), i] = True
    return mask


class _Universe:
    """Stock-level attributes of one market (independent of the end date)."""

    def __init__(self, market, n, start, seed, a_share):
        self.market = market
        self.n = n
        rng = _rng(seed, 1, 1 if market == 'cn' else 2, n)
        start = pd.Timestamp(start)
        # Horizon calendar: listings, delistings and the stock-level spells live on
        # it.  Its span is fixed, so nothing here depends on the end date; spells
        # are kept as day ranges and become masks only for the simulated days.
        self.hcal = calendars.trading_days(market, start, start + pd.DateOffset(years=SPELL_YEARS))
        nh = len(self.hcal)
        nl = int(self.hcal.searchsorted(start + pd.DateOffset(years=LISTING_YEARS)))
        decade = nl * 10.0 / LISTING_YEARS  # trading days in ten years
        late = rng.random(n) < (0.25 if a_share else 0.15)
        late[0] = False
        self.late = late
        # listing: index into hcal (0 = at the start) and a nominal date
        span = nl if a_share else int(decade)  # Hong Kong: all listed within ten years
        list_idx = np.where(late, rng.integers(20, span - 20, size=n), 0)
        self.list_idx = list_idx
        early_days = rng.integers(200, 8000, size=n)
        nominal = [
            (self.hcal[0] - pd.Timedelta(days=int(d))) if not lt else self.hcal[li]
            for d, lt, li in zip(early_days, late, list_idx)
        ]
        self.listed_date = pd.DatetimeIndex(nominal).normalize()
        # delisting (A shares: about 8% over the listing span, after a year of ST)
        dl = rng.random(n) < (0.08 if a_share else 0.04)
        dl[0] = False
        delist_idx = np.where(dl, list_idx + rng.integers(300, nl, size=n), nh + 10**6)
        delist_idx = np.where(dl & (delist_idx >= nh - 1), nh + 10**6, delist_idx)
        self.delist_idx = delist_idx
        # ST spells, suspension spells and reclassifications over the horizon
        self.st_spells, self.susp_spells, self.recl = [], [], []
        for i in range(n):
            srng = _rng(seed, 7, i, n, 1 if market == 'cn' else 2)
            st = []
            if a_share and i != 0:
                k = srng.poisson(ST_PER_DECADE * (nh - list_idx[i]) / decade)
                for s0 in srng.integers(list_idx[i], nh, size=k):
                    st.append((int(s0), int(s0 + srng.integers(100, 400))))
                if delist_idx[i] < nh:
                    st.append((int(max(list_idx[i], delist_idx[i] - 250)), int(delist_idx[i])))
            self.st_spells.append(st)
            self.susp_spells.append([] if i == 0 else _spells(srng, nh, 1 / 500.0, 4.0, 40))
            # reclassifications: (horizon day, step in the sector list), in day order
            k = srng.poisson(RECL_PER_DECADE * nh / decade)
            days = np.sort(srng.integers(60, nh, size=k))
            steps = srng.integers(1, catalog.N_SECTORS, size=k)
            self.recl.append([(int(d), int(st_)) for d, st_ in zip(days, steps)])
        self.sector = rng.choice(
            catalog.N_SECTORS, size=n, p=_SECTOR_WEIGHTS / _SECTOR_WEIGHTS.sum()
        )
        self.beta = rng.uniform(0.6, 1.4, size=n)
        self.sigma = rng.uniform(0.014, 0.028, size=n)
        self.cap0 = np.exp(rng.normal(np.log(6e9 if a_share else 2e10), 1.0, size=n))
        self.price0 = np.exp(rng.normal(np.log(12.0 if a_share else 25.0), 0.7, size=n))
        self.bp0 = np.exp(rng.normal(np.log(0.45), 0.5, size=n))
        self.roe = rng.normal(0.09, 0.05, size=n)
        self.lev = np.where(
            np.isin(self.sector, [0]), rng.uniform(10, 14, size=n), rng.uniform(1.3, 4.0, size=n)
        )
        self.asset_turn = rng.uniform(0.15, 1.2, size=n)
        self.gm = rng.uniform(0.1, 0.6, size=n)
        self.turnover = np.exp(rng.normal(np.log(0.015), 0.5, size=n))
        self.payout = np.where(rng.random(n) < 0.8, rng.uniform(0.1, 0.5, size=n), 0.0)
        self.float_frac = rng.uniform(0.55, 1.0, size=n)
        self.trade_size = rng.uniform(800, 3000, size=n)
        self.a_share = a_share
        if market == 'cn':
            self.ids, self.exchange = _cn_ids(n, late)
        else:
            self.ids = ['%05d.XHKG' % (i + 1) for i in range(n)]
            self.exchange = ['XHKG'] * n
        self.symbol = _symbols(n, rng)


# ----------------------------------------------------------------------------
# statements


def _quarter_ends(first, last):
    return pd.date_range(first, last, freq='QE')


def _announce(q_end, rng, n):
    m = q_end.month
    if m == 12:
        base, span = q_end + pd.Timedelta(days=80), 38
    elif m == 6:
        base, span = q_end + pd.Timedelta(days=45), 15
    else:
        base, span = q_end + pd.Timedelta(days=20), 10
    return base + pd.to_timedelta(rng.integers(0, span, size=n), unit='D')


def _statement_panel(u, start, end, seed):
    """Long frame of statements (one row per stock and quarter) of universe ``u``."""
    start = pd.Timestamp(start)
    q_first = (start - pd.DateOffset(years=1)).to_period('Q').start_time - pd.Timedelta(days=1)
    q_ends = _quarter_ends(q_first, pd.Timestamp(end))
    mk = 1 if u.market == 'cn' else 2
    n = u.n
    equity = u.cap0 * u.bp0
    rows = []
    for q in q_ends:
        rng = _rng(seed, 4, mk, n, q.year * 10 + q.quarter)
        growth = 1 + u.roe / 4 * (1 - u.payout) + rng.normal(0, 0.02, size=n)
        equity = equity * np.clip(growth, 0.8, 1.3)
        ann = _announce(q, rng, n)
        roe_q = u.roe + rng.normal(0, 0.02, size=n)
        rows.append(
            pd.DataFrame(
                {
                    'k': np.arange(n),
                    'quarter_end': q,
                    'announce_date': ann,
                    'E': equity.copy(),
                    'roe': roe_q,
                    'noise': rng.normal(0, 1, size=n),
                }
            )
        )
    panel = pd.concat(rows, ignore_index=True)
    # keep statements announced by the end date, from about half a year before
    # listing, and before delisting
    k = panel['k'].to_numpy()
    listed = u.listed_date[k]
    delist = np.where(
        u.delist_idx[k] < len(u.hcal),
        u.hcal[np.minimum(u.delist_idx[k], len(u.hcal) - 1)].values,
        np.datetime64('2262-01-01'),
    )
    keep = (
        (panel['announce_date'] <= pd.Timestamp(end)).to_numpy()
        & (panel['quarter_end'].to_numpy() >= (listed - pd.Timedelta(days=190)).values)
        & (panel['announce_date'].to_numpy() < delist)
    )
    return panel[keep].sort_values(['k', 'quarter_end']).reset_index(drop=True)


def _field_share(seed, name, k, lo, hi):
    """Stock-specific fixed proportion for a line item."""
    h = sum(ord(c) * (i + 1) for i, c in enumerate(name))
    r = _rng(seed, 5, h, int(k.max()) + 1 if len(k) else 1)
    shares = r.uniform(lo, hi, size=int(k.max()) + 1 if len(k) else 1)
    return shares[k]


class _StatementBase:
    """What every statement line item of a row is derived from: the stock
    (index into the universe), book equity, total assets and liabilities,
    revenue, net profit, gross margin, share count and the row's noise draw."""

    def __init__(self, panel, u, shares, seed):
        self.stock = panel['k'].to_numpy()
        self.equity = panel['E'].to_numpy()
        self.noise = panel['noise'].to_numpy()
        self.assets = self.equity * u.lev[self.stock]
        self.liabilities = self.assets - self.equity
        self.revenue = self.assets * u.asset_turn[self.stock] * (1 + 0.03 * self.noise)
        self.net_profit = panel['roe'].to_numpy() * self.equity
        self.gross_margin = u.gm[self.stock]
        self.payout = u.payout[self.stock]
        self.shares = shares
        self.seed = seed

    def share(self, name, lo, hi):
        """The stock's fixed proportion of a line item."""
        return _field_share(self.seed, name, self.stock, lo, hi)


def _balance_sheet_items(v, b):
    assets, equity, liabilities = b.assets, b.equity, b.liabilities
    v['total_assets'] = assets
    v['total_equity'] = equity
    v['total_liabilities'] = liabilities
    v['equity_parent_company'] = equity * 0.95
    v['minority_interest'] = equity * 0.05
    v['total_equity_and_liabilities'] = assets
    v['current_assets'] = assets * b.share('current_assets', 0.3, 0.7)
    v['non_current_assets'] = assets - v['current_assets']
    v['current_liabilities'] = liabilities * b.share('current_liabilities', 0.5, 0.9)
    v['non_current_liabilities'] = liabilities - v['current_liabilities']
    v['long_term_liabilities'] = v['non_current_liabilities']


def _income_items(v, b):
    revenue, net_profit, gross_margin = b.revenue, b.net_profit, b.gross_margin
    v['revenue'] = revenue
    v['operating_revenue'] = revenue * 0.98
    v['total_income'] = net_profit * 1.02
    v['total_income_parent_company'] = net_profit * 0.97
    v['total_income_minority'] = net_profit * 0.05
    v['cost_of_goods_sold'] = revenue * (1 - gross_margin)
    v['gross_profit'] = revenue * gross_margin
    v['selling_expense'] = revenue * b.share('selling_expense', 0.01, 0.08)
    v['ga_expense'] = revenue * b.share('ga_expense', 0.02, 0.08)
    v['financing_expense'] = revenue * b.share('financing_expense', 0.003, 0.03)
    v['operating_expense'] = v['selling_expense'] + v['ga_expense'] + v['financing_expense']
    v['total_expense'] = v['cost_of_goods_sold'] + v['operating_expense']
    v['net_profit'] = net_profit
    v['net_profit_parent_company'] = net_profit * 0.95
    v['adjusted_net_profit'] = net_profit * (0.92 + 0.02 * np.tanh(b.noise))
    v['non_recurring_profit_and_loss'] = net_profit - v['adjusted_net_profit']
    v['profit_before_tax'] = net_profit / 0.75
    v['income_tax'] = v['profit_before_tax'] - net_profit
    v['profit_from_operation'] = v['profit_before_tax'] * 0.95
    v['non_operating_revenue'] = np.abs(v['profit_before_tax']) * 0.06
    v['non_operating_expense'] = np.abs(v['profit_before_tax']) * 0.01
    v['non_operating_net_profit'] = v['non_operating_revenue'] - v['non_operating_expense']
    v['investment_income'] = revenue * b.share('investment_income', 0.0, 0.03)
    v['ebit'] = v['profit_before_tax'] + v['financing_expense']
    v['depreciation_and_amortization'] = b.assets * b.share(
        'depreciation_and_amortization', 0.01, 0.04
    )
    v['ebitda'] = v['ebit'] + v['depreciation_and_amortization']


def _cash_flow_and_debt_items(v, b):
    assets, liabilities = b.assets, b.liabilities
    v['cash_from_operating_activities'] = (
        b.net_profit * (1 + 0.3 * b.noise) + v['depreciation_and_amortization']
    )
    v['cash_flow_from_operating_activities'] = v['cash_from_operating_activities']
    v['cash_flow_from_investing_activities'] = -assets * b.share('cfi', 0.01, 0.08)
    v['cash_flow_from_financing_activities'] = assets * 0.01 * b.noise
    v['interest_bearing_debt'] = liabilities * b.share('interest_bearing_debt', 0.2, 0.6)
    v['short_term_loans'] = v['interest_bearing_debt'] * 0.4
    v['long_term_loans'] = v['interest_bearing_debt'] * 0.5
    v['bond_payable'] = v['interest_bearing_debt'] * 0.1
    v['cash'] = v['current_assets'] * b.share('cash', 0.15, 0.45)
    v['net_debt'] = v['interest_bearing_debt'] - v['cash']
    v['inventory'] = v['current_assets'] * b.share('inventory', 0.05, 0.35)
    v['net_inventory'] = v['inventory'] * 0.97
    v['inventory_depreciation_reserve'] = v['inventory'] * 0.03
    v['accts_receivable'] = v['current_assets'] * b.share('accts_receivable', 0.1, 0.3)
    v['net_accts_receivable'] = v['accts_receivable'] * 0.97
    v['bad_debt_reserve'] = v['accts_receivable'] * 0.03
    v['accts_payable'] = v['current_liabilities'] * b.share('accts_payable', 0.1, 0.4)
    v['cost_fixed_assets'] = v['non_current_assets'] * b.share('fixed', 0.3, 0.6)
    v['accumulated_depreciation'] = v['cost_fixed_assets'] * 0.35
    v['net_val_fixed_assets'] = v['cost_fixed_assets'] - v['accumulated_depreciation']
    v['depreciation_reserve'] = v['net_val_fixed_assets'] * 0.01
    v['net_fixed_assets'] = v['net_val_fixed_assets'] - v['depreciation_reserve']
    v['total_fixed_assets'] = v['net_fixed_assets']


def _capital_items(v, b):
    equity, net_profit, shares = b.equity, b.net_profit, b.shares
    v['paid_in_capital'] = shares
    v['capital'] = shares
    v['capital_reserve'] = equity * 0.3
    v['surplus_reserve'] = equity * 0.1
    v['statutory_reserve'] = equity * 0.08
    v['undistributed_profit'] = equity * 0.35
    v['retained_earnings'] = v['surplus_reserve'] + v['undistributed_profit']
    v['retained_profit_at_beginning'] = v['undistributed_profit'] - net_profit * 0.5
    v['profit_available_for_distribution'] = v['retained_profit_at_beginning'] + net_profit
    v['profit_available_for_owner_distribution'] = v['profit_available_for_distribution'] * 0.9
    v['ordinary_stock_dividends'] = np.maximum(net_profit, 0) * b.payout
    v['preferred_stock_dividends'] = np.zeros_like(net_profit)
    v['working_capital'] = v['current_assets'] - v['current_liabilities']
    v['net_working_capital'] = v['working_capital'] - v['cash']
    v['basic_earnings_per_share'] = v['net_profit_parent_company'] / shares
    v['invested_capital'] = equity + v['interest_bearing_debt']
    v['fcff'] = v['cash_from_operating_activities'] + v['cash_flow_from_investing_activities']
    v['fcfe'] = v['fcff'] - v['financing_expense'] * 0.75


def _per_share_items(v, b):
    per_share = 1.0 / b.shares
    parent_equity = v['equity_parent_company']
    v['earnings_per_share'] = v['net_profit_parent_company'] * per_share
    v['fully_diluted_earnings_per_share'] = v['earnings_per_share'] * 0.99
    v['diluted_earnings_per_share'] = v['earnings_per_share'] * 0.99
    v['adjusted_earnings_per_share'] = v['adjusted_net_profit'] * per_share
    v['adjusted_fully_diluted_earnings_per_share'] = v['adjusted_earnings_per_share'] * 0.99
    v['adjusted_diluted_earnings_per_share'] = v['adjusted_earnings_per_share'] * 0.99
    v['book_value_per_share'] = parent_equity * per_share
    v['operating_cash_flow_per_share'] = v['cash_from_operating_activities'] * per_share
    v['operating_total_revenue_per_share'] = b.revenue * per_share
    v['operating_revenue_per_share'] = v['operating_revenue'] * per_share
    v['capital_reserve_per_share'] = v['capital_reserve'] * per_share
    v['earned_reserve_per_share'] = v['surplus_reserve'] * per_share
    v['undistributed_profit_per_share'] = v['undistributed_profit'] * per_share
    v['retained_earnings_per_share'] = v['retained_earnings'] * per_share
    v['cash_flow_from_operations_per_share'] = v['operating_cash_flow_per_share']
    v['ebit_per_share'] = v['ebit'] * per_share
    v['free_cash_flow_company_per_share'] = v['fcff'] * per_share
    v['free_cash_flow_equity_per_share'] = v['fcfe'] * per_share
    v['dividend_per_share'] = v['ordinary_stock_dividends'] * per_share


def _return_and_margin_items(v, b):
    assets, revenue, net_profit = b.assets, b.revenue, b.net_profit
    parent_equity = v['equity_parent_company']
    v['return_on_equity'] = v['net_profit_parent_company'] / parent_equity
    v['return_on_equity_weighted_average'] = v['return_on_equity'] * 1.02
    v['return_on_equity_diluted'] = v['return_on_equity']
    v['adjusted_return_on_equity_average'] = v['adjusted_net_profit'] / parent_equity
    v['adjusted_return_on_equity_weighted_average'] = v['adjusted_return_on_equity_average'] * 1.02
    v['adjusted_return_on_equity_diluted'] = v['adjusted_return_on_equity_average']
    v['annual_return_on_equity'] = v['return_on_equity']
    v['return_on_asset'] = v['ebit'] / assets
    v['return_on_asset_net_profit'] = net_profit / assets
    v['annual_return_on_asset'] = v['return_on_asset']
    v['annual_return_on_asset_net_profit'] = v['return_on_asset_net_profit']
    v['return_on_invested_capital'] = v['ebit'] * 0.75 / v['invested_capital']
    v['net_profit_margin'] = net_profit / revenue
    v['gross_profit_margin'] = b.gross_margin
    v['cost_to_sales'] = v['total_expense'] / revenue
    v['net_profit_to_revenue'] = net_profit / revenue
    v['profit_from_operation_to_revenue'] = v['profit_from_operation'] / revenue
    v['ebit_to_revenue'] = v['ebit'] / revenue
    v['expense_to_revenue'] = v['operating_expense'] / revenue
    profit_before_tax = v['profit_before_tax']
    v['operating_profit_to_profit_before_tax'] = v['profit_from_operation'] / profit_before_tax
    v['invesment_profit_to_profit_before_tax'] = v['investment_income'] / profit_before_tax
    v['non_operating_profit_to_profit_before_tax'] = (
        v['non_operating_net_profit'] / profit_before_tax
    )
    v['income_tax_to_profit_before_tax'] = v['income_tax'] / profit_before_tax
    v['adjusted_profit_to_total_profit'] = v['adjusted_net_profit'] / net_profit


def _solvency_and_turnover_items(v, b):
    assets, equity, liabilities = b.assets, b.equity, b.liabilities
    revenue, net_profit = b.revenue, b.net_profit
    v['debt_to_asset_ratio'] = liabilities / assets
    v['debt_to_equity_ratio'] = liabilities / equity
    v['equity_to_debt_ratio'] = equity / liabilities
    v['equity_to_interest_bearing_debt'] = equity / v['interest_bearing_debt']
    v['equity_multiplier'] = assets / equity
    v['du_equity_multiplier'] = assets / equity
    v['current_asset_to_total_asset'] = v['current_assets'] / assets
    v['non_current_asset_to_total_asset'] = v['non_current_assets'] / assets
    v['interest_bearing_debt_to_capital'] = v['interest_bearing_debt'] / v['invested_capital']
    v['current_debt_to_total_debt'] = v['current_liabilities'] / liabilities
    v['non_current_debt_to_total_debt'] = v['non_current_liabilities'] / liabilities
    v['current_ratio'] = v['current_assets'] / v['current_liabilities']
    v['quick_ratio'] = (v['current_assets'] - v['inventory']) / v['current_liabilities']
    v['super_quick_ratio'] = (v['cash'] + v['accts_receivable']) / v['current_liabilities']
    operating_cash = v['cash_from_operating_activities']
    v['ebit_to_debt'] = v['ebit'] / liabilities
    v['ocf_to_debt'] = operating_cash / liabilities
    v['ocf_to_interest_bearing_debt'] = operating_cash / v['interest_bearing_debt']
    v['ocf_to_current_ratio'] = operating_cash / v['current_liabilities']
    v['ocf_to_net_debt'] = operating_cash / v['net_debt']
    v['time_interest_earned_ratio'] = v['ebit'] / v['financing_expense']
    v['account_payable_turnover_rate'] = v['cost_of_goods_sold'] / v['accts_payable']
    v['account_payable_turnover_days'] = 360.0 / v['account_payable_turnover_rate']
    v['account_receivable_turnover_rate'] = revenue / v['accts_receivable']
    v['account_receivable_turnover_days'] = 360.0 / v['account_receivable_turnover_rate']
    v['inventory_turnover'] = v['cost_of_goods_sold'] / v['inventory']
    v['current_asset_turnover'] = revenue / v['current_assets']
    v['fixed_asset_turnover'] = revenue / v['net_fixed_assets']
    v['total_asset_turnover'] = revenue / assets
    v['du_asset_turnover_ratio'] = revenue / assets
    v['du_return_on_equity'] = v['return_on_equity']
    v['du_profit_margin'] = net_profit / revenue
    v['du_return_on_sales'] = v['ebit'] / revenue


# Words that place a line item not given above under its base item.
_CASH_WORDS = ('cash_paid', 'cash_received', 'cash_from', 'refunds', 'rental_cash')
_LIABILITY_WORDS = (
    'payable',
    'liabilit',
    'loans',
    'debt',
    'advance_from',
    'deferred_income',
    'accrued',
    'provision',
    'estimated',
    'proxy_sale',
    'grants',
    'housing',
    'deferred_revenue',
    'short_term',
    'borrow',
)
_PROFIT_AND_LOSS_WORDS = (
    'profit',
    'income',
    'expense',
    'tax',
    'loss',
    'gain',
    'revenue',
    'dividend',
    'discount',
    'subsidy',
    'shrinkage',
    'pnl',
    'reserve',
    'refund',
    'investment_refund',
)


def _other_line_items(v, b):
    """The line items not given above: a stock-specific share of a base item."""
    for name in catalog.STATEMENT_FACTORS:
        if name in v or name.startswith('inc_'):
            continue
        if any(w in name for w in _CASH_WORDS):
            v[name] = b.revenue * b.share(name, 0.002, 0.3)
        elif any(w in name for w in _LIABILITY_WORDS):
            v[name] = b.liabilities * b.share(name, 0.002, 0.08)
        elif any(w in name for w in _PROFIT_AND_LOSS_WORDS):
            v[name] = b.revenue * b.share(name, 0.001, 0.03)
        else:
            v[name] = b.assets * b.share(name, 0.001, 0.05)


# Year-on-year growth items and the item each grows from.
_GROWTH_BASE = {
    'inc_revenue': 'revenue',
    'inc_earnings_per_share': 'earnings_per_share',
    'inc_diluted_earnings_per_share': 'diluted_earnings_per_share',
    'inc_operating_revenue': 'operating_revenue',
    'inc_gross_profit': 'gross_profit',
    'inc_profit_before_tax': 'profit_before_tax',
    'inc_net_profit': 'net_profit',
    'inc_adjusted_net_profit': 'adjusted_net_profit',
    'inc_cash_from_operations': 'cash_from_operating_activities',
    'inc_return_on_equity': 'return_on_equity',
    'inc_book_per_share': 'book_value_per_share',
    'inc_total_asset': 'total_assets',
}


def _growth_items(v, b):
    """Year-on-year growth of the same quarter (rows are sorted by stock, quarter)."""
    stock = b.stock
    rows = len(stock)
    same_stock = (
        np.r_[np.zeros(4, bool), stock[4:] == stock[:-4]] if rows >= 4 else np.zeros(rows, bool)
    )
    for name, base in _GROWTH_BASE.items():
        current = v[base]
        year_before = (
            np.r_[np.full(min(4, rows), np.nan), current[:-4]]
            if rows > 4
            else np.full(rows, np.nan)
        )
        with np.errstate(divide='ignore', invalid='ignore'):
            growth = (current - year_before) / np.abs(year_before)
        v[name] = np.where(same_stock, growth, np.nan)


def statement_values(panel, u, shares, seed):
    """Compute every statement factor for the rows of ``panel``.

    ``shares``: total shares of each row (at quarter end).  Returns a frame with
    one column per name of catalog.STATEMENT_FACTORS (floats)."""
    base = _StatementBase(panel, u, shares, seed)
    items = {}
    for fill in (
        _balance_sheet_items,
        _income_items,
        _cash_flow_and_debt_items,
        _capital_items,
        _per_share_items,
        _return_and_margin_items,
        _solvency_and_turnover_items,
        _other_line_items,
        _growth_items,
    ):
        fill(items, base)
    out = pd.DataFrame(
        {name: np.asarray(items[name], dtype=float) for name in catalog.STATEMENT_FACTORS}
    )
    return out.replace([np.inf, -np.inf], np.nan)


# ----------------------------------------------------------------------------
# prices


def _lifetimes(u, cal):
    """Listing and delisting positions of each stock in the trading days
    ``cal``, and the days x stocks masks of being listed (alive), under ST and
    suspended."""
    n_days, n = len(cal), u.n
    hist_pos = u.hcal.get_indexer(cal)
    in_hist = hist_pos >= 0
    hist_pos_clipped = np.where(in_hist, hist_pos, len(u.hcal) - 1)
    day = np.arange(n_days)[:, None]
    list_pos = np.searchsorted(cal.values, u.hcal[np.minimum(u.list_idx, len(u.hcal) - 1)].values)
    list_pos = np.where(u.list_idx == 0, 0, list_pos)
    delist_hist = np.minimum(u.delist_idx, len(u.hcal) - 1)
    delist_pos = np.where(
        u.delist_idx < len(u.hcal),
        np.searchsorted(cal.values, u.hcal[delist_hist].values),
        n_days + 1,
    )
    alive = (day >= list_pos[None, :]) & (day < delist_pos[None, :])
    n_hist = int(hist_pos_clipped.max()) + 1 if n_days else 0
    st = (
        np.where(in_hist[:, None], _spell_mask(u.st_spells, n_hist)[hist_pos_clipped], False)
        & alive
    )
    susp = (
        np.where(in_hist[:, None], _spell_mask(u.susp_spells, n_hist)[hist_pos_clipped], False)
        & alive
    )
    if not u.a_share:
        st[:] = False
    susp[list_pos.clip(0, n_days - 1), np.arange(n)] = False  # trades on its first day
    return list_pos, alive, st, susp


def _announced_equity(statements, cal, n):
    """Book equity as announced by each day (days x stocks, NaN before the
    first announcement)."""
    n_days = len(cal)
    if not len(statements):
        return np.full((n_days, n), np.nan)
    ann_pos = np.searchsorted(cal.values, statements['announce_date'].values)
    ok = ann_pos < n_days
    announced = pd.DataFrame(
        {'t': ann_pos[ok], 'k': statements['k'].values[ok], 'E': statements['E'].values[ok]}
    )
    announced = announced.groupby(['t', 'k'], sort=True)['E'].last().unstack('k')
    return announced.reindex(index=np.arange(n_days), columns=np.arange(n)).ffill().to_numpy()


def _corporate_actions(u, cal, seed, market_key):
    """Days x stocks of the corporate actions, one draw per year: dividends
    (as a fraction of the previous close), split ratios and new-issue ratios
    (1 where none)."""
    n_days, n = len(cal), u.n
    dividend = np.zeros((n_days, n))
    split = np.ones((n_days, n))
    issue = np.ones((n_days, n))
    for year in sorted(set(cal.year)):
        rng = _rng(seed, 3, market_key, n, year)
        days = np.nonzero(cal.year == year)[0]
        ex_day = rng.integers(105, 150, size=n)  # about June-July
        split_ratio = np.where(rng.random(n) < 0.08, rng.choice([1.2, 1.3, 1.5, 2.0], size=n), 1.0)
        issues = rng.random(n) < 0.03
        issue_day = rng.integers(0, 240, size=n)
        issue_ratio = rng.uniform(1.03, 1.15, size=n)
        dividend_yield = rng.uniform(0.01, 0.03, size=n)
        paying = ex_day < len(days)
        rows = days[ex_day[paying]]
        cols = np.nonzero(paying)[0]
        dividend[rows, cols] = dividend_yield[paying] * (u.payout[paying] > 0)
        split[rows, cols] = split_ratio[paying]
        issuing = issues & (issue_day < len(days))
        issue[days[issue_day[issuing]], np.nonzero(issuing)[0]] = issue_ratio[issuing]
    return dividend, split, issue


class _DailyModel:
    """The price model run day by day: each stock's return (market, sector,
    size, value and short-term reversal drivers plus its own shock, within the
    price limits), corporate actions on their ex-dates, and the day's bar."""

    def __init__(self, u, cal, seed, market_key, lifetimes, equity, actions):
        self.u, self.cal, self.seed, self.market_key = u, cal, seed, market_key
        _, self.alive, self.st, self.susp = lifetimes
        self.equity = equity
        self.dividend, self.split, self.issue = actions
        n_days, n = len(cal), u.n
        self.price = u.price0.copy()  # adjusted price
        self.adj = np.ones(n)
        self.shares = u.cap0 / u.price0
        self.raw_prev = u.price0.copy()  # the previous raw close
        self.shock_history = np.zeros((5, n))  # the last five days' own shocks
        self.started = np.zeros(n, bool)
        self.out = {name: np.full((n_days, n), np.nan) for name in ('close', 'open', 'high', 'low')}
        self.out['volume'] = np.zeros((n_days, n))
        self.out['adj'] = np.ones((n_days, n))
        self.out['shares'] = np.zeros((n_days, n))

    def draws(self, t):
        """The day's random draws, always in this order."""
        rng = _rng(self.seed, 2, self.market_key, self.u.n, yyyymmdd(self.cal[t]))
        market = MARKET_DRIFT + 0.011 * rng.standard_t(4) / np.sqrt(2.0)
        sector = 0.006 * rng.standard_normal(catalog.N_SECTORS)
        shock = self.u.sigma * rng.standard_t(4, size=self.u.n) / np.sqrt(2.0)
        gap = rng.standard_normal(self.u.n)
        high_low = np.abs(rng.standard_normal((2, self.u.n)))
        volume_noise = rng.standard_normal(self.u.n)
        return market, sector, shock, gap, high_low, volume_noise

    def start_new(self, alive):
        """Stocks listed today start at their first price."""
        new = alive & ~self.started
        if new.any():
            self.price[new] = self.u.price0[new]
            self.raw_prev[new] = self.u.price0[new]
            self.adj[new] = 1.0
            self.started |= new
        return new

    def returns(self, t, live, market, sector, shock):
        """Each trading stock's return from its drivers (zero for the others),
        clipped within the day's price limit; and the limit."""
        u = self.u
        ret = np.zeros(u.n)
        if live.any():
            cap_prev = self.raw_prev * self.shares
            log_cap = np.log(cap_prev[live])
            size_z = (log_cap - log_cap.mean()) / (log_cap.std() + 1e-12)
            book_to_price = np.log(
                np.maximum(self.equity[t - 1 if t else 0][live], 1.0) / cap_prev[live]
            )
            finite = np.isfinite(book_to_price)
            book_to_price = np.where(
                finite, book_to_price, np.nanmean(book_to_price[finite]) if finite.any() else 0.0
            )
            value_z = (book_to_price - book_to_price.mean()) / (book_to_price.std() + 1e-12)
            ret[live] = (
                u.beta[live] * market
                + sector[u.sector[live]]
                - SIZE * size_z
                + VALUE * value_z
                - REVERSAL * self.shock_history[:, live].sum(0)
                + shock[live]
            )
        if u.a_share:
            limit = np.where(self.st[t], 0.05, 0.10)
            ret = np.clip(ret, -limit + 0.0005, limit - 0.0005)
        else:
            limit = np.full(u.n, 0.5)
            ret = np.clip(ret, -0.45, 0.45)
        return ret, limit

    def step(self, t):
        market, sector, shock, gap, high_low, volume_noise = self.draws(t)
        alive = self.alive[t]
        new = self.start_new(alive)
        live = alive & ~self.susp[t]
        ret, limit = self.returns(t, live, market, sector, shock)
        self.shock_history = np.roll(self.shock_history, 1, axis=0)
        self.shock_history[0] = np.where(live, shock, 0.0)
        raw_prev = self.raw_prev
        # corporate actions on the ex-date (only on live days)
        dividend = np.where(live, self.dividend[t] * raw_prev, 0.0)
        split = np.where(live, self.split[t], 1.0)
        issue = np.where(live, self.issue[t], 1.0)
        self.adj = self.adj * np.where(dividend > 0, raw_prev / (raw_prev - dividend), 1.0) * split
        self.shares = self.shares * split * issue
        self.price = np.where(live & ~new, self.price * (1 + ret), self.price)
        reference = (raw_prev - dividend) / split
        bar = self.bar(reference, ret, limit, gap, high_low)
        volume = (
            self.shares
            * self.u.float_frac
            * self.u.turnover
            * np.exp(0.4 * volume_noise)
            * (1 + 8 * np.abs(ret))
        )
        volume = np.round(volume / 100.0) * 100.0
        self.record(t, alive, bar, volume)

    def bar(self, reference, ret, limit, gap, high_low):
        """The day's (open, high, low, close) in cents, within the limits of
        the previous close."""
        a_share = self.u.a_share
        close = np.round(self.price / self.adj, 2)
        if a_share:
            # limits apply to the previous close, in cents
            close = np.clip(
                close, np.round(reference * (1 - limit), 2), np.round(reference * (1 + limit), 2)
            )
        close = np.maximum(close, 0.01)
        opening = np.round(reference * (1 + np.clip(0.3 * ret + 0.004 * gap, -limit, limit)), 2)
        high = np.maximum(opening, close) * (1 + 0.006 * high_low[0])
        low = np.minimum(opening, close) * (1 - 0.006 * high_low[1])
        if a_share:
            high = np.minimum(high, reference * (1 + limit))
            low = np.maximum(low, reference * (1 - limit))
        high = np.maximum(np.round(high, 2), np.maximum(opening, close))
        low = np.minimum(np.round(low, 2), np.minimum(opening, close))
        return opening, high, low, close

    def record(self, t, alive, bar, volume):
        """Stores the day: a suspended stock repeats its previous close with no
        volume; a stock not listed has no bar."""
        opening, high, low, close = bar
        suspended = alive & self.susp[t]
        close = np.where(suspended, self.raw_prev, close)
        opening = np.where(suspended, close, opening)
        high = np.where(suspended, close, high)
        low = np.where(suspended, close, low)
        volume = np.where(suspended, 0.0, volume)
        out = self.out
        out['close'][t] = np.where(alive, close, np.nan)
        out['open'][t] = np.where(alive, opening, np.nan)
        out['high'][t] = np.where(alive, high, np.nan)
        out['low'][t] = np.where(alive, low, np.nan)
        out['volume'][t] = np.where(alive, volume, 0.0)
        out['adj'][t] = self.adj
        out['shares'][t] = self.shares
        self.raw_prev = np.where(alive, close, self.raw_prev)


def _simulate(u, cal, seed, statements):
    """Run the daily model over the trading days ``cal``; returns a dict of
    dates x stocks matrices (raw prices, volumes, adjustment factors, shares...)."""
    market_key = 1 if u.market == 'cn' else 2
    lifetimes = _lifetimes(u, cal)
    equity = _announced_equity(statements, cal, u.n)
    model = _DailyModel(
        u, cal, seed, market_key, lifetimes, equity, _corporate_actions(u, cal, seed, market_key)
    )
    for t in range(len(cal)):
        model.step(t)
    out = model.out
    list_pos, alive, st, susp = lifetimes
    turnover = out['volume'] * (out['open'] + out['high'] + out['low'] + out['close']) / 4.0
    trades = np.round(out['volume'] / u.trade_size)
    return dict(
        alive=alive,
        st=st,
        susp=susp,
        close=out['close'],
        open=out['open'],
        high=out['high'],
        low=out['low'],
        volume=out['volume'],
        total_turnover=turnover,
        num_trades=trades,
        adj=out['adj'],
        shares=out['shares'],
        equity=equity,
        list_pos=list_pos,
    )


# ----------------------------------------------------------------------------
# indexes and style exposures


def _rebalance_positions(cal):
    """Positions of the first trading day on or after 15 June and 15 December,
    plus the first day."""
    out = {0}
    for y in sorted(set(cal.year)):
        for m in (6, 12):
            p = np.searchsorted(cal.values, np.datetime64('%d-%02d-15' % (y, m)))
            if p < len(cal):
                out.add(int(p))
    return sorted(out)


def _rank_members(cap, eligible, lo, hi):
    """The stocks ranked lo..hi-1 by cap among the eligible ones (ranks
    counted from 0, largest first; stocks without a cap are never chosen)."""
    ranked_cap = np.where(eligible, cap, -np.inf)
    order = np.argsort(-ranked_cap, kind='stable')
    has_cap = np.isfinite(ranked_cap[order])
    chosen = order[lo:hi]
    return chosen[has_cap[lo:hi]]


# Which ranks of the eligible stocks (by the previous day's cap) each index
# holds, and the sectors it draws from (None: all).
_INDEX_RANKS = {
    'hs300': (0, 300, None),
    'zz500': (300, 800, None),
    'tech': (0, 100, [5, 6, 7]),
    'top50': (0, 50, None),
}


def _previous_cap(sim):
    """Each day's market cap of the day before (the first day's own)."""
    cap = sim['close'] * sim['shares']
    return np.vstack([cap[:1], cap[:-1]])


def _index_membership(sim, u, cal, kind):
    """days x stocks membership of an index: the composite holds every listed
    Shanghai stock; the others are rebalanced twice a year by cap rank among
    stocks listed 60 days or more (or from the start) and not under ST."""
    n_days, n = sim['close'].shape
    if kind == 'composite':
        shanghai = np.array([e == 'XSHG' for e in u.exchange])
        return sim['alive'] & shanghai[None, :]
    lo, hi, sectors = _INDEX_RANKS[kind]
    cap_prev = _previous_cap(sim)
    members = np.zeros((n_days, n), bool)
    rebalance_days = set(_rebalance_positions(cal))
    age = np.arange(n_days)[:, None] - sim['list_pos'][None, :]
    current = np.array([], int)
    for t in range(n_days):
        if t in rebalance_days:
            eligible = sim['alive'][t] & ~sim['st'][t] & ((age[t] >= 60) | (sim['list_pos'] == 0))
            if sectors is not None:
                eligible = eligible & np.isin(u.sector, sectors)
            current = _rank_members(np.nan_to_num(cap_prev[t], nan=-np.inf), eligible, lo, hi)
        members[t, current] = True
    return members & sim['alive']


def _index_bars(sim, members, base):
    """Daily bars of a cap-weighted index of `members` starting at `base`:
    the close compounds the weighted returns of the adjusted closes; open,
    high and low apply the members' weighted gaps to the previous level."""
    cap_prev = _previous_cap(sim)
    weight = np.where(members, np.nan_to_num(cap_prev), 0.0)
    total = weight.sum(1, keepdims=True)
    weight = np.divide(weight, total, out=np.zeros_like(weight), where=total > 0)
    post = sim['close'] * sim['adj']
    prev_post = np.vstack([post[:1], post[:-1]])
    with np.errstate(invalid='ignore', divide='ignore'):
        ret = np.nan_to_num(post / prev_post - 1)
        open_gap = np.nan_to_num(sim['open'] / (sim['close'] / (post / prev_post)) - 1)
        high_gap = np.nan_to_num(sim['high'] / np.fmax(sim['open'], sim['close']) - 1)
        low_gap = np.nan_to_num(1 - sim['low'] / np.fmin(sim['open'], sim['close']))
    index_ret = (weight * ret).sum(1)
    index_ret[0] = 0.0
    level = base * np.cumprod(1 + index_ret)
    prev_level = np.r_[base, level[:-1]]
    opening = prev_level * (1 + (weight * open_gap).sum(1))
    high = np.maximum(opening, level) * (1 + (weight * high_gap).sum(1))
    low = np.minimum(opening, level) * (1 - (weight * low_gap).sum(1))
    volume = np.where(members, sim['volume'], 0).sum(1)
    turnover = np.where(members, np.nan_to_num(sim['total_turnover']), 0).sum(1)
    trades = np.where(members, sim['num_trades'], 0).sum(1)
    return dict(
        open=np.round(opening, 4),
        close=np.round(level, 4),
        high=np.round(high, 4),
        low=np.round(low, 4),
        volume=volume,
        total_turnover=turnover,
        num_trades=trades,
    )


def _zscore(x):
    mu = np.nanmean(x, axis=1, keepdims=True)
    sd = np.nanstd(x, axis=1, keepdims=True)
    sd = np.where(sd > 0, sd, np.nan)
    return (x - mu) / sd


BETA_WINDOW = 252  # days of returns behind a beta (at least 60)
MOMENTUM_WINDOW = 231  # days of log returns summed, ending a month (21 days) back


def _market_return(ret, alive, cap):
    """Each day's return of the market: the stocks' returns weighted by the
    previous day's cap of the listed stocks."""
    cap_weight = np.nan_to_num(np.where(alive, cap, 0.0))
    prev_weight = np.vstack([cap_weight[:1], cap_weight[:-1]])
    weighted = (np.nan_to_num(ret.to_numpy()) * prev_weight).sum(1)
    return pd.Series(weighted / np.maximum(prev_weight.sum(1), 1.0))


def _beta_and_residual_volatility(ret, market_ret):
    """Rolling beta of each stock against the market and the 60-day standard
    deviation of the returns the beta leaves unexplained."""
    stock_mean = ret.rolling(BETA_WINDOW, min_periods=60).mean()
    market_mean = market_ret.rolling(BETA_WINDOW, min_periods=60).mean()
    cov = ret.mul(market_ret, axis=0).rolling(BETA_WINDOW, min_periods=60).mean() - stock_mean.mul(
        market_mean, axis=0
    )
    var = market_ret.rolling(BETA_WINDOW, min_periods=60).var(ddof=0)
    beta = cov.div(var, axis=0)
    residual = ret - beta.mul(market_ret, axis=0)
    return beta, residual.rolling(60, min_periods=20).std()


def _style_exposures(sim, statements_daily):
    """dates x stocks matrices of the style factors (cross-sectional z-scores)."""
    import warnings

    alive = sim['alive']
    cap = sim['close'] * sim['shares']
    post = pd.DataFrame(sim['close'] * sim['adj'])
    ret = post.pct_change(fill_method=None)
    market_ret = _market_return(ret, alive, cap)
    with warnings.catch_warnings():
        warnings.simplefilter('ignore', RuntimeWarning)
        log_cap = np.log(np.where(alive & (cap > 0), cap, np.nan))
        size = _zscore(log_cap)
        size_cube = size**3
        # orthogonalise the cube against size, date by date
        slope = np.nansum(size_cube * size, 1, keepdims=True) / np.nansum(
            size * size, 1, keepdims=True
        )
        non_linear_size = _zscore(size_cube - slope * size)
        beta, residual_vol = _beta_and_residual_volatility(ret, market_ret)
        momentum = np.log1p(ret).rolling(MOMENTUM_WINDOW, min_periods=60).sum().shift(21)
        turnover = pd.DataFrame(sim['volume'] / np.where(sim['shares'] > 0, sim['shares'], np.nan))
        liquidity = np.log(turnover.rolling(21, min_periods=5).mean().replace(0, np.nan))
        out = {
            'size': size,
            'beta': _zscore(beta.to_numpy()),
            'momentum': _zscore(momentum.to_numpy()),
            'residual_volatility': _zscore(residual_vol.to_numpy()),
            'non_linear_size': non_linear_size,
            'book_to_price': _zscore(statements_daily['total_equity'] / cap),
            'liquidity': _zscore(liquidity.to_numpy()),
            'earnings_yield': _zscore(statements_daily['net_profit'] / cap),
            'growth': _zscore(statements_daily['inc_revenue']),
            'leverage': _zscore(statements_daily['debt_to_asset_ratio']),
        }
    return {name: np.where(alive, values, np.nan) for name, values in out.items()}


# ----------------------------------------------------------------------------
# building


def _long(cal, ids, mats, mask):
    """Long frame (order_book_id, date, one column per matrix) of the masked cells,
    sorted by id then date."""
    tt, kk = np.nonzero(mask.T)  # by stock, then date
    df = pd.DataFrame({'order_book_id': np.asarray(ids, dtype=object)[tt], 'date': cal.values[kk]})
    for name, m in mats.items():
        df[name] = m.T[tt, kk]
    return df


def _asof_rows(panel, cal, cols, n):
    """dates x stocks matrices of statement columns as of each trading day."""
    pos = np.searchsorted(cal.values, panel['announce_date'].values)
    ok = pos < len(cal)
    out = {}
    keyed = pd.DataFrame({'t': pos[ok], 'k': panel['k'].values[ok]})
    for c in cols:
        keyed[c] = panel[c].values[ok]
    g = keyed.groupby(['t', 'k'], sort=True).last()
    for c in cols:
        m = g[c].unstack('k').reindex(index=np.arange(len(cal)), columns=np.arange(n)).ffill()
        out[c] = m.to_numpy()
    return out


# The statement columns the style exposures read as of each day.
_STYLE_STATEMENT_COLUMNS = ['total_equity', 'net_profit', 'inc_revenue', 'debt_to_asset_ratio']


def _statement_tables(u, cal, panel, sim, seed):
    """The statements table (one row per stock and quarter, every statement
    factor, with the share count at quarter end) and the values the style
    exposures need as of each trading day."""
    quarter_pos = np.clip(
        np.searchsorted(cal.values, panel['quarter_end'].values, side='right') - 1, 0, len(cal) - 1
    )
    stock = panel['k'].to_numpy()
    quarter_shares = sim['shares'][quarter_pos, stock]
    quarter_shares = np.where(quarter_shares > 0, quarter_shares, u.cap0[stock] / u.price0[stock])
    values = statement_values(panel, u, quarter_shares, seed)
    statements = pd.concat(
        [
            pd.DataFrame(
                {
                    'order_book_id': np.asarray(u.ids, dtype=object)[stock],
                    'quarter_end': panel['quarter_end'].values,
                    'announce_date': panel['announce_date'].values,
                }
            ),
            values,
        ],
        axis=1,
    )
    keyed = pd.concat([panel[['k', 'announce_date']], values[_STYLE_STATEMENT_COLUMNS]], axis=1)
    daily = _asof_rows(keyed, cal, _STYLE_STATEMENT_COLUMNS, u.n)
    return statements, daily


def _share_records(u, cal, sim, a_share):
    """Share counts on each stock's first day and on every day they change."""
    alive = sim['alive']
    total = np.where(alive, sim['shares'], np.nan)
    previous = np.vstack([np.full((1, u.n), np.nan), total[:-1]])
    change = alive & ((previous != total) | np.isnan(previous))
    shares = _long(cal, u.ids, {'total_shares': total}, change)
    float_frac = np.asarray(u.float_frac)[pd.Index(u.ids).get_indexer(shares['order_book_id'])]
    a_share_part = 1.0 if a_share else 0.0
    shares['a_shares'] = shares['total_shares'] * a_share_part
    shares['circulating_a_shares'] = np.round(shares['total_shares'] * float_frac * a_share_part)
    shares['circulating_shares'] = np.round(shares['total_shares'] * float_frac)
    return shares


def _ex_factor_rows(u, cal, sim):
    """Dividends and splits: the ex-dates where the adjustment factor moved,
    with the ratio it moved by."""
    alive = sim['alive']
    adj = np.where(alive, sim['adj'], np.nan)
    previous = np.vstack([adj[:1], adj[:-1]])
    moved = alive & (np.abs(adj / previous - 1) > 1e-12)
    return _long(cal, u.ids, {'adj_factor_ratio': adj / previous}, moved)


def _board_type(order_book_id):
    prefix = order_book_id[:3]
    if prefix in ('000', '600', '601', '603', '002'):
        return 'MainBoard'
    if prefix == '300':
        return 'GEM'
    if prefix == '688':
        return 'KSH'
    return 'MainBoard'


def _instrument_rows(u, market, end, a_share, alive):
    """One row per stock listed on some trading day of the data."""
    hcal = u.hcal
    delisted = [
        hcal[d].strftime('%Y-%m-%d') if d < len(hcal) and hcal[d] <= pd.Timestamp(end) else None
        for d in u.delist_idx
    ]
    instruments = pd.DataFrame(
        {
            'order_book_id': u.ids,
            'symbol': u.symbol,
            'type': 'CS',
            'exchange': u.exchange,
            'market': market,
            'listed_date': [d.strftime('%Y-%m-%d') for d in u.listed_date],
            'de_listed_date': [d if d is not None else '0000-00-00' for d in delisted],
            'round_lot': 100.0 if a_share else 500.0,
            'board_type': [_board_type(i) for i in u.ids],
        }
    )
    ever_listed = np.asarray(alive.any(0))
    return instruments[ever_listed].reset_index(drop=True)


def _market_tables(market, n, start, end, seed, a_share):
    """Every table of one market (the cn A shares or the hk stocks), as frames."""
    t0 = time.time()
    u = _Universe(market, n, start, seed, a_share)
    cal = calendars.trading_days(market, start, end)
    panel = _statement_panel(u, start, end, seed)
    sim = _simulate(u, cal, seed, panel)
    log.info(
        'brisol: %s market simulated (%d stocks x %d days) in %.1fs',
        market,
        n,
        len(cal),
        time.time() - t0,
    )
    statements, daily_statements = _statement_tables(u, cal, panel, sim, seed)
    styles = _style_exposures(sim, daily_statements)
    alive = sim['alive']
    bars = _long(
        cal, u.ids, {f: sim[f] for f in catalog.PRICE_FIELDS} | {'adj_factor': sim['adj']}, alive
    )
    style_rows = _long(
        cal, u.ids, {f: styles[f].astype(np.float32) for f in catalog.STYLE_FACTORS}, alive
    )
    return dict(
        u=u,
        cal=cal,
        sim=sim,
        bars=bars,
        styles=style_rows,
        statements=statements,
        shares=_share_records(u, cal, sim, a_share),
        st=_long(cal, u.ids, {}, sim['st']),
        susp=_long(cal, u.ids, {}, sim['susp']),
        ex=_ex_factor_rows(u, cal, sim),
        instruments=_instrument_rows(u, market, end, a_share, alive),
        industries=_industry_rows(u, cal, start, end),
    )


def _industry_rows(u, cal, start, end):
    """Classification history rows for every source (one row per change)."""
    start = pd.Timestamp(start)
    end = pd.Timestamp(end)
    rows = []
    n = u.n
    first_day = cal[0]
    sources = (
        ('citics_2019', catalog.CITICS_2019, None),
        ('citics', catalog.CITICS, None),
        ('jy', catalog.JY, None),
    )
    if u.market == 'hk':
        sources = sources + (('hsi', catalog.HSI, None),)
    v2_from = pd.Timestamp(catalog.SWS_V2_FROM)
    v3_from = pd.Timestamp(catalog.SWS_V3_FROM)
    for i in range(n):
        ld = u.listed_date[i]
        if ld > end:
            continue
        begin = max(ld, first_day)
        changes = [(begin, int(u.sector[i]))]
        for h, step in u.recl[i]:
            d = u.hcal[h]
            if d > end:
                break
            if d > begin:
                changes.append((d, (changes[-1][1] + step) % catalog.N_SECTORS))
        for src, names, _ in sources:
            for d, s in changes:
                rows.append((src, u.ids[i], d, 0, s, names[s]))
        # Shenwan: one row set per edition, each dated inside its edition's span
        if ld < v2_from:  # edition 1 only for stocks listed while it was in force
            rows.append(
                ('sws', u.ids[i], ld, 1, int(u.sector[i]), catalog.SWS_V1[int(u.sector[i])])
            )
        for d, s in changes:
            if d < v3_from:
                rows.append(('sws', u.ids[i], max(d, v2_from), 2, s, catalog.SWS_V2[s]))
        v3_rows = [(max(d, v3_from), s) for d, s in changes if max(d, v3_from) <= max(end, v3_from)]
        for d, s in v3_rows:
            if d <= end or d == v3_from:
                rows.append(('sws', u.ids[i], d, 3, s, catalog.SWS_V3[s]))
    df = pd.DataFrame(
        rows,
        columns=[
            'source',
            'order_book_id',
            'start_date',
            'version',
            'sector',
            'first_industry_name',
        ],
    )
    df = df.drop_duplicates(['source', 'order_book_id', 'start_date', 'version'], keep='last')
    df['market'] = u.market
    return df


_CODE_PREFIX = {
    'citics_2019': 'CI0050',
    'citics': 'CI0051',
    'sws': '8011',
    'jy': 'JY',
    'hsi': 'HSI',
}


def _names_of(source, version):
    if source == 'sws':
        return {1: catalog.SWS_V1, 2: catalog.SWS_V2, 3: catalog.SWS_V3}[version]
    return {
        'citics_2019': catalog.CITICS_2019,
        'citics': catalog.CITICS,
        'jy': catalog.JY,
        'hsi': catalog.HSI,
    }[source]


def _industry_codes(df):
    """Codes (by the name's place in its source's list) and second-level names."""
    first_code = []
    for src, ver, name in zip(df['source'], df['version'], df['first_industry_name']):
        names = list(dict.fromkeys(_names_of(src, int(ver))))
        first_code.append(
            '%s%s%02d' % (_CODE_PREFIX[src], ver if src == 'sws' else '', names.index(name) + 1)
        )
    df = df.copy()
    df['first_industry_code'] = first_code
    df['second_industry_name'] = [n + 'Ⅱ' for n in df['first_industry_name']]
    df['second_industry_code'] = [c + '01' for c in first_code]
    df['index_name'] = df['first_industry_name']
    return df


def build_market(
    path: str | os.PathLike[str],
    n_stocks: int = DEFAULT_N_STOCKS,
    start: DateLike = DEFAULT_START,
    end: DateLike | None = None,
    seed: int = DEFAULT_SEED,
    n_hk: int = DEFAULT_N_HK,
    keep_private_from: str | None = None,
) -> str:
    """Build a synthetic market into the DuckDB file ``path`` (replaced if it exists).

    n_stocks: the A-share stocks of the market's whole listing span: about
    three quarters listed before ``start``, the others listing one by one
    over the LISTING_YEARS (20) years after it.  The store holds those listed
    by ``end``, so a market built to an earlier end holds fewer (the default
    1,300 from 2015 hold about 1,160 by the end of 2026), and extending it
    to a later end adds the ones that list meanwhile; built to the end of
    the span, it holds all n_stocks.
    start/end: first and last trading day (``end`` defaults to today);
    seed: the market's seed; n_hk: Hong Kong stocks (0 for none; all listed
    within ten years of ``start``).
    ``keep_private_from``: a store whose private factors are copied over
    (when they cannot be read, nothing is built).

    The file is written under a temporary name and renamed when complete;
    the old store's uncommitted WAL goes with it.  The build holds the
    store's write lock throughout, as an import and a private factor write
    do: another process writing or building the store, or holding it open
    for writing, makes it raise StoreInUseError naming that process.  A
    path that cannot take the store (a folder, a FIFO) is refused before
    anything is built; a build that fails removes its files, and the files
    of builds killed midway are removed first."""
    return _build_market(os.fspath(path), n_stocks, start, end, seed, n_hk, keep_private_from)


def _build_market(path, n_stocks, start, end, seed, n_hk, keep_private_from):
    t0 = time.time()
    start = pd.Timestamp(start).normalize()
    end = pd.Timestamp(end if end is not None else store.today()).normalize()
    if end < start:
        raise ValueError('end %s is before start %s' % (end.date(), start.date()))
    if n_stocks < 10:
        raise ValueError('n_stocks must be at least 10, got %r' % (n_stocks,))

    def fill(con):
        log.info(
            'brisol: building a synthetic market (%d A-share stocks, %d HK stocks, %s to %s) in %s',
            n_stocks,
            n_hk,
            start.date(),
            end.date(),
            path,
        )
        parts = [_market_tables('cn', n_stocks, start, end, seed, True)]
        if n_hk:
            parts.append(_market_tables('hk', n_hk, start, end, seed, False))
        log.info('brisol: market simulated in %.1fs, writing the store', time.time() - t0)
        _write_market(con, parts, start, end, seed, n_stocks, n_hk, t0)

    store.build(path, fill, keep_private_from=keep_private_from)
    log.info('brisol: store ready in %.1fs', time.time() - t0)
    return path


def _write_market(con, parts, start, end, seed, n_stocks, n_hk, t0):
    schema.create(con)
    # calendars run from ten years before the data to the end of next year,
    # so that look-backs and future offsets find trading days
    cal_start = start - pd.DateOffset(years=10)
    cal_end = pd.Timestamp(year=end.year + 1, month=12, day=31)
    for mkt in ('cn', 'hk'):
        days = calendars.trading_days(mkt, cal_start, cal_end)
        _insert(con, 'calendar', pd.DataFrame({'market': mkt, 'date': days.values}))
    for part in parts:
        mkt = part['u'].market
        _insert(con, 'instruments', part['instruments'])
        _insert(con, 'bars', part['bars'])
        _insert(con, 'style_exposures', part['styles'].assign(market=mkt))
        _insert(con, 'statements', part['statements'])
        _insert(con, 'shares', part['shares'])
        _insert(con, 'st_days', part['st'])
        _insert(con, 'suspended_days', part['susp'])
        _insert(con, 'ex_factors', part['ex'])
        _insert(con, 'industries', _industry_codes(part['industries']).drop(columns=['sector']))
        log.info('brisol: %s tables written (%.1fs)', mkt, time.time() - t0)
    _write_indexes(con, parts, start)
    meta = {
        'kind': 'synthetic',
        'seed': str(seed),
        'n_stocks': str(n_stocks),
        'n_hk': str(n_hk),
        'start': str(start.date()),
        'end': str(end.date()),
        'data_end': str(parts[0]['cal'][-1].date()),
        'schema_version': str(schema.VERSION),
        'generator': GENERATOR_VERSION,
        'built_at': _dt.datetime.now().isoformat(timespec='seconds'),
    }
    _insert(con, 'meta', pd.DataFrame({'key': list(meta), 'value': list(meta.values())}))


def _insert(con, table, df):
    cols = schema.columns(table)
    df = df.reindex(columns=cols)
    con.register('_incoming', df)
    try:
        con.execute('INSERT INTO %s SELECT * FROM _incoming' % table)
    finally:
        con.unregister('_incoming')


def _write_indexes(con, parts, start):
    """The indexes: their instrument rows, daily bars and member records."""
    cn = parts[0]
    index_defs = [
        ('000300.XSHG', '沪深300', 'hs300', cn, 'XSHG', 1000.0),
        ('000905.XSHG', '中证500', 'zz500', cn, 'XSHG', 1000.0),
        ('000001.XSHG', '上证指数', 'composite', cn, 'XSHG', 3000.0),
        ('931573.INDX', '科技龙头', 'tech', cn, 'INDX', 1000.0),
    ]
    if len(parts) > 1:
        index_defs.append(('930930.INDX', '港股通50', 'top50', parts[1], 'INDX', 1000.0))
    instruments, bars, members = [], [], []
    for index_id, symbol, kind, part, exchange, base in index_defs:
        sim, u, cal = part['sim'], part['u'], part['cal']
        membership = _index_membership(sim, u, cal, kind)
        index_bars = _index_bars(sim, membership, base)
        day_bars = pd.DataFrame({'order_book_id': index_id, 'date': cal.values})
        for f in catalog.PRICE_FIELDS:
            day_bars[f] = index_bars[f]
        day_bars['adj_factor'] = 1.0
        bars.append(day_bars)
        instruments.append(
            {
                'order_book_id': index_id,
                'symbol': symbol,
                'type': 'INDX',
                'exchange': exchange,
                'market': u.market,
                'listed_date': str(pd.Timestamp(start).date()),
                'de_listed_date': '0000-00-00',
                'round_lot': 1.0,
                'board_type': 'Index',
            }
        )
        members.extend(_member_records(index_id, sim, u, cal, membership))
    _insert(con, 'instruments', pd.DataFrame(instruments))
    _insert(con, 'bars', pd.concat(bars, ignore_index=True))
    _insert(con, 'index_members', pd.concat(members, ignore_index=True))


def _member_records(index_id, sim, u, cal, membership):
    """One frame per date on which the membership changes: the members with
    their weights by the previous day's cap (equal weights when no member has
    a cap)."""
    previous = np.vstack([np.zeros((1, membership.shape[1]), bool), membership[:-1]])
    cap_prev = _previous_cap(sim)
    records = []
    for t in np.nonzero((membership != previous).any(1))[0]:
        stocks = np.nonzero(membership[t])[0]
        weight = np.nan_to_num(cap_prev[t, stocks])
        weight = (
            weight / weight.sum()
            if weight.sum() > 0
            else np.full(len(stocks), 1.0 / max(len(stocks), 1))
        )
        records.append(
            pd.DataFrame(
                {
                    'index_id': index_id,
                    'date': cal[t],
                    'order_book_id': np.asarray(u.ids, dtype=object)[stocks],
                    'weight': weight,
                }
            )
        )
    return records
