"""Neutralization: per-date regression residuals against a least-squares
reference, the prepared regressors and their reuse, and the block-wise build
used for large inputs."""

import time
import warnings

import numpy as np
import pandas as pd
import pytest

from corvel.analysis import sorvane
from corvel.analysis.sorvane import Neutralization

from .conftest import frame, ids


def reference(y, planes):
    """Residuals per date by numpy's least squares over the usable cells."""
    y = np.asarray(y, dtype=float)
    X = np.stack([np.asarray(p, dtype=float) for p in planes], axis=2)
    out = np.full(y.shape, np.nan)
    for i in range(y.shape[0]):
        ok = ~np.isnan(y[i]) & ~np.isnan(X[i]).any(axis=1)
        if not ok.any():
            continue
        x = X[i][ok]
        x = x[:, (x != 0).any(axis=0)]
        if x.shape[1] == 0:
            out[i, ok] = y[i, ok]
            continue
        coef = np.linalg.lstsq(x, y[i, ok], rcond=None)[0]
        out[i, ok] = y[i, ok] - x @ coef
    return out


def dummies(codes, n):
    return [(codes == k).astype(float) for k in range(n)]


@pytest.fixture
def market():
    """Factor, two style frames, industry codes (changing on day 10) and one
    further factor on 25 dates x 40 instruments."""
    rng = np.random.default_rng(3)
    nd, ni = 25, 40
    cols = ids(ni)
    f = frame(rng.normal(size=(nd, ni)), columns=cols)
    f.iloc[2, :5] = np.nan
    s1 = frame(rng.normal(size=(nd, ni)), columns=cols)
    s2 = frame(rng.normal(size=(nd, ni)), columns=cols)
    s2.iloc[4, 7] = np.nan
    other = frame(rng.normal(size=(nd, ni)), columns=cols)
    codes = rng.integers(0, 4, size=ni)
    later = codes.copy()
    later[:10] = 4  # a fifth industry from day 10 on
    later[codes == 2] = 3  # industry 2 empty from day 10 on
    industry = pd.DataFrame([codes, later], index=f.index[[0, 10]], columns=cols)
    code_cells = np.where(np.arange(nd)[:, None] < 10, codes[None, :], later[None, :])
    return dict(f=f, s1=s1, s2=s2, other=other, industry=industry, codes=code_cells)


@pytest.mark.parametrize(
    'kwargs, message',
    [
        (
            dict(industry=None, style_factors=None),
            'Expect at least one of [industry, style_factors, other_factors] not None, but get both None.',
        ),
        (dict(industry='abc'), "industry: expect one of ('citics_2019', 'sws', 'hsi'), got abc"),
    ],
)
def test_constructor_checks(kwargs, message):
    with pytest.raises(ValueError) as info:
        Neutralization(**kwargs)
    assert str(info.value) == message


def test_constructor_defaults():
    n = Neutralization()
    assert (n.industry, n.style_neutralize, n.style_factors, n.other_factors, n.add_const) == (
        'citics_2019',
        True,
        None,
        None,
        0,
    )
    assert (n.X, n.X_mask, n.X_index, n.X_order_book_ids) == (None, None, None, None)
    assert Neutralization(industry=None).add_const == 1
    assert Neutralization(industry=pd.DataFrame()).add_const == 0
    assert Neutralization(industry=None, style_factors=[]).style_neutralize is False


def test_constant_only_demeans():
    df = frame([[1, 2, 3, np.nan], [np.nan] * 4])
    got = Neutralization(industry=None, style_factors=[]).process(df)
    np.testing.assert_allclose(got.iloc[0], [-1, 0, 1, np.nan], atol=1e-12)
    assert got.iloc[1].isna().all()
    assert got.columns.name == 'order_book_id'


def test_regressing_on_itself_leaves_nothing(market):
    f = market['f']
    got = Neutralization(industry=None, style_factors=None, other_factors=[f]).process(f)
    values = got.to_numpy()
    assert np.nanmax(np.abs(values)) < 1e-12
    np.testing.assert_array_equal(np.isnan(values), f.isna().to_numpy())


def test_residuals_match_least_squares(market):
    m = market
    n = Neutralization(
        industry=m['industry'],
        style_factors=[m['s1'], m['s2']],
        other_factors=[m['other'], None, m['f'].iloc[:0]],
        add_const=True,
    )
    got = n.process(m['f'])
    planes = [m['s1'], m['s2']] + dummies(m['codes'], 5) + [m['other'], np.ones(m['f'].shape)]
    np.testing.assert_allclose(got.to_numpy(), reference(m['f'], planes), atol=1e-10)
    assert n.X.shape == (25, 40, 2 + 5 + 1 + 1)
    assert n.X.flags.f_contiguous
    np.testing.assert_array_equal(n.X_mask, m['s2'].isna().to_numpy())
    assert got.index.equals(m['f'].index) and got.columns.name == 'order_book_id'


def test_dates_before_the_first_industry_row_have_no_industry(market):
    m = market
    industry = m['industry'].iloc[1:]  # first row dated day 10
    n = Neutralization(industry=industry, style_factors=None, add_const=True)
    got = n.process(m['f'])
    codes = m['codes'].copy()
    codes[:10] = -1
    planes = dummies(codes, 5) + [np.ones(m['f'].shape)]
    np.testing.assert_allclose(got.to_numpy(), reference(m['f'], planes), atol=1e-10)


def exposure_answer(s1, s2):
    """A client answer holding both style frames, rows (order_book_id, date)."""
    long = pd.concat(
        {'beta': s1.stack(future_stack=True), 'size': s2.stack(future_stack=True)}, axis=1
    )
    long.index.names = ['date', 'order_book_id']
    return long.swaplevel().sort_index()


def serve_exposures(full):
    def answer(order_book_ids, start_date, end_date, factors, market):
        dates = full.index.get_level_values('date')
        part = full[(dates >= start_date) & (dates <= end_date)]
        return None if part.empty else part

    return answer


def test_client_exposures_and_industry_categories(client, market):
    m = market
    f = m['f']
    client.answers['get_style_factor_exposure'] = serve_exposures(exposure_answer(m['s1'], m['s2']))
    rows = []
    for oid, a, b in zip(f.columns, m['codes'][0], m['codes'][-1]):
        rows.append(dict(order_book_id=oid, start_date=f.index[0], first_industry_name='i%d' % a))
        if a != b:
            rows.append(
                dict(order_book_id=oid, start_date=f.index[10], first_industry_name='i%d' % b)
            )
    client.tables['__internal__zx2019_industry'] = rows
    n = Neutralization(industry='citics_2019', style_factors='all')
    got = n.process(f, market='cn')
    assert client.named('get_style_factor_exposure') == [
        (
            'get_style_factor_exposure',
            (),
            dict(
                order_book_ids=list(f.columns),
                start_date=f.index[0],
                end_date=f.index[-1],
                factors=None,
                market='cn',
            ),
        )
    ]
    planes = [m['s1'], m['s2']] + dummies(m['codes'], 5)
    np.testing.assert_allclose(got.to_numpy(), reference(f, planes), atol=1e-10)
    # same axes: the prepared cube is reused without asking again
    n.process(f * 2, market='hk')
    assert len(client.calls) == 2
    # one more instrument: built again
    wider = f.assign(**{'999999.XSHE': 1.0})
    n.process(wider)
    assert len(client.named('get_style_factor_exposure')) == 2


def test_no_exposures_warns_and_regresses_without_styles(client, market):
    m = market
    client.answers['get_style_factor_exposure'] = None
    n = Neutralization(industry=m['industry'], style_factors=['beta'])
    with pytest.warns(UserWarning, match=r'^none style factor exposure, ignore$') as record:
        got = n.process(m['f'])
    assert len(record) == 1
    expected = Neutralization(industry=m['industry'], style_factors=None).process(m['f'])
    pd.testing.assert_frame_equal(got, expected)
    assert client.named('get_style_factor_exposure')[0][2]['factors'] == ['beta']


def test_prepare_x_ahead_gives_a_row_major_cube(market):
    m = market
    n = Neutralization(industry=m['industry'], style_factors=[m['s1']])
    n.prepare_X(list(m['f'].columns), m['f'].index)
    assert n.X.flags.c_contiguous and n.X.dtype == np.float64
    cube = n.X
    got = n.process(m['f'])
    assert n.X is cube
    planes = [m['s1']] + dummies(m['codes'], 5)
    np.testing.assert_allclose(got.to_numpy(), reference(m['f'], planes), atol=1e-10)


def test_float32_frames_give_float32_residuals(market):
    m = market
    f32 = m['f'].astype('float32')
    got = Neutralization(industry=m['industry'], style_factors=None).process(f32)
    assert got.dtypes.unique().tolist() == [np.dtype('float32')]
    assert Neutralization(industry=m['industry'], style_factors=None).X is None
    ref = reference(f32, dummies(m['codes'], 5))
    np.testing.assert_allclose(got.to_numpy(), ref, atol=1e-5)


@pytest.mark.parametrize('missing_from', [None, 0, 5])
def test_block_wise_build_gives_the_same_residuals(client, market, monkeypatch, missing_from):
    """With a tiny memory limit the cube is built a few dates at a time and the
    client asked per block; dates without exposures come out missing exactly as
    in the whole build, and no exposures at all means no style regressors."""
    m = market
    full = exposure_answer(m['s1'], m['s2'])
    if missing_from is not None:
        dates = full.index.get_level_values('date')
        full = full[dates >= m['f'].index[missing_from]] if missing_from else full.iloc[:0]
    client.answers['get_style_factor_exposure'] = serve_exposures(full)

    def run():
        n = Neutralization(
            industry=m['industry'], style_factors=['beta', 'size'], other_factors=[m['other']]
        )
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter('always')
            out = n.process(m['f'])
        return n, out, [str(w.message) for w in record]

    whole_n, whole, whole_warnings = run()
    whole_calls = len(client.calls)
    monkeypatch.setattr(sorvane, '_CUBE_MEMORY_LIMIT', 40 * 10 * 8 * 3)
    block_n, blocks, block_warnings = run()
    assert block_n.X is None and whole_n.X is not None
    assert len(client.calls) - whole_calls > 3
    pd.testing.assert_frame_equal(blocks, whole, atol=1e-12, rtol=0)
    np.testing.assert_array_equal(block_n.X_mask, whole_n.X_mask)
    assert block_warnings == whole_warnings
    if missing_from == 0:
        assert whole_warnings == ['none style factor exposure, ignore']


BIG = 2**31 - 1


@pytest.mark.parametrize(
    'relabel',
    [
        {0: 0, 1: 5, 2: BIG, 3: 999_999, 4: 2**62},  # large codes, one past 32 bits
        {0: 7, 1: 3, 2: 11, 3: 0, 4: 2},  # any order of the codes
    ],
)
def test_industry_codes_are_numbered_as_they_occur(market, relabel):
    """Dummies exist only for the codes that occur: large codes (a 'missing'
    sentinel, say) give the residuals of codes 0 .. n-1 and take no time."""
    m = market
    f = m['f'].iloc[:4]
    dense = m['industry'].iloc[:1]  # codes 0 .. 3
    sparse = dense.replace(relabel)
    want = Neutralization(industry=dense, style_factors=None, add_const=True).process(f)
    n = Neutralization(industry=sparse, style_factors=None, add_const=True)
    started = time.perf_counter()
    got = n.process(f)
    assert time.perf_counter() - started < 1.0
    pd.testing.assert_frame_equal(got, want, atol=1e-12, rtol=0)
    assert n.X.shape == (4, 40, 4 + 1)


@pytest.mark.parametrize('none', [-7, -(2**40), np.nan])
def test_negative_and_missing_codes_mean_no_industry(market, none):
    m = market
    codes = m['industry'].astype(float)
    codes.iloc[:, :6] = -1
    want = Neutralization(industry=codes, style_factors=None, add_const=True).process(m['f'])
    codes.iloc[:, :6] = none
    got = Neutralization(industry=codes, style_factors=None, add_const=True).process(m['f'])
    pd.testing.assert_frame_equal(got, want, atol=1e-12, rtol=0)
    planes = dummies(np.where(np.arange(40) < 6, -1, m['codes']), 5) + [np.ones(m['f'].shape)]
    np.testing.assert_allclose(got.to_numpy(), reference(m['f'], planes), atol=1e-10)


@pytest.mark.parametrize('code', [2.5, np.inf, 1e19])
def test_codes_that_are_not_integers_are_refused(market, code):
    codes = market['industry'].astype(float)
    codes.iloc[1, 3] = code
    n = Neutralization(industry=codes, style_factors=None)
    with pytest.raises(ValueError, match=r'^industry: expect integer industry codes .*got '):
        n.process(market['f'])
