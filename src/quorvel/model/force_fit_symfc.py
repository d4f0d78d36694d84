"""Force constants fitted by the symfc library, as phonopy's ``fc_calculator="symfc"``.

symfc (A. Seko and A. Togo, Phys. Rev. B 110, 214302 (2024); an optional
extra: ``pip install 'quorvel[symfc]'``) builds a basis of the second-order
force constants that obey the space group, the translational sum rule and the
index permutation at once, and fits its coefficients to all forces of all
supercells by least squares. It takes both kinds of dataset: one displaced
atom per supercell (type 1) and random displacements of every atom (type 2).

phonopy's symfc route, reproduced here, hands symfc the supercell, the space
group operations of the supercell that phonopy found (spglib at phonopy's
``symprec``, with that tolerance), no cutoff, no penalty, and asks for the
compact force constants when symfc's translationally independent atoms are
phonopy's primitive atoms (full ones otherwise). phonopy does not symmetrise
the result afterwards: it obeys the constraints already.
"""

from __future__ import annotations

import warnings
from collections.abc import Mapping
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ..core.errors import ModelFileError
from .supercell import check_representatives, checked_array, species_numbers, supercell_sites

__all__ = ["SYMFC_MISSING", "fit_symfc"]

#: The message when symfc is not installed.
SYMFC_MISSING = "fc method 'symfc' needs the symfc package: pip install 'quorvel[symfc]'"


def fit_symfc(
    prim: Mapping[str, Any],
    sc: Mapping[str, Any],
    dataset: Any,
    representatives: NDArray[np.integer] | None = None,
    symprec: float = 1e-5,
) -> NDArray[np.float64]:
    """Compact force constants fitted by symfc to a displacement dataset.

    Parameters
    ----------
    prim, sc : mapping
        The primitive cell and the supercell: ``lattice`` (rows), fractional
        ``positions``, ``masses``, ``symbols``.
    dataset : quorvel.model.force_fit.DisplacementDataset
        Displacements and forces in the supercell's atom order, type 1 or 2
        (any object with its four attributes).
    representatives : ndarray of int, shape (n_prim,), optional
        The supercell atom behind each compact row; default: the first
        supercell atom of each primitive atom.
    symprec : float
        Distance tolerance of the space group search, in the lattice's unit.

    Returns
    -------
    fc : ndarray, shape (n_prim, n_sc, 3, 3)
        Row ``i`` couples supercell atom ``representatives[i]`` with every
        supercell atom, in the dataset's force/length unit.

    Raises
    ------
    ModelFileError
        If symfc is not installed, the dataset does not fit the supercell, or
        the displacements do not determine the force constants.
    """
    src = dataset.source
    try:
        import scipy.linalg
        from symfc import Symfc
        from symfc.utils.utils import SymfcAtoms
    except ImportError:
        raise ModelFileError(src, SYMFC_MISSING) from None

    lattice = checked_array(sc["lattice"], (3, 3), src, "supercell lattice")
    positions = checked_array(sc["positions"], (-1, 3), src, "supercell positions")
    n_sc = len(positions)
    rows = representative_atoms(prim, lattice, positions, representatives, src)
    displacements, forces = _snapshots(dataset, n_sc)
    numbers = np.array(species_numbers(sc), dtype=np.intc)
    operations = _space_group(lattice, positions, numbers, symprec)

    solver = Symfc(SymfcAtoms(numbers=numbers, scaled_positions=positions, cell=lattice),
                   spacegroup_operations=operations, cutoff=None, use_mkl=False,
                   log_level=0, symprec=symprec)
    solver.displacements = displacements
    solver.forces = forces
    solver.compute_basis_set(orders=[2])
    p2s = np.asarray(solver.p2s_map, dtype=np.int64)
    compact = len(p2s) == len(rows) and set(p2s.tolist()) == set(rows.tolist())
    try:
        solver.solve(orders=[2], is_compact_fc=compact)
    except (scipy.linalg.LinAlgError, np.linalg.LinAlgError):
        n = len(displacements)
        which = f"{n} displaced supercells do" if n != 1 else "1 displaced supercell does"
        raise ModelFileError(src, f"the {which} not determine the force constants (symfc's "
                             "least-squares problem is singular): add displaced supercells"
                             ) from None
    fc = np.asarray(solver.force_constants[2], dtype=np.float64)
    if compact:  # rows in symfc's order of its independent atoms
        where = {int(a): k for k, a in enumerate(p2s)}
        return np.ascontiguousarray(fc[[where[int(a)] for a in rows]])
    return np.ascontiguousarray(fc[rows])


def representative_atoms(prim: Mapping[str, Any], sc_lattice: NDArray[np.float64],
                         sc_positions: NDArray[np.float64],
                         representatives: NDArray[np.integer] | None,
                         src: str | None) -> NDArray[np.int64]:
    """The supercell atom of each compact row: ``representatives`` checked (one per
    primitive atom, each on its own primitive atom's sites), or the first supercell
    atom of each primitive atom."""
    prim_lattice = checked_array(prim["lattice"], (3, 3), src, "primitive lattice")
    prim_positions = checked_array(prim["positions"], (-1, 3), src, "primitive positions")
    _, prim_of, _ = supercell_sites(prim_lattice, prim_positions, sc_lattice, sc_positions, src)
    return check_representatives(representatives, prim_of, len(prim_positions), src)


def _snapshots(dataset: Any, n_sc: int
               ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Every atom's displacement and force in every supercell, (n, n_sc, 3) each, as
    phonopy hands a type-1 dataset to symfc (zero for the atoms not displaced)."""
    src = dataset.source
    forces = checked_array(dataset.forces, (-1, n_sc, 3), src, "forces")
    n = len(forces)
    if n == 0:
        raise ModelFileError(src, "the dataset holds no displaced supercells")
    if dataset.atoms is None:
        return checked_array(dataset.displacements, (n, n_sc, 3), src, "displacements"), forces
    atoms = checked_array(dataset.atoms, (n,), src, "displaced atoms", dtype=np.int64)
    if np.any(atoms < 0) or np.any(atoms >= n_sc):
        k = int(np.flatnonzero((atoms < 0) | (atoms >= n_sc))[0])
        raise ModelFileError(src, f"displacement {k + 1} moves atom {atoms[k] + 1}, but the "
                             f"supercell has {n_sc} atoms")
    one = checked_array(dataset.displacements, (n, 3), src, "displacements")
    full = np.zeros((n, n_sc, 3))
    full[np.arange(n), atoms] = one
    return full, forces


def _space_group(lattice: NDArray[np.float64], positions: NDArray[np.float64],
                 numbers: NDArray[np.intc], symprec: float) -> dict[str, NDArray[Any]]:
    """The supercell's space group operations (its pure translations among them), as
    phonopy's symmetry search finds them."""
    import spglib

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        found = spglib.get_symmetry_dataset((lattice, positions, numbers), symprec=symprec)
    if found is None:  # pragma: no cover - spglib finds at least the identity
        return {"rotations": np.eye(3, dtype=np.int64)[None],
                "translations": np.zeros((1, 3))}
    return {"rotations": np.asarray(found.rotations, dtype=np.int64),
            "translations": np.asarray(found.translations, dtype=np.float64)}
