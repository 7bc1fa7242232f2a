"""corvel: factor research for equities.

A factor is an expression tree; corvel builds it, computes it over a whole
market, and tests it.

Building factors (every name below is exported here)
    Leaves: Factor('close') is one stored field of the market-data client;
    FIX(factor, order_book_id) puts one stock's values in every column. The
    catalogues Pricing and Fundamentals name the stored fields
    (Pricing.close, Fundamentals.pe_ratio); help(corvel.leaf) lists them.
    Time-series operators, over a window of each stock's history
    (corvel.rolling): MA, EMA, WMA, SUM, STD, VAR, TS_RANK, TS_MIN, TS_MAX,
    TS_ZSCORE, CORRELATION, COVARIANCE, TS_REGRESSION, SLOPE, DECAY_LINEAR, ...
    Cross-sectional operators, over each date's stocks (corvel.ombrix): RANK,
    CS_ZSCORE, DEMEAN, SCALE, QUANTILE, TOP, BOTTOM, INDUSTRY_NEUTRALIZE,
    CS_REGRESSION_RESIDUAL, CS_FILLNA, SYMMETRIC_ORTH.
    Element-wise operators: DELTA, DELAY, REF, IF, SIGN, ABS, MIN, MAX, LOG,
    SIGNEDPOWER, AS_FLOAT; and ordinary arithmetic and comparisons of
    factors: (close - open) / open, DELTA(close, 1) < 0.
    The 101 formulaic alphas, ready-made: corvel.zintar.ALPHA_(n).

Computing them (the engine)
    execute_factor(factor, order_book_ids, start_date, end_date) gives a frame
    of trading dates x stocks (corvel.engine_v2; also corvel.execute_factor).

Testing them (corvel.analysis)
    corvel.analysis.tellurin.factor_analysis(values, Pelvorn(), interval):
    the one-call test (IC, long-short and quantile returns, turnover, IC decay
    and IC by industry), with the data facade corvel.analysis.pelvorn.Pelvorn.
    corvel.analysis.sorvane.FactorSorvane: a pipeline of preprocessing steps
    (winsorising, standardising, neutralising) and analysis steps.
    Both draw bokeh charts (corvel.analysis.merovin, corvel.analysis.plot).

Market data come from the bundled client brisol (import brisol).
"""

import importlib as _importlib

__all__ = []

# The operator and catalogue modules whose public names the package exports,
# in this order.
_EXPORTING_MODULES = ['operators', 'leaf', 'fix', 'rolling', 'ombrix']

# Exported, but reached through __getattr__ rather than kept in the module's
# namespace: help(corvel) documents what the namespace holds, and the
# catalogues' 307 fields would fill most of it. help(corvel.leaf) shows them.
_CATALOGUES = {'Pricing': 'leaf', 'Fundamentals': 'leaf'}


def _export(module_name):
    full_name = __name__ + '.' + module_name
    try:
        module = _importlib.import_module(full_name)
    except ModuleNotFoundError as exc:
        # A module missing from the build is a broken build, not an option.
        if exc.name == full_name:
            raise ImportError(
                '{} is missing from this build of corvel: its extension module was not '
                'built or not installed; rebuild the package'.format(full_name),
                name=full_name,
            ) from exc
        raise
    for name in module.__all__:
        if name not in _CATALOGUES:
            globals()[name] = getattr(module, name)
        if name not in __all__:
            __all__.append(name)


for _name in _EXPORTING_MODULES:
    _export(_name)


def __getattr__(name):
    # execute_factor is reached lazily so that importing corvel starts no
    # threads and loads no data client.
    if name == 'execute_factor':
        from .engine_v2 import execute_factor

        return execute_factor
    if name in _CATALOGUES:
        return getattr(_importlib.import_module(__name__ + '.' + _CATALOGUES[name]), name)
    raise AttributeError("module 'corvel' has no attribute {!r}".format(name))


del _name
