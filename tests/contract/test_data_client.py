"""The client interface written down in corvel.data_client: brisol answers it
and offers every extra it names, each standing in only for brisol's own
calls; the stand-in client answers exactly the documented calls."""

import os
import pickle
import sys

import pandas as pd
import pytest

import brisol
from corvel import data_client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin

DOCUMENTED = sorted(
    n for n, v in vars(data_client.DataClient).items() if callable(v) and not n.startswith('_')
)


def test_brisol_answers_the_documented_calls():
    assert isinstance(brisol, data_client.DataClient)
    assert callable(brisol.client.get_client().execute)
    assert callable(brisol.validators.ensure_date_int) and callable(brisol.decorators.ttl_cache)


def test_the_standin_answers_exactly_the_documented_calls(tmp_path):
    assert sorted(standin.CALLS) == DOCUMENTED
    path = tmp_path / 'empty.pkl'
    path.write_bytes(
        pickle.dumps({'calendar': [], 'instruments': pd.DataFrame({'order_book_id': []})})
    )
    root = standin.modules(str(path))['brisol']
    assert isinstance(root, data_client.DataClient)
    assert not [n for n in data_client.EXTRAS if hasattr(root, n)]


@pytest.mark.parametrize('name, calls', sorted(data_client.EXTRAS.items()))
def test_brisol_offers_each_extra_for_its_own_calls(name, calls):
    extra = getattr(brisol, name)
    assert callable(extra)
    for call in calls:
        assert extra.stands_in_for[call] is getattr(brisol, call)
