"""Contexts read whole-market data through the client's wide reads when it
offers them: the same frames and results as the row form, without the row
calls; the cached context shares the cache's values instead of copying them."""

import functools

import numpy as np
import pandas as pd
import pytest

import corvel.rolling as R
from corvel.engine_v2 import execute_factor, halvern
from corvel.exception import CorvelDataUnavailable
from corvel.fix import FIX
from corvel.leaf import Factor
from corvel.ombrix import RANK

from .conftest import DATES, IDS, A, B, C, FakeClient, WideClient, offered, serve

close, open_, volume, pe = Factor('close'), Factor('open'), Factor('volume'), Factor('pe_ratio')
close_u, turnover = Factor('close_unadjusted'), Factor('total_turnover')


def row_calls(client):
    """Row-form data calls (the end-date probe asks for one field by name)."""
    prices = [c for c in client.called('get_price') if not isinstance(c[2]['fields'], str)]
    return prices + client.called('get_factor')


@pytest.mark.parametrize(
    'factor',
    [
        close,
        close_u * 2 + turnover,
        R.MA(close, 3) - open_,
        RANK(close) + pe,
        FIX(close, C) / close,
        close * close_u,  # both price calls, raw volume for the traded days
    ],
)
def test_wide_reads_give_the_row_form_results(monkeypatch, factor):
    serve(monkeypatch, FakeClient())
    expected = execute_factor(factor, IDS, DATES[0], DATES[-1])
    wide = serve(monkeypatch, WideClient())
    got = execute_factor(factor, IDS, DATES[0], DATES[-1])
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
    assert not row_calls(wide)
    assert wide.called('get_price_wide')


def _recording_wrapper(client):
    """A wrapper of the client's own get_price, as a test or a user patches it
    in (functools.wraps copies the name and the attributes)."""
    own = client.get_price

    @functools.wraps(own)
    def wrapper(*args, **kwargs):
        return own(*args, **kwargs)

    return wrapper


# The wide price read stands in for get_price only while get_price is the
# client's own function and the extra says so; otherwise get_price is asked.
@pytest.mark.parametrize(
    'change',
    [
        lambda c: setattr(c, 'get_price', _recording_wrapper(c)),  # get_price patched
        lambda c: setattr(c, 'get_price_wide', c._price_wide),  # no stands_in_for
        lambda c: setattr(c, 'get_price_wide', offered(c._price_wide, get_factor=c.get_factor)),
        lambda c: setattr(
            c, 'get_price_wide', offered(c._price_wide, get_price=FakeClient().get_price)
        ),
        lambda c: setattr(c, 'get_price_wide', 'not callable'),
    ],
    ids=['patched', 'undeclared', 'other-call', 'other-function', 'not-callable'],
)
def test_wide_price_read_only_for_the_clients_own_get_price(monkeypatch, change):
    factor = RANK(close) + pe
    serve(monkeypatch, FakeClient())
    expected = execute_factor(factor, IDS, DATES[0], DATES[-1])
    client = serve(monkeypatch, WideClient())
    change(client)
    got = execute_factor(factor, IDS, DATES[0], DATES[-1])
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
    assert not client.called('get_price_wide')
    assert [c[2]['fields'] for c in row_calls(client)] == [['close', 'volume']]
    assert client.called('get_factor_wide')  # get_factor is still its own


def test_wide_factor_read_only_for_the_clients_own_get_factor(monkeypatch):
    client = serve(monkeypatch, WideClient())
    monkeypatch.setattr(client, 'get_factor', FakeClient().get_factor)
    ctx = halvern.ThreadingHalvern([pe, close], IDS, DATES[0], DATES[-1])
    np.testing.assert_array_equal(ctx.get_factor_value(pe, A), np.arange(1.0, 11.0))
    assert not client.called('get_factor_wide') and client.called('get_price_wide')


def test_context_frames_equal_the_row_form(monkeypatch):
    leaves = [close, close_u, pe]
    frames = []
    for client in (FakeClient(), WideClient()):
        serve(monkeypatch, client)
        ctx = halvern.ThreadingHalvern(leaves, [B, '000009.XSHE', A], DATES[1], DATES[-2])
        values = {f: ctx.get_factor_value(f, oid) for f in leaves for oid in [A, B]}
        frames.append(({f: ctx._context[f] for f in leaves}, values))
    (rows, row_values), (wide, wide_values) = frames
    for f in [close, close_u, pe]:
        # labels as each client builds them (object or string dtype)
        pd.testing.assert_frame_equal(wide[f], rows[f], check_exact=True, check_column_type=False)
    for key, v in row_values.items():
        np.testing.assert_array_equal(wide_values[key], v)


def test_dates_without_rows_are_missing(monkeypatch):
    # the client has no bar on day 4 for anyone: the wide answer skips the date
    client = serve(monkeypatch, WideClient())
    client.adjusted = {f: t.drop(DATES[4]) for f, t in client.adjusted.items()}
    ctx = halvern.ThreadingHalvern([close], IDS, DATES[0], DATES[-1])
    assert ctx._context[close].index.equals(ctx.index)
    assert ctx._context[close].loc[DATES[4]].isna().all()
    assert not ctx.get_mask_for(A)[4]


def test_no_data_at_all(monkeypatch):
    client = serve(monkeypatch, WideClient())
    monkeypatch.setattr(
        client, 'get_price_wide', offered(lambda *a: None, get_price=client.get_price)
    )
    ctx = halvern.ThreadingHalvern([close], [A, B], DATES[0], DATES[-1])
    assert not ctx.get_mask_for(A).any()
    assert ctx.get_factor_value(close, A).size == 0
    ctx = halvern.ThreadingHalvern([Factor('missing')], IDS, DATES[0], DATES[-1])
    with pytest.raises(CorvelDataUnavailable, match=r'^factor missing@2020-01-15 not available$'):
        ctx.get_factor_value(Factor('missing'), A)


def test_cached_context_shares_the_cache(monkeypatch, clean_cache):
    client = serve(monkeypatch, WideClient())
    clean_cache.init(IDS, DATES[0], DATES[-1], leaves=['close_unadjusted', 'pe_ratio'])
    assert not row_calls(client)
    plain = {}
    with monkeypatch.context() as m:
        serve(m, FakeClient())
        m.setattr(clean_cache, 'cache', {})
        clean_cache.init(IDS, DATES[0], DATES[-1], leaves=['close_unadjusted', 'pe_ratio'])
        plain = dict(clean_cache.cache)
    for name, frame in plain.items():
        pd.testing.assert_frame_equal(
            clean_cache.cache[name], frame, check_exact=True, check_column_type=False
        )

    # the cached instruments over a run of the cached dates: views of the cache
    ctx = clean_cache([close, close_u, pe], IDS, DATES[2], DATES[-1])
    for leaf in [close, close_u]:
        served = ctx._context[leaf]
        assert served.index.equals(ctx.index) and list(served.columns) == IDS
        assert np.shares_memory(served.to_numpy(), clean_cache.cache[leaf.name].to_numpy())
    # pe has no column for C in the cache: C's column is added, missing
    assert list(ctx._context[pe].columns) == IDS and ctx._context[pe][C].isna().all()
    # other instruments: the values get gives (one the cache lacks, named)
    with pytest.warns(UserWarning, match=r"no data of 1 .*\['000009\.XSHE'\]"):
        ctx = clean_cache([close, pe], [B, '000009.XSHE', A], DATES[2], DATES[-1])
    for leaf in [close, pe]:
        expected = clean_cache.get(leaf.name, [B, '000009.XSHE', A], ctx.index)
        pd.testing.assert_frame_equal(
            ctx._context[leaf],
            expected,
            check_exact=True,
            check_names=False,
            check_column_type=False,
        )
    np.testing.assert_array_equal(ctx.get_factor_value(pe, B), [104, 105, 107, 108, 109, 110])
    # a cached frame is never written through a served view
    before = clean_cache.cache['close'].copy()
    execute_factor(close * 2, IDS, DATES[0], DATES[-1], halvern_class=clean_cache)
    pd.testing.assert_frame_equal(clean_cache.cache['close'], before)


def test_a_subclass_get_serves_its_contexts(monkeypatch, clean_cache):
    serve(monkeypatch, WideClient())
    clean_cache.init(IDS, DATES[0], DATES[-1])
    seen = []

    class Mine(clean_cache):
        @classmethod
        def get(cls, name, order_book_ids, index, **kwargs):
            seen.append(name)
            return super().get(name, order_book_ids, index, **kwargs)

    Mine([close], IDS, DATES[0], DATES[-1])
    assert sorted(seen) == ['close', 'volume']
