"""Fitted force constants made to obey the sum rules and the exchange symmetry.

The constants of a fit obey the sum rules and the exchange of the two atoms
only up to the noise of the forces. The orthogonal projection onto the
constants that obey both is, for constants that already have the crystal's
symmetry, a sequence of commuting steps: subtract the drift of every column
(the mean over the displaced atoms), then of every row (the mean over the
atoms the forces act on), and average with the transpose; the self-terms
are finally set to minus the symmetrised sum of the rest of their row (a
change of rounding only). This is what ``phonopy.load`` computes by default
with symfc's projector, and phonopy's successive symmetrisation on the full
matrix.
"""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

__all__ = ["symmetrize_compact", "transpose_compact"]


def transpose_compact(phi: NDArray[np.float64], neg: NDArray[np.int64]) -> NDArray[np.float64]:
    """The exchange of the two atoms: ``phi[p, p', c]`` couples atom p of cell 0 with
    atom p' of cell c; the pair seen from the other atom is (p', 0)-(p, -c).

    Parameters
    ----------
    phi : ndarray, shape (N, N, n_cells, 3, 3)
    neg : ndarray of int, shape (n_cells,)
        The index of the cell -c for each cell c.
    """
    return np.ascontiguousarray(phi.transpose(1, 0, 2, 4, 3)[:, :, neg])


def symmetrize_compact(phi: NDArray[np.float64], neg: NDArray[np.int64]) -> NDArray[np.float64]:
    """The projection onto constants with zero row and column sums that equal
    their transpose.

    Parameters
    ----------
    phi : ndarray, shape (N, N, n_cells, 3, 3)
        Force constants between atom p of cell 0 and atom p' of cell c, cell 0
        the zero vector.
    neg : ndarray of int, shape (n_cells,)
        The index of the cell -c for each cell c.

    Returns
    -------
    ndarray, shape (N, N, n_cells, 3, 3)
        The symmetrised constants: each row sums to zero and phi equals its
        transpose.
    """
    x = np.array(phi, dtype=float)
    for _ in range(2):  # columns, then rows: a row's drift after a transpose is a column's
        x = transpose_compact(x, neg)
        x -= x.mean(axis=(1, 2), keepdims=True)
    x = 0.5 * (x + transpose_compact(x, neg))
    n = x.shape[0]
    for p in range(n):
        others = x[p].sum(axis=(0, 1)) - x[p, p, 0]
        x[p, p, 0] = -0.5 * (others + others.T)
    return x
