"""Random calls of the rolling kernels and the cross-sectional frame functions,
or (``analysis`` mode) of the quantile kernels of corvel.analysis._lib.

Run as a script (``python kernel_fuzz.py SEED CALLS [analysis]``) so that a
crash shows as the process's death rather than taking the test run with it.
Every call gets random input: lengths and shapes from empty up, every dtype
the kernels take and some they refuse, strided, reversed, transposed and
read-only views, NaN, infinities and extreme values, and windows, bin counts
and thresholds both valid and not.  A call must either return a result of
the expected shape or raise an ordinary Python error, and must leave its
inputs as they were.  Prints one summary line: "calls=<n> errors=<n>".

The analysis mode also asks for bin counts whose result cannot fit (the
process runs under an address-space limit of 8 GiB, so every machine refuses
the same requests): those must raise MemoryError before allocating, and only
those may.  With a huge bin count, a few bins lie far up (2**30): bin_weight
must weigh them without a table of every bin.  Some calls get billions of
rows (broadcast views of one cell): their result cannot fit either, and they
must be refused at once, before the rows are read (a scan of 2**40 rows
would outlast the run).  Some calls run while another thread scribbles over
their bins: they must return a result of the expected shape or raise
ValueError.
"""

import sys
import threading
import warnings

import numpy as np
import pandas as pd

from corvel import ombrix, rolling

# What a refused input may raise; anything else (SystemError, a RuntimeError
# from an unhandled C++ exception) is a fault.
REFUSALS = (ValueError, TypeError, OverflowError, IndexError, KeyError, ZeroDivisionError)

SERIES_DTYPES = [
    'float64',
    'float32',
    'int64',
    'int32',
    'int8',
    'uint16',
    'uint64',
    'bool',
    'object',
    'complex128',
    'datetime64[ns]',
]
FRAME_DTYPES = ['float64', 'float32', 'int64', 'bool', 'object']
SPECIALS = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e308, -1e308, 5e-324, 1e-300]
BAD_WINDOWS = [
    0,
    -1,
    -(2**63),
    2**63,
    2**64,
    True,
    False,
    1.5,
    np.float64(2.0),
    '3',
    None,
    np.bool_(True),
    [2],
]
ODD_WINDOWS = [np.int64(2), np.uint64(3), np.int8(1), 2**63 - 1, 2**62]


def values(rng, n, dtype):
    """n values of dtype with specials mixed in where the dtype holds them."""
    if dtype in ('float64', 'float32', 'object', 'complex128'):
        x = rng.standard_normal(n) * 10.0 ** rng.integers(-5, 9)
        if n and rng.random() < 0.7:
            k = rng.integers(1, n + 1)
            x[rng.integers(0, n, k)] = rng.choice(SPECIALS, k)
        if dtype == 'object':
            out = x.astype(object)
            if n and rng.random() < 0.3:
                out[rng.integers(0, n)] = None
            return out
        with np.errstate(over='ignore'):
            return x.astype(dtype)
    if dtype == 'bool':
        return rng.random(n) < 0.5
    if dtype == 'datetime64[ns]':
        return np.arange(n).astype('datetime64[ns]')
    info = np.iinfo(dtype)
    lo, hi = (info.min, info.max) if rng.random() < 0.2 else (max(info.min, -50), min(info.max, 50))
    return rng.integers(lo, hi, n, dtype=dtype, endpoint=True)


def layout(rng, x):
    """x as the caller may hold it: contiguous, strided, reversed, a column of a
    2-D array, read-only."""
    n = len(x)
    how = rng.integers(0, 5)
    if how == 1:  # every other element of a longer array
        big = np.empty(2 * n, dtype=x.dtype)
        big[::2] = x
        x = big[::2]
    elif how == 2:  # reversed view
        x = x[::-1].copy()[::-1]
    elif how == 3:  # a column of a C-ordered 2-D array
        m = np.empty((n, 3), dtype=x.dtype)
        m[:, 1] = x
        x = m[:, 1]
    elif how == 4:
        x = x.copy()
        x.flags.writeable = False
    return x


def window(rng, n):
    r = rng.random()
    if r < 0.75:
        return int(rng.integers(1, n + 3))
    if r < 0.9:
        return BAD_WINDOWS[rng.integers(len(BAD_WINDOWS))]
    return ODD_WINDOWS[rng.integers(len(ODD_WINDOWS))]


def as_count(w):
    """The window as a count when the kernels take it, else None."""
    if isinstance(w, (bool, np.bool_)) or not isinstance(w, (int, np.integer)):
        return None
    return int(w) if w >= 1 else None


def same(a, b):
    if a.dtype == object:
        return a.shape == b.shape and all(
            (x is y) or (x == y) or (x != x and y != y) for x, y in zip(a, b)
        )
    return np.array_equal(a, b, equal_nan=a.dtype.kind in 'fc')


def rolling_call(rng, kernel):
    n = int(rng.integers(0, 40))
    dtype = SERIES_DTYPES[rng.integers(len(SERIES_DTYPES))]
    pair = kernel.form == 'window_first'
    m = n if (not pair or rng.random() < 0.9) else int(rng.integers(0, 40))
    xs = [layout(rng, values(rng, n, dtype))]
    if pair:
        dtype2 = dtype if rng.random() < 0.7 else SERIES_DTYPES[rng.integers(len(SERIES_DTYPES))]
        xs.append(layout(rng, values(rng, m, dtype2)))
    before = [x.copy() for x in xs]
    w = window(rng, n)
    func = getattr(rolling, kernel.name)
    try:
        r = func(w, *xs) if pair else func(xs[0], w)
    except REFUSALS:
        return False
    finally:
        for x, b in zip(xs, before):
            assert same(x, b), f'{kernel.name} changed its input'
    assert isinstance(r, np.ndarray) and r.ndim == 1, f'{kernel.name}: {type(r)}'
    count = as_count(w)
    assert count is not None, f'{kernel.name} took window {w!r}'
    if n == m:
        assert len(r) == max(0, n - count + 1), f'{kernel.name}: {len(r)} values, n={n} w={count}'
    return True


def frame(rng, rows=None, cols=None):
    rows = int(rng.integers(0, 7)) if rows is None else rows
    cols = int(rng.integers(0, 9)) if cols is None else cols
    dtype = FRAME_DTYPES[rng.integers(len(FRAME_DTYPES))]
    flat = values(rng, rows * cols * 2, dtype)
    how = rng.integers(0, 3)
    if how == 0:
        data = flat[: rows * cols].reshape(rows, cols)
    elif how == 1:  # column-major
        data = np.asfortranarray(flat[: rows * cols].reshape(rows, cols))
    else:  # every other column of a wider array
        data = (
            flat.reshape(rows, 2 * cols)[:, ::2] if rows and cols else flat[:0].reshape(rows, cols)
        )
    index = pd.date_range('2020-01-01', periods=rows)
    columns = ['%06d.XSHE' % i for i in range(cols)]
    return pd.DataFrame(data, index=index, columns=columns, copy=rng.random() < 0.5)


RANK_METHODS = ['average', 'min', 'max', 'first', 'dense', 'bogus', None]


def cross_section_call(rng):
    df = frame(rng)
    before = df.copy(deep=True)
    what = rng.integers(0, 8)
    try:
        if what == 0:
            kw = {}
            if rng.random() < 0.7:
                kw['method'] = RANK_METHODS[rng.integers(len(RANK_METHODS))]
            if rng.random() < 0.5:
                kw['ascending'] = [True, False, 1, 'x'][rng.integers(4)]
            r = ombrix.rank(df, **kw)
        elif what == 1:
            r = ombrix.scale(df, [1, 2.5, 0, -1, np.inf, np.nan][rng.integers(6)])
        elif what == 2:
            r = ombrix.demean(df)
        elif what == 3:
            r = ombrix.zscore(df)
        elif what == 4:
            bins = [1, 2, 3, 5, 0, -1, True, 1.5, np.int64(4)][rng.integers(9)]
            r = ombrix.quantile(df, bins, bool(rng.random() < 0.5))
        elif what in (5, 6):
            func = ombrix.top if what == 5 else ombrix.bottom
            threshold = [0, 1, 3, 50, -1, 0.5, 1.5, 200][rng.integers(8)]
            r = func(df, threshold, bool(rng.random() < 0.5))
        else:
            xs = [frame(rng, len(df), len(df.columns)) for _ in range(rng.integers(0, 3))]
            r = ombrix.regression(df, *xs, add_const=bool(rng.random() < 0.7))
    except REFUSALS:
        return False
    finally:
        pd.testing.assert_frame_equal(df, before, check_exact=True)
    assert isinstance(r, pd.DataFrame), type(r)
    assert r.shape == df.shape and r.index.equals(df.index) and r.columns.equals(df.columns)
    return True


# ------------------------------------------------------------ analysis kernels

ADDRESS_SPACE = 8 << 30  # the limit the analysis mode runs under
QUANTILE_KERNELS = [
    'calc_quantile_turnovers',
    'calc_quantile_returns',
    'calc_quantile_weighted_returns',
    'bin_weight',
]
HUGE_Q = [2**31 - 1, 2**31 - 2, 1_500_000_000]


def bins_array(rng, rows, cols, dtype, q):
    """Bins of q (often), with NaN, out-of-range and fractional cells mixed in."""
    a = rng.integers(0, max(1, min(q, 9)), (rows, cols)).astype(dtype)
    if a.size and rng.random() < 0.5:
        k = int(rng.integers(1, a.size + 1))
        a.flat[rng.integers(0, a.size, k)] = rng.choice([np.nan, 0.5, -0.5, 1.9], k)
    if a.size and rng.random() < 0.1:
        a.flat[rng.integers(0, a.size)] = rng.choice([-1.0, np.inf, float(q), 1e12])
    if a.size and q > 2**30 and rng.random() < 0.5:
        a.flat[rng.integers(0, a.size, int(rng.integers(1, a.size + 1)))] = 2.0**30
    how = rng.integers(0, 4)
    if how == 1:
        a = np.asfortranarray(a)
    elif how == 2:
        a = np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]
    elif how == 3:
        a.flags.writeable = False
    return a


def quantile_args(rng, name, bins, q, period):
    rows, cols = bins.shape
    other = np.cumprod(1 + rng.normal(0, 0.05, (rows, cols)), axis=0).astype(bins.dtype)
    if name == 'calc_quantile_turnovers':
        return (bins, q, period)
    if name == 'calc_quantile_returns':
        return (bins, other, q, period)
    if name == 'calc_quantile_weighted_returns':
        return (bins, other, np.ones_like(other) / max(cols, 1), q, period)
    return (np.abs(other), bins, q)


def check_quantile_result(name, out, bins, q):
    assert isinstance(out, np.ndarray) and out.dtype == bins.dtype, (name, type(out))
    expected = bins.shape if name == 'bin_weight' else (q * bins.shape[0],)
    assert out.shape == expected, (name, out.shape, expected)


def analysis_call(rng):
    from corvel.analysis import _lib

    name = QUANTILE_KERNELS[rng.integers(len(QUANTILE_KERNELS))]
    rows, cols = int(rng.integers(0, 7)), int(rng.integers(0, 6))
    dtype = [np.float64, np.float32][rng.integers(2)]
    huge = rng.random() < 0.15
    q = HUGE_Q[rng.integers(len(HUGE_Q))] if huge else int(rng.integers(1, 8))
    period = int(rng.integers(1, 5))
    bins = bins_array(rng, rows, cols, dtype, q)
    args = quantile_args(rng, name, bins, q, period)
    before = [a.copy() for a in args if isinstance(a, np.ndarray)]
    # result bytes: beyond half the address space a call must be refused
    wanted = (cols if name == 'bin_weight' else q) * rows * bins.dtype.itemsize
    try:
        out = getattr(_lib, name)(*args)
    except MemoryError as err:
        assert wanted > 2**30, (name, q, rows, err)
        if name != 'bin_weight':
            assert "argument 'q' = {}".format(q) in str(err), err
        return False
    except (ValueError, TypeError, OverflowError):
        return False
    finally:
        after = [a for a in args if isinstance(a, np.ndarray)]
        for a, b in zip(after, before):
            assert np.array_equal(a, b, equal_nan=True), f'{name} changed its input'
    assert wanted <= ADDRESS_SPACE // 2, (name, q, rows, 'computed')
    check_quantile_result(name, out, bins, q)
    return True


def huge_rows_call(rng):
    """A call on billions of rows of one broadcast cell, which must be refused
    with MemoryError before the rows are read."""
    from corvel.analysis import _lib

    name = QUANTILE_KERNELS[rng.integers(len(QUANTILE_KERNELS))]
    rows = [2**31, 2**33, 2**40][rng.integers(3)]
    cols = int(rng.integers(1, 4))
    dtype = [np.float64, np.float32][rng.integers(2)]
    # no bin in range, a bin, no value: a scan would stop at once, or never
    bins = np.broadcast_to(dtype(rng.choice([1e12, 1.0, np.nan])), (rows, cols))
    values = np.broadcast_to(dtype(1.0), (rows, cols))
    q, period = int(rng.integers(1, 8)), int(rng.integers(1, 5))
    try:
        if name == 'calc_quantile_turnovers':
            _lib.calc_quantile_turnovers(bins, q, period)
        elif name == 'calc_quantile_returns':
            _lib.calc_quantile_returns(bins, values, q, period)
        elif name == 'calc_quantile_weighted_returns':
            _lib.calc_quantile_weighted_returns(bins, values, values, q, period)
        else:
            _lib.bin_weight(values, bins, q)
    except MemoryError as err:
        assert 'more than half of the' in str(err), (name, err)
        return False
    raise AssertionError('{} computed {} rows'.format(name, rows))


def raced_call(rng):
    """A few calls of one kernel while another thread writes far-away bins
    into the bins array and back."""
    from corvel.analysis import _lib

    name = QUANTILE_KERNELS[rng.integers(len(QUANTILE_KERNELS))]
    rows, cols, q, period = 60, 80, 5, int(rng.integers(1, 4))
    order = 'CF'[rng.integers(2)]
    good = rng.integers(0, q, (rows, cols)).astype(np.float64)
    bins = good.copy(order=order)
    args = quantile_args(rng, name, bins, q, period)
    stop = threading.Event()

    def writer():
        k = 0
        while not stop.is_set():
            j = k % cols
            bins[1:, j] = [1e12, -7.0, float(q)][k % 3]
            bins[1:, j] = good[1:, j]
            k += 1

    thread = threading.Thread(target=writer)
    thread.start()
    computed = 0
    try:
        for _ in range(10):
            try:
                out = getattr(_lib, name)(*args)
            except ValueError:
                continue
            check_quantile_result(name, out, bins, q)
            computed += 1
    finally:
        stop.set()
        thread.join()
    return computed > 0


def analysis_main(seed, calls):
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    if soft == resource.RLIM_INFINITY or soft > ADDRESS_SPACE:
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, hard))
    warnings.simplefilter('ignore')
    rng = np.random.default_rng(seed)
    errors = 0
    with np.errstate(all='ignore'):
        for i in range(calls):
            if i % 50 == 49:
                ok = raced_call(rng)
            elif i % 50 == 24:
                ok = huge_rows_call(rng)
            else:
                ok = analysis_call(rng)
            errors += not ok
    print('calls={} errors={}'.format(calls, errors))


def main(seed, calls):
    warnings.simplefilter('ignore')
    rng = np.random.default_rng(seed)
    kernels = rolling._KERNELS
    errors = 0
    for i in range(calls):
        if i % 3 == 2:
            ok = cross_section_call(rng)
        else:
            ok = rolling_call(rng, kernels[rng.integers(len(kernels))])
        errors += not ok
    print('calls={} errors={}'.format(calls, errors))


if __name__ == '__main__':
    if sys.argv[3:] == ['analysis']:
        analysis_main(int(sys.argv[1]), int(sys.argv[2]))
    else:
        main(int(sys.argv[1]), int(sys.argv[2]))
