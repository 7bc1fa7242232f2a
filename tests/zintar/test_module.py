"""The module frame of the alpha library: import output, namespace, ADV,
ALPHA_ and ALPHAS."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import corvel
from corvel import rolling
from corvel.leaf import Fundamentals, Pricing

LINE = '>>> industry nuetralize with source = citics_2019'
NEUTRALISED = [
    48,
    58,
    59,
    63,
    67,
    67,
    69,
    70,
    76,
    79,
    80,
    82,
    87,
    89,
    90,
    91,
    93,
    97,
    100,
    100,
    100,
]


def run_python(code):
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(corvel.__file__)))
    env = dict(os.environ)
    env['PYTHONPATH'] = os.pathsep.join([package_root] + [p for p in sys.path if p])
    done = subprocess.run(
        [sys.executable, '-c', textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_import_prints_one_line_per_neutralisation_while_building_its_alpha():
    # A spy on the package's INDUSTRY_NEUTRALIZE records the nodes it makes,
    # then each node is found in the alpha that holds it.
    out = run_python("""
        import json, sys
        import corvel
        from corvel.interface import AbstractFactor
        real, made = corvel.INDUSTRY_NEUTRALIZE, []
        def spy(*args):
            node = real(*args)
            made.append(node)
            return node
        corvel.INDUSTRY_NEUTRALIZE = spy
        import corvel.zintar as z
        corvel.INDUSTRY_NEUTRALIZE = real
        print("--- imported")
        import importlib
        again = importlib.import_module("corvel.zintar")
        import corvel.zintar
        print("--- again")
        def nodes(root):
            seen, todo = {}, [root]
            while todo:
                n = todo.pop()
                if id(n) in seen:
                    continue
                seen[id(n)] = n
                for v in vars(n).values():
                    for c in (v if isinstance(v, (list, tuple)) else [v]):
                        if isinstance(c, AbstractFactor):
                            todo.append(c)
            return seen
        owners = []
        for k in range(1, 102):
            held = nodes(z.ALPHA_(k))
            owners += [(j, k) for j, m in enumerate(made) if id(m) in held]
        inner_first = made[-2]._factor is made[-3]
        print(json.dumps({"owners": [k for _, k in sorted(owners)], "same": again is z,
                          "inner_first": inner_first}))
        """)
    lines = out.splitlines()
    assert lines[:21] == [LINE] * 21
    assert lines[21] == '--- imported' and lines[22] == '--- again'
    result = json.loads(lines[23])
    assert result['owners'] == NEUTRALISED
    assert result['same'] and result['inner_first']


def test_namespace_order(zintar):
    # __file__ is set by the import system: first, or last after a module
    # initialised in one phase (pybind11 2)
    names = [name for name in vars(zintar) if name != '__file__']
    while names[0].startswith('__') and names[0] != '__all__' and names[0] not in corvel.__all__:
        names.pop(0)
    alphas = ['alpha{:03}'.format(n) for n in range(1, 102)]
    assert names == (
        list(corvel.__all__)
        + ['__all__']
        + ['OPEN', 'CLOSE', 'LOW', 'HIGH', 'VOLUME', 'RETURNS', 'CAP', 'VWAP']
        + ['ADV', 'ALPHA_', 'ALPHAS']
        + alphas
        + ['_FORMULAS', '_read']
    )
    for name in corvel.__all__:
        assert getattr(zintar, name) is getattr(corvel, name)


def test_star_import_binds_the_two_lookups(zintar):
    assert zintar.__all__ == ['ALPHA_', 'ALPHAS']
    ns = {}
    exec('from corvel.zintar import *', ns)
    assert sorted(k for k in ns if k != '__builtins__') == ['ALPHAS', 'ALPHA_']
    assert ns['ALPHA_'] is zintar.ALPHA_


def test_base_fields(zintar):
    assert zintar.OPEN is Pricing.open and zintar.CLOSE is Pricing.close
    assert zintar.LOW is Pricing.low and zintar.HIGH is Pricing.high
    assert zintar.VOLUME is Pricing.volume and zintar.CAP is Fundamentals.market_cap
    assert (
        repr(zintar.RETURNS)
        == "((Factor('close') - REF(Factor('close'), 1)) / REF(Factor('close'), 1))"
    )
    assert repr(zintar.VWAP) == "(Factor('total_turnover') / Factor('volume'))"


@pytest.mark.parametrize(
    'n, expected',
    [
        (1, 'alpha001'),
        (101, 'alpha101'),
        (True, 'alpha001'),
        ('042', 'alpha042'),
        (0, None),
        (102, None),
        (-1, None),
        (1000, None),
    ],
)
def test_alpha_lookup(zintar, n, expected):
    got = zintar.ALPHA_(n)
    if expected is None:
        assert got is None
    else:
        assert got is getattr(zintar, expected)
    assert zintar.ALPHA_(n=n) is got


@pytest.mark.parametrize(
    'call',
    [
        lambda z: z.ALPHA_(None),
        lambda z: z.ALPHA_([]),
        lambda z: z.ALPHA_(),
        lambda z: z.ALPHA_(1, 2),
        lambda z: z.ALPHA_(m=1),
        lambda z: z.ADV(),
        lambda z: z.ADV(5, 6),
        lambda z: z.ADV(window=5),
        lambda z: z.ALPHAS(1),
        lambda z: z.ALPHAS(n=1),
    ],
    ids=[
        'alpha-none',
        'alpha-list',
        'alpha-no-arg',
        'alpha-two',
        'alpha-keyword',
        'adv-no-arg',
        'adv-two',
        'adv-keyword',
        'alphas-arg',
        'alphas-keyword',
    ],
)
def test_wrong_arguments_raise_type_error(zintar, call):
    with pytest.raises(TypeError):
        call(zintar)


def test_alpha_lookup_reads_the_namespace_at_call_time(zintar, monkeypatch):
    extra = object()
    monkeypatch.setattr(zintar, 'alpha102', extra, raising=False)
    monkeypatch.setattr(zintar, 'my_alpha_note', 'x', raising=False)
    assert zintar.ALPHA_(102) is extra
    keys = list(zintar.ALPHAS())
    assert keys[-2:] == ['WorldQuant_alpha102', 'WorldQuant_my_alpha_note']


def test_alphas(zintar):
    first, second = zintar.ALPHAS(), zintar.ALPHAS()
    assert first is not second and first == second
    assert list(first) == ['WorldQuant_alpha{:03}'.format(n) for n in range(1, 102)]
    assert all(v is zintar.ALPHA_(n) for n, v in enumerate(first.values(), 1))
    assert zintar.ADV not in first.values()
    first.clear()
    assert len(zintar.ALPHAS()) == 101


def test_alphas_refuses_a_namespace_that_changes_while_walked(zintar):
    class Growing(str):
        def __contains__(self, item):
            vars(zintar)['alpha_late'] = 1
            return False

    key = Growing('zz_growing')
    vars(zintar)[key] = 0
    try:
        with pytest.raises(RuntimeError, match='dictionary changed size during iteration'):
            zintar.ALPHAS()
    finally:
        vars(zintar).pop(key)
        vars(zintar).pop('alpha_late', None)


def test_adv(zintar, monkeypatch):
    a, b = zintar.ADV(20), zintar.ADV(n=20)
    assert a is not b
    for node in (a, b):
        assert type(node) is rolling.RollingWindowFactor
        assert node._func is rolling.ma and node._factor is zintar.VOLUME
        assert node._window == 20 and type(node._window) is int
    calls = []
    monkeypatch.setattr(zintar, 'MA', lambda f, n: calls.append((f, n)) or 'spied')
    monkeypatch.setattr(zintar, 'VOLUME', Pricing.close)
    assert zintar.ADV(7) == 'spied' and calls == [(Pricing.close, 7)]


def test_adv_passes_its_window_on_unchecked(zintar):
    with pytest.raises(ValueError, match='window'):
        zintar.ADV('x')


def test_functions_have_no_docstring(zintar):
    import inspect

    for func in (zintar.ADV, zintar.ALPHA_, zintar.ALPHAS):
        assert func.__doc__ is None
    assert str(inspect.signature(zintar.ALPHA_)) == '(n)'
    assert str(inspect.signature(zintar.ALPHAS)) == '()'


def test_formula_table_is_private_and_complete(zintar):
    names = [name for name, _ in zintar._FORMULAS]
    assert names[:8] == ['OPEN', 'CLOSE', 'LOW', 'HIGH', 'VOLUME', 'RETURNS', 'CAP', 'VWAP']
    assert names[8:] == ['alpha{:03}'.format(n) for n in range(1, 102)]
    assert all(isinstance(text, str) and text for _, text in zintar._FORMULAS)
