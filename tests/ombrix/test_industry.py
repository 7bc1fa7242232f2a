"""industry_neutralize and fillna with a stand-in market-data client, and once
against the real client on a tiny store."""

import sys
import types
import warnings

import numpy as np
import pandas as pd
import pytest

from corvel import ombrix as om

nan, inf = np.nan, np.inf

DATES = pd.to_datetime(['2024-01-02', '2024-01-03', '2024-01-04'])
IDS = ['A1', 'A2', 'B1', 'U1', 'U2']  # U1, U2 unknown to the client


class FakeClient(types.ModuleType):
    def __init__(self, industries):
        super().__init__('brisol')
        self.industries = industries
        self.calls = []

    def get_instrument_industry(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.industries is None:
            return None
        ids = list(self.industries)
        return pd.DataFrame(
            {
                'first_industry_name': [self.industries[i] for i in ids],
                'first_industry_code': ['x'] * len(ids),
            },
            index=pd.Index(ids, name='order_book_id'),
        )


@pytest.fixture
def client(monkeypatch):
    fake = FakeClient({'A1': '银行', 'A2': '银行', 'B1': '医药', 'Z9': '钢铁'})
    monkeypatch.setitem(sys.modules, 'brisol', fake)
    return fake


@pytest.fixture
def frame():
    return pd.DataFrame(
        [[1.0, 3.0, 5.0, 2.0, 6.0], [nan, inf, 7.0, nan, 4.0], [2.0, nan, -inf, 1.0, nan]],
        index=DATES,
        columns=IDS,
    )


def test_neutralize_centres_each_industry_per_date(client, frame):
    before = frame.copy()
    # 'A' has no finite value on the second date, 'B' none on the third: one
    # warning for each group with such a date, as numpy's nanmean gives
    with pytest.warns(RuntimeWarning, match='^Mean of empty slice$') as record:
        result = om.industry_neutralize(frame)
    assert len(record) == 2
    expected = pd.DataFrame(
        [[-1.0, 1.0, 0.0, -2.0, 2.0], [nan, nan, 0.0, nan, 0.0], [0.0, nan, nan, 0.0, nan]],
        index=DATES,
        columns=IDS,
    )
    pd.testing.assert_frame_equal(result, expected)
    pd.testing.assert_frame_equal(frame, before)
    assert client.calls == [
        ((IDS,), {'source': 'citics_2019', 'date': DATES[-1]}),
        # U2, not listed on the last date, asked again on its last date with a value
        ((['U2'],), {'source': 'citics_2019', 'date': DATES[1]}),
    ]


def test_fillna_fills_missing_and_infinite_cells_with_the_industry_mean(client, frame):
    before = frame.copy()
    result = om.fillna(frame, 'sws')
    expected = pd.DataFrame(
        [
            [1.0, 3.0, 5.0, 2.0, 6.0],
            [nan, nan, 7.0, 4.0, 4.0],  # 'A' has no finite value that day
            [2.0, 2.0, nan, 1.0, 1.0],
        ],
        index=DATES,
        columns=IDS,
    )
    pd.testing.assert_frame_equal(result, expected)
    pd.testing.assert_frame_equal(frame, before)
    assert client.calls[0][1]['source'] == 'sws'


def test_codes_reach_the_client_unchecked(client, frame):
    with pytest.warns(RuntimeWarning, match='Mean of empty slice'):
        om.industry_neutralize(frame, 'gildata')
    om.fillna(frame, source=123)
    # each call asks once more, for U2 on its last date with a value
    assert [c[1]['source'] for c in client.calls] == ['gildata', 'gildata', 123, 123]


def test_group_means_match_a_pandas_groupby(client):
    rng = np.random.default_rng(5)
    ids = ['A1', 'A2', 'B1', 'U1', 'Z0', 'U2', 'B2']
    values = rng.normal(size=(30, len(ids)))
    values[rng.random(values.shape) < 0.25] = nan
    df = pd.DataFrame(values, index=pd.date_range('2023-01-02', periods=30), columns=ids)
    client.industries = {'A1': 'a', 'A2': 'a', 'B1': 'b', 'B2': 'b', 'Z0': 'z'}
    groups = pd.Series(client.industries).reindex(ids).fillna('none')
    means = df.T.groupby(groups).transform('mean').T
    with pytest.warns(RuntimeWarning, match='Mean of empty slice'):  # 'z' has empty dates
        neutralized = om.industry_neutralize(df)
    pd.testing.assert_frame_equal(neutralized, df - means, rtol=1e-13)
    pd.testing.assert_frame_equal(om.fillna(df), df.fillna(means), rtol=1e-13)


def test_single_member_industry_gives_zero(client):
    df = pd.DataFrame([[4.0], [nan]], index=DATES[:2], columns=['B1'])
    with pytest.warns(RuntimeWarning, match='Mean of empty slice') as record:
        result = om.industry_neutralize(df)
    assert len(record) == 1  # no column lacks an industry: no such group to warn about
    pd.testing.assert_frame_equal(
        result, pd.DataFrame([[0.0], [nan]], index=DATES[:2], columns=['B1'])
    )


def test_grouping_uses_the_classification_of_the_last_date(client, frame):
    frame.index = pd.to_datetime(['2024-03-01', '2024-01-01', '2024-02-01'])
    om.fillna(frame)
    assert client.calls[0][1]['date'] == pd.Timestamp('2024-02-01')


def test_client_answer_errors(monkeypatch):
    frame = pd.DataFrame([[1.0, 2.0]], index=DATES[:1], columns=['A1', 'A2'])
    fake = FakeClient(None)
    monkeypatch.setitem(sys.modules, 'brisol', fake)
    fake.get_instrument_industry = lambda *a, **k: pd.DataFrame({'other': [1]}, index=['A1'])
    with pytest.raises(ValueError, match=r"^the data client's get_instrument_industry answered "):
        om.industry_neutralize(frame)
    fake.get_instrument_industry = lambda *a, **k: pd.DataFrame(
        {'first_industry_name': ['a', 'b']}, index=['A1', 'A1']
    )
    with pytest.raises(ValueError, match=r"more than one row for 'A1'$"):
        om.fillna(frame)


@pytest.mark.parametrize(
    'func, expected',
    [
        ('industry_neutralize', [[-0.5, 0.5], [0.0, nan]]),
        ('fillna', [[1.0, 2.0], [3.0, 3.0]]),
    ],
)
def test_no_answer_from_the_client_puts_every_column_in_one_group(monkeypatch, func, expected):
    # The client knows none of the columns (delisted or unknown ids): they all
    # lack an industry and form the one no-industry group.
    frame = pd.DataFrame([[1.0, 2.0], [3.0, nan]], index=DATES[:2], columns=['X1', 'X2'])
    monkeypatch.setitem(sys.modules, 'brisol', FakeClient(None))
    result = getattr(om, func)(frame)
    pd.testing.assert_frame_equal(
        result, pd.DataFrame(expected, index=DATES[:2], columns=['X1', 'X2'])
    )


def test_frame_without_rows_fails_before_asking_the_client(client):
    with pytest.raises(IndexError):
        om.industry_neutralize(pd.DataFrame(columns=['A1'], dtype=float))
    assert client.calls == []


def test_non_numeric_frame_is_refused(client):
    df = pd.DataFrame([['x', 'y']], index=DATES[:1], columns=['A1', 'A2'])
    with pytest.raises(TypeError):
        om.fillna(df)


def test_integer_frames_are_read_as_floats(client):
    df = pd.DataFrame([[1, 3, 5]], index=DATES[:1], columns=['A1', 'A2', 'B1'])
    np.testing.assert_array_equal(om.industry_neutralize(df).to_numpy(), [[-1.0, 1.0, 0.0]])


@pytest.mark.parametrize('dtype', ['float32', 'float16', 'uint8', 'int16'])
def test_numeric_frames_of_any_width(client, dtype):
    df = pd.DataFrame(
        [[1, 3, 5], [2, 0, 4]], index=DATES[:2], columns=['A1', 'A2', 'B1'], dtype=dtype
    )
    neutral, filled = om.industry_neutralize(df), om.fillna(df)
    np.testing.assert_array_equal(neutral.to_numpy(), [[-1.0, 1.0, 0.0], [1.0, -1.0, 0.0]])
    assert (neutral.dtypes == np.float64).all()
    np.testing.assert_array_equal(filled.to_numpy(), df.to_numpy(dtype=float))


def test_fillna_and_complete_groups_issue_no_warning(client, frame):
    with warnings.catch_warnings():
        warnings.simplefilter('error')
        om.fillna(frame)
        om.industry_neutralize(frame.iloc[:1])


def test_node_calls_the_frame_function_with_its_source(client, frame, capsys):
    from corvel.leaf import Factor

    node = om.INDUSTRY_NEUTRALIZE(Factor('close'), 'jy')
    with pytest.warns(RuntimeWarning, match='Mean of empty slice'):
        pd.testing.assert_frame_equal(node.execute(frame), om.industry_neutralize(frame, 'jy'))
    assert client.calls[0][1]['source'] == 'jy'
    assert capsys.readouterr().out.count('\n') == 1  # printed once, at construction


def test_a_node_gives_nan_for_an_industry_without_values_without_a_warning(client, frame):
    from corvel.leaf import Factor

    node = om.INDUSTRY_NEUTRALIZE(Factor('close'))
    with warnings.catch_warnings():
        warnings.simplefilter('error')
        got = node.execute(frame)
    with pytest.warns(RuntimeWarning, match='^Mean of empty slice$'):
        expected = om.industry_neutralize(frame)
    pd.testing.assert_frame_equal(got, expected)
    # the frame function called by itself afterwards warns again
    with pytest.warns(RuntimeWarning, match='^Mean of empty slice$'):
        om.industry_neutralize(frame)


# --- columns the last date's answer does not list -------------------------

DAYS = pd.date_range('2024-01-02', periods=6)


class DatedClient(FakeClient):
    """A client that classifies by date: ``spells`` maps an id to its
    (first day, industry) spells, ``delisted`` an id to its first day off the
    list; an id is listed on a date when it has an industry and is not
    delisted by then (unknown ids never are)."""

    def __init__(self, spells, delisted):
        super().__init__(None)
        self.spells, self.delisted = spells, delisted

    def get_instrument_industry(self, ids, source='citics_2019', date=None):
        self.calls.append(((ids,), {'source': source, 'date': date}))
        day = pd.Timestamp(date)
        listed = {}
        for oid in ids:
            held = [name for first, name in self.spells.get(oid, []) if first <= day]
            if held and day < self.delisted.get(oid, pd.Timestamp.max):
                listed[oid] = held[-1]
        if not listed:
            return None
        return pd.DataFrame(
            {'first_industry_name': list(listed.values())}, index=pd.Index(list(listed))
        )


# X is delisted on day 3 (values on days 0-2), Y moves from 'b' to 'a' on
# day 1 and is delisted on day 4 (values on days 0-3); N, U and V are unknown
# to the client, N without any value, V without values after day 2.
MARKET_IDS = ['A1', 'X', 'B1', 'Y', 'N', 'A2', 'U', 'B2', 'V']
SPELLS = {
    'A1': [(DAYS[0], 'a')],
    'A2': [(DAYS[0], 'a')],
    'B1': [(DAYS[0], 'b')],
    'B2': [(DAYS[0], 'b')],
    'X': [(DAYS[0], 'a')],
    'Y': [(DAYS[0], 'b'), (DAYS[1], 'a')],
}
DELISTED = {'X': DAYS[3], 'Y': DAYS[4]}
# Each column's group on every date: a delisted stock keeps the industry it
# had on its last date with a value; the others lack an industry.
GROUPS = {'A1': 'a', 'A2': 'a', 'X': 'a', 'Y': 'a', 'B1': 'b', 'B2': 'b'}


@pytest.fixture
def dated_client(monkeypatch):
    fake = DatedClient(SPELLS, DELISTED)
    monkeypatch.setitem(sys.modules, 'brisol', fake)
    return fake


@pytest.fixture
def market_frame():
    rng = np.random.default_rng(11)
    df = pd.DataFrame(rng.normal(size=(6, len(MARKET_IDS))), index=DAYS, columns=MARKET_IDS)
    df.loc[DAYS[3] :, 'X'] = nan
    df.loc[DAYS[4] :, 'Y'] = nan
    df.loc[DAYS[3] :, 'V'] = nan
    df['N'] = nan
    df.loc[DAYS[1], 'A2'] = nan
    return df


def by_groups(df):
    """(industry-neutralised, industry-filled) df with the groups of GROUPS
    (every other column in one group), by pandas."""
    groups = pd.Series(GROUPS).reindex(df.columns).fillna('none')
    means = df.T.groupby(groups).transform('mean').T
    return df - means, df.fillna(means)


@pytest.mark.parametrize('last', [2, 3, 5])
def test_a_delisted_stock_keeps_its_industry_whatever_the_last_date(
    dated_client, market_frame, last
):
    # Cut on the delisting day or later: X, and Y after its move, are centred
    # with 'a' on every date, the same values whichever date the frame ends on.
    df = market_frame.iloc[: last + 1]
    neutral, filled = by_groups(df)
    pd.testing.assert_frame_equal(om.industry_neutralize(df), neutral, rtol=1e-13)
    pd.testing.assert_frame_equal(om.fillna(df), filled, rtol=1e-13)


def test_one_more_request_for_each_last_date_of_unlisted_columns(dated_client, market_frame):
    om.fillna(market_frame, 'sws')
    asked = [(args[0], kwargs['date'], kwargs['source']) for args, kwargs in dated_client.calls]
    assert asked == [
        (MARKET_IDS, DAYS[5], 'sws'),
        # X and V end on day 2, Y on day 3; U has a value on the last date
        # and N none at all: neither is asked again
        (['X', 'V'], DAYS[2], 'sws'),
        (['Y'], DAYS[3], 'sws'),
    ]


def test_listed_columns_make_no_more_requests(dated_client, market_frame):
    # B2 is listed on the last date though it has no value since day 3 (a
    # suspension): it is classified on the last date like the others.
    df = market_frame[['A1', 'B1', 'U', 'B2']].copy()
    df.loc[DAYS[3] :, 'B2'] = nan
    om.fillna(df)
    assert len(dated_client.calls) == 1


# --- the real client ------------------------------------------------------


def _build_store(path):
    import duckdb

    from brisol import schema

    con = duckdb.connect(path)
    try:
        schema.create(con)
        con.execute("INSERT INTO meta VALUES ('kind', 'imported'), ('data_end', '2020-01-08')")
        for d in ['2020-01-06', '2020-01-07', '2020-01-08']:
            con.execute("INSERT INTO calendar VALUES ('cn', ?)", [d])
        con.executemany(
            'INSERT INTO instruments VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)',
            [
                ('000001.XSHE', 'a', 'CS', 'XSHE', 'cn', '2010-01-04', '0000-00-00', 100.0, 'Main'),
                ('000002.XSHE', 'b', 'CS', 'XSHE', 'cn', '2010-01-04', '0000-00-00', 100.0, 'Main'),
                ('600000.XSHG', 'c', 'CS', 'XSHG', 'cn', '2010-01-04', '0000-00-00', 100.0, 'Main'),
            ],
        )
        con.executemany(
            'INSERT INTO industries (source, order_book_id, start_date, version, '
            'first_industry_name, market, first_industry_code, index_name) '
            'VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
            [
                ('citics_2019', '000001.XSHE', '2020-01-02', 0, '银行', 'cn', 'c1', '银行'),
                ('citics_2019', '000002.XSHE', '2020-01-02', 0, '医药', 'cn', 'c2', '医药'),
                ('citics_2019', '000002.XSHE', '2020-01-07', 0, '银行', 'cn', 'c1', '银行'),
            ],
        )
    finally:
        con.close()
    return path


def test_against_the_real_client(tmp_path):
    brisol = pytest.importorskip('brisol')
    if not hasattr(brisol, 'get_instrument_industry'):
        pytest.skip('brisol has no get_instrument_industry yet')
    pytest.importorskip('duckdb')
    try:
        path = _build_store(str(tmp_path / 'tiny.duckdb'))
    except Exception as exc:  # the store's schema is the client's business
        pytest.skip('cannot build a store for this brisol: {}'.format(exc))
    ids = ['000001.XSHE', '000002.XSHE', '600000.XSHG']
    df = pd.DataFrame(
        [[1.0, 3.0, 8.0], [2.0, 6.0, 9.0]],
        index=pd.to_datetime(['2020-01-06', '2020-01-08']),
        columns=ids,
    )
    brisol.init(path)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter('ignore')
            result = om.industry_neutralize(df)
    finally:
        brisol.init(None)
    # on the last date 000002 has moved into 000001's industry; 600000 has none
    expected = pd.DataFrame([[-1.0, 1.0, 0.0], [-2.0, 2.0, 0.0]], index=df.index, columns=ids)
    pd.testing.assert_frame_equal(result, expected)
