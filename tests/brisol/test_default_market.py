"""The default synthetic market: built on first use, realistic, with the
planted return drivers detectable, deterministic and extendable."""

import datetime as dt
import os

import duckdb
import numpy as np
import pandas as pd
import pytest

import brisol
from brisol import client, store, synth

pytestmark = [pytest.mark.usefixtures('market'), pytest.mark.slow]

T = pd.Timestamp


@pytest.fixture(scope='module')
def stocks(default_market):
    brisol.init(default_market)
    return brisol.all_instruments('CS')


@pytest.fixture(scope='module')
def panel(default_market, stocks):
    """Post-adjusted closes and market caps, 2016-2021, dates x ids."""
    brisol.init(default_market)
    ids = stocks['order_book_id'].tolist()
    close = brisol.get_price(ids, '2016-01-01', '2021-12-31', fields='close')
    cap = brisol.get_factor(ids, 'market_cap', '2016-01-01', '2021-12-31', expect_df=False)
    pb = brisol.get_factor(ids, 'pb_ratio', '2016-01-01', '2021-12-31', expect_df=False)
    raw = brisol.get_price(
        ids,
        '2016-01-01',
        '2021-12-31',
        fields=['close', 'volume'],
        adjust_type='none',
        expect_df=True,
    )
    return dict(close=close, cap=cap.reindex(close.index), pb=pb.reindex(close.index), raw=raw)


def _rank_ic(x, y):
    xr, yr = x.rank(axis=1), y.rank(axis=1)
    ok = xr.notna() & yr.notna()
    xr, yr = xr.where(ok), yr.where(ok)
    xc = xr.sub(xr.mean(axis=1), axis=0)
    yc = yr.sub(yr.mean(axis=1), axis=0)
    ic = (xc * yc).sum(axis=1) / np.sqrt((xc**2).sum(axis=1) * (yc**2).sum(axis=1))
    return ic[ok.sum(axis=1) > 50].dropna()


def _t(ic):
    return ic.mean() / ic.std() * np.sqrt(len(ic))


def test_built_on_first_use_in_the_cache_folder_and_reused(default_market):
    assert os.path.basename(default_market) == 'market.duckdb'
    assert os.path.basename(os.path.dirname(default_market)) == 'brisol'
    mtime = os.path.getmtime(default_market)
    brisol.init(None)
    assert brisol.get_latest_trading_date() >= T(dt.date.today()) - pd.Timedelta(days=12)
    assert os.path.getmtime(default_market) == mtime  # reused, not rebuilt


def test_calendar_reaches_today_and_hk_differs(stocks):
    cn = pd.to_datetime(brisol.get_trading_dates('2015-01-05', dt.date.today()))
    hk = pd.to_datetime(brisol.get_trading_dates('2015-01-05', dt.date.today(), market='hk'))
    first = brisol.get_price('000001.XSHE', '2010-01-01', '2015-12-31', fields='close')
    assert first.index[0] == cn[0] == T('2015-01-05')
    # the calendar also runs before the data, for look-backs
    assert brisol.get_previous_trading_date('2015-01-05') < T('2015-01-05')
    assert brisol.trading_date_offset('2015-01-05', -252) < T('2014-01-10')
    assert (T(dt.date.today()) - cn[-1]).days < 12
    assert len(cn.symmetric_difference(hk)) > 50
    assert not any(d.weekday() >= 5 for d in cn)
    # Spring Festival week and National Day week are closed
    assert not cn.isin(pd.date_range('2019-10-01', '2019-10-07')).any()
    assert not cn.isin(pd.date_range('2020-01-24', '2020-01-30')).any()


def test_universe_of_stocks(stocks):
    assert len(stocks) >= 1000
    assert len(brisol.all_instruments('CS', date=brisol.get_latest_trading_date())) >= 1000
    assert set(stocks['exchange']) == {'XSHE', 'XSHG'}
    assert stocks['order_book_id'].str.match(r'^\d{6}\.(XSHE|XSHG)$').all()
    assert stocks['order_book_id'].iloc[0] == '000001.XSHE'
    listed = pd.to_datetime(stocks['listed_date'])
    assert (listed > T('2015-06-01')).sum() > 100  # listings over time
    delisted = stocks[stocks['de_listed_date'] != '0000-00-00']
    assert len(delisted) >= 10
    assert delisted['de_listed_date'].str.match(r'^\d{4}-\d{2}-\d{2}$').all()
    hk = brisol.all_instruments('CS', market='hk')
    assert len(hk) == 100 and hk['order_book_id'].str.endswith('.XHKG').all()


def test_stock_events_keep_coming_up_to_today(stocks):
    """Suspensions, ST periods, listings, delistings and reclassifications are
    not confined to the first years: the last year has them too."""
    today = T(dt.date.today())
    year_ago = today - pd.Timedelta(days=365)
    ids = stocks['order_book_id'].tolist()
    c = client.get_client()
    lo, hi = int(year_ago.strftime('%Y%m%d')), int(today.strftime('%Y%m%d'))
    for query in ('get_suspended_days', 'get_st_days'):
        assert sum(map(len, c.execute(query, ids, lo, hi).values())) > 500, query
    assert (pd.to_datetime(stocks['listed_date']) > year_ago).sum() >= 5
    gone = stocks['de_listed_date'][stocks['de_listed_date'] != '0000-00-00']
    assert (pd.to_datetime(gone) > year_ago - pd.Timedelta(days=365)).sum() >= 1
    zx = pd.DataFrame(c.execute('__internal__zx2019_industry'))
    assert (zx['start_date'] > year_ago).sum() >= 10


def test_delisted_stock_stops_trading(stocks):
    row = stocks[stocks['de_listed_date'] != '0000-00-00'].iloc[0]
    de = T(row['de_listed_date'])
    bars = brisol.get_price(
        row['order_book_id'], de - pd.Timedelta(days=60), de + pd.Timedelta(days=60), fields='close'
    )
    assert bars.index.max() < de
    assert brisol.instruments(row['order_book_id']).de_listed_date == row['de_listed_date']
    st = client.get_client().execute(
        'get_st_days',
        [row['order_book_id']],
        int((de - pd.Timedelta(days=20)).strftime('%Y%m%d')),
        int((de - pd.Timedelta(days=1)).strftime('%Y%m%d')),
    )
    assert st[row['order_book_id']]  # ST before delisting


def test_suspension_days_repeat_the_close_with_zero_volume(stocks, panel):
    ids = stocks['order_book_id'].tolist()
    sus = client.get_client().execute('get_suspended_days', ids, 20160101, 20211231)
    pairs = [(i, d) for i, days in sus.items() for d in days]
    assert len(pairs) > 500
    raw = panel['raw']
    vol0 = raw[raw['volume'] == 0]
    got = {(i, int(d.strftime('%Y%m%d'))) for i, d in vol0.index}
    assert got == set(pairs)
    prev_close = raw['close'].groupby(level='order_book_id').shift(1)
    same = (raw['close'] == prev_close)[raw['volume'] == 0].dropna()
    assert same.mean() > 0.97  # the first day of a stock has no previous close


def test_daily_limits_and_st(stocks, panel):
    raw = panel['raw']['close'].unstack('order_book_id')
    post = panel['close']
    r_raw = raw.pct_change(fill_method=None)
    r_post = post.pct_change(fill_method=None)
    ex_day = (r_raw - r_post).abs() > 1e-3  # dividend and split days
    r = r_raw.mask(ex_day)
    move = (raw - raw.shift(1)).abs().mask(ex_day)
    # limits of 10% of the previous close, rounded to the cent
    assert (move <= 0.1 * raw.shift(1) + 0.0051).to_numpy()[move.notna().to_numpy()].all()
    ids = stocks['order_book_id'].tolist()
    st = client.get_client().execute('get_st_days', ids, 20160101, 20211231)
    st_pairs = pd.MultiIndex.from_tuples(
        [(pd.Timestamp(str(d)), i) for i, days in st.items() for d in days]
    )
    assert len(st_pairs) > 1000
    st_move = (move - 0.05 * raw.shift(1)).stack().reindex(st_pairs).dropna()
    assert len(st_move) > 1000 and st_move.max() <= 0.0051
    assert (r.abs() > 0.095).sum().sum() > 20  # limit moves do happen


def test_corporate_actions_make_post_adjusted_prices_differ(stocks):
    ids = stocks['order_book_id'].tolist()[:200]
    post = brisol.get_price(
        ids,
        '2024-01-02',
        '2024-01-31',
        fields=['close', 'volume'],
        adjust_type='post_volume',
        expect_df=True,
    )
    raw = brisol.get_price(
        ids,
        '2024-01-02',
        '2024-01-31',
        fields=['close', 'volume'],
        adjust_type='none',
        expect_df=True,
    )
    ratio = (post['close'] / raw['close']).groupby(level='order_book_id').first()
    assert (ratio > 1.01).mean() > 0.5
    vr = (raw['volume'] / post['volume']).replace([np.inf], np.nan).dropna()
    assert np.allclose(
        vr.groupby(level='order_book_id').first().reindex(ratio.index).dropna(),
        ratio.reindex(vr.groupby(level='order_book_id').first().index).dropna(),
    )
    shares = brisol.get_factor(ids, 'capital', '2016-01-04', '2024-01-31', expect_df=True)
    n_changes = shares['capital'].groupby(level='order_book_id').nunique()
    assert (n_changes > 1).mean() > 0.3


@pytest.mark.parametrize(
    'index_id, size',
    [('000300.XSHG', 300), ('000905.XSHG', 500), ('931573.INDX', 100), ('930930.INDX', 50)],
)
def test_indexes_have_rebalanced_cap_weighted_members(index_id, size):
    comp = brisol.index_components(index_id, start_date='2019-01-01', end_date='2020-12-31')
    sizes = {len(v) for v in comp.values()}
    assert max(sizes) == size and min(sizes) >= size - 5
    first, last = comp[min(comp)], comp[max(comp)]
    assert set(first) != set(last)
    w = brisol.index_weights(index_id, start_date='2020-03-02', end_date='2020-03-06')
    sums = w['weight'].groupby(level='date').sum()
    assert np.allclose(sums, 1.0) and len(sums) == 5
    inst = brisol.instruments(index_id)
    assert inst.type == 'INDX' and inst.symbol
    bench = brisol.get_price(
        index_id, '2020-01-02', '2020-12-31', fields=['close'], expect_df=True, market=inst.market
    )
    assert bench['close'].notna().all() and bench['close'].nunique() > 200


def test_index_families_are_disjoint_and_the_composite_is_shanghai():
    d = '2020-06-30'
    big, mid = (
        set(brisol.index_components('000300.XSHG', d)),
        set(brisol.index_components('000905.XSHG', d)),
    )
    assert not big & mid
    comp = brisol.index_components('000001.XSHG', d)
    assert len(comp) > 400 and all(i.endswith('.XSHG') for i in comp)
    assert all(i.endswith('.XHKG') for i in brisol.index_components('930930.INDX', d))
    caps = brisol.get_factor(sorted(big | mid), 'market_cap', d, d, expect_df=False).iloc[0]
    assert caps[sorted(big)].median() > 2 * caps[sorted(mid)].median()


def test_industries_per_source_with_reclassifications(stocks):
    ids = stocks['order_book_id'].tolist()
    c = client.get_client()
    zx = pd.DataFrame(c.execute('__internal__zx2019_industry'))
    assert (zx.groupby('order_book_id').size() > 1).sum() >= 20
    assert zx['first_industry_name'].nunique() >= 25
    for src in ('citics_2019', 'citics', 'sws', 'jy'):
        ind = brisol.get_instrument_industry(ids, source=src, date='2022-03-01')
        assert ind.index.is_unique and len(ind) > 900
        assert ind['first_industry_name'].str.contains('[\u4e00-\u9fff]').all()
    sw = pd.DataFrame(c.execute('__internal__shenwan_industry'))
    assert set(sw['version']) == {1, 2, 3}
    hk = pd.DataFrame(c.execute('__internal__hk_hsi_industry'))
    assert len(hk) >= 100 and hk['second_industry_name'].notna().all()
    assert len(c.execute('__internal__hk_shenwan_industry')) >= 100
    assert len(c.execute('__internal__hk_zx2019_industry')) >= 100


def test_every_catalogue_factor_is_served(stocks):
    ids = stocks['order_book_id'].tolist()[:30]
    names = brisol.get_all_factor_names()
    df = brisol.get_factor(ids, names, '2021-03-01', '2021-03-31', expect_df=True)
    assert list(df.columns) == names
    filled = df.notna().mean()
    assert filled.min() > 0.8, filled[filled <= 0.8]
    assert np.isfinite(df.to_numpy(dtype=float)[df.notna().to_numpy()]).all()


def _shares_in_force(path, ids, dates):
    """Total shares of the last share record on or before each (id, date)."""
    con = duckdb.connect(path, read_only=True)
    try:
        rec = con.execute(
            'SELECT order_book_id, date, total_shares FROM shares '
            'WHERE order_book_id IN (SELECT unnest(?::VARCHAR[])) ORDER BY date',
            [list(ids)],
        ).df()
    finally:
        con.close()
    rec['date'] = rec['date'].astype('datetime64[ns]')
    rec['order_book_id'] = rec['order_book_id'].astype(object)
    want = dates.to_frame(index=False)
    want['order_book_id'] = want['order_book_id'].astype(object)
    want['date'] = want['date'].astype('datetime64[ns]')
    got = pd.merge_asof(want.sort_values('date'), rec, on='date', by='order_book_id')
    return got.set_index(['order_book_id', 'date'])['total_shares'].reindex(dates)


def test_valuation_consistent_with_prices_shares_and_statements(stocks, market):
    ids = stocks['order_book_id'].tolist()[:50]
    d0, d1 = '2021-05-06', '2021-05-20'
    f = brisol.get_factor(
        ids,
        [
            'market_cap',
            'pb_ratio',
            'pe_ratio',
            'equity_parent_company',
            'net_profit_parent_company',
            'capital',
        ],
        d0,
        d1,
    )
    raw = brisol.get_price(ids, d0, d1, fields='close', adjust_type='none', expect_df=True)
    f = f.join(raw)
    # the share count of the day, not the statement's capital, which lags a placement
    shares = _shares_in_force(market, ids, f.index)
    assert shares.notna().all()
    assert np.allclose(f['market_cap'], f['close'] * shares, rtol=1e-9)
    placed = ~np.isclose(shares, f['capital'], rtol=1e-9)
    assert np.allclose(f['market_cap'][~placed], (f['close'] * f['capital'])[~placed], rtol=1e-9)
    assert np.allclose(f['pb_ratio'], f['market_cap'] / f['equity_parent_company'], rtol=1e-9)
    assert np.allclose(f['pe_ratio'], f['market_cap'] / f['net_profit_parent_company'], rtol=1e-9)


def test_statements_count_from_their_announcement(market):
    con = duckdb.connect(market, read_only=True)
    try:
        oid, ann, eq = con.execute(
            'SELECT order_book_id, announce_date, equity_parent_company FROM statements '
            "WHERE quarter_end = DATE '2020-12-31' ORDER BY order_book_id LIMIT 1"
        ).fetchone()
    finally:
        con.close()
    ann = T(ann)
    s = brisol.get_factor(
        oid,
        'equity_parent_company',
        ann - pd.Timedelta(days=10),
        ann + pd.Timedelta(days=10),
        expect_df=False,
    )
    assert (s[s.index >= ann] == eq).all()
    assert (s[s.index < ann] != eq).all()


def test_style_exposures_from_the_market(stocks):
    ids = stocks['order_book_id'].tolist()
    df = brisol.get_style_factor_exposure(ids, '2020-06-01', '2020-06-05')
    assert len(df.columns) == 10 and (df.dtypes == np.float64).all()
    assert df.notna().mean().min() > 0.8
    cap = brisol.get_factor(ids, 'market_cap', '2020-06-01', '2020-06-05')
    j = df.join(np.log(cap['market_cap']).rename('lc')).dropna()
    assert j['size'].corr(j['lc']) > 0.99
    bp = 1 / brisol.get_factor(ids, 'pb_ratio', '2020-06-01', '2020-06-05')['pb_ratio']
    j = df.join(bp.rename('bp')).dropna()
    assert j['book_to_price'].corr(j['bp'], method='spearman') > 0.95


def test_planted_short_term_reversal(panel):
    r = panel['close'].pct_change(fill_method=None)
    past5 = panel['close'].pct_change(5, fill_method=None)
    ic = _rank_ic(past5, r.shift(-1))
    assert ic.mean() < -0.02 and _t(ic) < -8


def test_planted_size_effect(panel):
    fwd = panel['close'].shift(-21) / panel['close'] - 1
    monthly = slice(None, None, 21)
    ic = _rank_ic(np.log(panel['cap']).iloc[monthly], fwd.iloc[monthly])
    assert ic.mean() < 0 and _t(ic) < -2


def test_planted_value_effect(panel):
    fwd = panel['close'].shift(-21) / panel['close'] - 1
    monthly = slice(None, None, 21)
    ic = _rank_ic((1 / panel['pb']).iloc[monthly], fwd.iloc[monthly])
    assert ic.mean() > 0 and _t(ic) > 2


# ----------------------------------------------------------------------------
# determinism and extension (small markets)


def _dump(path, upto):
    con = duckdb.connect(path, read_only=True)
    try:
        out = {}
        for table, col in (
            ('bars', 'date'),
            ('style_exposures', 'date'),
            ('statements', 'announce_date'),
            ('index_members', 'date'),
            ('shares', 'date'),
            ('st_days', 'date'),
            ('suspended_days', 'date'),
            ('industries', 'start_date'),
        ):
            df = con.execute('SELECT * FROM %s WHERE %s <= ?' % (table, col), [upto]).df()
            out[table] = df.sort_values(list(df.columns[:3])).reset_index(drop=True)
        return out
    finally:
        con.close()


def test_a_later_end_date_keeps_every_earlier_value(tmp_path):
    a = synth.build_market(
        str(tmp_path / 'a.duckdb'), n_stocks=40, n_hk=6, start='2015-01-05', end='2016-03-31'
    )
    b = synth.build_market(
        str(tmp_path / 'b.duckdb'), n_stocks=40, n_hk=6, start='2015-01-05', end='2016-12-30'
    )
    da, db = _dump(a, dt.date(2016, 3, 31)), _dump(b, dt.date(2016, 3, 31))
    for table in da:
        assert len(da[table]) > 0 or table == 'st_days', table
        pd.testing.assert_frame_equal(da[table], db[table], obj=table)


def test_default_store_is_extended_when_the_calendar_moved_on(tmp_path, monkeypatch):
    path = str(tmp_path / 'old' / 'market.duckdb')
    os.makedirs(os.path.dirname(path))
    synth.build_market(path, n_stocks=30, n_hk=5, start='2015-01-05', end='2015-06-30')
    before = _dump(path, dt.date(2015, 6, 30))
    monkeypatch.setenv('BRISOL_STORE', path)
    store._state['checked_on'] = None
    brisol.init(None)
    brisol.init(path)  # write a private factor into the old store first
    brisol.store_private_factor(
        'mine', pd.DataFrame({'000001.XSHE': [1.5]}, index=pd.to_datetime(['2015-06-01']))
    )
    brisol.init(None)
    latest = brisol.get_latest_trading_date()  # extends
    assert latest >= T(dt.date.today()) - pd.Timedelta(days=12)
    after = _dump(path, dt.date(2015, 6, 30))
    for table in before:
        pd.testing.assert_frame_equal(before[table], after[table], obj=table)
    got = brisol.get_factor(
        '000001.XSHE', 'private.mine', '2015-06-01', '2015-06-01', expect_df=False
    )
    assert got.tolist() == [1.5]
    brisol.init(None)


@pytest.mark.parametrize(
    'table, name_col, market',
    [
        ('__internal__zx2019_industry', 'first_industry_name', 'cn'),
        ('__internal__shenwan_industry', 'index_name', 'cn'),
        ('__internal__hk_hsi_industry', 'second_industry_name', 'hk'),
        ('__internal__hk_shenwan_industry', 'first_industry_name', 'hk'),
    ],
)
def test_industry_history_pivots_onto_the_calendar(table, name_col, market):
    """The tables read whole become one industry per stock and trading day:
    (start_date, id) pairs are unique, Shenwan editions select by start date."""
    df = pd.DataFrame(client.get_client().execute(table))
    if 'shenwan' in table and market == 'cn':
        sel = pd.Series(1, index=df.index)
        sel[df['start_date'] > T('2014-01-01')] = 2
        sel[df['start_date'] > T('2021-07-31')] = 3
        df = df[df['version'] == sel]
    wide = df.pivot(index='start_date', columns='order_book_id', values=name_col)
    days = brisol.get_trading_dates(wide.index[0], wide.index[-1], market)
    wide = wide.reindex(days).ffill().bfill()
    last = wide.iloc[-1]
    alive = brisol.all_instruments('CS', date=wide.index[-1], market=market)['order_book_id']
    assert last.reindex(alive).notna().mean() > 0.99


def test_special_index_without_market_keyword_follows_its_own_calendar():
    data = brisol.index_components('930930.INDX', start_date='2020-01-01', end_date='2020-12-31')
    hk = set(brisol.get_trading_dates('2020-01-01', '2020-12-31', market='hk'))
    assert set(data) == hk
    cn = brisol.index_components('931573.INDX', start_date='2020-01-01', end_date='2020-12-31')
    assert set(cn) == set(brisol.get_trading_dates('2020-01-01', '2020-12-31'))


def test_store_of_an_older_generator_is_rebuilt_with_its_parameters(tmp_path, monkeypatch):
    path = str(tmp_path / 'market.duckdb')
    synth.build_market(path, n_stocks=20, n_hk=4, start='2016-01-04')
    con = duckdb.connect(path)
    con.execute("UPDATE meta SET value = 'old' WHERE key = 'generator'")
    con.close()
    monkeypatch.setenv('BRISOL_STORE', path)
    store._state['checked_on'] = None
    brisol.init(None)
    try:
        assert brisol.get_trading_dates('2016-01-04', '2016-01-08')
        con = duckdb.connect(path, read_only=True)
        meta = dict(con.execute('SELECT key, value FROM meta').fetchall())
        con.close()
        assert meta['generator'] == synth.GENERATOR_VERSION
        assert (meta['n_stocks'], meta['n_hk'], meta['start']) == ('20', '4', '2016-01-04')
    finally:
        brisol.init(None)


def test_a_build_reports_progress_without_logging_configured(tmp_path):
    """A plain script that triggers the build sees its progress on stderr."""
    import subprocess
    import sys

    path = str(tmp_path / 'market.duckdb')
    synth.build_market(path, n_stocks=20, n_hk=4, start='2016-01-04', end='2016-03-31')
    env = dict(
        os.environ, BRISOL_STORE=path, PYTHONPATH=os.path.dirname(os.path.dirname(brisol.__file__))
    )
    run = subprocess.run(
        [sys.executable, '-c', 'import brisol; brisol.get_latest_trading_date()'],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stderr
    assert 'extending the default market' in run.stderr
    assert 'store ready' in run.stderr
