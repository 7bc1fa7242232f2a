"""Market-data rows into wide column-major matrices (used by brisol.wide)."""

import numpy as np
import numpy.typing as npt

def assemble(
    n_ids: int,
    day_lo: int,
    day_hi: int,
    k_chunks: list[npt.NDArray[np.int32]] | list[npt.NDArray[np.int64]],
    day_chunks: list[npt.NDArray[np.int32]],
    value_chunks: list[list[npt.NDArray[np.float64]]],
    threads: int = 1,
    runs: tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.int32]] | None = None,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], list[npt.NDArray[np.float64]]]:
    """Rows (instrument position in 0..n_ids-1, day number since 1970-01-01
    in day_lo..day_hi, one value per field) in chunks -> (used positions,
    used day numbers, one dates x ids column-major matrix per field, NaN where
    no row gives a cell), written on up to ``threads`` threads (the same
    matrices whatever the count).
    With ``runs=(lo, hi, k)`` (ascending disjoint runs of row ids), the
    k_chunks hold int64 row ids instead: a row id in lo[j]..hi[j]-1 is an
    instrument at position k[j], and rows with k[j] == -1 are left out.
    ValueError for mismatched lengths, a position or
    day out of range, a row id in no run, or two rows in one cell."""

def set_reuse(on: bool) -> bool:
    """Switch keeping the memory of freed matrices of 1 MiB or more for the
    next read of the same size on or off (off frees what is kept); returns
    the previous setting."""

def reuse() -> bool:
    """Whether the memory of freed matrices is kept."""

def kept_bytes() -> int:
    """Bytes of matrix memory kept for the next read."""

def id_coder(code: dict[str, int]) -> object:
    """A coder of ids by ``code`` (id -> int) that remembers the str objects
    it has looked up (holding them), for codes_of."""

def codes_of(
    coder: object, ids: list[str] | tuple[str, ...]
) -> tuple[npt.NDArray[np.int64], int, bool] | None:
    """(the code of each id, -1 for an id the coder's dict lacks; the number
    of those; whether every id is a plain str, not of a subclass), or None
    when an item is not a str."""

def object_array(items: list[object] | tuple[object, ...]) -> npt.NDArray[np.object_]:
    """A 1-D object array of the items themselves."""

def day_flags(
    day: npt.NDArray[np.int64],
    code: npt.NDArray[np.int64],
    width: int,
    lo: int,
    hi: int,
    asked: npt.NDArray[np.int64],
) -> npt.NDArray[np.bool_]:
    """Rows (day[i] ascending, code[i] in 0..width-1): whether each asked code
    has a row from day lo to day hi (False for a code outside 0..width-1)."""

def in_force(
    asked: npt.NDArray[np.int64],
    row_of: npt.NDArray[np.int64],
    listed: npt.NDArray[np.int64],
    delisted: npt.NDArray[np.int64],
    ymd: int,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """The distinct asked codes c, ascending, with row_of[c] >= 0 and
    listed[c] <= ymd < delisted[c], and their rows."""
