"""The factor execution engine: ``execute_factor`` and its execution contexts.

The memory of freed results is kept for later results between calls of
``execute_factor`` (see ``set_result_reuse``); the environment variable
``CORVEL_KEEP_RESULTS=0`` (also ``false``, ``no``, ``off``), read when this
package is first imported, switches that off for the whole process.
"""

from brisol.switches import switch_from_environment

from .fennox import execute_factor, result_reuse, set_result_reuse
from .halvern import CachedHalvern, ThreadingHalvern

__all__ = [
    'execute_factor',
    'CachedHalvern',
    'ThreadingHalvern',
    'set_result_reuse',
    'result_reuse',
]

switch_from_environment(
    'CORVEL_KEEP_RESULTS',
    lambda: set_result_reuse(False),
    'corvel',
    'the memory of freed results stays kept',
)
