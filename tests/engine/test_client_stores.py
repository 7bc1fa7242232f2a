"""execute_factor over the client's own small stores: the end-date probe is
made afresh for another store (or the same one changed), and ids the client
does not know are named in a warning."""

import importlib.util
import os
import shutil
import warnings

import duckdb
import numpy as np
import pandas as pd
import pytest

import brisol
from brisol import importer, store
from corvel.engine_v2 import execute_factor
from corvel.fix import FIX
from corvel.leaf import Factor
from corvel.rolling import MA


def _load_tiny():
    path = os.path.join(os.path.dirname(__file__), '..', 'brisol', 'brisol_tiny.py')
    spec = importlib.util.spec_from_file_location('brisol_tiny_for_engine', path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


tiny = _load_tiny()
A, B, C = tiny.A, tiny.B, tiny.C
START, LATEST, BEFORE = '2020-01-02', pd.Timestamp('2020-01-08'), pd.Timestamp('2020-01-07')
close, market_cap = Factor('close'), Factor('market_cap')
FALLBACK = (
    'volumes at 2020-01-08 00:00:00 is not available currently! '
    'fallback to date: 2020-01-07 00:00:00!'
)


@pytest.fixture(scope='module')
def tiny_store(tmp_path_factory):
    return tiny.build_tiny_store(str(tmp_path_factory.mktemp('tiny') / 'tiny.duckdb'))


@pytest.fixture
def stores(tiny_store, tmp_path):
    """Two copies of the tiny store: one whose latest day has its volumes, one
    whose latest day has none yet (its bars not stored)."""
    with_volumes = str(tmp_path / 'with.duckdb')
    without = str(tmp_path / 'without.duckdb')
    shutil.copy(tiny_store, with_volumes)
    shutil.copy(tiny_store, without)
    con = duckdb.connect(without)
    con.execute('DELETE FROM bars WHERE date = ?', [LATEST.date()])
    con.close()
    yield with_volumes, without
    brisol.init(None)


def last_day(expected_warnings):
    """The last row of close over the tiny store's days, and the warnings."""
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter('always')
        df = execute_factor(close, [A, B], START, LATEST)
    assert [str(w.message) for w in record] == expected_warnings
    return df.index[-1]


def test_the_end_date_probe_follows_the_store(stores):
    with_volumes, without = stores
    brisol.init(with_volumes)
    assert last_day([]) == LATEST
    assert last_day([]) == LATEST  # known now: not probed again
    brisol.init(without)  # another store, the same latest day without volumes
    assert last_day([FALLBACK]) == BEFORE
    brisol.init(with_volumes)
    assert last_day([]) == LATEST


def test_the_end_date_probe_follows_an_import_into_the_store(stores, tmp_path):
    with_volumes, _ = stores
    brisol.init(with_volumes)
    assert last_day([]) == LATEST
    source = str(tmp_path / 'bars.parquet')
    store.query_df('SELECT * FROM bars WHERE date < ?', [LATEST.date()]).to_parquet(source)
    # a private factor written: the store is unchanged otherwise, still known
    brisol.store_private_factor('p', pd.DataFrame({A: [1.0]}, index=[LATEST]))
    assert last_day([]) == LATEST
    # the bars imported anew without the latest day, while the client has the
    # store closed (after its next write)
    brisol.store_private_factor('p', pd.DataFrame({A: [2.0]}, index=[LATEST]))
    importer.import_file(with_volumes, 'bars', source, replace=True)
    assert last_day([FALLBACK]) == BEFORE


# ---------------------------------------------------------------- unknown ids

X, Y = 'NOPE.XSHE', '999999.XSHG'
MANY = ['%06d.XSHE' % i for i in range(900000, 900012)]


def _said(ids, more=0):
    named = repr(ids) + (' and %d more' % more if more else '')
    return (
        'execute_factor: the data client does not know %d of the order_book_ids: %s; '
        'their values are missing' % (len(ids) + more, named)
    )


@pytest.mark.parametrize(
    'factor, ids, message',
    [
        (close * 1, [A, X, B], _said([X])),
        (MA(close, 2), [Y, A, X], _said([Y, X])),
        (market_cap, [A, X], _said([X])),  # the stored factor's own road
        (close - FIX(close, X), [A, B], _said([X])),  # a pinned id
        (close * 1, [A] + MANY, _said(MANY[:10], more=2)),
        (close * 1, [A, B, C], None),
        (market_cap, [A, B], None),
    ],
    ids=['price', 'rolling', 'stored', 'pinned', 'many', 'known', 'stored known'],
)
def test_unknown_ids_are_named_in_a_warning(stores, factor, ids, message):
    brisol.init(stores[0])
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter('always')
        got = execute_factor(factor, ids, START, LATEST)
    assert [str(w.message) for w in record] == ([message] if message else [])
    assert all(w.category is UserWarning for w in record)
    # the values are those computed without them
    known = [i for i in ids if i in (A, B, C)]
    with warnings.catch_warnings():
        warnings.filterwarnings('ignore', 'execute_factor: the data client does not know')  # pinned
        expected = execute_factor(factor, known, START, LATEST)
    pd.testing.assert_frame_equal(got[list(expected.columns)], expected)
    if factor is market_cap:
        assert list(got.columns) == list(expected.columns)  # no column for them
    else:
        assert list(got.columns) == ids
        assert np.isnan(got.drop(columns=known).to_numpy()).all()
