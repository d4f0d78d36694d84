"""Point-group symmetry of the crystal, and group velocities averaged over it.

A velocity obeys v(R q) = R v(q) for every rotation R of the crystal's point
group (and v(−q) = −v(q) by time reversal). At a q-point that some rotations
leave invariant, each mode's velocity is replaced by its average over those
rotations. Where modes are degenerate the per-mode velocities depend on a
choice of basis within each set (the module takes the one that diagonalises
the gradient along a fixed generic direction); the average is what phonopy
reports for that choice, so the two can be compared number for number.

The rules are phonopy's: the rotations come from spglib with ``symprec`` =
1e-5; without inversion in the point group, time reversal adds −R for each
rotation R; q is first reduced by rounding each component to the nearest
integer, and a rotation belongs to its little group when R q equals q within
``symprec`` in every fractional component (rotations that take q to another
point q + G are left out).
"""

from __future__ import annotations

import warnings
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

from ..core.lattice import reciprocal_basis

if TYPE_CHECKING:
    from ..core.crystal import Crystal

__all__ = ["SYMPREC", "PointGroup", "point_group"]

#: Tolerance of the symmetry search (Å, spglib's symprec) and of R q = q (fractional).
SYMPREC = 1e-5


class PointGroup:
    """The reciprocal-space point group of a crystal.

    Attributes
    ----------
    reciprocal : ndarray, int64, shape (n_ops, 3, 3)
        Rotations of fractional q: q' = R q (with the time-reversed ones).
    cartesian : ndarray, float64, shape (n_ops, 3, 3)
        The same rotations acting on Cartesian vectors (q, velocities).
    """

    def __init__(self, crystal: Crystal, symprec: float = SYMPREC) -> None:
        import spglib

        numbers = crystal.species_numbers.tolist()
        with warnings.catch_warnings():
            # spglib 2.5+ warns about its error-handling mode on every call
            warnings.simplefilter("ignore", DeprecationWarning)
            found = spglib.get_symmetry((crystal.cell, crystal.positions, numbers),
                                        symprec=symprec)
        if found is None:  # pragma: no cover - spglib finds at least the identity
            direct = np.eye(3, dtype=np.int64)[None]
        else:
            direct = np.unique(np.asarray(found["rotations"], dtype=np.int64), axis=0)
        recip = np.transpose(direct, (0, 2, 1))
        if not np.any(np.all(direct == -np.eye(3, dtype=np.int64), axis=(1, 2))):
            recip = np.concatenate([recip, -recip])
        self.symprec = float(symprec)
        self.reciprocal = np.ascontiguousarray(recip)
        # Cartesian q = B q_frac with B = inv(cell) (columns: reciprocal vectors).
        b = reciprocal_basis(crystal.cell).T
        self.cartesian = np.ascontiguousarray(b @ recip @ np.linalg.inv(b))
        # (R − 1) q = R q − q for every R at once: column 3o + i is row i of R_o − 1.
        shift = (recip - np.eye(3)).reshape(-1, 3)
        self._shifts = np.ascontiguousarray(shift.T)
        planes = np.unique(shift[np.any(shift != 0, axis=1)], axis=0)
        self._planes = np.ascontiguousarray(planes.T)
        # Mean Cartesian rotation of each little group met so far, by its members'
        # bytes: a function of the group alone, so any thread may fill it.
        self._group_means: dict[bytes, NDArray[np.float64]] = {}

    def little_group_means(self, qpts: NDArray[np.float64]) -> tuple[NDArray[np.float64],
                                                                      NDArray[np.intp]]:
        """Mean Cartesian rotation of each q-point's little group, and the group's size.

        Parameters
        ----------
        qpts : ndarray, shape (n_q, 3)
            Fractional reciprocal coordinates.

        Returns
        -------
        means : ndarray, shape (n_q, 3, 3)
        sizes : ndarray of int, shape (n_q,)
        """
        little = self._little_groups(qpts - np.rint(qpts))
        sizes = little.sum(axis=1)
        return self._means(little), sizes

    def _means(self, little: NDArray[np.bool_]) -> NDArray[np.float64]:
        # Each distinct little group's mean is summed rotation by rotation, in the
        # group's order, and handed to its rows: a matrix product would leave the
        # order of the additions to the BLAS, whose kernels may sum a row
        # differently depending on how many rows are in the batch.
        if len(little) == 0:
            return np.zeros((0, 3, 3))
        groups, which = _distinct_rows(little)
        means = np.empty((len(groups), 3, 3))
        for k, row in enumerate(groups):
            means[k] = self._group_mean(little[row])
        return means[which]

    def _group_mean(self, members: NDArray[np.bool_]) -> NDArray[np.float64]:
        """The mean Cartesian rotation of one little group (a row of ``_little_groups``),
        summed once per group and kept."""
        key = members.tobytes()
        mean = self._group_means.get(key)
        if mean is None:
            total = np.zeros(9)
            for rotation in self.cartesian.reshape(-1, 9)[members]:
                total += rotation
            mean = total.reshape(3, 3) / np.count_nonzero(members)
            self._group_means[key] = mean
        return mean

    def _little_groups(self, q: NDArray[np.float64]) -> NDArray[np.bool_]:
        """(n_q, n_ops): whether rotation o leaves the reduced q-point k invariant."""
        n_ops = len(self.reciprocal)
        close = _vanishes(q, self._shifts, self.symprec).reshape(len(q), n_ops, 3)
        return close[:, :, 0] & close[:, :, 1] & close[:, :, 2]

    def average_velocities(self, qpts: NDArray[np.float64],
                           velocities: NDArray[np.float64]) -> None:
        """Average velocities (n_q, n_modes, 3) over each q-point's little group, in place.

        q-points whose little group is the identity alone are left as they are.
        """
        q = qpts - np.rint(qpts)
        # R q = q for some R other than 1 puts q on a plane u·q = 0 of a row u of R − 1:
        # points on none of them (most, in general) need no further test.
        rows = np.flatnonzero(_vanishes(q, self._planes, self.symprec).any(axis=1))
        little = self._little_groups(q[rows])
        keep = little.sum(axis=1) > 1
        sym, little = rows[keep], little[keep]
        if len(sym):
            m = self._means(little)
            v = velocities[sym]
            # v'_a = sum_b m_ab v_b, written out (no BLAS: see _means); a mode of zero
            # frequency has an infinite gradient, whose average is NaN, as before
            with np.errstate(invalid="ignore", over="ignore"):
                velocities[sym] = (v[:, :, 0, None] * m[:, None, :, 0]
                                   + v[:, :, 1, None] * m[:, None, :, 1]
                                   + v[:, :, 2, None] * m[:, None, :, 2])


def _distinct_rows(flags: NDArray[np.bool_]) -> tuple[NDArray[np.intp], NDArray[np.intp]]:
    """One row index per distinct row of a 2-d boolean array, and each row's place
    among them (exact: the rows' bits, packed into whole 64-bit words, are the keys)."""
    bits = np.packbits(flags, axis=1)
    words = -(-bits.shape[1] // 8)
    padded = np.zeros((len(bits), 8 * words), dtype=np.uint8)
    padded[:, :bits.shape[1]] = bits
    key = np.zeros(len(bits), dtype=np.int64)
    for w in padded.view(np.uint64).T:  # one word of every row at a time
        _, place = np.unique(w, return_inverse=True)
        _, key = np.unique(key * (place.max() + 1) + place, return_inverse=True)
    _, first, which = np.unique(key, return_index=True, return_inverse=True)
    return first, which.reshape(-1)


#: Rows of q taken at once by :func:`_vanishes`, so that its buffers stay in cache.
_BLOCK = 1024


def _vanishes(q: NDArray[np.float64], m: NDArray[np.float64], tol: float) -> NDArray[np.bool_]:
    """``|q @ m| < tol`` for (n, 3) rows q and a (3, k) m, the three products of each
    element added in a fixed order.

    Every step after the module call works row by row and must give a row the same
    bits whatever batch it is in; a BLAS product does not promise that.
    """
    out = np.empty((len(q), m.shape[1]), dtype=bool)
    acc = np.empty((min(len(q), _BLOCK), m.shape[1]))
    term = np.empty_like(acc)
    for lo in range(0, len(q), _BLOCK):
        rows = q[lo:lo + _BLOCK]
        a, t = acc[:len(rows)], term[:len(rows)]
        np.multiply(rows[:, 0, None], m[0], out=a)
        np.add(a, np.multiply(rows[:, 1, None], m[1], out=t), out=a)
        np.add(a, np.multiply(rows[:, 2, None], m[2], out=t), out=a)
        np.less(np.abs(a, out=a), tol, out=out[lo:lo + len(rows)])
    return out


def point_group(crystal: Crystal) -> PointGroup:
    """The point group of ``crystal`` (computed once per crystal object)."""
    cached = getattr(crystal, "_point_group", None)
    if cached is None:
        cached = PointGroup(crystal)
        object.__setattr__(crystal, "_point_group", cached)  # Crystal is frozen
    return cached
