"""Compiled kernels of factor analysis over 2-D float arrays (rows are dates,
columns are instruments).

Every kernel has a float64 and a float32 variant, chosen by the element type
of its first array argument; the other array arguments must have the same
type, else TypeError "No matching signature found" (first argument) or
ValueError (the others). Arrays are read in place through their strides
(transposed, sliced, reversed and read-only arrays are fine) and never
written; results are new arrays. The loops run without the GIL.

Preconditions are checked before any work and raise ValueError naming the
argument: q, quantile and period at least 1; net value and weight arrays at
least as large as the bin array; every bin value used as an index (truncated
toward zero) within 0..q-1.

Flat results hold q * rows elements bin after bin: element k * rows + d
belongs to bin k on row d.
"""

from typing import Any

import numpy as np
import numpy.typing as npt
from typing_extensions import Buffer

_Float2D = npt.NDArray[np.float64] | npt.NDArray[np.float32]
_Float1D = npt.NDArray[np.float64] | npt.NDArray[np.float32]

class _TypedKernel:
    """A kernel with a float64 and a float32 variant; `__signatures__` maps
    'double' and 'float' to the variants themselves."""

    __name__: str
    __defaults__: tuple[float, ...] | None
    __signatures__: dict[str, Any]
    def __call__(self, *args: Any, **kwargs: Any) -> Any: ...
    def __get__(self, instance: object, owner: type | None = None) -> _TypedKernel: ...

def bin_ranked_2d(ranked_arr: _Float2D, q: int) -> _Float2D:
    """Bin each row's 1-based ranks into q bins. With c values in a row,
    base = c // q and rem = c % q, bin k ends at
    (k+1)*base + 1 + floor((k+1)*(rem-1)/q); a value goes to the first bin
    whose end is at least the value (bin 0 holds the lowest ranks). Returns
    an array made like ranked_arr (shape, type, memory order, subclass) with
    the bin numbers as floats; NaN cells, rows without values and values above
    every end stay NaN."""

def calc_quantile_turnovers(bins_arr: _Float2D, q: int, period: int) -> _Float1D:
    """Per bin and row: the share of the bin's members whose bin differs from
    the one `period` rows earlier (a missing one counts as different), divided
    by `period`. Rows before the first row (from row 1 on) holding a bin are
    NaN, the next `period` rows 0, and a bin without members NaN. Flat
    result, bin after bin."""

def calc_quantile_returns(
    bins_arr: _Float2D, returns_arr: _Float2D, q: int, period: int
) -> _Float1D:
    """Daily returns of equally weighted bin portfolios under `period`
    staggered rebalancing calendars, averaged over the calendars.
    `returns_arr` holds cumulative net values; the portfolio formed on row r
    takes its bins from row r + 1. Rows without any value are 0, and row 0
    always is. Flat result, bin after bin."""

def calc_quantile_weighted_returns(
    bins_arr: _Float2D,
    returns_arr: _Float2D,
    weight_arr: _Float2D,
    q: int,
    period: int,
) -> _Float1D:
    """As calc_quantile_returns, with the weights of `weight_arr` row r + 1
    (already normalised within each row and bin, as bin_weight makes them)
    instead of equal weights; weights are not renormalised over the members
    that have net values."""

def bin_weight(weight_arr: _Float2D, bins_arr: _Float2D, quantile: int) -> _Float2D:
    """Each weight divided by the total weight of its bin on its row, for the
    cells whose weight and bin are values; 0 elsewhere. A zero total gives
    NaN or an infinity. The result has the shape of bins_arr."""

def winsorize_mad(arr: Buffer | _Float2D, n: float = 4.449) -> _Float2D:
    """Clip every row to median +- n * MAD of its non-NaN values (the raw
    median absolute deviation, no consistency factor); NaN stays NaN and a
    row without values stays all NaN. `arr` may be any object exporting a
    2-D float64 or float32 buffer. A float32 input computes its medians and
    bounds in float64 and returns float32."""
