"""Plain-Python references of the analysis kernels, written from their
definitions with Python floats (np.float32 where a kernel rounds to single
precision), and the strided layouts that must give the same results as a
contiguous array."""

import math

import numpy as np

NAN = float('nan')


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


def _scalar(a):
    """The scalar type a kernel computes in for this array."""
    return np.float32 if np.asarray(a).dtype == np.float32 else np.float64


def bin_ranked_2d(a, q):
    a = np.asarray(a)
    T = _scalar(a)
    out = np.full(a.shape, np.nan, dtype=a.dtype)
    for i in range(a.shape[0]):
        c = sum(1 for x in a[i] if is_value(x))
        if c == 0:
            continue
        base, rem = c // q, c % q
        points = [
            (k + 1) * base + 1 + math.floor(float(k + 1) * float(rem - 1) / float(q))
            for k in range(q)
        ]
        for j, x in enumerate(a[i]):
            if not is_value(x):
                continue
            for k, point in enumerate(points):
                if T(x) <= T(point):
                    out[i, j] = k
                    break
    return out


def calc_quantile_turnovers(bins, q, period):
    bins = np.asarray(bins)
    T = _scalar(bins)
    n_rows, n_cols = bins.shape
    res = np.full(q * n_rows, np.nan, dtype=bins.dtype)
    start = next((d for d in range(1, n_rows) if any(is_value(x) for x in bins[d])), max(n_rows, 1))
    for d in range(start + period, n_rows):
        counts, diff = [0] * q, [0] * q
        for j in range(n_cols):
            b = bins[d, j]
            if not is_value(b):
                continue
            k = int(b)
            counts[k] += 1
            if b != bins[d - period, j]:
                diff[k] += 1
        for k in range(q):
            if counts[k]:
                res[k * n_rows + d] = T(diff[k] / (period * counts[k]))
    for d in range(start, min(start + period, n_rows)):
        for k in range(q):
            res[k * n_rows + d] = 0
    return res


def calc_quantile_returns(bins, values, q, period, weight=None):
    """Staggered-rebalancing quantile returns, step by step as defined: a
    (period, q, n) array of relative values, then daily returns, then the
    mean over phases."""
    bins, values = np.asarray(bins), np.asarray(values)
    T = _scalar(bins)
    n_days, n_stocks = bins.shape
    qr = np.full((period, q, n_days), np.nan, dtype=bins.dtype)
    with np.errstate(all='ignore'):
        for p in range(period):
            counts = np.zeros((q, n_days), dtype=np.int64)
            prev = p
            for d in range(p + 1, n_days):
                for j in range(n_stocks):
                    b = bins[prev + 1, j]
                    if not is_value(b):
                        continue
                    cur, base = T(values[d, j]), T(values[prev, j])
                    if not (is_value(cur) and is_value(base)):
                        continue
                    k = int(b)
                    counts[k, d] += 1
                    if counts[k, d] == 1:
                        qr[p, k, d] = 0
                    if weight is None:
                        qr[p, k, d] = T(qr[p, k, d]) + T(cur / base)
                    else:
                        w = T(weight[prev + 1, j])
                        qr[p, k, d] = T(qr[p, k, d]) + T(T(w * cur) / base)
                if weight is None:
                    for k in range(q):
                        if counts[k, d] > 0:
                            qr[p, k, d] = T(qr[p, k, d]) / T(counts[k, d])
                if d % period == p:
                    prev = d
            # daily returns: growth since the last row of the holding with a
            # value, or since the rebalancing row when there is none
            for d in range(n_days - 1, p, -1):
                for k in range(q):
                    v = T(qr[p, k, d])
                    if not is_value(v):
                        continue
                    e = d - 1
                    while (e - 1) % period != p and not is_value(qr[p, k, e]):
                        e -= 1
                    if (d - 1) % period == p or not is_value(qr[p, k, e]):
                        qr[p, k, d] = T(float(v) - 1.0)
                    else:
                        qr[p, k, d] = T(float(T(v / T(qr[p, k, e]))) - 1.0)
        res = np.zeros(q * n_days, dtype=bins.dtype)
        for d in range(1, n_days):
            for k in range(q):
                total, count = T(0), 0
                for p in range(period):
                    v = T(qr[p, k, d])
                    if is_value(v):
                        total = T(total + v)
                        count += 1
                if count:
                    res[k * n_days + d] = T(total / T(count))
    return res


def calc_quantile_weighted_returns(bins, values, weight, q, period):
    return calc_quantile_returns(bins, values, q, period, weight=np.asarray(weight))


def bin_weight(weight, bins, quantile):
    weight, bins = np.asarray(weight), np.asarray(bins)
    T = _scalar(weight)
    n_rows, n_cols = bins.shape
    sums = [[T(0)] * n_rows for _ in range(quantile)]
    result = np.zeros((n_rows, n_cols), dtype=weight.dtype)
    with np.errstate(all='ignore'):
        for i in range(n_rows):
            for j in range(n_cols):
                w, b = T(weight[i, j]), bins[i, j]
                if is_value(w) and is_value(b):
                    sums[int(b)][i] = T(sums[int(b)][i] + w)
        for i in range(n_rows):
            for j in range(n_cols):
                w, b = T(weight[i, j]), bins[i, j]
                if is_value(w) and is_value(b):
                    result[i, j] = T(w / sums[int(b)][i])
    return result


# ---------------------------------------------------------------- layouts


def layouts(a):
    """(name, array) pairs holding the values of `a` in different memory
    layouts; each is a view the kernels must read in place."""
    a = np.asarray(a)
    rows, cols = a.shape
    yield 'c', np.ascontiguousarray(a)
    yield 'fortran', np.asfortranarray(a)
    yield 'transposed', np.ascontiguousarray(a.T).T
    big = np.full((2 * rows + 1, 3 * cols + 2), 777.0, dtype=a.dtype)
    big[1::2, 2::3] = a
    yield 'sliced', big[1::2, 2::3]
    yield 'reversed', np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]
    frozen = a.copy()
    frozen.flags.writeable = False
    yield 'readonly', frozen
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    unaligned = raw[1:].view(a.dtype).reshape(a.shape)
    unaligned[...] = a
    yield 'unaligned', unaligned
