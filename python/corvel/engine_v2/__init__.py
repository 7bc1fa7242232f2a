"""The factor execution engine: ``execute_factor`` and its execution contexts."""

from .fennox import execute_factor  # noqa: F401
from .halvern import CachedHalvern, ThreadingHalvern  # noqa: F401

__all__ = ["execute_factor", "CachedHalvern", "ThreadingHalvern"]
