import inspect
import math
import warnings

import numpy as np
import pandas as pd
import pytest

from corvel.analysis import winsorize as w
from corvel.exception import InvalidArgument

nan = np.nan


def series(values, name='factor'):
    values = list(values)
    index = pd.Index(
        ['{:06d}.XSHE'.format(i + 1) for i in range(len(values))], name='order_book_id'
    )
    return pd.Series(values, index=index, name=name, dtype='float64')


SQ = math.sqrt

# (function, keyword arguments, input, expected), all worked by hand.
CASES = [
    # std: mean 22, sample variance 7610 / 4
    (w.winsorize_std, {'n': 1}, [1, 2, 3, 4, 100], [1, 2, 3, 4, 22 + SQ(1902.5)]),
    # std: mean 2, sample std sqrt(2); NaN skipped and kept
    (w.winsorize_std, {'n': 0.5}, [1, nan, 3], [2 - SQ(2) / 2, nan, 2 + SQ(2) / 2]),
    (w.winsorize_std, {}, [5, nan], [5, nan]),  # one value: no std
    (w.winsorize_std, {}, [nan, nan], [nan, nan]),
    (w.winsorize_std, {'n': 0.1}, [2, 2, nan, 2], [2, 2, nan, 2]),  # ties: std 0
    # percentile: h = 4 * 0.025 = 0.1 -> 1.1; h = 3.9 -> 5 - 0.1 = 4.9
    (w.winsorize_percentile, {}, [3, 1, 5, 2, 4], [3, 1.1, 4.9, 2, 4]),
    (w.winsorize_percentile, {'left': 0.25, 'right': 0.75}, [5, 4, 3, 2, 1], [4, 4, 3, 2, 2]),
    # ties and NaN: values 1, 1, 1, 10; upper h = 2.925 -> 10 - 9 * 0.075
    (w.winsorize_percentile, {}, [nan, 1, 1, 10, 1], [nan, 1, 1, 10 - 9 * 0.075, 1]),
    (w.winsorize_percentile, {}, [nan, 7], [nan, 7]),
    (w.winsorize_percentile, {'left': 0, 'right': 1}, [9, -3, 4], [9, -3, 4]),
    # mad: median 2.5, deviations 1.5 0.5 0.5 97.5 -> MAD 1
    (w.winsorize_mad, {}, [1, 2, 3, 100], [1, 2, 3, 2.5 + 4.449]),
    # median 12, MAD 2
    (
        w.winsorize_mad,
        {},
        [nan, 10, 11, 12, 13, 14, 1000, -500],
        [nan, 10, 11, 12, 13, 14, 12 + 2 * 4.449, 12 - 2 * 4.449],
    ),
    (w.winsorize_mad, {}, [1, 2, 2, 2, 50], [2, 2, 2, 2, 2]),  # ties: MAD 0
    (w.winsorize_mad, {'n': 2}, [1, 2, 3, 100], [1, 2, 3, 4.5]),
    (w.winsorize_mad, {}, [nan, 3.5, nan], [nan, 3.5, nan]),
    (w.winsorize_mad, {}, [nan, nan, nan], [nan, nan, nan]),
]


@pytest.mark.parametrize('func, kwargs, values, expected', CASES)
def test_hand_worked(func, kwargs, values, expected):
    s = series(values)
    if all(math.isnan(v) for v in values) and func is w.winsorize_percentile:
        pytest.skip('covered by test_percentile_all_missing_warns')
    out = func(s, **kwargs)
    assert out is not s
    pd.testing.assert_series_equal(out, series(expected), rtol=1e-14, atol=0)
    pd.testing.assert_series_equal(s, series(values))  # input unchanged


def test_percentile_all_missing_warns():
    s = series([nan, nan])
    with pytest.warns(RuntimeWarning, match='All-NaN slice encountered'):
        out = w.winsorize_percentile(s)
    pd.testing.assert_series_equal(out, s)
    assert out is not s


def reference(func, s, **kw):
    """The plain pandas/numpy definition of each method."""
    if func is w.winsorize_std:
        n = kw.get('n', 3)
        return s.clip(s.mean() - s.std() * n, s.mean() + s.std() * n)
    if func is w.winsorize_percentile:
        with np.errstate(invalid='ignore'):
            lv, rv = np.nanpercentile(
                s, [kw.get('left', 0.025) * 100, kw.get('right', 0.975) * 100]
            )
        return s.clip(lv, rv)
    n = kw.get('n', 4.449)
    median = s.median()
    mad = (s - median).abs().median()
    return s.clip(median - mad * n, median + mad * n)


@pytest.mark.parametrize(
    'func, kw',
    [
        (w.winsorize_std, {}),
        (w.winsorize_std, {'n': 1.5}),
        (w.winsorize_percentile, {}),
        (w.winsorize_percentile, {'left': 0.1, 'right': 0.6}),
        (w.winsorize_mad, {}),
        (w.winsorize_mad, {'n': 0.5}),
        (w.winsorize_mad, {'n': -1.0}),  # bounds in the wrong order are swapped
        (w.winsorize_std, {'n': -0.5}),
    ],
)
@pytest.mark.parametrize('seed', range(4))
def test_matches_pandas_and_numpy(func, kw, seed):
    rng = np.random.default_rng(seed)
    size = [1, 2, 7, 200][seed]
    values = np.round(rng.standard_t(2, size=size) * 10, 1)  # heavy tails, ties
    values[rng.random(size) < 0.2] = nan
    s = series(values)
    with warnings.catch_warnings():
        warnings.simplefilter('ignore', RuntimeWarning)  # numpy's all-NaN warning
        expected = reference(func, s, **kw)
    if s.isna().all() and func is w.winsorize_percentile:
        with pytest.warns(RuntimeWarning, match='All-NaN slice'):
            out = func(s, **kw)
    else:
        out = func(s, **kw)
    pd.testing.assert_series_equal(out, expected, rtol=1e-12)


@pytest.mark.parametrize(
    'values',
    [
        [-np.inf, 1, 2, 3, np.inf],
        [1, 2, 3, np.inf],
        [-np.inf, -np.inf, 0, 1],
        [np.inf, np.inf],
    ],
)
def test_percentile_with_infinities_as_numpy(values):
    s = series(values)
    pd.testing.assert_series_equal(
        w.winsorize_percentile(s, 0.2, 2 / 3),
        reference(w.winsorize_percentile, s, left=0.2, right=2 / 3),
    )


def test_percentile_positions_as_numpy():
    rng = np.random.default_rng(7)
    s = series(rng.integers(0, 12, 37).astype(float))  # many ties
    s.iloc[::5] = nan
    for left, right in [(0, 1), (0.5, 0.5), (1, 0), (0.3, 0.31), (0.001, 0.999), (0.9, 0.2)]:
        pd.testing.assert_series_equal(
            w.winsorize_percentile(s, left, right),
            reference(w.winsorize_percentile, s, left=left, right=right),
        )


def test_mean_and_std_are_accurate():
    # large offset, tiny spread: a naive sum of squares loses every digit
    s = series(1e9 + np.array([0.1, 0.2, 0.3, 0.4, 5.0]))
    out = w.winsorize_std(s, n=1)
    exact_mean = 1e9 + 1.2
    exact_std = math.sqrt(sum((x - 1.2) ** 2 for x in [0.1, 0.2, 0.3, 0.4, 5.0]) / 4)
    assert out.iloc[-1] == pytest.approx(exact_mean + exact_std, rel=1e-15, abs=1e-6)
    assert out.iloc[0] == pytest.approx(1e9 + 0.1, abs=1e-6)


def test_keeps_index_name_and_accepts_keywords():
    s = series([1, 2, 3, 100], name='pe')
    out = w.winsorize_mad(series=s, n=4.449)
    assert out.name == 'pe' and out.index.equals(s.index)
    assert str(inspect.signature(w.winsorize_std)) == '(series, n=3)'
    assert str(inspect.signature(w.winsorize_percentile)) == '(series, left=0.025, right=0.975)'
    assert str(inspect.signature(w.winsorize_mad)) == '(series, n=4.449)'
    assert str(inspect.signature(w.batch_winsorize_mad)) == '(df, n=4.449)'
    assert str(inspect.signature(w.winsorize)) == '(series, how)'


def test_result_is_a_new_series_like_clip():
    s = series([3.0, nan, -40.0, 1.0, 2.0, 90.0], name='pe')
    s.attrs['source'] = 'test'
    for func in (w.winsorize_std, w.winsorize_percentile, w.winsorize_mad):
        out = func(s)
        assert out is not s and out.index is s.index and out.name == 'pe'
        assert out.attrs == {'source': 'test'}
    small = s.astype('float32')
    out = w.winsorize_mad(small)
    if int(pd.__version__.split('.')[0]) >= 3:
        assert out.dtype == np.float32  # pandas 2's clip gives float64 here
    pd.testing.assert_series_equal(out, reference(w.winsorize_mad, small))


def test_non_float_series():
    ints = pd.Series([1, 2, 3, 100], index=list('abcd'))
    objects = ints.astype(object)
    expected = [1.0, 2.0, 3.0, 2.5 + 4.449]
    assert w.winsorize_mad(ints).tolist() == expected
    assert [float(v) for v in w.winsorize_mad(objects)] == expected
    with pytest.raises(TypeError):
        w.winsorize_mad(pd.Series(['a', 'b']))


@pytest.mark.parametrize('left, right', [(-0.1, 0.9), (0.1, 1.5), (nan, 0.5)])
def test_percentile_out_of_range(left, right):
    with pytest.raises(ValueError, match=r'Percentiles must be in the range \[0, 100\]'):
        w.winsorize_percentile(series([1, 2, 3]), left, right)


# ---------------------------------------------------------------------------
# method tables and dispatch


def test_method_tables():
    assert type(w.WINSORIZE_METHODS) is dict and type(w.BATCH_WINSORIZE_METHODS) is dict
    assert list(w.WINSORIZE_METHODS) == ['std', 'percentile', 'mad', 'none']
    assert w.WINSORIZE_METHODS['std'] is w.winsorize_std
    assert w.WINSORIZE_METHODS['percentile'] is w.winsorize_percentile
    assert w.WINSORIZE_METHODS['mad'] is w.winsorize_mad
    assert w.WINSORIZE_METHODS['none'].__name__ == '<lambda>'
    assert {'mad': w.batch_winsorize_mad} == w.BATCH_WINSORIZE_METHODS


def test_winsorize_dispatch():
    s = series([1, 2, 3, 100])
    assert w.winsorize(s, 'none') is s
    assert w.WINSORIZE_METHODS['none'](s=s) is s
    pd.testing.assert_series_equal(w.winsorize(s, 'mad'), w.winsorize_mad(s))
    pd.testing.assert_series_equal(w.winsorize(s, 'std'), w.winsorize_std(s))
    pd.testing.assert_series_equal(w.winsorize(s, 'percentile'), w.winsorize_percentile(s))


def test_winsorize_unknown_method_message():
    with pytest.raises(InvalidArgument) as info:
        w.winsorize(series([1.0]), 'MAD')
    assert str(info.value) == (
        "invalid winsorize method: MAD. valid methods: ['std', 'percentile', 'mad', 'none']"
    )
    with pytest.raises(TypeError):
        w.winsorize(series([1.0]), ['mad'])


def test_winsorize_reads_the_table_at_each_call(monkeypatch):
    s = series([1.0, 2.0])
    monkeypatch.setitem(w.WINSORIZE_METHODS, 'double', lambda x: x * 2)
    assert w.winsorize(s, 'double').tolist() == [2.0, 4.0]
    with pytest.raises(InvalidArgument, match=r"\['std', 'percentile', 'mad', 'none', 'double'\]"):
        w.winsorize(s, 'nope')
    monkeypatch.setattr(w, 'WINSORIZE_METHODS', {'only': lambda x: 'called'})
    assert w.winsorize(s, 'only') == 'called'
    with pytest.raises(
        InvalidArgument,
        match=r'invalid winsorize method: mad\. valid methods: '
        r"\['only'\]",
    ):
        w.winsorize(s, 'mad')


# ---------------------------------------------------------------------------
# batch form


def random_frame(dtype='float64', seed=0):
    rng = np.random.default_rng(seed)
    values = np.round(rng.standard_t(2, size=(12, 9)) * 5, 1)
    values[rng.random(values.shape) < 0.2] = nan
    values[3] = nan  # an empty date
    values[5, :] = 1.5  # a constant date
    values[7, 1:] = nan  # a date with one value
    index = pd.date_range('2024-01-02', periods=12, name='datetime')
    columns = pd.Index(['{:06d}.XSHE'.format(i) for i in range(9)], name='order_book_id')
    return pd.DataFrame(values.astype(dtype), index=index, columns=columns)


@pytest.mark.parametrize('n', [4.449, 2, 0.5])
def test_batch_equals_rowwise(n):
    df = random_frame()
    out = w.batch_winsorize_mad(df, n=n)
    assert out.index is df.index and out.columns is df.columns
    expected = df.apply(lambda row: w.winsorize_mad(row, n), axis=1)
    pd.testing.assert_frame_equal(out, expected, rtol=1e-13)
    assert out.iloc[3].isna().all() and (out.iloc[5] == 1.5).all()


def test_batch_keeps_float32_and_input():
    df = random_frame('float32')
    before = df.copy()
    out = w.batch_winsorize_mad(df)
    assert (out.dtypes == np.float32).all()
    pd.testing.assert_frame_equal(df, before)
    expected = df.astype('float64').apply(w.winsorize_mad, axis=1)
    np.testing.assert_allclose(out.to_numpy(), expected.to_numpy(), rtol=1e-6)


def test_batch_default_goes_through_the_kernel(monkeypatch):
    seen = {}

    def kernel(arr, n=4.449):
        seen['arr'], seen['n'] = arr, n
        return np.zeros_like(arr)

    monkeypatch.setattr(w._lib, 'winsorize_mad', kernel)
    df = random_frame()
    out = w.batch_winsorize_mad(df)
    assert seen['n'] == 4.449 and seen['arr'].shape == df.shape
    assert (out.to_numpy() == 0).all()


def test_batch_refuses_integer_frames():
    df = pd.DataFrame([[1, 2], [3, 4]])
    with pytest.raises(TypeError):
        w.batch_winsorize_mad(df)
