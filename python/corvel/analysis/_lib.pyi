"""Compiled kernels of factor analysis over 2-D float arrays (rows are dates,
columns are instruments).

Every kernel has a float64 and a float32 variant, chosen by the element type
of its first array argument; the other array arguments must have the same
type. Arrays are read in place through their strides (transposed, sliced,
reversed and read-only arrays are fine) and never written; results are new
arrays.
"""
from typing_extensions import Buffer
from types import ModuleType

import numpy as np
import numpy.typing as npt

np: ModuleType

_Float2D = npt.NDArray[np.float64] | npt.NDArray[np.float32]

def winsorize_mad(arr: Buffer | _Float2D, n: float = 4.449) -> _Float2D:
    """Clip every row to median +- n * MAD of its non-NaN values (the raw
    median absolute deviation, no consistency factor); NaN stays NaN and a
    row without values stays all NaN. A float32 input computes its medians
    and bounds in float64 and returns float32."""
