"""The factor execution engine: ``execute_factor`` and its execution contexts.

The memory of freed results is kept for later results between calls of
``execute_factor``; ``set_result_reuse(False)`` switches that off.
"""

from .fennox import execute_factor, result_reuse, set_result_reuse
from .halvern import CachedHalvern, ThreadingHalvern

__all__ = [
    'execute_factor',
    'CachedHalvern',
    'ThreadingHalvern',
    'set_result_reuse',
    'result_reuse',
]
