import numpy as np
import pandas as pd
import pytest

from corvel.analysis import neutralize as nm
from corvel.analysis.neutralize import neutralize

nan = np.nan
IDS = ['{:06d}.XSHE'.format(i + 1) for i in range(8)]


def s_(values, ids=None, name='factor'):
    ids = IDS[: len(values)] if ids is None else ids
    return pd.Series(values, index=pd.Index(ids, name='order_book_id'), name=name, dtype=float)


def lstsq_residuals(y, columns):
    """Residuals of y on the given columns (no intercept), rows with any
    missing value left out and NaN in the result."""
    X = np.column_stack(columns).astype(float)
    y = np.asarray(y, dtype=float)
    ok = np.isfinite(y) & np.isfinite(X).all(axis=1)
    beta = np.linalg.lstsq(X[ok], y[ok], rcond=None)[0]
    out = np.full(len(y), nan)
    out[ok] = y[ok] - X[ok] @ beta
    return out


def dummies(tags):
    tags = pd.Series(tags)
    return [(tags == t).to_numpy(float) for t in pd.unique(tags.dropna())]


@pytest.mark.parametrize('method', ['none', 'Industry', 'MARKET', 'bogus', None])
def test_other_methods_return_the_series(method):
    s = s_([1.0, nan, 3.0])
    out = neutralize(s, method, s_([1.0, 1.0, 1.0]), s_([1.0, 2.0, 3.0]))
    assert out is not s
    pd.testing.assert_series_equal(out, s)


def _fresh(text):
    """An equal str that is a different object."""
    return ''.join(list(text))


@pytest.mark.parametrize(
    'labels, fails',
    [
        (IDS[:3], False),
        ([IDS[2], IDS[0], '999999.XSHG'], False),  # other order, a stranger, a stock untagged
        ([IDS[0], IDS[1], IDS[0]], True),
        ([IDS[0], IDS[1], _fresh(IDS[1])], True),  # equal labels, distinct objects
        ([IDS[0], nan, nan], True),
        ([IDS[0], 1, 1], True),
    ],
)
@pytest.mark.parametrize('index_dtype', [object, None])
def test_without_a_regression_tags_on_repeated_labels_still_fail(labels, fails, index_dtype):
    s = s_([1.0, nan, 3.0])
    if index_dtype is None:  # the series on an Index of the default str dtype
        s.index = pd.Index(IDS[:3])
    tags = pd.Series(['A', 'B', 'C'], index=pd.Index(labels, dtype=object))
    if fails:
        with pytest.raises(ValueError, match='duplicate labels'):
            tags.reindex(s.index)
        with pytest.raises(ValueError, match='duplicate labels'):
            neutralize(s, 'none', tags)
    else:
        out = neutralize(s, 'none', tags)
        assert out is not s
        pd.testing.assert_series_equal(out, s)


def test_industry_hand_worked():
    s = s_([1, 2, 3, 10, 20])
    tags = pd.Series(['A', 'A', 'A', 'B', 'B'], index=IDS[:5])
    out = neutralize(s, 'industry', tags)
    np.testing.assert_allclose(out.to_numpy(), [-1, 0, 1, -5, 5], atol=1e-12)
    assert out.index.equals(s.index)


def test_industry_missing_tags_and_extra_tags():
    s = s_([1, 2, 3, 10, 20, 7])
    # IDS[5] has no tag; the tag of an instrument not in series is ignored
    tags = pd.Series(['A', 'A', 'A', 'B', 'B', 'C'], index=IDS[:5] + ['999999.XSHG'])
    out = neutralize(s, 'industry', tags)
    np.testing.assert_allclose(out.to_numpy(), [-1, 0, 1, -5, 5, 7], atol=1e-12)
    tags_nan = pd.Series(['A', 'A', 'A', 'B', 'B', nan], index=IDS[:6])
    pd.testing.assert_series_equal(neutralize(s, 'industry', tags_nan), out)


def test_missing_value_is_left_out_of_the_fit():
    s = s_([1, 2, nan, 10, 20, 9])
    tags = pd.Series(['A', 'A', 'A', 'B', 'B', 'A'], index=IDS[:6])
    out = neutralize(s, 'industry', tags)
    np.testing.assert_allclose(out.to_numpy(), [-3, -2, nan, -5, 5, 5], atol=1e-12)


def test_industry_whose_members_are_all_missing():
    s = s_([1, 2, nan, nan])
    tags = pd.Series(['A', 'A', 'B', 'B'], index=IDS[:4])
    np.testing.assert_allclose(
        neutralize(s, 'industry', tags).to_numpy(), [-0.5, 0.5, nan, nan], atol=1e-12
    )


def test_market_fits_through_the_origin():
    cap = s_([1e9, 3e9, 2e10, 5e8, 7e9], name='market_cap')
    exact = neutralize(2 * np.log(cap), 'market', data=cap)
    np.testing.assert_allclose(exact.to_numpy(), 0, atol=1e-9)
    shifted = 1 + np.log(cap)
    out = neutralize(shifted, 'market', data=cap)
    assert np.abs(out.to_numpy()).max() > 0.01
    np.testing.assert_allclose(
        out.to_numpy(), lstsq_residuals(shifted, [np.log(cap)]), rtol=1e-9, atol=1e-12
    )


@pytest.mark.parametrize('bad_cap', [nan, 0.0, -5e8, np.inf])
def test_market_cap_missing_or_unusable(bad_cap):
    rng = np.random.default_rng(1)
    cap = s_(rng.uniform(1e8, 1e10, 6), name='market_cap')
    cap.iloc[2] = bad_cap
    y = s_(rng.normal(size=6))
    out = neutralize(y, 'market', data=cap)
    assert np.isnan(out.iloc[2])
    keep = [0, 1, 3, 4, 5]
    np.testing.assert_allclose(
        out.iloc[keep].to_numpy(),
        lstsq_residuals(y.iloc[keep], [np.log(cap.iloc[keep])]),
        rtol=1e-9,
        atol=1e-12,
    )


def test_industry_market_against_lstsq():
    rng = np.random.default_rng(2)
    tags = ['A', 'B', 'A', 'C', 'B', nan, 'C', 'A']
    cap = s_(rng.uniform(1e8, 1e10, 8), name='market_cap')
    y = s_(rng.normal(size=8))
    y.iloc[4] = nan
    out = neutralize(y, 'industry_market', pd.Series(tags, index=IDS), cap)
    expected = lstsq_residuals(y, [np.log(cap)] + dummies(tags))
    np.testing.assert_allclose(out.to_numpy(), expected, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize('method', ['style', 'industry_style'])
def test_style_matched_by_id(method):
    rng = np.random.default_rng(3)
    y = s_(rng.normal(size=8))
    style = pd.DataFrame({'size': rng.normal(size=8), 'beta': rng.normal(size=8)}, index=IDS)
    style.iloc[6, 1] = nan
    tags = ['A', 'A', 'B', 'B', 'B', 'A', 'C', 'C']
    shuffled = style.iloc[::-1]
    tag_series = pd.Series(tags, index=IDS).iloc[[3, 1, 0, 2, 7, 6, 5, 4]]
    before = (shuffled.copy(), tag_series.copy(), y.copy())
    out = neutralize(y, method, tag_series, shuffled)
    cols = [style['size'], style['beta']] + (dummies(tags) if method == 'industry_style' else [])
    np.testing.assert_allclose(out.to_numpy(), lstsq_residuals(y, cols), rtol=1e-9, atol=1e-12)
    assert np.isnan(out.iloc[6])
    # the caller's objects are left as they were
    pd.testing.assert_frame_equal(shuffled, before[0])
    pd.testing.assert_series_equal(tag_series, before[1])
    pd.testing.assert_series_equal(y, before[2])


def test_infinite_values_are_left_out():
    y = s_([1.0, 2.0, np.inf, 4.0, 8.0])
    style = pd.DataFrame({'size': [1.0, 2.0, 3.0, -np.inf, 5.0]}, index=IDS[:5])
    out = neutralize(y, 'style', data=style)
    assert out.iloc[[2, 3]].isna().all()
    ok = [0, 1, 4]
    np.testing.assert_allclose(
        out.iloc[ok].to_numpy(), lstsq_residuals(y.iloc[ok], [style['size'].iloc[ok]]), atol=1e-12
    )


def test_nothing_to_fit():
    s = s_([1.0, nan, 3.0])
    no_tags = pd.Series([nan, nan, nan], index=IDS[:3], dtype=object)
    out = neutralize(s, 'industry', no_tags)
    pd.testing.assert_series_equal(out, s, check_names=False)
    all_missing = neutralize(s_([nan, nan, nan]), 'market', data=s_([1.0, 2.0, 3.0]))
    assert all_missing.isna().all() and all_missing.index.equals(s.index)


def test_statsmodels_call_forms(monkeypatch):
    calls = []
    real = nm.st.OLS

    def recording_ols(endog, exog, **kwargs):
        calls.append((list(exog.columns), kwargs))
        return real(endog, exog, **kwargs)

    monkeypatch.setattr(nm.st, 'OLS', recording_ols)
    y = s_([1.0, 2.0, 4.0, 3.0])
    tags = pd.Series(['A', 'B', 'A', 'B'], index=IDS[:4])
    cap = s_([1.0, 2.0, 3.0, 4.0], name='market_cap')
    style = pd.DataFrame({'size': [0.1, 0.5, 0.2, 0.3]}, index=IDS[:4])
    for method, data in [
        ('market', cap),
        ('industry_market', cap),
        ('industry', None),
        ('style', style),
        ('industry_style', style),
    ]:
        neutralize(y, method, tags, data)
    assert calls == [
        (['market_cap'], {'missing': 'drop'}),
        (['market_cap', 'A', 'B'], {'missing': 'drop'}),
        (['A', 'B'], {'hasconst': False, 'missing': 'drop'}),
        (['size'], {'missing': 'drop'}),
        (['size', 'A', 'B'], {'hasconst': False, 'missing': 'drop'}),
    ]


@pytest.mark.parametrize(
    'method, tags, data',
    [
        ('market', None, None),
        ('style', None, None),
        ('industry', None, None),
        ('industry_market', None, 'cap'),
        ('industry_style', 'tags', None),
    ],
)
def test_missing_inputs(method, tags, data):
    y = s_([1.0, 2.0])
    tags = pd.Series(['A', 'B'], index=IDS[:2]) if tags else None
    data = s_([1.0, 2.0]) if data else None
    with pytest.raises(ValueError, match=method):
        neutralize(y, method, tags, data)
