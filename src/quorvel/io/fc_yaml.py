"""A phonopy YAML written with force constants, so that later runs skip the fit.

The new file is the source YAML's text (decompressed) with a
``force_constants:`` block in phonopy's layout appended (format, shape and one
``- # (i, j)`` element of three rows per pair of atoms), in the calculator's
force-constant unit as phonopy reads it; everything else, the displacements
and forces included, is kept as it is. Both phonopy and :func:`quorvel.load`
read it back.
"""

from __future__ import annotations

import os
import re

import numpy as np
from numpy.typing import NDArray

from ..core.atomic_write import atomic_write
from ..core.errors import ModelFileError
from .phonopy_params import open_compressed

__all__ = ["force_constants_lines", "write_fc_yaml"]

_TOP_KEY = re.compile(r"(?m)^([A-Za-z_]\w*)[ \t]*:")


def force_constants_lines(fc: NDArray[np.float64]) -> list[str]:
    """phonopy's ``force_constants:`` block of compact (n_prim, n_sc, 3, 3) or full
    (n_sc, n_sc, 3, 3) force constants, rows in the order of the supercell atoms
    they stand for."""
    fc = np.asarray(fc, dtype=np.float64)
    n_rows, n_cols = fc.shape[:2]
    lines = ["force_constants:",
             f'  format: "{"full" if n_rows == n_cols else "compact"}"',
             f"  shape: [ {n_rows}, {n_cols} ]",
             "  elements:"]
    rows = (fc + 0.0).reshape(-1, 3)  # + 0.0: no "-0.000..."
    text = [f"    - [ {a:21.15f}, {b:21.15f}, {c:21.15f} ]" for a, b, c in rows.tolist()]
    for k, (i, j) in enumerate(np.ndindex(n_rows, n_cols)):
        lines.append(f"  - # ({i + 1}, {j + 1})")
        lines.extend(text[3 * k: 3 * k + 3])
    return lines


def write_fc_yaml(source: str | os.PathLike[str], out: str | os.PathLike[str],
                  fc: NDArray[np.float64], representatives: NDArray[np.integer],
                  unit: str | None = None) -> None:
    """Write ``source`` again as ``out`` with the force constants ``fc``.

    Parameters
    ----------
    source : str or os.PathLike
        The phonopy YAML the force constants belong to (plain or compressed).
        A ``force_constants:`` block already in it is replaced.
    out : str or os.PathLike
        The new file, written whole or not at all.
    fc : ndarray, shape (n_prim, n_sc, 3, 3)
        Compact force constants in ``unit``.
    representatives : ndarray of int, shape (n_prim,)
        The supercell atom of each row (0-based); the rows are written in their
        order in the supercell, phonopy's.
    unit : str, optional
        phonopy's name of the unit of ``fc``; written into ``physical_unit``
        when that section exists and names none.

    Raises
    ------
    ModelFileError
        If ``source`` cannot be read.
    WriteError
        If ``out`` cannot be written (it is then unchanged).
    """
    src = os.fspath(source)
    try:
        with open_compressed(src) as fh:
            text = fh.read().decode("utf-8")
    except (OSError, EOFError, ValueError) as exc:
        raise ModelFileError(src, f"cannot read the file ({exc})") from None
    text = _without_block(text, "force_constants")
    if unit is not None:
        text = _with_fc_unit(text, unit)
    order = np.argsort(np.asarray(representatives))
    block = "\n".join(force_constants_lines(np.asarray(fc)[order]))
    text = text.rstrip("\n") + "\n\n" + block + "\n"
    with atomic_write(out, "w", encoding="utf-8") as fh:
        fh.write(text)


def _blocks(text: str) -> list[tuple[str, int, int]]:
    """Each top-level key with the start and end of its block."""
    starts = [(m.group(1), m.start()) for m in _TOP_KEY.finditer(text)]
    ends = [s for _, s in starts[1:]] + [len(text)]
    return [(k, s, e) for (k, s), e in zip(starts, ends)]


def _without_block(text: str, key: str) -> str:
    for k, start, end in reversed(_blocks(text)):
        if k == key:
            text = text[:start] + text[end:]
    return text


def _with_fc_unit(text: str, unit: str) -> str:
    for k, start, end in _blocks(text):
        if k != "physical_unit":
            continue
        block = text[start:end]
        if re.search(r"(?m)^[ \t]+force_constants[ \t]*:", block):
            return text
        body = block.rstrip("\n")
        return text[:start] + body + f'\n  force_constants: "{unit}"' + block[len(body):] \
            + text[end:]
    return text
