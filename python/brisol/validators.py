"""Argument checks shared by the client functions, and the forms they accept.

A date (:data:`DateLike`) is text (``'2020-01-10'``, ``'20200110'``, any
form pandas reads), an integer yyyymmdd, a ``datetime.date`` or
``datetime.datetime``, a numpy ``datetime64`` or a pandas Timestamp; the
client reads it as that calendar day (a time of day and a time zone are
dropped).  Ids (:data:`IdsLike`) are one id string such as ``'000001.XSHE'``
or a collection of them.
"""

import datetime as _dt
import re
from collections.abc import Collection, Iterable
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt
import pandas as pd

from . import catalog

DateLike: TypeAlias = str | int | _dt.date | np.datetime64 | pd.Timestamp
IdsLike: TypeAlias = str | Iterable[str]
NamesLike: TypeAlias = str | Collection[str]

_INT_DATE = re.compile(r'[0-9]{8}')  # used with fullmatch


# Dates read lately: (type, value) -> midnight Timestamp, for the types whose
# equal values are one date (not dates with a time zone, equal as instants).
# A walk over dates reads the same few dates again and again (every call of
# a day checks its dates); reading one costs several pandas calls.
_READ: dict = {}
_READ_KEEP = 4096
_READ_TYPES = (int, str, np.datetime64, pd.Timestamp)


def to_timestamp(value: DateLike, name: str = 'date') -> pd.Timestamp:
    """Read a date given as text, an integer yyyymmdd, a date, a datetime, a
    numpy datetime64 or a pandas Timestamp; return a midnight Timestamp.

    Raises ValueError naming the value when it is not a date."""
    kind = type(value)
    if kind not in _READ_TYPES or (
        kind is pd.Timestamp and getattr(value, 'tzinfo', None) is not None
    ):
        return _read_timestamp(value, name)
    key = (kind, value)
    got = _READ.get(key)
    if got is None:
        got = _read_timestamp(value, name)
        if len(_READ) >= _READ_KEEP:
            _READ.clear()
        _READ[key] = got
    return got


def _read_timestamp(value, name):
    if value is None:
        raise ValueError('%s: a date is required, got None' % name)
    try:
        if isinstance(value, (bool, np.bool_, float, np.floating)):
            raise TypeError  # a float would be read as nanoseconds since 1970
        if isinstance(value, (int, np.integer)):
            text = str(int(value))
            if not _INT_DATE.fullmatch(text):
                raise ValueError
            ts = pd.Timestamp(_dt.date(int(text[:4]), int(text[4:6]), int(text[6:])))
        elif isinstance(value, str) and _INT_DATE.fullmatch(value.strip()):
            text = value.strip()
            ts = pd.Timestamp(_dt.date(int(text[:4]), int(text[4:6]), int(text[6:])))
        else:
            ts = pd.Timestamp(value)
    except (TypeError, ValueError, OverflowError):
        raise ValueError('%s: cannot read %r as a date' % (name, value)) from None
    if ts is pd.NaT or pd.isna(ts):
        raise ValueError('%s: cannot read %r as a date' % (name, value))
    if ts.tzinfo is not None:
        ts = ts.tz_localize(None)
    try:
        ts = ts.as_unit('ns')
    except (ValueError, OverflowError):
        raise ValueError(
            '%s: %r is outside the dates this client handles (%s to %s)'
            % (name, value, pd.Timestamp.min.date(), pd.Timestamp.max.date())
        ) from None
    return ts.normalize()


def yyyymmdd(dates: _dt.date | npt.ArrayLike) -> Any:
    """Dates as yyyymmdd integers, year * 10000 + month * 100 + day: a date,
    datetime or Timestamp gives an int, numpy datetime64 values (one, or an
    array; any unit) an int or an int64 array.  Every date the client turns
    into that integer goes through here."""
    if isinstance(dates, _dt.date):  # a Timestamp is a datetime
        return dates.year * 10000 + dates.month * 100 + dates.day
    # to days through seconds: numpy 1 overflows taking nanoseconds near the
    # earliest date pandas holds straight to days
    days = np.asarray(dates).astype('datetime64[s]').astype('datetime64[D]')
    months = days.astype('datetime64[M]')
    years = days.astype('datetime64[Y]').astype(np.int64) + 1970
    numbers = (
        years * 10000
        + (months.astype(np.int64) % 12 + 1) * 100
        + (days - months).astype(np.int64)
        + 1
    )
    return int(numbers) if numbers.ndim == 0 else numbers


def ensure_date_int(date: DateLike) -> int:
    """The date as the integer yyyymmdd (``'2020-01-10'`` -> ``20200110``)."""
    return yyyymmdd(to_timestamp(date))


def ensure_date_range(
    start_date: DateLike, end_date: DateLike
) -> tuple[pd.Timestamp, pd.Timestamp]:
    """(start, end) as midnight Timestamps; ValueError when start is after end."""
    start = to_timestamp(start_date, 'start_date')
    end = to_timestamp(end_date, 'end_date')
    if start > end:
        raise ValueError('start_date %s is after end_date %s' % (start.date(), end.date()))
    return start, end


def ensure_market(market: str) -> str:
    if market not in catalog.MARKETS:
        raise ValueError('unknown market %r, expected one of %s' % (market, list(catalog.MARKETS)))
    return market


def ensure_id_list(order_book_ids: IdsLike, name: str = 'order_book_ids') -> tuple[list[str], bool]:
    """(list of ids, whether a single id was given)."""
    if isinstance(order_book_ids, str):
        return [order_book_ids], True
    if order_book_ids is None:
        raise ValueError('%s: expected an id or a list of ids, got None' % name)
    try:
        ids = list(order_book_ids)
    except TypeError:
        raise ValueError(
            '%s: expected an id or a list of ids, got %r' % (name, order_book_ids)
        ) from None
    if not set(map(type, ids)) <= {str}:  # the type test alone for plain strings
        for i in ids:
            if not isinstance(i, str):
                raise ValueError('%s: ids must be strings, got %r' % (name, i))
    return list(dict.fromkeys(ids)), False


def name_list(names: NamesLike, what: str) -> tuple[list[Any], bool]:
    """(names as a list, whether a single name was given); ValueError naming
    the value when it is neither a string nor a collection."""
    if isinstance(names, str):
        return [names], True
    try:
        return list(names), False
    except TypeError:
        raise ValueError('expected a %s or a list of them, got %r' % (what, names)) from None


def ensure_fields(
    fields: NamesLike | None, allowed: Collection[str], what: str = 'field'
) -> tuple[list[str], bool]:
    """(list of distinct fields in order, whether a single field was given)."""
    if fields is None:
        return list(allowed), False
    items, single = name_list(fields, what)
    if not items:
        raise ValueError('no %s given' % what)
    for f in items:
        if not isinstance(f, str) or f not in allowed:
            raise ValueError('unknown %s %r, expected some of %s' % (what, f, list(allowed)))
    return list(dict.fromkeys(items)), single
