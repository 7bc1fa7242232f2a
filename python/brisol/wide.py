"""Whole-market reads straight into dates x instruments buffers.

An internal API for the engine, which wants each field as one float64 matrix
of dates x instruments rather than a frame indexed by (order_book_id, date)::

    dates, ids, values = get_price_wide(ids, start, end, fields, adjust_type, market)
    dates, ids, values = get_factor_wide(ids, factors, start, end, universe, market)

``dates`` is a DatetimeIndex, ``ids`` a list of order_book_ids and ``values``
a dict {field: ndarray of shape (len(dates), len(ids))}, column-major (each
instrument's series contiguous), NaN where an instrument has no row for a
date.  Each matrix is, value for value, what the public call with
``expect_df=True`` gives unstacked::

    df = get_price(ids, start, end, fields=fields, adjust_type=..., expect_df=True)
    df[field].unstack('order_book_id')      # index dates, columns ids

so the dates are those with at least one row, ascending, and the ids those
with at least one row, sorted.  Both return None where the public call
returns None (no known id, nothing stored in the range).
:func:`get_price_frame` gives one price field as that frame itself, and keeps
the last one it read for the next request of the same ids and dates from the
same data (a factor test after another over the same stocks).

The rows come from one DuckDB query without ORDER BY, read as Arrow record
batches (instrument positions and day numbers as integers, no strings and no
sort), and the compiled helper :mod:`brisol._wide` writes each value straight
to its cell (kernels/market/wide.hpp).

Most of a large read's query time goes into reading the bars' order_book_id
strings and matching them with the ids asked for.  A store whose bars hold
each instrument's rows at consecutive row ids (as the stores built here do)
is read without them: the runs of row ids of every instrument are read once
per store (one grouped scan, kept until the store changes), and a request
for the instruments holding at least half of the bars reads the row ids of
the date range instead, which the compiled helper maps to positions through
the runs, leaving out the instruments not asked for.  Smaller requests, and
stores whose runs are broken (rows appended later), match the strings.  Both
give the same matrices.

The matrices of whole-market reads (1 MiB or more) are allocated by the
compiled helper: when one is freed, its memory is kept for the next read of
the same size, as long as what is kept stays within the largest single read
made so far and 1 GiB (the memory freed last is kept, the memory kept longest
freed to make room for it), so a process reading factor after factor does
not pay the kernel's clearing of fresh pages each time.  Keeping it is switched off
by ``set_matrix_reuse(False)`` (the memory kept is freed at once, and every
matrix's memory afterwards when the matrix is freed; ``set_matrix_reuse(True)``
switches it on again) or, for the whole process, by the environment variable
``BRISOL_KEEP_MATRICES=0`` (also ``false``, ``no``, ``off``) read when
:mod:`brisol.wide` is first imported; :func:`matrix_reuse` tells the setting.
"""

import threading
from typing import TypeAlias

import duckdb
import numpy as np
import numpy.typing as npt
import pandas as pd
import pyarrow as pa

from . import _wide, factors, query
from . import store as _store
from .switches import switch_from_environment
from .validators import DateLike, IdsLike, NamesLike

# (dates, ids, {field: dates x ids float64 matrix, column-major})
WideAnswer: TypeAlias = tuple[pd.DatetimeIndex, list[str], dict[str, npt.NDArray[np.float64]]]

# Requests for fewer ids than this never read the runs of row ids (one scan of
# the whole table the first time).
RUNS_MIN_IDS = 256
# ... and use them when the ids asked for hold at least this share of the bars.
RUNS_MIN_SHARE = 0.5


def set_matrix_reuse(on: bool) -> bool:
    """Switch the memory kept of freed whole-market matrices on or off (see
    the module's help; off frees what is kept).  Returns the previous
    setting."""
    if not isinstance(on, (bool, np.bool_)):
        raise ValueError('set_matrix_reuse: expected True or False, got %r' % (on,))
    return _wide.set_reuse(bool(on))


def matrix_reuse() -> bool:
    """Whether the memory of freed whole-market matrices is kept for the next read."""
    return _wide.reuse()


switch_from_environment(
    'BRISOL_KEEP_MATRICES',
    lambda: _wide.set_reuse(False),
    'brisol',
    'the memory of freed matrices stays kept',
)


def _f64(arrow_array):
    """float64 values of an Arrow column chunk, NaN for nulls (no copy when
    there are none)."""
    if arrow_array.type != pa.float64():
        arrow_array = arrow_array.cast(pa.float64())
    return arrow_array.to_numpy(zero_copy_only=False)


def _assemble(ids, day_lo, day_hi, k_chunks, day_chunks, value_chunks, names, runs=None):
    """(dates, ids, {name: matrix}) from row chunks: instrument positions in
    ``ids`` (or row ids, mapped by ``runs``), day numbers (int32, days since
    1970-01-01, from day_lo to day_hi) and one list of value chunks per name;
    None when no row is kept."""
    used, days, matrices = _wide.assemble(
        len(ids),
        day_lo,
        day_hi,
        k_chunks,
        day_chunks,
        value_chunks,
        threads=_store.cpus(),
        runs=runs,
    )
    if not len(used):
        return None
    dates = pd.DatetimeIndex(days.astype('datetime64[D]').astype('datetime64[ns]'))
    return dates, [ids[i] for i in used], dict(zip(names, matrices))


def _bar_runs(cur):
    """The bars' row ids by instrument, on the cursor ``cur``: (ids, lo, hi,
    rows), the runs lo[j] <= rowid < hi[j] of instrument ids[j] ascending,
    and the number of rows of each; None when some instrument's rows are not
    at consecutive row ids.  Kept until the store changes."""

    def make():
        try:
            got = query.bar_runs(cur)
        except duckdb.Error as exc:  # a table without row ids: matched by id
            if _store.interrupted(exc):
                raise
            return None
        lo = np.ascontiguousarray(got['lo'], dtype=np.int64)
        hi = np.ascontiguousarray(got['hi'], dtype=np.int64)
        rows = np.asarray(got['n'], dtype=np.int64)
        if not np.array_equal(hi - lo, rows):
            return None
        return list(got['oid']), lo, hi, rows

    return _store.cached(('bar runs',), make)


def _run_positions(runs, ids):
    """(lo, hi, k) for the compiled helper: each run's position in ``ids``
    (-1 for an instrument not asked for), or None when the ids asked for hold
    less than RUNS_MIN_SHARE of the bars."""
    run_ids, lo, hi, rows = runs
    at = {oid: i for i, oid in enumerate(ids)}
    k = np.fromiter((at.get(oid, -1) for oid in run_ids), dtype=np.int32, count=len(run_ids))
    total = int(rows.sum())
    if not total or int(rows[k >= 0].sum()) < RUNS_MIN_SHARE * total:
        return None
    return lo, hi, k


def _chunks(answer):
    """The non-empty record batches of an Arrow answer as (first column as
    numpy, day numbers int32, [value chunks of each further column])."""
    batches = [b for b in answer.to_batches() if b.num_rows]
    if not batches:
        return None
    firsts = [np.ascontiguousarray(b.column(0).to_numpy()) for b in batches]
    days = [np.ascontiguousarray(b.column(1).view(pa.int32()).to_numpy()) for b in batches]
    values = [[_f64(b.column(i)) for b in batches] for i in range(2, answer.num_columns)]
    return firsts, days, values


def _query_wide(table, ids, start, end, cols, names):
    """(dates, ids, {name: matrix}) for the sorted distinct ``ids`` and the SQL
    expressions ``cols`` (named as ``names``), or None when no row matches."""
    with _store.reading() as cur:
        runs = _bar_runs(cur) if table == 'bars' and len(ids) >= RUNS_MIN_IDS else None
        by_row = _run_positions(runs, ids) if runs is not None else None
        answer = query.wide_rows(cur, table, start, end, cols, None if by_row is not None else ids)
    got = _chunks(answer)
    if got is None:
        return None
    firsts, days, values = got
    if by_row is None:
        firsts = [np.ascontiguousarray(f, dtype=np.int32) for f in firsts]
    return _assemble(
        ids,
        query.day_number(start),
        query.day_number(end),
        firsts,
        days,
        values,
        names,
        runs=by_row,
    )


def get_price_wide(
    order_book_ids: IdsLike,
    start_date: DateLike | None = None,
    end_date: DateLike | None = None,
    fields: NamesLike | None = None,
    adjust_type: str = 'post',
    market: str = 'cn',
) -> WideAnswer | None:
    """Daily bars as (dates, ids, {field: dates x ids matrix}); arguments and
    checks as :func:`brisol.get_price` (daily bars only).  None when there
    are no bars."""
    names, _, ids, _, start, end = query.price_request(
        order_book_ids, start_date, end_date, fields, adjust_type, market
    )
    asked = query.known(ids)
    if not asked:
        return None
    return _query_wide(
        'bars', sorted(asked), start, end, query.price_columns(names, adjust_type), names
    )


# The last answer of get_price_frame: (key, frame or None), the key naming
# the data generation and the request.
_kept_frame = None
_kept_lock = threading.Lock()


def get_price_frame(
    order_book_ids: IdsLike,
    start_date: DateLike | None,
    end_date: DateLike | None,
    field: str,
    adjust_type: str = 'post',
    market: str = 'cn',
) -> pd.DataFrame | None:
    """One field of the daily bars as a frame of dates x ids: the frame
    ``get_price(order_book_ids, start_date, end_date, fields=field,
    adjust_type=adjust_type, expect_df=True, market=market)[field]
    .unstack('order_book_id')`` gives (rows the dates with at least one bar,
    ascending, named ``date``; columns the ids with at least one bar, sorted,
    named ``order_book_id``), read in the wide form; None when get_price
    gives None.

    The last answer is kept: asked again for the same ids (in any order),
    dates, field, adjustment and market from the same data generation
    (:func:`brisol.store.generation`), it is not read again.  Each caller
    gets a copy of its own, so what a caller does to its frame reaches
    neither the kept one nor the next answer, whatever the pandas version."""
    global _kept_frame
    names, single, ids, _, start, end = query.price_request(
        order_book_ids, start_date, end_date, field, adjust_type, market
    )
    if not single:
        raise ValueError('get_price_frame: expected one field, got %r' % (field,))
    key = (_store.generation(), tuple(sorted(ids)), start, end, names[0], adjust_type, market)
    kept = _kept_frame
    if kept is None or kept[0] != key:
        answer = get_price_wide(
            ids, start, end, fields=names, adjust_type=adjust_type, market=market
        )
        frame = None
        if answer is not None:
            dates, got, values = answer
            frame = pd.DataFrame(
                values[names[0]],
                index=pd.DatetimeIndex(dates, name='date'),
                columns=pd.Index(got, dtype=object, name='order_book_id'),
                copy=False,
            )
        kept = (key, frame)
        with _kept_lock:
            _kept_frame = kept
    frame = kept[1]
    return None if frame is None else frame.copy(deep=True)


def get_factor_wide(
    order_book_ids: IdsLike,
    factor: NamesLike,
    start_date: DateLike | None = None,
    end_date: DateLike | None = None,
    universe: str | None = None,
    market: str = 'cn',
) -> WideAnswer | None:
    """Stored factors as (dates, ids, {factor: dates x ids matrix}); arguments,
    checks and values as :func:`brisol.get_factor`.  None when get_factor
    gives None."""
    got = factors.factor_rows(
        order_book_ids, factor, start_date, end_date, universe, market, ordered=False
    )
    if got is None:
        return None
    rows, names = got[0], got[1]
    if not len(rows):  # e.g. a universe without members among the ids: get_factor's None
        return None
    days = query.day_numbers(rows.d).astype(np.int32)
    k = np.ascontiguousarray(rows.k, dtype=np.int32)
    values = [[np.ascontiguousarray(rows.cols[n], dtype=np.float64)] for n in names]
    return _assemble(rows.ids, int(days.min()), int(days.max()), [k], [days], values, names)
