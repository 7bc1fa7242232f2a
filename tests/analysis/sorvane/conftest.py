"""Small frames and a recording market-data client for the pipeline tests.

``client`` replaces the module's ``brisol`` with a :class:`RecordingClient`:
every call is recorded as ``(name, args, kwargs)`` in ``client.calls`` and
answered from the attributes a test sets (``answers[name]`` is a value or a
function of the call's arguments; internal tables live in ``tables``).
"""

import numpy as np
import pandas as pd
import pytest

from corvel.analysis import sorvane


class _Internal:
    def __init__(self, owner):
        self._owner = owner

    def execute(self, name, *args, **kwargs):
        self._owner.calls.append(('execute', (name,) + args, kwargs))
        return self._owner.tables[name]


class _ClientModule:
    def __init__(self, owner):
        self._internal = _Internal(owner)

    def get_client(self):
        return self._internal


class RecordingClient:
    def __init__(self):
        self.calls = []
        self.answers = {}
        self.tables = {}
        self.client = _ClientModule(self)

    def _answer(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        a = self.answers.get(name)
        return a(*args, **kwargs) if callable(a) else a

    def named(self, name):
        return [c for c in self.calls if c[0] == name]

    def __getattr__(self, name):
        if name.startswith('_'):
            raise AttributeError(name)
        return lambda *args, **kwargs: self._answer(name, *args, **kwargs)


@pytest.fixture
def client(monkeypatch):
    fake = RecordingClient()
    monkeypatch.setattr(sorvane, 'brisol', fake)
    sorvane.get_all_industry_data.cache_clear()
    sorvane.get_all_industry_category.cache_clear()
    yield fake
    sorvane.get_all_industry_data.cache_clear()
    sorvane.get_all_industry_category.cache_clear()


def ids(n):
    return ['%06d.XSHE' % (i + 1) for i in range(n)]


def frame(values, start='2024-01-02', columns=None):
    values = np.asarray(values, dtype=float)
    index = pd.bdate_range(start, periods=values.shape[0])
    return pd.DataFrame(values, index=index, columns=columns or ids(values.shape[1]))


@pytest.fixture
def random_frames():
    """(factor, daily returns) on 40 dates x 30 instruments, with holes."""
    rng = np.random.default_rng(7)
    f = rng.normal(size=(40, 30))
    r = rng.normal(scale=0.02, size=(40, 30))
    f[rng.random(f.shape) < 0.08] = np.nan
    r[rng.random(r.shape) < 0.05] = np.nan
    return frame(f), frame(r)
