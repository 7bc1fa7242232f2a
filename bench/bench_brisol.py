"""Benchmark of the market-data client brisol.

Builds (or reuses) a synthetic market, then times the bulk reads the engine
makes: get_price for every stock over five years with five fields, the same
as a dates x ids frame, get_factor of a valuation and a statement field, and
the daily index membership.  Prints seconds and peak memory (Python-level
allocations traced by tracemalloc, and the process's peak resident size, which
includes the build unless --store is given).

    PYTHONPATH=python python bench/bench_brisol.py                 # 5,000 stocks x 10 years
    PYTHONPATH=python python bench/bench_brisol.py --stocks 1200 --years 5
    PYTHONPATH=python python bench/bench_brisol.py --store /path/to/market.duckdb
"""
import argparse
import logging
import os
import resource
import tempfile
import time
import tracemalloc

import pandas as pd

import brisol
from brisol import synth


def _rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def measure(label, fn):
    tracemalloc.start()
    t0 = time.perf_counter()
    out = fn()
    dt = time.perf_counter() - t0
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    shape = getattr(out, 'shape', None) or (len(out) if out is not None else None)
    print('%-58s %7.3f s   peak %8.1f MB   rss %8.1f MB   %s'
          % (label, dt, peak / 2 ** 20, _rss_mb(), shape))
    return out, dt


def _plain_pandas(path, ids, start, end, fields):
    """The same answer made the plain way: one DuckDB query into pandas, then
    the adjustment and the (order_book_id, date) index made by pandas."""
    import duckdb
    con = duckdb.connect(path, read_only=True)
    try:
        df = con.execute(
            'SELECT order_book_id, date, open, close, high, low, volume, adj_factor FROM bars '
            'WHERE order_book_id IN (SELECT unnest(?::VARCHAR[])) AND date BETWEEN ? AND ?',
            [ids, start.date(), end.date()]).df()
    finally:
        con.close()
    for f in ('open', 'close', 'high', 'low'):
        df[f] = df[f] * df['adj_factor']
    df['volume'] = df['volume'] / df['adj_factor']
    df['date'] = df['date'].astype('datetime64[ns]')
    return df.set_index(['order_book_id', 'date'])[fields].sort_index()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--stocks', type=int, default=5000)
    ap.add_argument('--years', type=int, default=10)
    ap.add_argument('--store', default=None, help='an existing store to read instead of building')
    ap.add_argument('--keep', action='store_true', help='keep the built store')
    args = ap.parse_args()
    logging.basicConfig(level=logging.INFO, format='%(message)s')

    if args.store:
        path = args.store
    else:
        end = pd.Timestamp.today().normalize()
        start = end - pd.DateOffset(years=args.years)
        folder = tempfile.mkdtemp(prefix='brisol-bench-')
        path = os.path.join(folder, 'market.duckdb')
        t0 = time.perf_counter()
        synth.build_market(path, n_stocks=args.stocks, start=start, end=end, n_hk=100)
        print('build: %d stocks x %d years: %.1f s, %.0f MB on disk'
              % (args.stocks, args.years, time.perf_counter() - t0, os.path.getsize(path) / 2 ** 20))
    brisol.init(path)
    print('process peak rss before the reads: %.1f MB' % _rss_mb())

    end = brisol.get_latest_trading_date()
    start = brisol.trading_date_offset(end, -5 * 244)
    ids = brisol.all_instruments('CS')['order_book_id'].tolist()
    print('stocks: %d, window %s .. %s' % (len(ids), start.date(), end.date()))
    fields = ['open', 'close', 'high', 'low', 'volume']

    measure('get_price all x 5y x 5 fields, expect_df=True (cold)', lambda: brisol.get_price(
        ids, start, end, frequency='1d', fields=fields, adjust_type='post_volume',
        expect_df=True))
    _, warm = measure('get_price all x 5y x 5 fields, expect_df=True', lambda: brisol.get_price(
        ids, start, end, frequency='1d', fields=fields, adjust_type='post_volume',
        expect_df=True))
    _, plain = measure('  the same read plainly (DuckDB query + pandas index)',
                       lambda: _plain_pandas(path, ids, start, end, fields))
    print('get_price / plain pandas read: %.2f' % (warm / plain))
    measure('get_price all x 5y close, dates x ids', lambda: brisol.get_price(
        ids, start, end, fields='close'))
    measure('get_factor all x 5y market_cap', lambda: brisol.get_factor(
        ids, 'market_cap', start, end))
    measure('get_factor all x 5y return_on_equity', lambda: brisol.get_factor(
        ids, 'return_on_equity', start, end))
    measure('index_components 000300.XSHG x 5y', lambda: brisol.index_components(
        '000300.XSHG', start_date=start, end_date=end))
    measure('get_style_factor_exposure all x 1y', lambda: brisol.get_style_factor_exposure(
        ids, brisol.trading_date_offset(end, -244), end))
    print('get_price all x 5y x 5 fields: %.2f s (target: a couple of seconds)' % warm)
    if not args.store and not args.keep:
        for p in (path, path + '.lock'):
            if os.path.exists(p):
                os.remove(p)


if __name__ == '__main__':
    main()
