"""Supercell geometry: lattice cells of a supercell and Wigner–Seitz images.

The supercell lattice is given by an integer matrix M whose rows are the
supercell lattice vectors in units of the primitive lattice vectors
(supercell rows = M @ primitive rows). Lattice vectors of the primitive
lattice are integer row vectors R; two of them describe the same cell of the
supercell when they differ by a supercell lattice vector n @ M.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np
from numpy.typing import NDArray

from .lattice import reduce_lattice

__all__ = [
    "SupercellImages",
    "cell_keys",
    "commensurate_qpoints",
    "find_images",
    "reduce_lattice",
    "supercell_cells",
]

#: Relative tolerance on distances for two images to count as equally near.
IMAGE_TIE_RTOL = 1e-5


def _adjugate(m: NDArray[np.int64]) -> tuple[NDArray[np.int64], int]:
    """Integer adjugate and determinant of a 3x3 integer matrix (m @ adj = det·1)."""
    a = m.astype(np.int64)
    adj = np.empty((3, 3), dtype=np.int64)
    for i in range(3):
        for j in range(3):
            rows = [r for r in range(3) if r != j]
            cols = [c for c in range(3) if c != i]
            minor = a[np.ix_(rows, cols)]
            adj[i, j] = (-1) ** (i + j) * (minor[0, 0] * minor[1, 1] - minor[0, 1] * minor[1, 0])
    det = int(a[0] @ adj[:, 0])
    return adj, det


def cell_keys(r: NDArray[np.integer], m: NDArray[np.integer]) -> NDArray[np.int64]:
    """One integer per lattice vector that identifies its cell modulo the supercell.

    Parameters
    ----------
    r : ndarray of int, shape (n, 3)
        Primitive-lattice vectors (integer, fractional coordinates).
    m : ndarray of int, shape (3, 3)
        Supercell matrix relative to the primitive cell (rows).

    Returns
    -------
    ndarray of int64, shape (n,)
        Equal keys exactly when two vectors differ by a supercell lattice vector.
    """
    adj, det = _adjugate(np.asarray(m))
    n = abs(det)
    # r @ inv(m) = r @ adj / det; its fractional part times |det| is an exact integer.
    k = np.mod(np.asarray(r, dtype=np.int64) @ adj * (1 if det > 0 else -1), n)
    return (k[:, 0] * n + k[:, 1]) * n + k[:, 2]


def _window(width: int) -> NDArray[np.int64]:
    """All integer vectors with components in [-width, width], shape ((2w+1)³, 3)."""
    rng = np.arange(-width, width + 1)
    return np.stack(np.meshgrid(rng, rng, rng, indexing="ij"), axis=-1).reshape(-1, 3)


def supercell_cells(m: NDArray[np.integer], cell: NDArray[np.float64]) -> NDArray[np.int64]:
    """One shortest representative of every primitive cell of the supercell.

    Parameters
    ----------
    m : ndarray of int, shape (3, 3)
        Supercell matrix relative to the primitive cell.
    cell : ndarray, shape (3, 3)
        Primitive lattice vectors as rows, Å.

    Returns
    -------
    ndarray of int64, shape (|det m|, 3)
        Cell vectors in primitive units, the zero vector first, then by length.
    """
    m = np.asarray(m, dtype=np.int64)
    n_cells = abs(_adjugate(m)[1])
    # The cells are the lattice points inside the supercell's parallelepiped.
    unit_cube = np.array([[a, b, c] for a in (0, 1) for b in (0, 1) for c in (0, 1)])
    corners = unit_cube @ m
    lo, hi = corners.min(axis=0), corners.max(axis=0)
    axes = [np.arange(lo[k], hi[k] + 1) for k in range(3)]
    box = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3)
    keys = cell_keys(box, m)
    _, first = np.unique(keys, return_index=True)
    if first.size != n_cells:  # pragma: no cover - the box always covers the cells
        raise AssertionError("supercell cell enumeration failed")
    cells = shortest_images(box[first], m, cell)
    order = np.lexsort((*cells.T[::-1], np.linalg.norm(cells @ cell, axis=1).round(8)))
    return cells[order]


def shortest_images(r: NDArray[np.integer], m: NDArray[np.integer], cell: NDArray[np.float64]
                    ) -> NDArray[np.int64]:
    """For each lattice vector, the equivalent one (modulo the supercell) of least length."""
    m = np.asarray(m, dtype=np.int64)
    r = np.asarray(r, dtype=np.int64)
    u = reduce_lattice(m @ cell)
    mred = u @ m
    inv = np.linalg.inv(mred.astype(float))
    r0 = r - np.rint(r @ inv).astype(np.int64) @ mred
    cand = _window(2) @ mred
    trial = r0[:, None, :] + cand[None, :, :]
    length = np.linalg.norm(trial @ cell, axis=-1)
    return trial[np.arange(len(r)), np.argmin(length, axis=1)]


def commensurate_qpoints(m: NDArray[np.integer]) -> NDArray[np.float64]:
    """The q-points q with ``m @ q`` integer, one per class modulo 1.

    Parameters
    ----------
    m : ndarray of int, shape (3, 3)
        Supercell matrix relative to the primitive cell.

    Returns
    -------
    ndarray, shape (|det m|, 3)
        Fractional reciprocal coordinates in [0, 1), Γ first. Each value is an
        integer divided by |det m| (exact up to the final division).
    """
    m = np.asarray(m, dtype=np.int64)
    adj, det = _adjugate(m)
    n = abs(det)
    # q = inv(m) @ r for the integer vectors r modulo the columns of m.
    mt = m.T
    unit_cube = np.array([[a, b, c] for a in (0, 1) for b in (0, 1) for c in (0, 1)])
    corners = unit_cube @ mt
    lo, hi = corners.min(axis=0), corners.max(axis=0)
    axes = [np.arange(lo[k], hi[k] + 1) for k in range(3)]
    box = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3)
    _, first = np.unique(cell_keys(box, mt), return_index=True)
    pts = np.mod(box[first] @ adj.T * (1 if det > 0 else -1), n)
    pts = np.unique(pts, axis=0)
    if len(pts) != n:  # pragma: no cover
        raise AssertionError("commensurate q-point enumeration failed")
    return pts / n


class SupercellImages(NamedTuple):
    """Wigner–Seitz images of every cell and atom pair (see :func:`find_images`)."""

    n_images: NDArray[np.int32]
    image_index: NDArray[np.int32]
    image_origins: NDArray[np.int32]
    image_vecs_cart: NDArray[np.float64]


def find_images(
    cell: NDArray[np.float64],
    positions: NDArray[np.float64],
    cell_origins: NDArray[np.integer],
    m: NDArray[np.integer],
    rtol: float = IMAGE_TIE_RTOL,
) -> SupercellImages:
    """Supercell translations that bring each atom pair closest together.

    For cell c and atoms (i, j), the images are the supercell lattice vectors
    L that minimise ``|(R_c + L + τ_j − τ_i) @ cell|``; all L within ``rtol``
    (relative) of the minimum count as tied and share the force constant.

    Parameters
    ----------
    cell : ndarray, shape (3, 3)
        Primitive lattice vectors as rows, Å.
    positions : ndarray, shape (N, 3)
        Fractional atom positions τ.
    cell_origins : ndarray of int, shape (n_cells, 3)
        R_c in primitive units.
    m : ndarray of int, shape (3, 3)
        Supercell matrix relative to the primitive cell.
    rtol : float
        Relative tolerance for ties.

    Returns
    -------
    SupercellImages
        ``n_images`` int32 (n_cells, N, N); ``image_index`` int32
        (n_cells, N, N, max_images), rows of ``image_origins`` (unused entries
        0); ``image_origins`` int32 (n_images, 3), the L in primitive units;
        ``image_vecs_cart`` float64 (n_cells, N, N, max_images, 3), the
        Cartesian vectors (R_c + L) @ cell in Å (zero for unused entries).
    """
    cell = np.asarray(cell, dtype=float)
    tau = np.asarray(positions, dtype=float)
    origins = np.asarray(cell_origins, dtype=np.int64)
    m = np.asarray(m, dtype=np.int64)
    n_cells, n_atoms = len(origins), len(tau)

    mred = reduce_lattice(m @ cell) @ m
    inv = np.linalg.inv(mred.astype(float))
    cand = _window(2) @ mred  # (n_cand, 3) supercell vectors, primitive units

    # Separation without images, then shifted to the supercell vector nearest zero.
    d0 = origins[:, None, None, :] + (tau[None, None, :, :] - tau[None, :, None, :])
    shift = -np.rint(d0 @ inv).astype(np.int64) @ mred  # (n_cells, N, N, 3)
    base = ((d0 + shift) @ cell).reshape(-1, 3)
    cand_cart = cand @ cell
    cand_sq = (cand_cart**2).sum(-1)
    tied = np.empty((len(base), len(cand)), dtype=bool)
    step = max(1, 2_000_000 // len(cand))
    for lo in range(0, len(base), step):
        b = base[lo : lo + step]
        sq = (b**2).sum(-1)[:, None] + 2.0 * b @ cand_cart.T + cand_sq[None, :]
        dist = np.sqrt(np.maximum(sq, 0.0))
        dmin = dist.min(axis=-1, keepdims=True)
        tied[lo : lo + step] = dist <= dmin * (1.0 + rtol) + 1e-12
    tied = tied.reshape(n_cells, n_atoms, n_atoms, len(cand))
    n_img = tied.sum(axis=-1)
    max_images = int(n_img.max())

    # Supercell vector of each tied image, in primitive units.
    c_idx, i_idx, j_idx, k_idx = np.nonzero(tied)
    vecs = shift[c_idx, i_idx, j_idx] + cand[k_idx]
    image_origins, which = np.unique(vecs, axis=0, return_inverse=True)
    which = which.reshape(-1)
    # Slot of each image within its (c, i, j) list: running count.
    flat = (c_idx * n_atoms + i_idx) * n_atoms + j_idx
    starts = np.concatenate(([0], np.cumsum(n_img.reshape(-1))[:-1]))
    slot = np.arange(len(flat)) - starts[flat]
    image_index = np.zeros((n_cells, n_atoms, n_atoms, max_images), dtype=np.int32)
    image_index[c_idx, i_idx, j_idx, slot] = which
    image_vecs = np.zeros((n_cells, n_atoms, n_atoms, max_images, 3))
    image_vecs[c_idx, i_idx, j_idx, slot] = (origins[c_idx] + vecs) @ cell
    return SupercellImages(
        n_images=np.ascontiguousarray(n_img, dtype=np.int32),
        image_index=image_index,
        image_origins=np.ascontiguousarray(image_origins, dtype=np.int32),
        image_vecs_cart=image_vecs,
    )
