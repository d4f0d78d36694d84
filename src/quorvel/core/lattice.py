"""Lattice geometry: the Γ test, the reciprocal basis and lattice reduction.

The one home of these rules in the package: the engine, the band paths, the
meshes and the supercell images all use the functions below.
"""

from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike, NDArray

__all__ = ["GAMMA_TOL", "is_gamma", "reciprocal_basis", "reduce_lattice"]

#: A q-point is Γ-equivalent when the distances of its three fractional
#: components to their nearest integers add up to less than this: the test
#: the extension module applies, so the package and the module agree on which
#: rows get the Γ-point (LO–TO) treatment.
GAMMA_TOL = 1e-15


def is_gamma(qpts: ArrayLike, tol: float = GAMMA_TOL) -> np.bool_ | NDArray[np.bool_]:
    """Whether q-points are Γ-equivalent (Γ or an integer vector).

    Parameters
    ----------
    qpts : array_like, shape (..., 3)
        Fractional reciprocal coordinates.
    tol : float
        Bound on Σ_k |q_k − round(q_k)|; the package always uses
        :data:`GAMMA_TOL`. A non-finite component is never Γ.

    Returns
    -------
    numpy.bool_ or ndarray of bool, shape (...)
    """
    q = np.asarray(qpts, dtype=np.float64)
    return np.abs(q - np.rint(q)).sum(axis=-1) < tol


def reciprocal_basis(cell: ArrayLike) -> NDArray[np.float64]:
    """Rows of the reciprocal lattice in 1/Å, without 2π: ``inv(cell).T``.

    q fractional in this basis is ``q @ reciprocal_basis(cell)`` in Cartesian
    1/Å; times 2π it is the wave vector (:attr:`quorvel.Crystal.reciprocal`).
    """
    return np.ascontiguousarray(np.linalg.inv(np.asarray(cell, dtype=np.float64)).T)


def reduce_lattice(basis: ArrayLike, metric: ArrayLike | None = None) -> NDArray[np.int64]:
    """Unimodular integer matrix U that makes ``U @ basis`` short and nearly orthogonal.

    Pairwise Gauss reduction repeated until no vector can be shortened by
    another one; enough to make a small search window around the origin
    reach the nearest lattice points.

    Parameters
    ----------
    basis : array_like, shape (3, 3)
        Lattice vectors as rows (any units).
    metric : array_like, shape (3, 3), optional
        Metric for lengths; the identity when omitted.

    Returns
    -------
    ndarray of int64, shape (3, 3)
    """
    basis = np.asarray(basis, dtype=np.float64)
    g = np.eye(3) if metric is None else np.asarray(metric, dtype=np.float64)
    u = np.eye(3, dtype=np.int64)
    for _ in range(100):
        changed = False
        b = u @ basis
        gram = b @ g @ b.T
        for i in range(3):
            for j in range(3):
                if i == j:
                    continue
                k = int(np.rint(gram[i, j] / gram[j, j]))
                if k != 0:
                    u[i] -= k * u[j]
                    changed = True
                    b = u @ basis
                    gram = b @ g @ b.T
        if not changed:
            break
    return u
