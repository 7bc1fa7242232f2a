"""The frames a data client answers on (order_book_id, date), and its dates in
every form, read alike by every entry point that asks for them.

A small client (eight days, three stocks and an index) answers get_price,
get_factor, get_style_factor_exposure and index_weights in a form a test
picks, for one of those calls at a time: the date level as text, as
datetime.date, as yyyymmdd integers, as Timestamps in seconds, zoned or
stamped at the close, the levels in the other order, columns beyond those
asked for.  It answers its days (calendars, single days, the keys of index
members) zoned, stamped at the close, newest first or mixing Timestamps and
yyyymmdd integers.  Each entry point gives what it gives for the plain
answers.  A frame of another shape (its keys as columns, a Series), a column
asked for that is missing, repeated rows and integers that name no day are
refused naming the client's call."""

import datetime as dt
import re
import sys
import types

import numpy as np
import pandas as pd
import pytest

from corvel.analysis import pelvorn, sorvane, tellurin
from corvel.analysis.pelvorn import Pelvorn
from corvel.analysis.sorvane import Neutralization, QuantileReturnAnalysis, QuantileStyleAnalysis
from corvel.engine_v2 import execute_factor, fennox, halvern
from corvel.engine_v2.halvern import CachedHalvern
from corvel.exception import CorvelUserException
from corvel.leaf import Factor
from corvel.ombrix import INDUSTRY_NEUTRALIZE
from corvel.rolling import MA

DAYS = pd.DatetimeIndex(pd.bdate_range('2024-01-02', periods=8), freq=None)
IDS = ['000001.XSHE', '000002.XSHE', '600000.XSHG']
INDEX = '000300.XSHG'


def _rows(ids, columns):
    """A frame on (order_book_id, date) over ``ids`` and DAYS: each column a
    number of the row, different from column to column."""
    index = pd.MultiIndex.from_product([ids, DAYS], names=['order_book_id', 'date'])
    n = np.arange(len(index), dtype='float64')
    return pd.DataFrame({c: (n * (k + 3)) % 11 + 1 + k for k, c in enumerate(columns)}, index)


PRICES = ['open', 'close', 'high', 'low', 'volume', 'total_turnover', 'num_trades']
HELD = {
    'get_price': _rows(IDS + [INDEX], PRICES),
    'get_factor': _rows(IDS, ['market_cap', 'pe_ratio']),
    'get_style_factor_exposure': _rows(IDS, ['size', 'beta']),
    'index_weights': _rows(IDS, ['weight']),
}


INDUSTRIES = pd.DataFrame(
    {'first_industry_name': ['银行', '房地产', '银行']},
    index=pd.Index(IDS, name='order_book_id'),
)
# The stocks as all_instruments lists them: the second delisted after DAYS,
# the index not listed yet.
INSTRUMENTS = pd.DataFrame(
    {
        'order_book_id': IDS + [INDEX],
        'listed_date': ['2020-01-02', '2021-03-04', '2020-01-02', '2999-12-31'],
        'de_listed_date': ['0000-00-00', '2024-03-01', '0000-00-00', '0000-00-00'],
    }
)
# The index's members on each day: the third stock joins on the fourth day.
MEMBERS = {d: IDS[:2] + IDS[2:] * (k >= 3) for k, d in enumerate(DAYS)}


def _day(date):
    # The days corvel passes back are plain ones: a zoned stamp here would
    # fail the comparisons with DAYS.
    return pd.Timestamp(str(date) if isinstance(date, int) else date)


class Client:
    """The documented calls the entry points below make, over HELD.  The
    frames of the call ``reshaped`` go through ``reshape(frame, asked)``
    (asked: the names the caller asked for, None for all); ``asked`` records
    the names of that call's first request, ``reshaped_frames`` counts
    them.  Each day answered (a single day, a day of a calendar, a key of
    index members) is written by ``day``, and calendars are put in order by
    ``calendar`` (a list of days -> the list answered)."""

    def __init__(self, reshaped=None, reshape=None, day=None, calendar=None):
        self.reshaped, self.reshape = reshaped, reshape
        self.asked, self.reshaped_frames = None, 0
        self.day = day or (lambda d: d)
        self.calendar = calendar or (lambda days: days)
        self.client = types.SimpleNamespace(get_client=lambda: Internal(self))

    def _frame(self, call, ids, start, end, names):
        held = HELD[call]
        dates = held.index.get_level_values('date')
        keep = held.index.get_level_values('order_book_id').isin(ids)
        keep &= (dates >= _day(start)) & (dates <= _day(end))
        if names is not None:
            names = list(dict.fromkeys([names] if isinstance(names, str) else names))
        rows = held.loc[keep, held.columns if names is None else names]
        if not len(rows):
            return None
        if call != self.reshaped:
            return rows.copy()
        if not self.reshaped_frames:
            self.asked = names
        self.reshaped_frames += 1
        return self.reshape(rows.copy(), names)

    # calendar
    def get_trading_dates(self, start_date, end_date, market='cn'):
        days = [d for d in DAYS if _day(start_date) <= d <= _day(end_date)]
        return self.calendar([self.day(d) for d in days])

    def get_latest_trading_date(self, market='cn'):
        return self.day(DAYS[-1])

    def get_previous_trading_date(self, date, n=1, market='cn'):
        return self.day(DAYS[max(DAYS.searchsorted(_day(date)) - n, 0)])

    def get_next_trading_date(self, date, n=1, market='cn'):
        at = DAYS.searchsorted(_day(date), side='right') + n - 1
        return self.day(DAYS[min(at, len(DAYS) - 1)])

    def trading_date_offset(self, date, n, market='cn'):
        return self.day(DAYS[0])

    # instruments
    def all_instruments(self, type=None, date=None, market='cn'):
        table = INSTRUMENTS.copy()
        if self.reshaped != 'all_instruments':
            return table
        self.reshaped_frames += 1
        return self.reshape(table, None)

    def index_components(
        self, order_book_id, date=None, start_date=None, end_date=None, market='cn'
    ):
        if start_date is None:
            return list(MEMBERS[max(d for d in DAYS if d <= _day(date))])
        start, end = _day(start_date), _day(end_date)
        return {self.day(d): list(m) for d, m in MEMBERS.items() if start <= d <= end} or None

    def get_instrument_industry(self, order_book_ids, source='citics_2019', date=None):
        found = INDUSTRIES.loc[[i for i in INDUSTRIES.index if i in set(order_book_ids)]]
        if self.reshaped != 'get_instrument_industry':
            return found.copy()
        self.reshaped_frames += 1
        return self.reshape(found.copy(), None)

    def instruments(self, order_book_ids, market='cn'):
        def record(i):
            kind = 'INDX' if i == INDEX else 'CS'
            return types.SimpleNamespace(listed_date='2020-01-02', type=kind, symbol=i)

        if isinstance(order_book_ids, str):
            return record(order_book_ids)
        return [record(i) for i in order_book_ids]

    # frames
    def get_price(
        self,
        order_book_ids,
        start_date=None,
        end_date=None,
        frequency='1d',
        fields=None,
        adjust_type='post',
        expect_df=False,
        market='cn',
    ):
        ids = [order_book_ids] if isinstance(order_book_ids, str) else list(order_book_ids)
        if not expect_df:
            # the end-date probe and the frame of dates x ids
            rows = HELD['get_price'][fields]
            if isinstance(order_book_ids, str):
                return rows.loc[order_book_ids]
            wide = rows.unstack('order_book_id').reindex(columns=ids)
            if self.reshaped != 'get_price, dates x ids':
                return wide
            self.reshaped_frames += 1
            return self.reshape(wide, None)
        return self._frame('get_price', ids, start_date, end_date, fields)

    def get_factor(
        self,
        order_book_ids,
        factor,
        start_date=None,
        end_date=None,
        universe=None,
        expect_df=True,
        market='cn',
    ):
        return self._frame('get_factor', order_book_ids, start_date, end_date, factor)

    def get_style_factor_exposure(
        self, order_book_ids, start_date, end_date, factors=None, market='cn'
    ):
        return self._frame(
            'get_style_factor_exposure', order_book_ids, start_date, end_date, factors
        )

    def index_weights(self, order_book_id, date=None, start_date=None, end_date=None, market='cn'):
        return self._frame('index_weights', IDS, start_date, end_date, ['weight'])


class Internal:
    """``client.get_client()``: the days each stock is ST or suspended (the
    second stock is ST on every day, the third suspended), each stock's list
    of days written by the client's reshape when it reshapes that query."""

    def __init__(self, client):
        self.c = client

    def execute(self, name, order_book_ids, start, end):
        flagged = {'get_st_days': IDS[1], 'get_suspended_days': IDS[2]}[name]
        days = {i: [int(start)] if i == flagged else [] for i in order_book_ids}
        if self.c.reshaped != name:
            return days
        self.c.reshaped_frames += 1
        return {i: self.c.reshape(d, None) for i, d in days.items()}


@pytest.fixture
def serve(monkeypatch):
    """serve(client): make ``client`` the data client of every module below
    (the industry operators import the module brisol), with an empty engine
    cache."""

    def install(client):
        for module in (fennox, halvern, pelvorn, sorvane, tellurin):
            monkeypatch.setattr(module, 'brisol', client)
        monkeypatch.setitem(sys.modules, 'brisol', client)
        monkeypatch.setattr(CachedHalvern, 'cache', {})
        monkeypatch.setattr(CachedHalvern, 'initialized', False)
        monkeypatch.setattr(CachedHalvern, '_cache_market', None)
        monkeypatch.setattr(CachedHalvern, '_cache_ids', None)
        monkeypatch.setattr(CachedHalvern, '_cache_dates', None)
        return client

    return install


close, pe = Factor('close'), Factor('pe_ratio')


def factor_frame():
    values = np.arange(len(DAYS) * len(IDS), dtype='float64').reshape(len(DAYS), -1) % 5
    return pd.DataFrame(values, index=DAYS, columns=IDS)


def step(analyser):
    analyser.step_name = 's'
    return analyser


def cached_init():
    CachedHalvern.init(IDS, DAYS[0], DAYS[-1], leaves=['close', 'pe_ratio'])
    return {k: CachedHalvern.cache[k] for k in ('close', 'pe_ratio')}


def daily_returns():
    engine = sorvane.FactorSorvane()
    engine.append(('q', QuantileReturnAnalysis(quantile=2)))
    result = engine.analysis(factor_frame().iloc[1:5], 'daily', periods=[1])
    return result['q'].quantile_returns


# Each entry point that reads a frame of the client: (the call it asks, how
# a frame missing a column asked for is taken, what it gives).
ENTRIES = {
    'execute_factor, a price': (
        'get_price',
        'refused',
        lambda: execute_factor(close, IDS, DAYS[1], DAYS[-2]),
    ),
    'execute_factor, a stored factor': (
        'get_factor',
        'refused',
        lambda: execute_factor(pe, IDS, DAYS[1], DAYS[-2]),
    ),
    'execute_factor, a stored factor in a tree': (
        'get_factor',
        'refused',
        lambda: execute_factor(close / pe, IDS, DAYS[1], DAYS[-2]),
    ),
    'execute_factor, a price in a universe': (
        'get_price',
        'refused',
        lambda: execute_factor(close, IDS, DAYS[1], DAYS[-2], universe=INDEX),
    ),
    'execute_factor, a stored factor in a universe': (
        'get_factor',
        'refused',
        lambda: execute_factor(pe, IDS, DAYS[1], DAYS[-2], universe=INDEX),
    ),
    'execute_factor, industry neutralised': (
        'get_price',
        'refused',
        lambda: execute_factor(INDUSTRY_NEUTRALIZE(close), IDS, DAYS[1], DAYS[-2]),
    ),
    'CachedHalvern.init, prices': ('get_price', 'refused', cached_init),
    'CachedHalvern.init, stored factors': ('get_factor', 'left out', cached_init),
    'Pelvorn.get_close_price': (
        'get_price',
        'refused',
        lambda: Pelvorn.get_close_price(IDS, DAYS[0], DAYS[-1]),
    ),
    'Pelvorn.get_style_factor': (
        'get_style_factor_exposure',
        'refused',
        lambda: Pelvorn.get_style_factor(IDS, DAYS[3], ['beta', 'size']),
    ),
    'Pelvorn.get_market_cap': (
        'get_factor',
        'refused',
        lambda: Pelvorn.get_market_cap(IDS, DAYS[3]),
    ),
    'sorvane, the daily returns': ('get_price', 'refused', daily_returns),
    'sorvane, the benchmark': (
        'get_price',
        'refused',
        lambda: (
            step(QuantileReturnAnalysis(quantile=2, benchmark=INDEX))
            .analysis(factor_frame(), factor_frame() / 100, [1], market='cn')
            .benchmark_return
        ),
    ),
    'sorvane, the index weights': (
        'index_weights',
        'refused',
        lambda: (
            step(QuantileReturnAnalysis(quantile=2, index_weight=INDEX))
            .analysis(factor_frame(), factor_frame() / 100, [1], market='cn')
            .quantile_weighted_returns
        ),
    ),
    'sorvane, the style neutralisation': (
        'get_style_factor_exposure',
        'refused',
        lambda: Neutralization(industry=None, style_factors=['size', 'beta']).process(
            factor_frame()
        ),
    ),
    'sorvane, the style of the quantiles': (
        'get_style_factor_exposure',
        'all',
        lambda: (
            step(QuantileStyleAnalysis(quantile=2))
            .analysis(factor_frame(), None, [1], market='cn')
            .quantile_exposure
        ),
    ),
}


def _with_dates(frame, write):
    """The frame with each day of its date level written by ``write``."""
    index = frame.index
    dates = pd.Index([write(d) for d in index.get_level_values('date')])
    ids = index.get_level_values('order_book_id')
    return frame.set_axis(pd.MultiIndex.from_arrays([ids, dates], names=index.names))


def _day_int(d):
    return d.year * 10000 + d.month * 100 + d.day


def _with_date_level(frame, change):
    """The frame with its date level (a DatetimeIndex) changed by ``change``."""
    level = frame.index.levels[1]
    return frame.set_axis(frame.index.set_levels(change(level), level='date'))


def _mixed(d):
    # the first day of DAYS (the 2nd) a Timestamp, the next an integer, ...
    return d if d.day % 2 == 0 else _day_int(d)


AT_THE_CLOSE = pd.Timedelta(hours=15)
ZONES = ['Asia/Shanghai', 'UTC', 'America/New_York']

# Frames as a client may write them: (frame, names asked) -> frame.
FORMS = {
    'dates as text': lambda f, asked: _with_dates(f, lambda d: d.strftime('%Y-%m-%d')),
    'dates as datetime.date': lambda f, asked: _with_dates(f, lambda d: d.date()),
    'dates as yyyymmdd integers': lambda f, asked: _with_dates(f, _day_int),
    'dates as Timestamps in seconds': lambda f, asked: f.set_axis(
        f.index.set_levels(f.index.levels[1].as_unit('s'), level='date')
    ),
    **{
        'dates zoned ' + zone: (
            lambda f, asked, zone=zone: _with_date_level(f, lambda d: d.tz_localize(zone))
        )
        for zone in ZONES
    },
    'dates stamped at the close': lambda f, asked: _with_date_level(f, lambda d: d + AT_THE_CLOSE),
    'dates zoned and stamped at the close': lambda f, asked: _with_date_level(
        f, lambda d: (d + AT_THE_CLOSE).tz_localize('Asia/Shanghai')
    ),
    'dates mixing Timestamps and yyyymmdd integers': lambda f, asked: _with_dates(f, _mixed),
    'dates first': lambda f, asked: f.swaplevel().sort_index(),
    # (all columns asked for: none beyond)
    'columns beyond those asked': lambda f, asked: (
        f if asked is None else f.assign(extra=np.arange(len(f)) % 3 - 1.0, label='not asked for')
    ),
}


def served_both_ways(serve, client, run):
    """(what ``run`` gives served by ``client``, what it gives served by the
    plain client); the reshaped call of ``client`` was made."""
    serve(Client())
    want = run()
    serve(client)
    got = run()
    assert client.reshaped is None or client.reshaped_frames
    return got, want


def _same(got, want):
    if isinstance(want, dict):
        assert sorted(got) == sorted(want)
        for k in want:
            _same(got[k], want[k])
    elif isinstance(want, pd.DataFrame):
        pd.testing.assert_frame_equal(got, want, check_exact=True)
    elif isinstance(want, pd.Series):
        pd.testing.assert_series_equal(got, want, check_exact=True)
    else:
        np.testing.assert_array_equal(got, want)


@pytest.mark.filterwarnings('ignore::UserWarning')
@pytest.mark.parametrize('form', FORMS)
@pytest.mark.parametrize('entry', ENTRIES)
def test_each_form_of_frame_gives_what_the_plain_frame_gives(serve, entry, form):
    call, _, run = ENTRIES[entry]
    _same(*served_both_ways(serve, Client(call, FORMS[form]), run))


@pytest.mark.parametrize(
    'form',
    [
        'dates as text',
        'dates as datetime.date',
        'dates as yyyymmdd integers',
        'dates as Timestamps in seconds',
        'dates zoned Asia/Shanghai',
        'dates zoned America/New_York',
        'dates stamped at the close',
        'dates mixing Timestamps and yyyymmdd integers',
        'newest first',
    ],
)
def test_the_dates_of_a_frame_of_dates_by_ids(serve, form):
    serve(Client())
    want = Pelvorn.get_price_change_rate(IDS, DAYS[2], DAYS[-1])
    write = {
        'dates as text': lambda d: d.strftime('%Y-%m-%d'),
        'dates as datetime.date': lambda d: d.date(),
        'dates as yyyymmdd integers': _day_int,
        'dates as Timestamps in seconds': lambda d: d.as_unit('s'),
        'dates zoned Asia/Shanghai': lambda d: d.tz_localize('Asia/Shanghai'),
        'dates zoned America/New_York': lambda d: d.tz_localize('America/New_York'),
        'dates stamped at the close': lambda d: d + AT_THE_CLOSE,
        'dates mixing Timestamps and yyyymmdd integers': _mixed,
        'newest first': lambda d: d,
    }[form]

    def reshape(f, asked):
        f = f.iloc[::-1] if form == 'newest first' else f
        return f.set_axis(pd.Index([write(d) for d in f.index], name='date'))

    client = serve(Client('get_price, dates x ids', reshape))
    pd.testing.assert_frame_equal(Pelvorn.get_price_change_rate(IDS, DAYS[2], DAYS[-1]), want)
    assert client.reshaped_frames


def test_a_day_repeated_in_a_frame_of_dates_by_ids_is_refused(serve):
    def reshape(f, asked):
        # the third day also stamped at the close
        again = f.iloc[[2]].set_axis([f.index[2] + AT_THE_CLOSE])
        return pd.concat([f, again])

    serve(Client('get_price, dates x ids', reshape))
    with pytest.raises(ValueError) as refused:
        Pelvorn.get_price_change_rate(IDS, DAYS[2], DAYS[-1])
    assert str(refused.value) == (
        "the data client's get_price answered more than one row for '2024-01-04'"
    )


# Days as a client may answer them, in its calendars, as single days and as
# the keys of index members: (calendar order, each day) -> the answer.
DAY_FORMS = {
    **{'zoned ' + zone: (None, lambda d, zone=zone: d.tz_localize(zone)) for zone in ZONES},
    'stamped at the close': (None, lambda d: d + AT_THE_CLOSE),
    'zoned and stamped at the close': (
        None,
        lambda d: (d + AT_THE_CLOSE).tz_localize('America/New_York'),
    ),
    'mixing Timestamps and yyyymmdd integers': (None, _mixed),
    'newest first': (lambda days: days[::-1], None),
    'newest first, mixing Timestamps and yyyymmdd integers': (lambda days: days[::-1], _mixed),
}

DAY_ENTRIES = {
    **{e: ENTRIES[e][2] for e in ENTRIES},
    'Pelvorn.get_trading_dates': lambda: Pelvorn.get_trading_dates(DAYS[1], DAYS[-1]),
    'Pelvorn.get_price_change_rate': lambda: Pelvorn.get_price_change_rate(IDS, DAYS[2], DAYS[-1]),
    'execute_factor, a window': lambda: execute_factor(MA(close, 2), IDS, DAYS[2], DAYS[-1]),
}


@pytest.mark.filterwarnings('ignore::UserWarning')
@pytest.mark.parametrize('form', DAY_FORMS)
@pytest.mark.parametrize('entry', DAY_ENTRIES)
def test_each_form_of_day_gives_what_plain_days_give(serve, entry, form):
    run = DAY_ENTRIES[entry]
    calendar, day = DAY_FORMS[form]
    _same(*served_both_ways(serve, Client(day=day, calendar=calendar), run))


@pytest.mark.parametrize('zone', ZONES + ['Pacific/Kiritimati'])
@pytest.mark.parametrize('factor', [close, pe, MA(close, 2)], ids=str)
def test_a_zoned_range_is_taken_as_its_days_in_its_zone(serve, zone, factor):
    serve(Client())
    want = execute_factor(factor, IDS, DAYS[2], DAYS[-2])
    start, end = (d.tz_localize(zone) for d in (DAYS[2], DAYS[-2]))
    _same(execute_factor(factor, IDS, start, end), want)
    # a zoned stamp's time of day does not move its day out of the range
    start, end = ((d + AT_THE_CLOSE).tz_localize(zone) for d in (DAYS[2], DAYS[-2]))
    _same(execute_factor(factor, IDS, start, end), want)


def test_only_the_style_factors_asked_for_are_regressed_on(serve):
    # a client's exposures with one more numeric column than asked: the
    # neutralised values are those of the two asked for
    serve(Client())
    want = Neutralization(industry=None, style_factors=['size', 'beta']).process(factor_frame())
    extra = FORMS['columns beyond those asked']
    serve(
        Client('get_style_factor_exposure', lambda f, asked: extra(f, asked).drop(columns='label'))
    )
    pd.testing.assert_frame_equal(
        Neutralization(industry=None, style_factors=['size', 'beta']).process(factor_frame()), want
    )
    got = Pelvorn.get_style_factor(IDS, DAYS[3], ['beta', 'size'])
    assert list(got.columns) == ['beta', 'size']


FORM_EXPECTED = 'a DataFrame with the two-level row index (order_book_id, date)'


def _expected_form(asked, missing):
    if missing == 'all':
        return FORM_EXPECTED
    among = 'columns among' if missing == 'left out' else 'the columns'
    return '{} and {} {!r}'.format(FORM_EXPECTED, among, asked)


@pytest.mark.parametrize('entry', ENTRIES)
def test_a_flat_frame_is_refused_naming_the_call_and_the_form(serve, entry):
    call, missing, run = ENTRIES[entry]
    client = serve(Client(call, lambda f, asked: f.reset_index()))
    with pytest.raises(ValueError) as refused:
        run()
    message = (
        "the data client's {} answered a frame whose row index has the levels [None], not {} "
        '(order_book_id and date are columns of the answer: they belong in its row index)'
    ).format(call, _expected_form(client.asked, missing))
    assert str(refused.value) == message


@pytest.mark.parametrize(
    'entry',
    ['Pelvorn.get_close_price', 'execute_factor, a stored factor', 'sorvane, the index weights'],
)
@pytest.mark.parametrize(
    'answer, got',
    [
        (lambda f: f['weight' if 'weight' in f else f.columns[0]], 'an object of type Series'),
        (lambda f: f.droplevel('date'), "a frame whose row index has the levels ['order_book_id']"),
        (
            lambda f: f.rename_axis(['order_book_id', 'day']),
            "a frame whose row index has the levels ['order_book_id', 'day']",
        ),
    ],
)
def test_another_shape_is_refused_naming_the_call_and_the_form(serve, entry, answer, got):
    call, missing, run = ENTRIES[entry]
    client = serve(Client(call, lambda f, asked: answer(f)))
    with pytest.raises(ValueError) as refused:
        run()
    assert str(refused.value) == "the data client's {} answered {}, not {}".format(
        call, got, _expected_form(client.asked, missing)
    )


@pytest.mark.parametrize('entry', [e for e in ENTRIES if ENTRIES[e][1] == 'refused'])
def test_a_missing_column_asked_for_is_named(serve, entry):
    call, _, run = ENTRIES[entry]
    client = serve(Client(call, lambda f, asked: f.drop(columns=asked[0])))
    with pytest.raises(ValueError) as refused:
        run()
    asked = client.asked
    assert str(refused.value) == (
        "the data client's {} answered a frame without the column {!r} asked for "
        '(its columns: {!r})'.format(call, asked[0], asked[1:])
    )


def test_a_stored_factor_the_client_leaves_out_is_not_available(serve):
    # CachedHalvern asks for several names at once: a client leaves out those
    # it does not know, and only those are missing from the cache
    serve(Client('get_factor', lambda f, asked: f.drop(columns='pe_ratio')))
    CachedHalvern.init(IDS, DAYS[0], DAYS[-1], leaves=['close', 'pe_ratio', 'market_cap'])
    assert 'market_cap' in CachedHalvern.cache and 'pe_ratio' not in CachedHalvern.cache


def test_a_column_held_twice_is_refused(serve):
    twice = lambda f, asked: pd.concat([f, f[['close']]], axis=1)  # noqa: E731
    serve(Client('get_price', twice))
    with pytest.raises(
        ValueError,
        match=r"^the data client's get_price answered a frame with more than one column 'close'$",
    ):
        Pelvorn.get_close_price(IDS, DAYS[0], DAYS[-1])


@pytest.mark.parametrize(
    'level, message',
    [
        (
            lambda d: 20240230 if d == DAYS[2] else _day_int(d),
            'a frame whose date level holds 20240230, which is not a date: integer dates are '
            'read as yyyymmdd',
        ),
        (
            lambda d: 'soon' if d == DAYS[2] else d.strftime('%Y-%m-%d'),
            "a frame whose date level holds ['2024-01-02', '2024-01-03', '2024-01-05', ...], "
            'which is not a collection of dates',
        ),
        (
            lambda d: float(_day_int(d)),
            'a frame whose date level holds 20240102.0, which is not a date: a number is read '
            'as a date only as a yyyymmdd integer',
        ),
    ],
)
def test_a_date_level_of_no_dates_is_refused(serve, level, message):
    serve(Client('get_price', lambda f, asked: _with_dates(f, level)))
    with pytest.raises(ValueError) as refused:
        Pelvorn.get_close_price(IDS, DAYS[0], DAYS[-1])
    assert str(refused.value) == "the data client's get_price answered " + message


# ---------------------------------------------------------------------------
# yyyymmdd integers wherever the client answers a day or days


def answering(value):
    return lambda *args, **kwargs: value


def recording(monkeypatch, **answers):
    """A client of the small market whose calls named answer as given."""
    client = Client()
    for name, value in answers.items():
        setattr(client, name, answering(value))
    for module in (fennox, halvern, pelvorn):
        monkeypatch.setattr(module, 'brisol', client)
    return client


CALENDAR = pd.DatetimeIndex(['2024-01-02', '2024-01-03', '2024-02-29', '2000-02-29'])
INTS = [20240102, 20240103, 20240229, 20000229]


@pytest.mark.parametrize(
    'answer',
    [
        INTS,
        tuple(np.int64(i) for i in INTS),
        [np.uint32(i) for i in INTS],
        np.array(INTS, dtype='int32'),
        np.array(INTS, dtype='uint64'),
        pd.Index(INTS),
        pd.Series(INTS, dtype='Int64'),
        pd.Index(INTS, dtype=object),
    ],
    ids=lambda a: type(a).__name__ + ('' if not hasattr(a, 'dtype') else ' of ' + str(a.dtype)),
)
def test_a_calendar_of_yyyymmdd_integers(monkeypatch, answer):
    recording(monkeypatch, get_trading_dates=answer)
    got = Pelvorn.get_trading_dates('2000-01-01', '2024-12-31')
    # (a calendar is read in calendar order)
    pd.testing.assert_index_equal(got, CALENDAR.sort_values().as_unit('ns'), check_names=False)


@pytest.mark.parametrize(
    'listed', [20240102, np.int64(20240102), np.uint32(20240102), np.int32(20240102)]
)
@pytest.mark.parametrize('days, new', [(179, True), (180, False)])
def test_a_day_as_a_yyyymmdd_integer(monkeypatch, listed, days, new):
    recording(monkeypatch, instruments=types.SimpleNamespace(listed_date=listed))
    assert Pelvorn.is_new_stock(IDS[0], pd.Timestamp('2024-01-02') + pd.Timedelta(days=days)) is new


@pytest.mark.parametrize(
    'value',
    [20240230, 20241301, 20240100, 19000229, 2024010, 240102, 202401020, 0, -20240102, 2**70],
)
def test_an_integer_that_names_no_day_is_refused(monkeypatch, value):
    why = 'which is not a date: integer dates are read as yyyymmdd'
    recording(monkeypatch, instruments=types.SimpleNamespace(listed_date=value))
    with pytest.raises(ValueError) as refused:
        Pelvorn.is_new_stock(IDS[0], pd.Timestamp('2024-06-28'))
    assert str(refused.value) == "the data client's instruments answered {}, {}".format(value, why)
    recording(monkeypatch, get_trading_dates=[20240102, value])
    with pytest.raises(ValueError) as refused:
        Pelvorn.get_trading_dates('2024-01-01', '2024-12-31')
    if value == 2**70:  # more than any date: not an integer numpy holds
        assert str(refused.value).startswith(
            "the data client's get_trading_dates answered [20240102, {}], which is not a "
            'collection of dates'.format(value)
        )
    else:
        assert str(refused.value) == (
            "the data client's get_trading_dates answered dates holding {}, {}".format(value, why)
        )


@pytest.mark.parametrize('value', [20240102.0, np.float32(20240102), 1.5])
def test_another_number_is_refused(monkeypatch, value):
    why = 'which is not a date: a number is read as a date only as a yyyymmdd integer'
    recording(monkeypatch, get_latest_trading_date=value)
    with pytest.raises(ValueError) as refused:
        execute_factor(close, IDS, '2024-01-02', '2024-01-05')
    shown = repr(float(value))
    assert str(refused.value) == (
        "the data client's get_latest_trading_date answered {}, {}".format(shown, why)
    )
    recording(monkeypatch, get_trading_dates=np.array([value]))
    with pytest.raises(ValueError) as refused:
        Pelvorn.get_trading_dates('2024-01-01', '2024-12-31')
    assert str(refused.value) == (
        "the data client's get_trading_dates answered dates holding {}, {}".format(shown, why)
    )


def test_no_date_and_dates_that_are_not_numbers_read_as_before(monkeypatch):
    recording(monkeypatch, get_trading_dates=[dt.date(2024, 1, 2), '2024-01-03', np.nan])
    got = Pelvorn.get_trading_dates('2024-01-01', '2024-12-31')
    assert list(got[:2]) == [pd.Timestamp('2024-01-02'), pd.Timestamp('2024-01-03')]
    assert got[2] is pd.NaT
    recording(monkeypatch, get_trading_dates=[])
    assert len(Pelvorn.get_trading_dates('2024-01-01', '2024-12-31')) == 0
    recording(monkeypatch, get_trading_dates=[True])
    with pytest.raises(ValueError, match=re.escape('answered [True], which is not a collection')):
        Pelvorn.get_trading_dates('2024-01-01', '2024-12-31')


# ---------------------------------------------------------------------------
# Repeated rows, flat industries and the other answers read alike


def _repeating(row, write, seen):
    """A reshape appending the frame's row ``row`` again (its day written by
    ``write``), noting in ``seen`` the (id, day) repeated."""

    def reshape(f, asked):
        i, d = f.index[row]
        seen.append((i, d.strftime('%Y-%m-%d')))
        again = f.iloc[[row]]
        if write is None:
            return pd.concat([f, again])
        return pd.concat([_with_dates(f, lambda d: d), _with_dates(again, write)])

    return reshape


@pytest.mark.parametrize(
    'write',
    [None, lambda d: d + AT_THE_CLOSE, _day_int],
    ids=['the same row twice', 'the same day at the close', 'the same day as an integer'],
)
@pytest.mark.parametrize('entry', ENTRIES)
def test_repeated_rows_are_refused_naming_the_first(serve, entry, write):
    call, _, run = ENTRIES[entry]
    seen = []
    serve(Client(call, _repeating(1, write, seen)))
    with pytest.raises(ValueError) as refused:
        run()
    assert str(refused.value) == (
        "the data client's {} answered more than one row for {!r}".format(call, seen[0])
    )


def test_the_repeated_row_named_is_the_first_one(serve):
    def reshape(f, asked):
        # rows out of order, the fourth repeating the second
        f = f.iloc[[2, 0, 1, 0, 1, 1]]
        return f

    serve(Client('get_price', reshape))
    with pytest.raises(ValueError) as refused:
        Pelvorn.get_close_price(IDS, DAYS[0], DAYS[-1])
    assert str(refused.value) == (
        "the data client's get_price answered more than one row for ('000001.XSHE', '2024-01-02')"
    )


def test_a_day_named_twice_as_keys_of_index_members_is_refused(serve):
    class Twice(Client):
        def index_components(self, *args, **kwargs):
            members = super().index_components(*args, **kwargs)
            members[_day_int(DAYS[3])] = list(IDS)
            return members

    serve(Twice())
    with pytest.raises(ValueError) as refused:
        execute_factor(close, IDS, DAYS[1], DAYS[-2], universe=INDEX)
    assert str(refused.value) == (
        "the data client's index_components answered two keys for the day 2024-01-05: "
        "Timestamp('2024-01-05 00:00:00') and 20240105"
    )


# get_instrument_industry as a client may answer it: frame -> frame.
INDUSTRY_FORMS = {
    'ids as a column': lambda f, asked: f.reset_index(),
    'ids as a column, labelled otherwise': lambda f, asked: f.reset_index().set_axis(
        [7, 3, 5][: len(f)]
    ),
    'ids as a column among others': lambda f, asked: f.reset_index().assign(code='CI01'),
    'ids as an unnamed index': lambda f, asked: f.rename_axis(None),
}


INDUSTRY_ENTRIES = {
    'INDUSTRY_NEUTRALIZE': lambda: execute_factor(
        INDUSTRY_NEUTRALIZE(close), IDS, DAYS[1], DAYS[-2]
    ),
    'Pelvorn.get_industry_tag': lambda: Pelvorn().get_industry_tag(IDS, DAYS[3]),
}


@pytest.mark.parametrize('form', INDUSTRY_FORMS)
@pytest.mark.parametrize('entry', INDUSTRY_ENTRIES)
def test_each_form_of_industries_gives_what_the_indexed_frame_gives(serve, entry, form):
    run = INDUSTRY_ENTRIES[entry]
    got, want = served_both_ways(
        serve, Client('get_instrument_industry', INDUSTRY_FORMS[form]), run
    )
    if isinstance(want, pd.Series):
        # the Series of the client's column, by id
        pd.testing.assert_series_equal(got, want, check_names=False, check_index_type=False)
        assert list(got.index) == list(want.index)
    else:
        _same(got, want)


INDUSTRY_FORM = (
    'a DataFrame indexed by order_book_id (or with a column order_book_id) and the column '
    "'first_industry_name'"
)


@pytest.mark.parametrize(
    'answer, why',
    [
        (
            lambda f: f.reset_index(drop=True),
            'a frame whose row index holds no order_book_id: [0, 1, 2], not ' + INDUSTRY_FORM,
        ),
        (
            lambda f: f['first_industry_name'],
            'an object of type Series, not ' + INDUSTRY_FORM,
        ),
        (
            lambda f: f.rename(columns={'first_industry_name': 'name'}),
            "a frame without the column 'first_industry_name' asked for (its columns: ['name'])",
        ),
        (
            lambda f: pd.concat([f, f.iloc[[1]]]),
            "more than one row for '000002.XSHE'",
        ),
        (
            lambda f: pd.concat([f, f.iloc[[0]]]).reset_index(),
            "more than one row for '000001.XSHE'",
        ),
    ],
    ids=['ids nowhere', 'a Series', 'no such column', 'an id twice', 'an id twice, flat'],
)
@pytest.mark.parametrize('entry', INDUSTRY_ENTRIES)
def test_industries_of_another_shape_are_refused_naming_the_call(serve, entry, answer, why):
    serve(Client('get_instrument_industry', lambda f, asked: answer(f)))
    with pytest.raises(ValueError) as refused:
        INDUSTRY_ENTRIES[entry]()
    assert str(refused.value) == "the data client's get_instrument_industry answered " + why


# The days of get_st_days and get_suspended_days as a client may answer
# them: a stock's list of days -> its entry.
DAYS_ANSWERS = {
    'numpy arrays': lambda days, asked: np.array(days, dtype='int64'),
    'tuples': lambda days, asked: tuple(days),
    'Index': lambda days, asked: pd.Index(days, dtype='int64'),
    'sets': lambda days, asked: set(days),
}


@pytest.mark.parametrize('call', ['get_st_days', 'get_suspended_days'])
@pytest.mark.parametrize('form', DAYS_ANSWERS)
def test_each_form_of_flag_days_gives_what_lists_give(serve, call, form):
    flags = Pelvorn.is_st_stock if call == 'get_st_days' else Pelvorn.is_suspended
    ids = IDS + IDS[1:2]
    got, want = served_both_ways(
        serve, Client(call, DAYS_ANSWERS[form]), lambda: flags(ids, DAYS[3])
    )
    np.testing.assert_array_equal(got, want)
    assert got.dtype == bool
    flagged = [False, True, False, True] if call == 'get_st_days' else [False, False, True, False]
    assert list(got) == flagged


def analysed():
    result = tellurin.factor_analysis(
        factor_frame(), Pelvorn(), 1, 'D', quantile=2, include_st=True, neutralization=None
    )
    return result._asdict()


def _listing_dates(write):
    """A reshape of all_instruments' frame writing each of its dates (a text)
    by ``write``."""

    def reshape(f, asked):
        for column in ('listed_date', 'de_listed_date'):
            f[column] = [write(text) for text in f[column]]
        return f

    return reshape


def _as_timestamp(text):
    return pd.NaT if text in ('0000-00-00', '2999-12-31') else pd.Timestamp(text)


# all_instruments' dates as a client may write them: 'YYYY-MM-DD' -> value.
LISTING_FORMS = {
    'Timestamps, NaT for none': _as_timestamp,
    'zoned Timestamps': lambda text: _as_timestamp(text).tz_localize('Asia/Shanghai'),
    'Timestamps at the close': lambda text: _as_timestamp(text) + AT_THE_CLOSE,
    'yyyymmdd integers': lambda text: int(text.replace('-', '')),
    'datetime.date, None for none': lambda text: (
        None if text in ('0000-00-00', '2999-12-31') else dt.date.fromisoformat(text)
    ),
    'yyyymmdd integers and texts': lambda text: (
        text if text.startswith('2020') else int(text.replace('-', ''))
    ),
}


@pytest.mark.parametrize('form', LISTING_FORMS)
def test_each_form_of_listing_dates_gives_what_texts_give(serve, form):
    client = Client('all_instruments', _listing_dates(LISTING_FORMS[form]))
    _same(*served_both_ways(serve, client, analysed))


def test_a_listing_that_takes_effect_is_read_in_every_form(serve):
    # the second stock delisted within DAYS: the analysis has too few stocks
    # on its last dates, whichever form the client writes the date in
    delisted = '2024-01-09'
    for write in [lambda text: text, *LISTING_FORMS.values()]:

        def reshape(f, asked, write=write):
            f.loc[1, 'de_listed_date'] = delisted
            return _listing_dates(write)(f, asked)

        serve(Client('all_instruments', reshape))
        with pytest.raises(CorvelUserException, match='too few stocks on 2024-01-09'):
            analysed()


@pytest.mark.parametrize(
    'answer, message',
    [
        (
            lambda f: f.assign(listed_date=['2020-01-02', 'soon', '2020-01-02', '2999-12-31']),
            "answered 'soon' in its column 'listed_date', which is not a date",
        ),
        (
            lambda f: f.assign(de_listed_date=[0, 20240230, 0, 0]),
            "answered 20240230 in its column 'de_listed_date', which is not a date",
        ),
        (
            lambda f: f.drop(columns='de_listed_date'),
            "answered a frame with the columns ['order_book_id', 'listed_date'], not a "
            "DataFrame with the columns ['order_book_id', 'listed_date', 'de_listed_date']",
        ),
        (
            lambda f: f.to_dict('records'),
            'answered an object of type list, not a DataFrame with the columns '
            "['order_book_id', 'listed_date', 'de_listed_date']",
        ),
    ],
    ids=['text', 'integer', 'no such column', 'records'],
)
def test_listing_dates_of_no_day_are_refused_naming_the_call(serve, answer, message):
    serve(Client('all_instruments', lambda f, asked: answer(f)))
    with pytest.raises(ValueError) as refused:
        analysed()
    assert str(refused.value) == "the data client's all_instruments " + message


MINUTES = pd.date_range('2024-01-02 09:31', periods=6, freq='min')


class MinuteBars(Client):
    """A client answering the benchmark's bars by the minute."""

    def get_price(self, order_book_ids, *args, frequency='1d', expect_df=False, **kwargs):
        assert frequency == '1m' and expect_df, frequency
        index = pd.MultiIndex.from_product(
            [[order_book_ids], MINUTES], names=['order_book_id', 'date']
        )
        bars = pd.DataFrame({'close': [10.0, 10.5, 10.2, 10.8, 11.0, 10.9]}, index)
        return bars if self.reshape is None else self.reshape(bars, ['close'])


def test_intraday_bars_keep_their_times_of_day(serve):
    values = np.arange(len(MINUTES) * len(IDS), dtype='float64').reshape(len(MINUTES), -1) % 5
    factor = pd.DataFrame(values, index=MINUTES, columns=IDS)

    def benchmark_return():
        analyser = step(QuantileReturnAnalysis(quantile=2, benchmark=INDEX))
        return analyser.analysis(factor, factor / 100, [1], market='cn').benchmark_return

    serve(MinuteBars())
    want = benchmark_return()
    closes = np.array([10.0, 10.5, 10.2, 10.8, 11.0, 10.9])
    np.testing.assert_allclose(want.to_numpy(), closes / closes[0] - 1, rtol=1e-12)
    # zoned minutes: the same minutes in their own zone
    serve(MinuteBars(reshape=lambda f, asked: _with_date_level(f, _in_shanghai)))
    _same(benchmark_return(), want)


def _in_shanghai(dates):
    return dates.tz_localize('Asia/Shanghai')
