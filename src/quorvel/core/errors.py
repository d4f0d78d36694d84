"""Exceptions raised by quorvel (standard library only: the command line imports them first)."""

from __future__ import annotations

__all__ = ["ModelFileError", "OutputError", "PathError"]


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
