"""Phase tables of a model: the distinct lattice vectors of its supercell images.

The interpolation sums exp(-2πi q·R) over image entries whose lattice vectors
R = cell_origins[c] + image_origins[m] repeat many times across atom pairs.
With these tables the extension forms one phase per distinct R and q-point;
built here once per model, they spare every call (and chunk) the building.
"""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

__all__ = ["phase_tables"]


def phase_tables(n_sc_images: NDArray[np.int32], sc_image_i: NDArray[np.int32],
                 cell_origins: NDArray[np.int32], image_origins: NDArray[np.int32]
                 ) -> tuple[NDArray[np.int32], NDArray[np.float64]]:
    """The lattice-vector row of every image entry, and the distinct lattice vectors.

    Parameters
    ----------
    n_sc_images : ndarray, int32, shape (n_cells, N, N)
        Number of images of each cell and atom pair.
    sc_image_i : ndarray, int32, shape (n_cells, N, N, max_images)
        Row of ``image_origins`` of each image; entries at or beyond the
        pair's count are not read.
    cell_origins : ndarray, int32, shape (n_cells, 3)
        Lattice vector of each cell.
    image_origins : ndarray, int32, shape (n_images, 3)
        Lattice vector of each image.

    Returns
    -------
    index : ndarray, int32, shape (n_cells, N, N, max_images)
        For each entry the interpolation reads (pairs j ≥ i, images below the
        count) the row of ``lattice`` that holds its R; -1 elsewhere.
    lattice : ndarray, float64, shape (n_lattice, 3)
        The distinct R, whole numbers, in lexicographic order.
    """
    counts = np.asarray(n_sc_images)
    images = np.asarray(sc_image_i)
    n_cells, n, _, max_images = images.shape
    upper = np.triu(np.ones((n, n), dtype=bool))
    read = (np.arange(max_images) < counts[..., None]) & upper[None, :, :, None]
    cell = np.broadcast_to(np.arange(n_cells)[:, None, None, None], images.shape)[read]
    r = (np.asarray(cell_origins, dtype=np.int64)[cell]
         + np.asarray(image_origins, dtype=np.int64)[images[read]])
    lattice, inverse = np.unique(r.reshape(-1, 3), axis=0, return_inverse=True)
    index = np.full(images.shape, -1, dtype=np.int32)
    index[read] = inverse.reshape(-1)
    return index, np.ascontiguousarray(lattice, dtype=np.float64)
