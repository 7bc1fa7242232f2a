"""What the client offers beyond its documented calls.

A caller (corvel) finds each of these by name on the module ``brisol`` at
call time and, where one is missing, makes the documented calls instead
(``corvel.data_client`` lists both).  An extra that answers for documented
calls says which in its attribute ``stands_in_for``: {call name: this
client's own function}.  A caller uses it only while the client's attribute
of that name is still that function, so a call patched or replaced on the
client (a recording test, a wrapper) is asked as documented and sees every
request.
"""

from collections.abc import Callable
from contextlib import AbstractContextManager
from typing import Any, TypeVar

import pandas as pd

from . import api, store, wide
from .validators import DateLike, IdsLike, NamesLike
from .wide import WideAnswer

F = TypeVar('F', bound=Callable[..., Any])


def _stands_in_for(**calls: Callable[..., Any]) -> Callable[[F], F]:
    """Marks an extra as answering for the documented calls ``calls``
    (name=this client's own function)."""

    def mark(extra: F) -> F:
        setattr(extra, 'stands_in_for', calls)  # noqa: B010 (mypy knows no function attributes)
        return extra

    return mark


@_stands_in_for(
    all_instruments=api.all_instruments,
    get_price=api.get_price,
    get_trading_dates=api.get_trading_dates,
    instruments=api.instruments,
)
def store_generation() -> int:
    """The data generation of the store the client reads (a number that
    changes whenever the client may read other data than before: another
    store, a rebuilt, extended or changed one).  While it stays the same, the
    calls named in ``stands_in_for`` answer the same for the same arguments
    (every date given), so what a caller keeps of them, keyed by it, may stand
    in for them."""
    return store.generation()


@_stands_in_for(get_price=api.get_price)
def get_price_wide(
    order_book_ids: IdsLike,
    start_date: DateLike | None,
    end_date: DateLike | None,
    fields: NamesLike | None,
    adjust_type: str,
    market: str = 'cn',
) -> WideAnswer | None:
    """Daily bars as (dates, ids, {field: dates x ids float64 matrix,
    column-major}); each matrix is what get_price(..., expect_df=True) gives
    for the field unstacked by id.  None where get_price gives None.  See
    :mod:`brisol.wide`."""
    return wide.get_price_wide(
        order_book_ids, start_date, end_date, fields=fields, adjust_type=adjust_type, market=market
    )


@_stands_in_for(get_factor=api.get_factor)
def get_factor_wide(
    order_book_ids: IdsLike,
    factor: NamesLike,
    start_date: DateLike | None,
    end_date: DateLike | None,
    universe: str | None,
    market: str = 'cn',
) -> WideAnswer | None:
    """Stored factors as (dates, ids, {factor: dates x ids matrix}), as
    get_factor(..., expect_df=True) unstacked by id; None where get_factor
    gives None.  See :mod:`brisol.wide`."""
    return wide.get_factor_wide(
        order_book_ids, factor, start_date, end_date, universe=universe, market=market
    )


@_stands_in_for(get_price=api.get_price)
def get_price_frame(
    order_book_ids: IdsLike,
    start_date: DateLike | None,
    end_date: DateLike | None,
    field: str,
    adjust_type: str = 'post',
    market: str = 'cn',
) -> pd.DataFrame | None:
    """One price field as a frame of dates x ids, as get_price(...,
    fields=field, expect_df=True)[field].unstack('order_book_id') gives it,
    or None; the last answer is kept for the same request from the same data
    generation, every caller getting a copy of its own.  See
    :func:`brisol.wide.get_price_frame`."""
    return wide.get_price_frame(order_book_ids, start_date, end_date, field, adjust_type, market)


@_stands_in_for(get_instrument_industry=api.get_instrument_industry)
def industry_column(
    order_book_ids: IdsLike,
    column: str,
    source: str = 'citics_2019',
    date: DateLike | None = None,
    market: str = 'cn',
) -> pd.Series | None:
    """One column of get_instrument_industry's frame (level 0: every column)
    as the Series that frame gives for it, without building the frame; None
    when get_instrument_industry gives None."""
    return api.industry_column(order_book_ids, column, source=source, date=date, market=market)


def unknown_ids(order_book_ids: IdsLike) -> list[str]:
    """The given ids that the store holds no instrument of, in the given
    order (each once)."""
    return api.unknown_ids(order_book_ids)


def get_first_trading_date(market: str = 'cn') -> pd.Timestamp | None:
    """The first trading day on which ``market`` has bars, or None."""
    return api.get_first_trading_date(market)


def hold_store() -> AbstractContextManager[None]:
    """A context manager: while its block runs, the client reads the store
    that was current when the block began (:func:`brisol.init` waits for the
    block to end).  Entered by the thread that runs a computation, not by the
    threads working for it; see :func:`brisol.store.hold_store`."""
    return store.hold_store()


def stoppable_reads() -> AbstractContextManager[store.ReadStop]:
    """A context manager for a worker's task: its value's ``stop()``, called
    from another thread, interrupts the block's query under way and makes
    the block's later reads raise KeyboardInterrupt; see
    :func:`brisol.store.stoppable_reads`."""
    return store.stoppable_reads()
