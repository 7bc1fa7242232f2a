"""The factor execution engine: ``execute_factor`` and its execution contexts."""

from .fennox import execute_factor
from .halvern import CachedHalvern, ThreadingHalvern

__all__ = ['execute_factor', 'CachedHalvern', 'ThreadingHalvern']
