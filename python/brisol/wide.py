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

The rows come from one DuckDB query without ORDER BY, read as Arrow record
batches (instrument positions and day numbers as integers, no strings and no
sort), and the compiled helper :mod:`brisol._wide` writes each value straight
to its cell (kernels/market/wide.hpp).
"""

import os

import numpy as np
import pandas as pd
import pyarrow as pa

from . import _wide, api, catalog
from . import store as _store
from .validators import ensure_fields, ensure_id_list, ensure_market

_EPOCH_DAY = np.datetime64('1970-01-01', 'D')


def _f64(arrow_array):
    """float64 values of an Arrow column chunk, NaN for nulls (no copy when
    there are none)."""
    if arrow_array.type != pa.float64():
        arrow_array = arrow_array.cast(pa.float64())
    return arrow_array.to_numpy(zero_copy_only=False)


def _threads():
    """The CPUs this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not Linux
        return os.cpu_count() or 1


def _day(ts):
    return int((np.datetime64(ts, 'D') - _EPOCH_DAY).astype(np.int64))


def _assemble(ids, day_lo, day_hi, k_chunks, day_chunks, value_chunks, names):
    """(dates, ids, {name: matrix}) from row chunks: instrument positions in
    ``ids``, day numbers (int32, days since 1970-01-01, from day_lo to
    day_hi) and one list of value chunks per name."""
    used, days, matrices = _wide.assemble(
        len(ids), day_lo, day_hi, k_chunks, day_chunks, value_chunks, threads=_threads()
    )
    dates = pd.DatetimeIndex(days.astype('datetime64[D]').astype('datetime64[ns]'))
    return dates, [ids[i] for i in used], dict(zip(names, matrices))


def _query_wide(table, ids, start, end, cols, names):
    """(dates, ids, {name: matrix}) for the sorted distinct ``ids`` and the SQL
    expressions ``cols`` (named as ``names``), or None when no row matches."""
    sel = ''.join(', %s' % c for c in cols)
    sql = (
        'SELECT CAST(q.k AS INTEGER) AS k, t.date AS d%s FROM %s t JOIN '
        '(SELECT unnest(?::VARCHAR[]) AS oid, '
        'unnest(range(CAST(? AS BIGINT))) AS k) q ON t.order_book_id = q.oid '
        'WHERE t.date BETWEEN ? AND ?'
    ) % (sel, table)
    answer = _store.query_arrow(sql, [ids, len(ids), start.date(), end.date()])
    batches = [b for b in answer.to_batches() if b.num_rows]
    if not batches:
        return None
    k_chunks = [np.ascontiguousarray(b.column(0).to_numpy(), dtype=np.int32) for b in batches]
    day_chunks = [np.ascontiguousarray(b.column(1).view(pa.int32()).to_numpy()) for b in batches]
    values = [[_f64(b.column(2 + i)) for b in batches] for i in range(len(names))]
    return _assemble(ids, _day(start), _day(end), k_chunks, day_chunks, values, names)


def get_price_wide(
    order_book_ids, start_date=None, end_date=None, fields=None, adjust_type='post', market='cn'
):
    """Daily bars as (dates, ids, {field: dates x ids matrix}); arguments and
    checks as :func:`brisol.get_price` (daily bars only).  None when there
    are no bars."""
    ensure_market(market)
    if adjust_type not in catalog.ADJUST_TYPES:
        raise ValueError(
            'unknown adjust_type %r, expected one of %s' % (adjust_type, list(catalog.ADJUST_TYPES))
        )
    names, _ = ensure_fields(fields, catalog.PRICE_FIELDS)
    ids, _ = ensure_id_list(order_book_ids)
    start, end = api._default_range(start_date, end_date)
    asked = api._known(ids)
    if not asked:
        return None
    return _query_wide(
        'bars', sorted(asked), start, end, api._price_columns(names, adjust_type), names
    )


def get_factor_wide(
    order_book_ids, factor, start_date=None, end_date=None, universe=None, market='cn'
):
    """Stored factors as (dates, ids, {factor: dates x ids matrix}); arguments,
    checks and values as :func:`brisol.get_factor`.  None when get_factor
    gives None."""
    got = api._factor_rows(order_book_ids, factor, start_date, end_date, universe, market)
    if got is None:
        return None
    rows, names = got[0], got[1]
    days = (np.asarray(rows.d).astype('datetime64[D]') - _EPOCH_DAY).astype(np.int32)
    k = np.ascontiguousarray(rows.k, dtype=np.int32)
    values = [[np.ascontiguousarray(rows.cols[n], dtype=np.float64)] for n in names]
    return _assemble(rows.ids, int(days.min()), int(days.max()), [k], [days], values, names)
