"""corvel: factor research for equities.

Factors are expression trees: leaves such as ``Factor('close')``, time-series
operators (``MA``, ``TS_RANK``, ...), cross-sectional operators (``RANK``,
``INDUSTRY_NEUTRALIZE``, ...), the element-wise operators below and ordinary
arithmetic.  ``execute_factor`` computes them; the analysis package tests them.
"""

import importlib as _importlib

__all__ = []

# The operator and catalogue modules whose public names the package exports,
# in this order.
_EXPORTING_MODULES = ['operators', 'leaf', 'fix', 'rolling', 'ombrix']


def _export(module_name):
    full_name = __name__ + '.' + module_name
    try:
        module = _importlib.import_module(full_name)
    except ModuleNotFoundError as exc:
        # A module missing from the build is a broken build, not an option.
        if exc.name == full_name:
            raise ImportError(
                '{} is missing from this build of corvel: its extension module was not '
                'built or not installed; rebuild the package'.format(full_name),
                name=full_name,
            ) from exc
        raise
    for name in module.__all__:
        globals()[name] = getattr(module, name)
        if name not in __all__:
            __all__.append(name)


for _name in _EXPORTING_MODULES:
    _export(_name)


def __getattr__(name):
    # execute_factor is reached lazily so that importing corvel starts no
    # threads and loads no data client.
    if name == 'execute_factor':
        from .engine_v2 import execute_factor

        return execute_factor
    raise AttributeError("module 'corvel' has no attribute {!r}".format(name))


del _name
