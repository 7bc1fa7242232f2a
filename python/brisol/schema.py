"""The store's schema: the tables of a brisol store (a DuckDB database file).

Forms used throughout: an id (``order_book_id``, ``index_id``) is text, an
A share's code and exchange such as ``000001.XSHE`` (Shenzhen) or
``600000.XSHG`` (Shanghai), a Hong Kong stock's such as ``00001.XHKG``; any
text serves, matched as given.  A date (of a DATE column, and the text
dates listed_date and de_listed_date) is written ``YYYY-MM-DD`` in a CSV file
and in a Parquet text column, in no other form; a Parquet date or timestamp
column is taken as it is, a timestamp with a time zone on its day in that
zone (whatever the machine's zone).  A market is ``'cn'`` or ``'hk'``.
Prices are in the market's currency per share (yuan, Hong Kong dollars),
volumes in shares, amounts in currency; ratios and growth rates are
fractions (0.1 for 10%).  An empty CSV field (a NULL) is a missing
value; numbers must be finite.

Tables, each column with its type; * marks the columns a file must give
(the others default to NULL, or to the default shown)::

    calendar          trading days of each market
      market* TEXT, date* DATE
    instruments       one row per stock or index; reads know only these ids
      order_book_id* TEXT, symbol TEXT, type* TEXT ('CS' stock, 'INDX' index),
      exchange TEXT ('XSHE', 'XSHG', 'XHKG'), market* TEXT,
      listed_date* TEXT 'YYYY-MM-DD' ('2999-12-31' not yet listed),
      de_listed_date* TEXT 'YYYY-MM-DD' ('0000-00-00' while listed),
      round_lot DOUBLE (shares), board_type TEXT
    bars              raw (unadjusted) daily bars, on the market's trading days
      order_book_id* TEXT, date* DATE, open, close, high, low DOUBLE (price),
      volume DOUBLE (shares; 0 on a suspended day), total_turnover DOUBLE
      (currency), num_trades DOUBLE, adj_factor DOUBLE (default 1.0: the
      cumulative post-adjustment factor; close * adj_factor is the
      post-adjusted close)
    shares            share counts, each row in force from its date on
      order_book_id* TEXT, date* DATE, total_shares, a_shares,
      circulating_a_shares, circulating_shares DOUBLE (shares)
    statements        quarterly reports, each counting from its announcement on
      order_book_id* TEXT, quarter_end* DATE, announce_date* DATE, one DOUBLE
      column per statement factor of brisol.catalog (flows over the trailing
      twelve months)
    index_members     the full member list of an index on each date it changes
      index_id* TEXT, date* DATE, order_book_id* TEXT, weight DOUBLE (the
      weights of one list sum to 1); a list holds until the next date
    industries        classification changes, each in force from start_date on
      source* TEXT ('citics_2019', 'citics', 'sws', 'jy', 'hsi'),
      order_book_id* TEXT, start_date* DATE, version INTEGER (default 0; the
      Shenwan edition 1, 2 or 3 for 'sws'), first_industry_name* TEXT,
      market TEXT (default 'cn'), first_industry_code TEXT,
      second_industry_name TEXT, second_industry_code TEXT, index_name TEXT
    st_days           days a stock is ST
      order_book_id* TEXT, date* DATE
    suspended_days    days a stock is suspended
      order_book_id* TEXT, date* DATE
    style_exposures   style exposures (cross-sectional z-scores) on trading days
      order_book_id* TEXT, date* DATE, size, beta, momentum,
      residual_volatility, non_linear_size, book_to_price, liquidity,
      earnings_yield, growth, leverage FLOAT, market TEXT (default 'cn')
    private_factors   factors stored by users (brisol.store_private_factor)
      name* TEXT, order_book_id* TEXT, date* DATE, value DOUBLE
    ex_factors        ex-dates of dividends and splits (kept, not read)
      order_book_id* TEXT, date* DATE, adj_factor_ratio DOUBLE
    meta              facts about the store
      key* TEXT, value TEXT ('data_end': the last day with data, default the
      last bar's day; 'kind': 'synthetic' for a market brisol built and
      extends)

What each kind of read needs (a row of bars, statements, shares, style
exposures, industries or private factors is read only for an id of the
instruments table, and the reads that walk the calendar use only the days
of its instrument's market in the calendar)::

    trading days (get_trading_dates, get_previous_trading_date, ...)
                                  calendar
    get_price                     calendar, instruments, bars
    get_factor                    calendar, instruments, bars (its days and
                                  close), statements, shares (valuations);
                                  private factors: private_factors
    get_instrument_industry       instruments, industries
    get_style_factor_exposure     instruments, style_exposures
    index_components, index_weights (an index universe)
                                  instruments (the index, type 'INDX'),
                                  index_members, calendar
    corvel's execute_factor       calendar, instruments, bars (and what
                                  get_factor needs for stored factors)
    corvel's factor_analysis      as execute_factor, and industries; st_days
                                  and suspended_days (empty: none), market
                                  caps and style_exposures to neutralise,
                                  index_members for a universe

The smallest store that execute_factor reads is one calendar, one
instruments and one bars file (the README shows one, see
:mod:`brisol.importer`).
"""

from typing import Any

VERSION = 1

_TABLES = {
    'meta': """
    key TEXT PRIMARY KEY,
    value TEXT""",
    'calendar': """
    market TEXT NOT NULL,
    date DATE NOT NULL""",
    'instruments': """
    order_book_id TEXT PRIMARY KEY,
    symbol TEXT,
    type TEXT NOT NULL,
    exchange TEXT,
    market TEXT NOT NULL,
    listed_date TEXT NOT NULL,
    de_listed_date TEXT NOT NULL,
    round_lot DOUBLE,
    board_type TEXT""",
    'bars': """
    order_book_id TEXT NOT NULL,
    date DATE NOT NULL,
    open DOUBLE,
    close DOUBLE,
    high DOUBLE,
    low DOUBLE,
    volume DOUBLE,
    total_turnover DOUBLE,
    num_trades DOUBLE,
    adj_factor DOUBLE NOT NULL DEFAULT 1.0""",
    'ex_factors': """
    order_book_id TEXT NOT NULL,
    date DATE NOT NULL,
    adj_factor_ratio DOUBLE""",
    'shares': """
    order_book_id TEXT NOT NULL,
    date DATE NOT NULL,
    total_shares DOUBLE,
    a_shares DOUBLE,
    circulating_a_shares DOUBLE,
    circulating_shares DOUBLE""",
    'statements': """
    order_book_id TEXT NOT NULL,
    quarter_end DATE NOT NULL,
    announce_date DATE NOT NULL,
    ebitda DOUBLE,
    invested_capital DOUBLE,
    fcff DOUBLE,
    fcfe DOUBLE,
    depreciation_and_amortization DOUBLE,
    adjusted_return_on_equity_average DOUBLE,
    annual_return_on_equity DOUBLE,
    annual_return_on_asset DOUBLE,
    annual_return_on_asset_net_profit DOUBLE,
    debt_to_equity_ratio DOUBLE,
    equity_to_debt_ratio DOUBLE,
    equity_to_interest_bearing_debt DOUBLE,
    inc_revenue DOUBLE,
    du_asset_turnover_ratio DOUBLE,
    earnings_per_share DOUBLE,
    fully_diluted_earnings_per_share DOUBLE,
    diluted_earnings_per_share DOUBLE,
    adjusted_earnings_per_share DOUBLE,
    adjusted_fully_diluted_earnings_per_share DOUBLE,
    adjusted_diluted_earnings_per_share DOUBLE,
    book_value_per_share DOUBLE,
    operating_cash_flow_per_share DOUBLE,
    operating_total_revenue_per_share DOUBLE,
    operating_revenue_per_share DOUBLE,
    capital_reserve_per_share DOUBLE,
    earned_reserve_per_share DOUBLE,
    undistributed_profit_per_share DOUBLE,
    retained_earnings_per_share DOUBLE,
    cash_flow_from_operations_per_share DOUBLE,
    ebit_per_share DOUBLE,
    free_cash_flow_company_per_share DOUBLE,
    free_cash_flow_equity_per_share DOUBLE,
    dividend_per_share DOUBLE,
    return_on_equity DOUBLE,
    return_on_equity_weighted_average DOUBLE,
    return_on_equity_diluted DOUBLE,
    adjusted_return_on_equity_weighted_average DOUBLE,
    adjusted_return_on_equity_diluted DOUBLE,
    return_on_asset DOUBLE,
    return_on_asset_net_profit DOUBLE,
    return_on_invested_capital DOUBLE,
    net_profit_margin DOUBLE,
    gross_profit_margin DOUBLE,
    cost_to_sales DOUBLE,
    net_profit_to_revenue DOUBLE,
    profit_from_operation_to_revenue DOUBLE,
    ebit_to_revenue DOUBLE,
    expense_to_revenue DOUBLE,
    operating_profit_to_profit_before_tax DOUBLE,
    invesment_profit_to_profit_before_tax DOUBLE,
    non_operating_profit_to_profit_before_tax DOUBLE,
    income_tax_to_profit_before_tax DOUBLE,
    adjusted_profit_to_total_profit DOUBLE,
    debt_to_asset_ratio DOUBLE,
    equity_multiplier DOUBLE,
    current_asset_to_total_asset DOUBLE,
    non_current_asset_to_total_asset DOUBLE,
    interest_bearing_debt_to_capital DOUBLE,
    current_debt_to_total_debt DOUBLE,
    non_current_debt_to_total_debt DOUBLE,
    current_ratio DOUBLE,
    quick_ratio DOUBLE,
    super_quick_ratio DOUBLE,
    ebit_to_debt DOUBLE,
    ocf_to_debt DOUBLE,
    ocf_to_interest_bearing_debt DOUBLE,
    ocf_to_current_ratio DOUBLE,
    ocf_to_net_debt DOUBLE,
    time_interest_earned_ratio DOUBLE,
    account_payable_turnover_rate DOUBLE,
    account_payable_turnover_days DOUBLE,
    account_receivable_turnover_days DOUBLE,
    inventory_turnover DOUBLE,
    account_receivable_turnover_rate DOUBLE,
    current_asset_turnover DOUBLE,
    fixed_asset_turnover DOUBLE,
    total_asset_turnover DOUBLE,
    inc_earnings_per_share DOUBLE,
    inc_diluted_earnings_per_share DOUBLE,
    inc_operating_revenue DOUBLE,
    inc_gross_profit DOUBLE,
    inc_profit_before_tax DOUBLE,
    inc_net_profit DOUBLE,
    inc_adjusted_net_profit DOUBLE,
    inc_cash_from_operations DOUBLE,
    inc_return_on_equity DOUBLE,
    inc_book_per_share DOUBLE,
    inc_total_asset DOUBLE,
    du_return_on_equity DOUBLE,
    du_equity_multiplier DOUBLE,
    du_profit_margin DOUBLE,
    du_return_on_sales DOUBLE,
    non_recurring_profit_and_loss DOUBLE,
    adjusted_net_profit DOUBLE,
    ebit DOUBLE,
    working_capital DOUBLE,
    net_working_capital DOUBLE,
    retained_earnings DOUBLE,
    interest_bearing_debt DOUBLE,
    net_debt DOUBLE,
    non_interest_bearing_current_debt DOUBLE,
    non_interest_bearing_non_current_debt DOUBLE,
    non_operating_net_profit DOUBLE,
    other_operating_income DOUBLE,
    inventory_shrinkage DOUBLE,
    operating_expense DOUBLE,
    investment_income DOUBLE,
    subsidy_income DOUBLE,
    pnl_adjustment DOUBLE,
    profit_from_ma DOUBLE,
    retained_profit_at_beginning DOUBLE,
    profit_available_for_distribution DOUBLE,
    statutory_welfare_reserve DOUBLE,
    staff_incentive_welfare_reserve DOUBLE,
    profit_available_for_owner_distribution DOUBLE,
    preferred_stock_dividends DOUBLE,
    ordinary_stock_dividends DOUBLE,
    revenue DOUBLE,
    operating_revenue DOUBLE,
    sales_discount DOUBLE,
    total_expense DOUBLE,
    cost_of_goods_sold DOUBLE,
    sales_tax DOUBLE,
    gross_profit DOUBLE,
    selling_expense DOUBLE,
    ga_expense DOUBLE,
    financing_expense DOUBLE,
    exchange_gains_or_losses DOUBLE,
    asset_depreciation DOUBLE,
    profit_from_operation DOUBLE,
    non_operating_revenue DOUBLE,
    non_operating_expense DOUBLE,
    disposal_loss_on_asset DOUBLE,
    profit_before_tax DOUBLE,
    income_tax DOUBLE,
    unrealised_investment_losses DOUBLE,
    income_tax_refund DOUBLE,
    net_profit DOUBLE,
    net_profit_parent_company DOUBLE,
    enterprise_expansion_reserve DOUBLE,
    other_surplus_reserve DOUBLE,
    basic_earnings_per_share DOUBLE,
    other_income DOUBLE,
    total_income DOUBLE,
    total_income_parent_company DOUBLE,
    total_income_minority DOUBLE,
    cash DOUBLE,
    financial_asset_held_for_trading DOUBLE,
    cash_equivalent DOUBLE,
    bill_receivable DOUBLE,
    devidend_receivable DOUBLE,
    interest_receivable DOUBLE,
    bad_debt_reserve DOUBLE,
    prepayment DOUBLE,
    subsidy_receivable DOUBLE,
    prepaid_tax DOUBLE,
    inventory DOUBLE,
    deferred_expense DOUBLE,
    contract_work DOUBLE,
    long_term_debt_due_one_year DOUBLE,
    non_current_debt_due_one_year DOUBLE,
    other_current_assets DOUBLE,
    current_assets DOUBLE,
    financial_asset_available_for_sale DOUBLE,
    financial_asset_hold_to_maturity DOUBLE,
    real_estate_investment DOUBLE,
    long_term_equity_investment DOUBLE,
    long_term_receivables DOUBLE,
    net_long_term_equity_investment DOUBLE,
    engineer_material DOUBLE,
    construction_in_progress DOUBLE,
    fixed_asset_to_be_disposed DOUBLE,
    capitalized_biological_assets DOUBLE,
    oil_and_gas_assets DOUBLE,
    intangible_assets DOUBLE,
    impairment_intangible_assets DOUBLE,
    goodwill DOUBLE,
    long_term_deferred_expenses DOUBLE,
    deferred_income_tax_assets DOUBLE,
    other_non_current_assets DOUBLE,
    non_current_assets DOUBLE,
    total_assets DOUBLE,
    short_term_loans DOUBLE,
    financial_liabilities DOUBLE,
    notes_payable DOUBLE,
    accts_payable DOUBLE,
    advance_from_customers DOUBLE,
    proxy_sale_revenue DOUBLE,
    payroll_payable DOUBLE,
    dividend_payable DOUBLE,
    tax_payable DOUBLE,
    interest_payable DOUBLE,
    other_fees_payable DOUBLE,
    other_payable DOUBLE,
    short_term_debt DOUBLE,
    accrued_expense DOUBLE,
    estimated_liabilities DOUBLE,
    deferred_income DOUBLE,
    other_current_liabilities DOUBLE,
    current_liabilities DOUBLE,
    long_term_loans DOUBLE,
    bond_payable DOUBLE,
    long_term_payable DOUBLE,
    grants_received DOUBLE,
    deferred_income_tax_liabilities DOUBLE,
    other_non_current_liabilities DOUBLE,
    non_current_liabilities DOUBLE,
    total_liabilities DOUBLE,
    paid_in_capital DOUBLE,
    investment_refund DOUBLE,
    capital_reserve DOUBLE,
    surplus_reserve DOUBLE,
    unrealised_investment_loss DOUBLE,
    undistributed_profit DOUBLE,
    equity_parent_company DOUBLE,
    total_equity DOUBLE,
    minority_interest DOUBLE,
    total_equity_and_liabilities DOUBLE,
    provision DOUBLE,
    deferred_revenue DOUBLE,
    current_investment DOUBLE,
    current_investment_reserve DOUBLE,
    net_current_investment DOUBLE,
    accts_receivable DOUBLE,
    other_accts_receivable DOUBLE,
    net_accts_receivable DOUBLE,
    other_receivables DOUBLE,
    inventory_depreciation_reserve DOUBLE,
    net_inventory DOUBLE,
    long_term_debt_investment DOUBLE,
    other_long_term_investment DOUBLE,
    long_term_investment DOUBLE,
    provision_long_term_investment DOUBLE,
    net_long_term_debt_investment DOUBLE,
    net_long_term_investment DOUBLE,
    cost_fixed_assets DOUBLE,
    accumulated_depreciation DOUBLE,
    net_val_fixed_assets DOUBLE,
    depreciation_reserve DOUBLE,
    net_fixed_assets DOUBLE,
    total_fixed_assets DOUBLE,
    deferred_charges DOUBLE,
    other_long_term_assets DOUBLE,
    total_intangible_and_other_assets DOUBLE,
    walfare_payable DOUBLE,
    internal_accts_payable DOUBLE,
    long_term_liabilities_due_one_year DOUBLE,
    housing_revolving_funds DOUBLE,
    other_long_term_liabilities DOUBLE,
    long_term_liabilities DOUBLE,
    statutory_reserve DOUBLE,
    rental_cash DOUBLE,
    refunds_of_vat DOUBLE,
    refunds_of_other_taxes DOUBLE,
    cash_paid_for_rental DOUBLE,
    cash_received_from_disposal_of_investment DOUBLE,
    cash_received_from_dividend DOUBLE,
    cash_received_from_interest DOUBLE,
    cash_paid_for_asset DOUBLE,
    cash_received_from_equity_investors DOUBLE,
    cash_received_from_debt_investors DOUBLE,
    cash_received_from_sales_of_goods DOUBLE,
    refunds_of_taxes DOUBLE,
    cash_from_other_operating_activities DOUBLE,
    cash_from_operating_activities DOUBLE,
    cash_paid_for_goods_and_services DOUBLE,
    cash_paid_for_employee DOUBLE,
    cash_paid_for_taxes DOUBLE,
    cash_paid_for_other_operation_activities DOUBLE,
    cash_paid_for_operation_activities DOUBLE,
    cash_flow_from_operating_activities DOUBLE,
    cash_received_from_disposal_of_asset DOUBLE,
    cash_received_from_other_investment_activities DOUBLE,
    cash_received_from_investment_activities DOUBLE,
    cash_paid_to_acquire_investment DOUBLE,
    cash_paid_for_other_investment_activities DOUBLE,
    cash_paid_for_investment_activities DOUBLE,
    cash_flow_from_investing_activities DOUBLE,
    cash_received_from_investors DOUBLE,
    cash_received_from_financial_institution_borrows DOUBLE,
    cash_received_from_other_financing_activities DOUBLE,
    cash_received_from_financing_activities DOUBLE,
    cash_paid_for_debt DOUBLE,
    cash_paid_for_dividend_and_interest DOUBLE,
    cash_paid_for_other_financing_activities DOUBLE,
    cash_paid_to_financing_activities DOUBLE,
    cash_flow_from_financing_activities DOUBLE,
    capital DOUBLE""",
    'private_factors': """
    name TEXT NOT NULL,
    order_book_id TEXT NOT NULL,
    date DATE NOT NULL,
    value DOUBLE""",
    'index_members': """
    index_id TEXT NOT NULL,
    date DATE NOT NULL,
    order_book_id TEXT NOT NULL,
    weight DOUBLE""",
    'industries': """
    source TEXT NOT NULL,
    order_book_id TEXT NOT NULL,
    start_date DATE NOT NULL,
    version INTEGER NOT NULL DEFAULT 0,
    first_industry_name TEXT NOT NULL,
    market TEXT NOT NULL DEFAULT 'cn',
    first_industry_code TEXT,
    second_industry_name TEXT,
    second_industry_code TEXT,
    index_name TEXT""",
    'st_days': """
    order_book_id TEXT NOT NULL,
    date DATE NOT NULL""",
    'suspended_days': """
    order_book_id TEXT NOT NULL,
    date DATE NOT NULL""",
    'style_exposures': """
    order_book_id TEXT NOT NULL,
    date DATE NOT NULL,
    size FLOAT,
    beta FLOAT,
    momentum FLOAT,
    residual_volatility FLOAT,
    non_linear_size FLOAT,
    book_to_price FLOAT,
    liquidity FLOAT,
    earnings_yield FLOAT,
    growth FLOAT,
    leverage FLOAT,
    market TEXT NOT NULL DEFAULT 'cn'""",
}

TABLES = tuple(_TABLES)


def column_types(table: str) -> dict[str, str]:
    """{column name: SQL type} of ``table``, in order."""
    out = {}
    for line in _TABLES[table].strip().splitlines():
        name, kind = line.strip().rstrip(',').split()[:2]
        out[name] = kind
    return out


def columns(table: str) -> list[str]:
    """Column names of ``table`` in order."""
    return list(column_types(table))


def required(table: str) -> list[str]:
    """The columns of ``table`` a file must give (NOT NULL without a default)."""
    out = []
    for line in _TABLES[table].strip().splitlines():
        words = line.strip().rstrip(',').split()
        text = ' '.join(words).upper()
        if ('NOT NULL' in text or 'PRIMARY KEY' in text) and 'DEFAULT' not in text:
            out.append(words[0])
    return out


def not_null(table: str) -> list[str]:
    """The columns of ``table`` that take no NULL (NOT NULL, with or without a
    default, and the primary key)."""
    out = []
    for line in _TABLES[table].strip().splitlines():
        words = line.strip().rstrip(',').split()
        text = ' '.join(words).upper()
        if 'NOT NULL' in text or 'PRIMARY KEY' in text:
            out.append(words[0])
    return out


def primary_key(table: str) -> list[str]:
    """The primary key columns of ``table`` (none for most tables: their keys
    are checked by the importer)."""
    return [
        line.split()[0]
        for line in _TABLES[table].strip().splitlines()
        if 'PRIMARY KEY' in line.upper()
    ]


def defaults(table: str) -> dict[str, str]:
    """{column: its default as SQL} of the columns of ``table`` that have one."""
    out = {}
    for line in _TABLES[table].strip().splitlines():
        words = line.strip().rstrip(',').split()
        upper = [w.upper() for w in words]
        if 'DEFAULT' in upper:
            out[words[0]] = words[upper.index('DEFAULT') + 1]
    return out


# The instruments of a market not delisted have this de_listed_date.
NOT_DELISTED = '0000-00-00'

# Columns of dates kept as text 'YYYY-MM-DD', with the texts each takes
# besides dates and what they mean.
_TEXT_DATES = {
    'instruments': {'listed_date': {}, 'de_listed_date': {NOT_DELISTED: 'not delisted'}},
}


def text_dates(table: str) -> dict[str, dict[str, str]]:
    """{column: {text: meaning}} of the columns of ``table`` that hold dates as
    text 'YYYY-MM-DD', with the texts each takes besides dates."""
    return {c: dict(texts) for c, texts in _TEXT_DATES.get(table, {}).items()}


def create(con: Any) -> None:
    """Create every table (empty) on the DuckDB connection ``con``."""
    for name, body in _TABLES.items():
        con.execute('CREATE TABLE IF NOT EXISTS %s (%s)' % (name, body))
