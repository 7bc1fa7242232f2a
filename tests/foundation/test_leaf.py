import importlib.machinery

import pytest

import corvel.leaf as leaf
from corvel.interface import LeafFactor
from corvel.leaf import Factor, Fundamentals, Pricing, _Factor

PRICING = ['open', 'close', 'high', 'low', 'volume', 'total_turnover']


def _attrs(cls):
    return [k for k in vars(cls) if not k.startswith('__')]


def test_is_a_compiled_extension_module():
    assert leaf.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_module_surface():
    assert leaf.__all__ == ['Pricing', 'Fundamentals', 'Factor']
    assert leaf.LeafFactor is LeafFactor
    assert _Factor.__bases__ == (LeafFactor,)
    assert type(_Factor) is type(LeafFactor)
    assert _Factor.__doc__ is None
    assert _Factor.__module__ == 'corvel.leaf'
    own = [
        k
        for k in vars(_Factor)
        if k in ('__init__', '__hash__', '__repr__', 'get_series', '__eq__')
    ]
    assert own == ['__init__', '__hash__', '__repr__', 'get_series', '__eq__']
    assert '基础叶子节点因子' in Factor.__doc__


def test_factory_returns_one_object_per_name():
    assert Factor('close') is Factor('close')
    assert Factor('close') is Pricing.close
    assert Fundamentals.market_cap is Factor('market_cap')
    assert Factor('close_unadjusted') is not Factor('close')
    assert not (Factor('close_unadjusted') == Factor('close'))


def test_catalogues_in_order():
    assert _attrs(Pricing) == PRICING
    names = _attrs(Fundamentals)
    assert len(names) == 301
    assert names[:4] == ['num_trades', 'pe_ratio', 'pb_ratio', 'market_cap']
    assert names[-1] == 'capital'
    assert names[148] == 'unrealised_investment_losses'
    assert names[225] == 'unrealised_investment_loss'
    for odd in [
        'devidend_receivable',
        'walfare_payable',
        'invesment_profit_to_profit_before_tax',
        'financial_asset_hold_to_maturity',
        'engineer_material',
    ]:
        assert getattr(Fundamentals, odd).name == odd
    for cls in (Pricing, Fundamentals):
        assert cls.__bases__ == (object,) and type(cls) is type and cls.__doc__ is None
    with pytest.raises(AttributeError):
        Pricing.close_unadjusted
    with pytest.raises(AttributeError):
        Pricing.num_trades
    assert list(leaf._factors)[:307] == PRICING + names


def test_catalogues_are_the_data_clients_names():
    # The leaf catalogue is compiled in, brisol's is its own: the same names.
    from brisol import catalog

    assert _attrs(Fundamentals) == list(catalog.FACTOR_NAMES)
    assert _attrs(Pricing) + ['num_trades'] == list(catalog.PRICE_FIELDS)


def test_equality_and_hash_by_name():
    fresh = _Factor('close')
    assert fresh is not Factor('close')
    assert fresh == Factor('close')
    assert fresh in {Factor('close')}
    assert hash(Factor('pe_ratio')) == hash('pe_ratio')
    for left, right in [(Factor('close'), 'close'), (Factor('close'), 3), (3, Factor('close'))]:
        result = left == right
        assert result is False


def test_subclass_counts_as_leaf_for_equality():
    class Sub(_Factor):
        pass

    assert Factor('close') == Sub('close')


def test_repr_shows_full_name():
    assert repr(Factor('close')) == "Factor('close')"
    assert repr(Factor('private.my_alpha')) == "Factor('private.my_alpha')"


def test_new_names_add_exactly_one_entry():
    before = len(leaf._factors)
    Factor('close')
    assert len(leaf._factors) == before
    Factor('test_only_field_xyz')
    assert len(leaf._factors) == before + 1
    with pytest.raises(TypeError):
        Factor(['a'])
    assert len(leaf._factors) == before + 1


def test_failed_creation_stores_nothing_and_keeps_context(monkeypatch):
    def broken(name):
        raise RuntimeError('cannot build')

    monkeypatch.setattr(leaf, '_Factor', broken)
    with pytest.raises(RuntimeError) as info:
        Factor('never_stored_field')
    assert isinstance(info.value.__context__, KeyError)
    assert 'never_stored_field' not in leaf._factors


def test_factory_reads_module_globals_at_call_time(monkeypatch):
    store = {}
    monkeypatch.setattr(leaf, '_factors', store)
    f = Factor('close')
    assert store == {'close': f}
    assert f is not Pricing.close


def test_leaf_node_protocol():
    c = Factor('close')
    assert c.expr is c and c.shift == 0
    assert list(c.dependencies) == []


def test_get_series_passes_four_positionals():
    calls = []

    class Source:
        def get_factor(self, *args, **kwargs):
            calls.append((args, kwargs))
            return 'result'

    assert Factor('close').get_series(Source(), '000001.XSHE', '20200110', 5) == 'result'
    assert calls == [(('000001.XSHE', 'close', '20200110', 5), {})]


def test_missing_name_attribute_raises():
    class Bare(_Factor):
        def __init__(self):
            pass

    with pytest.raises(AttributeError):
        repr(Bare())
    with pytest.raises(AttributeError):
        hash(Bare())
