"""Exceptions raised by quorvel (standard library only: the command line imports them first)."""

from __future__ import annotations

__all__ = ["ModelFileError", "OutputError", "PathError", "WriteError"]


class ModelFileError(ValueError):
    """A force-constants file that cannot be turned into a model.

    The message names the file and what is wrong with it (a missing key, a
    block of the wrong size, a unit that is not eV/Å², a supercell that does
    not tile the primitive cell, ...).

    Parameters
    ----------
    path : str or os.PathLike or None
        The file, or None for an in-memory source.
    problem : str
        What is wrong, in a few words.
    """

    def __init__(self, path: object, problem: str) -> None:
        self.path = None if path is None else str(path)
        self.problem = problem
        where = "<in-memory phonopy object>" if path is None else str(path)
        super().__init__(f"{where}: {problem}")


class PathError(ValueError):
    """A band path that cannot be parsed or built."""


class OutputError(ValueError):
    """An output file name that cannot be written (unknown suffix, missing library)."""


class WriteError(OSError):
    """An output file that could not be written (a full disk, a signal, no permission).

    Raised by :func:`quorvel.core.atomic_write.atomic_write`; the previous
    content of the file, if any, is left as it was. ``errno``, ``strerror`` and
    ``filename`` are those of the failure; the message names the file:
    ``cannot write 'keep.csv': No space left on device``.
    """

    def __init__(self, path: object, cause: OSError) -> None:
        super().__init__(cause.errno, cause.strerror or str(cause), str(path))

    def __str__(self) -> str:
        return f"cannot write {self.filename!r}: {self.strerror}"
