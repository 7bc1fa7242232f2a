"""Benchmark of the market-data client brisol.

Builds (or reuses) a synthetic market, then times

- the bulk reads the engine makes: get_price for every stock over five years
  with five fields, the same as a dates x ids frame, get_factor of a valuation
  and a statement field, and the daily index membership;
- the same whole-market reads as dates x ids matrices (brisol.wide, the
  engine's data path), set against the same work done two other ways, in the
  same run, from the same store, loading included: get_price(expect_df=True)
  then each field unstacked (by pandas, and by the engine's C++ unstack when
  corvel is built), and one plain DuckDB query into pandas, adjusted and
  pivoted by pandas to dates x ids;
- the per-day calls of a factor test walking its dates (industries, ST and
  suspended days, market caps, style exposures, index members, the stock
  list and records) for 1,000 and 5,000 ids: milliseconds per call over a
  walk of --days trading days from a fresh client (the reads of the store
  the walk needs included), beside a plain DuckDB + pandas program answering
  the same question on each day over the same store, and their ratio.

- the writes: importing the window's bars (a Parquet file) into a new store
  with brisol.importer, and storing the window's closes as a private factor,
  each against a plain DuckDB program doing the same write (the table made,
  the rows inserted, the store checkpointed), and their ratio;

- the data source of a factor test walking its dates (the facade
  corvel.analysis.pelvorn.Pelvorn over brisol): is_st_stock, is_suspended
  and get_industry_tag with the id lists factor_analysis passes (the stocks
  listed for 180 days, then those not ST, then those not suspended, sorted),
  and get_market_cap, get_style_factor and index_components on those ids,
  over --walk-days trading days from a fresh client, each call's mean and
  median against the same answers computed plainly (one DuckDB query per
  call, shaped by pandas), and the total of the three calls factor_analysis
  makes on every date.

Bulk and wide reads are timed on their own (best of --repeat runs, nothing
traced); their peak memory is measured afterwards in separate runs under
tracemalloc (Python-level allocations; --no-memory skips them).  No
tracemalloc runs during any timing.

    PYTHONPATH=python python bench/bench_brisol.py                 # 5,000 stocks x 10 years
    PYTHONPATH=python python bench/bench_brisol.py --quick         # 1,000 stocks x 3 years
    PYTHONPATH=python python bench/bench_brisol.py --stocks 1200 --years 5
    PYTHONPATH=python python bench/bench_brisol.py --store /path/to/market.duckdb --only wide
    PYTHONPATH=python python bench/bench_brisol.py --stocks 6200 --years 5 --only per-day
    PYTHONPATH=python python bench/bench_brisol.py --quick --only writes
    PYTHONPATH=python taskset -c 0,1 python bench/bench_brisol.py --only walk \
        --store ~/.cache/corvel/bench/alphas-6667-7y-g5.duckdb     # bench_alphas.py's store
"""

import argparse
import os
import resource
import shutil
import tempfile
import time
import tracemalloc

import duckdb
import numpy as np
import pandas as pd
from report import Report

import brisol
from brisol import catalog, client, importer, schema, synth, wide


def _rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def _shape(out):
    if isinstance(out, tuple) and len(out) == 3:  # a wide answer
        return '%d dates x %d ids x %d fields' % (len(out[0]), len(out[1]), len(out[2]))
    if isinstance(out, dict):
        first = next(iter(out.values()), None)
        inner = getattr(first, 'shape', None)
        if inner is None and first is not None:
            inner = len(first)  # a mapping of lists (the day-set answers)
        return '%d x %s' % (len(out), inner)
    return getattr(out, 'shape', None) or (len(out) if out is not None else None)


class Bench:
    def __init__(self, report, repeat):
        self.report = report
        self.repeat = repeat
        self.runs = []  # (label, fn) for the memory pass

    def time(self, label, fn, repeat=None):
        """Best of `repeat` runs, untraced."""
        best = None
        report = self.report
        report.step(label.strip())
        for _ in range(repeat or self.repeat):
            t0 = time.perf_counter()
            out = fn()
            dt = time.perf_counter() - t0
            best = dt if best is None else min(best, dt)
            del out  # freed before the next run
        report.line('%-62s %8.3f s' % (label, best))
        self.runs.append((label, fn))
        return best

    def memory(self):
        report = self.report
        report.line('\npeak memory, separate runs under tracemalloc (Python-level allocations):')
        for label, fn in self.runs:
            report.step('memory: ' + label.strip())
            tracemalloc.start()
            out = fn()
            _, peak = tracemalloc.get_traced_memory()
            tracemalloc.stop()
            report.line('%-62s %8.1f MB   %s' % (label, peak / 2**20, _shape(out)))
            del out
        report.line('process peak rss: %.1f MB' % _rss_mb())


def _plain_pandas(path, ids, start, end, fields):
    """The same answer made the plain way: one DuckDB query into pandas, then
    the adjustment and the (order_book_id, date) index made by pandas."""
    import duckdb

    con = duckdb.connect(path, read_only=True)
    try:
        df = con.execute(
            'SELECT order_book_id, date, open, close, high, low, volume, adj_factor FROM bars '
            'WHERE order_book_id IN (SELECT unnest(?::VARCHAR[])) AND date BETWEEN ? AND ?',
            [ids, start.date(), end.date()],
        ).df()
    finally:
        con.close()
    for f in ('open', 'close', 'high', 'low'):
        df[f] = df[f] * df['adj_factor']
    df['volume'] = df['volume'] / df['adj_factor']
    df['date'] = df['date'].astype('datetime64[ns]')
    return df.set_index(['order_book_id', 'date'])[fields].sort_index()


_ADJUSTED = {
    'open': 'open * adj_factor',
    'close': 'close * adj_factor',
    'high': 'high * adj_factor',
    'low': 'low * adj_factor',
    'volume': 'volume / adj_factor',
}


def _plain_wide(path, ids, start, end, fields):
    """The wide answer made the plain way: the query adjusts, pandas pivots."""
    con = duckdb.connect(path, read_only=True)
    try:
        df = con.execute(
            'SELECT order_book_id, date, %s FROM bars '
            'WHERE order_book_id IN (SELECT unnest(?::VARCHAR[])) AND date BETWEEN ? AND ?'
            % ', '.join('%s AS %s' % (_ADJUSTED[f], f) for f in fields),
            [ids, start.date(), end.date()],
        ).df()
    finally:
        con.close()
    df['date'] = df['date'].astype('datetime64[ns]')
    pivot = df.pivot(index='date', columns='order_book_id', values=fields)
    return {f: pivot[f] for f in fields}


def _engine_unstack():
    try:
        from corvel.engine_v2 import halvern
    except ImportError:  # corvel not built: only the pandas unstack
        return None
    return halvern._unstack


def wide_reads(bench, path, ids, start, end, fields):
    report = bench.report
    report.line('\nwhole-market reads into dates x ids buffers (%d fields):' % len(fields))
    args = (ids, start, end)
    t_wide = bench.time(
        'get_price_wide -> dates x ids matrices',
        lambda: wide.get_price_wide(*args, fields=fields, adjust_type='post_volume'),
    )

    def price():
        return brisol.get_price(*args, fields=fields, adjust_type='post_volume', expect_df=True)

    peers = {}
    unstack = _engine_unstack()
    if unstack is not None:
        peers['get_price + engine C++ unstack'] = bench.time(
            'get_price(expect_df=True) + engine C++ unstack',
            lambda: {f: unstack(df[f]) for df in [price()] for f in fields},
        )
    peers['get_price + pandas unstack'] = bench.time(
        'get_price(expect_df=True) + pandas unstack',
        lambda: {f: df[f].unstack('order_book_id') for df in [price()] for f in fields},
        repeat=1,
    )
    peers['DuckDB query + pandas pivot'] = bench.time(
        'plain DuckDB query + pandas pivot', lambda: _plain_wide(path, *args, fields), repeat=1
    )
    for name, t in peers.items():
        report.line('  %-36s %6.1fx slower than the wide read' % (name, t / t_wide))
    report.line('  wide read %.3f s (target 0.2 s for 5 fields over the whole market)' % t_wide)

    got = wide.get_price_wide(*args, fields=fields, adjust_type='post_volume')
    df = price()
    for f in fields:
        np.testing.assert_array_equal(got[2][f], df[f].unstack('order_book_id').to_numpy())
    report.line('  (the wide matrices equal the unstacked frames)')

    t_fw = bench.time(
        'get_factor_wide market_cap -> dates x ids',
        lambda: wide.get_factor_wide(ids, 'market_cap', start, end),
    )

    def factor():
        return brisol.get_factor(ids, 'market_cap', start, end)

    if unstack is not None:
        t = bench.time(
            'get_factor(market_cap) + engine C++ unstack', lambda: unstack(factor()['market_cap'])
        )
        report.line(
            '  %-36s %6.1fx slower than the wide read' % ('get_factor + engine unstack', t / t_fw)
        )


# ----------------------------------------------------------------------------
# per-day calls


class _Plain:
    """The per-day questions answered the plain way: one parameterised DuckDB
    query per question (ids passed as a list), shaped with pandas."""

    def __init__(self, path):
        self.con = duckdb.connect(path, read_only=True)

    def close(self):
        self.con.close()

    def _df(self, sql, params):
        return self.con.execute(sql, params).df()

    def industry(self, ids, day):
        df = self._df(
            'SELECT t.order_book_id, t.first_industry_code, t.first_industry_name '
            'FROM industries t JOIN instruments i ON t.order_book_id = i.order_book_id '
            "WHERE t.source = 'citics_2019' AND t.version = 0 AND t.market = 'cn' "
            'AND t.start_date <= ? AND t.order_book_id IN (SELECT unnest(?::VARCHAR[])) '
            "AND i.listed_date <= ? AND (i.de_listed_date = '0000-00-00' "
            'OR i.de_listed_date > ?) '
            'QUALIFY row_number() OVER (PARTITION BY t.order_book_id '
            'ORDER BY t.start_date DESC) = 1 ORDER BY t.order_book_id',
            [day.date(), ids, str(day.date()), str(day.date())],
        )
        return df.set_index('order_book_id').astype(object)

    def days(self, table, ids, day):
        df = self._df(
            'SELECT order_book_id FROM %s WHERE date = ? '
            'AND order_book_id IN (SELECT unnest(?::VARCHAR[]))' % table,
            [day.date(), ids],
        )
        out = {i: [] for i in ids}
        n = day.year * 10000 + day.month * 100 + day.day
        for i in df['order_book_id']:
            out[i].append(n)
        return out

    def market_cap(self, ids, day):
        df = self._df(
            'SELECT b.order_book_id, b.date, b.close * s.total_shares AS market_cap FROM bars b '
            'ASOF LEFT JOIN shares s ON b.order_book_id = s.order_book_id AND b.date >= s.date '
            'WHERE b.date = ? AND b.order_book_id IN (SELECT unnest(?::VARCHAR[])) '
            'ORDER BY b.order_book_id',
            [day.date(), ids],
        )
        df['date'] = df['date'].astype('datetime64[ns]')
        return df.set_index(['order_book_id', 'date'])

    def style(self, ids, day, factors):
        df = self._df(
            'SELECT order_book_id, date, %s FROM style_exposures WHERE date = ? '
            'AND order_book_id IN (SELECT unnest(?::VARCHAR[])) ORDER BY order_book_id'
            % ', '.join('CAST(%s AS DOUBLE) AS %s' % (f, f) for f in factors),
            [day.date(), ids],
        )
        df['date'] = df['date'].astype('datetime64[ns]')
        return df.set_index(['order_book_id', 'date'])

    def index_components(self, index_id, day):
        df = self._df(
            'SELECT order_book_id FROM index_members WHERE index_id = ? AND date = '
            '(SELECT max(date) FROM index_members WHERE index_id = ? AND date <= ?) '
            'ORDER BY order_book_id',
            [index_id, index_id, day.date()],
        )
        return df['order_book_id'].tolist()

    def all_instruments(self):
        return self._df(
            "SELECT * FROM instruments WHERE type = 'CS' AND market = 'cn' ORDER BY order_book_id",
            [],
        )

    def instruments(self, ids):
        df = self._df(
            'SELECT * FROM instruments WHERE order_book_id IN (SELECT unnest(?::VARCHAR[]))', [ids]
        )
        by_id = {r['order_book_id']: r for r in df.to_dict('records')}
        return [brisol.Instrument(**by_id[i]) for i in ids if i in by_id]


def _calls(ids, styles):
    """(label, client call, plain call) for a day ``day``: the questions of a
    factor test's walk over ``ids``."""
    c = client.get_client()

    def ymd(day):
        return day.year * 10000 + day.month * 100 + day.day

    return [
        (
            'get_instrument_industry',
            lambda day: brisol.get_instrument_industry(ids, source='citics_2019', date=day),
            lambda p, day: p.industry(ids, day),
        ),
        (
            "execute('get_st_days')",
            lambda day: c.execute('get_st_days', ids, ymd(day), ymd(day)),
            lambda p, day: p.days('st_days', ids, day),
        ),
        (
            "execute('get_suspended_days')",
            lambda day: c.execute('get_suspended_days', ids, ymd(day), ymd(day)),
            lambda p, day: p.days('suspended_days', ids, day),
        ),
        (
            "get_factor('market_cap')",
            lambda day: brisol.get_factor(ids, 'market_cap', day, day, expect_df=True),
            lambda p, day: p.market_cap(ids, day),
        ),
        (
            'get_style_factor_exposure (%d)' % len(styles),
            lambda day: brisol.get_style_factor_exposure(ids, day, day, styles),
            lambda p, day: p.style(ids, day, styles),
        ),
        (
            "index_components('000905.XSHG')",
            lambda day: brisol.index_components('000905.XSHG', day),
            lambda p, day: p.index_components('000905.XSHG', day),
        ),
        (
            "all_instruments('CS')",
            lambda day: brisol.all_instruments('CS'),
            lambda p, day: p.all_instruments(),
        ),
        (
            'instruments(ids)',
            lambda day: brisol.instruments(ids),
            lambda p, day: p.instruments(ids),
        ),
    ]


def per_day(report, path, days, step, sizes, styles):
    """Milliseconds per call over a walk of ``days`` trading days (every
    ``step``-th), the client from a fresh start against the plain program."""
    brisol.init(path)
    end = brisol.get_latest_trading_date()
    cal = brisol.get_trading_dates(brisol.trading_date_offset(end, -(days * step + 20)), end)
    walk = cal[: days * step : step]
    stocks = brisol.all_instruments('CS')['order_book_id'].tolist()
    report.line(
        '\nper-day calls: %d trading days (%s .. %s, every %d), ms per call'
        % (len(walk), walk[0].date(), walk[-1].date(), step)
    )
    with report.table():
        report.line(
            '%-34s %6s %9s %9s %7s %9s %9s'
            % ('call', 'ids', 'client', 'plain', 'ratio', 'median', 'first')
        )
        plain = _Plain(path)
        try:
            for n in sizes:
                ids = stocks[:n]
                for label, ours, theirs in _calls(ids, styles):
                    report.step('%s, %d ids' % (label, len(ids)))
                    brisol.init(path)  # a fresh client: nothing read yet
                    brisol.get_latest_trading_date()
                    times = []
                    for day in walk:
                        t0 = time.perf_counter()
                        ours(day)
                        times.append(time.perf_counter() - t0)
                    t0 = time.perf_counter()
                    for day in walk:
                        theirs(plain, day)
                    other = (time.perf_counter() - t0) / len(walk)
                    mine = sum(times) / len(times)
                    report.line(
                        '%-34s %6d %9.2f %9.2f %7.3f %9.2f %9.2f'
                        % (
                            label,
                            len(ids),
                            mine * 1e3,
                            other * 1e3,
                            mine / other,
                            sorted(times)[len(times) // 2] * 1e3,
                            times[0] * 1e3,
                        )
                    )
        finally:
            plain.close()
    report.line(
        'client: mean over the walk from a fresh client (its reads of the store included); '
        "plain: the plain program's mean (one DuckDB query per call, shaped by pandas); "
        'ratio = client / plain (below 1: the client is '
        "faster); median: the client's median call; first: its first call, which reads what "
        'later days reuse'
    )


def _check_same_answers(path, styles):
    """The plain program answers as the client does (on one day, 300 ids)."""
    brisol.init(path)
    day = brisol.trading_date_offset(brisol.get_latest_trading_date(), -30)
    ids = brisol.all_instruments('CS')['order_book_id'].tolist()[:300]
    plain = _Plain(path)
    try:
        for label, ours, theirs in _calls(ids, styles):
            a, b = ours(day), theirs(plain, day)
            if isinstance(a, pd.DataFrame):
                pd.testing.assert_frame_equal(
                    a, b, check_dtype=False, check_index_type=False, check_column_type=False
                )
            elif label.startswith('instruments'):
                assert [vars(x) for x in a] == [vars(x) for x in b], label
            else:
                assert a == b, label
    finally:
        plain.close()


# ----------------------------------------------------------------------------
# the data source of a factor test's walk


NEW_STOCK_DAYS = 180  # factor_analysis leaves out stocks listed for fewer days
EVERY_DATE = ('is_st_stock', 'is_suspended', 'get_industry_tag')  # what factor_analysis asks daily


def _walk_plan(path, days):
    """The id lists factor_analysis gives the data source on each of ``days``:
    (stocks listed for 180 days and not delisted, those not ST, those also not
    suspended, sorted), read plainly from the store."""
    con = duckdb.connect(path, read_only=True)
    try:
        table = con.execute(
            'SELECT order_book_id, listed_date, de_listed_date FROM instruments '
            "WHERE type = 'CS' AND market = 'cn' AND listed_date <> '2999-12-31' "
            'ORDER BY order_book_id'
        ).df()

        def on(tbl, day):
            got = con.execute('SELECT order_book_id FROM %s WHERE date = ?' % tbl, [day.date()])
            return {r[0] for r in got.fetchall()}

        ids = table['order_book_id'].tolist()
        listed = pd.to_datetime(table['listed_date']).to_numpy()
        delisted = table['de_listed_date'].str.replace('-', '').astype(int).to_numpy()
        plan = []
        for day in days:
            n = day.year * 10000 + day.month * 100 + day.day
            alive = [
                i
                for i, ld, dl in zip(ids, listed, delisted)
                if (dl == 0 or dl > n) and (day - pd.Timestamp(ld)).days >= NEW_STOCK_DAYS
            ]
            st, suspended = on('st_days', day), on('suspended_days', day)
            not_st = [i for i in alive if i not in st]
            plan.append((alive, not_st, sorted(i for i in not_st if i not in suspended)))
    finally:
        con.close()
    return plan


class _PlainSource(_Plain):
    """The data source's per-date answers computed plainly."""

    def flags(self, table, ids, day):
        got = self.days(table, ids, day)
        return np.array([bool(got[i]) for i in ids], dtype=bool)

    def tag(self, ids, day):
        return self.industry(ids, day)['first_industry_name']

    def caps(self, ids, day):
        return self.market_cap(ids, day)['market_cap'].droplevel('date')

    def styles(self, ids, day, factors):
        return self.style(ids, day, factors).reset_index('date', drop=True)


def _source_calls(styles):
    """(label, facade call, plain call, which id list), the calls of a walk."""
    return [
        (
            'is_st_stock',
            lambda s, ids, day: s.is_st_stock(ids, day),
            lambda p, ids, day: p.flags('st_days', ids, day),
            0,
        ),
        (
            'is_suspended',
            lambda s, ids, day: s.is_suspended(ids, day),
            lambda p, ids, day: p.flags('suspended_days', ids, day),
            1,
        ),
        (
            'get_industry_tag',
            lambda s, ids, day: s.get_industry_tag(ids, day),
            lambda p, ids, day: p.tag(ids, day),
            2,
        ),
        (
            'get_market_cap',
            lambda s, ids, day: s.get_market_cap(ids, day),
            lambda p, ids, day: p.caps(ids, day),
            2,
        ),
        (
            'get_style_factor (%d)' % len(styles),
            lambda s, ids, day: s.get_style_factor(ids, day, styles),
            lambda p, ids, day: p.styles(ids, day, styles),
            2,
        ),
        (
            "index_components('000905.XSHG')",
            lambda s, ids, day: s.index_components('000905.XSHG', day),
            lambda p, ids, day: p.index_components('000905.XSHG', day),
            2,
        ),
    ]


def _same(a, b, label):
    if isinstance(a, pd.Series):
        pd.testing.assert_series_equal(a, b, check_index_type=False, obj=label)
    elif isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(
            a, b, check_dtype=False, check_index_type=False, check_column_type=False, obj=label
        )
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.tolist() == b.tolist(), label
    else:
        assert a == b, label


def source_walk(report, path, n_days, styles):
    """ms per call of the data source over a walk of ``n_days`` trading days,
    the facade from a fresh client against the plain program."""
    from corvel.analysis.pelvorn import Pelvorn

    brisol.init(path)
    end = brisol.trading_date_offset(brisol.get_latest_trading_date(), -5)
    days = brisol.get_trading_dates(brisol.trading_date_offset(end, -(n_days - 1)), end)
    t0 = time.perf_counter()
    report.step("the id lists of the walk's %d days" % len(days))
    plan = _walk_plan(path, days)
    report.line(
        '\ndata source of a factor test: %d trading days (%s .. %s), %d..%d ids a day '
        '(lists made in %.1f s)'
        % (
            len(days),
            days[0].date(),
            days[-1].date(),
            min(len(p[2]) for p in plan),
            max(len(p[0]) for p in plan),
            time.perf_counter() - t0,
        )
    )
    with report.table():
        report.line('%-34s %10s %10s %10s %8s' % ('call', 'facade', 'median', 'plain', 'ratio'))
        plain = _PlainSource(path)
        source = Pelvorn()
        totals = [0.0, 0.0]
        try:
            for label, ours, theirs, which in _source_calls(styles):
                report.step(label)
                check = len(days) // 2
                _same(
                    ours(source, plan[check][which], days[check]),
                    theirs(plain, plan[check][which], days[check]),
                    label,
                )
                brisol.init(path)  # a fresh client: nothing read yet
                brisol.get_latest_trading_date()
                times = []
                for day, lists in zip(days, plan):
                    ids = list(lists[which])  # a new list each day, as factor_analysis passes
                    t0 = time.perf_counter()
                    ours(source, ids, day)
                    times.append(time.perf_counter() - t0)
                t0 = time.perf_counter()
                for day, lists in zip(days, plan):
                    theirs(plain, list(lists[which]), day)
                other = (time.perf_counter() - t0) / len(days)
                mine = sum(times) / len(times)
                if label in EVERY_DATE:
                    totals[0] += sum(times)
                    totals[1] += other * len(days)
                report.line(
                    '%-34s %10.3f %10.3f %10.3f %8.3f'
                    % (
                        label,
                        mine * 1e3,
                        sorted(times)[len(times) // 2] * 1e3,
                        other * 1e3,
                        mine / other,
                    )
                )
        finally:
            plain.close()
    report.line(
        'is_st_stock + is_suspended + get_industry_tag over the walk: facade %.3f s, '
        'plain %.3f s, ratio %.3f' % (totals[0], totals[1], totals[0] / totals[1])
    )
    report.line(
        'facade: mean ms per call over the walk from a fresh client (its reads of the store '
        "included); median: its median call; plain: the plain program's mean (one DuckDB "
        'query per call, shaped by pandas); ratio = '
        'facade / plain (below 1: the facade is faster)'
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--stocks', type=int, default=5000)
    ap.add_argument('--years', type=int, default=10)
    ap.add_argument('--store', default=None, help='an existing store to read instead of building')
    ap.add_argument('--keep', action='store_true', help='keep the built store')
    ap.add_argument(
        '--only',
        choices=('bulk', 'wide', 'per-day', 'walk', 'writes'),
        default=None,
        help='run one section only',
    )
    ap.add_argument(
        '--repeat', type=int, default=3, help='timed runs per bulk or wide read (the best is shown)'
    )
    ap.add_argument(
        '--no-memory',
        action='store_true',
        help='skip the tracemalloc runs of the bulk and wide reads',
    )
    ap.add_argument(
        '--days',
        type=int,
        default=60,
        help='trading days walked by the per-day section (default 60)',
    )
    ap.add_argument(
        '--step', type=int, default=1, help='walk every STEP-th trading day (default 1: daily)'
    )
    ap.add_argument(
        '--walk-days',
        type=int,
        default=500,
        help='trading days walked by the data-source section (default 500)',
    )
    ap.add_argument(
        '--quick',
        action='store_true',
        help='{} stocks x {} years, walks of {} and {} days, best of {}'.format(*QUICK),
    )
    args = ap.parse_args()
    if args.quick:
        args.stocks, args.years, args.days, args.walk_days, args.repeat = QUICK
    with Report() as report:
        run(report, args)


def run(report, args):
    if args.store:
        path = args.store
    else:
        end = pd.Timestamp.today().normalize()
        start = end - pd.DateOffset(years=args.years)
        folder = tempfile.mkdtemp(prefix='brisol-bench-')
        path = os.path.join(folder, 'market.duckdb')
        t0 = time.perf_counter()
        report.step('building a market of %d stocks x %d years' % (args.stocks, args.years))
        synth.build_market(path, n_stocks=args.stocks, start=start, end=end, n_hk=100)
        report.line(
            'build: %d stocks x %d years: %.1f s, %.0f MB on disk'
            % (args.stocks, args.years, time.perf_counter() - t0, os.path.getsize(path) / 2**20)
        )
    brisol.init(path)
    report.line('process peak rss before the reads: %.1f MB' % _rss_mb())
    bench = Bench(report, args.repeat)
    if args.only in (None, 'bulk', 'wide'):
        end = brisol.get_latest_trading_date()
        # five years, or all the store holds
        start = max(brisol.trading_date_offset(end, -5 * 244), _first_bar(path))
        ids = brisol.all_instruments('CS')['order_book_id'].tolist()
        fields = ['open', 'close', 'high', 'low', 'volume']
        span = _years(start, end)
        report.line('stocks: %d, window %s .. %s (%s)' % (len(ids), start.date(), end.date(), span))
        if args.only != 'wide':
            bulk(bench, path, ids, start, end, fields, span)
        if args.only != 'bulk':
            wide_reads(bench, path, ids, start, end, fields)
        if not args.no_memory:
            bench.memory()
    if args.only in (None, 'per-day'):
        styles = list(catalog.STYLE_FACTORS)
        report.step('checking that the plain program answers as the client does')
        _check_same_answers(path, styles)
        stocks = len(brisol.all_instruments('CS'))
        sizes = sorted({min(n, stocks) for n in (1000, 5000)})
        per_day(report, path, args.days, args.step, sizes, styles)
    if args.only in (None, 'walk'):
        source_walk(report, path, args.walk_days, ['size', 'beta', 'book_to_price'])
    if args.only in (None, 'writes'):
        writes(bench, path)
    report.logged()
    if not args.store and not args.keep:
        for p in (path, path + '.lock'):
            if os.path.exists(p):
                os.remove(p)


# --quick: stocks, years, per-day walk, data-source walk, timed runs
QUICK = (1000, 3, 20, 100, 2)


def _first_bar(path):
    """The first date the store has bars for."""
    con = duckdb.connect(path, read_only=True)
    try:
        first = con.execute('SELECT min(date) FROM bars').fetchone()[0]
    finally:
        con.close()
    return pd.Timestamp(first)


def _years(start, end):
    """The length of a window as a label: '5y', or '2.9y' where the store
    holds less."""
    years = len(brisol.get_trading_dates(start, end)) / 244
    return '%.0fy' % years if abs(years - round(years)) < 0.05 else '%.1fy' % years


def bulk(bench, path, ids, start, end, fields, span):
    """The bulk reads of the engine over `span` (the window's length as
    read), the style exposures over its last year at most."""
    report = bench.report
    t_get = bench.time(
        'get_price all x %s x 5 fields, expect_df=True' % span,
        lambda: brisol.get_price(
            ids,
            start,
            end,
            frequency='1d',
            fields=fields,
            adjust_type='post_volume',
            expect_df=True,
        ),
    )
    t_plain = bench.time(
        '  the same read plainly (DuckDB query + pandas index)',
        lambda: _plain_pandas(path, ids, start, end, fields),
    )
    report.line('get_price / plain pandas read: %.2f' % (t_get / t_plain))
    bench.time(
        'get_price all x %s close, dates x ids' % span,
        lambda: brisol.get_price(ids, start, end, fields='close'),
    )
    bench.time(
        'get_factor all x %s market_cap' % span,
        lambda: brisol.get_factor(ids, 'market_cap', start, end),
    )
    bench.time(
        'get_factor all x %s return_on_equity' % span,
        lambda: brisol.get_factor(ids, 'return_on_equity', start, end),
    )
    bench.time(
        'index_components 000300.XSHG x %s' % span,
        lambda: brisol.index_components('000300.XSHG', start_date=start, end_date=end),
    )
    year = max(brisol.trading_date_offset(end, -244), start)
    bench.time(
        'get_style_factor_exposure all x %s' % _years(year, end),
        lambda: brisol.get_style_factor_exposure(ids, year, end),
    )
    report.line(
        'get_price all x %s x 5 fields: %.2f s (target: a couple of seconds for 5y)' % (span, t_get)
    )


# ----------------------------------------------------------------------------
# writes


def _plain_import(store_path, folder):
    """The import done plainly: a new store of brisol's tables, the rows of
    the Parquet files of ``folder`` inserted as they are, the store
    checkpointed."""
    con = duckdb.connect(store_path)
    try:
        schema.create(con)
        for name in sorted(os.listdir(folder)):
            con.execute(
                'INSERT INTO %s BY NAME SELECT * FROM read_parquet(?)' % name.split('.')[0],
                [os.path.join(folder, name)],
            )
        con.execute('CHECKPOINT')
    finally:
        con.close()


def _plain_private_factor(store_path, frame):
    """A private factor stored plainly: the frame stacked by pandas, the old
    rows deleted and the new ones inserted in one transaction, the store
    checkpointed."""
    long = frame.stack().rename('value').reset_index().dropna()
    long.columns = ['date', 'order_book_id', 'value']
    long.insert(0, 'name', 'plain')
    con = duckdb.connect(store_path)
    try:
        con.execute('BEGIN TRANSACTION')
        con.execute("DELETE FROM private_factors WHERE name = 'plain'")
        con.register('_incoming', long)
        con.execute(
            'INSERT INTO private_factors SELECT name, order_book_id, CAST(date AS DATE), value '
            'FROM _incoming'
        )
        con.execute('COMMIT')
        con.execute('CHECKPOINT')
    finally:
        con.close()


def writes(bench, path):
    """Importing the bars of the store's last three years (at most), with its
    calendar and instruments, into a new store, and storing their closes as
    a private factor, each against the same write made plainly."""
    report = bench.report
    end = brisol.get_latest_trading_date()
    start = max(brisol.trading_date_offset(end, -3 * 244), _first_bar(path))
    folder = tempfile.mkdtemp(prefix='brisol-bench-writes-')
    files = os.path.join(folder, 'files')
    os.mkdir(files)
    con = duckdb.connect(path, read_only=True)
    try:
        for table, where in (
            ('calendar', ''),
            ('instruments', ''),
            ('bars', ' WHERE date BETWEEN ? AND ?'),
        ):
            con.execute(
                'COPY (SELECT * FROM %s%s) TO %s (FORMAT parquet)'
                % (table, where, _quoted(os.path.join(files, table + '.parquet'))),
                [start.date(), end.date()] if where else [],
            )
        rows = con.execute(
            'SELECT count(*) FROM read_parquet(?)', [os.path.join(files, 'bars.parquet')]
        ).fetchone()[0]
    finally:
        con.close()
    report.line(
        '\nwrites: %d rows of bars, %s .. %s (%s), with the calendar and the instruments'
        % (rows, start.date(), end.date(), _years(start, end))
    )
    made = iter(range(1 << 30))

    def new_store():
        return os.path.join(folder, 'store%d.duckdb' % next(made))

    t_import = bench.time(
        'importer.import_directory, a new store',
        lambda: importer.import_directory(new_store(), files),
    )
    t_plain = bench.time(
        '  the same rows plainly (DuckDB insert)', lambda: _plain_import(new_store(), files)
    )
    report.line('import / plain insert: %.2f' % (t_import / t_plain))

    target = new_store()
    importer.import_directory(target, files)
    frame = brisol.get_price(
        brisol.all_instruments('CS')['order_book_id'].tolist(), start, end, fields='close'
    )
    brisol.init(target)
    try:
        t_store = bench.time(
            'store_private_factor %d dates x %d ids' % frame.shape,
            lambda: brisol.store_private_factor('bench', frame),
        )
    finally:
        brisol.init(path)
    t_plain = bench.time(
        '  the same rows plainly (pandas stack, DuckDB insert)',
        lambda: _plain_private_factor(target, frame),
    )
    report.line('store_private_factor / plain insert: %.2f' % (t_store / t_plain))
    shutil.rmtree(folder)


def _quoted(text):
    return "'%s'" % text.replace("'", "''")


if __name__ == '__main__':
    main()
