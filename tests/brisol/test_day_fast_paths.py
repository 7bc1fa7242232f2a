"""The per-day answers a factor test asks for on each date (ST and suspended
days, industries, and the facade's flags and tags over them) come from arrays
kept per store and from the codes of the ids given.  They must equal the
answers written plainly against the store (one SQL query, shaped by pandas):
same keys and index in the same order, same dtypes, same values, for ids the
store lacks, repeated ids, ids in any order or container, days without
trading, walks over the days in any order, and a store written between two
calls."""

import pickle

import duckdb
import numpy as np
import pandas as pd
import pytest
from brisol_tiny import HK, IDX, A, B, C

import brisol
from brisol import _wide, client, daily, query, validators
from corvel.analysis.pelvorn import Pelvorn

T = pd.Timestamp
GHOST = 'GHOST.XSHE'  # ST and suspended days of an id the instruments lack
DAYS = ['2019-12-31', '2020-01-02', '2020-01-03', '2020-01-04', '2020-01-06', '2020-01-07']
DAYS += ['2020-01-08', '2020-01-09']
ID_LISTS = [
    [A, B, C],
    [C, B, A, A, 'NOT.EXIST', C],
    [GHOST, 'NOT.EXIST', 'NOT.EXIST', B],
    [IDX, HK, A],
    [],
]


def ymd(day):
    t = T(day)
    return t.year * 10000 + t.month * 100 + t.day


# ----------------------------------------------------------------------------
# the answers written plainly


def plain_days(path, table, ids, start, end):
    """{id: [yyyymmdd, ...]} of every distinct id, in order."""
    con = duckdb.connect(path, read_only=True)
    try:
        rows = con.execute(
            'SELECT order_book_id, date FROM %s WHERE date BETWEEN ? AND ? '
            'ORDER BY order_book_id, date' % table,
            [T(str(start)).date(), T(str(end)).date()],
        ).fetchall()
    finally:
        con.close()
    out = {i: [] for i in ids}
    for oid, d in rows:
        if oid in out:
            out[oid].append(d.year * 10000 + d.month * 100 + d.day)
    return out


def plain_industry(path, ids, source, level, date):
    """The industry frame: the last classification started by ``date`` of each
    listed, not delisted id, sorted by id."""
    d = T(date)
    version = 0
    if source == 'sws':
        version = 1 if d <= T('2014-01-01') else 2 if d <= T('2021-07-31') else 3
    con = duckdb.connect(path, read_only=True)
    try:
        table = con.execute(
            'SELECT * FROM industries WHERE source = ? AND version = ? AND market = ? '
            'AND start_date <= ? ORDER BY order_book_id, start_date',
            [source, version, 'cn', d.date()],
        ).df()
        listing = con.execute('SELECT * FROM instruments').df().set_index('order_book_id')
    finally:
        con.close()
    last = table.drop_duplicates('order_book_id', keep='last').set_index('order_book_id')
    ds = d.strftime('%Y-%m-%d')
    keep = [
        i
        for i in sorted(last.index)
        if i in set(ids)
        and listing.loc[i, 'listed_date'] <= ds
        and (
            listing.loc[i, 'de_listed_date'] == '0000-00-00'
            or listing.loc[i, 'de_listed_date'] > ds
        )
    ]
    if not keep:
        return None
    cols = {
        1: ['first_industry_code', 'first_industry_name'],
        2: ['second_industry_code', 'second_industry_name'],
        0: [
            'first_industry_code',
            'first_industry_name',
            'second_industry_code',
            'second_industry_name',
        ],
    }[level]
    return pd.DataFrame(
        {c: last.loc[keep, c].astype(object).to_numpy() for c in cols},
        index=pd.Index(keep, dtype=object, name='order_book_id'),
        columns=pd.Index(cols),
        dtype=object,
    )


@pytest.fixture
def store(tiny_copy):
    """The tiny store with days of an id the instruments lack."""
    brisol.store_private_factor('x', pd.DataFrame({A: [1.0]}, index=[T('2020-01-02')]))
    con = duckdb.connect(tiny_copy)  # the client's store is closed after a write
    con.execute("INSERT INTO st_days VALUES (?, '2020-01-06'), (?, '2020-01-07')", [GHOST, GHOST])
    con.execute("INSERT INTO suspended_days VALUES (?, '2020-01-03')", [GHOST])
    con.execute("INSERT INTO suspended_days VALUES (?, '2020-01-06')", [B])
    con.close()
    return tiny_copy


# ----------------------------------------------------------------------------
# ST and suspended days


@pytest.mark.parametrize('table', ['st_days', 'suspended_days'])
@pytest.mark.parametrize('ids', ID_LISTS)
def test_days_by_id_equal_the_plain_answer(store, table, ids):
    name = {'st_days': 'get_st_days', 'suspended_days': 'get_suspended_days'}[table]
    for start, end in [(d, d) for d in DAYS] + [('2020-01-02', '2020-01-08')]:
        expected = plain_days(store, table, list(dict.fromkeys(ids)), ymd(start), ymd(end))
        got = client.get_client().execute(name, ids, ymd(start), ymd(end))
        assert got == expected and list(got.items()) == list(expected.items())
        assert all(type(v) is list for v in got.values())
        flags = got.flags_for(ids)
        assert flags.dtype == bool
        assert flags.tolist() == [bool(expected[i]) for i in ids]


@pytest.mark.parametrize(
    'make', [tuple, lambda ids: iter(ids), lambda ids: pd.Index(ids), np.array, dict.fromkeys]
)
def test_days_of_ids_in_any_container(store, make):
    ids = [C, GHOST, A, C]
    expected = plain_days(store, 'st_days', list(dict.fromkeys(ids)), 20200102, 20200108)
    got = client.get_client().execute('get_st_days', make(ids), 20200102, 20200108)
    assert list(got.items()) == list(expected.items())


def test_facade_flags_equal_the_plain_answer(store):
    source = Pelvorn()
    for ids in ID_LISTS:
        for day in DAYS:
            st = plain_days(store, 'st_days', ids, ymd(day), ymd(day))
            suspended = plain_days(store, 'suspended_days', ids, ymd(day), ymd(day))
            for got, expected in (
                (source.is_st_stock(ids, T(day)), [bool(st[i]) for i in ids]),
                (source.is_suspended(ids, day), [bool(suspended[i]) for i in ids]),
            ):
                assert isinstance(got, np.ndarray) and got.dtype == bool
                assert got.tolist() == expected
    assert source.is_suspended(A, '2020-01-03').tolist() == [True]


def test_a_days_answer_is_the_mapping_of_the_call(store):
    ids = [C, A, C]
    got = client.get_client().execute('get_st_days', ids, 20200102, 20200106)
    expected = {C: [20200102, 20200103, 20200106], A: []}
    assert got.flags_for(list(ids)) is None, 'flags only for the very list asked about'
    assert got.flags_for(ids).tolist() == [True, False, True]
    # the store changes afterwards: the answer stays the one of the call
    brisol.store_private_factor('y', pd.DataFrame({A: [1.0]}, index=[T('2020-01-02')]))
    con = duckdb.connect(store)
    con.execute('DELETE FROM st_days')
    con.close()
    assert repr(got) == repr(expected)
    assert got == expected and dict(got) == expected
    got[A].append(20200103)  # a mutable mapping, as a dict
    got['NEW'] = []
    assert got == {C: [20200102, 20200103, 20200106], A: [20200103], 'NEW': []}
    assert pickle.loads(pickle.dumps(got)) == dict(got)
    fresh = client.get_client().execute('get_st_days', ids, 20200102, 20200106)
    assert fresh == {C: [], A: []} and not fresh.flags_for(ids).any()


def test_bad_ids_refused_as_before(store):
    c = client.get_client()
    for bad in (None, 3, [A, 3], [A, None], [A, [B]]):
        with pytest.raises(ValueError) as fast:
            c.execute('get_st_days', bad, 20200102, 20200102)
        with pytest.raises(ValueError) as plain:
            validators.ensure_id_list(bad)
        assert str(fast.value) == str(plain.value)


# ----------------------------------------------------------------------------
# industries


@pytest.mark.parametrize('source', ['citics_2019', 'sws', 'jy'])
@pytest.mark.parametrize('level', [0, 1, 2])
def test_industries_equal_the_plain_answer(store, monkeypatch, source, level):
    # a walk forward, back and about: rows in force made afresh and from the
    # rows of an earlier day (by few changes at a time)
    monkeypatch.setattr(daily, '_CHANGES_APPLIED', 1)
    walk = DAYS + DAYS[::-1] + [DAYS[i] for i in np.random.default_rng(3).permutation(len(DAYS))]
    for ids in ID_LISTS:
        for day in walk:
            expected = plain_industry(store, ids, source, level, day)
            got = brisol.get_instrument_industry(ids, source=source, level=level, date=day)
            if expected is None:
                assert got is None
            else:
                pd.testing.assert_frame_equal(got, expected)
                assert got.index.dtype == object and got.columns.dtype == expected.columns.dtype


def test_industry_tags_equal_the_plain_answer(store):
    source = Pelvorn()
    for ids in ID_LISTS[:-1] + [sorted([A, B, C])]:
        for day in DAYS[1:]:
            expected = plain_industry(store, ids, 'citics_2019', 1, day)
            got = source.get_industry_tag(ids, T(day))
            if expected is None:
                assert got.empty and got.name == 'first_industry_name'
            else:
                pd.testing.assert_series_equal(got, expected['first_industry_name'])


@pytest.mark.parametrize('source', ['citics_2019', 'sws'])
def test_an_industry_column_is_the_column_of_the_frame(store, source):
    for ids in ID_LISTS:
        for day in DAYS:
            frame = brisol.get_instrument_industry(ids, source=source, level=0, date=day)
            for column in daily.INDUSTRY_COLUMNS:
                got = brisol.api.industry_column(ids, column, source=source, date=day)
                if frame is None:
                    assert got is None
                else:
                    pd.testing.assert_series_equal(got, frame[column])
    with pytest.raises(ValueError, match='unknown industry column'):
        brisol.api.industry_column([A], 'index_name')


def test_the_facade_asks_a_replaced_industry_function(store, monkeypatch):
    original = brisol.get_instrument_industry
    calls = []

    def recording(*args, **kwargs):
        calls.append(args)
        return original(*args, **kwargs)

    monkeypatch.setattr(brisol, 'get_instrument_industry', recording)
    got = Pelvorn().get_industry_tag([A, B, C], T('2020-01-06'))
    assert calls == [([A, B, C],)]
    expected = original([A, B, C], date='2020-01-06')['first_industry_name']
    pd.testing.assert_series_equal(got, expected)


def test_industry_answers_are_the_callers_own(store):
    ids = [A, B, C]  # sorted, each classified: the index holds these strings
    first = brisol.get_instrument_industry(ids, date='2020-01-06')
    second = brisol.get_instrument_industry(ids, date='2020-01-06')
    first.index.name = 'renamed'
    first.columns.name = 'renamed'
    first.iloc[0, 0] = 'changed'
    assert second.index.name == 'order_book_id' and second.columns.name is None
    assert second.iloc[0, 0] == 'CI005021'
    pd.testing.assert_frame_equal(
        second, plain_industry(store, ids, 'citics_2019', 1, '2020-01-06')
    )


def test_listing_dates_not_in_the_usual_form_compared_as_text(store):
    brisol.store_private_factor('z', pd.DataFrame({A: [1.0]}, index=[T('2020-01-02')]))
    con = duckdb.connect(store)
    con.execute("UPDATE instruments SET listed_date = '2020-1-6' WHERE order_book_id = ?", [B])
    con.close()
    for day in DAYS:
        got = brisol.get_instrument_industry([A, B, C], date=day)
        expected = plain_industry(store, [A, B, C], 'citics_2019', 1, day)
        if expected is None:
            assert got is None
        else:
            pd.testing.assert_frame_equal(got, expected)


def test_answers_of_a_store_written_between_calls(store):
    ids = [A, B, C, GHOST]
    before = brisol.store_generation()
    assert brisol.get_instrument_industry(ids, date='2020-01-07') is not None
    client.get_client().execute('get_suspended_days', ids, 20200103, 20200103)
    brisol.store_private_factor('w', pd.DataFrame({A: [1.0]}, index=[T('2020-01-02')]))
    con = duckdb.connect(store)
    con.execute("DELETE FROM industries WHERE order_book_id = ? AND start_date = '2020-01-07'", [A])
    con.execute(
        'INSERT INTO industries (source, order_book_id, start_date, version, '
        'first_industry_name, market, first_industry_code) '
        "VALUES ('citics_2019', ?, '2020-01-06', 0, '传媒', 'cn', 'CI005029')",
        [B],
    )
    con.execute("INSERT INTO suspended_days VALUES (?, '2020-01-03')", [C])
    con.execute(
        "INSERT INTO instruments VALUES (?, '新股', 'CS', 'XSHE', 'cn', '2020-01-02', "
        "'0000-00-00', 100.0, 'MainBoard')",
        [GHOST],
    )
    con.close()
    assert brisol.store_generation() != before
    for day in DAYS:
        pd.testing.assert_frame_equal(
            brisol.get_instrument_industry(ids, date=day),
            plain_industry(store, ids, 'citics_2019', 1, day),
        ) if plain_industry(store, ids, 'citics_2019', 1, day) is not None else None
        for table, name in (('st_days', 'get_st_days'), ('suspended_days', 'get_suspended_days')):
            got = client.get_client().execute(name, ids, ymd(day), ymd(day))
            assert got == plain_days(store, table, ids, ymd(day), ymd(day))
            assert got.flags_for(ids).tolist() == [bool(got[i]) for i in ids]


# ----------------------------------------------------------------------------
# the codes of the ids given


class Sub(str):
    pass


def test_codes_of_follow_the_dict_whatever_the_lists():
    names = ['%06d.XSHE' % i for i in range(3000)]
    code = {n: i for i, n in enumerate(names)}
    coder = _wide.id_coder(code)
    rng = np.random.default_rng(5)
    pool = names + ['NOPE%d' % i for i in range(50)]
    objects = [str(n.encode().decode()) for n in pool]  # other objects, equal strings
    lists = []
    base = list(pool)
    for step in range(60):  # lists in step with earlier ones, a few ids in or out
        drop = set(rng.choice(len(base), size=rng.integers(0, 40), replace=False).tolist())
        lst = [x for i, x in enumerate(base) if i not in drop]
        for _ in range(rng.integers(0, 10)):
            lst.insert(int(rng.integers(0, len(lst) + 1)), pool[int(rng.integers(len(pool)))])
        if step % 7 == 3:
            lst = [objects[pool.index(x)] if rng.random() < 0.5 else x for x in lst]
        if step % 11 == 5:
            lst = lst[::-1]
        lists.append(lst)
    for lst in lists + lists[::-1]:
        got, unknown, plain = _wide.codes_of(coder, lst)
        expected = [code.get(x, -1) for x in lst]
        assert got.tolist() == expected and unknown == expected.count(-1) and plain
    got, unknown, plain = _wide.codes_of(coder, (Sub(names[5]), names[6], Sub('NOPE')))
    assert got.tolist() == [5, 6, -1] and unknown == 1 and not plain
    assert _wide.codes_of(coder, [names[1], 7]) is None


def test_codes_of_many_new_strings_start_the_table_afresh():
    code = {'a%d' % i: i for i in range(10)}
    coder = _wide.id_coder(code)  # keeps about 4 x 10 + 4096 strings
    for round_ in range(6):
        fresh = ['a%d' % (i % 12) + '' for i in range(2000)]
        fresh = [s[:1] + s[1:] for s in fresh]  # new objects each round
        got = _wide.codes_of(coder, fresh)[0]
        assert got.tolist() == [code.get(s, -1) for s in fresh], round_


@pytest.mark.parametrize(
    'call, match',
    [
        (lambda: _wide.codes_of(object(), ['a']), 'expected what id_coder returns'),
        (lambda: _wide.codes_of(_wide.id_coder({}), {'a'}), 'expected a list or a tuple'),
        (
            lambda: _wide.day_flags(
                np.array([1, 2]), np.array([0, 9]), 3, 0, 5, np.array([0], dtype=np.int64)
            ),
            'outside 0..2',
        ),
        (
            lambda: _wide.day_flags(
                np.array([1, 2]), np.array([0]), 3, 0, 5, np.array([0], dtype=np.int64)
            ),
            '2 and 1 rows',
        ),
        (
            lambda: _wide.in_force(
                np.array([0]), np.array([0, 1]), np.array([0]), np.array([0, 1]), 1
            ),
            '2, 1 and 2 codes',
        ),
        (
            lambda: _wide.in_force(np.array([0.5]), np.array([0]), np.array([0]), np.array([0]), 1),
            'contiguous 1-D arrays of int64',
        ),
    ],
)
def test_compiled_helpers_refuse_bad_arguments(call, match):
    with pytest.raises(ValueError, match=match):
        call()


def test_in_force_and_day_flags():
    # codes 0..4: rows in force 7, -1, 8, 9, 6; listed from 20200103 except 3 (20200110)
    row_of = np.array([7, -1, 8, 9, 6])
    listed = np.array([20200103, 20200103, 20200103, 20200110, 20200103])
    delisted = np.array([99999999, 99999999, 20200106, 99999999, 99999999])
    asked = np.array([4, 2, -1, 0, 1, 4, 3, 17])
    codes, rows = _wide.in_force(asked, row_of, listed, delisted, 20200105)
    assert codes.tolist() == [0, 2, 4] and rows.tolist() == [7, 8, 6]
    codes, rows = _wide.in_force(asked, row_of, listed, delisted, 20200106)
    assert codes.tolist() == [0, 4] and rows.tolist() == [7, 6]
    day = np.array([10, 10, 11, 13])
    code = np.array([2, 0, 2, 1])
    flags = _wide.day_flags(day, code, 3, 11, 12, np.array([0, 1, 2, -1, 3, 2]))
    assert flags.tolist() == [False, False, True, False, False, True]
    assert _wide.day_flags(day, code, 3, 10, 13, np.array([], dtype=np.int64)).size == 0


# ----------------------------------------------------------------------------
# dates read once


@pytest.mark.parametrize(
    'first, second',
    [
        (T('2020-01-02 01:00', tz='Asia/Shanghai'), T('2020-01-01 17:00', tz='UTC')),
        (20200102, '20200102'),
        (T('2020-01-02 15:00'), T('2020-01-02')),
    ],
)
def test_dates_read_again_read_as_the_first_time(first, second):
    for value in (first, second, first, second):
        assert validators.to_timestamp(value) == validators._read_timestamp(value, 'date')
    assert validators.to_timestamp(np.datetime64('2020-01-02T10:00')) == T('2020-01-02')
    with pytest.raises(ValueError, match='cannot read'):
        validators.to_timestamp(np.datetime64('NaT'))


def test_codes_of_one_store_generation(store):
    codes = query.codes()
    assert codes.id_list([A, A, B]).known.tolist() == sorted({codes.code[A], codes.code[B]})
    assert codes.id_list([B, 'X', A, B]).known_ids() == [B, A]
    assert codes.id_list([B, 'X', A, B, 'X']).ids == [B, 'X', A]
