"""brisol.wide: the dates x ids matrices equal the public answers unstacked,
cell for cell, on the tiny store (suspended, listing and delisted ids, every
adjust type, the hk market, missing ids, factors, universes, private factors)
and on the default market; the compiled scatter refuses bad rows."""

import itertools
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from brisol_tiny import HK, IDX, A, B, C

import brisol
from brisol import _wide, wide

FIELDS = ['open', 'close', 'high', 'low', 'volume', 'total_turnover', 'num_trades']


def unstacked(df, names):
    """{name: dates x ids frame} as pandas' unstack gives it."""
    return {n: df[n].unstack('order_book_id') for n in names}


def assert_same(got, expected):
    dates, ids, values = got
    assert set(values) == set(expected)
    for name, frame in expected.items():
        assert dates.equals(frame.index), name
        assert dates.dtype == frame.index.dtype
        assert ids == list(frame.columns), name
        m = values[name]
        assert m.dtype == np.float64 and m.shape == frame.shape
        assert m.flags.f_contiguous, 'each instrument contiguous'
        np.testing.assert_array_equal(m, frame.to_numpy(), err_msg=name)


PRICE_CASES = [
    ([A, B, C, IDX], '2020-01-02', '2020-01-08', None),  # suspended, listing, delisted
    ([C, 'NOPE.XSHE', A], '2020-01-06', '2020-01-08', ['close', 'volume']),  # missing id
    ([B], '2020-01-02', '2020-01-03', 'close'),  # listing day only
    (A, '2020-01-03', '2020-01-07', ['open', 'close']),  # one id, dividend inside
]


@pytest.mark.parametrize('adjust_type', ['post', 'post_volume', 'none'])
@pytest.mark.parametrize('ids,start,end,fields', PRICE_CASES)
def test_price_matrices_equal_the_unstacked_frame(tiny, adjust_type, ids, start, end, fields):
    names = FIELDS if fields is None else [fields] if isinstance(fields, str) else fields
    df = brisol.get_price(ids, start, end, fields=fields, adjust_type=adjust_type, expect_df=True)
    assert_same(wide.get_price_wide(ids, start, end, fields, adjust_type), unstacked(df, names))


# get_price_frame: one field as the row form unstacked, the last answer kept
# for the same request from the same data, each caller getting its own copy.
@pytest.mark.parametrize('adjust_type', ['post', 'none'])
@pytest.mark.parametrize('ids,start,end,fields', PRICE_CASES[1:])
def test_price_frame_is_the_row_form_unstacked(tiny, adjust_type, ids, start, end, fields):
    field = fields if isinstance(fields, str) else fields[-1]
    df = brisol.get_price(ids, start, end, fields=field, adjust_type=adjust_type, expect_df=True)
    want = df[field].unstack(level='order_book_id')
    got = brisol.get_price_frame(ids, start, end, field, adjust_type)
    pd.testing.assert_frame_equal(got, want)
    assert brisol.get_price_frame(['NOPE.XSHE'], start, end, field, adjust_type) is None


@pytest.fixture
def counted_reads(monkeypatch):
    """The wide reads made by get_price_frame, nothing kept at the start."""
    read = wide.get_price_wide
    calls = []

    def counted(*args, **kwargs):
        calls.append(args)
        return read(*args, **kwargs)

    monkeypatch.setattr(wide, 'get_price_wide', counted)
    monkeypatch.setattr(wide, '_kept_frame', None)
    return calls


@pytest.mark.parametrize(
    'again, reads',
    [
        (lambda ids: (list(ids), '2020-01-02', '2020-01-08', 'close'), 1),  # a new list
        (lambda ids: (tuple(ids), '2020-01-02', '2020-01-08', 'close'), 1),
        (lambda ids: (ids[::-1], '2020-01-02', '2020-01-08', 'close'), 1),  # another order
        (lambda ids: (ids, pd.Timestamp('2020-01-02'), 20200108, 'close'), 1),  # other types
        (lambda ids: (ids[:-1], '2020-01-02', '2020-01-08', 'close'), 2),  # other stocks
        (lambda ids: (ids, '2020-01-02', '2020-01-07', 'close'), 2),  # other dates
        (lambda ids: (ids, '2020-01-02', '2020-01-08', 'open'), 2),  # another field
    ],
)
def test_the_last_price_frame_is_kept_for_the_same_request(tiny, counted_reads, again, reads):
    ids = [A, B, C]
    first = brisol.get_price_frame(ids, '2020-01-02', '2020-01-08', 'close')
    want = first.copy(deep=True)
    first.iloc[:, 0] = -1.0  # the caller's own frame
    first.index.name = 'renamed'
    args = again(ids)
    got = brisol.get_price_frame(*args)
    assert len(counted_reads) == reads
    frame = brisol.get_price(list(args[0]), args[1], args[2], fields=args[3], expect_df=True)
    pd.testing.assert_frame_equal(got, frame[args[3]].unstack(level='order_book_id'))
    if reads == 1:
        pd.testing.assert_frame_equal(got, want)
        got.iloc[0, :] = -2.0
        again_got = brisol.get_price_frame(ids, '2020-01-02', '2020-01-08', 'close')
        pd.testing.assert_frame_equal(again_got, want)
        assert len(counted_reads) == 1


def test_the_kept_price_frame_is_dropped_when_the_data_change(tiny, counted_reads, monkeypatch):
    ids = [A, B, C]
    brisol.get_price_frame(ids, '2020-01-02', '2020-01-08', 'close')
    generation = brisol.store.generation()
    monkeypatch.setattr(brisol.store, 'generation', lambda: generation + 1)  # another store
    brisol.get_price_frame(ids, '2020-01-02', '2020-01-08', 'close')
    brisol.get_price_frame(ids, '2020-01-02', '2020-01-08', 'close')
    assert len(counted_reads) == 2


@pytest.fixture
def runs_spy(monkeypatch):
    """Every request read by row id where the runs allow it; the runs given
    to each assemble call are recorded."""
    monkeypatch.setattr(wide, 'RUNS_MIN_IDS', 0)
    monkeypatch.setattr(wide, 'RUNS_MIN_SHARE', 0.0)
    seen = []
    real = _wide.assemble

    def spy(*args, runs=None, **kwargs):
        seen.append(runs)
        return real(*args, runs=runs, **kwargs)

    monkeypatch.setattr(wide._wide, 'assemble', spy)
    return seen


@pytest.mark.parametrize('ids,start,end,fields', PRICE_CASES)
def test_price_matrices_read_by_row_id_equal_the_unstacked_frame(
    tiny, runs_spy, ids, start, end, fields
):
    names = FIELDS if fields is None else [fields] if isinstance(fields, str) else fields
    df = brisol.get_price(ids, start, end, fields=fields, adjust_type='post', expect_df=True)
    assert_same(wide.get_price_wide(ids, start, end, fields, 'post'), unstacked(df, names))
    assert runs_spy and runs_spy[-1] is not None, 'read by row id'
    # a request whose instruments have no bar in the range
    assert wide.get_price_wide([B], '2020-01-02', '2020-01-02') is None


def test_rows_out_of_their_runs_read_by_id(tiny_copy, runs_spy):
    import duckdb

    brisol.init(None)
    con = duckdb.connect(tiny_copy)
    # A's bar of 01-06 moved to the end of the table: A's rows no longer at
    # consecutive row ids
    con.execute(
        "CREATE TEMP TABLE moved AS SELECT * FROM bars WHERE order_book_id = ? AND date = '2020-01-06'",
        [A],
    )
    con.execute("DELETE FROM bars WHERE order_book_id = ? AND date = '2020-01-06'", [A])
    con.execute('INSERT INTO bars SELECT * FROM moved')
    con.close()
    brisol.init(tiny_copy)
    df = brisol.get_price([A, B, C], '2020-01-02', '2020-01-08', expect_df=True)
    got = wide.get_price_wide([A, B, C], '2020-01-02', '2020-01-08')
    assert_same(got, unstacked(df, FIELDS))
    assert runs_spy == [None], 'read by id'


def test_hk_market(tiny):
    df = brisol.get_price([HK], '2020-01-01', '2020-01-10', expect_df=True, market='hk')
    got = wide.get_price_wide([HK], '2020-01-01', '2020-01-10', market='hk')
    assert_same(got, unstacked(df, FIELDS))
    assert list(got[0]) == [pd.Timestamp(d) for d in ('2020-01-02', '2020-01-03', '2020-01-07')]


@pytest.mark.parametrize(
    'ids,start,end',
    [
        (['NOPE.XSHE'], '2020-01-02', '2020-01-08'),  # no known id
        ([A, B], '2019-06-03', '2019-06-05'),  # no bars in the range
    ],
)
def test_none_where_get_price_gives_none(tiny, ids, start, end):
    assert brisol.get_price(ids, start, end, expect_df=True) is None
    assert wide.get_price_wide(ids, start, end) is None


@pytest.mark.parametrize(
    'kwargs,match',
    [
        (dict(adjust_type='pre'), 'adjust_type'),
        (dict(fields=['close', 'vwap']), 'vwap'),
        (dict(market='us'), 'market'),
    ],
)
def test_bad_arguments_refused_as_get_price_refuses_them(tiny, kwargs, match):
    with pytest.raises(ValueError, match=match):
        brisol.get_price([A], '2020-01-02', '2020-01-08', expect_df=True, **kwargs)
    with pytest.raises(ValueError, match=match):
        wide.get_price_wide([A], '2020-01-02', '2020-01-08', **kwargs)


@pytest.mark.parametrize(
    'factors,universe',
    [
        (['market_cap', 'pe_ratio', 'return_on_equity'], None),
        ('market_cap', IDX),  # members change on 01-07
        (['pb_ratio', 'dividend_yield'], 'all'),
    ],
)
def test_factor_matrices_equal_the_unstacked_frame(tiny, factors, universe):
    args = ([A, B, C], factors, '2020-01-02', '2020-01-08')
    df = brisol.get_factor(*args, universe=universe, expect_df=True)
    names = [factors] if isinstance(factors, str) else factors
    assert_same(wide.get_factor_wide(*args, universe=universe), unstacked(df, names))


def outcome(call):
    """What a call gives: None, its matrices unstacked, or its error."""
    try:
        got = call()
    except Exception as exc:
        return ('error', type(exc), str(exc))
    if got is None or isinstance(got, tuple):
        return got
    return unstacked(got, list(got.columns))


def assert_same_outcome(got, expected):
    if expected is None or isinstance(expected, tuple):
        assert got == expected
    else:
        assert_same(got, expected)


_IN_RANGE = ('2020-01-02', '2020-01-08')


@pytest.mark.parametrize(
    'ids,names,start,end,universe',
    [
        ([A, B], 'market_cap', *_IN_RANGE, '999999.XSHG'),  # a universe the store does not know
        ([HK, C], 'market_cap', '2020-01-07', '2020-01-08', IDX),  # no member among the ids
        ([], 'market_cap', *_IN_RANGE, None),  # no id
        (['NOPE.XSHE'], 'market_cap', *_IN_RANGE, None),  # no known id
        ([A, B], 'market_cap', '2019-06-03', '2019-06-05', None),  # before the store's data
        ([A, B], 'market_cap', '2021-06-01', '2021-06-04', None),  # after them
        ([A, B], 'no_such_factor', *_IN_RANGE, None),  # unknown name
        ([A, B], ['market_cap', 'no_such_factor'], *_IN_RANGE, None),  # one of them unknown
        ([A, B], [], *_IN_RANGE, None),  # no name
        ([A, B], 'private.never_stored', *_IN_RANGE, None),
        ([A, B], 'market_cap', '2020-01-08', '2020-01-02', None),  # dates in the wrong order
        ([A, B], 'market_cap', 'someday', '2020-01-08', None),  # no date
        (None, 'market_cap', *_IN_RANGE, None),  # no id list
    ],
)
def test_degenerate_requests_answered_as_the_public_calls_answer(
    tiny, caplog, ids, names, start, end, universe
):
    expected = outcome(
        lambda: brisol.get_factor(ids, names, start, end, universe=universe, expect_df=True)
    )
    got = outcome(lambda: wide.get_factor_wide(ids, names, start, end, universe=universe))
    assert_same_outcome(got, expected)
    if universe is None and names == 'market_cap':
        fields = ['close', 'volume']
        expected = outcome(lambda: brisol.get_price(ids, start, end, fields=fields, expect_df=True))
        got = outcome(lambda: wide.get_price_wide(ids, start, end, fields))
        assert_same_outcome(got, expected)


@pytest.mark.parametrize(
    'names', [['market_cap'], ['a_share_market_val_2', 'market_cap', 'a_share_market_val']]
)
def test_market_values_alone_equal_those_read_with_the_ratios(tiny, names):
    # market values alone read no statement
    args = ([A, B, C, IDX], '2020-01-02', '2020-01-08')
    alone = brisol.get_factor(args[0], names, *args[1:], expect_df=True)
    both = brisol.get_factor(args[0], names + ['pe_ratio', 'net_profit'], *args[1:], expect_df=True)
    pd.testing.assert_frame_equal(alone, both[names])
    assert_same(wide.get_factor_wide(args[0], names, *args[1:]), unstacked(alone, names))


def test_private_factors_before_1970_and_mixed_with_stored_ones(tiny_copy):
    days = pd.DatetimeIndex(['1969-12-30', '1969-12-31', '1970-01-01', '1970-01-02'])
    brisol.store_private_factor('p1', pd.DataFrame({A: [1.0, 2.0, np.nan, 4.0]}, index=days))
    brisol.store_private_factor('p2', pd.DataFrame({B: [np.nan, 7.0, 8.0, 9.0]}, index=days))
    for names, start, end in [
        (['private.p1', 'private.p2'], '1969-12-01', '1970-01-31'),
        (['market_cap', 'private.p1'], '2020-01-02', '2020-01-08'),
    ]:
        df = brisol.get_factor([A, B], names, start, end, expect_df=True)
        got = wide.get_factor_wide([A, B], names, start, end)
        if df is None:
            assert got is None
        else:
            assert_same(got, unstacked(df, names))
    assert wide.get_factor_wide([A], 'private.never_stored') is None


def test_duplicate_rows_refused(tiny_copy):
    import duckdb

    brisol.init(None)
    con = duckdb.connect(tiny_copy)
    con.execute(
        "INSERT INTO bars SELECT * FROM bars WHERE order_book_id = ? AND date = '2020-01-06'", [B]
    )
    con.close()
    brisol.init(tiny_copy)
    with pytest.raises(ValueError, match='more than one row'):
        wide.get_price_wide([A, B], '2020-01-02', '2020-01-08', 'close')


# ---------------------------------------------------------------- the compiled scatter


def chunks(k, d, *values):
    return (
        [np.array(k, np.int32)],
        [np.array(d, np.int32)],
        [[np.array(v, np.float64)] for v in values],
    )


def test_assemble_numbers_used_ids_and_days_across_chunks():
    ks = [np.array([3, 0], np.int32), np.array([3], np.int32)]
    ds = [np.array([12, 10], np.int32), np.array([10], np.int32)]
    vs = [[np.array([1.0, 2.0]), np.array([3.0])]]
    used, days, (m,) = _wide.assemble(5, 9, 12, ks, ds, vs)
    assert used.tolist() == [0, 3] and days.tolist() == [10, 12]
    assert m.flags.f_contiguous
    np.testing.assert_array_equal(m, [[2.0, 3.0], [np.nan, 1.0]])


@pytest.mark.parametrize('threads', [1, 2, 3, 8])
def test_assemble_same_matrices_on_any_thread_count(threads):
    # 100,000 distinct cells of 400 ids x 300 days, shuffled, in chunks of
    # uneven sizes (one longer than a thread's share of rows), two fields.
    rng = np.random.default_rng(7)
    cells = rng.choice(400 * 300, size=100_000, replace=False)
    k, d = (cells // 300).astype(np.int32), (cells % 300 + 1000).astype(np.int32)
    a, b = rng.normal(size=cells.size), rng.normal(size=cells.size)
    cuts = [0, 70_001, 70_002, 93_000, cells.size]

    def part(x):
        return [np.ascontiguousarray(x[i:j]) for i, j in itertools.pairwise(cuts)]

    used, days, mats = _wide.assemble(
        400, 990, 1400, part(k), part(d), [part(a), part(b)], threads=threads
    )
    np.testing.assert_array_equal(used, np.unique(k))
    np.testing.assert_array_equal(days, np.unique(d))
    for m, v in zip(mats, (a, b)):
        want = np.full((days.size, used.size), np.nan)
        want[np.searchsorted(days, d), np.searchsorted(used, k)] = v
        assert m.flags.f_contiguous
        np.testing.assert_array_equal(m, want)
    # a cell given twice, by rows of different chunks
    k2, d2 = part(k), part(d)
    k2[3], d2[3] = k2[0][:1].copy(), d2[0][:1].copy()
    with pytest.raises(ValueError, match='more than one row'):
        _wide.assemble(400, 990, 1400, k2, d2, [[np.zeros(x.size) for x in k2]], threads=threads)


def test_assemble_held_matrices_untouched_and_freed_memory_rewritten():
    # 400 ids x 400 days: 1.3 MB matrices, whose memory is kept for later reads
    k, d = (x.astype(np.int32) for x in np.divmod(np.arange(160_000), 400))

    def read(values, keep):
        used, days, mats = _wide.assemble(
            400, 0, 399, [k[keep]], [d[keep]], [[v[keep]] for v in values], threads=2
        )
        assert used.size == 400 and days.size == 400
        assert all(m.flags.f_contiguous for m in mats)
        return mats

    everything = np.ones(k.size, bool)
    first = read([np.arange(k.size, dtype=np.float64)], everything)[0]
    held = first.copy()
    second = read([-np.ones(k.size)], everything)[0]
    assert not np.shares_memory(first, second)
    np.testing.assert_array_equal(first, held)
    del first, second
    # the freed matrices' memory holds values: cells without a row are NaN again
    sparse = (k + d) % 3 != 0
    for _ in range(2):
        a, b = read([np.full(k.size, 2.0), np.full(k.size, 3.0)], sparse)
        for m, v in ((a, 2.0), (b, 3.0)):
            want = np.full((400, 400), np.nan)
            want[d[sparse], k[sparse]] = v
            np.testing.assert_array_equal(m, want)
        del a, b


@pytest.fixture
def reuse_restored():
    """The process's setting of the kept matrix memory, restored afterwards."""
    before = wide.matrix_reuse()
    yield
    wide.set_matrix_reuse(before)


def big_read():
    """A 2 MiB matrix (512 ids x 512 days), and its address."""
    k, d = (x.astype(np.int32) for x in np.divmod(np.arange(512 * 512), 512))
    _, _, (m,) = _wide.assemble(512, 0, 511, [k], [d], [[np.ones(k.size)]])
    return m, m.__array_interface__['data'][0]


def test_freed_matrix_memory_kept_for_the_next_read_until_switched_off(reuse_restored):
    wide.set_matrix_reuse(False)  # nothing kept from earlier reads
    wide.set_matrix_reuse(True)
    m, at = big_read()
    assert _wide.kept_bytes() == 0
    del m
    assert _wide.kept_bytes() == 512 * 512 * 8
    m, again = big_read()
    assert again == at and _wide.kept_bytes() == 0, 'the kept block served the read'
    # off: what is kept is freed at once, and a freed matrix is not kept
    assert wide.set_matrix_reuse(False) is True
    assert not wide.matrix_reuse() and _wide.kept_bytes() == 0
    del m
    assert _wide.kept_bytes() == 0
    m, _ = big_read()
    np.testing.assert_array_equal(m, np.ones((512, 512)))
    del m
    assert _wide.kept_bytes() == 0
    # on again
    assert wide.set_matrix_reuse(True) is False
    m, _ = big_read()
    del m
    assert _wide.kept_bytes() == 512 * 512 * 8


def test_matrix_freed_last_is_kept_over_an_older_one_of_another_size():
    # A fresh process: the largest read so far is the larger of the two here.
    code = """if True:
        import numpy as np
        from brisol import _wide

        def read(n):
            k, d = (x.astype(np.int32) for x in np.divmod(np.arange(n * n), n))
            _, _, (m,) = _wide.assemble(n, 0, n - 1, [k], [d], [[np.ones(k.size)]])
            return m, m.__array_interface__['data'][0]

        small, _ = read(512)
        del small
        assert _wide.kept_bytes() == 512 * 512 * 8
        usual, at = read(724)
        del usual  # both would exceed the largest read: the older block goes
        assert _wide.kept_bytes() == 724 * 724 * 8, _wide.kept_bytes()
        again, at_again = read(724)
        assert at_again == at and _wide.kept_bytes() == 0
        del again
        assert _wide.kept_bytes() == 724 * 724 * 8
        print('ok')
    """
    env = {k: v for k, v in os.environ.items() if k != 'BRISOL_KEEP_MATRICES'}
    env['PYTHONPATH'] = os.path.dirname(os.path.dirname(brisol.__file__))
    done = subprocess.run(
        [sys.executable, '-c', code], env=env, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == 'ok'


@pytest.mark.parametrize('flag', [1, 'no', None])
def test_set_matrix_reuse_takes_a_bool(reuse_restored, flag):
    with pytest.raises(ValueError, match='expected True or False'):
        wide.set_matrix_reuse(flag)


@pytest.mark.parametrize(
    'value, on, warned',
    [
        (None, True, False),
        ('0', False, False),
        (' Off ', False, False),
        ('1', True, False),
        ('maybe', True, True),
    ],
)
def test_environment_switches_the_kept_memory_off(value, on, warned):
    env = {k: v for k, v in os.environ.items() if k != 'BRISOL_KEEP_MATRICES'}
    env['PYTHONPATH'] = os.path.dirname(os.path.dirname(brisol.__file__))
    if value is not None:
        env['BRISOL_KEEP_MATRICES'] = value
    code = 'import logging; logging.basicConfig(); import brisol.wide as w; print(w.matrix_reuse())'
    done = subprocess.run(
        [sys.executable, '-c', code], env=env, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(on)
    assert ('BRISOL_KEEP_MATRICES' in done.stderr) is warned


def by_row_ids(rows, lo, hi, k, d, values):
    return _wide.assemble(
        3,
        0,
        9,
        [np.array(rows, np.int64)],
        [np.array(d, np.int32)],
        [[np.array(v, np.float64)] for v in values],
        runs=(np.array(lo, np.int64), np.array(hi, np.int64), np.array(k, np.int32)),
    )


def test_assemble_by_row_id_maps_runs_and_leaves_out_ids_not_asked():
    # runs: rows 0-2 id at position 2, rows 3-4 not asked, rows 7-9 position 0
    # (rows 5-6 belong to no instrument)
    rows, d, v = [9, 0, 3, 1, 8, 4, 2], [4, 1, 1, 2, 3, 2, 3], [1.0, 2, 3, 4, 5, 6, 7]
    used, days, (m,) = by_row_ids(rows, [0, 3, 7], [3, 5, 10], [2, -1, 0], d, [v])
    assert used.tolist() == [0, 2] and days.tolist() == [1, 2, 3, 4]
    np.testing.assert_array_equal(m, [[np.nan, 2.0], [np.nan, 4.0], [5.0, 7.0], [1.0, np.nan]])
    # every row of ids not asked: nothing used
    used, days, (m,) = by_row_ids([3, 4], [0, 3], [3, 5], [2, -1], [1, 2], [[1.0, 2.0]])
    assert used.size == 0 and days.size == 0 and m.shape == (0, 0)


@pytest.mark.parametrize(
    'rows,lo,hi,k,match',
    [
        ([0, 5], [0, 3], [3, 5], [0, 1], 'none of the runs'),  # row 5 after the last run
        ([0, -1], [0], [3], [0], 'none of the runs'),
        ([0], [3, 0], [5, 3], [0, 1], 'ascending disjoint'),
        ([0], [0, 2], [3, 5], [0, 1], 'ascending disjoint'),
        ([0], [0, 3], [3, 5], [0], 'runs'),  # k shorter than lo
        ([4], [0, 3], [3, 5], [0, 3], 'outside'),  # position beyond n_ids
        ([0, 2, 1], [0], [3], [0], 'more than one row'),  # one id twice on a day
    ],
)
def test_assemble_by_row_id_refuses_bad_runs(rows, lo, hi, k, match):
    with pytest.raises(ValueError, match=match):
        by_row_ids(rows, lo, hi, k, [1] * len(rows), [[1.0] * len(rows)])


@pytest.mark.parametrize(
    'args,match',
    [
        ((2, 0, 9) + chunks([0, 0], [1, 1], [1.0, 2.0]), 'more than one row'),
        ((2, 0, 9) + chunks([0, 2], [1, 1], [1.0, 2.0]), 'outside'),
        ((2, 0, 9) + chunks([0, 1], [1, 10], [1.0, 2.0]), 'outside'),
        ((2, 0, 9) + chunks([0, 1], [1, 2], [1.0]), 'values'),
        ((2, 0, 9, [np.array([0], np.int32)], [np.array([1], np.int64)], []), 'int32'),
        ((2, 5, 4, [], [], []), 'day range'),
    ],
)
def test_assemble_refuses_bad_rows(args, match):
    with pytest.raises(ValueError, match=match):
        _wide.assemble(*args)


# ---------------------------------------------------------------- the default market


@pytest.mark.slow
def test_whole_market_equals_the_unstacked_frames(market):
    ids = brisol.all_instruments('CS')['order_book_id'].tolist() + ['NOPE.XSHE']
    fields = ['open', 'close', 'high', 'low', 'volume']
    df = brisol.get_price(
        ids, '2019-01-01', '2020-12-31', fields=fields, adjust_type='post_volume', expect_df=True
    )
    got = wide.get_price_wide(ids, '2019-01-01', '2020-12-31', fields, 'post_volume')
    assert_same(got, unstacked(df, fields))
    assert np.isnan(got[2]['close']).any(), 'listings and delistings leave cells empty'
    cap = brisol.get_factor(ids, ['market_cap', 'pb_ratio'], '2020-01-01', '2020-06-30')
    assert_same(
        wide.get_factor_wide(ids, ['market_cap', 'pb_ratio'], '2020-01-01', '2020-06-30'),
        unstacked(cap, ['market_cap', 'pb_ratio']),
    )
