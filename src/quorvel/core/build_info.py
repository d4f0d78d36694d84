"""What this installation runs: the package version and the kernels' instruction set.

The extension compiles its hot kernels (the eigen-solver, the blocked dipole
sums, the mode-gradient products) for several instruction sets and uses one
of them per process: the widest the processor runs, or the one named by the
environment variable ``QUORVEL_ISA`` (``generic``, ``avx2`` or ``avx512``).
A name the processor cannot run makes the extension's import fail with
ImportError, saying which builds it runs.
"""

from __future__ import annotations

__all__ = ["available_isas", "kernel_isa", "version_line"]


def kernel_isa() -> str:
    """The instruction set of the extension's kernels in this process.

    Returns
    -------
    str
        ``"generic"`` (plain x86-64), ``"avx2"`` (AVX2 with FMA) or ``"avx512"``.

    Raises
    ------
    ImportError
        When ``QUORVEL_ISA`` names a build this processor cannot run, or no build.
    """
    from .. import _quorvel

    return str(_quorvel.kernel_isa)


def available_isas() -> tuple[str, ...]:
    """The kernel builds this processor runs, narrowest first (``QUORVEL_ISA`` values)."""
    from .. import _quorvel

    return tuple(_quorvel.available_isas)


def version_line() -> str:
    """``quorvel X.Y.Z (kernels: avx2)``, the line of ``quorvel --version``.

    When the extension cannot be loaded, the reason replaces the instruction set.
    """
    from .version import __version__

    try:
        isa = kernel_isa()
    except ImportError as exc:
        isa = f"not loaded: {exc}"
    return f"quorvel {__version__} (kernels: {isa})"
