"""Shared by the rolling tests: the kernels as the module's registry lists
them, the calling forms, and the comparison of a kernel with its oracle."""

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from corvel import rolling

NAN, INF = np.nan, np.inf

KERNELS = rolling._KERNELS


def kernels(*families, form=None):
    """Names of the registry's kernels of the given families (all when none),
    in module order, optionally of one calling form."""
    return [
        k.name
        for k in KERNELS
        if (not families or k.family in families) and (form is None or k.form == form)
    ]


SINGLE = kernels(form='series')
PAIR = kernels(form='window_first')


def call(name, w, *series):
    """Calls a kernel in its own form with window w: kernel(series, w) or
    kernel(w, a, b); a single-series kernel takes the first series."""
    func = getattr(rolling, name)
    return func(w, *series) if name in PAIR else func(series[0], w)


def windows(x, w):
    """The window matrix of x (one row per window, oldest value first)."""
    return sliding_window_view(np.asarray(x), w)


def centred(r):
    """Each window minus its mean, in two passes: the first mean can be off by
    rounding (1e6 + 1e-3 noise), the second removes what is left."""
    d = r - r.mean(axis=1)[:, None]
    return d - d.mean(axis=1)[:, None]


def assert_within(name, w, got, exp, scale, rtol):
    """got matches the oracle's exp: the same NaN positions, and elsewhere an
    error within rtol of |exp| plus the size `scale` the result is built from."""
    assert got.shape == exp.shape
    np.testing.assert_array_equal(np.isnan(got), np.isnan(exp), err_msg=f'{name} NaN positions')
    ok = ~np.isnan(exp)
    err = np.abs(got[ok] - exp[ok])
    bound = rtol * (np.abs(exp[ok]) + scale[ok])
    worst = np.argmax(err - bound) if err.size else 0
    assert (err <= bound).all(), f'{name} w={w}: {got[ok][worst]!r} vs {exp[ok][worst]!r}'
