"""Cross-sectional node classes and the factories' checks."""

import doctest
import functools

import numpy as np
import pandas as pd
import pytest

from corvel import ombrix as om
from corvel.interface import AbstractFactor
from corvel.leaf import Factor


class Shifted(AbstractFactor):
    """A stand-in factor whose shift can change after construction."""

    def __init__(self, shift):
        self.value = shift

    @property
    def shift(self):
        return self.value

    @property
    def expr(self):
        return self

    @property
    def dependencies(self):
        return []

    def __repr__(self):
        return 'Shifted({})'.format(self.value)


def cummin(df, **kwargs):
    return df.cummin(axis=1, **kwargs)


def test_star_import_binds_exactly_the_factories():
    ns = {}
    exec('from corvel.ombrix import *', ns)
    names = sorted(k for k in ns if k != '__builtins__')
    assert names == sorted(
        [
            'RANK',
            'SCALE',
            'DEMEAN',
            'CS_ZSCORE',
            'QUANTILE',
            'TOP',
            'BOTTOM',
            'INDUSTRY_NEUTRALIZE',
            'CS_REGRESSION_RESIDUAL',
            'CS_FILLNA',
            'SYMMETRIC_ORTH',
        ]
    )
    assert om.__all__[0] == 'RANK' and om.__all__[-1] == 'SYMMETRIC_ORTH'


def test_classes_sit_on_the_factor_base_in_this_module():
    assert issubclass(om.UnaryOmbrixFactor, om.OmbrixFactor)
    assert issubclass(om.CombinedOmbrixFactor, om.OmbrixFactor)
    assert issubclass(om.OmbrixFactor, AbstractFactor)
    for obj in (
        om.OmbrixFactor,
        om.UnaryOmbrixFactor,
        om.CombinedOmbrixFactor,
        om.rank,
        om.RANK,
        om.symmetric_orth,
    ):
        assert obj.__module__ == 'corvel.ombrix'

    def members(cls):
        return [
            k
            for k in vars(cls)
            if k in ('__init__', '__repr__', '__hash__') or not k.startswith('_')
        ]

    assert members(om.OmbrixFactor) == [
        '__hash__',
        'execute',
        'sub_factors',
        'expr',
        'dependencies',
    ]
    assert members(om.UnaryOmbrixFactor) == [
        '__init__',
        '__repr__',
        'execute',
        'sub_factors',
        'shift',
    ]
    assert members(om.CombinedOmbrixFactor) == [
        '__init__',
        'shift',
        'sub_factors',
        'execute',
        '__repr__',
    ]


def test_nodes_hash_by_identity_and_list_themselves():
    f = Factor('close')
    a, b = om.RANK(f), om.RANK(f)
    assert hash(a) == id(a)
    assert len({a, b}) == 2 and len({a, a}) == 1
    assert a.expr is a
    deps = a.dependencies
    assert deps == [a] and deps is not a.dependencies


def test_unary_node_passes_frame_then_stored_arguments():
    calls = []

    def g(*args, **kwargs):
        calls.append((args, dict(kwargs)))
        kwargs['k'] = 'changed'
        return 'result'

    x = Shifted(2)
    node = om.UnaryOmbrixFactor(g, x, 1, 2, k=3)
    assert node.execute('frame') == 'result'
    assert calls == [(('frame', 1, 2), {'k': 3})]
    assert node._kwargs == {'k': 3}  # the callable got its own copy
    assert node.sub_factors == [x]
    x.value = 7
    assert node.shift == 7


def test_unary_repr_shows_function_name_and_factor_only():
    f = Factor('close')
    assert repr(om.UnaryOmbrixFactor(cummin, f)) == "Ombrix(cummin, Factor('close'))"
    assert repr(om.UnaryOmbrixFactor(cummin, f, 1, k=2)) == "Ombrix(cummin, Factor('close'))"
    assert repr(om.RANK(f)) == repr(om.RANK(f, method='dense'))
    with pytest.raises(AttributeError):
        repr(om.UnaryOmbrixFactor(functools.partial(cummin), f))


def test_combined_node_fixes_shift_at_construction():
    a, b = Shifted(1), Shifted(4)
    g = lambda *frames: frames  # noqa: E731
    node = om.CombinedOmbrixFactor(g, a, b)
    assert node.sub_factors == (a, b) and node.sub_factors is node._factors
    assert node.shift == 4
    b.value = 0
    assert node.shift == 4
    assert node.execute('fa', 'fb') == ('fa', 'fb')
    assert repr(node) == 'Ombrix({}, (Shifted(1), Shifted(0)))'.format(g)


def test_combined_node_without_factors_raises_after_storing_func():
    with pytest.raises(ValueError):
        om.CombinedOmbrixFactor(len)


def test_abstract_members_raise_not_implemented_without_message():
    class Bare(om.OmbrixFactor):
        pass

    node = Bare()
    with pytest.raises(NotImplementedError) as err:
        node.sub_factors
    assert err.value.args == ()
    with pytest.raises(NotImplementedError):
        node.execute(pd.DataFrame())


@pytest.mark.parametrize(
    'factory, args, kwargs, func, stored_args, stored_kwargs',
    [
        (om.RANK, (), {}, 'rank', (), {'method': 'average', 'ascending': True}),
        (om.RANK, ('min', False), {}, 'rank', (), {'method': 'min', 'ascending': False}),
        (om.SCALE, (), {}, 'scale', (), {'to': 1}),
        (om.SCALE, (), {'to': 0.5}, 'scale', (), {'to': 0.5}),
        (om.DEMEAN, (), {}, 'demean', (), {}),
        (om.CS_ZSCORE, (), {}, 'zscore', (), {}),
        (om.QUANTILE, (), {}, 'quantile', (), {'bins': 5, 'ascending': True}),
        (om.QUANTILE, (10, False), {}, 'quantile', (), {'bins': 10, 'ascending': False}),
        (om.TOP, (), {}, 'top', (), {'threshold': 50, 'pct': False}),
        (om.BOTTOM, (5, True), {}, 'bottom', (), {'threshold': 5, 'pct': True}),
        (om.INDUSTRY_NEUTRALIZE, (), {}, 'industry_neutralize', ('citics_2019',), {}),
        (om.CS_FILLNA, ('sws',), {}, 'fillna', ('sws',), {}),
    ],
)
def test_factories_bind_the_module_function_and_arguments(
    factory, args, kwargs, func, stored_args, stored_kwargs
):
    f = Factor('close')
    node = factory(f, *args, **kwargs)
    assert type(node) is om.UnaryOmbrixFactor
    assert node._func is getattr(om, func)
    assert node._factor is f
    assert node._args == stored_args
    assert node._kwargs == stored_kwargs
    assert type(node._kwargs) is dict


@pytest.mark.parametrize(
    'dtype', [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]
)
@pytest.mark.parametrize(
    'factory, keyword', [(om.QUANTILE, 'bins'), (om.TOP, 'threshold'), (om.BOTTOM, 'threshold')]
)
def test_integer_arguments_are_bound_as_python_ints(factory, keyword, dtype):
    node = factory(Factor('close'), **{keyword: dtype(7)})
    assert type(node._kwargs[keyword]) is int and node._kwargs[keyword] == 7
    # a fraction stays what it is; a truth value is no count and is refused
    assert factory(Factor('close'), **{keyword: 2.5})._kwargs[keyword] == 2.5
    with pytest.raises(ValueError, match=r'^{} must be .*, got {!r}$'.format(keyword, np.True_)):
        factory(Factor('close'), **{keyword: np.bool_(True)})


def test_factories_look_up_their_function_at_call_time(monkeypatch):
    seen = []

    def fake(df, **kwargs):
        seen.append(kwargs)
        return df

    monkeypatch.setattr(om, 'rank', fake)
    node = om.RANK(Factor('close'), 'first')
    assert node._func is fake
    node.execute('frame')
    assert seen == [{'method': 'first', 'ascending': True}]


@pytest.mark.parametrize(
    'call, exc, message',
    [
        (
            lambda f: om.RANK(f, 'First'),
            ValueError,
            'invalid method value(First), valid: first, min, max, average, dense',
        ),
        (
            lambda f: om.RANK(f, None),
            ValueError,
            'invalid method value(None), valid: first, min, max, average, dense',
        ),
        (
            lambda f: om.RANK(f, 'min', 1),
            ValueError,
            'invalid ascending value(1), should be True/False',
        ),
        (
            lambda f: om.RANK(f, 'min', np.bool_(True)),
            ValueError,
            'invalid ascending value(True), should be True/False',
        ),
        (
            lambda f: om.RANK(f, 'bad', 1),
            ValueError,
            'invalid method value(bad), valid: first, min, max, average, dense',
        ),
        (lambda f: om.SCALE(f, to=0), ValueError, 'scale target should be greater than 0'),
        (lambda f: om.SCALE(f, to=-1.5), ValueError, 'scale target should be greater than 0'),
        (lambda f: om.QUANTILE(f, bins=0), ValueError, 'bins should be greater than 0, got 0'),
        (lambda f: om.QUANTILE(f, bins=-3), ValueError, 'bins should be greater than 0, got -3'),
        (
            lambda f: om.CS_REGRESSION_RESIDUAL(f),
            ValueError,
            'CS_REGRESSION: at least one X required',
        ),
    ],
)
def test_factory_argument_errors(call, exc, message):
    with pytest.raises(exc) as err:
        call(Factor('close'))
    assert str(err.value) == message


def test_uncomparable_arguments_raise_the_comparison_error():
    with pytest.raises(TypeError):
        om.SCALE(Factor('close'), to='1')
    with pytest.raises(TypeError):
        om.QUANTILE(Factor('close'), bins='5')


def test_nan_scale_target_and_float_bins_are_accepted_at_construction():
    assert om.SCALE(Factor('close'), to=float('nan'))._kwargs['to'] != 0
    node = om.QUANTILE(Factor('close'), bins=2.5)
    with pytest.raises(TypeError):
        node.execute(pd.DataFrame([[1.0, 2.0]]))


SOURCE_REFUSED = (
    "source={} is not an industry classification: expect one of 'sws', 'citics', "
    "'citics_2019', 'jy'"
)


@pytest.mark.parametrize(
    'factory', [om.INDUSTRY_NEUTRALIZE, om.CS_FILLNA], ids=lambda f: f.__name__
)
@pytest.mark.parametrize('source', ['citic', 'CITICS', '', None, 2019])
def test_a_refused_source_is_named_with_the_accepted_ones(factory, source, capsys):
    with pytest.raises(AssertionError) as err:
        factory(Factor('close'), source)
    assert err.value.args == (SOURCE_REFUSED.format(repr(source)),)


def test_industry_factories_print_and_check_source(capsys):
    f = Factor('close')
    om.INDUSTRY_NEUTRALIZE(f)
    om.INDUSTRY_NEUTRALIZE(f, 'sws')
    assert capsys.readouterr().out == (
        '>>> industry nuetralize with source = citics_2019\n'
        '>>> industry nuetralize with source = sws\n'
    )
    with pytest.raises(AssertionError) as err:
        om.INDUSTRY_NEUTRALIZE(f, 'gildata')
    assert err.value.args == (SOURCE_REFUSED.format("'gildata'"),)
    assert capsys.readouterr().out == '>>> industry nuetralize with source = gildata\n'
    with pytest.raises(AssertionError):
        om.CS_FILLNA(f, 'gildata')
    assert capsys.readouterr().out == ''
    om.CS_FILLNA(f, 'jy')
    assert capsys.readouterr().out == ''


def test_regression_factory_binds_a_partial_with_add_const():
    y, x1, x2 = Factor('close'), Factor('open'), Factor('high')
    node = om.CS_REGRESSION_RESIDUAL(y, x1, x2, add_const=False)
    assert type(node) is om.CombinedOmbrixFactor
    assert node.sub_factors == (y, x1, x2)
    assert isinstance(node._func, functools.partial)
    assert node._func.func is om.regression and node._func.keywords == {'add_const': False}
    assert om.CS_REGRESSION_RESIDUAL(y, x1)._func.keywords == {'add_const': True}
    text = repr(node)
    assert text.startswith('Ombrix(functools.partial(') and 'regression' in text
    assert text.endswith("add_const=False), (Factor('close'), Factor('open'), Factor('high')))")
    # add_const is keyword-only: a third positional is taken as another regressor
    with pytest.raises(AttributeError):
        om.CS_REGRESSION_RESIDUAL(y, x1, True)


def test_combined_factories_execute_their_frame_function():
    rng = np.random.default_rng(0)
    frames = [pd.DataFrame(rng.normal(size=(4, 6))) for _ in range(3)]
    node = om.CS_REGRESSION_RESIDUAL(
        Factor('close'), Factor('open'), Factor('high'), add_const=False
    )
    pd.testing.assert_frame_equal(node.execute(*frames), om.regression(*frames, add_const=False))
    a, b, c = Shifted(1), Shifted(3), Shifted(2)
    orth = om.SYMMETRIC_ORTH(a, b, c)
    assert orth.sub_factors == (a, b, c) and orth.shift == 3
    assert orth._func is om.symmetric_orth
    pd.testing.assert_frame_equal(orth.execute(*frames), om.symmetric_orth(*frames))


def test_help_texts_are_present_where_users_read_them():
    for obj in (
        om.UnaryOmbrixFactor,
        om.CombinedOmbrixFactor,
        om.rank,
        om.RANK,
        om.scale,
        om.SCALE,
        om.quantile,
        om.TOP,
        om.bottom,
        om.industry_neutralize,
        om.INDUSTRY_NEUTRALIZE,
        om.fillna,
        om.CS_FILLNA,
        om.regression,
        om.CS_REGRESSION_RESIDUAL,
        om.SYMMETRIC_ORTH,
    ):
        doc = obj.__doc__
        assert doc and 'Parameters' in doc, obj
        assert not doc.startswith(obj.__name__ + '('), obj  # no generated signature
    assert om.OmbrixFactor.__doc__ == '基础截面因子抽象类'
    assert 'Returns' not in om.UnaryOmbrixFactor.__doc__


def test_source_check_is_skipped_when_assertions_are_disabled():
    import os
    import subprocess
    import sys

    code = (
        'from corvel import ombrix as om\n'
        'from corvel.leaf import Factor\n'
        "print(om.INDUSTRY_NEUTRALIZE(Factor('close'), 'gildata')._args)\n"
        "print(om.CS_FILLNA(Factor('close'), 'gildata')._args)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run(
        [sys.executable, '-O', '-c', code], capture_output=True, text=True, env=env, check=True
    )
    assert out.stdout.splitlines() == [
        '>>> industry nuetralize with source = gildata',
        "('gildata',)",
        "('gildata',)",
    ]


class _ShownOutput(doctest.OutputChecker):
    """An example that shows no output claims none: only what is shown is compared."""

    def check_output(self, want, got, optionflags):
        return not want or super().check_output(want, got, optionflags)


WITH_EXAMPLES = sorted(n for n in dir(om) if '>>>' in (getattr(om, n).__doc__ or ''))


@pytest.mark.parametrize('name', WITH_EXAMPLES)
def test_help_examples_show_what_they_print(name):
    assert {'UnaryOmbrixFactor', 'CS_REGRESSION_RESIDUAL'} <= set(WITH_EXAMPLES)
    example = doctest.DocTestParser().get_doctest(
        getattr(om, name).__doc__, {'Factor': Factor, **vars(om)}, name, None, 0
    )
    runner = doctest.DocTestRunner(checker=_ShownOutput(), verbose=False)
    report = []
    runner.run(example, out=report.append)
    assert runner.failures == 0, ''.join(report)
