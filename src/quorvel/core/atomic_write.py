"""Files written whole or not at all: the one helper every output of quorvel uses.

:func:`atomic_write` writes to a temporary file in the target's folder (same
file system) and renames it over the target with :func:`os.replace` only once
everything is written and flushed. On any exception — an ``OSError`` such as a
full disk (``ENOSPC``) or a file-size limit (``EFBIG``), a ``KeyboardInterrupt``
(Ctrl-C), a bug in the writer — the temporary file is removed and the target
keeps its old content byte for byte; an ``OSError`` becomes a
:class:`~quorvel.core.errors.WriteError` naming the target.

The new file gets the mode of the file it replaces, or the mode ``open`` would
give a new file (``0o666`` less the umask) — not the ``0o600`` of ``mkstemp``.

Targets that cannot be replaced by a rename are written directly: standard
output (the name ``-``) and anything that exists and is not a regular file
(a FIFO, ``/dev/null``, a terminal). A symbolic link is followed: the file it
points to is replaced, the link stays.
"""

from __future__ import annotations

import contextlib
import os
import stat
import sys
import tempfile
from collections.abc import Iterator
from pathlib import Path
from typing import IO

from .errors import WriteError

__all__ = ["atomic_write", "new_file_mode"]


def new_file_mode() -> int:
    """The permission bits ``open`` gives a new file: ``0o666`` less the umask.

    The umask is read from ``/proc/self/status`` where there is one (Linux), since
    setting it to read it back (``os.umask``) would race other threads creating files.
    """
    try:
        with open("/proc/self/status", encoding="ascii") as fh:
            for line in fh:
                if line.startswith("Umask:"):
                    return 0o666 & ~int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return 0o666 & ~mask


@contextlib.contextmanager
def _direct(path: str | Path, mode: str, open_kwargs: dict) -> Iterator[IO]:
    if str(path) == "-":
        stream = sys.stdout.buffer if "b" in mode else sys.stdout
        yield stream
        stream.flush()
        return
    try:
        fh = open(path, mode, **open_kwargs)
    except OSError as exc:
        raise WriteError(path, exc) from exc
    try:
        with fh:
            yield fh
    except WriteError:
        raise
    except OSError as exc:
        raise WriteError(path, exc) from exc


@contextlib.contextmanager
def atomic_write(path: str | os.PathLike, mode: str = "w", **open_kwargs) -> Iterator[IO]:
    """Open ``path`` for writing so that it is replaced only when the block completes.

    Parameters
    ----------
    path : str or os.PathLike
        The target; ``-`` is standard output.
    mode : {"w", "wb"}
        Text or binary.
    **open_kwargs
        Passed to :func:`open` (``encoding``, ``newline``).

    Yields
    ------
    file object
        Write to it inside the ``with`` block.

    Raises
    ------
    WriteError
        The file could not be written (an ``OSError`` of the write, the flush or
        the rename, or the target exists and is not writable); the old file is
        unchanged and no temporary file is left.
    """
    if mode not in ("w", "wb"):
        raise ValueError(f"mode must be 'w' or 'wb', got {mode!r}")
    if str(path) == "-":
        with _direct(path, mode, open_kwargs) as fh:
            yield fh
        return
    try:
        info = os.stat(path)
    except FileNotFoundError:
        info = None
    except OSError as exc:
        raise WriteError(path, exc) from exc
    if info is not None and not stat.S_ISREG(info.st_mode):
        with _direct(path, mode, open_kwargs) as fh:  # FIFO, device: no rename possible
            yield fh
        return
    target = Path(os.path.realpath(path))
    if info is not None and not os.access(target, os.W_OK):
        raise WriteError(path, PermissionError(13, os.strerror(13)))
    try:
        fd, tmp = tempfile.mkstemp(dir=target.parent, prefix="." + target.name + ".",
                                   suffix=".part")
    except OSError as exc:
        raise WriteError(path, exc) from exc
    try:
        try:
            os.fchmod(fd, stat.S_IMODE(info.st_mode) if info is not None else new_file_mode())
            fh = os.fdopen(fd, mode, **open_kwargs)
        except BaseException:
            os.close(fd)
            raise
        with fh:
            yield fh
            fh.flush()
            os.fsync(fh.fileno())
        os.replace(tmp, target)
    except BaseException as exc:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        if isinstance(exc, OSError) and not isinstance(exc, WriteError):
            raise WriteError(path, exc) from exc
        raise
