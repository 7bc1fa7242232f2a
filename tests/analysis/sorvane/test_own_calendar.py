"""FactorSorvane with returns='daily' on a store of one's own whose calendar
holds just the factor's dates: the error names the factor dates that the
calendar leaves without a daily or forward return, and how to trim them."""

import numpy as np
import pandas as pd
import pytest

import brisol
from brisol import importer
from corvel.analysis import sorvane
from corvel.analysis.sorvane import FactorSorvane, ICAnalysis

DAYS = ['2024-01-02', '2024-01-03', '2024-01-04', '2024-01-05', '2024-01-08']
IDS = ['000001.XSHE', '600000.XSHG']
CLOSES = {IDS[0]: [10.1, 10.3, 10.2, 10.6, 10.5], IDS[1]: [7.05, 6.9, 6.95, 7.2, 7.15]}


@pytest.fixture(scope='module')
def own_store(tmp_path_factory):
    """The client on a store imported from three CSV files: a calendar of five
    days, two stocks and their bars."""
    folder = tmp_path_factory.mktemp('own_data')
    (folder / 'calendar.csv').write_text('market,date\n' + ''.join('cn,%s\n' % d for d in DAYS))
    (folder / 'instruments.csv').write_text(
        'order_book_id,symbol,type,exchange,market,listed_date,de_listed_date\n'
        '000001.XSHE,Alpha,CS,XSHE,cn,2010-01-04,0000-00-00\n'
        '600000.XSHG,Beta,CS,XSHG,cn,2012-06-01,0000-00-00\n'
    )
    bars = ['order_book_id,date,open,close,high,low,volume']
    for i, closes in CLOSES.items():
        bars += ['%s,%s,%s,%s,%s,%s,1000' % (i, d, c, c, c, c) for d, c in zip(DAYS, closes)]
    (folder / 'bars.csv').write_text('\n'.join(bars) + '\n')
    path = str(tmp_path_factory.mktemp('own_store') / 'own.duckdb')
    importer.import_directory(path, str(folder), replace=True)
    brisol.init(path)
    assert sorvane.brisol is brisol
    yield path
    brisol.init(None)


def values():
    """A factor on every day of the calendar: high for 000001 on odd days."""
    rows = [[1.0, 2.0], [2.0, 1.0]] * 2 + [[1.0, 2.0]]
    return pd.DataFrame(rows, index=pd.DatetimeIndex(DAYS), columns=IDS)


def ic_pipeline():
    engine = FactorSorvane()
    engine.append(('ic', ICAnalysis()))
    return engine


START = (
    'the calendar starts on 2024-01-02, so the first 1 factor date(s) have no trading day '
    'before them to take a daily return from (2024-01-02)'
)


def end(n, periods, dates):
    return (
        'the calendar ends on 2024-01-08, so the last {} factor date(s) have no forward return '
        'over {} trading day(s) ({})'.format(n, periods, dates)
    )


@pytest.mark.parametrize(
    'rows, periods, message',
    [
        (
            slice(None),
            1,
            START + '; ' + end(1, 1, '2024-01-08') + '; drop them, e.g. factor_data.iloc[1:-1], '
            'or extend the calendar',
        ),
        (
            slice(1, None),
            1,
            end(1, 1, '2024-01-08') + '; drop them, e.g. factor_data.iloc[:-1], or extend the '
            'calendar',
        ),
        (
            slice(None, -1),
            1,
            START + '; drop them, e.g. factor_data.iloc[1:], or extend the calendar',
        ),
        (
            slice(1, None),
            [1, 3],
            end(3, 3, '2024-01-04, 2024-01-05, 2024-01-08') + '; drop them, e.g. '
            'factor_data.iloc[:-3], or extend the calendar',
        ),
        (
            slice(1, None),
            10,
            end(4, 10, '2024-01-03, 2024-01-04, 2024-01-05, 2024-01-08')
            + ': no factor date is left to analyse; extend the calendar',
        ),
    ],
    ids=['both ends', 'last date', 'first date', 'longest period', 'every date'],
)
def test_the_dates_past_the_calendar_are_named(own_store, rows, periods, message):
    with pytest.raises(ValueError) as info:
        ic_pipeline().analysis(values().iloc[rows], 'daily', periods=periods)
    assert str(info.value) == "returns='daily': " + message
    # the client's own error stays as the cause
    assert str(info.value.__cause__).startswith('no trading day n=')


def test_the_trimmed_frame_is_analysed(own_store):
    trimmed = values().iloc[1:-1]
    ic = ic_pipeline().analysis(trimmed, 'daily')['ic'].ic
    assert list(ic.index) == list(trimmed.index)
    # the stock with the higher factor value rises less on the next day
    np.testing.assert_allclose(ic['P_1'], -1.0)
    ic = ic_pipeline().analysis(values().iloc[1:-2], 'daily', periods=[1, 2])['ic'].ic
    assert list(ic.columns) == ['P_1', 'P_2'] and len(ic) == 2


def test_a_frame_outside_the_calendar_keeps_the_client_error(own_store):
    later = values().shift(10, freq='D')
    with pytest.raises(ValueError) as info:
        ic_pipeline().analysis(later, 'daily')
    assert str(info.value) == (
        'no trading day n=1 days after 2024-01-18 in the cn calendar (it ends 2024-01-08)'
    )
