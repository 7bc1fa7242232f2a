"""Several threads reading at once get the same answers as one thread."""

import os
from concurrent.futures import ThreadPoolExecutor

import pandas as pd
import pytest

import brisol
from brisol import client, decorators


def _same(a, b):
    if isinstance(a, (pd.DataFrame, pd.Series)):
        if isinstance(a, pd.DataFrame):
            pd.testing.assert_frame_equal(a, b)
        else:
            pd.testing.assert_series_equal(a, b)
    else:
        assert a == b


def _calls(ids, start, end):
    half = ids[: len(ids) // 2]
    return [
        lambda: brisol.get_price(
            ids,
            start,
            end,
            frequency='1d',
            adjust_type='post_volume',
            fields=['open', 'close', 'volume'],
            expect_df=True,
        ),
        lambda: brisol.get_price(half, start, end, fields='close', adjust_type='none'),
        lambda: brisol.get_factor(
            ids, 'market_cap', start, end, universe=None, expect_df=True, market='cn'
        ),
        lambda: brisol.get_factor(half, ['pe_ratio', 'return_on_equity'], start, end),
        lambda: brisol.get_trading_dates(start, end, market='cn'),
        lambda: brisol.index_components('000300.XSHG', start_date=start, end_date=end, market='cn'),
        lambda: brisol.get_instrument_industry(ids, source='citics_2019', date=end),
        lambda: brisol.get_style_factor_exposure(half, start, end),
        lambda: client.get_client().execute('get_st_days', ids, 20200102, 20200108),
        lambda: brisol.all_instruments('CS', date=end),
    ]


def _check(calls, rounds=6, workers=8):
    expected = [c() for c in calls]
    jobs = [(i, c) for _ in range(rounds) for i, c in enumerate(calls)]
    with ThreadPoolExecutor(workers) as pool:
        results = list(pool.map(lambda job: (job[0], job[1]()), jobs))
    for i, got in results:
        _same(got, expected[i])


def test_threads_on_the_tiny_store(tiny):
    from brisol_tiny import A, B, C

    _check(_calls([A, B, C], '2020-01-02', '2020-01-08'), rounds=20)


@pytest.mark.slow
def test_threads_on_the_default_market_engine_pattern(market):
    """Four workers read factors while the calling thread reads prices."""
    ids = brisol.all_instruments('CS', date='2020-06-30')['order_book_id'].tolist()[:400]
    _check(_calls(ids, '2020-01-02', '2020-06-30'), rounds=3)
    names = ['market_cap', 'pb_ratio', 'net_profit', 'ev']
    serial = {
        n: brisol.get_factor(
            ids, n, '2020-01-02', '2020-06-30', universe='000300.XSHG', expect_df=True, market='cn'
        )
        for n in names
    }
    price = brisol.get_price(
        ids,
        '2020-01-02',
        '2020-06-30',
        frequency='1d',
        adjust_type='post_volume',
        fields=['close', 'volume'],
        expect_df=True,
        market='cn',
    )
    with ThreadPoolExecutor(4) as pool:
        futs = {
            n: pool.submit(
                brisol.get_factor,
                ids,
                n,
                '2020-01-02',
                '2020-06-30',
                universe='000300.XSHG',
                expect_df=True,
                market='cn',
            )
            for n in names
        }
        main = [
            brisol.get_price(
                ids,
                '2020-01-02',
                '2020-06-30',
                frequency='1d',
                adjust_type='post_volume',
                fields=['close', 'volume'],
                expect_df=True,
                market='cn',
            )
            for _ in range(3)
        ]
        for n, f in futs.items():
            pd.testing.assert_frame_equal(f.result(), serial[n])
    for m in main:
        pd.testing.assert_frame_equal(m, price)


def test_threads_opening_the_store_at_once(tiny_path):
    """The first call of many threads right after init opens one store."""
    brisol.init(tiny_path)
    try:
        with ThreadPoolExecutor(8) as pool:
            got = list(pool.map(lambda _: brisol.get_latest_trading_date(), range(32)))
        assert set(got) == {pd.Timestamp('2020-01-08')}
    finally:
        brisol.init(None)


def test_ttl_cache_keeps_results_for_its_time(monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(decorators.time, 'monotonic', lambda: now[0])
    calls = []

    @decorators.ttl_cache(10800)
    def table(source='citics_2019', market='cn'):
        calls.append((source, market))
        return [source, market]

    first = table('sws', market='cn')
    assert table('sws', market='cn') is first
    table('sws', 'hk')
    assert calls == [('sws', 'cn'), ('sws', 'hk')]
    now[0] += 10799
    table('sws', market='cn')
    assert len(calls) == 2
    now[0] += 2
    assert table('sws', market='cn') is not first
    assert len(calls) == 3
    table.cache_clear()
    table('sws', market='cn')
    assert len(calls) == 4


def test_ttl_cache_from_threads_returns_one_value_per_key():
    @decorators.ttl_cache(60)
    def square(x):
        return [x * x]

    with ThreadPoolExecutor(8) as pool:
        got = list(pool.map(square, [3] * 64))
    assert all(g == [9] for g in got)
    assert square(3) is square(3)


@pytest.mark.parametrize('bad', [-1])
def test_ttl_cache_rejects_negative_time(bad):
    with pytest.raises(ValueError):
        decorators.ttl_cache(bad)


def test_readers_wait_while_the_store_is_rewritten(tiny_copy):
    """Queries in flight on other threads are neither broken nor answered from
    a closed connection while this process writes the store (the store is
    also reopened this way when the calendar has moved on)."""
    from brisol_tiny import A, B

    expected = brisol.get_price(
        [A, B], '2020-01-02', '2020-01-08', fields=['close', 'volume'], expect_df=True
    )
    values = pd.DataFrame({A: [1.0, 2.0]}, index=pd.to_datetime(['2020-01-03', '2020-01-06']))
    stop = []

    def read():
        n = 0
        while not stop:
            got = brisol.get_price(
                [A, B], '2020-01-02', '2020-01-08', fields=['close', 'volume'], expect_df=True
            )
            pd.testing.assert_frame_equal(got, expected)
            n += 1
        return n

    with ThreadPoolExecutor(4) as pool:
        readers = [pool.submit(read) for _ in range(4)]
        try:
            for i in range(15):
                brisol.store_private_factor('w%d' % i, values)
        finally:
            stop.append(True)
        assert all(r.result() > 0 for r in readers)
    got = brisol.get_factor(A, 'private.w14', '2020-01-02', '2020-01-08', expect_df=False)
    assert got.tolist() == [1.0, 2.0]


_BIG = pd.DataFrame({'x': range(1000)})
_BIG2 = _BIG.assign(x=_BIG['x'].where(_BIG.index != 500, -1))  # prints like _BIG


@pytest.mark.parametrize(
    'one, other',
    [
        (((('source', 'sws'),), {}), ((), {'source': 'sws'})),  # a pair by position, a keyword
        ((([1, 2],), {}), (((1, 2),), {})),
        ((({'a': [1]},), {}), (({'a': [2]},), {})),
        (((_BIG,), {}), ((_BIG2,), {})),
    ],
)
def test_ttl_cache_never_answers_one_call_with_anothers_result(one, other):
    @decorators.ttl_cache(60)
    def echo(*args, **kwargs):
        return args, kwargs

    (a1, k1), (a2, k2) = one, other
    echo(*a1, **k1)
    got_args, got_kwargs = echo(*a2, **k2)
    assert got_kwargs == k2 and len(got_args) == len(a2)
    assert all(x is y for x, y in zip(got_args, a2))


def test_ttl_cache_shares_the_result_of_equal_arguments():
    @decorators.ttl_cache(60)
    def echo(*args, **kwargs):
        return [args, kwargs]

    assert echo([1, 2], {'k': {3}}, source='sws') is echo([1, 2], {'k': {3}}, source='sws')


_EXIT_SCRIPT = r"""
import sys
from multiprocessing.pool import ThreadPool
import brisol
brisol.init(sys.argv[1])
pool = ThreadPool(8)
ids = ['000001.XSHE', '600000.XSHG']
results = [pool.apply_async(brisol.get_price, (ids, '2020-01-02', '2020-01-10'))
           for _ in range(32)]
for r in results:
    r.get()
print('done')
"""


def test_interpreter_exits_cleanly_after_worker_threads_queried(tiny_path):
    # Worker threads that end while the interpreter shuts down must not be
    # left holding cursors: destroying one then aborts the process.
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    for _ in range(5):
        run = subprocess.run(
            [sys.executable, '-c', _EXIT_SCRIPT, tiny_path],
            env=env,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert run.returncode == 0, run.stderr[-2000:]
        assert run.stdout.strip() == 'done'
