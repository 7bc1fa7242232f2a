"""Fixtures of the one-call test; the hand-made market is in tellurin_market.py."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import corvel.analysis.tellurin as tellurin


@pytest.fixture
def patched(monkeypatch):
    """install(market): the module reads the market's client as its brisol."""

    def install(market):
        monkeypatch.setattr(tellurin, 'brisol', market.client)
        return market

    return install
