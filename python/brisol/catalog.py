"""Names the client knows: price fields, financial factor names, style factors,
industry sources and the industry names of each source."""

PRICE_FIELDS = ('open', 'close', 'high', 'low', 'volume', 'total_turnover', 'num_trades')
ADJUST_TYPES = ('post', 'post_volume', 'none')
MARKETS = ('cn', 'hk')

# Financial and valuation factor names served by get_factor, in catalogue order.
FACTOR_NAMES = (
    'num_trades', 'pe_ratio', 'pb_ratio', 'market_cap', 'a_share_market_val',
    'a_share_market_val_2', 'ev', 'ev_2', 'ev_to_ebit', 'dividend_yield', 'pe_ratio_1',
    'peg_ratio', 'ps_ratio', 'ebitda', 'invested_capital', 'fcff', 'fcfe',
    'depreciation_and_amortization', 'adjusted_return_on_equity_average',
    'annual_return_on_equity', 'annual_return_on_asset', 'annual_return_on_asset_net_profit',
    'debt_to_equity_ratio', 'equity_to_debt_ratio', 'equity_to_interest_bearing_debt',
    'inc_revenue', 'du_asset_turnover_ratio', 'earnings_per_share',
    'fully_diluted_earnings_per_share', 'diluted_earnings_per_share',
    'adjusted_earnings_per_share', 'adjusted_fully_diluted_earnings_per_share',
    'adjusted_diluted_earnings_per_share', 'book_value_per_share',
    'operating_cash_flow_per_share', 'operating_total_revenue_per_share',
    'operating_revenue_per_share', 'capital_reserve_per_share', 'earned_reserve_per_share',
    'undistributed_profit_per_share', 'retained_earnings_per_share',
    'cash_flow_from_operations_per_share', 'ebit_per_share',
    'free_cash_flow_company_per_share', 'free_cash_flow_equity_per_share',
    'dividend_per_share', 'return_on_equity', 'return_on_equity_weighted_average',
    'return_on_equity_diluted', 'adjusted_return_on_equity_weighted_average',
    'adjusted_return_on_equity_diluted', 'return_on_asset', 'return_on_asset_net_profit',
    'return_on_invested_capital', 'net_profit_margin', 'gross_profit_margin', 'cost_to_sales',
    'net_profit_to_revenue', 'profit_from_operation_to_revenue', 'ebit_to_revenue',
    'expense_to_revenue', 'operating_profit_to_profit_before_tax',
    'invesment_profit_to_profit_before_tax', 'non_operating_profit_to_profit_before_tax',
    'income_tax_to_profit_before_tax', 'adjusted_profit_to_total_profit',
    'debt_to_asset_ratio', 'equity_multiplier', 'current_asset_to_total_asset',
    'non_current_asset_to_total_asset', 'interest_bearing_debt_to_capital',
    'current_debt_to_total_debt', 'non_current_debt_to_total_debt', 'current_ratio',
    'quick_ratio', 'super_quick_ratio', 'ebit_to_debt', 'ocf_to_debt',
    'ocf_to_interest_bearing_debt', 'ocf_to_current_ratio', 'ocf_to_net_debt',
    'time_interest_earned_ratio', 'account_payable_turnover_rate',
    'account_payable_turnover_days', 'account_receivable_turnover_days', 'inventory_turnover',
    'account_receivable_turnover_rate', 'current_asset_turnover', 'fixed_asset_turnover',
    'total_asset_turnover', 'inc_earnings_per_share', 'inc_diluted_earnings_per_share',
    'inc_operating_revenue', 'inc_gross_profit', 'inc_profit_before_tax', 'inc_net_profit',
    'inc_adjusted_net_profit', 'inc_cash_from_operations', 'inc_return_on_equity',
    'inc_book_per_share', 'inc_total_asset', 'du_return_on_equity', 'du_equity_multiplier',
    'du_profit_margin', 'du_return_on_sales', 'non_recurring_profit_and_loss',
    'adjusted_net_profit', 'ebit', 'working_capital', 'net_working_capital',
    'retained_earnings', 'interest_bearing_debt', 'net_debt',
    'non_interest_bearing_current_debt', 'non_interest_bearing_non_current_debt',
    'non_operating_net_profit', 'other_operating_income', 'inventory_shrinkage',
    'operating_expense', 'investment_income', 'subsidy_income', 'pnl_adjustment',
    'profit_from_ma', 'retained_profit_at_beginning', 'profit_available_for_distribution',
    'statutory_welfare_reserve', 'staff_incentive_welfare_reserve',
    'profit_available_for_owner_distribution', 'preferred_stock_dividends',
    'ordinary_stock_dividends', 'revenue', 'operating_revenue', 'sales_discount',
    'total_expense', 'cost_of_goods_sold', 'sales_tax', 'gross_profit', 'selling_expense',
    'ga_expense', 'financing_expense', 'exchange_gains_or_losses', 'asset_depreciation',
    'profit_from_operation', 'non_operating_revenue', 'non_operating_expense',
    'disposal_loss_on_asset', 'profit_before_tax', 'income_tax',
    'unrealised_investment_losses', 'income_tax_refund', 'net_profit',
    'net_profit_parent_company', 'enterprise_expansion_reserve', 'other_surplus_reserve',
    'basic_earnings_per_share', 'other_income', 'total_income', 'total_income_parent_company',
    'total_income_minority', 'cash', 'financial_asset_held_for_trading', 'cash_equivalent',
    'bill_receivable', 'devidend_receivable', 'interest_receivable', 'bad_debt_reserve',
    'prepayment', 'subsidy_receivable', 'prepaid_tax', 'inventory', 'deferred_expense',
    'contract_work', 'long_term_debt_due_one_year', 'non_current_debt_due_one_year',
    'other_current_assets', 'current_assets', 'financial_asset_available_for_sale',
    'financial_asset_hold_to_maturity', 'real_estate_investment',
    'long_term_equity_investment', 'long_term_receivables', 'net_long_term_equity_investment',
    'engineer_material', 'construction_in_progress', 'fixed_asset_to_be_disposed',
    'capitalized_biological_assets', 'oil_and_gas_assets', 'intangible_assets',
    'impairment_intangible_assets', 'goodwill', 'long_term_deferred_expenses',
    'deferred_income_tax_assets', 'other_non_current_assets', 'non_current_assets',
    'total_assets', 'short_term_loans', 'financial_liabilities', 'notes_payable',
    'accts_payable', 'advance_from_customers', 'proxy_sale_revenue', 'payroll_payable',
    'dividend_payable', 'tax_payable', 'interest_payable', 'other_fees_payable',
    'other_payable', 'short_term_debt', 'accrued_expense', 'estimated_liabilities',
    'deferred_income', 'other_current_liabilities', 'current_liabilities', 'long_term_loans',
    'bond_payable', 'long_term_payable', 'grants_received', 'deferred_income_tax_liabilities',
    'other_non_current_liabilities', 'non_current_liabilities', 'total_liabilities',
    'paid_in_capital', 'investment_refund', 'capital_reserve', 'surplus_reserve',
    'unrealised_investment_loss', 'undistributed_profit', 'equity_parent_company',
    'total_equity', 'minority_interest', 'total_equity_and_liabilities', 'provision',
    'deferred_revenue', 'current_investment', 'current_investment_reserve',
    'net_current_investment', 'accts_receivable', 'other_accts_receivable',
    'net_accts_receivable', 'other_receivables', 'inventory_depreciation_reserve',
    'net_inventory', 'long_term_debt_investment', 'other_long_term_investment',
    'long_term_investment', 'provision_long_term_investment', 'net_long_term_debt_investment',
    'net_long_term_investment', 'cost_fixed_assets', 'accumulated_depreciation',
    'net_val_fixed_assets', 'depreciation_reserve', 'net_fixed_assets', 'total_fixed_assets',
    'deferred_charges', 'other_long_term_assets', 'total_intangible_and_other_assets',
    'walfare_payable', 'internal_accts_payable', 'long_term_liabilities_due_one_year',
    'housing_revolving_funds', 'other_long_term_liabilities', 'long_term_liabilities',
    'statutory_reserve', 'rental_cash', 'refunds_of_vat', 'refunds_of_other_taxes',
    'cash_paid_for_rental', 'cash_received_from_disposal_of_investment',
    'cash_received_from_dividend', 'cash_received_from_interest', 'cash_paid_for_asset',
    'cash_received_from_equity_investors', 'cash_received_from_debt_investors',
    'cash_received_from_sales_of_goods', 'refunds_of_taxes',
    'cash_from_other_operating_activities', 'cash_from_operating_activities',
    'cash_paid_for_goods_and_services', 'cash_paid_for_employee', 'cash_paid_for_taxes',
    'cash_paid_for_other_operation_activities', 'cash_paid_for_operation_activities',
    'cash_flow_from_operating_activities', 'cash_received_from_disposal_of_asset',
    'cash_received_from_other_investment_activities',
    'cash_received_from_investment_activities', 'cash_paid_to_acquire_investment',
    'cash_paid_for_other_investment_activities', 'cash_paid_for_investment_activities',
    'cash_flow_from_investing_activities', 'cash_received_from_investors',
    'cash_received_from_financial_institution_borrows',
    'cash_received_from_other_financing_activities', 'cash_received_from_financing_activities',
    'cash_paid_for_debt', 'cash_paid_for_dividend_and_interest',
    'cash_paid_for_other_financing_activities', 'cash_paid_to_financing_activities',
    'cash_flow_from_financing_activities', 'capital',
)
FACTOR_SET = frozenset(FACTOR_NAMES)

# Factors computed every day from prices, shares and the latest statements.
DAILY_FACTORS = (
    'num_trades', 'pe_ratio', 'pb_ratio', 'market_cap', 'a_share_market_val',
    'a_share_market_val_2', 'ev', 'ev_2', 'ev_to_ebit', 'dividend_yield',
    'pe_ratio_1', 'peg_ratio', 'ps_ratio',
)
# Everything else comes from the statements, as of their announcement date.
STATEMENT_FACTORS = tuple(n for n in FACTOR_NAMES if n not in DAILY_FACTORS)

STYLE_FACTORS = (
    'size', 'beta', 'momentum', 'residual_volatility', 'non_linear_size',
    'book_to_price', 'liquidity', 'earnings_yield', 'growth', 'leverage',
)

# Latent sectors of the synthetic market and the name each classification
# gives them: one row per sector, one column per classification.
SECTOR_NAMES = (
    # citics_2019, citics, sws edition 1, sws edition 2, sws edition 3, jy, hsi
    ('银行', '银行', '金融服务', '银行', '银行', '银行', '金融'),
    ('非银行金融', '非银行金融', '金融服务', '非银金融', '非银金融', '非银行金融', '金融'),
    ('房地产', '房地产', '房地产', '房地产', '房地产', '房地产', '地产建筑'),
    ('医药', '医药', '医药生物', '医药生物', '医药生物', '医药生物', '医疗保健'),
    ('食品饮料', '食品饮料', '食品饮料', '食品饮料', '食品饮料', '食品饮料', '必需性消费'),
    ('电子', '电子元器件', '电子', '电子', '电子', '电子', '资讯科技'),
    ('计算机', '计算机', '信息服务', '计算机', '计算机', '计算机', '资讯科技'),
    ('通信', '通信', '信息设备', '通信', '通信', '通信', '电讯'),
    ('传媒', '传媒', '信息服务', '传媒', '传媒', '文化传媒', '非必需性消费'),
    ('汽车', '汽车', '交运设备', '汽车', '汽车', '汽车', '非必需性消费'),
    ('家电', '家电', '家用电器', '家用电器', '家用电器', '家用电器', '非必需性消费'),
    ('电力设备及新能源', '电力设备', '电气设备', '电气设备', '电力设备', '电力设备', '工业'),
    ('机械', '机械', '机械设备', '机械设备', '机械设备', '机械设备', '工业'),
    ('国防军工', '国防军工', '交运设备', '国防军工', '国防军工', '国防军工', '工业'),
    ('基础化工', '基础化工', '化工', '化工', '基础化工', '化工', '原材料'),
    ('石油石化', '石油石化', '采掘', '采掘', '石油石化', '石油石化', '能源'),
    ('煤炭', '煤炭', '采掘', '采掘', '煤炭', '煤炭', '能源'),
    ('有色金属', '有色金属', '有色金属', '有色金属', '有色金属', '有色金属', '原材料'),
    ('钢铁', '钢铁', '黑色金属', '钢铁', '钢铁', '钢铁', '原材料'),
    ('建材', '建材', '建筑建材', '建筑材料', '建筑材料', '建筑材料', '地产建筑'),
    ('建筑', '建筑', '建筑建材', '建筑装饰', '建筑装饰', '建筑装饰', '地产建筑'),
    ('交通运输', '交通运输', '交通运输', '交通运输', '交通运输', '交通运输', '工业'),
    ('电力及公用事业', '电力及公用事业', '公用事业', '公用事业', '公用事业', '公用事业', '公用事业'),
    ('轻工制造', '轻工制造', '轻工制造', '轻工制造', '轻工制造', '轻工制造', '非必需性消费'),
    ('纺织服装', '纺织服装', '纺织服装', '纺织服装', '纺织服饰', '纺织服装', '非必需性消费'),
    ('商贸零售', '商贸零售', '商业贸易', '商业贸易', '商贸零售', '商贸零售', '必需性消费'),
    ('消费者服务', '餐饮旅游', '餐饮旅游', '休闲服务', '社会服务', '休闲服务', '非必需性消费'),
    ('农林牧渔', '农林牧渔', '农林牧渔', '农林牧渔', '农林牧渔', '农林牧渔', '必需性消费'),
    ('综合', '综合', '综合', '综合', '综合', '综合', '综合企业'),
    ('综合金融', '非银行金融', '金融服务', '非银金融', '非银金融', '非银行金融', '金融'),
)
(CITICS_2019, CITICS, SWS_V1, SWS_V2, SWS_V3, JY, HSI) = zip(*SECTOR_NAMES)
N_SECTORS = len(CITICS_2019)

# source -> (names per latent sector); 'sws' picks its edition by date.
INDUSTRY_SOURCES = ('citics_2019', 'citics', 'sws', 'jy', 'hsi')
SOURCE_ALIASES = {'gildata': 'jy', 'citics2019': 'citics_2019', 'shenwan': 'sws'}

# Shenwan edition boundaries: edition 1 up to 2014-01-01, 2 up to 2021-07-31, 3 after.
SWS_V2_FROM = '2014-01-02'
SWS_V3_FROM = '2021-08-02'
