"""The main job: compute factors over the whole embedded market, test one,
write the charts.

    python examples/main_job.py [--years 2] [--out DIR]    (charts go to ./charts by default)

The first run builds the bundled synthetic market (see brisol); later runs
reuse it.
"""

import argparse
import os
import time
import warnings

import numpy as np
import pandas as pd

import brisol
from corvel import (CS_ZSCORE, DELAY, DELTA, FIX, INDUSTRY_NEUTRALIZE, MA, RANK,
                    STD, TS_RANK, Factor)
from corvel.engine_v2 import execute_factor

CLOSE, OPEN, VOLUME = Factor("close"), Factor("open"), Factor("volume")

FACTORS = {
    # five-day reversal: yesterday's losers tend to be tomorrow's winners
    "reversal_5d": -1 * (CLOSE / DELAY(CLOSE, 5) - 1),
    "intraday": (CLOSE - OPEN) / OPEN,
    "volume_trend": RANK(TS_RANK(VOLUME, 10)) - 0.5,
    "vol_adjusted_momentum": CS_ZSCORE(DELTA(CLOSE, 20) / STD(CLOSE, 20)),
    "relative_to_market": CLOSE / FIX(CLOSE, "000300.XSHG"),
    "reversal_in_industry": INDUSTRY_NEUTRALIZE(-1 * (CLOSE / MA(CLOSE, 5) - 1)),
}


def rank_ic(factor, forward):
    """Daily Spearman correlation between factor and next-day return."""
    f = factor.rank(axis=1)
    r = forward.rank(axis=1)
    both = f.notna() & r.notna()
    f, r = f.where(both), r.where(both)
    fc = f.sub(f.mean(axis=1), axis=0)
    rc = r.sub(r.mean(axis=1), axis=0)
    return (fc * rc).sum(axis=1) / np.sqrt((fc ** 2).sum(axis=1) * (rc ** 2).sum(axis=1))


def quantile_returns(factor, forward, bins=5):
    labels = factor.rank(axis=1, pct=True).mul(bins).apply(np.ceil)
    out = {}
    for q in range(1, bins + 1):
        out[q] = forward.where(labels == q).mean(axis=1)
    return pd.DataFrame(out)


def write_charts(ic, quantiles, path):
    from bokeh.io import output_file, save
    from bokeh.resources import INLINE
    from bokeh.layouts import column
    from bokeh.palettes import Category10
    from bokeh.plotting import figure

    p1 = figure(title="每日 Rank IC", x_axis_type="datetime", width=900, height=300)
    p1.vbar(x=ic.index, top=ic.values, width=pd.Timedelta(days=1), color="#1f77b4", alpha=0.6)
    p1.line(ic.index, ic.rolling(20).mean().values, color="#d62728", legend_label="20日均值")
    p2 = figure(title="分组累计收益", x_axis_type="datetime", width=900, height=350)
    cum = (1 + quantiles.fillna(0)).cumprod()
    for q, color in zip(cum.columns, Category10[10]):
        p2.line(cum.index, cum[q].values, color=color, legend_label="第{}组".format(q))
    p2.legend.location = "top_left"
    # BokehJS is written into the file, so the charts open without a network.
    output_file(path, title="reversal_5d", mode="inline")
    save(column(p1, p2), resources=INLINE)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--years", type=float, default=2.0)
    parser.add_argument("--out", default="charts")
    args = parser.parse_args()

    end = pd.Timestamp(brisol.get_latest_trading_date())
    start = pd.Timestamp(brisol.get_previous_trading_date(end, int(252 * args.years)))
    stocks = brisol.all_instruments("CS", date=end)
    ids = [i for i in stocks["order_book_id"] if str(i).endswith((".XSHE", ".XSHG"))]
    print("market: {} stocks, {} to {}".format(len(ids), start.date(), end.date()))

    # Cross-sectional nodes are evaluated over the look-back rows too, where no
    # industry has values yet; numpy's note about those empty means is noise here.
    warnings.filterwarnings("ignore", "Mean of empty slice", RuntimeWarning)
    values = {}
    for name, factor in FACTORS.items():
        t0 = time.perf_counter()
        values[name] = execute_factor(factor, ids, start, end)
        df = values[name]
        print("{:<24} {:>6.2f}s  {} x {}  coverage {:.1%}  shift {}".format(
            name, time.perf_counter() - t0, df.shape[0], df.shape[1],
            float(df.notna().to_numpy().mean()), factor.shift))

    close = brisol.get_price(ids, start, end, fields="close", adjust_type="post",
                             expect_df=False)
    forward = close.pct_change(fill_method=None).shift(-1).reindex(columns=ids)
    factor = values["reversal_5d"].reindex(index=forward.index)
    ic = rank_ic(factor, forward).dropna()
    quantiles = quantile_returns(factor, forward)
    print("reversal_5d: mean IC {:.4f}, IC IR {:.2f}, t {:.1f}".format(
        ic.mean(), ic.mean() / ic.std(), ic.mean() / ic.std() * np.sqrt(len(ic))))
    print("mean daily return by quintile (1 = lowest factor):")
    print((quantiles.mean() * 1e4).round(2).rename("bp/day").to_string())

    os.makedirs(args.out, exist_ok=True)
    path = os.path.join(args.out, "reversal_5d.html")
    write_charts(ic, quantiles, path)
    print("charts written to {}".format(os.path.abspath(path)))


if __name__ == "__main__":
    main()
