"""regression residuals and symmetric orthogonalisation against numpy."""

import warnings

import numpy as np
import pandas as pd
import pytest

from corvel import ombrix as om

from .conftest import make_frame

nan, inf = np.nan, np.inf


def noisy_frames(k, nrows=12, ncols=25, seed=0, missing=0.15):
    rng = np.random.default_rng(seed)
    frames = []
    for _ in range(k):
        values = rng.normal(size=(nrows, ncols))
        values[rng.random(values.shape) < missing] = nan
        frames.append(make_frame(values))
    return frames


# --- regression -----------------------------------------------------------


def lstsq_residuals(Y, *X, add_const=True):
    y_all = Y.to_numpy()
    xs = [x.to_numpy()[: len(y_all)] for x in X]
    out = np.full(y_all.shape, nan)
    for i in range(len(y_all)):
        mask = np.isfinite(y_all[i])
        for x in xs:
            mask &= np.isfinite(x[i])
        if not mask.any():
            continue
        cols = [x[i][mask] for x in xs]
        if add_const:
            cols.append(np.ones(mask.sum()))
        design = np.column_stack(cols)
        coef = np.linalg.lstsq(design, y_all[i][mask], rcond=None)[0]
        out[i][mask] = y_all[i][mask] - design @ coef
    return pd.DataFrame(out, index=Y.index, columns=Y.columns)


@pytest.mark.parametrize('k, add_const', [(1, True), (1, False), (3, True), (3, False)])
def test_regression_matches_least_squares(k, add_const):
    Y, *X = noisy_frames(k + 1, seed=k)
    Y.iloc[2, 3] = inf
    X[0].iloc[4, 5] = -inf
    Y.iloc[6] = nan  # a date without any complete cell
    before = [f.copy() for f in [Y, *X]]
    result = om.regression(Y, *X, add_const=add_const)
    pd.testing.assert_frame_equal(
        result, lstsq_residuals(Y, *X, add_const=add_const), rtol=1e-9, atol=1e-12
    )
    for f, b in zip([Y, *X], before):
        pd.testing.assert_frame_equal(f, b)
    assert np.isnan(result.iloc[2, 3]) and np.isnan(result.iloc[4, 5])
    assert result.iloc[6].isna().all()
    if add_const:
        np.testing.assert_allclose(result.sum(axis=1)[result.notna().any(axis=1)], 0, atol=1e-12)


@pytest.mark.parametrize(
    'y, x, add_const, expected',
    [
        ([1.0, 3.0, 2.0], [1.0, 2.0, 3.0], False, [1 - 13 / 14, 3 - 26 / 14, 2 - 39 / 14]),
        ([1.0, 5.0, nan], [2.0, 4.0, 1.0], True, [0.0, 0.0, nan]),  # exact fit
        ([1.0, 5.0], [3.0, 3.0], True, [-2.0, 2.0]),  # constant X: only the mean remains
        ([2.0, 4.0, 6.0], [1.0, nan, inf], True, [0.0, nan, nan]),  # one cell: fit is exact
        ([nan, 1.0], [1.0, nan], True, [nan, nan]),
    ],
)
def test_regression_rows(y, x, add_const, expected):
    result = om.regression(make_frame(y), make_frame(x), add_const=add_const)
    np.testing.assert_allclose(result.to_numpy()[0], expected, atol=1e-12)


def test_collinear_regressors_give_the_projection_residual():
    Y, X1 = noisy_frames(2, seed=4, missing=0)
    X2 = 2 * X1 - 1
    pd.testing.assert_frame_equal(
        om.regression(Y, X1, X2), om.regression(Y, X1), rtol=1e-9, atol=1e-12
    )


def test_regression_matches_frames_by_position():
    Y, X = noisy_frames(2, seed=2)
    X_relabelled = pd.DataFrame(X.to_numpy(), columns=list('abcdefghijklmnopqrstuvwxy'))
    X_longer = pd.concat([X, X.iloc[:3]])
    expected = om.regression(Y, X)
    pd.testing.assert_frame_equal(om.regression(Y, X_relabelled), expected)
    pd.testing.assert_frame_equal(om.regression(Y, X_longer), expected)


def test_regression_without_regressors():
    Y = make_frame([[1.0, 2.0, 6.0, nan]])
    np.testing.assert_allclose(om.regression(Y).to_numpy(), [[-2.0, -1.0, 3.0, nan]])
    with pytest.raises(ValueError):
        om.regression(Y, add_const=False)


def test_regression_shape_errors():
    Y, X = noisy_frames(2, seed=1)
    with pytest.raises(IndexError):
        om.regression(Y, X.iloc[:-1])
    with pytest.raises(ValueError):
        om.regression(Y, X.iloc[:, :-1])
    with pytest.raises(TypeError):
        om.regression(Y, X, constant=True)


# --- symmetric orthogonalisation --------------------------------------------


def orth_reference(*dfs):
    index, columns = dfs[0].index, dfs[0].columns
    z = []
    for df in dfs:
        clean = df.replace([inf, -inf], nan)
        zs = df.subtract(clean.mean(axis=1), axis='index').divide(clean.std(axis=1), axis='index')
        z.append(zs.reindex(index=index, columns=columns).to_numpy())
    out = np.full((len(index), len(columns)), nan)
    for i in range(len(index)):
        block = np.column_stack([zz[i] for zz in z])
        mask = ~np.isnan(block).any(axis=1)
        if mask.sum() < 2:
            continue
        F = block[mask]
        M = np.cov(F, rowvar=False) * (len(F) - 1)
        d, u = np.linalg.eigh(M)
        with np.errstate(all='ignore'):  # singular dates are not compared
            S = u @ np.diag(d**-0.5) @ u.T
            out[i][mask] = (F @ S).sum(axis=1)
    return pd.DataFrame(out, index=index, columns=columns)


def test_symmetric_orth_matches_an_eigen_decomposition():
    frames = noisy_frames(3, seed=8)
    before = [f.copy() for f in frames]
    result = om.symmetric_orth(*frames)
    pd.testing.assert_frame_equal(result, orth_reference(*frames), rtol=1e-9, atol=1e-12)
    for f, b in zip(frames, before):
        pd.testing.assert_frame_equal(f, b)
    # an instrument missing one factor is missing and left out of that date's fit
    i, j = np.argwhere(frames[1].isna().to_numpy())[0]
    assert np.isnan(result.iat[i, j])


def test_symmetric_orth_does_not_depend_on_factor_order():
    a, b, c = noisy_frames(3, seed=9)
    pd.testing.assert_frame_equal(
        om.symmetric_orth(a, b, c), om.symmetric_orth(c, a, b), rtol=1e-10, atol=1e-12
    )


def test_orthogonal_factors_add_up_scaled():
    # z-scores (-1, 0, 1, 0) and (0, -1, 0, 1) are orthogonal with c = 2 * (1 / var)
    f1 = make_frame([[-1.0, 0.0, 1.0, 0.0]])
    f2 = make_frame([[0.0, -1.0, 0.0, 1.0]])
    z1 = om.zscore(f1).to_numpy()[0]
    c = (z1**2).sum()
    result = om.symmetric_orth(f1, f2).to_numpy()[0]
    np.testing.assert_allclose(result, (z1 + om.zscore(f2).to_numpy()[0]) / np.sqrt(c))


def test_symmetric_orth_keeps_the_first_frames_labels():
    a, b = noisy_frames(2, seed=3, nrows=6, ncols=8)
    # the second frame has its own column order, an extra instrument and misses one
    b2 = b.iloc[:, ::-1].drop(columns=a.columns[0])
    b2['999999.XSHG'] = 1.0
    result = om.symmetric_orth(a, b2)
    pd.testing.assert_index_equal(result.index, a.index)
    pd.testing.assert_index_equal(result.columns, a.columns)
    assert result[a.columns[0]].isna().all()
    pd.testing.assert_frame_equal(result, orth_reference(a, b2), rtol=1e-9, atol=1e-12)


def test_unusable_dates_are_missing_and_named_in_a_warning():
    a, b = noisy_frames(2, seed=6, nrows=5, ncols=6, missing=0)
    a.iloc[1, 2:] = nan
    b.iloc[1, 0] = nan  # one complete instrument
    b.iloc[2] = a.iloc[2] * 3 + 1  # collinear factors
    a.iloc[3] = nan  # no complete instrument: missing without a warning
    with pytest.warns(UserWarning) as record:
        result = om.symmetric_orth(a, b)
    assert len(record) == 1
    message = str(record[0].message)
    assert '2 date(s)' in message
    assert str(a.index[1]) in message and str(a.index[2]) in message
    assert str(a.index[3]) not in message
    assert result.iloc[1:4].isna().all().all()
    pd.testing.assert_frame_equal(result.iloc[[0, 4]], orth_reference(a, b).iloc[[0, 4]], rtol=1e-9)


def test_infinite_zscore_leaves_its_date_missing():
    a, b = noisy_frames(2, seed=12, nrows=3, ncols=6, missing=0)
    a.iloc[0, 2] = inf
    with pytest.warns(UserWarning, match=str(a.index[0])):
        result = om.symmetric_orth(a, b)
    assert result.iloc[0].isna().all() and result.iloc[1:].notna().all().all()


def test_symmetric_orth_without_any_complete_instrument():
    a, b = noisy_frames(2, seed=1, nrows=3, ncols=4, missing=0)
    b[:] = nan
    with warnings.catch_warnings():
        warnings.simplefilter('error')
        result = om.symmetric_orth(a, b)
    assert result.isna().all().all()
    pd.testing.assert_index_equal(result.columns, a.columns)


def test_symmetric_orth_call_errors():
    a, b = noisy_frames(2)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        om.symmetric_orth(a, b, x=1)
    with pytest.raises(IndexError):
        om.symmetric_orth()
    with pytest.raises(np.linalg.LinAlgError):
        om.symmetric_orth(a)


def test_one_date_block():
    a, b = noisy_frames(2, seed=2, nrows=1, ncols=7, missing=0)
    za, zb = om.zscore(a), om.zscore(b)
    long = pd.concat([za.stack(), zb.stack()], axis=1)
    series = om._symmetric_orth(long)
    assert list(series.index) == list(a.columns)
    np.testing.assert_allclose(series.to_numpy(), om.symmetric_orth(a, b).to_numpy()[0])
    with pytest.warns(UserWarning):
        assert om._symmetric_orth(long.iloc[:1]).isna().all()
