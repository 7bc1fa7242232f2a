import numpy as np
import pandas as pd
import pytest


def make_frame(rows, index=None, columns=None):
    rows = np.asarray(rows, dtype=float)
    if rows.ndim == 1:
        rows = rows[None, :]
    if index is None:
        index = pd.date_range('2024-01-02', periods=rows.shape[0], freq='D')
    if columns is None:
        columns = ['{:06d}.XSHE'.format(i + 1) for i in range(rows.shape[1])]
    return pd.DataFrame(rows, index=index, columns=columns)


@pytest.fixture
def random_frame():
    """A date x instrument frame with ties, NaN, a few infinities, an empty row
    and a constant row; values come from a small grid so ties are common."""

    def build(nrows=40, ncols=30, seed=0, infinities=True):
        rng = np.random.default_rng(seed)
        values = rng.integers(-20, 20, size=(nrows, ncols)).astype(float) / 4.0
        values[rng.random((nrows, ncols)) < 0.15] = np.nan
        if infinities:
            values[rng.random((nrows, ncols)) < 0.02] = np.inf
            values[rng.random((nrows, ncols)) < 0.02] = -np.inf
        values[3] = np.nan
        values[5] = 1.25
        return make_frame(values)

    return build
