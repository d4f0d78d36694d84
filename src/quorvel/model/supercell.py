"""phonopy's supercell force constants folded onto the cells of the primitive lattice.

What the readers of phonopy's files (:mod:`quorvel.io`) and of an in-memory phonopy
object (:meth:`quorvel.ForceConstants.from_phonopy`) share: the pieces they parse
become the arguments of :class:`quorvel.ForceConstants` here. No file is read.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ..core.crystal import Crystal
from ..core.errors import ModelFileError
from ..core.images import cell_keys, supercell_cells

__all__ = ["POSITION_TOL", "checked_array", "check_representatives", "fold_supercell",
           "model_arguments", "species_numbers", "supercell_sites", "wrap"]

#: Positions closer than this (fractional, per component) to a lattice
#: translation of a primitive atom are taken to be that atom.
POSITION_TOL = 1e-5


def checked_array(value: Any, shape: tuple[int, ...], src: str, what: str,
           dtype: type = float) -> NDArray[Any]:
    """Numeric array of an exact shape (-1 = any length), else ModelFileError."""
    try:
        arr = np.asarray(value, dtype=dtype)
    except (TypeError, ValueError):
        raise ModelFileError(src, f"'{what}' holds non-numeric values or rows of different "
                             "lengths") from None
    if arr.ndim != len(shape) or any(s not in (-1, a) for s, a in zip(shape, arr.shape)):
        want = "(" + ", ".join("any" if s == -1 else str(s) for s in shape) + ")"
        raise ModelFileError(src, f"'{what}' has shape {arr.shape}, expected {want}")
    if arr.dtype.kind == "f" and not np.all(np.isfinite(arr)):
        raise ModelFileError(src, f"'{what}' holds non-finite values")
    return arr


def wrap(x: NDArray[np.float64]) -> NDArray[np.float64]:
    """Fractional differences taken to their nearest image, in [-1/2, 1/2]."""
    return x - np.rint(x)



def supercell_sites(
    prim_cell: NDArray[np.float64],
    prim_positions: NDArray[np.float64],
    sc_cell: NDArray[np.float64],
    sc_positions: NDArray[np.float64],
    src: str | None,
) -> tuple[NDArray[np.int64], NDArray[np.int64], NDArray[np.int64]]:
    """Each supercell atom as a primitive atom plus a lattice vector.

    Parameters
    ----------
    prim_cell, sc_cell : ndarray, shape (3, 3)
        Primitive and supercell lattice vectors as rows.
    prim_positions : ndarray, shape (N, 3)
        Fractional positions of the primitive atoms.
    sc_positions : ndarray, shape (n_sc, 3)
        Fractional positions of the supercell atoms (supercell coordinates).
    src : str or None
        Name of the source, for error messages.

    Returns
    -------
    supercell_matrix : ndarray of int64, shape (3, 3)
        Supercell rows = supercell_matrix @ primitive rows.
    atom : ndarray of int64, shape (n_sc,)
        The primitive atom of each supercell atom.
    cell : ndarray of int64, shape (n_sc, 3)
        The lattice vector (primitive units) with position = τ_atom + cell.

    Raises
    ------
    ModelFileError
        If the supercell does not tile the primitive cell.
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
    # Supercell atoms in primitive fractional coordinates; match each to τ_j + R.
    frac = sc_positions @ m.astype(float)
    diff = frac[:, None, :] - prim_positions[None, :, :]
    err = np.abs(wrap(diff)).max(axis=-1)  # (n_sc, N)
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
    return m, j_of.astype(np.int64), r_of


def check_representatives(reps: NDArray[np.integer] | None, atom_of: NDArray[np.int64],
                          n_prim: int, src: str | None) -> NDArray[np.int64]:
    """The supercell atom of each compact row: ``reps`` checked (one per primitive atom,
    each on its own primitive atom's sites; in their given order), or the first
    supercell atom of each primitive atom (``atom_of``: see :func:`supercell_sites`)."""
    if reps is None:
        return np.array([int(np.flatnonzero(atom_of == p)[0]) for p in range(n_prim)],
                        dtype=np.int64)
    r = np.asarray(reps, dtype=np.int64).reshape(-1)
    if len(r) != n_prim or np.any(r < 0) or np.any(r >= len(atom_of)) \
            or sorted(atom_of[r].tolist()) != list(range(n_prim)):
        raise ModelFileError(src, "the representative supercell atoms do not match the "
                             "primitive atoms one to one")
    return r


def species_numbers(cell: Mapping[str, Any]) -> list[int]:
    """One number per kind of atom, for a symmetry search: its symbol and, if the cell
    has them (``magmoms``), its magnetic moment (atoms of different moments are not
    exchanged by symmetry)."""
    labels = [str(s) for s in cell["symbols"]]
    moments = cell.get("magmoms")
    if moments is not None:
        flat = np.asarray(moments, dtype=float).reshape(len(labels), -1)
        labels = [f"{s} {np.round(mm, 6).tolist()}" for s, mm in zip(labels, flat, strict=True)]
    kinds: dict[str, int] = {}
    return [kinds.setdefault(s, len(kinds) + 1) for s in labels]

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
    m, j_of, r_of = supercell_sites(prim_cell, prim_positions, sc_cell, sc_positions, src)
    n_cells = n_sc // n_prim
    want = (n_prim if layout == "compact" else n_sc, n_sc, 3, 3)
    if fc.shape != want:
        raise ModelFileError(src, f"{layout} force constants have shape {fc.shape}, "
                             f"expected {want}")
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


def model_arguments(parts: dict[str, Any], src: str | None,
                    representatives: NDArray[Any] | None,
                    dipole_tol: float | None = None) -> dict[str, Any]:
    """The keyword arguments of :class:`quorvel.ForceConstants` from the parsed pieces of
    a file or a phonopy object (``dipole_tol`` None: the model's default)."""
    prim, sc = parts["prim"], parts["sc"]
    m, origins, fc_mats = fold_supercell(
        prim["lattice"], prim["positions"], sc["lattice"], sc["positions"], parts["fc"],
        parts["layout"], representatives, src, prim["masses"], sc["masses"])
    crystal = Crystal(prim["lattice"], prim["positions"], prim["masses"], prim["symbols"])
    kwargs: dict[str, Any] = dict(
        crystal=crystal, supercell_matrix=m, fc_mats=fc_mats, cell_origins=origins,
        born=parts["born"], dielectric=parts["dielectric"], nac_factor=parts["factor"])
    if dipole_tol is not None:
        kwargs["dipole_tol"] = dipole_tol
    return kwargs
