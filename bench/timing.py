"""Wall-clock timing shared by the benchmarks."""

import time


def best_time(func, repeat=3):
    """The shortest wall time of `repeat` calls of `func`, and what the last
    call returned."""
    best, out = float('inf'), None
    for _ in range(repeat):
        start = time.perf_counter()
        out = func()
        best = min(best, time.perf_counter() - start)
    return best, out
