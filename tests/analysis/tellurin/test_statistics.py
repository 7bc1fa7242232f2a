"""Per-cross-section tools: standardising, the IC function, the IC summary,
the progress object and the neutralisation argument."""

import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from corvel.analysis.tellurin import (
    ProgressBar,
    _parse_neutralization,
    get_ic_func,
    ic_summary,
    normalize,
)

NAN = np.nan


@pytest.mark.parametrize(
    'values, expected',
    [
        ([1.0, 2.0, 3.0], [-1.0, 0.0, 1.0]),
        ([2.0, 2.0, NAN], [0.0, 0.0, NAN]),  # no spread: zeros, missing stays missing
        ([5.0, NAN, NAN], [NAN, NAN, NAN]),  # one value: the deviation is undefined
        ([NAN, NAN, NAN], [NAN, NAN, NAN]),
        ([1.0, NAN, 5.0, 3.0], [-1.0, NAN, 1.0, 0.0]),
    ],
)
def test_normalize(values, expected):
    s = pd.Series(values, index=list('abcd')[: len(values)], name='2024-01-02')
    got = normalize(s)
    np.testing.assert_allclose(got.to_numpy(), expected, rtol=1e-15, atol=0)
    assert list(got.index) == list(s.index) and got.name == s.name
    np.testing.assert_array_equal(s.to_numpy(), values)  # input untouched


def test_normalize_matches_pandas_on_large_values():
    s = pd.Series(np.random.default_rng(0).normal(1e6, 3.0, 500))
    want = (s - s.mean()) / s.std()
    np.testing.assert_allclose(normalize(s).to_numpy(), want.to_numpy(), rtol=1e-9)


def _sample(n, seed, missing=0.1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    y = 0.3 * x + rng.normal(size=n)
    x[rng.random(n) < missing] = NAN
    y[rng.random(n) < missing] = NAN
    x[:5] = np.round(x[:5])  # a few ties
    return x, y


@pytest.mark.parametrize(
    'rank, ascending, peer, sign',
    [
        (True, False, stats.spearmanr, 1),
        (True, True, stats.spearmanr, -1),
        (False, False, stats.pearsonr, 1),
        (False, True, stats.pearsonr, 1),  # a Pearson IC is never flipped
    ],
)
@pytest.mark.parametrize('n', [3, 40, 2000])
def test_ic_matches_scipy_on_pairs_present_on_both_sides(rank, ascending, peer, sign, n):
    x, y = _sample(n, n)
    both = ~np.isnan(x) & ~np.isnan(y)
    want = peer(x[both], y[both])
    ic, p = get_ic_func(rank, ascending)(pd.Series(x), pd.Series(y))
    assert ic == pytest.approx(sign * want[0], rel=1e-12, abs=1e-15)
    assert p == pytest.approx(want[1], rel=1e-9, abs=1e-300)


def test_rank_ic_with_many_ties_and_signed_zeros():
    rng = np.random.default_rng(5)
    x = rng.integers(-3, 4, 3000) * 0.5
    x[x == 0] = -0.0
    x[:100] = 0.0
    y = np.round(x + rng.normal(size=3000), 1)
    want = stats.spearmanr(x, y)
    ic, p = get_ic_func(True, False)(x, y)
    assert ic == pytest.approx(want[0], rel=1e-12)
    assert p == pytest.approx(want[1], rel=1e-9, abs=1e-300)


def test_one_missing_return_leaves_the_other_pairs():
    f = pd.Series([1.0, 2.0, 3.0, 4.0, 5.0], index=list('abcde'))
    r = pd.Series([0.1, 0.2, NAN, 0.4, 0.5], index=list('abcde'))
    ic, p = get_ic_func(True, False)(f, r)
    assert ic == pytest.approx(1.0) and p == 0.0


def test_returns_are_aligned_on_the_factor_ids():
    f = pd.Series([1.0, 2.0, 3.0], index=['a', 'b', 'c'])
    r = pd.Series([0.3, 0.1, 0.2], index=['c', 'a', 'b'])
    assert get_ic_func(True, False)(f, r)[0] == pytest.approx(1.0)


@pytest.mark.parametrize(
    'f, r, expected',
    [
        ([NAN, NAN], [0.1, 0.2], (0, 0)),  # no pair: two integer zeros
        ([], [], (0, 0)),
        ([1.0, NAN], [0.1, 0.2], (NAN, NAN)),  # one pair: undefined
        ([1.0, 1.0, 1.0], [0.1, 0.2, 0.3], (NAN, NAN)),  # no spread
    ],
)
def test_ic_degenerate_inputs(f, r, expected):
    got = get_ic_func(True, False)(np.array(f), np.array(r))
    if expected == (0, 0):
        assert got == (0, 0) and all(type(v) is int for v in got)
    else:
        assert all(math.isnan(v) for v in got)


def test_two_pairs():
    assert get_ic_func(False)(np.array([1.0, 2.0]), np.array([3.0, 1.0])) == (-1.0, 1.0)
    ic, p = get_ic_func(True)(np.array([1.0, 2.0]), np.array([3.0, 1.0]))
    assert ic == -1.0 and math.isnan(p)


def test_ic_summary_hand_worked():
    got = ic_summary(pd.Series([0.0, 0.1, -0.2]), pd.Series([0.001, 0.005, 0.5]))
    assert list(got) == [
        'mean',
        'std',
        'positive',
        'negative',
        'significance',
        'sig_positive',
        'sig_negative',
        't_stat',
        'p_value',
        'skew',
        'kurtosis',
        'ir',
    ]
    assert got['positive'] == 2 and got['negative'] == 1
    assert type(got['positive']) is int and type(got['mean']) is float
    assert got['significance'] == pytest.approx(2 / 3)
    assert got['sig_positive'] == pytest.approx(1 / 3)  # the zero IC is not positive
    assert got['sig_negative'] == 0.0
    assert got['mean'] == pytest.approx(-0.1 / 3)
    assert got['std'] == pytest.approx(np.std([0.0, 0.1, -0.2], ddof=1))
    assert got['ir'] == pytest.approx(got['mean'] / got['std'])


def test_ic_summary_matches_scipy():
    rng = np.random.default_rng(7)
    ic = pd.Series(rng.normal(0.03, 0.1, 250))
    p = pd.Series(rng.random(250) * 0.05)
    got = ic_summary(ic, p)
    t = stats.ttest_1samp(ic, 0)
    assert got['t_stat'] == pytest.approx(t.statistic, rel=1e-12)
    assert got['p_value'] == pytest.approx(t.pvalue, rel=1e-9)
    assert got['skew'] == pytest.approx(stats.skew(ic), rel=1e-10)
    assert got['kurtosis'] == pytest.approx(stats.kurtosis(ic), rel=1e-10)


def test_ic_summary_with_a_missing_ic():
    got = ic_summary(pd.Series([0.1, NAN, 0.3, -0.1]), pd.Series([0.5, 0.5, 0.001, 0.5]))
    assert got['mean'] == pytest.approx(0.1) and got['positive'] == 2 and got['negative'] == 1
    assert all(math.isnan(got[k]) for k in ('t_stat', 'p_value', 'skew', 'kurtosis'))


def test_ic_summary_of_a_constant_series():
    got = ic_summary(pd.Series([0.05] * 4), pd.Series([0.5] * 4))
    assert got['std'] == 0.0 and math.isinf(got['t_stat']) and got['p_value'] == 0.0
    assert math.isnan(got['skew']) and math.isnan(got['kurtosis'])


def test_progress_bar():
    bar = ProgressBar()
    assert (bar.current, bar.end, bar.progress) == (0, 1, 0)
    bar.more(0.25)
    bar.more(0.25)
    assert bar.progress == 0.5
    bar.update_state(1)
    assert bar.progress == 1
    with pytest.raises(AttributeError):
        bar.progress = 2


@pytest.mark.parametrize(
    'how, expected',
    [
        ('industry', ('industry', None)),
        (('style', ['size', 'beta']), ('style', ['size', 'beta'])),
        (('industry_style', ['size']), ('industry_style', ['size'])),
        (('industry', None), ('industry', None)),
        (['style', 'x'], (['style', 'x'], None)),
    ],
)
def test_parse_neutralization(how, expected):
    assert _parse_neutralization(how) == expected


@pytest.mark.parametrize(
    'how, message',
    [
        (('industry', ['size']), 'invalid neutralization method'),
        (('style',), 'not enough values to unpack'),
        (('style', ['a'], 1), 'too many values to unpack'),
    ],
)
def test_parse_neutralization_refuses(how, message):
    with pytest.raises(ValueError, match=message):
        _parse_neutralization(how)
