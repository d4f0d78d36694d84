"""Displacement datasets read from phonopy's files, and the force constants fitted once.

phonopy keeps the displaced supercells and their forces in two places:

- the ``displacements:`` section of its YAML files (``phonopy_disp.yaml``,
  ``phonopy.yaml``, ``phonopy_params.yaml``): type 1, a list of
  ``{atom (1-based), displacement, forces}``; type 2, a ``dataset:`` mapping
  with ``displacements`` and ``forces`` of every atom of each supercell (phonopy
  2.24 and later), or the older list of supercells, each a list of
  ``{displacement, force}``;
- ``FORCE_SETS``: type 1 (number of atoms, number of displacements, then per
  displacement the 1-based atom, its displacement and one force line per
  atom), type 2 (one line ``ux uy uz fx fy fz`` per atom, supercell after
  supercell; ``#`` lines are comments).

Values stay in the calculator's units (the fit's constants come out in force
per length). :func:`fit_once` fits the force constants of a dataset, keeps the
last few in memory keyed by the files they came from, and logs how long each
fit took (logger ``quorvel``, INFO).
"""

from __future__ import annotations

import logging
import os
import sys
import threading
import time
import warnings
from collections import OrderedDict
from collections.abc import Hashable, Mapping
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from ..core.errors import ModelFileError
from ..model.force_fit import DisplacementDataset, fit_force_constants
from ..model.supercell import checked_array
from .phonopy_params import open_compressed
from .text_tables import parse_table

__all__ = [
    "DisplacementMismatchWarning",
    "FitResult",
    "check_same_displacements",
    "clear_cache",
    "file_key",
    "fit_once",
    "read_force_sets",
    "yaml_dataset",
]

LOG = logging.getLogger("quorvel")

#: Fitted force constants kept in memory (most recent last).
CACHE_SIZE = 4
_cache: OrderedDict[Hashable, tuple[NDArray[np.float64], NDArray[np.int64]]] = OrderedDict()
_cache_lock = threading.Lock()  # models may be loaded from several threads (Dask)


# --------------------------------------------------------------------------- the YAML


def yaml_dataset(doc: Mapping[str, Any], src: object, n_sc: int) -> DisplacementDataset | None:
    """The displacement dataset of a parsed phonopy YAML document.

    Parameters
    ----------
    doc : mapping
        The YAML document.
    src : path-like
        The file, for messages.
    n_sc : int
        The number of atoms of the supercell.

    Returns
    -------
    DisplacementDataset or None
        None when the document has no displacements. Its ``forces`` is None
        when no displaced supercell has forces (a ``phonopy_disp.yaml``).

    Raises
    ------
    ModelFileError
        If some supercells have forces and others not, a displaced atom is out
        of range, or a block has the wrong number of atoms or values.
    """
    disps = doc.get("displacements")
    if disps is None and isinstance(doc.get("dataset"), Mapping):
        return _yaml_type2(doc["dataset"], src, n_sc)
    if disps is None:
        return None
    if not isinstance(disps, list) or not disps:
        raise ModelFileError(src, "'displacements' must be a non-empty list")
    if isinstance(disps[0], list):
        return _yaml_type2_legacy(disps, src, n_sc)
    return _yaml_type1(disps, src, n_sc)


def _yaml_type1(disps: list[Any], src: object, n_sc: int) -> DisplacementDataset:
    atoms, vectors, forces = [], [], []
    for k, d in enumerate(disps):
        where = f"displacements[{k}]"
        if not isinstance(d, Mapping) or "atom" not in d or "displacement" not in d:
            raise ModelFileError(src, f"'{where}' needs 'atom' and 'displacement' (type 1) or "
                                 "every displacement must be a list of atoms (type 2)")
        atom = d["atom"]
        if isinstance(atom, bool) or not isinstance(atom, int):
            raise ModelFileError(src, f"'{where}.atom' is {atom!r}, not an atom number")
        if not 1 <= atom <= n_sc:
            raise ModelFileError(src, f"'{where}.atom' is {atom}: the supercell has atoms "
                                 f"1..{n_sc}")
        atoms.append(atom - 1)
        vectors.append(_numbers(d["displacement"], (3,), src, f"{where}.displacement"))
        forces.append(None if d.get("forces") is None
                      else _numbers(d["forces"], (n_sc, 3), src, f"{where}.forces"))
    atom_arr = np.array(atoms, dtype=np.int64)
    return DisplacementDataset(np.array(vectors), _all_or_none(forces, src, atom_arr),
                               atom_arr, str(src))


def _yaml_type2_legacy(disps: list[Any], src: object, n_sc: int) -> DisplacementDataset:
    vectors, forces = [], []
    for k, cell in enumerate(disps):
        where = f"displacements[{k}]"
        if not isinstance(cell, list) or len(cell) != n_sc:
            got = len(cell) if isinstance(cell, list) else "no list of"
            raise ModelFileError(src, f"'{where}' has {got} atoms, but the supercell has "
                                 f"{n_sc}")
        u, f = [], []
        for j, a in enumerate(cell):
            if not isinstance(a, Mapping) or "displacement" not in a:
                raise ModelFileError(src, f"'{where}[{j}]' needs a 'displacement'")
            u.append(a["displacement"])
            f.append(a.get("force", a.get("forces")))
        vectors.append(_numbers(u, (n_sc, 3), src, f"{where}.displacement"))
        if any(x is None for x in f):
            if not all(x is None for x in f):
                raise ModelFileError(src, f"'{where}' has forces on some atoms only")
            forces.append(None)
        else:
            forces.append(_numbers(f, (n_sc, 3), src, f"{where}.force"))
    return DisplacementDataset(np.array(vectors), _all_or_none(forces, src, None), None,
                               str(src))


def _yaml_type2(node: Mapping[str, Any], src: object, n_sc: int) -> DisplacementDataset:
    u = node.get("displacements")
    if u is None:
        raise ModelFileError(src, "missing key 'dataset.displacements'")
    _check_atom_counts(u, src, "dataset.displacements", n_sc)
    disp = _numbers(u, (-1, n_sc, 3), src, "dataset.displacements")
    forces = None
    if node.get("forces") is not None:
        _check_atom_counts(node["forces"], src, "dataset.forces", n_sc)
        forces = _numbers(node["forces"], (-1, n_sc, 3), src, "dataset.forces")
        if len(forces) < len(disp):
            raise ModelFileError(src, f"forces missing for displacement {len(forces) + 1} of "
                                 f"{len(disp)}: 'dataset.forces' has {len(forces)} supercells")
        if len(forces) > len(disp):
            raise ModelFileError(src, f"'dataset.forces' has {len(forces)} supercells, "
                                 f"'dataset.displacements' only {len(disp)}")
    return DisplacementDataset(disp, forces, None, str(src))


def _check_atom_counts(cells: Any, src: object, what: str, n_sc: int) -> None:
    """A ModelFileError naming the first supercell whose list has another length."""
    if isinstance(cells, list):
        for k, cell in enumerate(cells):
            if isinstance(cell, list) and len(cell) != n_sc:
                raise ModelFileError(src, f"'{what}[{k}]' has {len(cell)} atoms, but the "
                                     f"supercell has {n_sc}")


def _numbers(value: Any, shape: tuple[int, ...], src: object, what: str
             ) -> NDArray[np.float64]:
    """:func:`~quorvel.model.supercell.checked_array`, with another number of atoms per
    supercell named as such."""
    try:
        arr = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        arr = None
    if arr is not None and len(shape) >= 2 and arr.ndim == len(shape) \
            and arr.shape[-2] != shape[-2]:
        raise ModelFileError(src, f"'{what}' has {arr.shape[-2]} atoms per supercell, but "
                             f"the supercell has {shape[-2]}")
    return checked_array(value if arr is None else arr, shape, src, what)


def _all_or_none(forces: list[NDArray[np.float64] | None], src: object,
                 atoms: NDArray[np.int64] | None) -> NDArray[np.float64] | None:
    missing = [k for k, f in enumerate(forces) if f is None]
    if len(missing) == len(forces):
        return None
    if missing:
        k = missing[0]
        which = f" (atom {atoms[k] + 1})" if atoms is not None else ""
        raise ModelFileError(src, f"forces missing for displacement {k + 1}{which} of "
                             f"{len(forces)}: 'displacements[{k}]' has no forces")
    return np.array(forces)


# --------------------------------------------------------------------------- FORCE_SETS


def read_force_sets(path: str | os.PathLike[str], n_sc: int) -> DisplacementDataset:
    """Read phonopy's ``FORCE_SETS`` (type 1 or 2, plain or compressed).

    Parameters
    ----------
    path : str or os.PathLike
        The file.
    n_sc : int
        The number of atoms of the supercell.

    Returns
    -------
    DisplacementDataset

    Raises
    ------
    ModelFileError
        If the file is unreadable or malformed, naming the line: a count that
        is not the supercell's, an atom out of range, too few or too many
        lines, a value that is not a finite number.
    """
    src = Path(path)
    try:
        with open_compressed(os.fspath(src)) as fh:
            text = fh.read().decode("utf-8")
    except UnicodeDecodeError:
        raise ModelFileError(src, "not a text file") from None
    except (OSError, EOFError, ValueError) as exc:
        raise ModelFileError(src, f"cannot read the file ({exc})") from None
    lines = [(k + 1, line.split()) for k, line in enumerate(text.splitlines())]
    lines = [(no, w) for no, w in lines if w and not w[0].startswith("#")]
    if not lines:
        raise ModelFileError(src, "the file is empty")
    no, first = lines[0]
    if len(first) == 6:
        return _force_sets_type2(src, lines, n_sc)
    if len(first) != 1:
        raise ModelFileError(src, f"line {no}: expected the number of atoms (type 1) or six "
                             f"numbers 'ux uy uz fx fy fz' (type 2), found {len(first)} values")
    return _force_sets_type1(src, lines, n_sc)


def _force_sets_type1(src: Path, lines: list[tuple[int, list[str]]],
                      n_sc: int) -> DisplacementDataset:
    n_atoms = _count(src, lines[0], "the number of atoms")
    if n_atoms != n_sc:
        raise ModelFileError(src, f"line {lines[0][0]}: forces on {n_atoms} atoms, but the "
                             f"supercell has {n_sc}")
    if len(lines) < 2:
        raise ModelFileError(src, f"the file ends after line {lines[0][0]}; expected the "
                             "number of displacements")
    n_disp = _count(src, lines[1], "the number of displacements")
    block = 2 + n_sc
    body = lines[2:]
    if len(body) < block * n_disp:
        done = len(body) // block
        raise ModelFileError(src, f"the file ends at line {lines[-1][0]} in displacement "
                             f"{done + 1} of {n_disp}: each needs an atom line, a "
                             f"displacement line and {n_sc} force lines")
    if len(body) > block * n_disp:
        no = body[block * n_disp][0]
        raise ModelFileError(src, f"line {no}: more lines than the {n_disp} displacements "
                             f"announced on line {lines[1][0]} (each {n_sc} force lines)")
    atoms = np.empty(n_disp, dtype=np.int64)
    for k in range(n_disp):
        no, words = body[k * block]
        atom = _count(src, body[k * block], f"the displaced atom of displacement {k + 1}")
        if not 1 <= atom <= n_sc:
            raise ModelFileError(src, f"line {no}: displaced atom {atom} is out of range "
                                 f"1..{n_sc}")
        atoms[k] = atom - 1
    disp_lines = [body[k * block + 1] for k in range(n_disp)]
    force_lines = [body[k * block + 2 + j] for k in range(n_disp) for j in range(n_sc)]
    disp = _table(src, disp_lines, "a displacement 'ux uy uz'")
    forces = _table(src, force_lines, "a force 'fx fy fz'").reshape(n_disp, n_sc, 3)
    return DisplacementDataset(disp, forces, atoms, str(src))


def _force_sets_type2(src: Path, lines: list[tuple[int, list[str]]],
                      n_sc: int) -> DisplacementDataset:
    if len(lines) % n_sc:
        raise ModelFileError(src, f"{len(lines)} lines of 'ux uy uz fx fy fz' after line "
                             f"{lines[-1][0]}, not a whole number of supercells of {n_sc} "
                             f"atoms ({len(lines) // n_sc} supercells and "
                             f"{len(lines) % n_sc} lines)")
    data = _table(src, lines, "six numbers 'ux uy uz fx fy fz'", 6).reshape(-1, n_sc, 6)
    return DisplacementDataset(np.ascontiguousarray(data[..., :3]),
                               np.ascontiguousarray(data[..., 3:]), None, str(src))


def _count(src: Path, line: tuple[int, list[str]], what: str) -> int:
    no, words = line
    try:
        value = int(words[0])
    except ValueError:
        value = -1
    if len(words) != 1 or value < 0:
        raise ModelFileError(src, f"line {no}: expected {what} (one whole number), found "
                             f"{' '.join(words)[:60]!r}")
    return value


def _table(src: Path, lines: list[tuple[int, list[str]]], what: str,
           width: int = 3) -> NDArray[np.float64]:
    return parse_table(src, [(no, " ".join(words)) for no, words in lines], width, float,
                       f"{what} (finite numbers)", finite=True)


# --------------------------------------------------------------------------- checks


class DisplacementMismatchWarning(UserWarning):
    """A FORCE_SETS whose displacements are not those of the YAML beside it."""


def check_same_displacements(force_sets: DisplacementDataset,
                             yaml: DisplacementDataset | None) -> None:
    """Warn (UserWarning) when a FORCE_SETS holds other displacements than the YAML
    beside it; the FORCE_SETS's are used, as phonopy does. A type-2 FORCE_SETS may
    hold the first supercells of the YAML only."""
    if yaml is None:
        return
    n_sc = np.asarray(force_sets.forces).shape[1]
    a, b = _all_atoms(force_sets, n_sc), _all_atoms(yaml, n_sc)
    if force_sets.atoms is not None:
        same_count = len(a) == len(b)
    else:
        same_count = len(a) <= len(b)
    if (not same_count or a.shape[1:] != b.shape[1:]
            or not np.allclose(a, b[: len(a)], atol=1e-6)):
        warnings.warn(f"the displacements in {force_sets.source!r} differ from those in "
                      f"{yaml.source!r}; those of {force_sets.source!r} are used",
                      DisplacementMismatchWarning, stacklevel=_caller_level())


def _caller_level() -> int:
    """The ``stacklevel`` of the first frame outside quorvel, seen from the caller."""
    level, frame = 2, sys._getframe(2)
    while frame is not None and frame.f_globals.get("__name__", "").startswith("quorvel."):
        frame, level = frame.f_back, level + 1
    return level


def _all_atoms(ds: DisplacementDataset, n_sc: int) -> NDArray[np.float64]:
    """Displacements of every atom, shape (n, n_sc, 3)."""
    if ds.atoms is None:
        return np.asarray(ds.displacements)
    out = np.zeros((len(ds.atoms), n_sc, 3))
    out[np.arange(len(ds.atoms)), ds.atoms] = ds.displacements
    return out


# --------------------------------------------------------------------------- the fit, once


class FitResult(NamedTuple):
    """Fitted compact force constants and how they were made.

    Attributes
    ----------
    fc : ndarray, shape (n_prim, n_sc, 3, 3)
        In the dataset's force/length unit.
    representatives : ndarray of int64, shape (n_prim,)
        The supercell atom of each row.
    seconds : float
        Time of the fit; 0 when taken from memory.
    cached : bool
        Whether the constants came from memory.
    """

    fc: NDArray[np.float64]
    representatives: NDArray[np.int64]
    seconds: float
    cached: bool


def file_key(path: str | os.PathLike[str]) -> tuple[str, int, int]:
    """A file's resolved path, size and modification time (ns): changes when it is
    rewritten."""
    p = Path(path).resolve()
    st = p.stat()
    return (str(p), st.st_size, st.st_mtime_ns)


def fit_once(prim: Mapping[str, Any], sc: Mapping[str, Any], dataset: DisplacementDataset,
             representatives: NDArray[np.integer] | None, *, method: str, symprec: float,
             key: Hashable | None = None) -> FitResult:
    """:func:`quorvel.model.force_fit.fit_force_constants`, remembered under ``key``.

    The last :data:`CACHE_SIZE` fits are kept in memory, so that loading the same
    files again (several volumes, a notebook cell run twice) does not fit again;
    ``key`` (None: no caching) should name the files and their state
    (:func:`file_key`), the method and the tolerance. Each fit is logged (logger
    ``quorvel``, INFO) with its time.
    """
    if key is not None:
        with _cache_lock:
            hit = _cache.get(key)
            if hit is not None:
                _cache.move_to_end(key)
        if hit is not None:
            return FitResult(hit[0].copy(), hit[1].copy(), 0.0, True)
    start = time.perf_counter()
    fc, reps = fit_force_constants(prim, sc, dataset, representatives, method=method,
                                   symprec=symprec)
    seconds = time.perf_counter() - start
    fc = np.ascontiguousarray(fc, dtype=np.float64)
    reps = np.asarray(reps, dtype=np.int64)
    source = os.path.basename(dataset.source) if dataset.source else "the dataset"
    kind = "displacements" if dataset.atoms is not None else "displaced supercells"
    LOG.info("force constants fitted to %d %s of %s in %.2f s (%s)", len(dataset.forces), kind,
             source, seconds, method, extra={"quorvel_note": True})
    if key is not None:
        with _cache_lock:
            _cache[key] = (fc.copy(), reps.copy())
            while len(_cache) > CACHE_SIZE:
                _cache.popitem(last=False)
    return FitResult(fc, reps, seconds, False)


def clear_cache() -> None:
    """Forget the fitted force constants kept in memory."""
    with _cache_lock:
        _cache.clear()
