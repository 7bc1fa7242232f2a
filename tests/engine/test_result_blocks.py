"""Results of an evaluation lend their memory, once freed, to the next ones:
never while they are alive, with the same values; past the evaluation only
while keeping is on, and no more than the most results held at once."""

import itertools
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import corvel
import corvel.rolling as R
from corvel import ombrix as om
from corvel.engine_v2 import execute_factor, result_reuse, set_result_reuse
from corvel.leaf import Factor
from corvel.operators import DELTA, LOG

close, open_, volume = Factor('close'), Factor('open'), Factor('volume')


@pytest.fixture
def every_result_pooled():
    """Results of any size take their memory from the evaluation's blocks
    (the market here is far below the usual 1 MiB)."""
    before = om._result_blocks()['min_bytes']
    om._result_blocks(min_bytes=8)
    yield
    om._result_blocks(min_bytes=before)


@pytest.fixture
def reuse_restored():
    """The process's setting of keeping between evaluations, restored afterwards."""
    before = result_reuse()
    yield
    set_result_reuse(before)


@pytest.fixture
def keeping_off(reuse_restored):
    """Nothing kept between evaluations (what is kept now is freed)."""
    set_result_reuse(False)


def run(market, factor):
    return execute_factor(factor, market.ids, market.dates[0], market.dates[-1])


def bits(df):
    return df.to_numpy().view(np.int64)


def test_results_are_unchanged_and_blocks_are_reused(
    random_market, every_result_pooled, keeping_off
):
    factor = om.RANK(R.CORRELATION(om.RANK(LOG(close)), om.RANK(DELTA(volume, 1)), 5)) * om.SCALE(
        close - open_
    ) + om.CS_ZSCORE(R.MA(volume, 3))
    pooled_before = om._result_blocks()
    pooled = run(random_market, factor)
    after = om._result_blocks()
    om._result_blocks(min_bytes=2**62)  # nothing pooled
    plain = run(random_market, factor)
    np.testing.assert_array_equal(bits(pooled), bits(plain))
    assert np.isfinite(pooled.to_numpy()).sum() > 1000
    assert after['reused'] > pooled_before['reused']
    # the evaluation is over: nothing open, nothing kept
    assert (after['open'], after['kept_blocks'], after['kept_bytes']) == (0, 0, 0)


def test_reused_blocks_never_alias_live_results(random_market, every_result_pooled):
    held = []

    def hold(df):
        # The stage's input is freed after the call (its block is lent to a
        # later result); its output is kept alive here until the end.
        out = om.rank(df)
        held.append((out, out.to_numpy().copy()))
        return out

    stage = lambda f: om.UnaryOmbrixFactor(hold, f)  # noqa: E731
    first = stage(LOG(close))
    second = stage(first * volume - open_)
    third = stage(second + om.RANK(open_) * first)
    factor = stage(third - second) + stage(R.MA(third, 3) * close)
    before = om._result_blocks()['reused']
    result = run(random_market, factor)
    assert om._result_blocks()['reused'] > before
    assert len(held) >= 5  # a stage used twice is evaluated twice
    arrays = [df.to_numpy() for df, _ in held] + [result.to_numpy()]
    for a, b in itertools.combinations(arrays, 2):
        assert not np.shares_memory(a, b)
    for df, snapshot in held:
        np.testing.assert_array_equal(bits(df), snapshot.view(np.int64))


def test_a_failing_evaluation_keeps_nothing(random_market, every_result_pooled, keeping_off):
    def fail(df):
        raise ValueError('stage failed')

    factor = om.UnaryOmbrixFactor(fail, om.RANK(close) * volume) + om.RANK(open_)
    with pytest.raises(ValueError, match='stage failed'):
        run(random_market, factor)
    state = om._result_blocks()
    assert (state['open'], state['kept_blocks'], state['kept_bytes']) == (0, 0, 0)


def test_results_outside_an_evaluation_are_not_kept(every_result_pooled, keeping_off):
    df = pd.DataFrame(np.arange(600.0).reshape(20, 30))
    fresh = om._result_blocks()['fresh']
    first = om.rank(df)
    del first
    second = om.rank(df)
    state = om._result_blocks()
    assert state['fresh'] == fresh + 2 and state['kept_blocks'] == 0
    pd.testing.assert_frame_equal(second, df.rank(axis=1, pct=True))


def factor_of(window):
    return om.RANK(R.CORRELATION(close, volume, window)) - om.SCALE(DELTA(open_, 2)) * om.CS_ZSCORE(
        close
    )


FACTOR = factor_of(5)


@pytest.fixture
def long_market(monkeypatch):
    """A random market whose dates count back from a date (the rows an
    evaluation loads depend on the factor's look-back)."""
    from .conftest import serve
    from .test_lanes import RandomMarket

    class Market(RandomMarket):
        def trading_date_offset(self, date, n, market='cn'):
            return self.dates[max(self.dates.get_loc(pd.Timestamp(date)) + n, 0)]

    return serve(monkeypatch, Market(ndays=300))


def run_late(market, factor):
    return execute_factor(factor, market.ids, market.dates[200], market.dates[-1])


@pytest.mark.parametrize(
    'held, first_window',
    [
        (False, 5),
        (True, 5),
        (False, 9),  # the first's results have 4 more rows
        (True, 9),
    ],
)
def test_kept_between_evaluations_for_the_next_one(
    long_market, every_result_pooled, reuse_restored, held, first_window
):
    om._result_blocks(min_bytes=2**62)  # nothing pooled
    want = run_late(long_market, FACTOR)
    om._result_blocks(min_bytes=8)
    set_result_reuse(False)  # nothing kept from earlier tests
    set_result_reuse(True)
    first = run_late(long_market, factor_of(first_window))
    snapshot = first.to_numpy().copy()
    state = om._result_blocks()
    assert state['open'] == 0 and state['keep']
    assert 0 < state['kept_bytes'] <= state['idle_limit']
    if not held:
        del first  # its block is kept too
        assert om._result_blocks()['kept_blocks'] == state['kept_blocks'] + 1
    fresh = om._result_blocks()['fresh']
    second = run_late(long_market, FACTOR)
    # every block of the second came from the first (but the one still held)
    assert om._result_blocks()['fresh'] - fresh == (1 if held else 0)
    np.testing.assert_array_equal(bits(second), bits(want))
    if held:
        assert not np.shares_memory(first.to_numpy(), second.to_numpy())
        np.testing.assert_array_equal(bits(first), snapshot.view(np.int64))


def test_switched_off_frees_what_is_kept_and_keeps_nothing_after(
    random_market, every_result_pooled, reuse_restored
):
    set_result_reuse(True)
    run(random_market, FACTOR)
    assert om._result_blocks()['kept_blocks'] > 0
    assert set_result_reuse(False) is True
    state = om._result_blocks()
    assert (result_reuse(), state['keep'], state['kept_blocks'], state['idle_limit']) == (
        False,
        False,
        0,
        0,
    )
    run(random_market, FACTOR)
    assert om._result_blocks()['kept_blocks'] == 0
    assert set_result_reuse(np.bool_(True)) is False
    assert result_reuse() and om._result_blocks()['idle_limit'] > 0


@pytest.mark.parametrize('flag', [1, 'no', None, 0.0])
def test_set_result_reuse_takes_a_bool(reuse_restored, flag):
    with pytest.raises(ValueError, match='expected True or False'):
        set_result_reuse(flag)


# Configuration is by function arguments: no environment variable changes the
# setting.
@pytest.mark.parametrize('value', [None, '0', ' Off ', 'yes', 'maybe'])
def test_the_environment_leaves_keeping_on(value):
    env = {k: v for k, v in os.environ.items() if k != 'CORVEL_KEEP_RESULTS'}
    env['PYTHONPATH'] = os.path.dirname(os.path.dirname(corvel.__file__))
    if value is not None:
        env['CORVEL_KEEP_RESULTS'] = value
    code = (
        'import logging; logging.basicConfig(); import corvel.engine_v2 as e; '
        'from corvel import ombrix; print(e.result_reuse(), ombrix._result_blocks()["keep"])'
    )
    done = subprocess.run(
        [sys.executable, '-c', code], env=env, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ['True', 'True']
    assert done.stderr == ''
