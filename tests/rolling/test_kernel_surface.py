"""What every one of the 21 kernels of corvel.rolling shares: window checks,
short series, argument errors, inputs left untouched, and the native entry
point that the engine calls on C++ buffers, which must return what the Python
kernel returns for the same float64 inputs."""

import zlib

import numpy as np
import pytest

from corvel import rolling
from corvel.engine_v2 import fennox

from .conftest import KERNELS, PAIR, SINGLE, call

INTEGER_RESULT = {k.name for k in KERNELS if k.result == 'int64'}


def sample(rng, n=160):
    x = rng.normal(size=n) * 2 + 1
    x[rng.random(n) < 0.05] = np.nan
    x[40:60] = 0.5
    return x


# ---------------------------------------------------------------- the registry


def test_registry_lists_every_kernel_once_in_module_order():
    names = [k.name for k in KERNELS]
    assert len(names) == len(set(names)) == 21
    assert names == [n for n in vars(rolling) if n in set(names)]
    assert PAIR == ['covariance', 'regression', 'correlation']
    assert INTEGER_RESULT == {'count'}
    for k in KERNELS:
        assert getattr(rolling, k.builder).__name__ == k.builder
        assert all(getattr(rolling, a) is getattr(rolling, k.builder) for a in k.aliases)


# ---------------------------------------------------------------- window and shape


@pytest.mark.parametrize('name', SINGLE + PAIR)
@pytest.mark.parametrize('window', [0, -3, 2.0, True, np.bool_(True), None, '5'])
def test_bad_window_is_a_value_error(name, window):
    x = np.arange(10.0)
    with pytest.raises(ValueError, match='window must be a positive integer'):
        call(name, window, x, x)


@pytest.mark.parametrize('name', SINGLE + PAIR)
def test_series_shorter_than_window_gives_empty_result(name):
    x = np.arange(4.0)
    got = call(name, 5, x, x)
    assert got.shape == (0,)
    assert got.dtype == (np.int64 if name in INTEGER_RESULT else np.float64)
    assert call(name, 10**30, x, x).shape == (0,)
    assert call(name, np.int32(4), x, x).shape == (1,)


@pytest.mark.parametrize('name', SINGLE + PAIR)
def test_argument_errors(name):
    with pytest.raises(ValueError, match='one-dimensional'):
        call(name, 2, np.ones((3, 3)), np.ones((3, 3)))
    with pytest.raises(TypeError):
        call(name, 2, np.array(['a', 'b', 'c']), np.array(['a', 'b', 'c']))
    with pytest.raises(TypeError):
        getattr(rolling, name)(np.arange(3.0))


@pytest.mark.parametrize('name', PAIR)
def test_pair_kernels_need_equal_lengths(name):
    with pytest.raises(ValueError, match='same length'):
        getattr(rolling, name)(2, np.arange(5.0), np.arange(6.0))


@pytest.mark.parametrize('name', SINGLE + PAIR)
def test_inputs_untouched_strided_and_read_only(name):
    rng = np.random.default_rng(1)
    a, b = sample(rng, 320), sample(rng, 320)
    saved = a.copy(), b.copy()
    va, vb = a[::2], b[::2]
    va.flags.writeable = False
    vb.flags.writeable = False
    got = call(name, 7, va, vb)
    expect = call(name, 7, np.ascontiguousarray(va), np.ascontiguousarray(vb))
    np.testing.assert_array_equal(got, expect)
    np.testing.assert_array_equal(a, saved[0])
    np.testing.assert_array_equal(b, saved[1])
    lists = call(name, 7, va.tolist(), vb.tolist())
    np.testing.assert_array_equal(lists, expect)


@pytest.mark.parametrize('name', ['ma', 'ts_rank', 'kurt', 'correlation'])
def test_keyword_parameter_names(name):
    x = np.arange(6.0)
    params = {'ma': ('x', 'n'), 'ts_rank': ('x', 'window'), 'kurt': ('s', 'n')}
    if name == 'correlation':
        got = rolling.correlation(b=x[::-1].copy(), a=x, window=3)
        np.testing.assert_allclose(got, -1.0, rtol=1e-12)
    else:
        series, window = params[name]
        np.testing.assert_array_equal(
            getattr(rolling, name)(**{series: x, window: 3}), getattr(rolling, name)(x, 3)
        )


# ---------------------------------------------------------------- native entry points


def native_record(func):
    return fennox._native_record(func)


def run_native(func, w, *series):
    """The kernel's native entry point run as the engine runs it, on float64
    copies of the series, into an output first filled with -7."""
    rec = native_record(func)
    return fennox._call_native(func, w, *series[: rec.n_series], fill=-7.0)


@pytest.mark.parametrize('name', SINGLE + PAIR)
def test_native_record_describes_the_kernel(name):
    rec = native_record(getattr(rolling, name))
    assert rec.abi_version == 1
    assert rec.name == name
    if name in PAIR:
        assert (rec.form, rec.n_series, rec.window_pos) == (2, 2, 0)
    else:
        assert (rec.form, rec.n_series, rec.window_pos) == (1, 1, 1)
    assert rec.accepts == 7
    assert rec.result == (2 if name in INTEGER_RESULT else 1)


@pytest.mark.parametrize('name', SINGLE + PAIR)
@pytest.mark.parametrize('kind', ['float', 'int', 'bool'])
def test_native_run_matches_python_kernel(name, kind):
    rng = np.random.default_rng(zlib.crc32((name + kind).encode()))
    if kind == 'float':
        a, b = sample(rng), sample(rng)
    elif kind == 'int':
        a, b = rng.integers(-9, 9, size=160), rng.integers(-9, 9, size=160)
    else:
        a, b = rng.random(160) < 0.5, rng.random(160) < 0.3
    func = getattr(rolling, name)
    for w in (1, 2, 5, 60, 160, 161):
        status, got = run_native(func, w, a, b)
        assert status == 0
        with np.errstate(all='ignore'):
            expect = call(name, w, a.astype(np.float64), b.astype(np.float64))
        np.testing.assert_array_equal(got, expect.astype(np.float64))
    assert run_native(func, 0, a, b)[0] == 1


def test_kernels_run_concurrently_without_sharing_state():
    # The kernels run without the GIL; threads must not see each other's data.
    from concurrent.futures import ThreadPoolExecutor

    rng = np.random.default_rng(4)
    jobs = [
        (name, w, sample(rng, 3000), sample(rng, 3000)) for name in SINGLE + PAIR for w in (5, 250)
    ]
    expect = [call(name, w, a, b) for name, w, a, b in jobs]
    with ThreadPoolExecutor(8) as pool:
        for _ in range(3):
            got = list(pool.map(lambda job: call(*job), jobs))
            for g, e in zip(got, expect):
                np.testing.assert_array_equal(g, e)


class _Callable:
    """A callable whose attribute lookup fails as `error` says."""

    def __init__(self, error):
        self.error = error

    def __call__(self, *args):
        return args

    def __getattr__(self, name):
        raise self.error(name)


@pytest.mark.parametrize(
    'func, native',
    [
        (_Callable(AttributeError), False),  # no record: not native
        ([].append, False),  # builtins carry no attributes at all
        (lambda x: x, False),
    ],
)
def test_callables_without_a_record_are_not_native(func, native):
    assert native_record(func) is None


@pytest.mark.parametrize('error', [RuntimeError, KeyboardInterrupt, MemoryError])
def test_an_unexpected_error_of_the_lookup_is_raised(error):
    # only a missing attribute means "no record"; anything else is the
    # caller's to see
    with pytest.raises(error):
        native_record(_Callable(error))
