"""Ordinary rows keep the bits the row statistics have always given them:
the SHA-256 of each statistic over rows of ordinary values (made by Python's
own generator, the same on every platform and version) is pinned.  A change
of the arithmetic on ordinary data, even in the last bit of one cell, shows
here; the statistics of rows at extreme scales are tested against exact
values in test_extreme_scales.py."""

import hashlib
import random

import numpy as np
import pandas as pd
import pytest

from corvel import ombrix
from corvel.analysis import sorvane, tellurin, winsorize


def ordinary_rows(nrows=30, ncols=200, seed=11):
    """Rows of mixed offsets and spreads (1e-6 to 1e8), with missing cells,
    infinities, a row of one repeated value and a row of one value."""
    rng = random.Random(seed)
    rows = []
    for _ in range(nrows):
        offset = rng.uniform(-5, 5) * 10.0 ** rng.randint(-6, 8)
        spread = 10.0 ** rng.randint(-6, 6)
        rows.append([offset + spread * (rng.random() - 0.5) for _ in range(ncols)])
    for row in rows:
        for j in range(ncols):
            if rng.random() < 0.05:
                row[j] = float('nan')
    rows[1][:3] = [float('inf'), float('-inf'), float('inf')]
    rows[2] = [0.7] * ncols
    rows[3] = [float('nan')] * (ncols - 1) + [2.5]
    index = pd.date_range('2024-01-02', periods=nrows, freq='D')
    return pd.DataFrame(rows, index=index, columns=['s{}'.format(j) for j in range(ncols)])


def finite(df):
    return df.where(np.isfinite(df))


def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a, dtype=float).tobytes())
    return h.hexdigest()[:16]


def per_row(df, fn):
    return np.vstack([fn(df.iloc[i]).to_numpy() for i in range(len(df))])


def ic_summaries(df):
    out = []
    for i in range(len(df)):
        ic = finite(df).iloc[i].dropna() / 1e9
        p = pd.Series(np.linspace(0.0, 0.05, len(ic)), index=ic.index)
        out.append(list(tellurin.ic_summary(ic, p).values()))
    return np.array(out, dtype=float)


STATISTICS = {
    'zscore': (lambda df: ombrix.zscore(df), 'e09b7b78a2ec869c'),
    'demean': (lambda df: ombrix.demean(df), '2278b4d50c63cf9f'),
    'scale': (lambda df: ombrix.scale(df, to=3), '9acf230481601845'),
    'Normalization': (lambda df: sorvane.Normalization().process(finite(df)), 'a718dbfe0606dc43'),
    'Normalization float32': (
        lambda df: sorvane.Normalization().process(finite(df).astype(np.float32)),
        'be6431b93eb055ce',
    ),
    'normalize': (lambda df: per_row(finite(df), tellurin.normalize), '8ca29921bb525984'),
    'winsorize_std': (
        lambda df: per_row(finite(df), lambda s: winsorize.winsorize_std(s, 2.0)),
        '6a5842bedc2147a3',
    ),
    'ic_summary': (ic_summaries, 'ab5bb420452169f2'),
}


@pytest.mark.parametrize('name', list(STATISTICS))
def test_ordinary_rows_keep_their_bits(name):
    fn, pinned = STATISTICS[name]
    assert digest(fn(ordinary_rows())) == pinned
