"""Array arguments, as every compiled module reads them: whatever the memory
layout (strided, reversed, transposed, read-only, unaligned, a field of packed
records), a call gives the answer it gives on a plain contiguous copy, and the
caller's memory is left as it was. A reader that must not copy refuses what it
cannot read in place."""

import numpy as np
import pandas as pd
import pytest

from brisol import _wide
from corvel import _virel, ombrix, rolling
from corvel.analysis import _lib, tellurin


def packed_field(a):
    """The values of `a` as the float field of packed records: strides of 12
    bytes, a multiple of no float's size, and addresses off alignment."""
    rec = np.zeros(a.shape, dtype=np.dtype([('x', 'f8'), ('y', 'i4')], align=False))
    rec['x'] = a
    return rec['x']


def unaligned(a):
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = raw[1:].view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


def read_only(a):
    out = a.copy()
    out.flags.writeable = False
    return out


LAYOUTS_1D = {
    'every second': lambda a: np.repeat(a, 2)[::2],
    'reversed': lambda a: np.ascontiguousarray(a[::-1])[::-1],
    'read-only': read_only,
    'unaligned': unaligned,
    'packed field': packed_field,
}

LAYOUTS_2D = {
    'fortran': np.asfortranarray,
    'transposed': lambda a: np.ascontiguousarray(a.T).T,
    'sliced': lambda a: np.repeat(np.repeat(a, 2, axis=0), 3, axis=1)[::2, ::3],
    'reversed': lambda a: np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1],
    'read-only': read_only,
    'unaligned': unaligned,
    'packed field': packed_field,
}

RNG = np.random.default_rng(23)
X = RNG.normal(size=40)
W = RNG.uniform(0.1, 0.9, size=40)
M = RNG.normal(size=(12, 7))
M[3, 2] = np.nan

CALLS_1D = {
    'rolling.ma': lambda x: rolling.ma(x, 5),
    'rolling.ts_rank': lambda x: rolling.ts_rank(x, 5),
    'rolling.correlation': lambda x: rolling.correlation(6, x, W),
    '_virel.virel': lambda x: _virel.virel(x, 0.3),
    '_virel.virel_array': lambda x: _virel.virel_array(x, x * 0 + 0.25),
    'tellurin.normalize': tellurin.normalize,
}

CALLS_2D = {
    '_lib.winsorize_mad': lambda m: _lib.winsorize_mad(m, 1.0),
    '_lib.bin_ranked_2d': lambda m: _lib.bin_ranked_2d(np.floor(np.abs(m) * 3) + 1, 2),
    'ombrix.regression': lambda m: ombrix.regression(pd.DataFrame(M + 1.0), m).to_numpy(),
}


@pytest.mark.parametrize('layout', LAYOUTS_1D)
@pytest.mark.parametrize('call', CALLS_1D)
def test_vectors_read_alike_in_every_layout(call, layout):
    given = LAYOUTS_1D[layout](X)
    before = given.copy()
    np.testing.assert_array_equal(given, X)
    np.testing.assert_array_equal(CALLS_1D[call](given), CALLS_1D[call](X.copy()))
    np.testing.assert_array_equal(given, before)


@pytest.mark.parametrize('layout', LAYOUTS_2D)
@pytest.mark.parametrize('call', CALLS_2D)
def test_matrices_read_alike_in_every_layout(call, layout):
    given = LAYOUTS_2D[layout](M)
    before = given.copy()
    np.testing.assert_array_equal(given, M)
    np.testing.assert_array_equal(CALLS_2D[call](given), CALLS_2D[call](M.copy()))
    np.testing.assert_array_equal(given, before)


@pytest.mark.parametrize(
    'asked',
    [
        np.arange(8)[::2],  # strided
        unaligned(np.arange(4)),
        np.arange(4).astype(np.int32),
    ],
    ids=['strided', 'unaligned', 'int32'],
)
def test_a_read_without_copies_refuses_what_it_would_copy(asked):
    codes = np.arange(4)
    with pytest.raises(ValueError, match=r'asked: expected contiguous 1-D arrays of int64'):
        _wide.in_force(asked, codes, codes, codes, 1)
