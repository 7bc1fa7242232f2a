"""Tree walks and array helpers shared by the modules (types; the help texts
are those of utils.py)."""

from collections.abc import Callable, Iterable
from typing import Any

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view as sliding_window_view

from corvel.interface import AbstractFactor as AbstractFactor
from corvel.interface import LeafFactor as LeafFactor

__all__ = ['rolling_window', 'get_leaves', 'use_virel', 'is_ombrix', 'get_fixed_order_book_ids']

_NATIVE_KERNELS: dict[Any, Any]

def rolling_window(x: Any, window: int) -> np.ndarray: ...
def _optional_class(module: str, name: str) -> type | None: ...
def _fixed_class() -> type | None: ...
def is_ombrix(node: object) -> bool: ...
def _walk(
    factor: AbstractFactor,
    visit_node: Callable[[Any], Any],
    visit_func: Callable[[Any], Any] | None = None,
) -> None: ...
def get_leaves(factor: AbstractFactor) -> list[LeafFactor]: ...
def use_virel(factor: AbstractFactor) -> bool: ...
def get_fixed_order_book_ids(
    factor: AbstractFactor, order_book_ids: Iterable[str]
) -> list[str]: ...
