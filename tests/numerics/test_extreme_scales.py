"""The z-score and the other moment-based statistics of a cross-section at
every scale of the doubles: one row multiplied by 1e-300 ... 1e300, rows near
DBL_MAX, and one huge value among ordinary ones, against the exact values of
the formulas (computed in rationals, rounded once).

The row statistics of 1e160 or 1e-160 values used to square their deviations
in doubles: the sums overflowed (one value of 1e160 turned the whole row to
NaN) or fell among the subnormals (rows near 1e-160 lost five digits)."""

import math
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from corvel import ombrix
from corvel.analysis import sorvane, tellurin, winsorize
from corvel.leaf import Factor

ROW = [0.37, -1.25, 2.5, 0.91, -0.44, 1.73, 0.05, -2.2, 1.1, 0.6]
SCALES = [1e-300, 1e-200, 1e-160, 1e-154, 1e-100, 1.0, 1e100, 1e154, 1e160, 1e200, 1e300]

CASES = [pytest.param([v * s for v in ROW], id='x{:g}'.format(s)) for s in SCALES] + [
    # totals (and squares) beyond DBL_MAX
    pytest.param([v * 6e307 for v in ROW], id='x6e307'),
    # one huge value among ordinary ones
    pytest.param([1.0, 2.0, 3.0, 1e160], id='1,2,3,1e160'),
    pytest.param(ROW + [1e160], id='outlier 1e160'),
    pytest.param(ROW + [-1e300], id='outlier -1e300'),
    pytest.param([v * 1e-160 for v in ROW] + [1e-140], id='outlier among 1e-160'),
]


def exact(row):
    """The row's values as rationals, their mean and sample variance."""
    xs = [Fraction(v) for v in row]
    mean = sum(xs) / len(xs)
    return xs, mean, sum((x - mean) ** 2 for x in xs) / (len(xs) - 1)


def root(q):
    """The square root of a positive rational as a double (within an ulp),
    at any scale: q is brought near 1 by a power of four first."""
    k = (q.numerator.bit_length() - q.denominator.bit_length()) // 2
    return math.ldexp(math.sqrt(float(q / Fraction(4) ** k)), k)


def exact_z(row):
    xs, mean, var = exact(row)
    return np.array([math.copysign(root((x - mean) ** 2 / var), x - mean) for x in xs])


def assert_close(got, want):
    """Within a few roundings of the largest result: a cell near the row's
    mean keeps the rounding of the mean, which is small next to the others."""
    got, want = np.asarray(got, dtype=float), np.asarray(want, dtype=float)
    assert np.all(np.isfinite(got)), got
    eps = np.finfo(float).eps
    np.testing.assert_allclose(got, want, rtol=4 * eps, atol=4 * eps * np.abs(want).max())


def frame(row):
    return pd.DataFrame([row], index=pd.DatetimeIndex(['2024-01-02']))


ZSCORES = {
    'zscore': lambda row: ombrix.zscore(frame(row)).to_numpy()[0],
    'CS_ZSCORE': lambda row: ombrix.CS_ZSCORE(Factor('close')).execute(frame(row)).to_numpy()[0],
    'Normalization': lambda row: sorvane.Normalization().process(frame(row)).to_numpy()[0],
    'normalize': lambda row: tellurin.normalize(pd.Series(row)).to_numpy(),
}


@pytest.mark.parametrize('name', list(ZSCORES))
@pytest.mark.parametrize('row', CASES)
def test_z_scores_at_any_scale(name, row):
    assert_close(ZSCORES[name](row), exact_z(row))


@pytest.mark.parametrize('row', CASES)
def test_demean_at_any_scale(row):
    xs, mean, _ = exact(row)
    got = ombrix.demean(frame(row)).to_numpy()[0]
    assert_close(got, [float(x - mean) for x in xs])


@pytest.mark.parametrize('row', CASES)
def test_scale_at_any_scale(row):
    xs = [Fraction(v) for v in row]
    total = sum(abs(x) for x in xs)
    got = ombrix.scale(frame(row), to=2).to_numpy()[0]
    assert_close(got, [float(2 * x / total) for x in xs])


@pytest.mark.parametrize('row', CASES)
def test_winsorize_std_bounds_at_any_scale(row):
    # mean -+ 1.4 sd: the outliers (and some of the ten ordinary values) are clipped
    _, mean, var = exact(row)
    sd = Fraction(root(var))
    lower, upper = float(mean - Fraction(7, 5) * sd), float(mean + Fraction(7, 5) * sd)
    got = winsorize.winsorize_std(pd.Series(row), 1.4).to_numpy()
    want = np.clip(row, lower, upper)
    assert (got != np.asarray(row)).sum() >= 1
    assert_close(got, want)


def test_one_huge_value_leaves_the_others_standardised():
    """The row of the report: the other cells keep their z-scores, the huge
    one its own, instead of a row of NaN."""
    got = ombrix.zscore(frame([1.0, 2.0, 3.0, 1e160, np.nan, np.inf]))
    np.testing.assert_allclose(
        got.to_numpy()[0], [-0.5, -0.5, -0.5, 1.5, np.nan, np.inf], rtol=1e-15
    )


@pytest.mark.parametrize('k', [-1000, -700, -500, -300, 300, 500, 700, 1000])
def test_rows_scaled_by_powers_of_two_keep_their_bits(k):
    """Scaling by 2^k is exact, and so is every step of the statistics:
    whether a row's sums stay ordinary or not, its z-scores are the same
    bits, and its mean and its scaled values scale with it."""
    rng = np.random.default_rng(5)
    df = pd.DataFrame(rng.normal(0.5, 1.0, size=(6, 40)))
    df.iloc[2, 3] = np.nan
    scaled = df * 2.0**k
    for name in ('zscore', 'Normalization'):
        fn = ombrix.zscore if name == 'zscore' else sorvane.Normalization().process
        np.testing.assert_array_equal(fn(scaled).to_numpy(), fn(df).to_numpy(), err_msg=name)
    np.testing.assert_array_equal(ombrix.demean(scaled), ombrix.demean(df) * 2.0**k)
    np.testing.assert_array_equal(ombrix.scale(scaled), ombrix.scale(df))


@pytest.mark.parametrize('scale', [1e-300, 1e-160, 1e160, 1e300])
def test_symmetric_orth_at_any_scale(scale):
    """The orthogonalisation standardises each factor first: factors of any
    scale give the combination of the factors themselves."""
    rng = np.random.default_rng(8)
    a = rng.normal(size=(3, 40))
    b = 0.3 * a + rng.normal(size=(3, 40))
    frames = [pd.DataFrame(v, index=pd.date_range('2024-01-02', periods=3)) for v in (a, b)]
    want = ombrix.symmetric_orth(*frames).to_numpy()
    got = ombrix.symmetric_orth(*(f * scale for f in frames)).to_numpy()
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-14)


def test_regression_residual_of_values_near_dbl_max():
    """The constant's part of the fit (the means) of a factor whose total
    passes DBL_MAX: the residual is the factor's own, scaled."""
    rng = np.random.default_rng(9)
    x = rng.normal(size=40)
    y = 0.5 * x + rng.normal(size=40) + 1.0
    want = ombrix.regression(frame(y), frame(x)).to_numpy()[0]
    got = ombrix.regression(frame(y * 1e307), frame(x)).to_numpy()[0] / 1e307
    np.testing.assert_allclose(got, want, rtol=1e-13, atol=1e-13)
