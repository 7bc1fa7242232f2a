"""On/off switches read from the environment when a module is first imported.

A switch is on unless its variable says off: ``0``, ``false``, ``no`` or
``off`` (any case, blanks around ignored); ``''``, ``1``, ``true``, ``yes``
and ``on`` leave it on; any other value is reported as a warning and leaves
it on.
"""

import logging
import os
from collections.abc import Callable

OFF = ('0', 'false', 'no', 'off')
ON = ('', '1', 'true', 'yes', 'on')


def switch_from_environment(
    variable: str, switch_off: Callable[[], object], logger: str, kept: str
) -> None:
    """Calls ``switch_off()`` when the environment variable ``variable`` says
    off; warns through the logger named ``logger`` when it says neither,
    naming what stays on (``kept``)."""
    text = os.environ.get(variable)
    if text is None:
        return
    value = text.strip().lower()
    if value in OFF:
        switch_off()
    elif value not in ON:
        logging.getLogger(logger).warning(
            '%s: %s=%r is not one of %s (off) or %s (on); %s',
            logger,
            variable,
            text,
            list(OFF),
            list(ON[1:]),
            kept,
        )
