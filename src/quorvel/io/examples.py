"""Example force-constant files shipped with quorvel."""

from __future__ import annotations

import pathlib
from importlib import resources

__all__ = ["EXAMPLES", "example_path"]

#: Names of the bundled examples (phonopy test data, BSD-3-Clause).
EXAMPLES = ("NaCl", "Si")


def example_path(name: str = "NaCl") -> pathlib.Path:
    """Path of a bundled phonopy force-constants file.

    Parameters
    ----------
    name : {"NaCl", "Si"}
        NaCl (rocksalt, polar, Born charges included) or Si (diamond).

    Returns
    -------
    pathlib.Path
        The example's ``phonopy_params.yaml``; its phonopy results lie next to
        it in ``reference.npz``.

    Raises
    ------
    ValueError
        For an unknown name.
    """
    if name not in EXAMPLES:
        raise ValueError(f"unknown example {name!r}; choose from {', '.join(EXAMPLES)}")
    ref = resources.files("quorvel") / "data" / name / "phonopy_params.yaml"
    return pathlib.Path(str(ref))
