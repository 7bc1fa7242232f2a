"""A tiny hand-made store with exact values (shared by the brisol tests)."""

import duckdb

from brisol import schema

# Tiny store, five cn trading days (2020-01-02 .. 2020-01-08), three hk days.
CN_DAYS = ['2020-01-02', '2020-01-03', '2020-01-06', '2020-01-07', '2020-01-08']
HK_DAYS = ['2020-01-02', '2020-01-03', '2020-01-07']

A, B, C, IDX, HK = '000001.XSHE', '600000.XSHG', '000002.XSHE', '000300.XSHG', '00001.XHKG'

# (id, date, open, close, high, low, volume, total_turnover, num_trades, adj_factor)
# A: suspended on 01-03 (volume 0, close repeated); dividend on 01-07 (factor 1.05).
# B: lists on 01-03.  C: last trading day 01-06 (delisted on 01-07).
BARS = [
    (A, '2020-01-02', 9.9, 10.0, 10.1, 9.8, 1000.0, 10000.0, 10.0, 1.0),
    (A, '2020-01-03', 10.0, 10.0, 10.0, 10.0, 0.0, 0.0, 0.0, 1.0),
    (A, '2020-01-06', 10.0, 10.2, 10.3, 9.9, 2000.0, 20400.0, 20.0, 1.0),
    (A, '2020-01-07', 9.6, 9.6, 9.8, 9.5, 1500.0, 14500.0, 15.0, 1.05),
    (A, '2020-01-08', 9.6, 9.8, 9.9, 9.6, 1200.0, 11700.0, 12.0, 1.05),
    (B, '2020-01-03', 5.0, 5.5, 5.5, 5.0, 300.0, 1600.0, 3.0, 1.0),
    (B, '2020-01-06', 5.5, 6.05, 6.05, 5.5, 400.0, 2300.0, 4.0, 1.0),
    (B, '2020-01-07', 6.0, 5.9, 6.1, 5.8, 500.0, 3000.0, 5.0, 1.0),
    (B, '2020-01-08', 5.9, 6.0, 6.0, 5.9, 600.0, 3570.0, 6.0, 1.0),
    (C, '2020-01-02', 2.0, 2.0, 2.0, 2.0, 100.0, 200.0, 1.0, 1.0),
    (C, '2020-01-03', 2.0, 1.9, 2.0, 1.9, 100.0, 195.0, 1.0, 1.0),
    (C, '2020-01-06', 1.9, 1.81, 1.9, 1.81, 100.0, 185.0, 1.0, 1.0),
    (IDX, '2020-01-02', 1000.0, 1000.0, 1001.0, 999.0, 1100.0, 10200.0, 11.0, 1.0),
    (IDX, '2020-01-03', 1000.0, 1010.0, 1012.0, 999.0, 400.0, 1795.0, 4.0, 1.0),
    (IDX, '2020-01-06', 1010.0, 1020.0, 1021.0, 1005.0, 2500.0, 22885.0, 25.0, 1.0),
    (IDX, '2020-01-07', 1020.0, 1015.0, 1022.0, 1010.0, 2000.0, 17500.0, 20.0, 1.0),
    (IDX, '2020-01-08', 1015.0, 1030.0, 1031.0, 1014.0, 1800.0, 15270.0, 18.0, 1.0),
    (HK, '2020-01-02', 50.0, 51.0, 52.0, 49.0, 10000.0, 510000.0, 100.0, 1.0),
    (HK, '2020-01-03', 51.0, 50.0, 51.0, 49.5, 11000.0, 550000.0, 110.0, 1.0),
    (HK, '2020-01-07', 50.0, 52.0, 52.5, 50.0, 12000.0, 624000.0, 120.0, 1.0),
]

INSTRUMENTS = [
    (A, '平安测试', 'CS', 'XSHE', 'cn', '2010-01-04', '0000-00-00', 100.0, 'MainBoard'),
    (B, '浦发测试', 'CS', 'XSHG', 'cn', '2020-01-03', '0000-00-00', 100.0, 'MainBoard'),
    (C, '退市测试', 'CS', 'XSHE', 'cn', '2005-05-05', '2020-01-07', 100.0, 'MainBoard'),
    (IDX, '沪深300', 'INDX', 'XSHG', 'cn', '2005-04-08', '0000-00-00', 1.0, 'Index'),
    (HK, '港股测试', 'CS', 'XHKG', 'hk', '2000-01-03', '0000-00-00', 500.0, 'MainBoard'),
]

# Statements (announced): A's 2019Q3 on 2019-10-30 and 2019Q4 on 2020-01-07;
# B's 2019Q3 on 2019-10-25; a late-announced older report of A (2019Q2 on
# 2020-01-08) must not replace the newer one.
STATEMENTS = [
    (A, '2019-06-30', '2020-01-08', 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 0.0),
    (
        A,
        '2019-09-30',
        '2019-10-30',
        100.0,
        500.0,
        1000.0,
        110.0,
        700.0,
        50.0,
        80.0,
        150.0,
        0.5,
        0.25,
    ),
    (
        A,
        '2019-12-31',
        '2020-01-07',
        200.0,
        800.0,
        1200.0,
        220.0,
        900.0,
        40.0,
        60.0,
        260.0,
        1.0,
        0.5,
    ),
    (B, '2019-09-30', '2019-10-25', 30.0, 150.0, 300.0, 33.0, 100.0, 10.0, 20.0, 40.0, 0.1, -0.2),
]
STATEMENT_COLUMNS = (
    'order_book_id',
    'quarter_end',
    'announce_date',
    'net_profit_parent_company',
    'equity_parent_company',
    'revenue',
    'net_profit',
    'total_liabilities',
    'cash',
    'interest_bearing_debt',
    'ebit',
    'dividend_per_share',
    'inc_net_profit',
)

# Share counts: A 100 shares, 110 from 01-07 on; B 50 shares; C 1000 shares.
SHARES = [
    (A, '2020-01-02', 100.0, 100.0, 80.0, 80.0),
    (A, '2020-01-07', 110.0, 110.0, 90.0, 90.0),
    (B, '2020-01-03', 50.0, 50.0, 10.0, 10.0),
    (C, '2020-01-02', 1000.0, 1000.0, 1000.0, 1000.0),
]

INDEX_MEMBERS = [
    (IDX, '2020-01-02', A, 0.6),
    (IDX, '2020-01-02', C, 0.4),
    (IDX, '2020-01-07', A, 0.5),
    (IDX, '2020-01-07', B, 0.5),
]

# (source, id, start_date, version, first_industry_name, market, code)
INDUSTRIES = [
    ('citics_2019', A, '2020-01-02', 0, '银行', 'cn', 'CI005021'),
    ('citics_2019', A, '2020-01-07', 0, '非银行金融', 'cn', 'CI005022'),
    ('citics_2019', B, '2020-01-03', 0, '医药', 'cn', 'CI005018'),
    ('citics_2019', C, '2020-01-02', 0, '钢铁', 'cn', 'CI005003'),
    ('sws', A, '2013-01-04', 1, '金融服务', 'cn', '801190'),
    ('sws', A, '2015-01-05', 2, '银行', 'cn', '801780'),
    ('sws', A, '2021-08-02', 3, '银行', 'cn', '801780'),
    ('jy', A, '2020-01-02', 0, '银行', 'cn', 'JY01'),
    ('hsi', HK, '2020-01-02', 0, '金融', 'hk', 'HSI01'),
    ('citics_2019', HK, '2020-01-02', 0, '银行', 'hk', 'CI005021'),
]

ST_DAYS = [(C, '2020-01-02'), (C, '2020-01-03'), (C, '2020-01-06')]
SUSPENDED_DAYS = [(A, '2020-01-03')]

STYLE = [
    (A, '2020-01-02', 0.5, 1.1, 0.2, -0.3, 0.1, 0.7, -0.2, 0.3, 0.0, -1.0),
    (A, '2020-01-03', 0.5, 1.1, 0.2, -0.3, 0.1, 0.7, -0.2, 0.3, 0.0, -1.0),
    (B, '2020-01-03', -0.5, 0.9, -0.2, 0.3, -0.1, -0.7, 0.2, -0.3, 0.0, 1.0),
]


def build_tiny_store(path):
    con = duckdb.connect(path)
    try:
        schema.create(con)
        con.execute("INSERT INTO meta VALUES ('kind', 'imported'), ('data_end', '2020-01-08')")
        for d in CN_DAYS:
            con.execute("INSERT INTO calendar VALUES ('cn', ?)", [d])
        for d in HK_DAYS:
            con.execute("INSERT INTO calendar VALUES ('hk', ?)", [d])
        con.executemany('INSERT INTO instruments VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)', INSTRUMENTS)
        con.executemany('INSERT INTO bars VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)', BARS)
        con.executemany(
            'INSERT INTO statements (%s) VALUES (%s)'
            % (', '.join(STATEMENT_COLUMNS), ', '.join('?' * len(STATEMENT_COLUMNS))),
            STATEMENTS,
        )
        con.executemany('INSERT INTO shares VALUES (?, ?, ?, ?, ?, ?)', SHARES)
        con.executemany('INSERT INTO index_members VALUES (?, ?, ?, ?)', INDEX_MEMBERS)
        con.executemany(
            'INSERT INTO industries (source, order_book_id, start_date, version, '
            'first_industry_name, market, first_industry_code, index_name) '
            'VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
            [r + (r[4],) for r in INDUSTRIES],
        )
        con.executemany('INSERT INTO st_days VALUES (?, ?)', ST_DAYS)
        con.executemany('INSERT INTO suspended_days VALUES (?, ?)', SUSPENDED_DAYS)
        con.executemany(
            'INSERT INTO style_exposures VALUES (%s)' % ', '.join('?' * 13),
            [r + ('cn',) for r in STYLE],
        )
    finally:
        con.close()
    return path
