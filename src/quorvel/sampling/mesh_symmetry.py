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
rotations themselves come from :func:`quorvel.engine.symmetry.point_group`.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

if TYPE_CHECKING:  # pragma: no cover
    from ..core.crystal import Crystal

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


#: Meshes of at most this many points have their reduction kept on the crystal
#: (its point group is fixed), up to this many points in all; older ones go first.
CACHE_POINTS = 1 << 22
CACHE_TOTAL = 1 << 23
#: The last few reductions are also kept by their mesh rotations, so that
#: crystals with the same point group in their own axes (the models of one
#: crystal at several volumes) reduce a mesh once between them.
SHARED_ENTRIES = 4
_SHARED: dict = {}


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

    Notes
    -----
    The reduction of meshes up to :data:`CACHE_POINTS` points is kept on the
    crystal, so that later calls for the same mesh only copy it.
    """
    sizes = tuple(int(x) for x in mesh)
    key = (sizes, tuple(float(x) for x in shift))
    cache: dict = getattr(crystal, "_irreducible_meshes", None) or {}
    found = cache.get(key)
    if found is None:
        from ..engine.symmetry import point_group

        ops = mesh_rotations(point_group(crystal).reciprocal, sizes, shift)
        group = np.unique(ops.reshape(len(ops), 9), axis=0)  # the set, in one order
        shared_key = (key, group.tobytes())
        found = _SHARED.get(shared_key)
        if found is None:
            found = _reduce(ops, sizes, shift)
        total = int(np.prod(sizes))
        if total <= CACHE_POINTS:
            _keep_shared(shared_key, found)
            kept = dict(cache)
            kept.pop(key, None)
            kept[key] = found
            while sum(len(v[2]) for v in kept.values()) > CACHE_TOTAL:
                kept.pop(next(iter(kept)))
            for array in found:
                array.flags.writeable = False
            object.__setattr__(crystal, "_irreducible_meshes", kept)  # Crystal is frozen
    return found[0].copy(), found[1].copy(), found[2].copy()


def _keep_shared(key: tuple, found: tuple) -> None:
    """Keep ``found`` among the shared reductions, newest last. A new dict replaces
    the old one, as on the crystal, so a thread reading it never sees it change."""
    global _SHARED
    kept = dict(_SHARED)
    kept.pop(key, None)
    kept[key] = found
    while len(kept) > SHARED_ENTRIES:
        kept.pop(next(iter(kept)))
    _SHARED = kept


def _reduce(ops: NDArray[np.int64], mesh: tuple[int, int, int],
            shift: tuple[float, float, float]
            ) -> tuple[NDArray[np.int64], NDArray[np.int64], NDArray[np.int64]]:
    """The reduction of the mesh by the group of mesh rotations ``ops``."""
    n = np.asarray(mesh, dtype=np.int64)
    s = _twice_shift(mesh, shift)
    gens = generators(ops)
    total = int(np.prod(n))
    # Labels in 32 bits where they fit (half the memory traffic); the images,
    # which index, in the platform's index type. Every index is in range, so
    # the gathers skip their checks (mode="clip").
    label = np.int32 if total < 2**31 else np.intp
    flat = np.arange(total, dtype=label)
    images = [_image_index(m, mesh, s) for m in gens.tolist()]
    # The smallest index of each orbit, spread along the generators until nothing moves.
    best = flat.copy()
    moved = np.empty_like(best)
    while True:
        before = best.copy()
        for image in images:
            np.take(best, image, out=moved, mode="clip")
            np.minimum(best, moved, out=best)
        if np.array_equal(before, best):
            break
    # Representatives are their own label; labels are numbered in order without a sort.
    is_rep = best == flat
    points = np.flatnonzero(is_rep)
    position = np.cumsum(is_rep, dtype=np.intp)
    position -= 1
    star = np.take(position, best.astype(np.intp, copy=False), mode="clip")
    counts = np.bincount(star, minlength=len(points))
    return points.astype(np.int64), counts, star.astype(np.int64, copy=False)


def _image_index(m: list[list[int]], mesh: tuple[int, int, int], s: NDArray[np.int64]
                 ) -> NDArray[np.intp]:
    """C-order index of the image under M (doubled coordinates) of every point.

    Row a of M d (d = 2 i + s) is a sum of one term per axis; the terms of the
    first two axes are added on their plane, the third's along its line, and
    a table of 2·(2 n_a) entries turns the sum (below twice the period)
    into the image's coordinate times its stride.
    """
    n = [int(x) for x in mesh]
    strides = (n[1] * n[2], n[2], 1)
    index = np.zeros(tuple(n), dtype=np.intp)
    part = np.empty(tuple(n), dtype=np.intp)
    value = np.empty(tuple(n), dtype=np.intp)
    for a in range(3):
        period = 2 * n[a]
        terms = [(m[a][b] * (2 * np.arange(n[b], dtype=np.intp) + int(s[b]))) % period
                 for b in range(3)]
        plane = (terms[0][:, None] + terms[1][None, :]) % period
        table = ((np.arange(2 * period, dtype=np.intp) % period) >> 1) * strides[a]
        if m[a][2] == 0:  # a function of the plane only
            index += np.take(table, plane, mode="clip")[:, :, None]
        elif m[a][0] == 0 and m[a][1] == 0:  # of the line only
            index += np.take(table, terms[2], mode="clip")[None, None, :]
        else:
            np.add(plane[:, :, None], terms[2][None, None, :], out=part)
            np.take(table, part, out=value, mode="clip")
            index += value
    return index.reshape(-1)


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
