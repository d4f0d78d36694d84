"""Phonon results at a set of q-points."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

__all__ = ["PhononModes"]


@dataclass(eq=False)
class PhononModes:
    """Frequencies, eigenvectors and group velocities at a list of q-points.

    Attributes
    ----------
    qpts : ndarray, float64, shape (n_q, 3)
        q-points in fractional coordinates of the reciprocal lattice.
    frequencies : ndarray, float64, shape (n_q, 3N)
        Ascending per q-point, in ``unit``; imaginary frequencies are negative.
    eigenvectors : ndarray, complex128, shape (n_q, 3N, N, 3), or None
        ``eigenvectors[k, m, j]`` is the Cartesian part of mode m on atom j:
        unit-normalised eigenvectors of the mass-weighted dynamical matrix in
        phonopy's convention (phases exp(+2πi q·(R + τ_j − τ_i))), each
        defined up to a phase factor (and a rotation within a degenerate set).
        Displacements are ∝ e/√m.
    group_velocities : ndarray, float64, shape (n_q, 3N, 3), or None
        dω/dk of each mode in Cartesian components, m/s. Not unique for
        degenerate modes; undefined for modes of zero frequency.
    unit : str
        Unit of ``frequencies``: "THz", "meV" or "cm-1".
    """

    qpts: NDArray[np.float64]
    frequencies: NDArray[np.float64]
    eigenvectors: NDArray[np.complex128] | None
    group_velocities: NDArray[np.float64] | None
    unit: str

    @property
    def n_qpts(self) -> int:
        """Number of q-points."""
        return int(self.qpts.shape[0])

    @property
    def n_modes(self) -> int:
        """Number of modes per q-point, 3N."""
        return int(self.frequencies.shape[1])

    def __repr__(self) -> str:
        extra = [name for name in ("eigenvectors", "group_velocities")
                 if getattr(self, name) is not None]
        with_ = f", with {' and '.join(extra)}" if extra else ""
        return (f"PhononModes({self.n_qpts} q-points, {self.n_modes} modes, "
                f"unit={self.unit!r}{with_})")
