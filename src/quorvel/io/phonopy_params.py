"""Reading phonopy's force-constants files and in-memory phonopy objects.

Only PyYAML and NumPy are needed; phonopy itself is never imported.
"""

from __future__ import annotations

import bz2
import gzip
import lzma
import os
from collections.abc import Mapping
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ..core import units
from ..core.errors import ModelFileError
from ..model.force_constants import ForceConstants
from ..model.supercell import POSITION_TOL, fold_supercell, model_arguments
from ..model.supercell import checked_array as _array
from ..model.supercell import wrap as _wrap

__all__ = ["load", "force_constants_block", "force_constants_from_phonopy", "fold_supercell",
           "open_compressed", "required"]

_LENGTH_UNITS = {"angstrom", "å", "ang", "a"}
_FC_UNITS = {"ev/angstrom^2", "ev/angstrom**2", "ev/å^2", "ev/å²", "ev/ang^2", "ev/a^2"}
_MASS_UNITS = {"amu", "atomic_mass_unit", "u"}



def load(
    path: str | os.PathLike[str],
    *,
    asr: bool = False,
    dipole_lambda: float | None = None,
    dipole_tol: float | None = None,
) -> ForceConstants:
    """Read a phonopy YAML file that holds force constants.

    The file is what ``phonopy.save(name, settings={"force_constants": True})``
    writes (e.g. ``phonopy_params.yaml``): unit cell, primitive and supercell
    matrices, primitive cell and supercell with masses, the force constants in
    compact (n_primitive, n_supercell) or full (n_supercell, n_supercell)
    layout, and optionally Born charges and the dielectric tensor, either in a
    ``nac:`` section or at the top level.

    Parameters
    ----------
    path : str or os.PathLike
        The YAML file, plain or compressed with xz, gzip or bzip2
        (``phonopy_params.yaml.xz``, ``.gz``, ``.bz2``; told by its content).
    asr : bool, default False
        Correct the self-terms so that the acoustic frequencies at Γ vanish.
    dipole_lambda : float, optional
        Ewald parameter in 1/Å (2π convention) of the dipole sums; the default
        balances the real- and reciprocal-space sums.
    dipole_tol : float, optional
        Truncation tolerance of the dipole sums (see :mod:`quorvel.core.dipole`).

    Returns
    -------
    ForceConstants
        The model; pass it q-points with :meth:`ForceConstants.phonons`.

    Raises
    ------
    ModelFileError
        If the file is unreadable, lacks a needed key, holds non-numeric or
        mis-shaped values, uses units other than Å, amu and eV/Å², or
        describes a supercell that does not tile the primitive cell.
    """
    import yaml

    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)  # libyaml's, when PyYAML has it
    src = os.fspath(path)
    try:
        with open_compressed(src) as fh:
            doc = yaml.load(fh, Loader=loader)
    except (lzma.LZMAError, EOFError, gzip.BadGzipFile) as exc:
        raise ModelFileError(src, f"cannot decompress the file ({exc or 'truncated'})") from None
    except OSError as exc:
        if "compressed" in str(exc) or "Invalid data stream" in str(exc):
            raise ModelFileError(src, f"cannot decompress the file ({exc})") from None
        raise ModelFileError(src, f"cannot read the file ({exc.strerror or exc})") from None
    except yaml.YAMLError as exc:
        raise ModelFileError(src, f"not valid YAML ({exc})") from None
    if not isinstance(doc, Mapping):
        raise ModelFileError(src, "not a phonopy YAML file (top level is not a mapping)")
    _check_kind(doc, src)
    parts = _parse_document(doc, src)
    return _build(parts, src, _representatives(parts["sc"], src), asr=asr,
                  dipole_lambda=dipole_lambda, dipole_tol=dipole_tol)


#: Leading bytes of the compressed formats phonopy reads, and their openers.
_COMPRESSED = ((b"\xfd7zXZ\x00", lzma.open), (b"\x1f\x8b", gzip.open), (b"BZh", bz2.open))


def open_compressed(src: str):
    """The file as a binary stream, decompressed when it is xz, gzip or bzip2
    (recognised by its first bytes, whatever its name)."""
    with open(src, "rb") as fh:
        head = fh.read(6)
    for magic, opener in _COMPRESSED:
        if head.startswith(magic):
            return opener(src, "rb")
    return open(src, "rb")


_HOW_TO_GET_FC = (
    "make a file with force constants, e.g. with quorvel fc FILE (writes "
    "phonopy_params.yaml), phonopy-load FILE --include-fc (writes "
    "phonopy.yaml) or in Python phonopy.load(FILE).save('phonopy_params.yaml', "
    "settings={'force_constants': True})")


def _check_kind(doc: Mapping[str, Any], src: str) -> None:
    """Say what a phonopy file without force constants is, and what to do about it."""
    if doc.get("force_constants") is not None:
        return
    if "phonon" in doc and ("nqpoint" in doc or "mesh" in doc):
        raise ModelFileError(src, "this is a phonopy results file (band.yaml, mesh.yaml or "
                             "qpoints.yaml: frequencies, not force constants); give the "
                             "phonopy_params.yaml of the calculation instead")
    displacements = doc.get("displacements")
    if isinstance(displacements, list) and displacements:
        if any(isinstance(d, Mapping) and d.get("forces") is not None for d in displacements):
            raise ModelFileError(src, "missing key 'force_constants': the file has forces but "
                                 "no force constants (quorvel.load fits them to the forces); "
                                 + _HOW_TO_GET_FC)
        raise ModelFileError(src, "missing key 'force_constants': the file has displacements "
                             "but neither forces nor force constants (a phonopy_disp.yaml): "
                             "compute the forces of its supercells and put them in a "
                             "FORCE_SETS beside it (phonopy -f ...), then read the two with "
                             "quorvel.load_phonopy_files (on the command line: give the "
                             "YAML, or --force-sets FILE); or " + _HOW_TO_GET_FC)
    if "supercell" in doc:
        raise ModelFileError(src, "missing key 'force_constants'; " + _HOW_TO_GET_FC)


def required(node: Any, key: str, src: str, where: str = "") -> Any:
    if not isinstance(node, Mapping) or key not in node or node[key] is None:
        path = f"{where}.{key}" if where else key
        raise ModelFileError(src, f"missing key '{path}'")
    return node[key]


def _cell_block(node: Any, src: str, name: str) -> dict[str, Any]:
    """Lattice, positions, symbols, masses and reduced_to of a cell block."""
    lattice = _array(required(node, "lattice", src, name), (3, 3), src, f"{name}.lattice")
    points = required(node, "points", src, name)
    if not isinstance(points, list) or not points:
        raise ModelFileError(src, f"'{name}.points' must be a non-empty list of atoms")
    coords, masses, symbols, reduced = [], [], [], []
    for n, p in enumerate(points):
        where = f"{name}.points[{n}]"
        if not isinstance(p, Mapping):
            raise ModelFileError(src, f"'{where}' is not a mapping")
        coords.append(required(p, "coordinates", src, where))
        masses.append(required(p, "mass", src, where))
        symbols.append(str(p.get("symbol", f"X{n + 1}")))
        reduced.append(p.get("reduced_to"))
    pos = _array(coords, (len(points), 3), src, f"{name}.points.coordinates")
    mass = _array(masses, (len(points),), src, f"{name}.points.mass")
    if np.any(mass <= 0):
        raise ModelFileError(src, f"'{name}' has a non-positive mass")
    red = None
    if all(r is not None for r in reduced):
        red = _array(reduced, (len(points),), src, f"{name}.points.reduced_to", dtype=np.int64)
    if abs(np.linalg.det(lattice)) < 1e-8:
        raise ModelFileError(src, f"'{name}.lattice' is singular")
    return {"lattice": lattice, "positions": pos, "masses": mass, "symbols": symbols,
            "reduced_to": red}


def _check_units(doc: Mapping[str, Any], src: str) -> None:
    units = doc.get("physical_unit") or {}
    if not isinstance(units, Mapping):
        raise ModelFileError(src, "'physical_unit' is not a mapping")
    checks = (("length", _LENGTH_UNITS, "Å"), ("force_constants", _FC_UNITS, "eV/Å²"),
              ("atomic_mass", _MASS_UNITS, "amu"))
    for key, allowed, name in checks:
        if key in units and str(units[key]).strip().lower() not in allowed:
            raise ModelFileError(
                src, f"unit of {key} is {units[key]!r}; only {name} is supported "
                "(convert the file with phonopy first)")


def _nac_params(doc: Mapping[str, Any], src: str, n_atoms: int
                ) -> tuple[NDArray[np.float64] | None, NDArray[np.float64] | None, float]:
    factor = None
    header = doc.get("phonopy")
    if isinstance(header, Mapping) and header.get("nac_unit_conversion_factor") is not None:
        factor = header["nac_unit_conversion_factor"]
    nac = doc.get("nac")
    where = ""
    if nac is not None:
        if not isinstance(nac, Mapping):
            raise ModelFileError(src, "'nac' is not a mapping")
        where = "nac"
        for key in ("nac_unit_conversion_factor", "unit_conversion_factor", "factor"):
            if nac.get(key) is not None:
                factor = nac[key]
                break
        holder: Mapping[str, Any] = nac
    else:
        holder = doc
    has_born = holder.get("born_effective_charge") is not None
    has_eps = holder.get("dielectric_constant") is not None
    if not has_born and not has_eps:
        if nac is not None:
            raise ModelFileError(src, "missing key 'nac.born_effective_charge'")
        return None, None, units.COULOMB_EV_ANGSTROM
    prefix = f"{where}." if where else ""
    if not has_born:
        raise ModelFileError(src, f"missing key '{prefix}born_effective_charge'")
    if not has_eps:
        raise ModelFileError(src, f"missing key '{prefix}dielectric_constant'")
    born = _array(holder["born_effective_charge"], (n_atoms, 3, 3), src,
                  f"{prefix}born_effective_charge")
    eps = _array(holder["dielectric_constant"], (3, 3), src, f"{prefix}dielectric_constant")
    if factor is None:
        factor = units.COULOMB_EV_ANGSTROM
    try:
        factor = float(factor)
    except (TypeError, ValueError):
        raise ModelFileError(src, "'nac_unit_conversion_factor' is not a number") from None
    if not np.isfinite(factor) or factor <= 0:
        raise ModelFileError(src, "'nac_unit_conversion_factor' must be positive")
    return born, eps, factor


def _parse_document(doc: Mapping[str, Any], src: str) -> dict[str, Any]:
    _check_units(doc, src)
    sc = _cell_block(required(doc, "supercell", src), src, "supercell")
    if doc.get("primitive_cell") is not None:
        prim = _cell_block(doc["primitive_cell"], src, "primitive_cell")
    else:
        prim = _primitive_from_unit_cell(doc, sc, src)
    n_prim, n_sc = len(prim["masses"]), len(sc["masses"])

    fc_node = required(doc, "force_constants", src)
    if isinstance(fc_node, Mapping) and fc_node.get("unit") is not None:
        unit = str(fc_node["unit"]).strip().lower()
        if unit not in _FC_UNITS:
            raise ModelFileError(src, f"unit of force_constants is {fc_node['unit']!r}; "
                                 "only eV/Å² is supported")
    fc, layout = force_constants_block(doc, src, n_prim, n_sc)
    born, eps, factor = _nac_params(doc, src, n_prim)
    return {"prim": prim, "sc": sc, "fc": fc, "layout": layout, "born": born,
            "dielectric": eps, "factor": factor}


def force_constants_block(doc: Mapping[str, Any], src: object, n_prim: int, n_sc: int
                          ) -> tuple[NDArray[np.float64], str]:
    """The ``force_constants`` block of a phonopy YAML in the file's own unit: the
    constants, shape (n_prim, n_sc, 3, 3) for the compact layout or (n_sc, n_sc, 3, 3)
    for the full one, and the layout."""
    fc_node = required(doc, "force_constants", src)
    layout = str(fc_node.get("format", "full")) if isinstance(fc_node, Mapping) else None
    if layout not in ("compact", "full"):
        raise ModelFileError(src, f"'force_constants.format' is {layout!r}, "
                             "expected 'compact' or 'full'")
    shape = _array(required(fc_node, "shape", src, "force_constants"), (2,), src,
                   "force_constants.shape", dtype=np.int64)
    want = (n_prim, n_sc) if layout == "compact" else (n_sc, n_sc)
    if tuple(shape) != want:
        raise ModelFileError(src, f"force_constants.shape is {shape.tolist()}, expected "
                             f"{list(want)} for the {layout} layout with {n_prim} primitive "
                             f"and {n_sc} supercell atoms")
    elements = required(fc_node, "elements", src, "force_constants")
    if not isinstance(elements, list) or len(elements) != want[0] * want[1]:
        got = len(elements) if isinstance(elements, list) else "no list of"
        raise ModelFileError(src, f"force_constants.elements has {got} blocks, expected "
                             f"{want[0] * want[1]} ({want[0]} x {want[1]})")
    fc = _array(elements, (want[0] * want[1], 3, 3), src, "force_constants.elements")
    return fc.reshape(want[0], want[1], 3, 3), layout


def _primitive_from_unit_cell(doc: Mapping[str, Any], sc: dict[str, Any], src: str
                              ) -> dict[str, Any]:
    """Primitive cell from ``unit_cell`` and ``primitive_matrix`` (absent: identity)."""
    unit = _cell_block(required(doc, "unit_cell", src), src, "unit_cell")
    pmat = doc.get("primitive_matrix")
    p = np.eye(3) if pmat is None else _array(pmat, (3, 3), src, "primitive_matrix")
    return primitive_cell(unit, p, src)[0]


def primitive_cell(unit: Mapping[str, Any], p: NDArray[np.float64], src: object,
                   volume_floor: float = 1e-8) -> tuple[dict[str, Any], list[int]]:
    """The primitive cell ``p.T @ lattice`` of a unit cell (``lattice``, fractional
    ``positions``, ``masses``, ``symbols``) and the unit cell's atoms kept in it: one of
    each set that differ by a primitive translation. A volume below ``volume_floor``
    is a singular ``primitive_matrix`` (ModelFileError)."""
    lattice = p.T @ unit["lattice"]
    if abs(np.linalg.det(lattice)) < volume_floor:
        raise ModelFileError(src, "'primitive_matrix' is singular")
    frac = unit["positions"] @ unit["lattice"] @ np.linalg.inv(lattice)
    keep: list[int] = []
    for k, r in enumerate(frac):
        if not any(np.all(np.abs(_wrap(r - frac[q])) < POSITION_TOL) for q in keep):
            keep.append(k)
    cell = {"lattice": lattice, "positions": frac[keep] - np.floor(frac[keep] + POSITION_TOL),
            "masses": unit["masses"][keep], "symbols": [unit["symbols"][k] for k in keep],
            "reduced_to": None}
    return cell, keep



def _representatives(sc: dict[str, Any], src: str | None) -> NDArray[np.int64] | None:
    red = sc["reduced_to"]
    if red is None:
        return None
    reps = np.unique(red) - 1  # ascending, the order of phonopy's compact rows
    if np.any(reps < 0) or np.any(reps >= len(red)) or np.any(red[reps] != reps + 1):
        raise ModelFileError(src, "'supercell.points.reduced_to' does not name representative "
                             "atoms of the supercell")
    return reps


def _build(parts: dict[str, Any], src: str | None, representatives: NDArray[Any] | None, *,
           asr: bool, dipole_lambda: float | None,
           dipole_tol: float | None) -> ForceConstants:
    """The model from the parsed pieces of a file."""
    return ForceConstants(**model_arguments(parts, src, representatives, dipole_tol), asr=asr,
                          dipole_lambda=dipole_lambda)


def force_constants_from_phonopy(obj: Any, *, asr: bool = False,
                                 dipole_lambda: float | None = None,
                                 dipole_tol: float | None = None) -> ForceConstants:
    """Build a model from an in-memory phonopy object: :meth:`ForceConstants.from_phonopy`."""
    return ForceConstants.from_phonopy(obj, asr=asr, dipole_lambda=dipole_lambda,
                                       dipole_tol=dipole_tol)
