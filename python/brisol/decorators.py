"""Memoisation with a time to live."""

import functools
import threading
import time
from collections.abc import Callable
from typing import ParamSpec, TypeVar

P = ParamSpec('P')
R = TypeVar('R')

_LIST, _DICT, _SET = object(), object(), object()  # markers no argument can equal


class _Unkeyable(Exception):
    pass


def _freeze(a):
    """A hashable stand-in for ``a`` that equals another's only when the values
    are equal; lists, tuples, dicts and sets are taken apart."""
    try:
        hash(a)
        return a
    except TypeError:
        pass
    if isinstance(a, (list, tuple)):
        return (_LIST, type(a)) + tuple(_freeze(x) for x in a)
    if isinstance(a, dict):
        try:
            items = sorted(a.items())
        except TypeError:
            raise _Unkeyable from None
        return (_DICT,) + tuple((k, _freeze(v)) for k, v in items)
    if isinstance(a, (set, frozenset)):
        return (_SET, frozenset(_freeze(x) for x in a))
    raise _Unkeyable  # frames, arrays, ...: no key can stand for them


def _key(args, kwargs):
    """The memo key of a call, or None when an argument cannot be keyed."""
    try:
        return (
            tuple(_freeze(a) for a in args),
            tuple((k, _freeze(v)) for k, v in sorted(kwargs.items())),
        )
    except _Unkeyable:
        return None


def ttl_cache(seconds: float) -> Callable[[Callable[P, R]], Callable[P, R]]:
    """Decorator factory: keep each result of the decorated function for
    ``seconds`` seconds per argument combination.

    Callers share the kept object, so they must not change it in place.  A
    call with an argument that cannot be compared by value (a frame, an
    array) is not memoised.  ``wrapper.cache_clear()`` forgets everything."""
    if seconds < 0:
        raise ValueError('ttl_cache: seconds must be >= 0, got %r' % (seconds,))

    def decorate(func):
        cache = {}
        lock = threading.Lock()

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            key = _key(args, kwargs)
            if key is None:
                return func(*args, **kwargs)
            now = time.monotonic()
            with lock:
                hit = cache.get(key)
                if hit is not None and now - hit[0] < seconds:
                    return hit[1]
            value = func(*args, **kwargs)
            with lock:
                cache[key] = (time.monotonic(), value)
            return value

        def cache_clear():
            with lock:
                cache.clear()

        wrapper.cache_clear = cache_clear
        return wrapper

    return decorate
