"""What a run needs in memory and what the machine has, checked before any work.

Runs over a mesh (densities of states, thermal properties) hold arrays whose
size grows with the mesh; :func:`check_memory` compares a run's estimated
peak with :func:`available_memory` and refuses, in one line naming both and
the option that lowers the need, a run that cannot fit.
"""

from __future__ import annotations

import os

__all__ = ["RunTooLargeError", "available_memory", "check_memory", "format_bytes",
           "mesh_run_memory"]

#: The share of the available memory a run may plan to use (the rest is the
#: interpreter, the libraries and the estimate's slack).
USABLE_SHARE = 0.9


class RunTooLargeError(MemoryError, ValueError):
    """A run whose estimated peak memory exceeds what the machine has.

    A ``MemoryError`` and a ``ValueError``: the command line prints its one
    line as ``quorvel: error: …`` and exits with 1.
    """


def _cgroup_room() -> int | None:
    """Bytes left under the cgroup's memory limit (v2 or v1), or None without one."""
    for limit_file, usage_file in (("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current"),
                                   ("/sys/fs/cgroup/memory/memory.limit_in_bytes",
                                    "/sys/fs/cgroup/memory/memory.usage_in_bytes")):
        try:
            with open(limit_file, encoding="ascii") as fh:
                text = fh.read().strip()
        except OSError:
            continue
        if not text.isdigit():  # "max": no limit
            return None
        limit = int(text)
        if limit >= 1 << 60:  # v1 writes a huge number for "no limit"
            return None
        try:
            with open(usage_file, encoding="ascii") as fh:
                used = int(fh.read().strip())
        except (OSError, ValueError):
            used = 0
        return max(0, limit - used)
    return None


def available_memory() -> int | None:
    """Bytes the machine can give a run now: its available memory (MemAvailable, or
    the free pages), capped by the cgroup's limit; None when it cannot be told."""
    avail = None
    try:
        with open("/proc/meminfo", encoding="ascii") as fh:
            for line in fh:
                if line.startswith("MemAvailable:"):
                    avail = int(line.split()[1]) * 1024
                    break
    except (OSError, ValueError, IndexError):
        avail = None
    if avail is None:
        try:
            avail = os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
        except (AttributeError, OSError, ValueError):
            avail = None
    room = _cgroup_room()
    if room is not None:
        avail = room if avail is None else min(avail, room)
    return avail


def format_bytes(n: float) -> str:
    """``n`` bytes as ``1.5 GiB``, ``320 MiB``, …"""
    for unit, size in (("TiB", 1 << 40), ("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= size:
            return f"{n / size:.3g} {unit}"
    return f"{int(n)} B"


def check_memory(need: float, what: str, lower: str) -> None:
    """Raise :class:`RunTooLargeError` when ``need`` bytes exceed the usable memory.

    Parameters
    ----------
    need : float
        The run's estimated peak in bytes.
    what : str
        The run, e.g. ``"the projected tetrahedron DOS on mesh 360 x 360 x 360"``.
    lower : str
        What lowers the need, e.g. ``"a smaller mesh"``.
    """
    have = available_memory()
    if have is None or need <= USABLE_SHARE * have:
        return
    raise RunTooLargeError(f"{what} needs about {format_bytes(need)} of memory and this "
                           f"machine has {format_bytes(have)} available; {lower}")


#: Eigenvector entries (complex) computed at once where a run keeps only what it
#: draws from them (per-atom weights): chunks of about this many.
EIGENVECTOR_CHUNK = 1 << 23


def mesh_run_memory(n_points: int, n_rows: int, n_atoms: int, *, index: int = 24,
                    per_row: int = 0, eigenvector_chunk: bool = False) -> int:
    """Estimated peak bytes of a run over a mesh of ``n_points`` points computing
    ``n_rows`` of them for a crystal of ``n_atoms`` atoms.

    ``index`` bytes per mesh point (its labels and rows), the frequencies of the rows
    and their copy by the engine, ``per_row`` more bytes per row (weights, velocities,
    ...), and with ``eigenvector_chunk`` one chunk's eigenvectors and what is drawn
    from them.
    """
    nb = 3 * n_atoms
    need = index * n_points + n_rows * (2 * nb * 8 + per_row)
    if eigenvector_chunk:
        need += 3 * EIGENVECTOR_CHUNK * 16
    return int(need)
