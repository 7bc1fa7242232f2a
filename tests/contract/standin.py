"""A stand-in data client: the documented calls only, over a few instruments
and days held in pandas.

``export(path)`` reads what the stand-in holds from the client ``brisol``
(pointed at a small store) through its documented calls, and pickles it;
``install(path)`` builds the modules ``brisol``, ``brisol.client``,
``brisol.validators`` and ``brisol.decorators`` from such a file and puts them
in ``sys.modules``, where corvel finds them in place of brisol.  The
stand-in offers none of brisol's extras (wide reads, data generation, unknown
ids, ...): what corvel answers through it, it answers through the calls alone.

``install(path, form)`` answers in one of the forms the documented calls
allow (FORMS): the days it answers (calendars, the keys of index members,
the dates of the internal tables' rows) as Timestamps (in nanoseconds or
seconds, zoned, stamped at the close), datetime.date, 'YYYY-MM-DD' text,
yyyymmdd integers or a mix of Timestamps and integers; its calendars newest
first; its instrument frames labelled 0, 1, ..., by order_book_id, or as rows
of a larger table, their listing dates as Timestamps (NaT for none) or
yyyymmdd integers; the date level of its frames on (order_book_id, date) (and
the dates of its frames of dates x ids) as 'YYYY-MM-DD' text, datetime.date,
yyyymmdd integers, zoned stamps or stamps at the close; its frames on
(order_book_id, date) with a numeric and a text column beyond those asked
for; its industries with the ids as a column; the days of its ST and
suspended stocks as numpy arrays.
"""

import bisect
import collections
import pickle
import sys
import types

import numpy as np
import pandas as pd

INDEXES = ['000300.XSHG', '000001.XSHG', '931573.INDX']
INDUSTRY_TABLES = [
    '__internal__zx2019_industry',
    '__internal__shenwan_industry',
    '__internal__hk_zx2019_industry',
    '__internal__hk_shenwan_industry',
    '__internal__hk_hsi_industry',
]
STOCK_FACTORS = ['market_cap', 'pe_ratio']


def _day_int(d):
    d = pd.Timestamp(d)
    return d.year * 10000 + d.month * 100 + d.day


def export(path):
    """Pickle into ``path`` what the stand-in holds, read from the client
    ``brisol`` through its documented calls."""
    import brisol

    table = brisol.all_instruments()
    ids = list(table['order_book_id'])
    stocks = list(table.loc[table['type'] == 'CS', 'order_book_id'])
    latest = brisol.get_latest_trading_date()
    calendar = brisol.get_trading_dates('1990-01-01', '2100-12-31')
    first, last = calendar[0], calendar[-1]
    internal = brisol.client.get_client()
    held = {
        'calendar': calendar,
        'latest': latest,
        'instruments': table,
        'bars': {
            adjust: brisol.get_price(ids, first, last, adjust_type=adjust, expect_df=True)
            for adjust in ('post', 'post_volume', 'none')
        },
        'factors': brisol.get_factor(stocks, STOCK_FACTORS, first, last, expect_df=True),
        'styles': brisol.get_style_factor_exposure(stocks, first, last),
        'members': {
            i: brisol.index_components(i, start_date=first, end_date=last) for i in INDEXES
        },
        'weights': {i: brisol.index_weights(i, start_date=first, end_date=last) for i in INDEXES},
        'member_rows': {
            i: internal.execute(
                '__internal__index_components',
                index_name=i,
                start_date=_day_int(first),
                end_date=_day_int(last),
            )
            for i in INDEXES
        },
        'days': {
            q: dict(internal.execute(q, ids, _day_int(first), _day_int(last)))
            for q in ('get_st_days', 'get_suspended_days')
        },
        'industry_tables': {t: internal.execute(t) for t in INDUSTRY_TABLES},
    }
    with open(path, 'wb') as f:
        pickle.dump(held, f)


# ---------------------------------------------------------------------------


def _ts(value):
    """A date argument as a Timestamp (yyyymmdd integers too; a zoned stamp its
    day in its zone)."""
    if isinstance(value, (int, np.integer)):
        value = str(value)
    value = pd.Timestamp(value)
    if value.tz is not None:
        value = value.tz_localize(None)
    return value.normalize()


def _id_list(ids):
    """(ids as a list, each once, whether one id was given)."""
    if isinstance(ids, str):
        return [ids], True
    return list(dict.fromkeys(ids)), False


def _names(names, all_names):
    if names is None:
        return list(all_names), False
    if isinstance(names, str):
        return [names], True
    return list(names), False


def _rows(long, ids, start, end):
    """The rows of a frame on (order_book_id, date) for ``ids`` from start to
    end, sorted by id and date; None when there are none."""
    if long is None:
        return None
    level_ids = long.index.get_level_values('order_book_id')
    dates = long.index.get_level_values('date')
    keep = level_ids.isin(ids) & (dates >= start) & (dates <= end)
    rows = long[keep].sort_index()
    return rows if len(rows) else None


def _labelled_in_order(rows, table):
    return rows.reset_index(drop=True)


def _labelled_by_id(rows, table):
    return rows.set_index('order_book_id', drop=False)


def _rows_of_larger_table(rows, table):
    # the rows keep their labels in a table holding as many rows again before
    # the held ones
    return rows.set_axis(rows.index + len(table))


def _same(value):
    return value


def _mixed(day):
    # Timestamps on even days, yyyymmdd integers on odd ones
    return day if day.day % 2 == 0 else _day_int(day)


def _zoned(zone):
    return lambda day: day.tz_localize(zone)


def _at_the_close(day):
    return day + pd.Timedelta(hours=15)


def _text_as_timestamp(text):
    """A listing date of the held table ('YYYY-MM-DD'; '0000-00-00' and
    '2999-12-31' for none) as a Timestamp, NaT for none."""
    if text in ('0000-00-00', '2999-12-31'):
        return pd.NaT
    return pd.Timestamp(text)


def _text_as_int(text):
    return int(text.replace('-', ''))


# A form of answer: a day as answered (from a Timestamp); the frame of
# all_instruments from its rows and the whole held table; a day as it stands
# in a frame's date level (None: the held Timestamps); whether frames asked
# for some names carry columns beyond them; a calendar (a list of days) as
# answered; the industry frame as answered; a stock's list of ST or
# suspended days as answered; a listing date of the held table ('YYYY-MM-DD')
# as answered (all_instruments' columns, instruments' records).
Form = collections.namedtuple(
    'Form',
    'day instruments frame_day extra_columns calendar industry flag_days instrument_day',
    defaults=(None, False, _same, _same, _same, _same),
)

FORMS = {
    'plain': Form(lambda day: day, _labelled_in_order),
    'days as datetime.date': Form(lambda day: day.date(), _labelled_in_order),
    'days as text': Form(lambda day: day.strftime('%Y-%m-%d'), _labelled_in_order),
    'days as Timestamps in seconds': Form(lambda day: day.as_unit('s'), _labelled_in_order),
    'days as yyyymmdd integers': Form(_day_int, _labelled_in_order),
    'instruments labelled by order_book_id': Form(lambda day: day, _labelled_by_id),
    'instruments as rows of a larger table': Form(lambda day: day, _rows_of_larger_table),
    'frame dates as text': Form(
        lambda day: day, _labelled_in_order, lambda day: day.strftime('%Y-%m-%d')
    ),
    'frame dates as datetime.date': Form(
        lambda day: day, _labelled_in_order, lambda day: day.date()
    ),
    'frame dates as yyyymmdd integers': Form(lambda day: day, _labelled_in_order, _day_int),
    'frames with columns beyond those asked': Form(lambda day: day, _labelled_in_order, None, True),
    **{
        'days zoned ' + zone: Form(
            _zoned(zone),
            _labelled_in_order,
            _zoned(zone),
            instrument_day=lambda text, zone=zone: _text_as_timestamp(text).tz_localize(zone),
        )
        for zone in ('Asia/Shanghai', 'UTC', 'America/New_York')
    },
    'days stamped at the close': Form(_at_the_close, _labelled_in_order, _at_the_close),
    'calendars newest first, days mixing Timestamps and yyyymmdd integers': Form(
        _mixed, _labelled_in_order, _mixed, calendar=lambda days: days[::-1]
    ),
    'industries flat, flagged days as arrays, instrument dates as Timestamps': Form(
        lambda day: day,
        _labelled_in_order,
        # (the ids of objects, as the indexed frame holds them: pandas 3 would
        # make the column text)
        industry=lambda frame: frame.reset_index().astype({'order_book_id': object}),
        flag_days=lambda days: np.array(days, dtype='int64'),
        instrument_day=_text_as_timestamp,
    ),
    'instrument dates as yyyymmdd integers': Form(
        lambda day: day, _labelled_in_order, instrument_day=_text_as_int
    ),
}


def _dates_written(dates, frame_day):
    """The dates (a DatetimeIndex) as an Index of days as ``frame_day`` writes
    them (Timestamps as a DatetimeIndex, of their zone)."""
    written = [frame_day(d) for d in dates]
    if written and all(isinstance(d, int) for d in written):
        return pd.Index(written, dtype='int64', name=dates.name)
    if written and all(isinstance(d, pd.Timestamp) for d in written):
        return pd.DatetimeIndex(written, name=dates.name)
    return pd.Index(written, dtype=object, name=dates.name)


class _Client:
    """The documented calls over the held data, answered in ``form``."""

    def __init__(self, held, form='plain'):
        self.h = held
        self.form = FORMS[form]
        self.day, self.frame = self.form.day, self.form.instruments
        self.cal = pd.DatetimeIndex(held['calendar'])
        table = held['instruments']
        self.held_records = {r['order_book_id']: r for r in table.to_dict('records')}
        self.records = {
            i: {**r, 'listed_date': self.form.instrument_day(r['listed_date'])}
            for i, r in self.held_records.items()
        }

    # -- the form of frames

    def _long(self, df, asked=True):
        """A frame on (order_book_id, date) in the form: its date level as the
        form writes days; columns beyond those asked for when ``asked`` (the
        caller named the columns)."""
        if self.form.extra_columns and asked:
            df = df.assign(extra=np.arange(len(df), dtype='float64') % 7 - 3, label='not asked for')
        if self.form.frame_day is None:
            return df
        index = df.index
        dates = _dates_written(index.get_level_values('date'), self.form.frame_day)
        ids = index.get_level_values('order_book_id')
        return df.set_axis(pd.MultiIndex.from_arrays([ids, dates], names=index.names))

    def _by_date(self, df):
        """A frame or Series indexed by date, its dates as the form writes days."""
        if self.form.frame_day is None:
            return df
        return df.set_axis(_dates_written(df.index, self.form.frame_day))

    # -- calendars

    def get_trading_dates(self, start_date, end_date, market='cn'):
        start, end = _ts(start_date), _ts(end_date)
        return self.form.calendar([self.day(d) for d in self.cal if start <= d <= end])

    def get_previous_trading_date(self, date, n=1, market='cn'):
        return self.day(self.cal[self.cal.searchsorted(_ts(date)) - n])

    def get_next_trading_date(self, date, n=1, market='cn'):
        return self.day(self.cal[self.cal.searchsorted(_ts(date), side='right') + n - 1])

    def get_latest_trading_date(self, market='cn'):
        return self.day(self.h['latest'])

    def trading_date_offset(self, date, n, market='cn'):
        d = _ts(date)
        pos = int(self.cal.searchsorted(d))
        trading = pos < len(self.cal) and self.cal[pos] == d
        target = pos + n if trading or n < 0 else pos - 1 if n == 0 else pos + n - 1
        return self.day(self.cal[max(0, min(target, len(self.cal) - 1))])

    # -- instruments and indexes

    def all_instruments(self, type=None, date=None, market='cn'):
        table = self.h['instruments']
        df = table[table['market'] == market]
        if type is not None:
            df = df[df['type'].isin([type] if isinstance(type, str) else list(type))]
        if date is not None:
            d = _ts(date).strftime('%Y-%m-%d')
            gone = df['de_listed_date']
            df = df[(df['listed_date'] <= d) & ((gone == '0000-00-00') | (gone > d))]
        df = self.frame(df, table).copy()
        if self.form.instrument_day is not _same:
            for column in ('listed_date', 'de_listed_date'):
                df[column] = [self.form.instrument_day(t) for t in df[column]]
        return df

    def instruments(self, order_book_ids, market='cn'):
        ids, single = _id_list(order_book_ids)
        found = [types.SimpleNamespace(**self.records[i]) for i in ids if i in self.records]
        if single:
            return found[0] if found else None
        return found

    def _listed_on(self, order_book_id, day_text):
        record = self.held_records[order_book_id]
        gone = record['de_listed_date']
        return record['listed_date'] <= day_text and (gone == '0000-00-00' or gone > day_text)

    def _members_on(self, order_book_id, date):
        days = self.h['members'].get(order_book_id)
        if not days:
            return None
        keys = sorted(days)
        at = bisect.bisect_right(keys, _ts(date)) - 1
        return None if at < 0 else list(days[keys[at]])

    def index_components(
        self, order_book_id, date=None, start_date=None, end_date=None, market='cn'
    ):
        if start_date is None and end_date is None:
            return self._members_on(order_book_id, date if date is not None else self.h['latest'])
        days = self.h['members'].get(order_book_id) or {}
        start, end = _ts(start_date), _ts(end_date)
        window = {self.day(d): list(m) for d, m in days.items() if start <= d <= end}
        return window or None

    def index_weights(self, order_book_id, date=None, start_date=None, end_date=None, market='cn'):
        weights = self.h['weights'].get(order_book_id)
        if weights is None:
            return None
        dates = weights.index.get_level_values('date')
        return self._long(weights[(dates >= _ts(start_date)) & (dates <= _ts(end_date))].copy())

    def get_instrument_industry(
        self, order_book_ids, source='citics_2019', level=1, date=None, market='cn'
    ):
        assert source == 'citics_2019' and level == 1, (source, level)
        ids, _ = _id_list(order_book_ids)
        d = _ts(date if date is not None else self.h['latest'])
        table = (
            '__internal__hk_zx2019_industry' if market == 'hk' else '__internal__zx2019_industry'
        )
        rows = pd.DataFrame(self.h['industry_tables'][table])
        rows = rows[(rows['start_date'] <= d) & rows['order_book_id'].isin(ids)]
        rows = rows.sort_values(['order_book_id', 'start_date']).groupby('order_book_id').last()
        text = d.strftime('%Y-%m-%d')
        alive = [i for i in rows.index if self._listed_on(i, text)]
        rows = rows.loc[sorted(alive), ['first_industry_code', 'first_industry_name']]
        if not len(rows):
            return None
        out = pd.DataFrame(
            rows.to_numpy(dtype=object),
            index=pd.Index(list(rows.index), dtype=object, name='order_book_id'),
            columns=pd.Index(['first_industry_code', 'first_industry_name']),
            dtype=object,
        )
        return self.form.industry(out)

    # -- prices, factors, exposures

    def get_price(
        self,
        order_book_ids,
        start_date=None,
        end_date=None,
        frequency='1d',
        fields=None,
        adjust_type='post',
        expect_df=False,
        market='cn',
    ):
        assert frequency == '1d', frequency
        bars = self.h['bars'][adjust_type]
        names, single_name = _names(fields, bars.columns)
        ids, single_id = _id_list(order_book_ids)
        rows = _rows(bars, ids, _ts(start_date), _ts(end_date))
        if rows is None:
            return None
        df = rows[names].copy()
        if expect_df:
            return self._long(df)
        if single_id:
            out = df.droplevel('order_book_id')
            return self._by_date(out[names[0]] if single_name else out)
        if len(names) == 1:
            wide = df[names[0]].unstack('order_book_id')
            cols = [i for i in ids if i in wide.columns]
            cols = pd.Index(cols, dtype=object, name='order_book_id')
            return self._by_date(wide.reindex(columns=cols))
        return self._long(df)

    def get_factor(
        self,
        order_book_ids,
        factor,
        start_date=None,
        end_date=None,
        universe=None,
        expect_df=True,
        market='cn',
    ):
        assert expect_df
        names, _ = _names(factor, ())
        known = [n for n in names if n in self.h['factors'].columns]
        ids, _ = _id_list(order_book_ids)
        rows = _rows(self.h['factors'], ids, _ts(start_date), _ts(end_date))
        if not known or rows is None:
            return None
        rows = rows[known]
        if universe is not None and universe != 'all':
            members = self.h['members'].get(universe) or {}
            pairs = zip(
                rows.index.get_level_values('order_book_id'), rows.index.get_level_values('date')
            )
            keep = [i in members.get(d, ()) for i, d in pairs]
            rows = rows[keep]
            if not len(rows):
                return None
        return self._long(rows.copy())

    def get_style_factor_exposure(
        self, order_book_ids, start_date, end_date, factors=None, market='cn'
    ):
        styles = self.h['styles']
        names, _ = _names(factors, styles.columns)
        ids, _ = _id_list(order_book_ids)
        rows = _rows(styles, ids, _ts(start_date), _ts(end_date))
        if rows is None:
            return None
        return self._long(rows[names].copy(), asked=factors is not None)


class _Internal:
    """``client.get_client()``: the internal queries over the held data, their
    rows' days answered in ``form``."""

    def __init__(self, held, form='plain'):
        self.h = held
        self.day = FORMS[form].day
        self.flag_days = FORMS[form].flag_days

    def _row(self, row, key):
        return {**row, key: self.day(row[key])}

    def execute(self, name, *args, **kwargs):
        if name in ('get_st_days', 'get_suspended_days'):
            ids, start, end = args
            days = self.h['days'][name]
            return {
                i: self.flag_days([d for d in days.get(i, ()) if start <= d <= end]) for i in ids
            }
        if name == '__internal__index_components':
            start, end = _ts(kwargs['start_date']), _ts(kwargs['end_date'])
            rows = self.h['member_rows'].get(kwargs['index_name'], [])
            return [self._row(r, 'trade_date') for r in rows if start <= r['trade_date'] <= end]
        assert not args and not kwargs, name
        return [self._row(r, 'start_date') for r in self.h['industry_tables'][name]]


def _ttl_cache(seconds):
    def decorate(function):
        memo = {}

        def memoised(*args):
            if args not in memo:
                memo[args] = function(*args)
            return memo[args]

        return memoised

    return decorate


# The documented calls the stand-in answers (corvel.data_client.DataClient's).
CALLS = [
    'get_trading_dates',
    'get_previous_trading_date',
    'get_next_trading_date',
    'get_latest_trading_date',
    'trading_date_offset',
    'all_instruments',
    'instruments',
    'index_components',
    'index_weights',
    'get_instrument_industry',
    'get_price',
    'get_factor',
    'get_style_factor_exposure',
]


def modules(path, form='plain'):
    """The stand-in's modules over the data pickled in ``path``, answering in
    ``form`` (a name of FORMS): {'brisol': ..., 'brisol.client': ...,
    'brisol.validators': ..., 'brisol.decorators': ...}."""
    with open(path, 'rb') as f:
        held = pickle.load(f)
    calls = _Client(held, form)
    root = types.ModuleType('brisol', 'A stand-in data client.')
    for name in CALLS:
        setattr(root, name, getattr(calls, name))
    internal = _Internal(held, form)
    client = types.ModuleType('brisol.client')
    client.get_client = lambda: internal
    validators = types.ModuleType('brisol.validators')
    validators.ensure_date_int = _day_int
    decorators = types.ModuleType('brisol.decorators')
    decorators.ttl_cache = _ttl_cache
    root.client, root.validators, root.decorators = client, validators, decorators
    return {
        'brisol': root,
        'brisol.client': client,
        'brisol.validators': validators,
        'brisol.decorators': decorators,
    }


def install(path, form='plain'):
    """Make the stand-in over the data pickled in ``path``, answering in
    ``form``, the module ``brisol`` (with its submodules client, validators
    and decorators)."""
    found = modules(path, form)
    sys.modules.update(found)
    return found['brisol']
