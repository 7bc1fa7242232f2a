"""The main job: compute an alpha of corvel.zintar and a five-day reversal
factor over the whole embedded market, test each with factor_analysis, write
their charts and print their IC summaries.

    python examples/main_job.py [--alpha 12] [--years 2] [--interval 5]
                                [--frequency D] [--out DIR]

Each factor is tested on a grid of every `interval`-th trading day (or the
`interval`-th trading day of each week or month with --frequency W or M)
against the returns to the next grid date, over all stocks listed for at least
180 days and neither ST nor suspended, after MAD winsorising and
standardising. Its five charts (IC series, IC decay, IC by industry, quantile
returns with the CSI 300 as benchmark, quantile turnover) go to
DIR/<factor>_*.html (./charts by default) with BokehJS written into each file,
so they open without a network.

The first run builds the bundled synthetic market (see brisol); later runs
reuse it.
"""

import argparse
import contextlib
import io
import logging
import os
import time

import pandas as pd

import brisol
from corvel import DELAY, Factor
from corvel.analysis.pelvorn import Pelvorn
from corvel.analysis.tellurin import factor_analysis
from corvel.engine_v2 import execute_factor

BENCHMARK = '000300.XSHG'
SUMMARY = [
    ('mean', 'mean IC', '{:.4f}'),
    ('std', 'IC std', '{:.4f}'),
    ('ir', 'IC IR', '{:.2f}'),
    ('t_stat', 't', '{:.1f}'),
    ('p_value', 'p', '{:.1e}'),
    ('positive', 'IC >= 0', '{:d}'),
    ('negative', 'IC < 0', '{:d}'),
    ('significance', 'p < 0.01', '{:.0%}'),
    ('skew', 'skew', '{:.2f}'),
    ('kurtosis', 'kurtosis', '{:.2f}'),
]


def load_alpha(number):
    # Building the 101 trees prints one line per industry-neutralising node.
    with contextlib.redirect_stdout(io.StringIO()):
        from corvel import zintar
    alpha = zintar.ALPHA_(number)
    if alpha is None:
        raise SystemExit('corvel.zintar has no alpha number {}'.format(number))
    return 'alpha{:03d}'.format(number), alpha


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--alpha', type=int, default=12, help='number of the zintar alpha')
    parser.add_argument('--years', type=float, default=2.0)
    parser.add_argument('--interval', type=int, default=5)
    parser.add_argument('--frequency', default='D', choices=['D', 'W', 'M'])
    parser.add_argument('--out', default='charts')
    args = parser.parse_args()
    # BokehJS goes into every chart file (bokeh's own setting; a value set by
    # the caller wins).
    os.environ.setdefault('BOKEH_RESOURCES', 'inline')
    logging.basicConfig(level=logging.WARNING, format='%(levelname)s %(message)s')

    end = pd.Timestamp(brisol.get_latest_trading_date())
    start = pd.Timestamp(brisol.get_previous_trading_date(end, int(252 * args.years)))
    ids = brisol.all_instruments('CS')['order_book_id'].tolist()
    print('market: {} stocks, {} to {}'.format(len(ids), start.date(), end.date()))

    close = Factor('close')
    factors = dict([load_alpha(args.alpha)])
    # five-day reversal: the recent losers are expected to do better
    factors['reversal_5d'] = -1 * (close / DELAY(close, 5) - 1)

    os.makedirs(args.out, exist_ok=True)
    summaries = {}
    for name, factor in factors.items():
        t0 = time.perf_counter()
        values = execute_factor(factor, ids, start, end)
        t1 = time.perf_counter()
        # High values are the good ones for both factors.
        result = factor_analysis(
            values, Pelvorn(), args.interval, args.frequency, ascending=False, benchmark=BENCHMARK
        )
        t2 = time.perf_counter()
        prefix = os.path.join(args.out, name)
        result.save_figs(to=prefix)
        print(
            '{:<12} computed in {:.1f}s, tested on {} dates in {:.1f}s; charts {}_*.html'.format(
                name, t1 - t0, len(result.ic), t2 - t1, os.path.abspath(prefix)
            )
        )
        summaries[name] = result.ic_summary

    print()
    print('IC summary (rank IC against the return to the next grid date)')
    print('{:<12}'.format('') + ''.join('{:>12}'.format(name) for name in summaries))
    for key, label, fmt in SUMMARY:
        row = ''.join('{:>12}'.format(fmt.format(s[key])) for s in summaries.values())
        print('{:<12}{}'.format(label, row))


if __name__ == '__main__':
    main()
