"""Every public callable and class of corvel and brisol has a signature
(inspect.signature), and help() shows the calls without the binding
machinery (pybind11's function record)."""

import contextlib
import importlib
import inspect
import io
import pkgutil
import pydoc

import numpy as np
import pytest

import brisol
import corvel


def _module_names():
    names = []
    for package in (corvel, brisol):
        names.append(package.__name__)
        for info in pkgutil.walk_packages(package.__path__, package.__name__ + '.'):
            names.append(info.name)
    return sorted(names)


MODULES = _module_names()


def _import(name):
    # corvel.zintar prints a line per industry neutralisation it builds
    with contextlib.redirect_stdout(io.StringIO()):
        return importlib.import_module(name)


def _public(module):
    names = getattr(module, '__all__', None)
    if names is None:
        names = [n for n in vars(module) if not n.startswith('_')]
    for name in names:
        value = getattr(module, name)
        if inspect.ismodule(value) or not callable(value):
            continue
        if getattr(value, '__module__', None) != module.__name__ and module is not corvel:
            continue  # imported from elsewhere; checked where it is defined
        yield name, value


def _callables(module):
    for name, value in _public(module):
        yield name, value
        if inspect.isclass(value):
            for key, member in vars(value).items():
                if key.startswith('_') and key not in ('__init__', '__call__'):
                    continue
                if isinstance(member, property) or not (
                    callable(member) or isinstance(member, (classmethod, staticmethod))
                ):
                    continue
                yield '{}.{}'.format(name, key), getattr(value, key)


def test_the_modules_are_found():
    for name in ('corvel.rolling', 'corvel.engine_v2.fennox', 'corvel.analysis.sorvane'):
        assert name in MODULES


@pytest.mark.parametrize('module_name', MODULES)
def test_every_public_callable_has_a_signature(module_name):
    module = _import(module_name)
    missing = []
    for name, value in _callables(module):
        try:
            inspect.signature(value)
        except (TypeError, ValueError) as exc:
            missing.append('{}: {}'.format(name, exc))
    assert missing == []


@pytest.mark.parametrize(
    ('module_name', 'name', 'expected'),
    [
        ('corvel', 'MA', '(factor, window)'),
        ('corvel', 'RANK', "(factor, method='average', ascending=True)"),
        (
            'corvel',
            'execute_factor',
            '(factor, order_book_ids, start_date, end_date, universe=None, halvern_class=None, '
            "market='cn')",
        ),
        ('corvel.ombrix', 'CS_REGRESSION_RESIDUAL', '(Y, *args, add_const=True)'),
        ('corvel.analysis.sorvane', 'FactorSorvane', '()'),
        (
            'corvel.analysis.sorvane',
            'ICAnalysis',
            '(rank_ic=True, industry_classification=None, max_decay=None)',
        ),
        ('corvel.analysis.pelvorn', 'Pelvorn', '()'),
        ('corvel.analysis.tellurin', 'ProgressBar', '()'),
        (
            'corvel.engine_v2.halvern',
            'ThreadingHalvern',
            "(leaves, order_book_ids, start_date, end_date, universe=None, market='cn')",
        ),
        ('corvel.exception', 'InvalidArgument', '(*args: object)'),
    ],
)
def test_signatures_name_the_parameters(module_name, name, expected):
    assert str(inspect.signature(getattr(_import(module_name), name))) == expected


def test_methods_bind_their_first_parameter():
    from corvel.analysis.sorvane import FactorSorvane, Neutralization
    from corvel.engine_v2.halvern import CachedHalvern

    engine = FactorSorvane()
    assert str(inspect.signature(FactorSorvane.append)) == '(self, step)'
    assert str(inspect.signature(engine.append)) == '(step)'
    # a class method drops `cls`, keyword-only parameters stay so
    assert (
        str(inspect.signature(CachedHalvern.get)) == '(name, order_book_ids, index, *, market=None)'
    )
    # defaults are the objects themselves, also where no literal writes them
    prepare = inspect.signature(Neutralization.prepare_X).parameters['dtype']
    assert prepare.default is np.float64


def test_presented_functions_keep_their_identity_and_names():
    from corvel import rolling
    from corvel.analysis.sorvane import FactorSorvane
    from corvel.analysis.tellurin import FactorMerovin, draw_merovin

    assert rolling.SMA is rolling.MA and rolling.MA.__name__ == 'MA'
    assert rolling.MA.__qualname__ == 'MA' and rolling.MA.__module__ == 'corvel.rolling'
    assert FactorSorvane.append.__qualname__ == 'FactorSorvane.append'
    assert FactorSorvane.__init__.__name__ == '__init__'
    assert FactorMerovin.show is draw_merovin


@pytest.mark.parametrize('module_name', MODULES)
def test_help_shows_nothing_of_the_bindings(module_name):
    text = pydoc.render_doc(_import(module_name), renderer=pydoc.plaintext)
    assert 'pybind11' not in text
    assert 'compiled_' not in text.split('\n', 2)[2]  # the kind of object only in the title


def test_help_shows_each_call():
    from corvel.analysis.sorvane import FactorSorvane

    text = pydoc.render_doc(FactorSorvane, renderer=pydoc.plaintext)
    assert (
        'analysis(self, factor_data, returns, ascending=False, periods=1, '
        "keep_preprocess_result=False, market='cn')\n"
    ) in text
    assert '__init__(self)\n' in text
    text = pydoc.render_doc(corvel.MA, renderer=pydoc.plaintext)
    assert text.split('\n')[2] == 'MA(factor, window)'
