"""A plain pandas/numpy evaluation of factor formulas over a few stocks, to
check the engine's alpha values against.

Semantics: each stock's series is its traded days (volume above zero) from
the first loaded date; a formula with look-back s has no value on a stock's
first s traded days; time-series operators run over the last `window` traded
days; cross-sectional operators run on each date over the stocks with a
value.  Values are dates x ids frames over the loaded dates, NaN where a stock
has no value.
"""

import numpy as np
import pandas as pd
from numpy.lib.stride_tricks import sliding_window_view

import brisol

FIELDS = ['open', 'close', 'high', 'low', 'volume', 'total_turnover']


class Market:
    """Post-adjusted prices of `ids` from `lookback` trading days before
    `start` to `end`, read from the data client."""

    def __init__(self, ids, start, end, lookback):
        first = brisol.trading_date_offset(start, -lookback)
        self.dates = pd.DatetimeIndex(brisol.get_trading_dates(first, end))
        self.ids = list(ids)
        bars = brisol.get_price(
            self.ids,
            first,
            end,
            frequency='1d',
            fields=FIELDS,
            adjust_type='post_volume',
            expect_df=True,
        )
        self.fields = {f: self._wide(bars[f]) for f in FIELDS}
        self.traded = (self.fields['volume'] > 0).to_numpy()
        self.position = np.cumsum(self.traded, axis=0) - 1
        self.start, self.end = pd.Timestamp(start), pd.Timestamp(end)

    def _wide(self, long):
        wide = long.unstack('order_book_id').reindex(index=self.dates, columns=self.ids)
        return wide.astype('float64')

    def valid(self, shift):
        return self.traded & (self.position >= shift)

    def leaf(self, name):
        if name in self.fields:
            frame = self.fields[name]
        else:
            stored = brisol.get_factor(
                self.ids, name, self.dates[0], self.dates[-1], expect_df=True
            )
            frame = self._wide(stored[name])
        return Value(self, frame.to_numpy(), 0)

    def cut(self, value):
        frame = pd.DataFrame(value.data, index=self.dates, columns=self.ids)
        return frame.loc[self.start : self.end]


def _data(x):
    return x.data if isinstance(x, Value) else x


class Value:
    """One formula's values: a dates x ids array and its look-back."""

    def __init__(self, market, data, shift):
        self.market = market
        self.shift = shift
        data = np.asarray(data, dtype='float64')
        self.data = np.where(market.valid(shift), data, np.nan)

    def _new(self, data, *operands):
        shift = max(o.shift for o in operands if isinstance(o, Value))
        return Value(self.market, data, shift)

    def _binary(self, other, func, reflected=False):
        a, b = (other, self) if reflected else (self, other)
        with np.errstate(all='ignore'):
            out = func(np.asarray(_data(a), dtype='float64'), _data(b))
        return self._new(out, a, b)

    def __add__(self, o):
        return self._binary(o, np.add)

    def __radd__(self, o):
        return self._binary(o, np.add, True)

    def __sub__(self, o):
        return self._binary(o, np.subtract)

    def __rsub__(self, o):
        return self._binary(o, np.subtract, True)

    def __mul__(self, o):
        return self._binary(o, np.multiply)

    def __rmul__(self, o):
        return self._binary(o, np.multiply, True)

    def __truediv__(self, o):
        return self._binary(o, np.true_divide)

    def __rtruediv__(self, o):
        return self._binary(o, np.true_divide, True)

    def __pow__(self, o):
        return self._binary(o, np.power)

    def __lt__(self, o):
        return self._binary(o, lambda a, b: (a < b).astype(float))

    def __gt__(self, o):
        return self._binary(o, lambda a, b: (a > b).astype(float))

    def __or__(self, o):
        return self._binary(o, lambda a, b: ((a != 0) | (b != 0)).astype(float))

    def equals(self, o):
        return self._binary(o, lambda a, b: (a == b).astype(float))


# ---------------------------------------------------------------------------
# element-wise operators


def _unary(x, func):
    with np.errstate(all='ignore'):
        return Value(x.market, func(x.data), x.shift)


def SIGN(x):
    return _unary(x, np.sign)


def ABS(x):
    return _unary(x, np.abs)


def LOG(x):
    return _unary(x, np.log)


def AS_FLOAT(x):
    return _unary(x, lambda a: a.astype(float))


def MIN(a, b):
    return a._binary(b, np.minimum) if isinstance(a, Value) else b._binary(a, np.minimum, True)


def MAX(a, b):
    return a._binary(b, np.maximum) if isinstance(a, Value) else b._binary(a, np.maximum, True)


def SIGNEDPOWER(x, e):
    return x._binary(e, lambda a, b: np.sign(a) * np.abs(a) ** b)


def IF(cond, a, b):
    operands = [o for o in (cond, a, b) if isinstance(o, Value)]
    shift = max(o.shift for o in operands)
    out = np.where(cond.data == 1.0, _data(a), _data(b))
    return Value(cond.market, out, shift)


# ---------------------------------------------------------------------------
# time series, over each stock's traded days


def _per_stock(values, shift, window, func):
    market = values[0].market
    valid = market.valid(shift)
    out = np.full(valid.shape, np.nan)
    for j in range(valid.shape[1]):
        rows = np.flatnonzero(valid[:, j])
        if len(rows) < window:
            continue
        series = [v.data[rows, j] for v in values]
        out[rows[window - 1 :], j] = func(*series)
    return Value(market, out, shift + window - 1)


def _rolling(x, window, reduce):
    return _per_stock([x], x.shift, window, lambda s: reduce(sliding_window_view(s, window)))


def DELAY(x, n):
    return _per_stock([x], x.shift, n + 1, lambda s: s[: len(s) - n])


def DELTA(x, n):
    return x - DELAY(x, n)


def SUM(x, n):
    return _rolling(x, n, lambda w: w.sum(axis=1))


def MA(x, n):
    return _rolling(x, n, lambda w: w.mean(axis=1))


def PRODUCT(x, n):
    return _rolling(x, n, lambda w: w.prod(axis=1))


def STDDEV(x, n):
    return _rolling(x, n, lambda w: w.std(axis=1))


def TS_MIN(x, n):
    return _rolling(x, n, lambda w: w.min(axis=1))


def TS_MAX(x, n):
    return _rolling(x, n, lambda w: w.max(axis=1))


def TS_ARGMAX(x, n):
    # numpy's argmax is the first maximum, or the first NaN
    return _rolling(x, n, lambda w: np.argmax(w, axis=1).astype(float))


def TS_ARGMIN(x, n):
    return _rolling(x, n, lambda w: np.argmin(w, axis=1).astype(float))


def TS_RANK(x, n):
    def rank(w):
        newest = w[:, -1:]
        below = (w <= newest).sum(axis=1) - 1.0  # NaN compares False: it sorts last
        return np.where(np.isnan(newest[:, 0]), n - 1.0, below) / n

    return _rolling(x, n, rank)


def DECAY_LINEAR(x, n):
    weights = 2.0 * np.arange(1, n + 1) / (n * (n + 1))
    return _rolling(x, n, lambda w: (w * weights).sum(axis=1))


def _pair(a, b, n, func):
    shift = max(a.shift, b.shift)

    def windows(sa, sb):
        return func(sliding_window_view(sa, n), sliding_window_view(sb, n))

    return _per_stock([a, b], shift, n, windows)


def _centred(wa, wb):
    da = wa - wa.mean(axis=1, keepdims=True)
    db = wb - wb.mean(axis=1, keepdims=True)
    return da, db


def CORRELATION(a, b, n):
    def corr(wa, wb):
        da, db = _centred(wa, wb)
        with np.errstate(all='ignore'):
            return (da * db).mean(axis=1) / np.sqrt((da * da).mean(axis=1) * (db * db).mean(axis=1))

    return _pair(a, b, n, corr)


def COVARIANCE(a, b, n):
    def cov(wa, wb):
        da, db = _centred(wa, wb)
        return (da * db).mean(axis=1)

    return _pair(a, b, n, cov)


# ---------------------------------------------------------------------------
# cross-sectional, per date over the stocks with a value


def _frame(x):
    return pd.DataFrame(x.data, index=x.market.dates, columns=x.market.ids)


def RANK(x):
    return Value(x.market, _frame(x).rank(axis=1, pct=True).to_numpy(), x.shift)


def SCALE(x):
    frame = _frame(x)
    total = frame.replace([np.inf, -np.inf], np.nan).abs().sum(axis=1)
    return Value(x.market, frame.div(total, axis=0).to_numpy(), x.shift)


def INDUSTRY_NEUTRALIZE(x):
    frame = _frame(x)
    answer = brisol.get_instrument_industry(
        x.market.ids, source='citics_2019', date=frame.index[-1]
    )
    industry = answer['first_industry_name'].reindex(frame.columns)
    finite = frame.replace([np.inf, -np.inf], np.nan)
    means = finite.T.groupby(industry.to_numpy(), dropna=False).transform('mean').T
    return Value(x.market, (frame - means).to_numpy(), x.shift)
