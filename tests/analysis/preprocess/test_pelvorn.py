import datetime as dt
import inspect
import logging

import numpy as np
import pandas as pd
import pytest

import brisol
from corvel.analysis.pelvorn import Pelvorn

A, B, C = '000001.XSHE', '000002.XSHE', '600000.XSHG'
T = pd.Timestamp


def long_frame(columns, ids, dates):
    """The client's (order_book_id, date) frame."""
    index = pd.MultiIndex.from_product(
        [ids, pd.DatetimeIndex(dates)], names=['order_book_id', 'date']
    )
    return pd.DataFrame(columns, index=index)


# ---------------------------------------------------------------------------
# the class itself


def test_class_layout():
    assert Pelvorn.__bases__ == (object,)
    assert Pelvorn.__module__ == 'corvel.analysis.pelvorn'
    members = [
        k for k in vars(Pelvorn) if not k.startswith('__') or k in ('__init__', '__getattr__')
    ]
    assert members == [
        '__init__',
        'get_trading_dates',
        'is_st_stock',
        'get_close_price',
        'is_new_stock',
        'is_suspended',
        'get_industry_tag',
        'get_price_change_rate',
        'get_combined_index_components',
        'get_style_factor',
        'get_market_cap',
        '__getattr__',
    ]
    static = [k for k in members if isinstance(vars(Pelvorn)[k], staticmethod)]
    assert static == members[1:6] + members[7:11]
    assert str(inspect.signature(Pelvorn().get_industry_tag)) == '(order_book_ids, date)'
    assert (
        str(inspect.signature(Pelvorn.get_combined_index_components))
        == '(index_name, start_date, end_date)'
    )
    source = Pelvorn()
    assert vars(source) == {}
    with pytest.raises(TypeError):
        Pelvorn(1)


def test_forwarding_is_for_instances_only():
    source = Pelvorn()
    assert source.index_components is brisol.index_components
    assert source.all_instruments is brisol.all_instruments
    assert source.get_trading_dates == Pelvorn.get_trading_dates  # the facade's own
    with pytest.raises(AttributeError):
        Pelvorn.index_components
    with pytest.raises(AttributeError):
        source.no_such_client_function


def test_forwarding_reads_the_module_at_each_call(recording_client):
    rec = recording_client(index_components=['x'])
    assert Pelvorn().index_components('000300.XSHG', '2020-01-02') == ['x']
    assert rec.calls == [('index_components', ('000300.XSHG', '2020-01-02'), {})]


# ---------------------------------------------------------------------------
# call forms, against a recording client


def test_get_trading_dates_calls(recording_client):
    rec = recording_client(get_trading_dates=[dt.date(2020, 1, 2), '2020-01-03'])
    out = Pelvorn.get_trading_dates('2020-01-01', end='2020-01-05')
    assert rec.calls == [('get_trading_dates', ('2020-01-01', '2020-01-05'), {})]
    assert isinstance(out, pd.DatetimeIndex) and list(out) == [T('2020-01-02'), T('2020-01-03')]


def test_is_st_stock_calls(recording_client):
    rec = recording_client(
        **{
            'execute:get_st_days': {A: [20200110], B: [], C: 0},
            'ensure_date_int': lambda d: 20200110,
        }
    )
    out = Pelvorn.is_st_stock([B, A, C, A], T('2020-01-10'))
    assert rec.calls == [
        ('ensure_date_int', (T('2020-01-10'),), {}),
        ('get_client', (), {}),
        ('execute', ('get_st_days', [B, A, C, A], 20200110, 20200110), {}),
    ]
    assert out.dtype == bool and out.tolist() == [False, True, False, True]
    assert Pelvorn.is_st_stock(A, '2020-01-10').tolist() == [True]
    assert rec.calls[-1] == ('execute', ('get_st_days', [A], 20200110, 20200110), {})
    assert Pelvorn.is_st_stock([], '2020-01-10').dtype == bool
    with pytest.raises(KeyError):
        Pelvorn.is_st_stock(['999999.XSHE'], '2020-01-10')


class _FlagsAnswer(dict):
    """An answer offering flags_for, whose flags differ from its mapping's
    (to tell which was read)."""

    def flags_for(self, ids):
        return np.array([i == B for i in ids]) if ids == [A, B] else None


class _AnyAttribute(dict):
    """An answer answering every attribute (as a mock does): it offers nothing."""

    def __getattr__(self, name):
        return lambda *args: np.array([True, True])


# An answer's flags_for is used where its class offers it and it answers for
# the ids asked; otherwise the answer's mapping is read.
@pytest.mark.parametrize(
    'answer, ids, flags',
    [
        (_FlagsAnswer({A: [1], B: []}), [A, B], [False, True]),
        (_FlagsAnswer({A: [1], B: []}), [B, A], [False, True]),  # flags_for: None
        (_AnyAttribute({A: [1], B: []}), [A, B], [True, False]),
    ],
)
@pytest.mark.parametrize(
    'method, query', [('is_st_stock', 'get_st_days'), ('is_suspended', 'get_suspended_days')]
)
def test_flags_offered_by_the_answer(recording_client, answer, ids, flags, method, query):
    recording_client(**{'execute:' + query: answer})
    assert getattr(Pelvorn, method)(ids, '2020-01-10').tolist() == flags


def test_get_close_price_calls(recording_client):
    frame = long_frame({'close': [1.0, 2.0, 3.0, np.nan]}, [B, A], ['2020-01-02', '2020-01-03'])
    rec = recording_client(get_price=frame)
    out = Pelvorn.get_close_price([B, A], '2020-01-01', '2020-01-05')
    assert rec.calls == [
        (
            'get_price',
            ([B, A], '2020-01-01', '2020-01-05'),
            {'fields': 'close', 'adjust_type': 'post', 'expect_df': True},
        )
    ]
    assert list(out.columns) == [A, B] and list(out.index) == [T('2020-01-02'), T('2020-01-03')]
    assert out[B].tolist() == [1.0, 2.0] and np.isnan(out.loc[T('2020-01-03'), A])
    recording_client(get_price=None)
    empty = Pelvorn.get_close_price([A], '2020-01-01', '2020-01-05')
    assert isinstance(empty, pd.DataFrame) and empty.shape == (0, 0)


def _closes(kind):
    """Client answers of get_price(..., expect_df=True) of several shapes."""
    days = pd.DatetimeIndex(['2020-01-02', '2020-01-03', '2020-01-06'])
    if kind == 'rows missing':  # the frame the client builds: levels of the rows it has
        index = pd.MultiIndex.from_tuples(
            [(A, days[0]), (A, days[2]), (C, days[1]), (B, days[0])],
            names=['order_book_id', 'date'],
        )
        return pd.DataFrame({'close': [1.0, np.nan, 3.0, 4.0]}, index=index)
    if kind == 'unsorted and unused levels':
        index = pd.MultiIndex(
            levels=[[C, A, B, 'UNUSED'], [days[2], days[0], days[1]]],
            codes=[[0, 1, 1, 2], [1, 0, 2, 0]],
            names=['order_book_id', 'date'],
        )
        return pd.DataFrame({'close': [1.5, 2.5, 3.5, 4.5]}, index=index)
    if kind == 'integers':
        return long_frame({'close': [1, 2, 3, 4]}, [A, B], days[:2])
    if kind == 'date level first':
        index = pd.MultiIndex.from_product([days[:2], [A, B]], names=['date', 'order_book_id'])
        return pd.DataFrame({'close': [1.0, 2.0, 3.0, 4.0]}, index=index)
    if kind == 'one id':
        return long_frame({'close': [7.0, 8.0, 9.0]}, [B], days)
    if kind == 'repeated pair':
        index = pd.MultiIndex.from_tuples(
            [(A, days[0]), (A, days[0])], names=['order_book_id', 'date']
        )
        return pd.DataFrame({'close': [1.0, 2.0]}, index=index)
    raise AssertionError(kind)


@pytest.mark.parametrize(
    'kind',
    ['rows missing', 'unsorted and unused levels', 'integers', 'date level first', 'one id'],
)
def test_close_prices_are_pandas_unstack(recording_client, kind):
    frame = _closes(kind)
    recording_client(get_price=frame)
    got = Pelvorn.get_close_price([A, B, C], '2020-01-01', '2020-01-06')
    expected = frame['close'].unstack(level='order_book_id')
    # the dates in nanoseconds, as corvel reads every date a client answers
    expected.index = expected.index.as_unit('ns')
    pd.testing.assert_frame_equal(got, expected)
    assert got.index.name == expected.index.name and got.columns.name == expected.columns.name


def test_close_prices_with_a_repeated_pair_refused_naming_it(recording_client):
    recording_client(get_price=_closes('repeated pair'))
    with pytest.raises(ValueError) as refused:
        Pelvorn.get_close_price([A], '2020-01-01', '2020-01-06')
    assert str(refused.value) == (
        "the data client's get_price answered more than one row for ({!r}, '2020-01-02')".format(A)
    )


def test_close_prices_of_the_client_are_its_frame_unstacked(market):
    ids = market[::3][::-1] + ['NOT.EXIST']  # listing and delisting along the way
    frame = brisol.get_price(ids, '2018-01-01', '2019-12-31', fields='close', expect_df=True)
    pd.testing.assert_frame_equal(
        Pelvorn.get_close_price(ids, '2018-01-01', '2019-12-31'),
        frame['close'].unstack(level='order_book_id'),
    )


# brisol's own client is read in its wide form: the same frames as the row
# form unstacked, empty where the client has no bar
@pytest.mark.parametrize(
    'pick, start, end',
    [
        (lambda m: m[0], '2019-03-01', '2019-04-01'),  # one id as a string
        (lambda m: ['NOT.EXIST'], '2019-03-01', '2019-04-01'),  # no id known
        (lambda m: m[:5], '2019-02-02', '2019-02-03'),  # a weekend
        (lambda m: m[1::7], 20190301, '20190415'),  # dates as numbers and texts
    ],
)
def test_wide_closes_are_the_row_form_unstacked(market, pick, start, end):
    ids = pick(market)
    got = Pelvorn.get_close_price(ids, start, end)
    frame = brisol.get_price(ids, start, end, fields='close', adjust_type='post', expect_df=True)
    want = pd.DataFrame() if frame is None else frame['close'].unstack(level='order_book_id')
    pd.testing.assert_frame_equal(got, want)


@pytest.mark.parametrize(
    'listed, expected',
    [
        ('2019-07-15', True),  # 179 days before
        ('2019-07-14', False),  # exactly 180 days
        ('2020-01-10', True),  # listed that day
        ('2020-02-01', True),  # listed later
        ('2001-01-01', False),
    ],
)
def test_is_new_stock(recording_client, listed, expected):
    rec = recording_client(instruments=brisol.Instrument(order_book_id=A, listed_date=listed))
    out = Pelvorn.is_new_stock(A, T('2020-01-10'))
    assert out is expected
    assert rec.calls == [('instruments', (A,), {})]
    assert Pelvorn.is_new_stock(A, dt.datetime(2020, 1, 10, 15)) is expected


def test_is_new_stock_unknown_id(recording_client):
    recording_client(instruments=None)
    with pytest.raises(ValueError, match=r'999999\.XSHE'):
        Pelvorn.is_new_stock('999999.XSHE', T('2020-01-10'))


@pytest.mark.parametrize(
    'date',
    [
        '2020-01-10',
        dt.datetime(2020, 1, 10, 9, 30),
        dt.date(2020, 1, 10),
        T('2020-01-10'),
        '20200110',
    ],
)
def test_is_suspended_calls(recording_client, date):
    answer = {A: [20200110], B: 0, C: False, 'x': None, 'y': [], 'z': [1]}
    rec = recording_client(**{'execute:get_suspended_days': answer})
    out = Pelvorn.is_suspended([C, A, 'w', B, A, 'x', 'y', 'z'], date)
    assert rec.calls == [
        ('get_client', (), {}),
        (
            'execute',
            ('get_suspended_days', [C, A, 'w', B, A, 'x', 'y', 'z'], 20200110, 20200110),
            {},
        ),
    ]
    assert out.dtype == bool
    assert out.tolist() == [False, True, False, False, True, False, False, True]


def test_is_suspended_one_id(recording_client):
    rec = recording_client(**{'execute:get_suspended_days': {A: [20200110]}})
    out = Pelvorn.is_suspended(A, '2020-01-10')
    assert rec.calls[-1] == ('execute', ('get_suspended_days', [A], 20200110, 20200110), {})
    assert out.tolist() == [True]


def test_get_industry_tag_calls(recording_client):
    table = pd.DataFrame(
        {'first_industry_code': ['c1', 'c2'], 'first_industry_name': ['银行', '医药']},
        index=pd.Index([A, B], name='order_book_id'),
    )
    rec = recording_client(get_instrument_industry=table)
    out = Pelvorn().get_industry_tag([A, B, C], '2020-01-10')
    assert rec.calls == [
        (
            'get_instrument_industry',
            ([A, B, C],),
            {'source': 'citics_2019', 'date': T('2020-01-10')},
        )
    ]
    assert isinstance(rec.calls[0][2]['date'], pd.Timestamp)
    assert out.to_dict() == {A: '银行', B: '医药'}
    recording_client(get_instrument_industry=None)
    none = Pelvorn().get_industry_tag([A], '2020-01-10')
    assert isinstance(none, pd.Series) and len(none) == 0


def test_get_price_change_rate_calls(recording_client):
    wide = pd.DataFrame(
        {A: [10.0, 11.0, 9.9], B: [4.0, np.nan, 5.0]},
        index=pd.DatetimeIndex(['2020-01-09', '2020-01-10', '2020-01-13']),
    )
    rec = recording_client(get_previous_trading_date=T('2020-01-09'), get_price=wide)
    out = Pelvorn.get_price_change_rate([A, B], '2020-01-10', '2020-01-13')
    assert rec.calls == [
        ('get_previous_trading_date', ('2020-01-10',), {}),
        (
            'get_price',
            ([A, B], T('2020-01-09'), '2020-01-13'),
            {'fields': 'close', 'adjust_type': 'post'},
        ),
    ]
    assert list(out.index) == [T('2020-01-10'), T('2020-01-13')]
    np.testing.assert_allclose(out[A].to_numpy(), [0.1, -0.1])
    assert np.isnan(out[B]).all()  # a missing close gives missing returns, no filling
    Pelvorn.get_price_change_rate(A, '2020-01-10', '2020-01-13')
    assert rec.calls[-1][1][0] == [A]


def rows(*pairs):
    return [{'trade_date': T(d), 'component_ids': ids} for d, ids in pairs]


@pytest.mark.parametrize(
    'answer, on_start, expected, asks_start',
    [
        ([], [C, A], [A, C], True),  # no rows
        (rows(('2020-01-02', [C, B])), [A], [B, C], False),  # first row on start
        (rows(('2020-01-06', [C, B]), ('2020-01-08', [B, 'x'])), [A, C], [A, B, C, 'x'], True),
        (rows(('2020-01-02', [B]), ('2020-01-03', [B, A])), None, [A, B], False),
        ([], None, [], True),
    ],
)
def test_get_combined_index_components_calls(
    recording_client, answer, on_start, expected, asks_start
):
    dates = {'2020-01-02': 20200102, '2020-01-31': 20200131}
    rec = recording_client(
        **{
            'execute:__internal__index_components': answer,
            'index_components': on_start,
            'ensure_date_int': dates.get,
        }
    )
    out = Pelvorn.get_combined_index_components('000300.XSHG', '2020-01-02', '2020-01-31')
    calls = [
        ('get_client', (), {}),
        ('ensure_date_int', ('2020-01-02',), {}),
        ('ensure_date_int', ('2020-01-31',), {}),
        (
            'execute',
            ('__internal__index_components',),
            {'index_name': '000300.XSHG', 'start_date': 20200102, 'end_date': 20200131},
        ),
    ]
    if asks_start:
        calls.append(('index_components', ('000300.XSHG', '2020-01-02'), {}))
    assert rec.calls == calls
    assert out == expected and isinstance(out, list)


def test_get_combined_index_components_needs_component_ids(recording_client):
    recording_client(**{'execute:__internal__index_components': [{'trade_date': T('2020-01-02')}]})
    with pytest.raises(KeyError):
        Pelvorn.get_combined_index_components('000300.XSHG', '2020-01-02', '2020-01-31')


def test_get_style_factor_calls(recording_client):
    frame = long_frame({'size': [0.5, -0.5], 'beta': [1.0, 2.0]}, [A, B], ['2020-01-10'])
    original = frame.copy()
    rec = recording_client(get_style_factor_exposure=frame)
    out = Pelvorn.get_style_factor([A, B], '2020-01-10', ['size', 'beta'])
    assert rec.calls == [
        ('get_style_factor_exposure', ([A, B], '2020-01-10', '2020-01-10', ['size', 'beta']), {})
    ]
    assert list(out.index) == [A, B] and list(out.columns) == ['size', 'beta']
    assert out.index.name == 'order_book_id'
    pd.testing.assert_frame_equal(frame, original)  # the client's frame is not touched
    out.loc[A, 'size'] = 99.0
    pd.testing.assert_frame_equal(frame, original)


def test_get_style_factor_none_logs(recording_client, caplog):
    recording_client(get_style_factor_exposure=None)
    with caplog.at_level(logging.WARNING):
        assert Pelvorn.get_style_factor([A], T('2020-01-10'), None) is None
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ('root', logging.WARNING, 'got none style factors at date: 2020-01-10 00:00:00, ignore.')
    ]


def test_get_market_cap_calls(recording_client):
    frame = long_frame({'market_cap': [1e9, 2e9]}, [A, B], ['2020-01-10'])
    rec = recording_client(get_factor=frame)
    out = Pelvorn.get_market_cap([A, B], '2020-01-10')
    assert rec.calls == [
        ('get_factor', ([A, B], 'market_cap', '2020-01-10', '2020-01-10'), {'expect_df': True})
    ]
    assert out.name == 'market_cap' and list(out.index) == [A, B]
    assert out.index.nlevels == 1 and out.tolist() == [1e9, 2e9]
    recording_client(get_factor=None)
    empty = Pelvorn.get_market_cap([A], '2020-01-10')
    assert empty.name == 'market_cap' and len(empty) == 0


# ---------------------------------------------------------------------------
# against the default market


@pytest.fixture(scope='module')
def market():
    brisol.init(None)
    ids = list(brisol.all_instruments('CS').order_book_id)
    return ids


def test_market_calendar_and_prices(market):
    ids = market[:5]
    dates = Pelvorn.get_trading_dates('2021-03-01', '2021-03-31')
    assert isinstance(dates, pd.DatetimeIndex) and dates.is_monotonic_increasing
    assert list(dates) == list(pd.to_datetime(brisol.get_trading_dates('2021-03-01', '2021-03-31')))
    close = Pelvorn.get_close_price(ids, '2021-03-01', '2021-03-31')
    assert list(close.index) == list(dates)
    assert set(close.columns) <= set(ids) and close.notna().to_numpy().mean() > 0.5
    direct = brisol.get_price(ids[0], '2021-03-01', '2021-03-31', fields='close')
    np.testing.assert_array_equal(close[ids[0]].dropna().to_numpy(), direct.dropna().to_numpy())
    # start on a weekend: returns from the next trading day on, one column per id
    rate = Pelvorn.get_price_change_rate(ids[0], '2021-03-06', '2021-03-31')
    assert rate.index[0] == T('2021-03-08') and list(rate.columns) == [ids[0]]
    np.testing.assert_allclose(
        rate[ids[0]].to_numpy(), close[ids[0]].pct_change().loc['2021-03-08':].to_numpy()
    )
    on_trading_day = Pelvorn.get_price_change_rate([ids[0]], '2021-03-08', '2021-03-31')
    assert on_trading_day.index[0] == T('2021-03-08')
    assert Pelvorn.get_close_price(['999999.XSHE'], '2021-03-01', '2021-03-31').empty


def test_close_prices_make_their_request_at_every_call(recording_client):
    frame = long_frame({'close': [1.0, 2.0]}, [A], ['2020-01-02', '2020-01-03'])
    rec = recording_client(get_price=frame)
    first = Pelvorn.get_close_price([A], '2020-01-01', '2020-01-05')
    first.iloc[0, 0] = -1.0  # the caller's own frame
    second = Pelvorn.get_close_price([A], '2020-01-01', '2020-01-05')
    assert [c[0] for c in rec.calls] == ['get_price', 'get_price']
    assert second[A].tolist() == [1.0, 2.0]


def test_close_prices_ask_a_patched_get_price(market, monkeypatch):
    # brisol's own client reads its closes in one frame; once its get_price is
    # patched, the facade asks get_price itself, at every call
    ids = market[:40]
    own = brisol.get_price
    calls = []

    def recording(*args, **kwargs):
        calls.append((args, kwargs))
        return own(*args, **kwargs)

    monkeypatch.setattr(brisol, 'get_price', recording)
    got = [Pelvorn.get_close_price(ids, '2021-03-01', '2021-03-31') for _ in range(2)]
    request = (
        (ids, '2021-03-01', '2021-03-31'),
        {'fields': 'close', 'adjust_type': 'post', 'expect_df': True},
    )
    assert calls == [request, request]
    want = own(ids, '2021-03-01', '2021-03-31', fields='close', adjust_type='post', expect_df=True)
    for frame in got:
        pd.testing.assert_frame_equal(frame, want['close'].unstack(level='order_book_id'))


def _patched_get_price(monkeypatch):
    own = brisol.get_price
    monkeypatch.setattr(brisol, 'get_price', lambda *a, **k: own(*a, **k))


# What a caller does to the frame it got reaches no later answer, whichever
# way the closes were read and whatever the pandas version (no copy on write
# before pandas 3).
@pytest.mark.parametrize('patch', [None, _patched_get_price], ids=['frame read', 'rows read'])
def test_a_caller_changing_its_closes_changes_no_later_answer(market, monkeypatch, patch):
    if patch is not None:
        patch(monkeypatch)
    ids = market[:40]
    first = Pelvorn.get_close_price(ids, '2024-01-02', '2024-01-10')
    want = first.copy(deep=True)
    first.iloc[0, 0] = -1.0
    first.iloc[:, 1] = -2.0
    second = Pelvorn.get_close_price(ids, '2024-01-02', '2024-01-10')
    pd.testing.assert_frame_equal(second, want)
    second.iloc[0, 0] = -4.0
    pd.testing.assert_frame_equal(Pelvorn.get_close_price(ids, '2024-01-02', '2024-01-10'), want)


def test_market_flags(market):
    c = brisol.client.get_client()
    st_days = c.execute('get_st_days', market, 20150101, 20991231)
    st_id, st_day = next((k, v[0]) for k, v in st_days.items() if v)
    sus_days = c.execute('get_suspended_days', market, 20150101, 20991231)
    sus_id, sus_day = next((k, v[0]) for k, v in sus_days.items() if v)
    plain = next(k for k in market if not st_days[k] and not sus_days[k])
    day = T(str(st_day))
    assert Pelvorn.is_st_stock([plain, st_id], day).tolist() == [False, True]
    day = T(str(sus_day))
    assert Pelvorn.is_suspended([sus_id, plain], day).tolist() == [True, False]
    assert Pelvorn.is_suspended(sus_id, str(day.date())).tolist() == [True]
    record = brisol.instruments(market[0])
    listed = T(record.listed_date)
    assert Pelvorn.is_new_stock(market[0], listed + pd.Timedelta(days=179)) is True
    assert Pelvorn.is_new_stock(market[0], listed + pd.Timedelta(days=180)) is False


def test_market_industries_caps_and_styles(market):
    ids = market[:30]
    day = T('2022-06-15')
    tags = Pelvorn().get_industry_tag(ids, day)
    assert tags.index.isin(ids).all() and tags.notna().all() and len(tags) > 20
    caps = Pelvorn.get_market_cap(ids, day)
    assert caps.name == 'market_cap' and caps.index.nlevels == 1 and (caps.dropna() > 0).all()
    style = Pelvorn.get_style_factor(ids, day, ['size', 'beta'])
    assert list(style.columns) == ['size', 'beta'] and style.index.isin(ids).all()
    everything = Pelvorn.get_style_factor(ids, day, None)
    assert everything.shape[1] == len(brisol.catalog.STYLE_FACTORS)
    assert Pelvorn.get_style_factor(ids, T('2022-06-18'), None) is None  # a Saturday


def test_market_index_members(market):
    start, end = '2020-01-01', '2020-12-31'
    out = Pelvorn.get_combined_index_components('000300.XSHG', start, end)
    assert out == sorted(set(out))
    expected = set(brisol.index_components('000300.XSHG', start))
    for row in brisol.client.get_client().execute(
        '__internal__index_components',
        index_name='000300.XSHG',
        start_date=20200101,
        end_date=20201231,
    ):
        expected.update(row['component_ids'])
    assert set(out) == expected and len(out) >= 300
    assert Pelvorn().index_components('000300.XSHG', '2020-06-15') == brisol.index_components(
        '000300.XSHG', '2020-06-15'
    )
