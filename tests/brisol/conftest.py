"""Fixtures: a tiny hand-made store with exact values, and a default market
built once per session in a temporary cache folder."""

import os
import shutil
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from brisol_tiny import build_tiny_store

import brisol
from brisol import store


@pytest.fixture(scope='session')
def tiny_path(tmp_path_factory):
    return build_tiny_store(str(tmp_path_factory.mktemp('tiny') / 'tiny.duckdb'))


@pytest.fixture
def tiny(tiny_path):
    """The client pointed at the tiny store."""
    brisol.init(tiny_path)
    yield tiny_path
    brisol.init(None)


@pytest.fixture
def tiny_copy(tiny_path, tmp_path):
    """A private copy of the tiny store (for tests that write)."""
    path = str(tmp_path / 'copy.duckdb')
    shutil.copy(tiny_path, path)
    brisol.init(path)
    yield path
    brisol.init(None)


@pytest.fixture(scope='session')
def default_market(tmp_path_factory):
    """The default market, built by the client itself on first use into a
    temporary cache folder (BRISOL_STORE unset, XDG_CACHE_HOME redirected).

    The processes of a parallel run (pytest-xdist) share one such folder: the
    first to ask builds the market under the client's own file lock, the
    others wait for it and reuse it."""
    if os.environ.get('PYTEST_XDIST_WORKER'):
        cache = tmp_path_factory.getbasetemp().parent / 'default-market-cache'
        cache.mkdir(exist_ok=True)
    else:
        cache = tmp_path_factory.mktemp('cache')
    saved = {k: os.environ.get(k) for k in ('XDG_CACHE_HOME', 'BRISOL_STORE')}
    os.environ['XDG_CACHE_HOME'] = str(cache)
    os.environ.pop('BRISOL_STORE', None)
    store._state['checked_on'] = None
    brisol.init(None)
    try:
        brisol.get_latest_trading_date()  # builds it
        path = store.default_store_path()
        assert path.startswith(str(cache))
        yield path
    finally:
        brisol.init(None)
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


@pytest.fixture
def market(default_market):
    """The client pointed at the default market."""
    brisol.init(default_market)
    yield default_market
    brisol.init(None)
