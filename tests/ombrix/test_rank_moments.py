"""rank, scale, demean and zscore against hand-worked rows and pandas."""

import numpy as np
import pandas as pd
import pytest

from corvel import ombrix as om

from .conftest import make_frame

nan, inf = np.nan, np.inf


@pytest.mark.parametrize(
    'row, kwargs, expected',
    [
        ([3, 1, nan, 2], {}, [1.0, 1 / 3, nan, 2 / 3]),
        ([1, 1, 2], {}, [0.5, 0.5, 1.0]),
        ([3, 1, 2], {'ascending': False}, [1 / 3, 1.0, 2 / 3]),
        ([1, inf, 2], {}, [1 / 3, 1.0, 2 / 3]),
        ([-inf, 1, -inf], {}, [0.5, 1.0, 0.5]),
        ([2, 1, 2, 3], {'method': 'min'}, [0.5, 0.25, 0.5, 1.0]),
        ([2, 1, 2, 3], {'method': 'max'}, [0.75, 0.25, 0.75, 1.0]),
        ([2, 1, 2, 3], {'method': 'first'}, [0.5, 0.25, 0.75, 1.0]),
        ([2, 1, 2, 3], {'method': 'first', 'ascending': False}, [0.5, 1.0, 0.75, 0.25]),
        ([2, 1, 2, 3], {'method': 'dense'}, [2 / 3, 1 / 3, 2 / 3, 1.0]),
        ([nan, nan], {}, [nan, nan]),
        # the two zeros tie; ties keep column order; magnitudes across exponents
        ([0.0, -0.0, -1, 0.0], {}, [0.75, 0.75, 0.25, 0.75]),
        ([0.0, -0.0, -1, 0.0], {'method': 'first'}, [0.5, 0.75, 0.25, 1.0]),
        ([0.0, -0.0, -1, 0.0], {'method': 'first', 'ascending': False}, [0.25, 0.5, 1.0, 0.75]),
        ([5e-324, -5e-324, 1e308, -1e308, -inf], {}, [0.8, 0.6, 1.0, 0.4, 0.2]),
    ],
)
def test_rank_rows(row, kwargs, expected):
    result = om.rank(make_frame(row), **kwargs)
    np.testing.assert_allclose(result.to_numpy()[0], expected, rtol=0, atol=1e-15)


@pytest.mark.parametrize('method', ['average', 'min', 'max', 'first', 'dense'])
@pytest.mark.parametrize('ascending', [True, False])
def test_rank_matches_pandas_exactly(random_frame, method, ascending):
    df = random_frame()
    expected = df.rank(axis=1, pct=True, method=method, ascending=ascending)
    result = om.rank(df, method=method, ascending=ascending)
    pd.testing.assert_frame_equal(result, expected, check_exact=True)


def long_rows(ncols, seed):
    """Rows as long as a whole market: full-precision values of mixed sign and
    magnitude, grid values that tie, both zeros, infinities and missing cells,
    a row of one repeated value and a row of one value's neighbours."""
    rng = np.random.default_rng(seed)
    values = rng.lognormal(2.0, 1.5, size=(6, ncols)) * rng.choice([-1.0, 1.0], size=(6, ncols))
    values[1] = rng.integers(-30, 30, size=ncols) / 8.0
    values[2, : ncols // 2] = rng.integers(-3, 3, size=ncols // 2) / 2.0
    values[3] = 7.5
    values[4] = np.nextafter(1.0, rng.choice([0.0, 2.0], size=ncols))
    picks = rng.random((6, ncols))
    values[picks < 0.04] = 0.0
    values[(picks >= 0.04) & (picks < 0.08)] = -0.0
    values[(picks >= 0.08) & (picks < 0.09)] = np.inf
    values[(picks >= 0.09) & (picks < 0.10)] = -np.inf
    values[picks > 0.9] = nan
    return make_frame(values)


@pytest.mark.parametrize('ncols', [2047, 2048, 2049, 5001])
def test_rank_of_long_rows_matches_pandas_exactly(ncols):
    # Rows from a few thousand cells are sorted with wider digits than short
    # ones.  Compared as arrays (no tolerance): a frame comparison goes column
    # by column.
    df = long_rows(ncols, seed=ncols)

    def same(result, expected):
        assert result.index.equals(expected.index) and result.columns.equals(expected.columns)
        assert result.dtypes.unique().tolist() == expected.dtypes.unique().tolist()
        np.testing.assert_array_equal(result.to_numpy(), expected.to_numpy())

    for method in ['average', 'min', 'max', 'first', 'dense']:
        for ascending in [True, False]:
            expected = df.rank(axis=1, pct=True, method=method, ascending=ascending)
            same(om.rank(df, method=method, ascending=ascending), expected)
    for func, ascending in [(om.top, False), (om.bottom, True)]:
        ranks = df.rank(axis=1, method='first', ascending=ascending)
        same(func(df, 300), (ranks <= 300).astype('int64'))


def bucket_rows(kind, ncols, seed):
    """Rows whose sorted order needs the sort's harder steps: cells crowded
    into one bucket next to a far value (sorted again over their own span),
    runs of equal values longer than a few cells, few cells, subnormals next
    to both zeros."""
    rng = np.random.default_rng(seed)
    if kind == 'neighbours and a far value':
        row = np.nextafter(1.0, 2.0) + np.arange(ncols) * np.spacing(1.0)
        rng.shuffle(row)
        row[rng.integers(ncols)] = 1e300
    elif kind == 'long runs of equal values':
        row = rng.choice([-2.5, 0.1, 0.1 + 2**-50, 3.0, np.inf], size=ncols)
    elif kind == 'clusters across exponents':
        row = rng.choice([1e-300, 1e-5, 1.0, 1e5, -1e200], size=ncols) * (
            1.0 + rng.integers(0, 40, size=ncols) * 2**-52
        )
    else:  # subnormals and zeros
        row = rng.integers(-20, 20, size=ncols) * 5e-324
        row[rng.random(ncols) < 0.2] = -0.0
    row[rng.random(ncols) < 0.1] = nan
    return row


def assert_ranks_match_pandas(df, k):
    """rank (every method, both directions), top and bottom k of `df`'s rows
    equal pandas' to the last bit."""
    for method in ['average', 'min', 'max', 'first', 'dense']:
        for ascending in [True, False]:
            expected = df.rank(axis=1, pct=True, method=method, ascending=ascending)
            result = om.rank(df, method=method, ascending=ascending)
            np.testing.assert_array_equal(result.to_numpy(), expected.to_numpy())
    for func, ascending in [(om.top, False), (om.bottom, True)]:
        ranks = df.rank(axis=1, method='first', ascending=ascending)
        np.testing.assert_array_equal(func(df, k).to_numpy(), (ranks <= k).to_numpy())


@pytest.mark.parametrize(
    'kind',
    [
        'neighbours and a far value',
        'long runs of equal values',
        'clusters across exponents',
        'subnormals and zeros',
    ],
)
@pytest.mark.parametrize('ncols', [1, 2, 17, 40, 300, 5000])
def test_rank_of_crowded_rows_matches_pandas_exactly(kind, ncols):
    df = make_frame([bucket_rows(kind, ncols, seed) for seed in range(3)])
    assert_ranks_match_pandas(df, 7)


def nested_cluster_rows(ncols, seed):
    """Rows whose values fall into clusters within clusters within clusters
    (far apart at the top, then a few units of the 12th, 30th and 50th bit),
    with repeats, both zeros and infinities: cells that tie on a first,
    coarse order and again on a finer one, at any row length."""
    rng = np.random.default_rng(seed)
    rows = []
    for _ in range(3):
        base = rng.choice([-1e200, -3.0, 1e-300, 2.5, 1e250], size=ncols)
        a, b, c = (rng.integers(0, 4, size=ncols) for _ in range(3))
        row = base * (1.0 + a * 2.0**-12) * (1.0 + b * 2.0**-30) * (1.0 + c * 2.0**-50)
        picks = rng.random(ncols)
        row[picks < 0.03] = 0.0
        row[(picks >= 0.03) & (picks < 0.05)] = -0.0
        row[(picks >= 0.05) & (picks < 0.06)] = inf
        row[(picks >= 0.06) & (picks < 0.07)] = -inf
        row[picks > 0.92] = nan
        rows.append(row)
    return make_frame(rows)


@pytest.mark.parametrize('ncols', [5, 16, 17, 33, 300, 2049, 6000])
def test_rank_of_nested_clusters_matches_pandas_exactly(ncols):
    df = nested_cluster_rows(ncols, seed=ncols)
    assert_ranks_match_pandas(df, 11)


def test_rank_hands_other_keywords_to_pandas(random_frame):
    df = random_frame()
    pd.testing.assert_frame_equal(
        om.rank(df, na_option='bottom'), df.rank(axis=1, pct=True, na_option='bottom')
    )
    with pytest.raises(Exception) as ours:
        om.rank(df, method='First')
    with pytest.raises(Exception) as theirs:
        df.rank(axis=1, pct=True, method='First')
    assert type(ours.value) is type(theirs.value)  # pandas' own refusal
    for key in ('axis', 'pct'):
        with pytest.raises(
            TypeError, match="multiple values for keyword argument '{}'".format(key)
        ):
            om.rank(df, **{key: 1})


def test_rank_of_integer_and_mixed_frames_follows_pandas():
    ints = pd.DataFrame({'a': [3, 1], 'b': [1, 1], 'c': [2, 5]})
    pd.testing.assert_frame_equal(om.rank(ints), ints.rank(axis=1, pct=True))
    mixed = pd.DataFrame({'a': [3.0, 1.0], 'b': pd.array([1, None], dtype='Int64')})
    pd.testing.assert_frame_equal(om.rank(mixed), mixed.rank(axis=1, pct=True))


@pytest.mark.parametrize(
    'func, kwargs, row, expected',
    [
        (om.scale, {'to': 2}, [1, -3, nan], [0.5, -1.5, nan]),
        (om.scale, {}, [1, inf, -1], [0.5, inf, -0.5]),
        (om.scale, {}, [0, 0], [nan, nan]),
        (om.scale, {}, [0, -inf], [nan, -inf]),
        (om.scale, {'to': 0.5}, [2, 2], [0.25, 0.25]),
        (om.demean, {}, [1, 2, 3, inf], [-1, 0, 1, inf]),
        (om.demean, {}, [inf, -inf], [nan, nan]),
        (om.demean, {}, [0.1, 0.1, 0.1], [0.0, 0.0, 0.0]),
        (om.zscore, {}, [1, 2, 3], [-1, 0, 1]),
        (om.zscore, {}, [2, 4], [-(0.5**0.5), 0.5**0.5]),
        (om.zscore, {}, [5, nan], [nan, nan]),
        (om.zscore, {}, [4, 4, 4], [nan, nan, nan]),
        (om.zscore, {}, [0.1, 0.1, 0.1], [nan, nan, nan]),
        (om.zscore, {}, [1, 2, 3, inf], [-1, 0, 1, inf]),
        (om.zscore, {}, [1, 1, -inf], [nan, nan, -inf]),
    ],
)
def test_row_statistics_leave_infinities_out(func, kwargs, row, expected):
    result = func(make_frame(row), **kwargs)
    np.testing.assert_allclose(result.to_numpy()[0], expected, rtol=1e-15, atol=1e-15)


@pytest.mark.parametrize('func', [om.rank, om.scale, om.demean, om.zscore])
def test_all_missing_row_stays_missing(func):
    result = func(make_frame([[nan, nan, nan], [1.0, 2.0, 4.0]]))
    assert result.iloc[0].isna().all() and result.iloc[1].notna().all()


def pandas_reference(df, name, to=1):
    clean = df.replace([inf, -inf], nan)
    if name == 'scale':
        return df.divide(clean.abs().sum(axis=1), axis='index') * to
    if name == 'demean':
        return df.subtract(clean.mean(axis=1), axis='index')
    return df.subtract(clean.mean(axis=1), axis='index').divide(clean.std(axis=1), axis='index')


@pytest.mark.parametrize('name', ['scale', 'demean', 'zscore'])
def test_row_statistics_match_pandas_on_random_frames(random_frame, name):
    rng = np.random.default_rng(7)
    df = random_frame()
    df = df + pd.DataFrame(rng.normal(size=df.shape), index=df.index, columns=df.columns)
    df.iloc[5] = 1.25  # keep a constant row
    before = df.copy()
    result = getattr(om, name)(df)
    expected = pandas_reference(df, name)
    pd.testing.assert_frame_equal(df, before)
    pd.testing.assert_index_equal(result.index, df.index)
    pd.testing.assert_index_equal(result.columns, df.columns)
    assert (result.dtypes == np.float64).all()
    mask = np.ones(len(df), bool)
    if name == 'zscore':
        # pandas' constant row is off by rounding; ours is exactly missing
        assert result.iloc[5].isna().all()
        mask[5] = False
    pd.testing.assert_frame_equal(result[mask], expected[mask], rtol=1e-12)


def test_scale_target_types():
    df = make_frame([[1.0, -3.0]])
    np.testing.assert_allclose(om.scale(df, to=np.float32(2)).to_numpy(), [[0.5, -1.5]])
    np.testing.assert_allclose(om.scale(df, to=3).to_numpy(), [[0.75, -2.25]])
    with pytest.raises(TypeError):
        om.scale(df, to='x')


def test_row_statistics_on_pandas_route_keep_the_same_rules():
    df = pd.DataFrame({'a': [1.0, 4.0], 'b': pd.array([2, None], dtype='Int64'), 'c': [3.0, inf]})
    demeaned = om.demean(df)
    np.testing.assert_allclose(
        demeaned.to_numpy(dtype=float, na_value=nan), [[-1, 0, 1], [0, nan, inf]]
    )
    with pytest.raises(AttributeError):
        om.zscore([1, 2, 3])


def test_strided_and_c_ordered_inputs(random_frame):
    df = random_frame(nrows=20, ncols=12, infinities=False)
    c_order = pd.DataFrame(np.ascontiguousarray(df.to_numpy()), index=df.index, columns=df.columns)
    reversed_view = df.iloc[::-1, ::-2]
    for frame in (c_order, reversed_view):
        pd.testing.assert_frame_equal(om.rank(frame), frame.rank(axis=1, pct=True))
        pd.testing.assert_frame_equal(
            om.demean(frame), pandas_reference(frame, 'demean'), rtol=1e-12
        )


def test_large_frame_is_split_across_threads_deterministically():
    rng = np.random.default_rng(3)
    values = rng.normal(size=(600, 400))
    values[rng.random(values.shape) < 0.1] = nan
    df = pd.DataFrame(values)
    expected = df.rank(axis=1, pct=True)
    first = om.rank(df)
    pd.testing.assert_frame_equal(first, expected, check_exact=True)
    pd.testing.assert_frame_equal(om.zscore(df), om.zscore(df), check_exact=True)


@pytest.mark.parametrize(
    'func',
    [
        om.rank,
        om.scale,
        om.demean,
        om.zscore,
        om.quantile,
        om.top,
        om.bottom,
        lambda df: om.regression(df, df),
        lambda df: om.symmetric_orth(df, df**2),
    ],
)
@pytest.mark.parametrize(
    'df',
    [
        pd.DataFrame(columns=['a', 'b'], dtype=float),
        pd.DataFrame(index=pd.date_range('2024-01-02', periods=3)),
    ],
    ids=['no rows', 'no columns'],
)
def test_empty_frames_keep_their_labels(func, df):
    result = func(df)
    pd.testing.assert_index_equal(result.index, df.index)
    pd.testing.assert_index_equal(result.columns, df.columns)
