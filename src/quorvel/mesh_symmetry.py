"""Irreducible points of a regular q-point mesh under the crystal's point group.

Frequencies are the same at q and at R q for every rotation R of the
crystal's point group (and at −q, by time reversal), so sums over a mesh of
any function of the frequencies alone (thermal properties, the density of
states) need them only at one point of each star, counted as many times as
the star has members.

The mesh is that of :class:`quorvel.distributed.QMesh`: point ``i`` (C order,
last index fastest) is ``(i + shift) / mesh`` with a shift of whole or half
steps. Only the rotations that map the mesh onto itself are used (a mesh
that is finer along one of two equivalent axes keeps fewer of them); the
rotations themselves come from :func:`quorvel.symmetry.point_group`.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

if TYPE_CHECKING:  # pragma: no cover
    from .crystal import Crystal

__all__ = ["irreducible_mesh", "mesh_rotations"]


def _twice_shift(mesh: tuple[int, int, int], shift: tuple[float, float, float]
                 ) -> NDArray[np.int64]:
    twice = 2.0 * np.asarray(shift, dtype=float)
    if np.any(np.abs(twice - np.rint(twice)) > 1e-12):
        raise ValueError(f"the mesh shift must be made of whole or half steps, got {shift}")
    return np.rint(twice).astype(np.int64) % (2 * np.asarray(mesh))


def mesh_rotations(rotations: NDArray[np.int64], mesh: tuple[int, int, int],
                   shift: tuple[float, float, float] = (0.0, 0.0, 0.0)) -> NDArray[np.int64]:
    """The rotations (of fractional q) that map the mesh onto itself.

    In doubled mesh coordinates ``d = 2 i + s`` (``s`` twice the shift) a
    point is ``q = d / (2 n)``; ``R`` maps the mesh onto itself when
    ``M = diag(n) R diag(n)⁻¹`` is an integer matrix and ``M s − s`` is even.

    Returns
    -------
    numpy.ndarray
        (k, 3, 3) integer matrices ``M`` acting on doubled coordinates.
    """
    n = np.asarray(mesh, dtype=np.int64)
    s = _twice_shift(mesh, shift)
    m = rotations * n[None, :, None] / n[None, None, :]
    whole = np.all(np.abs(m - np.rint(m)) < 1e-9, axis=(1, 2))
    m = np.rint(m).astype(np.int64)
    even = np.all((m @ s - s) % 2 == 0, axis=1)
    return m[whole & even]


def irreducible_mesh(crystal: Crystal, mesh: tuple[int, int, int],
                     shift: tuple[float, float, float] = (0.0, 0.0, 0.0)
                     ) -> tuple[NDArray[np.int64], NDArray[np.int64], NDArray[np.int64]]:
    """One point of each star of the mesh, its multiplicity, and every point's star.

    Parameters
    ----------
    crystal : Crystal
        Its point group (with time reversal) is used.
    mesh : tuple of 3 int
        Divisions along the reciprocal axes.
    shift : tuple of 3 float
        Offset in mesh steps, whole or half steps.

    Returns
    -------
    points : numpy.ndarray
        (k,) C-order indices of the representatives, ascending (the smallest
        index of each star).
    counts : numpy.ndarray
        (k,) members of each star; they sum to the number of mesh points.
    star : numpy.ndarray
        (n_points,) position in ``points`` of each mesh point's representative.
    """
    from .symmetry import point_group

    n = np.asarray(mesh, dtype=np.int64)
    s = _twice_shift(mesh, shift)
    gens = generators(mesh_rotations(point_group(crystal).reciprocal, mesh, shift))
    total = int(np.prod(n))
    # 32-bit arithmetic where the doubled coordinates and indices fit (twice as fast).
    small = 2 * int(n.max()) * 4 < 2**31 and total < 2**31
    dtype = np.int32 if small else np.int64
    flat = np.arange(total, dtype=dtype)
    d = (2 * np.stack(np.unravel_index(flat, tuple(n)), axis=0) + s[:, None]).astype(dtype)
    sizes = [int(x) for x in n]
    images = [_image_index(m, d, sizes) for m in gens.tolist()]
    # The smallest index of each orbit, spread along the generators until nothing moves.
    best = flat.copy()
    while True:
        before = best.copy()
        for image in images:
            np.minimum(best, best[image], out=best)
        if np.array_equal(before, best):
            break
    # Representatives are their own label; labels are numbered in order without a sort.
    is_rep = best == flat
    points = np.flatnonzero(is_rep)
    position = np.cumsum(is_rep) - 1
    star = position[best]
    counts = np.bincount(star, minlength=len(points))
    return points.astype(np.int64), counts, star.astype(np.int64)


def _image_index(m: list[list[int]], d: NDArray[np.integer], sizes: list[int]
                 ) -> NDArray[np.integer]:
    """C-order index of the image under M (doubled coordinates) of every point."""
    work = np.empty_like(d)
    for i in range(3):
        row = work[i]
        np.multiply(d[0], m[i][0], out=row)
        for j in (1, 2):
            if m[i][j]:
                row += m[i][j] * d[j]
        row %= 2 * sizes[i]
        row >>= 1
    index = work[0] * (sizes[1] * sizes[2])
    index += work[1] * sizes[2]
    index += work[2]
    return index


def generators(ops: NDArray[np.int64]) -> NDArray[np.int64]:
    """A few of ``ops`` (a finite group of integer matrices) that generate all of them."""
    def key(m: NDArray[np.int64]) -> bytes:
        return np.ascontiguousarray(m, dtype=np.int64).tobytes()

    eye = np.eye(3, dtype=np.int64)
    group = {key(eye): eye}
    chosen = []
    for m in ops:
        if key(m) in group:
            continue
        chosen.append(m)
        frontier = list(group.values())
        while frontier:  # close the group under right multiplication by the generators
            new = []
            for g in frontier:
                for c in chosen:
                    h = g @ c
                    if key(h) not in group:
                        group[key(h)] = h
                        new.append(h)
            frontier = new
    if not chosen:
        return np.empty((0, 3, 3), dtype=np.int64)
    return np.array(chosen)
