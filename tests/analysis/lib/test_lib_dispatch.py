"""Typed dispatch and argument handling shared by every kernel of _lib."""

import inspect
import pickle
import threading

import numpy as np
import pytest

from corvel.analysis import _lib


def _bins(dtype, rows=4, cols=3):
    return (np.arange(rows * cols).reshape(rows, cols) % 2).astype(dtype)


def _ones(dtype, rows=4, cols=3):
    return np.ones((rows, cols), dtype=dtype)


# kernel name -> (parameter names, function making valid arguments for a dtype)
KERNELS = {
    'bin_ranked_2d': (('ranked_arr', 'q'), lambda dt: {'ranked_arr': _bins(dt) + 1, 'q': 2}),
    'calc_quantile_turnovers': (
        ('bins_arr', 'q', 'period'),
        lambda dt: {'bins_arr': _bins(dt), 'q': 2, 'period': 1},
    ),
    'calc_quantile_returns': (
        ('bins_arr', 'returns_arr', 'q', 'period'),
        lambda dt: {'bins_arr': _bins(dt), 'returns_arr': _ones(dt), 'q': 2, 'period': 2},
    ),
    'bin_weight': (
        ('weight_arr', 'bins_arr', 'quantile'),
        lambda dt: {'weight_arr': _ones(dt), 'bins_arr': _bins(dt), 'quantile': 2},
    ),
    'calc_quantile_weighted_returns': (
        ('bins_arr', 'returns_arr', 'weight_arr', 'q', 'period'),
        lambda dt: {
            'bins_arr': _bins(dt),
            'returns_arr': _ones(dt),
            'weight_arr': _ones(dt),
            'q': 2,
            'period': 2,
        },
    ),
    'winsorize_mad': (('arr', 'n'), lambda dt: {'arr': _bins(dt), 'n': 2.0}),
}
NDARRAY_KERNELS = [k for k in KERNELS if k != 'winsorize_mad']


@pytest.fixture(params=sorted(KERNELS))
def kernel(request):
    name = request.param
    params, make = KERNELS[name]
    return name, getattr(_lib, name), params, make


def _call(fn, params, kwargs):
    return fn(*[kwargs[p] for p in params])


@pytest.mark.parametrize('dtype', [np.float64, np.float32])
def test_first_array_selects_the_variant(kernel, dtype):
    _name, fn, params, make = kernel
    got = _call(fn, params, make(dtype))
    assert got.dtype == dtype
    # every argument can be given by name, in any order
    np.testing.assert_array_equal(fn(**dict(reversed(list(make(dtype).items())))), got)


def _case_id(value):
    # the same in every process (a memoryview's repr holds its address)
    return 'memoryview' if isinstance(value, memoryview) else repr(value)


@pytest.mark.parametrize(
    'selecting',
    [
        np.zeros(4),  # 1-D
        np.zeros((2, 2, 2)),  # 3-D
        np.zeros((2, 2), dtype=np.int64),
        np.zeros((2, 2), dtype=np.int32),
        np.zeros((2, 2), dtype=bool),
        np.zeros((2, 2), dtype=np.complex64),
        np.zeros((2, 2), dtype=np.float16),
        np.zeros((2, 2), dtype=np.longdouble),
        np.zeros((2, 2), dtype=object),
        [[1.0, 2.0], [3.0, 4.0]],
        3.0,
        None,
        'ab',
        memoryview(np.zeros((2, 2), dtype=np.int64)),
    ],
    ids=_case_id,
)
def test_no_matching_signature(kernel, selecting):
    _name, fn, params, make = kernel
    args = make(np.float64)
    args[params[0]] = selecting
    with pytest.raises(TypeError, match=r'^No matching signature found$'):
        _call(fn, params, args)
    with pytest.raises(TypeError, match=r'^No matching signature found$'):
        fn(**args)


def test_argument_count_and_names(kernel):
    name, fn, params, make = kernel
    args = make(np.float64)
    with pytest.raises(TypeError, match=rf'^{name}\(\) missing'):
        fn()
    if name != 'winsorize_mad':  # whose n has a default
        with pytest.raises(TypeError, match=rf'^{name}\(\) missing'):
            fn(args[params[0]])
    with pytest.raises(TypeError, match=rf'^{name}\(\) takes'):
        fn(*args.values(), 1)
    with pytest.raises(TypeError, match=rf"^{name}\(\) got an unexpected keyword argument 'bogus'"):
        fn(**args, bogus=1)
    with pytest.raises(
        TypeError, match=rf"^{name}\(\) got multiple values for argument '{params[0]}'"
    ):
        fn(args[params[0]], **args)


def test_kernel_objects_describe_themselves(kernel):
    name, fn, params, make = kernel
    assert fn.__name__ == name and fn.__module__ == 'corvel.analysis._lib'
    assert list(inspect.signature(fn).parameters) == list(params)
    assert fn.__doc__
    assert pickle.loads(pickle.dumps(fn)) is fn
    assert set(fn.__signatures__) == {'double', 'float'}
    assert fn.__signatures__['double'](**make(np.float64)).dtype == np.float64
    assert fn.__defaults__ == ((4.449,) if name == 'winsorize_mad' else None)


def test_variant_refuses_the_other_float_type(kernel):
    _name, fn, _params, make = kernel
    with pytest.raises(ValueError, match="expected 'double' but got 'float'"):
        fn.__signatures__['double'](**make(np.float32))
    with pytest.raises(ValueError, match="expected 'float' but got 'double'"):
        fn.__signatures__['float'](**make(np.float64))


def test_non_native_byte_order_selects_then_fails(kernel):
    _name, fn, params, make = kernel
    args = make(np.float64)
    args[params[0]] = args[params[0]].astype('>f8')
    with pytest.raises(ValueError, match=r"dtype mismatch, expected 'double'.*big-endian"):
        fn(**args)


@pytest.mark.parametrize(
    'first, second, expected, found',
    [(np.float64, np.float32, 'double', 'float'), (np.float32, np.float64, 'float', 'double')],
)
def test_other_arrays_must_match_the_selected_type(first, second, expected, found):
    with pytest.raises(ValueError, match=f"expected '{expected}' but got '{found}'"):
        _lib.calc_quantile_returns(_bins(first), _ones(second), 2, 1)
    with pytest.raises(ValueError, match=f"expected '{expected}' but got '{found}'"):
        _lib.bin_weight(_ones(first), _bins(second), 2)
    with pytest.raises(ValueError, match=r'wrong number of dimensions \(expected 2, got 1\)'):
        _lib.calc_quantile_weighted_returns(_bins(first), _ones(first), np.ones(3, first), 2, 1)


@pytest.mark.parametrize('name', NDARRAY_KERNELS)
@pytest.mark.parametrize('other', [None, [[1.0]], memoryview(np.ones((4, 3)))], ids=_case_id)
def test_array_arguments_must_be_ndarrays(name, other):
    params, make = KERNELS[name]
    array_params = [p for p in params if p.endswith('_arr')]
    for p in array_params:
        args = make(np.float64)
        if p == params[0] and not isinstance(other, memoryview):
            continue  # a non-buffer selecting argument matches no signature
        args[p] = other
        with pytest.raises(
            TypeError, match=rf"Argument '{p}' has incorrect type \(expected numpy.ndarray, got "
        ):
            getattr(_lib, name)(**args)


def test_memoryview_is_an_array_only_for_winsorize_mad():
    view = memoryview(np.ones((2, 3)))
    with pytest.raises(TypeError, match="Argument 'ranked_arr' has incorrect type"):
        _lib.bin_ranked_2d(view, 2)
    np.testing.assert_array_equal(_lib.winsorize_mad(view), np.ones((2, 3)))


@pytest.mark.parametrize(
    'q, outcome',
    [
        (5.9, 5),
        (np.int64(5), 5),
        (np.float32(5.5), 5),
        (True, 1),
        ('5', TypeError),
        (None, TypeError),
        (2**31, OverflowError),
        (-(2**31) - 1, OverflowError),
        (10**30, OverflowError),
    ],
    ids=repr,
)
def test_int_parameters_convert_like_c_ints(q, outcome):
    r = np.array([[1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0]])
    if isinstance(outcome, int):
        np.testing.assert_array_equal(_lib.bin_ranked_2d(r, q), _lib.bin_ranked_2d(r, outcome))
        np.testing.assert_array_equal(
            _lib.calc_quantile_turnovers(r * 0, 1, q),
            _lib.calc_quantile_turnovers(r * 0, 1, outcome),
        )
    else:
        with pytest.raises(outcome):
            _lib.bin_ranked_2d(r, q)
        with pytest.raises(outcome):
            _lib.calc_quantile_returns(r, r, 2, q)


def test_scalars_are_converted_before_arrays_are_checked():
    with pytest.raises(TypeError, match="'q'"):
        _lib.calc_quantile_returns(_bins(np.float64), [[1.0]], '2', 1)
    with pytest.raises(TypeError, match='real number'):
        _lib.winsorize_mad(_bins(np.float64), 'x')


def test_concurrent_calls_from_threads():
    rng = np.random.default_rng(1)
    a = rng.normal(size=(200, 300))
    expected = _lib.winsorize_mad(a)
    ranked = np.argsort(np.argsort(a, axis=1), axis=1) + 1.0
    bins_expected = _lib.bin_ranked_2d(ranked, 5)
    failures = []

    def work():
        for _ in range(20):
            if not np.array_equal(_lib.winsorize_mad(a), expected):
                failures.append('winsorize_mad')
            if not np.array_equal(_lib.bin_ranked_2d(ranked, 5), bins_expected):
                failures.append('bin_ranked_2d')

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_module_attributes():
    assert _lib.np is np
    for name in KERNELS:
        assert callable(getattr(_lib, name))
