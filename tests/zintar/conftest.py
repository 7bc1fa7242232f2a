"""The alpha library, imported once with its import output kept aside, and
helpers that walk factor trees."""

import contextlib
import io
import numbers

import pytest

from corvel.interface import AbstractFactor

_IMPORT_OUTPUT = io.StringIO()


def import_zintar():
    with contextlib.redirect_stdout(_IMPORT_OUTPUT):
        import corvel.zintar as zintar
    return zintar


@pytest.fixture(scope='session')
def zintar():
    return import_zintar()


def children(node):
    """The factor-valued and literal parts of a node, in attribute order."""
    out = []
    for value in vars(node).values():
        out.extend(_flatten(value))
    return out


def _flatten(value):
    if isinstance(value, (tuple, list)):
        for item in value:
            yield from _flatten(item)
    elif isinstance(value, dict):
        for item in value.values():
            yield from _flatten(item)
    else:
        yield value


def walk(root, stop=()):
    """Every distinct factor node reachable from root (root included), not
    descending into the objects of `stop` (which are not yielded either)."""
    stop_ids = {id(s) for s in stop}
    seen = set()
    todo = [root]
    while todo:
        node = todo.pop()
        if id(node) in seen or id(node) in stop_ids:
            continue
        seen.add(id(node))
        yield node
        todo.extend(c for c in children(node) if isinstance(c, AbstractFactor))


def literals(root, stop=()):
    """(type, value) of every number held by the nodes of root's tree."""
    out = []
    for node in walk(root, stop):
        for c in children(node):
            if isinstance(c, numbers.Number) and not isinstance(c, AbstractFactor):
                out.append((type(c), c))
    return out
