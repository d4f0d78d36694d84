"""Force constants fitted to the forces of displaced supercells.

A displacement dataset is what a phonopy calculation keeps: supercells with
one atom displaced (type 1, ``phonopy_disp.yaml`` + ``FORCE_SETS``) or with
every atom displaced (type 2, random displacements), and the forces computed
in each. No file is read here: :mod:`quorvel.io` parses the files into a
:class:`DisplacementDataset`.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

__all__ = ["FC_METHODS", "DisplacementDataset", "fit_force_constants"]

#: The ways force constants are fitted: ``"traditional"`` (least squares over the
#: displacements and their images under the space group, then phonopy's
#: symmetrisation), ``"symfc"`` (the symfc library, an optional extra).
FC_METHODS = ("traditional", "symfc")


class DisplacementDataset(NamedTuple):
    """Displacements and the forces they cause, in one supercell's atom order.

    Attributes
    ----------
    displacements : ndarray
        Type 1: shape (n, 3), the displacement of atom ``atoms[k]`` in
        supercell ``k``; type 2: shape (n, n_sc, 3), every atom's. Cartesian,
        in the length unit of the supercell lattice.
    forces : ndarray, shape (n, n_sc, 3)
        The force on each atom of each displaced supercell, in the force unit
        whose ratio to the length unit is the unit of the fitted constants.
    atoms : ndarray of int64, shape (n,), or None
        Type 1: the displaced atom of each supercell, 0-based; None: type 2.
    source : str or None
        The file the dataset came from, for messages.
    """

    displacements: NDArray[np.float64]
    forces: NDArray[np.float64]
    atoms: NDArray[np.int64] | None
    source: str | None = None


def fit_force_constants(
    prim: Mapping[str, Any],
    sc: Mapping[str, Any],
    dataset: DisplacementDataset,
    representatives: NDArray[np.integer] | None = None,
    *,
    method: str = "traditional",
    symprec: float = 1e-5,
) -> tuple[NDArray[np.float64], NDArray[np.int64]]:
    """Force constants of the supercell from a displacement dataset.

    Parameters
    ----------
    prim, sc : mapping
        The primitive cell and the supercell: ``lattice`` (rows), fractional
        ``positions``, ``masses``, ``symbols`` (the readers' cell blocks).
    dataset : DisplacementDataset
        Displacements and forces in the supercell's atom order.
    representatives : ndarray of int, shape (n_prim,), optional
        The supercell atom behind each compact row (phonopy's ``p2s_map``);
        default: the first supercell atom of each primitive atom.
    method : {"traditional", "symfc"}
        See :data:`FC_METHODS`.
    symprec : float
        Distance tolerance of the symmetry search, in the lattice's unit.

    Returns
    -------
    fc : ndarray, shape (n_prim, n_sc, 3, 3)
        Compact force constants in the dataset's force/length unit.
    representatives : ndarray of int64, shape (n_prim,)
        The supercell atom of each row.

    Raises
    ------
    ModelFileError
        If the dataset does not fit the supercell or does not determine the
        force constants (naming ``dataset.source`` and the displacement).
    """
    raise NotImplementedError
