"""The formula reader: Python's operator semantics and precedence over the
module namespace, literal types as written, and clear refusals."""

import builtins
import json
import subprocess
import sys
import textwrap

import pytest

from corvel.interface import BinaryCombinedFactor, DelayedFactor
from corvel.leaf import Pricing

CLOSE, OPEN, HIGH = Pricing.close, Pricing.open, Pricing.high


def shape(node):
    """(kernel name, operands...) of an arithmetic node, recursively; leaves
    and numbers stand for themselves, numbers with their type."""
    if isinstance(node, BinaryCombinedFactor):
        return (node.func.__name__,) + tuple(shape(a) for a in node.args)
    if isinstance(node, (int, float)):
        return (type(node).__name__, node)
    return node


@pytest.mark.parametrize(
    'text, expected',
    [
        ('(-1 * CLOSE)', ('mul', ('int', -1), CLOSE)),
        ('(CLOSE * -1)', ('mul', CLOSE, ('int', -1))),
        ('(0 - (1 * CLOSE))', ('sub', ('int', 0), ('mul', ('int', 1), CLOSE))),
        ('(0 < CLOSE)', ('gt', CLOSE, ('int', 0))),  # reflected comparison
        ('(1 / CLOSE)', ('div', ('int', 1), CLOSE)),
        ('(CLOSE / 2.0)', ('div', CLOSE, ('float', 2.0))),
        ('(CLOSE ** 0.5)', ('power', CLOSE, ('float', 0.5))),
        (
            '(((CLOSE - OPEN) == 1) | (OPEN < -0.05))',
            (
                'logical_or',
                ('eq', ('sub', CLOSE, OPEN), ('int', 1)),
                ('lt', OPEN, ('float', -0.05)),
            ),
        ),
        # precedence and associativity as in Python
        ('CLOSE + OPEN * 2', ('add', CLOSE, ('mul', OPEN, ('int', 2)))),
        ('CLOSE - OPEN - HIGH', ('sub', ('sub', CLOSE, OPEN), HIGH)),
        ('CLOSE / OPEN * HIGH', ('mul', ('div', CLOSE, OPEN), HIGH)),
        ('CLOSE ** 2 ** 3', ('power', CLOSE, ('int', 8))),
        ('CLOSE < OPEN | HIGH', ('lt', CLOSE, ('logical_or', OPEN, HIGH))),
        ('CLOSE ** -1', ('power', CLOSE, ('int', -1))),
        ('(CLOSE * 12345678901234567890123)', ('mul', CLOSE, ('int', 12345678901234567890123))),
        ('(CLOSE * 1e-3)', ('mul', CLOSE, ('float', 0.001))),
        ('(CLOSE * .5)', ('mul', CLOSE, ('float', 0.5))),
    ],
)
def test_operations(zintar, text, expected):
    assert shape(zintar._read(text)) == expected


def test_float_literal_is_the_nearest_double(zintar):
    node = zintar._read('(OPEN * 0.6818919999999999)')
    assert node.args[1] == 1 - 0.318108


def test_names_resolve_in_the_module_then_builtins(zintar, monkeypatch):
    assert zintar._read('CLOSE') is CLOSE
    assert zintar._read('max') is builtins.max
    assert zintar._read('Pricing.total_turnover') is Pricing.total_turnover
    monkeypatch.setattr(zintar, 'CLOSE', OPEN)
    assert zintar._read('CLOSE') is OPEN
    with pytest.raises(NameError, match="name 'NOPE' is not defined") as info:
        zintar._read('RANK(NOPE)')
    assert info.value.name == 'NOPE'


def test_calls_pass_positional_arguments_in_order(zintar):
    node = zintar._read('DELAY(CLOSE, 3)')
    assert isinstance(node, DelayedFactor) and node._n == 3 and node._factor is CLOSE
    node = zintar._read('CORRELATION(CLOSE, OPEN, 5,)')
    assert [repr(f) for f in node._factors] == ["Factor('close')", "Factor('open')"]


def test_errors_of_operators_propagate(zintar):
    with pytest.raises(ValueError, match='invalid method value'):
        zintar._read('RANK(CLOSE, CLOSE)')
    with pytest.raises(TypeError):
        zintar._read('CLOSE(1)')
    with pytest.raises(AttributeError):
        zintar._read('Pricing.nothing')


@pytest.mark.parametrize(
    'text, reason',
    [
        ('-CLOSE', 'minus sign only belongs to a number'),
        ('(- 1 * CLOSE)', 'minus sign only belongs to a number'),
        ('+CLOSE', "unary '\\+'"),
        ('-2 ** CLOSE', 'negative literal cannot be raised'),
        ('CLOSE <= 1', "unsupported operator '<='"),
        ('CLOSE > 1', "unsupported operator '>'"),
        ('CLOSE // 2', "unsupported operator '//'"),
        ('CLOSE & OPEN', "unsupported operator '&'"),
        ('CLOSE < OPEN < HIGH', 'chained comparisons'),
        ('RANK(factor=CLOSE)', 'keyword arguments'),
        ('(CLOSE', "unexpected end of formula, expected '\\)'"),
        ('CLOSE)', "unexpected '\\)'"),
        ('RANK(CLOSE OPEN)', "expected ',' or '\\)'"),
        ('05', 'leading zeros'),
        ('1abc', 'malformed number'),
        ('1e+', 'malformed exponent'),
        ('', 'unexpected end of formula'),
        ('CLOSE.', 'expected an attribute name'),
        ('1(2)', "unexpected '\\('"),
    ],
)
def test_malformed_formulas_are_refused(zintar, text, reason):
    with pytest.raises(SyntaxError, match=reason) as info:
        zintar._read(text)
    assert 'at column' in str(info.value)


def test_nothing_is_built_from_a_malformed_formula(zintar, capsys):
    with pytest.raises(SyntaxError):
        zintar._read('(INDUSTRY_NEUTRALIZE(CLOSE) + )')
    assert capsys.readouterr().out == ''


@pytest.mark.parametrize(
    'text, error, match',
    [
        # the interpreter's builtins are not formula names
        ('__import__(chr(111)+chr(115))', SyntaxError, "name '__import__' is not allowed"),
        ('open(chr(120))', NameError, "name 'open' is not defined"),
        ('globals()', NameError, "name 'globals' is not defined"),
        ('getattr(CLOSE, ALPHA_)', NameError, "name 'getattr' is not defined"),
        ('vars(RANK)', NameError, "name 'vars' is not defined"),
        ('eval', NameError, "name 'eval' is not defined"),
        ('breakpoint()', NameError, "name 'breakpoint' is not defined"),
        # special names of the module's own namespace
        ('__builtins__', SyntaxError, "name '__builtins__' is not allowed"),
        ('__loader__', SyntaxError, "name '__loader__' is not allowed"),
        # special, private and frame attributes
        ('(1).__class__', SyntaxError, "attribute '__class__' is not allowed"),
        ('CLOSE.__class__.__mro__', SyntaxError, "attribute '__class__' is not allowed"),
        ('Pricing.mro().pop().__subclasses__()', SyntaxError, "'__subclasses__' is not allowed"),
        ('max.__self__', SyntaxError, "attribute '__self__' is not allowed"),
        ('ADV.__globals__', SyntaxError, "attribute '__globals__' is not allowed"),
        ('CLOSE._factor', SyntaxError, "attribute '_factor' is not allowed"),
        ('ALPHAS.gi_frame', SyntaxError, "attribute 'gi_frame' is not allowed"),
        ('RANK(CLOSE).f_globals', SyntaxError, "attribute 'f_globals' is not allowed"),
    ],
)
def test_formulas_reach_nothing_beyond_the_namespace(zintar, text, error, match):
    with pytest.raises(error, match=match) as info:
        zintar._read(text)
    if error is SyntaxError:
        assert 'at column' in str(info.value)


@pytest.mark.parametrize(
    'text, char, code, column',
    [
        ('RANK(CLOSE\uff0c OPEN)', '\uff0c', 'U+FF0C', 11),  # a full-width comma
        ('RANK(\u00e9)', '\u00e9', 'U+00E9', 6),
        ('(CLOSE \u2212 OPEN)', '\u2212', 'U+2212', 8),  # a minus sign from a word processor
        ('CLOSE * 1\U0001d7d8', '\U0001d7d8', 'U+1D7D8', 10),  # outside the basic plane
    ],
)
def test_a_non_ascii_character_is_named_with_its_position(zintar, text, char, code, column):
    with pytest.raises(SyntaxError) as info:
        zintar._read(text)
    message = str(info.value)
    assert "non-ASCII character '{}' ({})".format(char, code) in message
    assert 'at column {}: {}'.format(column, text) in message


# --- formulas that would hang the process or take gigabytes --------------
#
# Each is read once in a child process under an address-space limit, so a
# formula let through fails its test instead of the run.

HOSTILE_CHILD = textwrap.dedent(
    r"""
    import contextlib, io, json, resource, sys

    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
    with contextlib.redirect_stdout(io.StringIO()):
        import corvel.zintar as zintar
    out = {}
    for text in json.loads(sys.argv[1]):
        try:
            value = zintar._read(text)
        except Exception as err:
            out[text] = [type(err).__name__, str(err)]
        else:
            out[text] = ['read', type(value).__name__]
    print(json.dumps(out))
    """
)

BIG_LITERAL = '(CLOSE * 1' + '0' * 309 + ')'
INT_BOUND = "is too large an int: a formula's ints stay below 2 ** 1024 (the float range)"
HOSTILE = [
    # text, the part named, its column, the reason
    ('pow(10, 10 ** 8)', 'pow(10, 10 ** 8)', 1, INT_BOUND),
    ('2 ** 2 ** 40', '2 ** 2 ** 40', 1, INT_BOUND),
    ('(CLOSE * 2 ** 1024)', '2 ** 1024', 10, INT_BOUND),
    ('(CLOSE - (2 ** 1000) * (2 ** 1000))', '(2 ** 1000) * (2 ** 1000)', 10, INT_BOUND),
    (BIG_LITERAL, '1' + '0' * 309, 10, INT_BOUND),
    ('round(5, 0 - 10 ** 6)', 'round(5, 0 - 10 ** 6)', 1, 'rounds to more than 1024 digits'),
    (
        'min(ALPHAS()) * 10 ** 8',
        'min(ALPHAS())',
        1,
        'is text (str): a formula computes with numbers and factors',
    ),
    ('CLOSE.name', 'CLOSE.name', 1, 'is text (str): a formula computes with numbers and factors'),
    (
        'Pricing.mro() * 10 ** 9',
        'Pricing.mro() * 10 ** 9',
        1,
        'repeats a list: a formula computes with numbers and factors',
    ),
    ('(1).to_bytes(10 ** 9)', '(1).to_bytes', 1, 'reads an attribute of a number'),
]
# Near the bounds, and ints a formula may well hold.
BOUNDED = [
    ('(CLOSE * 2 ** 1023)', 'BinaryCombinedFactor'),
    ('pow(3, 10 ** 8, 7)', 'int'),
    ('pow(2, 0 - 10 ** 8)', 'float'),
    ('round(5, 0 - 1024)', 'int'),
    ('(CLOSE * 1' + '0' * 307 + ')', 'BinaryCombinedFactor'),
]


@pytest.fixture(scope='module')
def read_in_child():
    texts = [case[0] for case in HOSTILE + BOUNDED]
    proc = subprocess.run(
        [sys.executable, '-c', HOSTILE_CHILD, json.dumps(texts)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout)


@pytest.mark.parametrize('text, part, column, reason', HOSTILE, ids=lambda v: str(v)[:40])
def test_a_formula_is_refused_before_it_takes_time_or_memory(
    read_in_child, text, part, column, reason
):
    kind, message = read_in_child[text]
    assert kind == 'SyntaxError'
    assert message == "formula: '{}' {} at column {}: {}".format(part, reason, column, text)


@pytest.mark.parametrize('text, kind', BOUNDED, ids=lambda v: str(v)[:40])
def test_ints_within_the_bounds_are_read(read_in_child, text, kind):
    assert read_in_child[text] == ['read', kind]
