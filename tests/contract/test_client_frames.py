"""The frames a data client answers on (order_book_id, date), and its dates as
yyyymmdd integers, read alike by every entry point that asks for them.

A small client (eight days, three stocks and an index) answers get_price,
get_factor, get_style_factor_exposure and index_weights in a form a test
picks, for one of those calls at a time: the date level as text, as
datetime.date, as yyyymmdd integers or as Timestamps in seconds, the levels in
the other order, columns beyond those asked for.  Each entry point gives what
it gives for the plain frames.  A frame of another shape (its keys as
columns, a Series), a column asked for that is missing, and integers that name
no day are refused naming the client's call."""

import datetime as dt
import re
import types

import numpy as np
import pandas as pd
import pytest

from corvel.analysis import pelvorn, sorvane
from corvel.analysis.pelvorn import Pelvorn
from corvel.analysis.sorvane import Neutralization, QuantileReturnAnalysis, QuantileStyleAnalysis
from corvel.engine_v2 import execute_factor, fennox, halvern
from corvel.engine_v2.halvern import CachedHalvern
from corvel.leaf import Factor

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


def _day(date):
    return pd.Timestamp(str(date) if isinstance(date, int) else date)


class Client:
    """The documented calls the entry points below make, over HELD.  The
    frames of the call ``reshaped`` go through ``reshape(frame, asked)``
    (asked: the names the caller asked for, None for all); ``asked`` records
    the names of that call's first request, ``reshaped_frames`` counts
    them."""

    def __init__(self, reshaped=None, reshape=None):
        self.reshaped, self.reshape = reshaped, reshape
        self.asked, self.reshaped_frames = None, 0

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
        return [d for d in DAYS if _day(start_date) <= d <= _day(end_date)]

    def get_latest_trading_date(self, market='cn'):
        return DAYS[-1]

    def get_previous_trading_date(self, date, n=1, market='cn'):
        return DAYS[max(DAYS.searchsorted(_day(date)) - n, 0)]

    def get_next_trading_date(self, date, n=1, market='cn'):
        return DAYS[min(DAYS.searchsorted(_day(date), side='right') + n - 1, len(DAYS) - 1)]

    def trading_date_offset(self, date, n, market='cn'):
        return DAYS[0]

    # instruments
    def all_instruments(self, type=None, date=None, market='cn'):
        return pd.DataFrame({'order_book_id': IDS})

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


@pytest.fixture
def serve(monkeypatch):
    """serve(client): make ``client`` the data client of every module below,
    with an empty engine cache."""

    def install(client):
        for module in (fennox, halvern, pelvorn, sorvane):
            monkeypatch.setattr(module, 'brisol', client)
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


# Frames as a client may write them: (frame, names asked) -> frame.
FORMS = {
    'dates as text': lambda f, asked: _with_dates(f, lambda d: d.strftime('%Y-%m-%d')),
    'dates as datetime.date': lambda f, asked: _with_dates(f, lambda d: d.date()),
    'dates as yyyymmdd integers': lambda f, asked: _with_dates(f, _day_int),
    'dates as Timestamps in seconds': lambda f, asked: f.set_axis(
        f.index.set_levels(f.index.levels[1].as_unit('s'), level='date')
    ),
    'dates first': lambda f, asked: f.swaplevel().sort_index(),
    # (all columns asked for: none beyond)
    'columns beyond those asked': lambda f, asked: (
        f if asked is None else f.assign(extra=np.arange(len(f)) % 3 - 1.0, label='not asked for')
    ),
}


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
    serve(Client())
    want = run()
    client = serve(Client(call, FORMS[form]))
    got = run()
    assert client.reshaped_frames
    _same(got, want)


@pytest.mark.parametrize('form', [f for f in FORMS if f.startswith('dates as')])
def test_the_dates_of_a_frame_of_dates_by_ids(serve, form):
    serve(Client())
    want = Pelvorn.get_price_change_rate(IDS, DAYS[2], DAYS[-1])
    write = {
        'dates as text': lambda d: d.strftime('%Y-%m-%d'),
        'dates as datetime.date': lambda d: d.date(),
        'dates as yyyymmdd integers': _day_int,
        'dates as Timestamps in seconds': lambda d: d.as_unit('s'),
    }[form]
    client = serve(
        Client(
            'get_price, dates x ids',
            lambda f, asked: f.set_axis(pd.Index([write(d) for d in f.index], name='date')),
        )
    )
    pd.testing.assert_frame_equal(Pelvorn.get_price_change_rate(IDS, DAYS[2], DAYS[-1]), want)
    assert client.reshaped_frames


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
    pd.testing.assert_index_equal(got, CALENDAR.as_unit('ns'), check_names=False)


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
