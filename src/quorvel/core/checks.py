"""Checks every layer shares: switches that must be bools, and thread counts.

NumPy is imported only when a switch is not a Python bool, so that the
command line's parser may use these without loading it.
"""

from __future__ import annotations

import os

__all__ = ["check_flag", "default_threads", "thread_count"]


def default_threads() -> int:
    """Number of cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover - not on Linux
        return os.cpu_count() or 1


def thread_count(threads: object, most: int | None = None) -> int:
    """``threads`` as a positive int (None: :func:`default_threads`), at most ``most``.

    Raises ValueError for anything but a positive whole number (a bool is not one).
    """
    if threads is None:
        n = default_threads()
    else:
        try:
            whole = not isinstance(threads, bool) and int(threads) == threads  # type: ignore[call-overload]
        except (TypeError, ValueError, OverflowError):
            whole = False
        if not whole or threads < 1:  # type: ignore[operator]
            raise ValueError(f"threads must be a positive integer, got {threads!r}")
        n = int(threads)  # type: ignore[call-overload]
    return n if most is None else max(1, min(n, most))


def check_flag(name: str, value: object, allow_none: bool = False) -> bool | None:
    """``value`` as a bool if it is one (Python or NumPy), else ValueError naming ``name``.

    Truthiness is not enough: ``dipole="no"`` must not switch the correction on.
    """
    if value is None and allow_none:
        return None
    if isinstance(value, bool):
        return value
    if type(value).__module__ == "numpy":
        import numpy as np

        if isinstance(value, np.bool_):
            return bool(value)
    allowed = "True, False or None" if allow_none else "True or False"
    raise ValueError(f"{name} must be {allowed}, got {value!r}")
