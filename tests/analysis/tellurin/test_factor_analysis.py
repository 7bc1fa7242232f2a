"""factor_analysis on hand-made markets: the universe of each date, the
statistics of a five-stock cross-section worked by hand, skipped dates, the
result's fields and the errors."""

import gc
import logging
import math
import os
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from tellurin_market import CAL, OLD, Market, steady_close, stock_table

import corvel.analysis.tellurin as tellurin
from corvel.analysis.tellurin import FactorMerovin, ProgressBar, factor_analysis
from corvel.exception import CorvelUserException, InvalidArgument

NAN = np.nan
PLAIN = dict(winzorization='none', normalization=False, neutralization='none')


def ids(*codes):
    return ['%06d.XSHE' % c for c in codes]


# ---------------------------------------------------------------------------
# The universe of each date

T = CAL[5]  # 2024-01-09
BEFORE = CAL[4]  # 2024-01-08
A, NEW, EDGE, ST, SUSP, GONE, NEVER, LATE = ids(1, 2, 3, 4, 5, 6, 7, 8)
SH = '600000.XSHG'


@pytest.fixture
def universe_market(patched):
    edge = (T - pd.Timedelta(days=180)).strftime('%Y-%m-%d')
    table = stock_table(
        [
            (SH, OLD, '0000-00-00'),  # first in the table: the universe is sorted
            (A, OLD, '0000-00-00'),
            (NEW, '2023-12-01', '0000-00-00'),
            (EDGE, edge, '0000-00-00'),
            (ST, OLD, '0000-00-00'),
            (SUSP, OLD, '0000-00-00'),
            (GONE, OLD, T.strftime('%Y-%m-%d')),
            (NEVER, '2999-12-31', '0000-00-00'),
            (LATE, '2024-03-01', '0000-00-00'),
        ]
    )
    everyone = [SH, A, NEW, EDGE, ST, SUSP, GONE, NEVER, LATE]
    m = Market(table, steady_close(everyone))
    m.industry = dict.fromkeys(everyone, 'X')
    m.st = {(ST, T)}
    m.suspended = {(SUSP, T)}
    return patched(m)


def run_universe(m, **kw):
    factor = pd.DataFrame(1.0, index=CAL[:10], columns=m.close.columns)
    factor.iloc[:, :] = np.arange(factor.size, dtype=float).reshape(factor.shape)
    return factor_analysis(factor, m.source, 1, quantile=1, **PLAIN, **kw)


@pytest.mark.parametrize(
    'kw, on_t, before_t',
    [
        ({}, [A, SH], [A, GONE, ST, SUSP, SH]),
        ({'include_new': True}, [A, NEW, EDGE, SH], [A, NEW, EDGE, GONE, ST, SUSP, SH]),
        ({'include_st': True}, [A, EDGE, ST, SH], [A, GONE, ST, SUSP, SH]),
    ],
)
def test_universe_filters(universe_market, kw, on_t, before_t):
    on_t = sorted(set(on_t) | ({EDGE} if 'include_new' not in kw else set()))
    run_universe(universe_market, **kw)
    src = universe_market.source
    # EDGE was listed exactly 180 days before T: in on T, out the day before
    # (unless new stocks are kept); GONE is delisted on T itself; ST and
    # SUSP are flagged on T only; NEVER and LATE are never listed.
    assert src.stocks_on(T) == sorted(on_t)
    assert src.stocks_on(BEFORE) == sorted(before_t)


def test_st_flags_are_not_asked_when_st_stocks_stay(universe_market):
    run_universe(universe_market, include_st=True)
    calls = universe_market.source.calls
    assert not [c for c in calls if c[0] == 'is_st_stock']
    assert [c for c in calls if c[0] == 'is_suspended']


def test_index_members_form_the_universe(universe_market):
    m = universe_market
    m.members['IDX'] = [SH, A, 'UNKNOWN.XSHE', ST, A]
    run_universe(m, universe='IDX')
    assert m.source.stocks_on(T) == [A, SH]
    assert ('index_components', 'IDX', T) in m.source.calls


def test_all_is_every_stock(universe_market):
    run_universe(universe_market, universe='all')
    assert not [c for c in universe_market.source.calls if c[0] == 'index_components']
    assert universe_market.source.stocks_on(T) == sorted([A, EDGE, SH])


def test_a_date_without_index_members_is_skipped(universe_market, caplog):
    m = universe_market
    m.members['IDX'] = lambda date: None if date == T else [A, SH]
    with caplog.at_level(logging.WARNING):
        res = run_universe(m, universe='IDX')
    assert T not in res.ic.index and BEFORE in res.ic.index
    assert 'has None pool stocks at {} for universe=IDX'.format(T) in caplog.messages


HK1, HK2 = '900001.XHKG', '900002.XHKG'
EVERYONE = '600000.XSHG, 000001.XSHE, 000002.XSHE, 000003.XSHE, 000004.XSHE, ... (9 in all)'


@pytest.mark.parametrize(
    'members, columns, reason',
    [
        # ids that the stock table does not know
        (
            [HK1, HK2],
            None,
            'none of its 2 members on the rebalancing dates (900001.XHKG, 900002.XHKG) is one '
            "of the factor's 9 columns ({})".format(EVERYONE),
        ),
        # stocks of the table that the factor has no column for
        (
            [ST, SUSP, GONE, ST],
            [A, SH],
            'none of its 3 members on the rebalancing dates (000004.XSHE, 000005.XSHE, '
            "000006.XSHE) is one of the factor's 2 columns (000001.XSHE, 600000.XSHG)",
        ),
        # members changing with the date, counted over the dates
        (
            lambda date: [HK1, NEW] if date < T else [EDGE, HK2],
            [A, SH],
            'none of its 4 members on the rebalancing dates (900001.XHKG, 000002.XSHE, '
            "000003.XSHE, 900002.XHKG) is one of the factor's 2 columns (000001.XSHE, "
            '600000.XSHG)',
        ),
    ],
)
def test_a_universe_without_any_column_of_the_factor_is_named(
    universe_market, members, columns, reason
):
    # (the filters' advice, to keep new or ST stocks, could not help)
    m = universe_market
    m.members['IDX'] = members
    factor = pd.DataFrame(1.0, index=CAL[:10], columns=columns or m.close.columns)
    factor.iloc[:, 0] = 2.0
    with pytest.raises(CorvelUserException) as info:
        factor_analysis(factor, m.source, 1, quantile=1, universe='IDX', **PLAIN)
    assert str(info.value) == (
        'No date could be analysed from 2024-01-03 to 2024-01-16: the members of universe=IDX '
        "are not among the factor's columns: {}; give the factor values of the universe's "
        'members, or choose a universe whose members are among the columns'.format(reason)
    )


@pytest.mark.parametrize('members', [[NEVER, LATE], [NEVER, HK1]])
def test_members_filtered_out_keep_the_filters_advice(universe_market, members):
    m = universe_market
    m.members['IDX'] = members
    with pytest.raises(CorvelUserException) as info:
        run_universe(m, universe='IDX')
    assert 'no stock is left after the filters' in str(info.value)
    assert 'include_new=True' in str(info.value)


# ---------------------------------------------------------------------------
# Five stocks worked by hand
#
# Tested dates t1..t4 = CAL[1..4] (the factor ends on CAL[4]; CAL[5] closes
# the last period). Factor rows used on t1..t4 (shift 1: the previous row):
#   t1 [1 2 3 4 5]   t2 [1 2 3 4 5]   t3 [5 4 3 2 1]   t4 [- 1 1 2 3]
# Returns t -> t+1 (b has no close on t4, so both of its returns after t3 are
# missing):
#   t1 [.01 .02 .03 .04 .05]  t2 [.05 .04 .03 .02 .01]
#   t3 [.02  -  .01 .03 .00]  t4 [.00  -  .02 .03 .04]
# Industries: a, b in X; c, d in Y; e has none. Five groups, ascending: the
# lowest factor value goes to q0 and gets the positive weight.

FIVE = ids(1, 2, 3, 4, 5)
RETURNS = np.array(
    [
        [0.01, 0.02, 0.03, 0.04, 0.05],
        [0.05, 0.04, 0.03, 0.02, 0.01],
        [0.02, NAN, 0.01, 0.03, 0.00],
        [0.00, NAN, 0.02, 0.03, 0.04],
    ]
)
FACTOR_ROWS = np.array(
    [[1, 2, 3, 4, 5], [1, 2, 3, 4, 5], [5, 4, 3, 2, 1], [NAN, 1, 1, 2, 3], [9, 9, 9, 9, 9]],
    dtype=float,
)


@pytest.fixture
def five(patched):
    cal = CAL[:8]
    close = np.full((len(cal), 5), 10.0)
    for t in range(4):
        close[t + 2] = close[t + 1] * (1 + np.nan_to_num(RETURNS[t]))
    close[4, 1] = close[5, 1] = NAN  # b: no close on t4 (nor after)
    bench = 100 * np.cumprod([1.0, 1.0, 1.02, 0.99, 1.01, 1.03, 1.0, 1.0])
    frame = pd.DataFrame(close, index=cal, columns=FIVE)
    frame['000300.XSHG'] = bench
    m = Market(stock_table([(s, OLD, '0000-00-00') for s in FIVE]), frame, calendar=CAL[:8])
    m.industry = {FIVE[0]: 'X', FIVE[1]: 'X', FIVE[2]: 'Y', FIVE[3]: 'Y'}
    return patched(m)


def run_five(m, **kw):
    factor = pd.DataFrame(FACTOR_ROWS, index=CAL[:5], columns=FIVE)
    args = dict(PLAIN, quantile=5)
    args.update(kw)
    return factor_analysis(factor, m.source, 1, **args)


def test_five_stocks_by_hand(five):
    res = run_five(five, benchmark='000300.XSHG')
    assert type(res) is FactorMerovin
    t = CAL[1:5]
    assert list(res.ic.index) == list(t)

    # rank IC, negated because low values are the good ones
    np.testing.assert_allclose(res.ic.to_numpy(), [-1.0, 1.0, -0.4, -1.0], rtol=1e-12)
    p3 = stats.spearmanr([5, 3, 2, 1], [0.02, 0.01, 0.03, 0.00]).pvalue
    np.testing.assert_allclose(
        res.ic_summary['p_value'], stats.ttest_1samp([-1.0, 1.0, -0.4, -1.0], 0).pvalue, rtol=1e-9
    )
    assert res.ic_summary['sig_positive'] == 0.25  # t2 is exact
    assert res.ic_summary['sig_negative'] == 0.5  # t1 and t4 are exact
    assert 0.4 < p3 < 0.7
    assert res.ic_rolling.isna().all() and list(res.ic_rolling.index) == list(t)

    # the long-short weights are -(f - mean) / sum |f - mean|, reported at the
    # period's end; b's missing returns leave the other stocks' returns: on t3
    # (-2 .02 + 0 .01 + 1 .03 + 2 0) / 6, on t4 (mean 1.75, sum 3)
    # (.75 .02 - .25 .03 - 1.25 .04) / 3
    np.testing.assert_allclose(
        res.total_return.to_numpy(), [0.0, -0.1 / 6, 0.1 / 6, -0.01 / 6, -0.0425 / 3], rtol=1e-12
    )
    assert list(res.total_return.index) == list(CAL[1:6])

    q = res.quantile_factor_returns
    assert list(q.index) == ['q0', 'q1', 'q2', 'q3', 'q4'] and list(q.columns) == list(t)
    want = [
        [0, 0.01, 1.01 * 1.05 - 1, 1.01 * 1.05 - 1],
        [0, 0.02, 1.02 * 1.04 - 1, 1.02 * 1.04 * 1.03 - 1],
        [0, 0.03, 1.03 * 1.03 - 1, 1.03 * 1.03 * 1.01 - 1],
        [0, 0.04, 1.04 * 1.02 - 1, NAN],
        [0, 0.05, 1.05 * 1.01 - 1, 1.05 * 1.01 * 1.02 - 1],
    ]
    np.testing.assert_allclose(q.to_numpy(), want, rtol=1e-12)

    turn = res.quantile_turnover
    assert list(turn.columns) == list(t[1:])
    np.testing.assert_array_equal(
        turn.to_numpy(), [[0, 1, 1], [0, 1, 1], [0, 0, 0], [0, 1, 1], [0, 1, 1]]
    )

    # pooled per industry, pairs with both values
    x = stats.spearmanr([1, 2, 1, 2, 5], [0.01, 0.02, 0.05, 0.04, 0.02])[0]
    y = stats.spearmanr([3, 4, 3, 4, 3, 2, 1, 2], [0.03, 0.04, 0.03, 0.02, 0.01, 0.03, 0.02, 0.03])[
        0
    ]
    assert list(res.ic_industry_distribute.index) == ['X', 'Y']
    np.testing.assert_allclose(res.ic_industry_distribute.to_numpy(), [-x, -y], rtol=1e-12)

    # decay: the factor against the returns compounded over 2, 3, 4 periods
    def decay(row, k):
        f = FACTOR_ROWS[row]
        growth = np.nanprod(1 + RETURNS[row : row + k + 1], axis=0) - 1
        growth[np.isnan(RETURNS[row + k])] = NAN
        ok = ~np.isnan(f) & ~np.isnan(growth)
        return -stats.spearmanr(f[ok], growth[ok])[0]

    want_decay = [
        np.mean([decay(0, 1), decay(1, 1), decay(2, 1)]),
        np.mean([decay(0, 2), decay(1, 2)]),
        decay(0, 3),
        np.mean(res.ic),
    ]
    assert list(res.ic_decay.index) == [1, 2, 3, 0]
    np.testing.assert_allclose(res.ic_decay.to_numpy(), want_decay, rtol=1e-12)

    bench = five.close['000300.XSHG']
    np.testing.assert_allclose(
        res.benchmark_return.to_numpy(), (bench[t] / bench[t[0]] - 1).to_numpy(), rtol=1e-12
    )
    assert res.benchmark_return.name == '000300.XSHG'

    levels = np.cumprod(1 + res.total_return.to_numpy())
    peaks = np.maximum.accumulate(levels)
    assert res.max_drawdown == pytest.approx(np.max((peaks - levels) / peaks), rel=1e-12)
    assert res.volatility == pytest.approx(np.std(res.total_return, ddof=1) * math.sqrt(252))


def test_decay_compounds_price_ratios(patched):
    """Four stocks gain exactly 5 % over the two periods after the first date,
    each along its own path: their two-period returns tie as their prices do
    (compounding the period returns would untie them in the last bit)."""
    cal = CAL[:8]
    stocks = ids(1, 2, 3, 4, 5)
    rows = [
        [9.0, 19.0, 39.0, 59.0, 99.0],
        [10.0, 20.0, 40.0, 60.0, 100.0],
        [9.76, 19.21, 39.7, 60.76, 103.41],
        [11.0, 21.0, 42.0, 63.0, 105.0],
    ]
    later = np.array(rows[-1]) * (1 + 0.01 * np.outer(np.arange(1, 5), [3, 1, 4, 1.5, 2]))
    close = np.vstack([rows, later])
    m = Market(
        stock_table([(s, OLD, '0000-00-00') for s in stocks]),
        pd.DataFrame(close, index=cal, columns=stocks),
        calendar=cal,
    )
    m.industry = dict.fromkeys(stocks, 'X')
    patched(m)
    factor = pd.DataFrame([np.arange(1.0, 6.0)] * 5, index=cal[:5], columns=stocks)
    res = factor_analysis(factor, m.source, 1, **PLAIN)
    grid = m.close.loc[cal[1:6]].to_numpy()  # closes on the tested dates and the one after
    ratios = [grid[t + 2] / grid[t] - 1 for t in range(3)]
    assert len(set(ratios[0][1:])) == 1
    want = np.mean([-stats.spearmanr(np.arange(1, 6), r)[0] for r in ratios])
    assert res.ic_decay[1] == pytest.approx(want, abs=1e-12)


def test_equal_factor_values_split_by_id_order(five):
    res = run_five(five)
    # on t4, b and c share the value 1: b (first id) takes q0, c takes q1
    assert res.quantile_factor_returns.iloc[1, -1] == pytest.approx(1.02 * 1.04 * 1.03 - 1)


def test_high_values_first_when_not_ascending(five):
    res = run_five(five, ascending=False)
    np.testing.assert_allclose(res.ic.to_numpy(), [1.0, -1.0, 0.4, 1.0], rtol=1e-12)
    assert res.quantile_factor_returns.iloc[0, 1] == pytest.approx(0.05)
    assert res.total_return.iloc[1] == pytest.approx(0.1 / 6)


def test_pearson_ic_keeps_its_sign(five):
    res = run_five(five, rank_ic=False)
    assert res.ic.iloc[0] == pytest.approx(1.0)


def test_no_benchmark_gives_none(five):
    assert run_five(five).benchmark_return is None


def test_returns_end_at_the_last_test_date_when_end_date_comes_first(five):
    res = run_five(five, end_date=CAL[4])
    assert list(res.total_return.index) == list(CAL[1:5])
    np.testing.assert_allclose(res.total_return.to_numpy(), [0.0, -0.1 / 6, 0.1 / 6, -0.01 / 6])


def test_progress_runs_to_its_end(five, monkeypatch):
    monkeypatch.setattr(tellurin.random, 'random', lambda: 0.5)

    class Progress:
        def __init__(self):
            self.current, self.end, self.steps = 0, 2, []

        def more(self, v):
            self.steps.append(v)
            self.current += v

        def update_state(self, v):
            self.current = v

    progress = Progress()
    run_five(five, update_class=progress)
    assert progress.steps[0] == pytest.approx(0.025)
    assert progress.steps[1:] == [pytest.approx((2 - 0.025 - 0.02) / 4)] * 4
    assert progress.current == 2


def test_start_date_does_not_cut_the_returns(five):
    res = run_five(five, start_date=CAL[3])
    np.testing.assert_allclose(res.ic.to_numpy(), [-1.0, 1.0, -0.4, -1.0], rtol=1e-12)
    (call,) = [c for c in five.source.calls if c[0] == 'get_close_price']
    assert call[2] == CAL[1]


# ---------------------------------------------------------------------------
# Skipped dates


def test_skipped_dates_add_nothing(five, caplog):
    factor_rows = FACTOR_ROWS.copy()
    factor_rows[1] = NAN  # t2: no factor value at all
    five.industry_missing = True
    factor = pd.DataFrame(factor_rows, index=CAL[:5], columns=FIVE)
    with caplog.at_level(logging.WARNING):
        res = factor_analysis(factor, five.source, 1, quantile=5, **PLAIN)
    t = CAL[1:5]
    assert '{}因子值缺失'.format(t[1].strftime('%Y-%m-%d')) in caplog.messages
    assert list(res.ic.index) == [t[0], t[2], t[3]]
    assert math.isnan(res.total_return.iloc[2])  # t2's period
    assert math.isnan(res.quantile_factor_returns.iloc[0, 2])
    # t3's turnover compares with t1, the last date processed
    assert list(res.quantile_turnover.columns) == [t[2], t[3]]
    np.testing.assert_array_equal(res.quantile_turnover.iloc[:, 0], [1, 1, 0, 1, 1])
    # the drawdown runs over the dates after the gap too
    assert res.max_drawdown > 0.01 / 6 - 1e-15


@pytest.mark.parametrize(
    'what, message',
    [
        ('industry', '{}行业分类数据缺失'),
        ('market_cap', '{} market_cap 数据缺失'),
    ],
)
def test_dates_without_industries_or_caps_are_skipped(five, caplog, what, message):
    t2 = CAL[2]
    if what == 'industry':
        original = five.source.get_industry_tag
        five.source.get_industry_tag = lambda s, d: (
            pd.Series(dtype=object) if d == t2 else original(s, d)
        )
    else:
        five.market_cap.loc[t2] = NAN
    with caplog.at_level(logging.WARNING):
        res = run_five(five, neutralization='market')
    assert message.format(t2.strftime('%Y-%m-%d')) in caplog.messages
    assert t2 not in res.ic.index and len(res.ic) == 3


# ---------------------------------------------------------------------------
# Errors


def test_bad_frequency_fails_before_the_frame_is_touched(five):
    factor = pd.DataFrame(FACTOR_ROWS, index=CAL[:5], columns=FIVE)
    factor.iloc[0, 0] = np.inf
    with pytest.raises(InvalidArgument, match='frequency only support D/W/M'):
        factor_analysis(factor, five.source, 1, 'Y')
    assert factor.iloc[0, 0] == np.inf
    with pytest.raises(InvalidArgument, match='expect interval >= 1 for D frequency, got 0'):
        factor_analysis(factor, five.source, 0)
    assert factor.iloc[0, 0] == 9.0  # the frame's finite maximum


@pytest.mark.parametrize(
    'kw, message',
    [
        ({'shift': -1}, 'expect shift >= 0'),
        ({'shift': '1'}, r"expect shift >= 0, got '1'\.$"),
        ({'quantile': 0}, 'expect quantile to be an integer >= 1'),
        ({'quantile': '5'}, r"expect quantile to be an integer >= 1, got '5'\.$"),
        ({'quantile': 5.0}, r'expect quantile to be an integer >= 1, got 5\.0\.$'),
        ({'winzorization': 'median'}, 'invalid winsorize method: median'),
    ],
)
def test_bad_arguments(five, kw, message):
    with pytest.raises(InvalidArgument, match=message):
        run_five(five, **kw)


FLAGS = ['rank_ic', 'ascending', 'normalization', 'include_st', 'include_new']


# A flag's text or number would be taken by its truth: 'False' as true.
@pytest.mark.parametrize('value', ['False', 'True', '', 1, 0, None, 1.0], ids=repr)
@pytest.mark.parametrize('flag', FLAGS)
def test_flags_take_true_or_false_only(five, flag, value):
    factor = pd.DataFrame(FACTOR_ROWS, index=CAL[:5], columns=FIVE)
    factor.iloc[0, 0] = np.inf
    with pytest.raises(InvalidArgument) as info:
        factor_analysis(factor, five.source, 1, **{flag: value})
    assert str(info.value) == '{}: expect True or False, got {!r}'.format(flag, value)
    # refused before the frame is touched or anything is loaded
    assert factor.iloc[0, 0] == np.inf
    assert five.source.calls == [] and five.client.calls == []


@pytest.mark.parametrize('flag', FLAGS)
def test_numpy_booleans_are_flags(five, flag):
    for value in (True, False):
        plain, numpy = run_five(five, **{flag: value}), run_five(five, **{flag: np.bool_(value)})
        pd.testing.assert_series_equal(numpy.ic, plain.ic)
        pd.testing.assert_series_equal(numpy.total_return, plain.total_return)


@pytest.mark.parametrize('method', ['indsutry', 'xyz', 'Industry', ['industry']], ids=repr)
def test_an_unknown_neutralization_warns_and_neutralises_nothing(five, method):
    plain = run_five(five)
    with pytest.warns(UserWarning) as record:
        res = run_five(five, neutralization=method)
    assert [str(w.message) for w in record] == [
        'neutralization={!r} is not a neutralization method, so the factor is not neutralised: '
        "expect one of 'none', 'market', 'industry', 'industry_market', 'style', "
        "'industry_style'".format(method)
    ]
    pd.testing.assert_series_equal(res.ic, plain.ic)
    pd.testing.assert_frame_equal(res.quantile_factor_returns, plain.quantile_factor_returns)


@pytest.mark.parametrize('method', ['none', None, 'industry', 'market', 'industry_market'])
def test_a_known_neutralization_warns_nothing(five, method):
    with warnings.catch_warnings():
        warnings.simplefilter('error')
        run_five(five, neutralization=method)


def test_neutralization_pair_for_a_method_without_styles(five):
    with pytest.raises(ValueError, match='invalid neutralization method'):
        run_five(five, neutralization=('industry', ['size']))


def test_more_groups_than_stocks_can_be_cut_but_one_stock_cannot(five):
    run_five(five, quantile=7)
    factor = pd.DataFrame(NAN, index=CAL[:5], columns=FIVE)
    factor.iloc[:, 0] = 1.0
    with pytest.raises(CorvelUserException, match='can not cut factor value to 2 quantiles'):
        factor_analysis(factor, five.source, 1, quantile=2, **PLAIN)


HUGE_QUANTILE = (
    'quantile={} is more than the {} stocks with a factor value on any rebalancing date (the '
    'most, on {}): the groups beyond them would be empty on every date; expect a quantile of at '
    'most {}'
)


@pytest.mark.parametrize('quantile', [101, 10**6, 2**40, 2**62, 2**64])
def test_a_quantile_beyond_the_stocks_of_every_date_is_refused_up_front(five, quantile):
    with pytest.raises(InvalidArgument) as info:
        run_five(five, quantile=quantile)
    assert str(info.value) == HUGE_QUANTILE.format(quantile, 5, '2024-01-03', 100)
    # before the returns are loaded
    assert not [c for c in five.source.calls if c[0] == 'get_close_price']


def test_a_hundred_groups_are_cut_whatever_the_stocks(five):
    res = run_five(five, quantile=100)
    assert list(res.quantile_factor_returns.index) == ['q{}'.format(k) for k in range(100)]


@pytest.fixture
def many_stocks(patched):
    # 120 stocks, of which 110 have a factor value on the second date and
    # fewer on the others
    stocks = ids(*range(1, 121))
    m = Market(stock_table([(s, OLD, '0000-00-00') for s in stocks]), steady_close(stocks))
    m.industry = dict.fromkeys(stocks, 'X')
    factor = pd.DataFrame(np.tile(np.arange(120.0), (6, 1)), index=CAL[:6], columns=stocks)
    factor.iloc[1, 110:] = NAN
    factor.iloc[[0, 2, 3, 4, 5], 90:] = NAN
    return patched(m), factor


@pytest.mark.parametrize('quantile, refused', [(110, False), (111, True)])
def test_the_most_stocks_on_one_date_bound_the_quantile(many_stocks, quantile, refused):
    m, factor = many_stocks
    if not refused:
        res = factor_analysis(factor, m.source, 1, quantile=quantile, **PLAIN)
        assert len(res.quantile_factor_returns) == quantile
        return
    with pytest.raises(InvalidArgument) as info:
        factor_analysis(factor, m.source, 1, quantile=quantile, **PLAIN)
    # the factor's second row is read on the third date (shift 1)
    assert str(info.value) == HUGE_QUANTILE.format(quantile, 110, '2024-01-04', 110)


@pytest.mark.parametrize(
    'rows, last, message',
    [
        (CAL[:1], None, 'Not enough trading days from None to None'),  # nothing after the shift
        (CAL[:3], CAL[1], 'Not enough trading days from None to 2024-01-03'),  # one grid date
        (CAL[:3], CAL[3], 'Not enough trading days from None to 2024-01-02'),  # ends before it
    ],
)
def test_not_enough_days(five, rows, last, message):
    if last is not None:
        five.client.last = last
    factor = pd.DataFrame(1.0, index=rows, columns=FIVE)
    if last == CAL[3]:
        factor.index = factor.index - pd.Timedelta(days=3)
    with pytest.raises(CorvelUserException, match=message):
        factor_analysis(factor, five.source, 1)


def test_no_grid_date(five):
    factor = pd.DataFrame(1.0, index=CAL[:5], columns=FIVE)
    with pytest.raises(
        CorvelUserException,
        match='No valid dates for factor analysis from None to None with interval 5 @ W frequency',
    ):
        factor_analysis(factor, five.source, 5, 'W')


def test_prices_ending_early(five):
    five.close = five.close.iloc[:4]
    with pytest.raises(CorvelUserException, match='daily return @ 2024-01-09 00:00:00 is missing!'):
        run_five(five)


def _frame(rows=None, index=None, columns=FIVE):
    rows = FACTOR_ROWS if rows is None else rows
    return pd.DataFrame(rows, index=CAL[:5] if index is None else index, columns=columns)


BAD_INPUTS = {
    'ndarray': (
        lambda m: dict(full_factor_value=FACTOR_ROWS.copy()),
        InvalidArgument,
        'full_factor_value: expect a pd.DataFrame of factor values (dates x stock ids), got '
        "<class 'numpy.ndarray'>",
    ),
    'series': (
        lambda m: dict(full_factor_value=_frame()[FIVE[0]]),
        InvalidArgument,
        'full_factor_value: expect a pd.DataFrame of factor values (dates x stock ids), got '
        '{}'.format(pd.Series),
    ),
    'text dates': (
        lambda m: dict(full_factor_value=_frame(index=CAL[:5].strftime('%Y-%m-%d'))),
        InvalidArgument,
        'full_factor_value: expect a pd.DatetimeIndex of dates as the index, got {} of'.format(
            pd.Index
        ),
    ),
    'integer dates': (
        lambda m: dict(full_factor_value=_frame(index=range(20240102, 20240107))),
        InvalidArgument,
        'full_factor_value: expect a pd.DatetimeIndex of dates as the index, got '
        '{} of int64'.format(pd.RangeIndex),
    ),
    'time zone': (
        lambda m: dict(full_factor_value=_frame(index=CAL[:5].tz_localize('Asia/Shanghai'))),
        InvalidArgument,
        'full_factor_value: expect a DatetimeIndex of dates without a time zone, got one in '
        'Asia/Shanghai',
    ),
    'repeated dates': (
        lambda m: dict(full_factor_value=_frame(index=CAL[[0, 1, 1, 2, 3]])),
        InvalidArgument,
        'full_factor_value: duplicate dates in the index: 2024-01-03',
    ),
    'unsorted dates': (
        lambda m: dict(full_factor_value=_frame(index=CAL[[0, 2, 1, 3, 4]])),
        InvalidArgument,
        'full_factor_value: the date index is not sorted ascending (2024-01-03 comes after '
        '2024-01-04)',
    ),
    'repeated ids': (
        lambda m: dict(full_factor_value=_frame(columns=FIVE[:4] + FIVE[:1])),
        InvalidArgument,
        'full_factor_value: duplicate ids in the columns: 000001.XSHE',
    ),
    'time of day': (
        lambda m: dict(full_factor_value=_frame(index=CAL[:5] + pd.Timedelta(hours=15))),
        InvalidArgument,
        'full_factor_value: dates carry a time of day (2024-01-02 15:00:00, 2024-01-03 '
        '15:00:00, 2024-01-04 15:00:00, ... (5 in all)), so they do not match the trading days',
    ),
    'one stock': (
        lambda m: dict(
            full_factor_value=_frame()[FIVE[:1]], winzorization='mad', normalization=True
        ),
        CorvelUserException,
        'can not cut factor value to 5 quantiles: too few stocks on 2024-01-03 (1 with a factor '
        'value, at least 2 needed)',
    ),
    'unknown ids': (
        lambda m: dict(full_factor_value=_frame(columns=ids(91, 92, 93, 94, 95))),
        CorvelUserException,
        "none of the factor's 5 columns is a stock id known to the client: 000091.XSHE, "
        '000092.XSHE, 000093.XSHE, 000094.XSHE, 000095.XSHE',
    ),
    'a class as data source': (
        lambda m: dict(data_source=type(m.source)),
        InvalidArgument,
        'data_source: expect a data source instance such as Pelvorn(), got the class Source itself',
    ),
    'interval beyond 64 bits': (
        lambda m: dict(interval=2**63),
        InvalidArgument,
        'interval out of range: expect 1 <= interval <= 9223372036854775807 for D frequency, got '
        '9223372036854775808.',
    ),
    'fractional interval': (
        lambda m: dict(interval=2.5),
        InvalidArgument,
        'expect interval to be an integer, got 2.5.',
    ),
    'a stock as universe': (
        lambda m: dict(universe='000300.XSHE'),
        CorvelUserException,
        'universe=000300.XSHE has no members on any rebalancing date from 2024-01-03 to '
        "2024-01-09: expect the id of an index (such as 000300.XSHG), None or 'all'",
    ),
}


@pytest.mark.parametrize('case', list(BAD_INPUTS))
def test_bad_inputs_are_named(five, caplog, case):
    make, exc, message = BAD_INPUTS[case]
    args = dict(PLAIN, full_factor_value=_frame(), data_source=five.source, interval=1)
    args.update(make(five))
    with caplog.at_level(logging.WARNING), pytest.raises(exc) as info:
        factor_analysis(**args)
    assert str(info.value).startswith(message)
    assert not [m for m in caplog.messages if 'has None pool stocks' in m]


@pytest.mark.parametrize(
    'kw, message',
    [
        (
            dict(full_factor_value=_frame(columns=FIVE[:4] + ['FOO'])),
            "1 of the factor's 5 columns are not stock ids known to the client and are left out: "
            'FOO',
        ),
        (
            dict(benchmark='999999.XSHG'),
            'benchmark 999999.XSHG has no close prices from 2024-01-03 to 2024-01-09 in the data '
            'source (an unknown id?): the result has no benchmark',
        ),
    ],
)
def test_unknown_ids_or_benchmark_warn(five, kw, message):
    args = dict(PLAIN, full_factor_value=_frame(), data_source=five.source, interval=1)
    args.update(kw)
    with pytest.warns(UserWarning) as record:
        res = factor_analysis(**args)
    assert [str(w.message) for w in record] == [message]
    assert len(res.ic) == 4 and res.benchmark_return is None


def test_index_members_missing_on_the_first_dates_are_still_reported(universe_market, caplog):
    m = universe_market
    m.members['IDX'] = lambda date: None if date <= BEFORE else [A, SH]
    with caplog.at_level(logging.WARNING):
        res = run_universe(m, universe='IDX')
    for d in CAL[1:5]:
        assert 'has None pool stocks at {} for universe=IDX'.format(d) in caplog.messages
    assert res.ic.index[0] == T


def test_every_date_skipped_is_an_error(five):
    five.industry = {}
    with pytest.raises(CorvelUserException, match='No date could be analysed'):
        run_five(five)


INDUSTRY_MEND = (
    "the data source's get_industry_tag gave no industry for any stock: load the industry "
    "classification into it (with brisol, the store's industries table: help(brisol.importer))"
)


def _no_industry(m):
    m.industry = {}
    return {}


def _no_market_cap(m):
    m.market_cap[:] = NAN
    return dict(neutralization='market')


def _no_style(m):
    return dict(neutralization=('style', ['size']))


def _no_factor_then_no_industry(m):
    m.industry = {}
    rows = FACTOR_ROWS.copy()
    rows[:2] = NAN  # read on the first two dates
    return dict(full_factor_value=_frame(rows))


@pytest.mark.parametrize(
    'setup, reason',
    [
        (
            _no_industry,
            'industry classification missing on all 4 rebalancing dates; ' + INDUSTRY_MEND,
        ),
        (
            _no_market_cap,
            "market caps missing on all 4 rebalancing dates; the data source's get_market_cap "
            "gave none: load market caps, or choose a neutralization without 'market'",
        ),
        (
            _no_style,
            "style factor exposures missing on all 4 rebalancing dates; the data source's "
            'get_style_factor gave none: load the style exposures, or choose a neutralization '
            'without styles',
        ),
        (
            _no_factor_then_no_industry,
            'every rebalancing date lacks data (the factor has no value on 2, industry '
            'classification missing on 2); ' + INDUSTRY_MEND,
        ),
    ],
    ids=['industry', 'market cap', 'style', 'factor and industry'],
)
def test_when_no_date_is_analysed_the_error_says_why(five, setup, reason):
    kw = setup(five)
    factor = kw.pop('full_factor_value', _frame())
    with pytest.raises(CorvelUserException) as info:
        factor_analysis(factor, five.source, 1, **dict(PLAIN, quantile=5, **kw))
    assert str(info.value) == 'No date could be analysed from 2024-01-03 to 2024-01-09: ' + reason


def test_one_date_skipped_for_want_of_data(five):
    five.industry = {}
    factor = _frame(FACTOR_ROWS[:2], index=CAL[:2])
    with pytest.raises(CorvelUserException) as info:
        factor_analysis(factor, five.source, 1, **PLAIN)
    assert str(info.value).endswith(
        ': industry classification missing on the one rebalancing date; ' + INDUSTRY_MEND
    )


# ---------------------------------------------------------------------------
# Weekly and monthly grids


def test_weekly_grid(patched):
    stocks = ids(1, 2, 3, 4, 5, 6)
    m = Market(stock_table([(s, OLD, '0000-00-00') for s in stocks]), steady_close(stocks))
    m.industry = dict.fromkeys(stocks, 'X')
    patched(m)
    factor = pd.DataFrame(np.tile(np.arange(6.0), (len(CAL), 1)), index=CAL, columns=stocks)
    factor = factor.loc['2024-01-03':'2024-03-28']
    res = factor_analysis(factor, m.source, 1, 'W', quantile=3, **PLAIN)
    # the shifted factor starts on Thursday 2024-01-04: that week's Monday is
    # dropped, the first Monday after it is the first date
    assert res.ic.index[0] == pd.Timestamp('2024-01-08')
    assert all(d.weekday() == 0 or d == pd.Timestamp('2024-02-05') for d in res.ic.index)
    # higher growth for higher values and ascending: a perfect negative rank IC
    np.testing.assert_allclose(res.ic.to_numpy(), -1.0)
    assert res.volatility == pytest.approx(np.std(res.total_return, ddof=1) * math.sqrt(252 / 5))
    monthly = factor_analysis(factor, m.source, -1, 'M', quantile=3, **PLAIN)
    assert list(monthly.ic.index) == list(pd.to_datetime(['2024-01-31', '2024-02-29']))
    assert monthly.volatility == pytest.approx(
        np.std(monthly.total_return, ddof=1) * math.sqrt(252 / 22)
    )


def test_default_progress_object_is_used(five, monkeypatch):
    made = []

    class Recording(ProgressBar):
        def __init__(self):
            super().__init__()
            made.append(self)

    monkeypatch.setattr(tellurin, 'ProgressBar', Recording)
    run_five(five)
    assert len(made) == 1 and made[0].current == 1


# ---------------------------------------------------------------------------
# A wide market: the cross-sections are long enough for the sorts and the
# threads of the long path


@pytest.fixture
def wide_market(patched):
    rng = np.random.default_rng(5)
    stocks = ids(*range(1, 1201))
    cal = CAL[:40]
    close = 10 * np.exp(np.cumsum(rng.normal(0, 0.02, (len(cal), len(stocks))), axis=0))
    close[rng.random(close.shape) < 0.03] = np.nan  # days without a close
    m = Market(
        stock_table([(s, OLD, '0000-00-00') for s in stocks]),
        pd.DataFrame(close, index=cal, columns=stocks),
        calendar=cal,
    )
    # most stocks in one of five industries, some without one, a few with a missing tag
    names = ['I%d' % k for k in range(5)]
    m.industry = {
        s: (np.nan if k % 97 == 0 else names[k % 5]) for k, s in enumerate(stocks) if k % 13
    }
    values = rng.normal(size=(len(cal), len(stocks)))
    values[:, ::4] = np.round(values[:, ::4])  # ties, and zeros of both signs
    values[:, 1::50] = -0.0
    values[rng.random(values.shape) < 0.05] = np.nan
    return patched(m), pd.DataFrame(values, index=cal, columns=stocks)


def test_wide_cross_sections_match_the_direct_statistics(wide_market):
    m, factor = wide_market
    res = factor_analysis(factor.copy(), m.source, 1, **PLAIN)
    returns = m.close.pct_change(fill_method=None).shift(-1)
    for date in res.ic.index[::7]:
        f = factor.shift(1).loc[date].to_numpy()
        r = returns.loc[date].to_numpy()
        ok = ~np.isnan(f) & ~np.isnan(r)
        assert res.ic[date] == pytest.approx(-stats.spearmanr(f[ok], r[ok])[0], abs=1e-12)
    # every industry with a tag, first seen in ascending order
    assert list(res.ic_industry_distribute.index) == ['I0', 'I1', 'I2', 'I3', 'I4']


@pytest.mark.skipif(not hasattr(os, 'sched_setaffinity'), reason='needs CPU affinity')
def test_results_do_not_depend_on_the_number_of_cpus(wide_market):
    m, factor = wide_market
    everyone = os.sched_getaffinity(0)
    try:
        os.sched_setaffinity(0, {min(everyone)})
        alone = factor_analysis(factor.copy(), m.source, 1, **PLAIN)
    finally:
        os.sched_setaffinity(0, everyone)
    together = factor_analysis(factor.copy(), m.source, 1, **PLAIN)
    for name in [
        'ic',
        'ic_decay',
        'quantile_factor_returns',
        'quantile_turnover',
        'ic_industry_distribute',
    ]:
        a, b = getattr(alone, name), getattr(together, name)
        assert np.array_equal(a.to_numpy(), b.to_numpy(), equal_nan=True), name


def test_a_late_date_that_cannot_be_cut_stops_the_threads_with_the_error(wide_market):
    m, factor = wide_market
    factor = factor.copy()
    factor.iloc[30, 1:] = np.nan  # one stock with a value on that date
    with pytest.raises(CorvelUserException, match='too few stocks'):
        factor_analysis(factor, m.source, 1, **PLAIN)
    # the module works on afterwards
    assert len(factor_analysis(factor.iloc[:25].copy(), m.source, 1, **PLAIN).ic) > 0


RESULT_FRAMES = ['ic', 'ic_decay', 'quantile_factor_returns', 'quantile_turnover', 'total_return']


@pytest.mark.parametrize('columns', ['all', 'some'])
def test_whole_number_closes_give_the_results_of_float_closes(wide_market, columns):
    m, factor = wide_market
    kw = dict(winzorization='mad', normalization=True, neutralization='none')
    whole = m.close.fillna(-1).round().astype('int64')  # a missing close as -1: a negative price
    m.close = whole.astype('float64')
    expected = factor_analysis(factor.copy(), m.source, 1, **kw)
    if columns == 'some':
        whole = whole.astype(dict.fromkeys(whole.columns[::2], 'float64'))
    m.close = whole
    got = factor_analysis(factor.copy(), m.source, 1, **kw)
    for name in RESULT_FRAMES:
        a, b = getattr(expected, name), getattr(got, name)
        assert np.array_equal(a.to_numpy(), b.to_numpy(), equal_nan=True), name


@pytest.mark.parametrize('enabled', [True, False])
def test_the_collector_is_left_as_it_was(wide_market, enabled):
    m, factor = wide_market
    broken = factor.copy()
    broken.iloc[30, 1:] = np.nan  # a date that cannot be cut: the walk stops with an error
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        factor_analysis(factor.copy(), m.source, 1, **PLAIN)
        assert gc.isenabled() is enabled
        with pytest.raises(CorvelUserException, match='too few stocks'):
            factor_analysis(broken, m.source, 1, **PLAIN)
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()


@pytest.mark.parametrize('normalization', [True, False])
@pytest.mark.parametrize('negate', [False, True])
def test_a_replaced_neutralize_is_called_for_none_and_its_answer_used(
    wide_market, monkeypatch, normalization, negate
):
    # The bundled neutralize hands 'none' back unchanged, and the walk reads
    # the values without calling it; one put in the module's place is called
    # on every date and what it gives is tested.
    m, factor = wide_market
    kw = dict(winzorization='mad', normalization=normalization, neutralization='none')
    bundled = factor_analysis(factor.copy(), m.source, 1, **kw)
    original = tellurin.neutralize
    calls = []

    def replacement(series, method, industry_tag=None, data=None):
        calls.append(method)
        out = original(series, method, industry_tag, data)
        return -out if negate else out

    monkeypatch.setattr(tellurin, 'neutralize', replacement)
    got = factor_analysis(factor.copy(), m.source, 1, **kw)
    assert set(calls) == {'none'} and len(calls) >= len(got.ic) > 0
    if negate:
        np.testing.assert_allclose(got.ic.to_numpy(), -bundled.ic.to_numpy(), rtol=0, atol=1e-12)
    else:
        for name in RESULT_FRAMES + ['ic_industry_distribute']:
            a, b = getattr(bundled, name), getattr(got, name)
            assert np.array_equal(a.to_numpy(), b.to_numpy(), equal_nan=True), name
