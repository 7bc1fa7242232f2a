"""Results of an evaluation lend their memory, once freed, to the next ones:
never while they are alive, never past the evaluation, with the same values."""

import itertools

import numpy as np
import pandas as pd
import pytest

import corvel.rolling as R
from corvel import ombrix as om
from corvel.engine_v2 import execute_factor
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


def run(market, factor):
    return execute_factor(factor, market.ids, market.dates[0], market.dates[-1])


def bits(df):
    return df.to_numpy().view(np.int64)


def test_results_are_unchanged_and_blocks_are_reused(random_market, every_result_pooled):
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


def test_a_failing_evaluation_keeps_nothing(random_market, every_result_pooled):
    def fail(df):
        raise ValueError('stage failed')

    factor = om.UnaryOmbrixFactor(fail, om.RANK(close) * volume) + om.RANK(open_)
    with pytest.raises(ValueError, match='stage failed'):
        run(random_market, factor)
    state = om._result_blocks()
    assert (state['open'], state['kept_blocks'], state['kept_bytes']) == (0, 0, 0)


def test_results_outside_an_evaluation_are_not_kept(every_result_pooled):
    df = pd.DataFrame(np.arange(600.0).reshape(20, 30))
    fresh = om._result_blocks()['fresh']
    first = om.rank(df)
    del first
    second = om.rank(df)
    state = om._result_blocks()
    assert state['fresh'] == fresh + 2 and state['kept_blocks'] == 0
    pd.testing.assert_frame_equal(second, df.rank(axis=1, pct=True))
