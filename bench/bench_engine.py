"""execute_factor against the same computation as a plain pandas program.

A 20-node alpha-like tree (leaves, element-wise arithmetic, rolling windows,
a condition and a cross-sectional rank) over N instruments x 1,250 trading
days, for N = 1,000 and 5,000.  The market is random and served by a small
in-memory client (every instrument trades every day, so the per-instrument
evaluation on traded days and the pandas program over whole frames compute
the same thing).  Printed per size:
- execute_factor (loading from the client included) and its evaluation step
  alone (_exec_factor on a loaded context), native lane and Python lane;
- the pandas program over whole frames, and the ratios;
- the largest difference between the two results;
- peak memory traced by tracemalloc (numpy and pandas buffers) per run.

Usage: PYTHONPATH=python python bench/bench_engine.py [N ...]
"""

import sys
import time
import tracemalloc

import numpy as np
import pandas as pd

import corvel.rolling as R
from corvel.engine_v2 import execute_factor, fennox, halvern
from corvel.leaf import Factor
from corvel.ombrix import RANK
from corvel.operators import DELAY, IF

NDAYS = 1250
FIELDS = ["open", "close", "high", "low", "volume"]


class RandomMarket:
    """The client calls the engine makes, over one random market."""

    def __init__(self, n, ndays=NDAYS, seed=7):
        rng = np.random.default_rng(seed)
        self.dates = pd.bdate_range("2015-01-05", periods=ndays)
        self.ids = ["{:06d}.XSHE".format(i) for i in range(n)]
        close = 10 * np.exp(np.cumsum(rng.normal(0, 0.02, (ndays, n)), axis=0))
        open_ = close * (1 + rng.normal(0, 0.005, (ndays, n)))
        high = np.maximum(close, open_) * (1 + rng.uniform(0, 0.01, (ndays, n)))
        low = np.minimum(close, open_) * (1 - rng.uniform(0, 0.01, (ndays, n)))
        volume = rng.uniform(1e5, 1e6, (ndays, n))
        self.wide = {f: pd.DataFrame(v, index=self.dates, columns=self.ids)
                     for f, v in zip(FIELDS, [open_, close, high, low, volume])}
        index = pd.MultiIndex.from_product([self.ids, self.dates],
                                           names=["order_book_id", "date"])
        self.long = pd.DataFrame({f: self.wide[f].to_numpy().T.reshape(-1) for f in FIELDS},
                                 index=index)

    def get_trading_dates(self, start, end, market="cn"):
        d = self.dates
        return list(d[(d >= pd.Timestamp(start)) & (d <= pd.Timestamp(end))])

    def trading_date_offset(self, date, n, market="cn"):
        return self.dates[0]

    def get_latest_trading_date(self, market="cn"):
        return self.dates[-1] + pd.Timedelta(days=30)

    def get_price(self, ids, start, end, frequency="1d", fields=None, adjust_type="post_volume",
                  expect_df=True, market="cn"):
        return self.long[list(fields)]


def alpha_tree():
    c, o, h, lo, v = (Factor(f) for f in ["close", "open", "high", "low", "volume"])
    body = (c - o) / (h - lo + 0.001)                          # 8 nodes
    pressure = v / R.MA(v, 10)                                 # 3 more
    signal = R.CORRELATION(body, pressure, 10)                 # 1
    momentum = R.STD(c / DELAY(c, 1) - 1, 20)                  # 5
    breakout = R.TS_MAX(c, 5) / c                              # 2
    trend = IF(c > R.MA(c, 20), 1.0, -1.0)                     # 3
    return RANK(signal * breakout - momentum + trend)         # 4 + rank


def pandas_alpha(w):
    c, o, h, lo, v = (w[f] for f in ["close", "open", "high", "low", "volume"])
    body = (c - o) / (h - lo + 0.001)
    pressure = v / v.rolling(10).mean()
    signal = body.rolling(10).corr(pressure)
    momentum = (c / c.shift(1) - 1).rolling(20).std(ddof=0)
    breakout = c.rolling(5).max() / c
    trend = pd.DataFrame(np.where(c > c.rolling(20).mean(), 1.0, -1.0), index=c.index,
                         columns=c.columns).where(c.rolling(20).mean().notna())
    return (signal * breakout - momentum + trend).rank(axis=1, pct=True)


def timed(func, repeat=1):
    """Best wall time over `repeat` runs, then one more run under tracemalloc
    for the peak (tracing slows allocation-heavy code, so it is not timed)."""
    best = None
    out = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = func()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    tracemalloc.start()
    func()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return best, peak, out


def main(sizes):
    factor = alpha_tree()
    print("20-node alpha-like tree over N instruments x {} days".format(NDAYS))
    for n in sizes:
        market = RandomMarket(n)
        fennox.brisol = market
        halvern.brisol = market
        start, end = market.dates[0], market.dates[-1]

        def engine():
            return execute_factor(factor, market.ids, start, end)

        def evaluation():
            ctx = halvern.ThreadingHalvern(fennox.get_leaves(factor), market.ids, start, end)
            ctx.universe_mask = None
            t0 = time.perf_counter()
            fennox._exec_factor(factor, market.ids, ctx)
            return time.perf_counter() - t0

        results = {}
        for lane in (True, False):
            fennox._NATIVE_LANE = lane
            total, peak, out = timed(engine, repeat=2)
            evals = min(evaluation() for _ in range(2))
            results[lane] = (total, evals, peak, out)
        fennox._NATIVE_LANE = True
        pd_time, pd_peak, expected = timed(lambda: pandas_alpha(market.wide), repeat=2)

        native, python = results[True], results[False]
        diff = np.nanmax(np.abs(native[3].to_numpy() - expected.to_numpy()))
        same_nan = (native[3].isna().to_numpy() == expected.isna().to_numpy()).mean()
        lanes_equal = native[3].equals(python[3])
        print("N = {}".format(n))
        print("  pandas program            {:8.3f} s   peak {:7.1f} MiB".format(pd_time, pd_peak / 2**20))
        for name, r in (("native", native), ("python", python)):
            print("  execute_factor {:7}    {:8.3f} s   peak {:7.1f} MiB   ratio to pandas {:6.2f}"
                  .format(name, r[0], r[2] / 2**20, r[0] / pd_time))
            print("    evaluation only         {:8.3f} s   ratio to pandas {:6.2f}"
                  .format(r[1], r[1] / pd_time))
        print("  native lane vs Python lane: execute_factor x{:.1f}, evaluation x{:.1f}, "
              "identical results: {}".format(python[0] / native[0], python[1] / native[1],
                                             lanes_equal))
        print("  vs pandas: max |diff| {:.3g}, NaN pattern agreement {:.4f}".format(diff, same_nan))


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [1000, 5000])
