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

from . import units
from .crystal import Crystal
from .errors import ModelFileError
from .images import cell_keys, supercell_cells
from .model import ForceConstants

__all__ = ["load", "force_constants_from_phonopy", "fold_supercell"]

_LENGTH_UNITS = {"angstrom", "å", "ang", "a"}
_FC_UNITS = {"ev/angstrom^2", "ev/angstrom**2", "ev/å^2", "ev/å²", "ev/ang^2", "ev/a^2"}
_MASS_UNITS = {"amu", "atomic_mass_unit", "u"}

#: Positions closer than this (fractional, per component) to a lattice
#: translation of a primitive atom are taken to be that atom.
POSITION_TOL = 1e-5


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
        Truncation tolerance of the dipole sums (see :mod:`quorvel.dipole`).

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
        with _open(src) as fh:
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


def _open(src: str):
    """The file as a binary stream, decompressed when it is xz, gzip or bzip2
    (recognised by its first bytes, whatever its name)."""
    with open(src, "rb") as fh:
        head = fh.read(6)
    for magic, opener in _COMPRESSED:
        if head.startswith(magic):
            return opener(src, "rb")
    return open(src, "rb")


_HOW_TO_GET_FC = (
    "make a file with force constants, e.g. with phonopy-load FILE --include-fc (writes "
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
                                 "no force constants; " + _HOW_TO_GET_FC)
        raise ModelFileError(src, "missing key 'force_constants': the file has displacements "
                             "but neither forces nor force constants (a phonopy_disp.yaml): "
                             "compute the forces of its supercells, then " + _HOW_TO_GET_FC)
    if "supercell" in doc:
        raise ModelFileError(src, "missing key 'force_constants'; " + _HOW_TO_GET_FC)


def _get(node: Any, key: str, src: str, where: str = "") -> Any:
    if not isinstance(node, Mapping) or key not in node or node[key] is None:
        path = f"{where}.{key}" if where else key
        raise ModelFileError(src, f"missing key '{path}'")
    return node[key]


def _array(value: Any, shape: tuple[int, ...], src: str, what: str,
           dtype: type = float) -> NDArray[Any]:
    """Numeric array of an exact shape (-1 = any length), else ModelFileError."""
    try:
        arr = np.asarray(value, dtype=dtype)
    except (TypeError, ValueError):
        raise ModelFileError(src, f"'{what}' holds non-numeric values") from None
    if arr.ndim != len(shape) or any(s not in (-1, a) for s, a in zip(shape, arr.shape)):
        want = "(" + ", ".join("any" if s == -1 else str(s) for s in shape) + ")"
        raise ModelFileError(src, f"'{what}' has shape {arr.shape}, expected {want}")
    if arr.dtype.kind == "f" and not np.all(np.isfinite(arr)):
        raise ModelFileError(src, f"'{what}' holds non-finite values")
    return arr


def _cell_block(node: Any, src: str, name: str) -> dict[str, Any]:
    """Lattice, positions, symbols, masses and reduced_to of a cell block."""
    lattice = _array(_get(node, "lattice", src, name), (3, 3), src, f"{name}.lattice")
    points = _get(node, "points", src, name)
    if not isinstance(points, list) or not points:
        raise ModelFileError(src, f"'{name}.points' must be a non-empty list of atoms")
    coords, masses, symbols, reduced = [], [], [], []
    for n, p in enumerate(points):
        where = f"{name}.points[{n}]"
        if not isinstance(p, Mapping):
            raise ModelFileError(src, f"'{where}' is not a mapping")
        coords.append(_get(p, "coordinates", src, where))
        masses.append(_get(p, "mass", src, where))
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
    sc = _cell_block(_get(doc, "supercell", src), src, "supercell")
    if doc.get("primitive_cell") is not None:
        prim = _cell_block(doc["primitive_cell"], src, "primitive_cell")
    else:
        prim = _primitive_from_unit_cell(doc, sc, src)
    n_prim, n_sc = len(prim["masses"]), len(sc["masses"])

    fc_node = _get(doc, "force_constants", src)
    layout = str(fc_node.get("format", "full")) if isinstance(fc_node, Mapping) else None
    if isinstance(fc_node, Mapping) and fc_node.get("unit") is not None:
        unit = str(fc_node["unit"]).strip().lower()
        if unit not in _FC_UNITS:
            raise ModelFileError(src, f"unit of force_constants is {fc_node['unit']!r}; "
                                 "only eV/Å² is supported")
    if layout not in ("compact", "full"):
        raise ModelFileError(src, f"'force_constants.format' is {layout!r}, "
                             "expected 'compact' or 'full'")
    shape = _array(_get(fc_node, "shape", src, "force_constants"), (2,), src,
                   "force_constants.shape", dtype=np.int64)
    want = (n_prim, n_sc) if layout == "compact" else (n_sc, n_sc)
    if tuple(shape) != want:
        raise ModelFileError(src, f"force_constants.shape is {shape.tolist()}, expected "
                             f"{list(want)} for the {layout} layout with {n_prim} primitive "
                             f"and {n_sc} supercell atoms")
    elements = _get(fc_node, "elements", src, "force_constants")
    if not isinstance(elements, list) or len(elements) != want[0] * want[1]:
        got = len(elements) if isinstance(elements, list) else "no list of"
        raise ModelFileError(src, f"force_constants.elements has {got} blocks, expected "
                             f"{want[0] * want[1]} ({want[0]} x {want[1]})")
    fc = _array(elements, (want[0] * want[1], 3, 3), src, "force_constants.elements")
    fc = fc.reshape(want[0], want[1], 3, 3)
    born, eps, factor = _nac_params(doc, src, n_prim)
    return {"prim": prim, "sc": sc, "fc": fc, "layout": layout, "born": born,
            "dielectric": eps, "factor": factor}


def _primitive_from_unit_cell(doc: Mapping[str, Any], sc: dict[str, Any], src: str
                              ) -> dict[str, Any]:
    """Primitive cell from ``unit_cell`` and ``primitive_matrix`` (absent: identity)."""
    unit = _cell_block(_get(doc, "unit_cell", src), src, "unit_cell")
    pmat = doc.get("primitive_matrix")
    p = np.eye(3) if pmat is None else _array(pmat, (3, 3), src, "primitive_matrix")
    lattice = p.T @ unit["lattice"]
    if abs(np.linalg.det(lattice)) < 1e-8:
        raise ModelFileError(src, "'primitive_matrix' is singular")
    # Representatives: atoms of the unit cell that differ by no primitive translation.
    frac = unit["positions"] @ unit["lattice"] @ np.linalg.inv(lattice)
    keep: list[int] = []
    for k, r in enumerate(frac):
        if not any(np.all(np.abs(_wrap(r - frac[q])) < POSITION_TOL) for q in keep):
            keep.append(k)
    return {"lattice": lattice, "positions": frac[keep] - np.floor(frac[keep] + POSITION_TOL),
            "masses": unit["masses"][keep], "symbols": [unit["symbols"][k] for k in keep],
            "reduced_to": None}


def _wrap(x: NDArray[np.float64]) -> NDArray[np.float64]:
    return x - np.rint(x)


def fold_supercell(
    prim_cell: NDArray[np.float64],
    prim_positions: NDArray[np.float64],
    sc_cell: NDArray[np.float64],
    sc_positions: NDArray[np.float64],
    fc: NDArray[np.float64],
    layout: str,
    representatives: NDArray[np.integer] | None,
    src: str | None,
    prim_masses: NDArray[np.float64] | None = None,
    sc_masses: NDArray[np.float64] | None = None,
) -> tuple[NDArray[np.int64], NDArray[np.int64], NDArray[np.float64]]:
    """Map supercell force constants onto the cells of the primitive lattice.

    Parameters
    ----------
    prim_cell, sc_cell : ndarray, shape (3, 3)
        Primitive and supercell lattice vectors as rows, Å.
    prim_positions : ndarray, shape (N, 3)
        Fractional positions of the primitive atoms.
    sc_positions : ndarray, shape (n_sc, 3)
        Fractional positions of the supercell atoms (supercell coordinates).
    fc : ndarray, shape (N, n_sc, 3, 3) or (n_sc, n_sc, 3, 3)
        Force constants in eV/Å².
    layout : {"compact", "full"}
        Compact: row i is primitive atom i; full: rows are supercell atoms.
    representatives : ndarray of int, shape (N,), optional
        The supercell atom (0-based) behind each row of a compact block (for a
        full block: the rows to use, in any order); when None, the first
        supercell atom of each primitive atom, compact rows in primitive order.
    src : str or None
        Name of the source, for error messages.
    prim_masses, sc_masses : ndarray, optional
        Checked for consistency when given.

    Returns
    -------
    supercell_matrix : ndarray of int64, shape (3, 3)
        Supercell rows = supercell_matrix @ primitive rows.
    cell_origins : ndarray of int64, shape (n_cells, 3)
        One lattice vector per cell of the supercell (primitive units), the
        shortest of its class, zero first.
    fc_mats : ndarray, shape (n_cells, 3N, 3N)
        Block (i, j) of cell c couples atom i in cell 0 with atom j in cell c.

    Raises
    ------
    ModelFileError
        If the supercell does not tile the primitive cell or the blocks do not fit.
    """
    n_prim, n_sc = len(prim_positions), len(sc_positions)
    m_float = sc_cell @ np.linalg.inv(prim_cell)
    m = np.rint(m_float).astype(np.int64)
    if np.max(np.abs(m_float - m)) > 1e-4 or round(abs(np.linalg.det(m))) == 0:
        raise ModelFileError(src, "the supercell lattice is not an integer multiple of the "
                             "primitive lattice")
    n_cells = round(abs(np.linalg.det(m)))
    if n_sc != n_cells * n_prim:
        raise ModelFileError(src, f"the supercell has {n_sc} atoms, but {n_cells} primitive "
                             f"cells of {n_prim} atoms make {n_cells * n_prim}")
    want = (n_prim if layout == "compact" else n_sc, n_sc, 3, 3)
    if fc.shape != want:
        raise ModelFileError(src, f"{layout} force constants have shape {fc.shape}, "
                             f"expected {want}")
    # Supercell atoms in primitive fractional coordinates; match each to τ_j + R.
    frac = sc_positions @ m.astype(float)
    diff = frac[:, None, :] - prim_positions[None, :, :]
    err = np.abs(_wrap(diff)).max(axis=-1)  # (n_sc, N)
    j_of = np.argmin(err, axis=1)
    tol = POSITION_TOL * max(1, int(np.abs(m).max()))
    if np.any(err[np.arange(n_sc), j_of] > tol):
        bad = int(np.argmax(err.min(axis=1)))
        raise ModelFileError(src, f"supercell atom {bad + 1} is at no lattice translation of "
                             "a primitive atom: the supercell does not tile the primitive cell")
    r_of = np.rint(diff[np.arange(n_sc), j_of]).astype(np.int64)
    if len(np.unique(cell_keys(r_of, m) * n_prim + j_of)) != n_sc:
        raise ModelFileError(src, "two supercell atoms occupy the same site: the supercell "
                             "does not tile the primitive cell")
    if prim_masses is not None and sc_masses is not None:
        if np.any(np.abs(sc_masses - prim_masses[j_of]) > 1e-6 * prim_masses[j_of]):
            raise ModelFileError(src, "supercell masses differ from those of the primitive "
                                 "atoms they map to")

    if representatives is None:
        row_atoms = np.array([int(np.flatnonzero(j_of == i)[0]) for i in range(n_prim)])
    else:
        reps = np.asarray(representatives, dtype=np.int64)
        if len(reps) != n_prim or np.any(reps < 0) or np.any(reps >= n_sc) or \
                sorted(j_of[reps]) != list(range(n_prim)):
            raise ModelFileError(src, "the representative supercell atoms ('reduced_to') do "
                                 "not match the primitive atoms one to one")
        row_atoms = np.empty(n_prim, dtype=np.int64)
        row_atoms[j_of[reps]] = reps
    if layout == "full":
        rows = fc[row_atoms]
    elif representatives is None:
        rows = fc
    else:
        rows = np.empty_like(fc)
        rows[j_of[reps]] = fc

    cell_origins = supercell_cells(m, prim_cell)
    origin_keys = cell_keys(cell_origins, m)
    order = np.argsort(origin_keys)
    i_idx = np.repeat(np.arange(n_prim), n_sc)
    k_idx = np.tile(np.arange(n_sc), n_prim)
    rel = r_of[k_idx] - r_of[row_atoms[i_idx]]
    c_idx = order[np.searchsorted(origin_keys[order], cell_keys(rel, m))]
    fc4 = np.zeros((n_cells, n_prim, n_prim, 3, 3))
    fc4[c_idx, i_idx, j_of[k_idx]] = rows[i_idx, k_idx]
    fc_mats = fc4.transpose(0, 1, 3, 2, 4).reshape(n_cells, 3 * n_prim, 3 * n_prim)
    return m, cell_origins, np.ascontiguousarray(fc_mats)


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
    """The model from the parsed pieces of a file or a phonopy object."""
    prim, sc = parts["prim"], parts["sc"]
    m, origins, fc_mats = fold_supercell(
        prim["lattice"], prim["positions"], sc["lattice"], sc["positions"], parts["fc"],
        parts["layout"], representatives, src, prim["masses"], sc["masses"])
    crystal = Crystal(prim["lattice"], prim["positions"], prim["masses"], prim["symbols"])
    kwargs: dict[str, Any] = {}
    if dipole_tol is not None:
        kwargs["dipole_tol"] = dipole_tol
    return ForceConstants(
        crystal=crystal, supercell_matrix=m, fc_mats=fc_mats, cell_origins=origins,
        born=parts["born"], dielectric=parts["dielectric"], nac_factor=parts["factor"],
        dipole_lambda=dipole_lambda, asr=asr, **kwargs)


def force_constants_from_phonopy(obj: Any, *, asr: bool = False,
                                 dipole_lambda: float | None = None,
                                 dipole_tol: float | None = None) -> ForceConstants:
    """Build a model from an in-memory phonopy object (duck-typed).

    Reads ``obj.primitive`` and ``obj.supercell`` (with ``cell``,
    ``scaled_positions``, ``masses``, ``symbols``), ``obj.force_constants``
    (compact or full, eV/Å²), ``obj.primitive.p2s_map`` when present and
    ``obj.nac_params`` (a dict with ``born``, ``dielectric`` and optionally
    ``factor``) when set. phonopy is not imported.

    Parameters
    ----------
    obj : phonopy.Phonopy or compatible
        An object with force constants produced.
    asr, dipole_lambda, dipole_tol
        As for :func:`load`.

    Returns
    -------
    ForceConstants

    Raises
    ------
    ModelFileError
        If attributes are missing or inconsistent.
    """
    def attr(o: Any, name: str, what: str) -> Any:
        try:
            value = getattr(o, name)
        except AttributeError:
            value = None
        if value is None:
            raise ModelFileError(None, f"the object has no {what} ('{name}')")
        return value

    def cell_of(atoms: Any, what: str) -> dict[str, Any]:
        lattice = _array(attr(atoms, "cell", f"{what} lattice"), (3, 3), None, f"{what}.cell")
        pos = _array(attr(atoms, "scaled_positions", f"{what} positions"), (-1, 3), None,
                     f"{what}.scaled_positions")
        mass = _array(attr(atoms, "masses", f"{what} masses"), (len(pos),), None,
                      f"{what}.masses")
        symbols = list(getattr(atoms, "symbols", None) or [f"X{i + 1}" for i in range(len(pos))])
        return {"lattice": lattice, "positions": pos, "masses": mass, "symbols": symbols,
                "reduced_to": None}

    prim_obj = attr(obj, "primitive", "primitive cell")
    prim = cell_of(prim_obj, "primitive")
    sc = cell_of(attr(obj, "supercell", "supercell"), "supercell")
    fc = _array(attr(obj, "force_constants", "force constants"), (-1, len(sc["masses"]), 3, 3),
                None, "force_constants")
    reps = getattr(prim_obj, "p2s_map", None)
    nac = getattr(obj, "nac_params", None)
    born = eps = None
    factor = units.COULOMB_EV_ANGSTROM
    if nac:
        n = len(prim["masses"])
        born = _array(nac.get("born"), (n, 3, 3), None, "nac_params['born']")
        eps = _array(nac.get("dielectric"), (3, 3), None, "nac_params['dielectric']")
        if nac.get("factor") is not None:
            factor = float(nac["factor"])
    layout = "full" if fc.shape[0] == len(sc["masses"]) else "compact"
    parts = {"prim": prim, "sc": sc, "fc": fc, "layout": layout, "born": born,
             "dielectric": eps, "factor": factor}
    return _build(parts, None, None if reps is None else np.asarray(reps), asr=asr,
                  dipole_lambda=dipole_lambda, dipole_tol=dipole_tol)
