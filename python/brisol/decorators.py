"""Memoisation with a time to live."""
import functools
import threading
import time


def _key(args, kwargs):
    parts = []
    for a in list(args) + sorted(kwargs.items()):
        try:
            hash(a)
            parts.append(a)
        except TypeError:
            parts.append(repr(a))
    return tuple(parts)


def ttl_cache(seconds):
    """Decorator factory: keep each result of the decorated function for
    ``seconds`` seconds per argument combination.

    Callers share the kept object, so they must not change it in place.
    ``wrapper.cache_clear()`` forgets everything."""
    if seconds < 0:
        raise ValueError('ttl_cache: seconds must be >= 0, got %r' % (seconds,))

    def decorate(func):
        cache = {}
        lock = threading.Lock()

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            key = _key(args, kwargs)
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
