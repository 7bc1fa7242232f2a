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
DIR/<settings>/<factor>_*.html (./charts by default; <settings> names the
alpha, years and grid, such as alpha012_2y_D5) with BokehJS written into each
file, so they open without a network. A run first removes the charts an
earlier run with the same settings left in that folder; runs with other
settings keep folders of their own.

The first run builds the bundled synthetic market (see brisol); later runs
reuse it.

The arguments are read before anything heavy is imported, so --help and
argument errors answer at once (tools/run-main-job asks before it installs).
"""

import argparse
import contextlib
import glob
import io
import logging
import os
import time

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


def parse_args(argv=None):
    parser = argparse.ArgumentParser(
        # the command that ran the job (tools/run-main-job), else this file's name
        prog=os.environ.get('CORVEL_MAIN_JOB_PROG') or None,
        description=__doc__.split('\n\n')[0].replace('\n', ' '),
        epilog='The charts go to DIR/<settings>/<factor>_*.html, e.g. charts/alpha012_2y_D5/ '
        'for the defaults (the folder is printed). The first run builds the synthetic market '
        '(15 to 40 s); later runs reuse it.',
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    parser.add_argument(
        '--alpha',
        type=int,
        default=12,
        metavar='N',
        help='number of the corvel.zintar alpha to test besides the reversal factor (1 to 101)',
    )
    parser.add_argument(
        '--years',
        type=float,
        default=2.0,
        help='length of the history, in years of 252 trading days ending at the latest trading day',
    )
    parser.add_argument(
        '--interval',
        type=int,
        default=5,
        help='with --frequency D: test on every INTERVAL-th trading day (1 or more); with W or M: '
        'the position of the test day in each week or month (1 the first trading day, -1 the '
        'last; at most 5 for W and 22 for M in absolute value)',
    )
    parser.add_argument(
        '--frequency',
        default='D',
        choices=['D', 'W', 'M'],
        help='grid of test dates: D every INTERVAL-th trading day, W one day a week, M one a month',
    )
    parser.add_argument(
        '--out',
        default='charts',
        metavar='DIR',
        help='folder for the charts; each set of settings gets a folder of its own in it',
    )
    args = parser.parse_args(argv)
    limit = {'D': None, 'W': 5, 'M': 22}[args.frequency]
    if args.interval == 0:
        parser.error(
            '--interval 0 names no test day: with --frequency D it is a step of 1 or more '
            'trading days, with W or M a position in each week or month (1 the first trading '
            'day, -1 the last)'
        )
    if limit is None and args.interval < 0:
        parser.error(
            '--interval {} needs --frequency W or M (a position counted from the end of each '
            'week or month); with D it is a step of 1 or more trading days'.format(args.interval)
        )
    if limit is not None and not 1 <= abs(args.interval) <= limit:
        parser.error(
            '--interval must lie between 1 and {0} or -{0} and -1 with --frequency {1}'.format(
                limit, args.frequency
            )
        )
    if not 1 <= args.alpha <= 101:
        parser.error('--alpha must be a number from 1 to 101')
    if args.years <= 0:
        parser.error('--years must be above 0')
    return args


def show_warnings_and_market_progress():
    """Every library's warnings, and the market client's progress lines: a
    first run builds the synthetic market (15 to 40 s) and says how it goes,
    rather than nothing until the first result."""
    logging.basicConfig(level=logging.WARNING, format='%(levelname)s %(message)s')
    logging.getLogger('brisol').setLevel(logging.INFO)


def chart_folder(args):
    """The folder of this run's charts: one per alpha, history and grid."""
    name = 'alpha{:03d}_{:g}y_{}{}'.format(args.alpha, args.years, args.frequency, args.interval)
    return os.path.join(args.out, name)


def main():
    args = parse_args()
    if os.environ.get('CORVEL_MAIN_JOB_ARGS_ONLY'):
        return  # the arguments are fine; tools/run-main-job installs next

    import pandas as pd

    import brisol
    from corvel import DELAY, Factor
    from corvel.analysis.pelvorn import Pelvorn
    from corvel.analysis.tellurin import factor_analysis
    from corvel.engine_v2 import execute_factor

    # BokehJS goes into every chart file (bokeh's own setting; a value set by
    # the caller wins).
    os.environ.setdefault('BOKEH_RESOURCES', 'inline')
    show_warnings_and_market_progress()

    end = pd.Timestamp(brisol.get_latest_trading_date())
    start = pd.Timestamp(brisol.get_previous_trading_date(end, int(252 * args.years)))
    ids = brisol.all_instruments('CS')['order_book_id'].tolist()
    print('market: {} stocks, {} to {}'.format(len(ids), start.date(), end.date()))

    close = Factor('close')
    factors = dict([load_alpha(args.alpha)])
    # five-day reversal: the recent losers are expected to do better
    factors['reversal_5d'] = -1 * (close / DELAY(close, 5) - 1)

    folder = chart_folder(args)
    os.makedirs(folder, exist_ok=True)
    # Only this run's charts stay in its folder.
    for stale in glob.glob(os.path.join(folder, '*.html')):
        os.remove(stale)
    print('charts go to {}'.format(os.path.abspath(folder)))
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
        prefix = os.path.join(folder, name)
        result.save_figs(to=prefix)
        print(
            '{:<12} computed in {:.1f}s, tested on {} dates in {:.1f}s; charts {}_*.html'.format(
                name, t1 - t0, len(result.ic), t2 - t1, prefix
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
