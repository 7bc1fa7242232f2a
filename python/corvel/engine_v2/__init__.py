"""The factor execution engine: ``execute_factor`` and its execution contexts.

The memory of freed results is kept for later results between calls of
``execute_factor`` (see ``set_result_reuse``); the environment variable
``CORVEL_KEEP_RESULTS=0`` (also ``false``, ``no``, ``off``), read when this
package is first imported, switches that off for the whole process.
"""

import logging
import os

from .fennox import execute_factor, result_reuse, set_result_reuse
from .halvern import CachedHalvern, ThreadingHalvern

__all__ = [
    'execute_factor',
    'CachedHalvern',
    'ThreadingHalvern',
    'set_result_reuse',
    'result_reuse',
]

# Values of CORVEL_KEEP_RESULTS that switch the kept memory off, and on.
_OFF = ('0', 'false', 'no', 'off')
_ON = ('', '1', 'true', 'yes', 'on')


def _reuse_from_environment():
    text = os.environ.get('CORVEL_KEEP_RESULTS')
    if text is None:
        return
    value = text.strip().lower()
    if value in _OFF:
        set_result_reuse(False)
    elif value not in _ON:
        logging.getLogger('corvel').warning(
            'corvel: CORVEL_KEEP_RESULTS=%r is not one of %s (off) or %s (on); '
            'the memory of freed results stays kept',
            text,
            list(_OFF),
            list(_ON[1:]),
        )


_reuse_from_environment()
