"""Plain-Python references of the analysis kernels, written from their
definitions with Python floats (np.float32 where a kernel rounds to single
precision), and the strided layouts that must give the same results as a
contiguous array."""
import math

import numpy as np

NAN = float("nan")


def is_value(x):
    return x == x


def median(values):
    """Middle value, or the mean of the two middle values; NaN when empty."""
    s = sorted(values)
    m = len(s)
    if m == 0:
        return NAN
    if m % 2:
        return s[m // 2]
    return (s[m // 2 - 1] + s[m // 2]) * 0.5


def winsorize_mad(a, n=4.449):
    a = np.asarray(a)
    single = a.dtype == np.float32
    out = np.full(a.shape, np.nan, dtype=a.dtype)
    for i in range(a.shape[0]):
        row = [float(x) for x in a[i]]
        med = median([x for x in row if is_value(x)])
        if not is_value(med):
            continue
        devs = []
        for x in row:
            if not is_value(x):
                continue
            d = abs(x - med)
            if single:
                d = float(np.float32(d))
            if is_value(d):
                devs.append(d)
        mad = median(devs) * n
        lower, upper = med - mad, med + mad
        for j, x in enumerate(row):
            if not is_value(x):
                continue
            out[i, j] = lower if x < lower else (upper if x > upper else x)
    return out


# ---------------------------------------------------------------- layouts

def layouts(a):
    """(name, array) pairs holding the values of `a` in different memory
    layouts; each is a view the kernels must read in place."""
    a = np.asarray(a)
    rows, cols = a.shape
    yield "c", np.ascontiguousarray(a)
    yield "fortran", np.asfortranarray(a)
    yield "transposed", np.ascontiguousarray(a.T).T
    big = np.full((2 * rows + 1, 3 * cols + 2), 777.0, dtype=a.dtype)
    big[1::2, 2::3] = a
    yield "sliced", big[1::2, 2::3]
    yield "reversed", np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]
    frozen = a.copy()
    frozen.flags.writeable = False
    yield "readonly", frozen
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    unaligned = raw[1:].view(a.dtype).reshape(a.shape)
    unaligned[...] = a
    yield "unaligned", unaligned
