"""What corvel answers through one data client, run in a process of its own.

    python workload.py brisol <store path> <out>    brisol over the store
    python workload.py standin <held data> <out> [<form>]
                                                    the stand-in (standin.py),
                                                    answering in <form>

The client is put in place before corvel is imported.  Pickles into <out> a
dict: each answer of execute_factor (a tree with a time-series operator, a
cross-sectional one, FIX and a universe; a stored factor), of every Pelvorn
method, of factor_analysis and of FactorSorvane's steps, reduced to pandas and
numpy values; the warnings issued; and the modules named brisol... imported.
"""

import logging
import os
import pickle
import sys
import warnings


def plain(value):
    """``value`` reduced to what pickles and compares: pandas and numpy values,
    numbers and texts, in dicts and lists; objects by their attributes."""
    import numpy as np
    import pandas as pd

    if value is None or isinstance(value, (bool, int, float, str, np.generic, np.ndarray)):
        return value
    if isinstance(value, (pd.DataFrame, pd.Series, pd.Index, pd.Timestamp)):
        return value
    if hasattr(value, '_asdict'):
        return {k: plain(v) for k, v in value._asdict().items()}
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if hasattr(value, '__dict__'):
        fields = {k: plain(v) for k, v in vars(value).items() if not callable(v)}
        return {'__class__': type(value).__name__, **fields}
    return repr(value)


def day_int(d):
    return d.year * 10000 + d.month * 100 + d.day


def client_day(d):
    """A day the client answered, in any form it may answer one (yyyymmdd
    integers too, zoned stamps and stamps at the close), as a Timestamp at
    midnight without a zone."""
    import pandas as pd

    d = pd.Timestamp(str(d) if isinstance(d, int) else d)
    return (d if d.tz is None else d.tz_localize(None)).normalize()


def run():
    import pandas as pd

    import brisol
    import corvel.rolling as R
    from corvel.analysis import sorvane as sv
    from corvel.analysis.pelvorn import Pelvorn
    from corvel.analysis.tellurin import factor_analysis
    from corvel.engine_v2 import execute_factor
    from corvel.fix import FIX
    from corvel.leaf import Factor
    from corvel.ombrix import RANK

    out = {}
    latest = client_day(brisol.get_latest_trading_date())
    ids = list(brisol.all_instruments('CS', date=latest)['order_book_id'])
    calendar = pd.DatetimeIndex(
        sorted(
            client_day(d) for d in brisol.get_trading_dates(latest - pd.Timedelta(days=400), latest)
        )
    )
    start = calendar[-250]
    close = Factor('close')

    # -- execute_factor
    tree = RANK(R.MA(close, 5)) * (FIX(close, ids[0]) / close) + Factor('pe_ratio') / 100
    out['tree'] = execute_factor(tree, ids, start, latest, universe='000300.XSHG')
    out['tree beyond the latest day'] = execute_factor(
        tree, ids[:5], start, latest + pd.Timedelta(days=3)
    )
    out['stored factor'] = execute_factor(
        Factor('pe_ratio'), ids, start, latest, universe='000300.XSHG'
    )
    frame = execute_factor(R.MA(close, 3) / close - 1, ids, start, latest)
    out['factor'] = frame

    # -- every Pelvorn method
    source = Pelvorn()
    # days spread over the year, and days on which some stock is ST or suspended
    internal = brisol.client.get_client()
    flagged = set()
    for query in ('get_st_days', 'get_suspended_days'):
        answer = internal.execute(query, ids, day_int(calendar[-240]), day_int(latest))
        flagged.update(d for i in ids for d in answer[i])
    days = calendar[-240::20].union(pd.DatetimeIndex([str(d) for d in sorted(flagged)[:12]]))
    window = (calendar[-60], calendar[-1])
    out['get_trading_dates'] = source.get_trading_dates(*window)
    out['is_st_stock'] = [source.is_st_stock(ids, d) for d in days]
    out['is_suspended'] = [source.is_suspended(ids, d) for d in days]
    out['get_close_price'] = source.get_close_price(ids, *window)
    out['get_close_price of an index'] = source.get_close_price(['000300.XSHG'], *window)
    listed = [client_day(brisol.instruments(i).listed_date) for i in ids]
    out['is_new_stock'] = [
        source.is_new_stock(i, day + pd.Timedelta(days=k))
        for i, day in zip(ids, listed)
        for k in (0, 179, 180)
    ] + [source.is_new_stock(i, latest) for i in ids]
    out['get_industry_tag'] = [source.get_industry_tag(ids, d) for d in days]
    out['get_price_change_rate'] = source.get_price_change_rate(ids, *window)
    out['get_combined_index_components'] = source.get_combined_index_components(
        '000300.XSHG', calendar[0], calendar[-1]
    )
    out['get_style_factor'] = [source.get_style_factor(ids, d, ['size', 'beta']) for d in days]
    out['get_style_factor, all'] = source.get_style_factor(ids, days[-1], None)
    out['get_market_cap'] = [source.get_market_cap(ids, d) for d in days]
    out['index_components'] = source.index_components('000300.XSHG', days[-1])

    # -- factor_analysis
    out['factor_analysis weekly'] = factor_analysis(
        frame.copy(),
        source,
        1,
        'W',
        universe='000300.XSHG',
        quantile=3,
        neutralization='industry_market',
        benchmark='000300.XSHG',
    )
    out['factor_analysis daily'] = factor_analysis(
        frame.copy(), source, 5, 'D', quantile=3, neutralization=('style', ['size', 'beta'])
    )

    # -- FactorSorvane
    engine = sv.FactorSorvane()
    engine.append(('winzorization', sv.Winzorization('mad')))
    engine.append(('normalization', sv.Normalization()))
    engine.append(
        (
            'neutralization',
            sv.Neutralization(industry='citics_2019', style_factors=['size', 'beta']),
        )
    )
    engine.append(('ic', sv.ICAnalysis(industry_classification='citics_2019', max_decay=5)))
    engine.append(
        (
            'quantile',
            sv.QuantileReturnAnalysis(
                quantile=3, benchmark='000300.XSHG', index_weight='000300.XSHG'
            ),
        )
    )
    engine.append(('style', sv.QuantileStyleAnalysis(quantile=3)))
    engine.append(('factor_return', sv.FactorReturnAnalysis()))
    sorvane_frame = frame.iloc[-120:-10].dropna(axis=1, how='all')
    out['FactorSorvane'] = engine.analysis(
        sorvane_frame, 'daily', ascending=True, periods=[1, 5], keep_preprocess_result=True
    )
    return {k: plain(v) for k, v in out.items()}


def main():
    mode, source, target = sys.argv[1:4]
    if mode == 'standin':
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import standin

        standin.install(source, *sys.argv[4:5])
    else:
        import brisol

        brisol.init(source)
    logging.disable(logging.CRITICAL)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter('always')
        answers = run()
    answers['warnings'] = sorted({(w.category.__name__, str(w.message)) for w in seen})
    answers['brisol modules'] = sorted(
        m for m in sys.modules if m == 'brisol' or m.startswith('brisol.')
    )
    with open(target, 'wb') as f:
        pickle.dump(answers, f)


if __name__ == '__main__':
    main()
