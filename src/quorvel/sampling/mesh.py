"""Regular q-point meshes: Monkhorst–Pack points, the q/−q pairing, the spacing.

Point ``(i1, i2, i3)`` of a mesh is ``q = (i + shift) / mesh`` folded into
(−½, ½], numbered in C order (``i3`` fastest). Time reversal gives equal
frequencies (and opposite velocities) at q and −q, so of each pair, modulo the
reciprocal lattice, only the point of smaller index needs computing, with
weight 2; a point that is its own partner keeps weight 1.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from ..core.lattice import reciprocal_basis

__all__ = ["QMesh", "mesh_spacing", "monkhorst_pack"]


@dataclass(frozen=True)
class QMesh:
    """A regular q-point mesh, generated chunk by chunk where it is used.

    With a zero shift these are exactly the points of
    ``monkhorst_pack(mesh, time_reversal=False)``, in the same order.

    Parameters
    ----------
    mesh : tuple of 3 int
        Number of divisions along each reciprocal basis vector.
    shift : tuple of 3 float
        Offset of the mesh in units of one mesh step (0.5 for a mesh that
        avoids Γ along that axis).
    """

    mesh: tuple[int, int, int]
    shift: tuple[float, float, float] = (0.0, 0.0, 0.0)

    def __post_init__(self) -> None:
        try:
            mesh = tuple(int(n) for n in self.mesh)
            ok = len(mesh) == 3 and all(n == m for n, m in zip(mesh, self.mesh))
        except (TypeError, ValueError):
            ok = False
        if not ok or min(mesh) < 1:
            raise ValueError(f"the mesh needs three positive integers, got {self.mesh!r}")
        try:
            shift = tuple(float(s) for s in self.shift)
        except (TypeError, ValueError):
            shift = ()
        if len(shift) != 3 or not all(math.isfinite(s) for s in shift):
            raise ValueError(f"the shift needs three finite numbers, got {self.shift!r}")
        object.__setattr__(self, "mesh", mesh)
        object.__setattr__(self, "shift", shift)

    @property
    def n_points(self) -> int:
        """Number of points of the mesh."""
        return math.prod(self.mesh)

    def points(self, flat: NDArray[np.integer]) -> NDArray[np.float64]:
        """The q-points with the given C-order indices, shape (n, 3), fractional."""
        grid = np.stack(np.unravel_index(np.asarray(flat, dtype=np.int64), self.mesh), axis=1)
        q = (grid + np.asarray(self.shift)) / np.asarray(self.mesh)
        return q - np.ceil(q - 0.5)  # fold into (-1/2, 1/2]

    def _check_time_reversal(self) -> None:
        if any(2 * s != round(2 * s) for s in self.shift):
            raise ValueError("pairing q with -q needs a shift of whole or half mesh steps, "
                             f"got {self.shift}")

    def reduced_points(self, flat: NDArray[np.integer]
                       ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """Points among ``flat`` kept when pairing each q with −q, and their weights.

        Of each pair q, −q (modulo the reciprocal lattice) the one with the
        smaller index is kept with weight 2; points equal to their own partner
        keep weight 1. Over the whole mesh the weights sum to ``n_points``.
        The shift must be made of whole or half steps.

        Returns
        -------
        qpts : numpy.ndarray
            (k, 3) kept points.
        weights : numpy.ndarray
            (k,) weights, 1.0 or 2.0.
        """
        self._check_time_reversal()
        flat = np.asarray(flat, dtype=np.int64)
        mesh = np.asarray(self.mesh)
        grid = np.stack(np.unravel_index(flat, self.mesh), axis=0)  # (3, n)
        twice = np.rint(2 * np.asarray(self.shift)).astype(np.int64)[:, None]
        partner = np.ravel_multi_index((-grid - twice) % mesh[:, None], self.mesh)
        keep = flat <= partner
        weights = np.where(flat[keep] < partner[keep], 2.0, 1.0)
        return self.points(flat[keep]), weights


def monkhorst_pack(
    mesh: tuple[int, int, int], *, time_reversal: bool = True
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """A Γ-centred Monkhorst–Pack mesh, held whole.

    Parameters
    ----------
    mesh : tuple of 3 int
        Number of divisions along each reciprocal basis vector.
    time_reversal : bool
        Keep only one of each pair q, −q (frequencies and |group velocities|
        are equal at both), doubling its weight.

    Returns
    -------
    qpts : numpy.ndarray
        (n, 3) fractional points ``i / mesh`` folded into (−½, ½].
    weights : numpy.ndarray
        (n,) weights summing to 1.
    """
    mesh_arr = np.asarray(mesh, dtype=int)
    if mesh_arr.shape != (3,) or np.any(mesh_arr < 1):
        raise ValueError(f"the mesh needs three positive integers, got {list(mesh)}")
    qmesh = QMesh(tuple(int(n) for n in mesh_arr))  # type: ignore[arg-type]
    flat = np.arange(qmesh.n_points)
    if time_reversal:
        q, weights = qmesh.reduced_points(flat)
    else:
        q, weights = qmesh.points(flat), np.ones(len(flat))
    return q, weights / weights.sum()


def mesh_spacing(cell: NDArray[np.float64], mesh: tuple[int, int, int]) -> float:
    """Mean spacing of a mesh in 1/Å (without 2π): mean of |b_i| / n_i.

    ``b_i`` are the rows of :func:`quorvel.lattice.reciprocal_basis`.
    """
    recip = reciprocal_basis(cell)
    return float(np.mean(np.linalg.norm(recip, axis=1) / np.asarray(mesh, dtype=float)))
