"""The BLAS held to one thread, for the model's tables and for the module's calls.

Results must not depend on how many threads the host's BLAS runs: a
multi-threaded BLAS splits a product's sums between its threads, so the same
product gives other bits with other thread counts. The model's tables (the
short-range force constants and the q = 0 term of a polar crystal) are
therefore built, and the module (whose zheevd calls BLAS) is run, with the
BLAS libraries held to one thread.
"""

from __future__ import annotations

from contextlib import AbstractContextManager

__all__ = ["one_blas_thread"]

_CONTROLLERS: dict[bool, object] = {}


def _controller(lapack: bool):
    """One threadpoolctl controller for every call.

    Building one scans every loaded library (about 1 ms, most of a small
    call's fixed cost), so it is built once. For SciPy's zheevd, SciPy's BLAS
    is loaded first, or its threads would not be held to one; the own solver
    needs no SciPy (importing it takes a quarter of a second), and its
    controller holds the BLAS libraries already loaded (NumPy's).
    """
    if lapack and True not in _CONTROLLERS:
        import scipy.linalg.cython_lapack  # noqa: F401
        from threadpoolctl import ThreadpoolController

        _CONTROLLERS[True] = ThreadpoolController()
    if True in _CONTROLLERS:
        return _CONTROLLERS[True]
    if False not in _CONTROLLERS:
        from threadpoolctl import ThreadpoolController

        _CONTROLLERS[False] = ThreadpoolController()
    return _CONTROLLERS[False]


def one_blas_thread(lapack: bool = False) -> AbstractContextManager:
    """A context in which the loaded BLAS libraries (with ``lapack``, SciPy's too) run
    one thread; their earlier limits come back on leaving it."""
    return _controller(lapack).limit(limits=1, user_api="blas")
