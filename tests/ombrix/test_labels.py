"""quantile, cut_wrapper, top and bottom."""

import numpy as np
import pandas as pd
import pytest

from corvel import ombrix as om

from .conftest import make_frame

nan, inf = np.nan, np.inf


@pytest.mark.parametrize(
    'row, bins, ascending, expected',
    [
        ([10, 20, 30, 40, 50], 5, True, [1, 2, 3, 4, 5]),
        ([10, 20, 30, 40, 50], 5, False, [5, 4, 3, 2, 1]),
        ([10, nan, 30, 20], 2, True, [1, nan, 2, 1]),  # closed on the right
        ([0.5, 0.5, 0.5, 0.5, 7], 5, True, [nan] * 5),  # repeated edges: cannot be cut
        ([3.0, nan, nan], 2, True, [nan] * 3),
        ([nan, nan], 2, True, [nan] * 2),
        ([4, 4, 4], 1, True, [1, 1, 1]),  # one bucket tolerates equal edges
        ([1, 2], 3, True, [1, 3]),  # more buckets than values, edges still distinct
        ([1, 2, 3, inf], 2, True, [1, 1, 2, 2]),
        ([1, 2, 3, inf], 3, True, [nan] * 4),
        ([-inf, 1, 2, 3, 4, 5], 3, True, [nan, nan, 2, 2, 3, 3]),
    ],
)
def test_quantile_rows(row, bins, ascending, expected):
    result = om.quantile(make_frame(row), bins=bins, ascending=ascending)
    assert result.dtypes.eq(np.float64).all()
    np.testing.assert_array_equal(result.to_numpy()[0], np.asarray(expected, float))


# pandas 2's qcut puts some values on a bucket edge into the other bucket;
# quantile follows pandas 3's.
QCUT_OF_PANDAS_2 = pytest.mark.xfail(
    int(pd.__version__.split('.')[0]) < 3,
    reason="pandas 2's qcut places values at bucket edges otherwise than pandas 3's",
    strict=True,
)


def qcut_reference(df, bins, ascending=True):
    labels = list(range(1, bins + 1))
    if not ascending:
        labels.reverse()
    rows = []
    with np.errstate(invalid='ignore'):
        for _, row in df.iterrows():
            try:
                rows.append(pd.qcut(row, bins, labels).astype(float))
            except ValueError:
                rows.append(pd.Series(nan, index=row.index))
    return pd.DataFrame(rows, index=df.index, columns=df.columns)


@pytest.mark.parametrize(
    'bins, ascending',
    [(2, True), pytest.param(3, False, marks=QCUT_OF_PANDAS_2), (5, True), (10, True)],
)
def test_quantile_matches_pandas_qcut_row_by_row(random_frame, bins, ascending):
    df = random_frame(seed=bins)
    rng = np.random.default_rng(bins)
    smooth = df + pd.DataFrame(
        rng.normal(scale=1e-3, size=df.shape), index=df.index, columns=df.columns
    )
    for frame in (df, smooth):
        before = frame.copy()
        result = om.quantile(frame, bins=bins, ascending=ascending)
        pd.testing.assert_frame_equal(frame, before)
        pd.testing.assert_frame_equal(
            result, qcut_reference(frame, bins, ascending), check_exact=True
        )


@QCUT_OF_PANDAS_2
def test_quantile_edges_follow_pandas_on_exact_grid_values():
    # values on the bucket edges: rounding of the edges decides the bucket
    rng = np.random.default_rng(11)
    rows = [np.arange(n, dtype=float) / 10 for n in (7, 11, 13, 21, 31)]
    for bins in (3, 6, 7, 10):
        for values in rows:
            df = make_frame(rng.permutation(values))
            pd.testing.assert_frame_equal(om.quantile(df, bins=bins), qcut_reference(df, bins))


def test_quantile_bins_must_be_an_integer():
    df = make_frame([1.0, 2.0])
    with pytest.raises(TypeError):
        om.quantile(df, bins=2.5)
    np.testing.assert_array_equal(om.quantile(df, bins=np.int64(2)).to_numpy(), [[1.0, 2.0]])
    # a truth value is no bucket count (it used to cut every row to NaN)
    with pytest.raises(ValueError, match=r'^bins must be an integer, got True$'):
        om.quantile(df, bins=True)


def test_quantile_of_object_frames_goes_through_the_row_cut():
    df = pd.DataFrame({'a': [1.0, 5.0], 'b': [2.0, 5.0], 'c': [3.0, None]}, dtype=object)
    expected = np.array([[1.0, 1.0, 2.0], [nan, nan, nan]])
    np.testing.assert_array_equal(om.quantile(df, bins=2).to_numpy(), expected)


def test_cut_wrapper_labels_or_leaves_the_row_missing():
    s = pd.Series([10.0, 20.0, 30.0], index=list('abc'), name='d')
    cut = om.cut_wrapper(s, 3, [1, 2, 3])
    assert list(cut) == [1, 2, 3]
    failed = om.cut_wrapper(pd.Series([1.0, 1.0, 1.0], index=list('abc'), name='d'), 2, [1, 2])
    assert failed.isna().all() and list(failed.index) == list('abc') and failed.name == 'd'


@pytest.mark.parametrize(
    'func, row, kwargs, expected',
    [
        (om.top, [5, 3, nan, 9, 3], {'threshold': 2}, [1, 0, 0, 1, 0]),
        (om.bottom, [5, 3, nan, 9, 3], {'threshold': 2}, [0, 1, 0, 0, 1]),
        (om.top, [3, 3, 1], {'threshold': 1}, [1, 0, 0]),
        (om.bottom, [3, 3, 1], {'threshold': 1}, [0, 0, 1]),
        (om.bottom, [1, 1, 3], {'threshold': 1}, [1, 0, 0]),
        (om.top, [1, 2, 3, 4], {'threshold': 50, 'pct': True}, [0, 0, 1, 1]),
        (om.top, [1, 2, 3], {'threshold': 50, 'pct': True}, [0, 0, 1]),
        (om.top, [1, nan, 2], {}, [1, 0, 1]),
        (om.top, [1, 2], {'threshold': 0}, [0, 0]),
        (om.top, [1, 2], {'threshold': nan}, [0, 0]),
        (om.top, [1, inf, -inf], {'threshold': 1}, [0, 1, 0]),
        (om.bottom, [1, inf, -inf], {'threshold': 1.5}, [0, 0, 1]),
        (om.top, [nan, nan], {}, [0, 0]),
    ],
)
def test_top_bottom_rows(func, row, kwargs, expected):
    result = func(make_frame(row), **kwargs)
    assert result.dtypes.eq(np.int64).all()
    np.testing.assert_array_equal(result.to_numpy()[0], expected)


@pytest.mark.parametrize('threshold, pct', [(5, False), (2.5, False), (30, True), (0.5, 1)])
def test_top_bottom_match_pandas(random_frame, threshold, pct):
    df = random_frame()
    for func, ascending in ((om.top, False), (om.bottom, True)):
        ranks = df.rank(axis=1, method='first', ascending=ascending, pct=bool(pct))
        limit = threshold / 100.0 if pct else threshold
        expected = (ranks <= limit).astype('int64')
        pd.testing.assert_frame_equal(func(df, threshold=threshold, pct=pct), expected)


def test_top_with_a_bad_threshold_fails_at_evaluation():
    df = make_frame([1.0, 2.0])
    with pytest.raises(TypeError):
        om.top(df, threshold='5')
    with pytest.raises(TypeError):
        om.bottom(df, threshold='5', pct=True)


def test_quantile_uses_a_replaced_cut_wrapper(monkeypatch):
    seen = []

    def cut(s, bins, labels):
        seen.append((list(s), bins, labels))
        return s * 0 + labels[0]

    monkeypatch.setattr(om, 'cut_wrapper', cut)
    result = om.quantile(make_frame([[1.0, 2.0], [3.0, 4.0]]), bins=2, ascending=False)
    assert seen == [([1.0, 2.0], 2, [2, 1]), ([3.0, 4.0], 2, [2, 1])]
    np.testing.assert_array_equal(result.to_numpy(), [[2.0, 2.0], [2.0, 2.0]])
