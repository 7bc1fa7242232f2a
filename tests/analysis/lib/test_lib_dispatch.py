"""Typed dispatch and argument handling shared by every kernel of _lib."""
import inspect
import pickle

import numpy as np
import pytest

from corvel.analysis import _lib


def _grid(dtype, rows=4, cols=3):
    return np.arange(rows * cols, dtype=dtype).reshape(rows, cols) % 2


# kernel name -> (parameter names, function making valid arguments for a dtype)
KERNELS = {
    "winsorize_mad": (("arr", "n"), lambda dt: {"arr": _grid(dt), "n": 2.0}),
}


@pytest.fixture(params=sorted(KERNELS))
def kernel(request):
    name = request.param
    params, make = KERNELS[name]
    return name, getattr(_lib, name), params, make


def _call(fn, params, kwargs):
    return fn(*[kwargs[p] for p in params])


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_first_array_selects_the_variant(kernel, dtype):
    name, fn, params, make = kernel
    got = _call(fn, params, make(dtype))
    assert got.dtype == dtype
    # every argument can be given by name, in any order
    np.testing.assert_array_equal(fn(**dict(reversed(list(make(dtype).items())))), got)


@pytest.mark.parametrize(
    "selecting",
    [
        np.zeros(4),                       # 1-D
        np.zeros((2, 2, 2)),               # 3-D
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
        "ab",
        memoryview(np.zeros((2, 2), dtype=np.int64)),
    ],
    ids=repr,
)
def test_no_matching_signature(kernel, selecting):
    name, fn, params, make = kernel
    args = make(np.float64)
    args[params[0]] = selecting
    with pytest.raises(TypeError, match="^No matching signature found$"):
        _call(fn, params, args)
    with pytest.raises(TypeError, match="^No matching signature found$"):
        fn(**args)


def test_argument_count_and_names(kernel):
    name, fn, params, make = kernel
    args = make(np.float64)
    with pytest.raises(TypeError, match=f"^{name}\\(\\) missing"):
        fn()
    with pytest.raises(TypeError, match=f"^{name}\\(\\) takes"):
        fn(*args.values(), 1)
    with pytest.raises(TypeError, match=f"^{name}\\(\\) got an unexpected keyword argument 'bogus'"):
        fn(**args, bogus=1)
    with pytest.raises(TypeError, match=f"^{name}\\(\\) got multiple values for argument '{params[0]}'"):
        fn(args[params[0]], **args)


def test_kernel_objects_describe_themselves(kernel):
    name, fn, params, make = kernel
    assert fn.__name__ == name and fn.__module__ == "corvel.analysis._lib"
    assert list(inspect.signature(fn).parameters) == list(params)
    assert fn.__doc__
    assert pickle.loads(pickle.dumps(fn)) is fn
    assert set(fn.__signatures__) == {"double", "float"}
    assert fn.__signatures__["double"](**make(np.float64)).dtype == np.float64


def test_variant_refuses_the_other_float_type(kernel):
    name, fn, params, make = kernel
    with pytest.raises(ValueError, match="expected 'double' but got 'float'"):
        fn.__signatures__["double"](**make(np.float32))
    with pytest.raises(ValueError, match="expected 'float' but got 'double'"):
        fn.__signatures__["float"](**make(np.float64))


def test_non_native_byte_order_selects_then_fails(kernel):
    name, fn, params, make = kernel
    args = make(np.float64)
    args[params[0]] = args[params[0]].astype(">f8")
    with pytest.raises(ValueError, match="dtype mismatch, expected 'double'.*big-endian"):
        fn(**args)


def test_module_attributes():
    assert _lib.np is np
