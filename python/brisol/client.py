"""Internal call interface: ``get_client().execute(name, *args, **kwargs)``.

Queries:

- ``get_st_days(order_book_ids, start_date, end_date)`` and
  ``get_suspended_days(order_book_ids, start_date, end_date)``: {id: [yyyymmdd
  integers]} with every requested id (an empty list when there is none), as
  a mutable mapping equal to that dict (:class:`brisol.daily.DaysById`, built
  when first read; its ``flags_for(ids)`` tells whether each id asked has a
  day without building it).
- ``__internal__index_components(index_name, start_date, end_date)``: list of
  {'trade_date': Timestamp, 'component_ids': [ids]}, earliest first, one per
  date in the window on which the membership was recorded (changed).
- the classification tables, read whole as a list of row dicts:
  ``__internal__zx2019_industry``, ``__internal__shenwan_industry`` (every
  edition; ``version`` 1, 2 or 3), ``__internal__hk_zx2019_industry``,
  ``__internal__hk_shenwan_industry``, ``__internal__hk_hsi_industry``.
  Each row has order_book_id, start_date (Timestamp), first_industry_code,
  first_industry_name, second_industry_code, second_industry_name, index_name
  and version.
"""

import threading
from typing import Any

import pandas as pd

from . import daily, query
from .validators import ensure_date_range

_TABLES = {
    '__internal__zx2019_industry': ('citics_2019', 'cn', None),
    '__internal__shenwan_industry': ('sws', 'cn', None),
    '__internal__hk_zx2019_industry': ('citics_2019', 'hk', None),
    '__internal__hk_shenwan_industry': ('sws', 'hk', (2, 3)),
    '__internal__hk_hsi_industry': ('hsi', 'hk', None),
}


def _days_by_id(table, order_book_ids, start_date, end_date):
    codes = query.codes()
    id_list = codes.id_list(order_book_ids)
    start, end = ensure_date_range(start_date, end_date)
    return daily.DaysById(codes, table, order_book_ids, id_list, start, end)


def _index_rows(index_name, start_date, end_date):
    if not isinstance(index_name, str):
        raise ValueError('index_name: expected an index id, got %r' % (index_name,))
    start, end = ensure_date_range(start_date, end_date)
    recs = query.index_records(index_name, start, end, in_force=False)
    return [
        {'trade_date': pd.Timestamp(d), 'component_ids': ids.tolist()}
        for d, ids in recs.groupby('date', sort=True)['order_book_id']
    ]


def _industry_table(source, market, versions):
    rows = query.industry_table(source, market, versions).to_pylist()
    for row in rows:
        row['start_date'] = pd.Timestamp(row['start_date'])
    return rows


class Client:
    """Answers the internal queries by name."""

    def execute(self, name: str, *args: Any, **kwargs: Any) -> Any:
        """The answer of the internal query ``name`` (see the module's help)."""
        if name == 'get_st_days':
            return _days_by_id('st_days', *args, **kwargs)
        if name == 'get_suspended_days':
            return _days_by_id('suspended_days', *args, **kwargs)
        if name == '__internal__index_components':
            return _index_rows(*args, **kwargs)
        if name in _TABLES:
            if args or kwargs:
                raise TypeError('%s takes no arguments' % name)
            return _industry_table(*_TABLES[name])
        raise ValueError(
            'unknown internal query %r, expected one of %s'
            % (
                name,
                ['get_st_days', 'get_suspended_days', '__internal__index_components']
                + list(_TABLES),
            )
        )


_client = None
_client_lock = threading.Lock()


def get_client() -> Client:
    """The process's client object."""
    global _client
    with _client_lock:
        if _client is None:
            _client = Client()
        return _client
