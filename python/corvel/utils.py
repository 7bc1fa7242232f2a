"""Tree and window utilities used by the operator modules and the engine."""

import importlib
import numbers

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from .interface import AbstractFactor, LeafFactor

__all__ = ['rolling_window', 'get_leaves', 'use_virel', 'is_ombrix', 'get_fixed_order_book_ids']

# Native entry points of kernels whose callables cannot carry attributes
# (builtin functions): callable -> capsule.  Filled by the extension modules.
_NATIVE_KERNELS = {}


def rolling_window(x, window):
    """The window matrix of a 1-D array: ``len(x) - window + 1`` rows, row ``j``
    being ``x[j:j + window]`` (oldest value first).  A read-only view: nothing
    is copied.  A series shorter than the window gives zero rows."""
    if isinstance(window, bool) or not isinstance(window, numbers.Integral):
        raise ValueError('window must be a positive integer, got {!r}'.format(window))
    window = int(window)
    if window < 1:
        raise ValueError('window must be a positive integer, got {!r}'.format(window))
    x = np.asarray(x)
    if x.ndim != 1:
        raise ValueError('rolling_window takes a 1-D array, got {} dimensions'.format(x.ndim))
    if len(x) < window:
        return np.empty((0, window), dtype=x.dtype)
    return sliding_window_view(x, window)


def _optional_class(module, name):
    try:
        return getattr(importlib.import_module(module), name)
    except ImportError:
        return None


def _fixed_class():
    return _optional_class('corvel.fix', 'FixedFactor')


def is_ombrix(node):
    """True for a cross-sectional node, evaluated frame-wise through
    ``sub_factors`` and ``execute``."""
    cls = _optional_class('corvel.ombrix', 'OmbrixFactor')
    return cls is not None and isinstance(node, cls)


def _walk(factor, visit_node, visit_func=None):
    """Visits every node that evaluating ``factor`` reaches, at any depth:
    leaves, cross-sectional nodes with their sub-factors, fixed nodes with
    their factor, and the nodes inside expression pairs."""
    fixed_cls = _fixed_class()
    seen = set()
    stack = [factor]
    while stack:
        item = stack.pop()
        if isinstance(item, tuple):
            if len(item) == 2:
                func, args = item
                if visit_func is not None:
                    visit_func(func)
                try:
                    stack.extend(reversed(list(args)))
                except TypeError:
                    pass
            continue
        if not isinstance(item, AbstractFactor):
            continue
        if id(item) in seen:
            continue
        seen.add(id(item))
        visit_node(item)
        if isinstance(item, LeafFactor):
            continue
        if is_ombrix(item):
            stack.extend(reversed(list(item.sub_factors)))
        elif fixed_cls is not None and isinstance(item, fixed_cls):
            stack.append(item.factor)
        else:
            expr = item.expr
            if expr is not item:
                stack.append(expr)


def get_leaves(factor):
    """Every leaf that evaluating ``factor`` reads from the context, at any
    depth (inside cross-sectional and fixed nodes too), each once, in the
    order first met."""
    found = {}

    def visit(node):
        if isinstance(node, LeafFactor) and node not in found:
            found[node] = None

    _walk(factor, visit)
    return list(found)


def use_virel(factor):
    """True when the tree runs a dynamic-moving-average kernel (a callable of
    ``corvel._virel`` or one marked ``use_virel = True``): such trees need a
    longer warm-up."""
    hit = []

    def visit_func(func):
        if (
            getattr(func, '__module__', None) == 'corvel._virel'
            or getattr(func, 'use_virel', False) is True
        ):
            hit.append(func)

    _walk(factor, lambda node: None, visit_func)
    return bool(hit)


def get_fixed_order_book_ids(factor, order_book_ids):
    """The instruments pinned by the tree's fixed nodes that are not already in
    ``order_book_ids``, each once, in the order first met."""
    fixed_cls = _fixed_class()
    if fixed_cls is None:
        return []
    requested = set(order_book_ids)
    found = []

    def visit(node):
        if isinstance(node, fixed_cls):
            oid = node.order_book_id
            if oid not in requested and oid not in found:
                found.append(oid)

    _walk(factor, visit)
    return found
