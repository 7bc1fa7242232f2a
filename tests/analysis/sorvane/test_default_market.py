"""The whole pipeline on brisol's default market: a short-term reversal factor
(the market plants a reversal of the last five days' idiosyncratic moves) must
show a positive IC, ordered quantile returns and a rising factor return."""

import numpy as np
import pytest

import brisol
from corvel.analysis import sorvane
from corvel.analysis.sorvane import (
    FactorReturnAnalysis,
    FactorSorvane,
    ICAnalysis,
    Neutralization,
    Normalization,
    QuantileReturnAnalysis,
    QuantileStyleAnalysis,
    Winzorization,
)

pytestmark = pytest.mark.slow

START, END = '2024-01-02', '2024-06-28'


@pytest.fixture(scope='module')
def reversal():
    brisol.init(None)
    assert sorvane.brisol is brisol
    ids = list(brisol.all_instruments('CS', date=START).order_book_id)
    first = brisol.trading_date_offset(START, -10)
    close = brisol.get_price(ids, first, END, fields='close', adjust_type='post', expect_df=True)
    close = close['close'].unstack('order_book_id')
    return -(close / close.shift(5) - 1).loc[START:]


@pytest.fixture(scope='module')
def results(reversal):
    engine = FactorSorvane()
    engine.append(('winsorize', Winzorization()))
    engine.append(('normalize', Normalization()))
    engine.append(('neutralize', Neutralization()))
    engine.append(('ic', ICAnalysis(industry_classification='citics_2019', max_decay=5)))
    engine.append(('quantile', QuantileReturnAnalysis(benchmark='000300.XSHG')))
    engine.append(('factor_return', FactorReturnAnalysis()))
    engine.append(('style', QuantileStyleAnalysis()))
    return engine.analysis(reversal, 'daily', periods=[1, 5], keep_preprocess_result=True)


def test_planted_reversal_is_found(results, reversal):
    ic = results['ic'].ic
    assert list(ic.columns) == ['P_1', 'P_5'] and len(ic) == len(reversal)
    mean = ic.mean()
    t_stat = mean / ic.std() * np.sqrt(ic.count())
    assert (mean > 0.02).all() and (t_stat > 5).all()
    decay = results['ic'].ic_decay['P_1'].groupby(level='decay').mean()
    assert list(decay.index) == [0, 1, 2, 3, 4] and decay.iloc[0] > decay.iloc[-1]
    industries = results['ic'].ic_industry_distribute
    assert len(industries) >= 20 and (industries['P_1'] > 0).mean() > 0.8
    annual = results['quantile'].quantile_annualized_returns['P_1']
    assert annual['q1'] > annual['q3'] > annual['q5']
    assert results['quantile'].benchmark_return is not None
    assert results['factor_return'].factor_returns['P_1'].iloc[-1] > 0
    style = results['style'].quantile_exposure
    assert list(style.columns) == list(brisol.catalog.STYLE_FACTORS)
    neutral = results['neutralize']
    assert neutral.shape == reversal.shape and neutral.notna().mean().mean() > 0.8


BACKGROUND = (0xEF, 0xE8, 0xE2)


@pytest.mark.parametrize('name', ['ic', 'quantile', 'factor_return'])
def test_charts_open_in_a_browser(
    results, name, tmp_path, monkeypatch, chromium_page_check, png_colours
):
    monkeypatch.chdir(tmp_path)
    results[name].show()
    errors, png = chromium_page_check(tmp_path / (name + '.html'), height=2400)
    assert errors == []
    colours = png_colours(png)
    assert colours[BACKGROUND] > 0.1 * sum(colours.values()) and len(colours) > 200
