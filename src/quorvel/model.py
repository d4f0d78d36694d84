"""The force-constants model: a primitive crystal with its interatomic force constants."""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .crystal import Crystal
from .dipole import DEFAULT_DIPOLE_TOL, dipole_correction, dipole_init_data, module_born
from .images import cell_keys, commensurate_qpoints, find_images
from .modes import PhononModes
from .phase_tables import phase_tables
from .units import COULOMB_EV_ANGSTROM

__all__ = ["ForceConstants"]


@dataclass(eq=False, repr=False)
class ForceConstants:
    """Real-space force constants of a crystal, ready for phonon calculations.

    Parameters
    ----------
    crystal : Crystal
        The primitive crystal (N atoms).
    supercell_matrix : array_like of int, shape (3, 3)
        Supercell lattice vectors (rows) in units of the primitive ones:
        supercell rows = ``supercell_matrix @ crystal.cell``.
    fc_mats : array_like, shape (n_cells, 3N, 3N)
        Force constants in eV/Å²: element (3i+a, 3j+b) of ``fc_mats[c]``
        couples atom i of cell 0 (direction a) with atom j of cell
        ``cell_origins[c]`` (direction b), as fitted in the supercell.
    cell_origins : array_like of int, shape (n_cells, 3)
        One lattice vector per cell of the supercell, in primitive units;
        n_cells = |det(supercell_matrix)|, no two equivalent modulo the supercell.
    born : array_like, shape (N, 3, 3), optional
        Born effective charges in e, phonopy's index order Z[i][field][displacement].
    dielectric : array_like, shape (3, 3), optional
        High-frequency dielectric tensor ε∞ (required with ``born``).
    nac_factor : float
        e²/(4πε₀) in eV·Å used with the Born charges (CODATA by default).
    dipole_lambda : float, optional
        Ewald parameter of the dipole sums, 1/Å (default: balanced).
    dipole_tol : float
        Truncation tolerance of the dipole sums.
    asr : bool
        If True, correct the self-terms (cell 0, i = j) so that the force
        constants sum to zero over each atom's row: the acoustic frequencies
        at Γ become zero. ``fc_mats`` then holds the corrected values.

    The arrays given are copied and stored read-only: the derived tables below
    are computed once, when the model is built.

    Attributes
    ----------
    cell_origins : ndarray, int32, shape (n_cells, 3)
    image_origins : ndarray, int32, shape (n_images, 3)
        Supercell lattice vectors (primitive units) used by the images.
    image_vecs_cart : ndarray, float64, shape (n_cells, N, N, max_images, 3)
        Cartesian (cell_origins[c] + image_origins[m]) @ cell in Å.
    mass_weights : ndarray, float64, shape (3N, 3N)
        1/√(m_i m_j) in 1/amu.
    has_dipole : bool
        Whether Born charges are present.
    short_range_fc_mats : ndarray, shape (n_cells, 3N, 3N), or None
        For polar crystals, ``fc_mats`` less the dipole interaction at the
        supercell's q-points (see :meth:`short_range_fc`), eV/Å²: these are
        interpolated when the dipole correction is on. None otherwise.

    Notes
    -----
    The private attributes ``_n_sc_images`` (int32 (n_cells, N, N)),
    ``_sc_image_i`` (int32 (n_cells, N, N, max_images)) and, for polar
    crystals, ``_born`` (√f·Zᵢᵀ), ``_dielectric`` and ``_dipole_init_data``
    are what the extension module reads from this object; ``_phase_index`` and
    ``_phase_lattice`` (see :mod:`quorvel.phase_tables`) spare it finding the
    distinct lattice vectors of the images on every call.
    """

    crystal: Crystal
    supercell_matrix: NDArray[np.int64]
    fc_mats: NDArray[np.float64]
    cell_origins: NDArray[np.int32]
    born: NDArray[np.float64] | None = None
    dielectric: NDArray[np.float64] | None = None
    nac_factor: float = COULOMB_EV_ANGSTROM
    dipole_lambda: float | None = None
    dipole_tol: float = DEFAULT_DIPOLE_TOL
    asr: bool = False

    image_origins: NDArray[np.int32] = field(init=False)
    image_vecs_cart: NDArray[np.float64] = field(init=False)
    mass_weights: NDArray[np.float64] = field(init=False)
    short_range_fc_mats: NDArray[np.float64] | None = field(init=False, default=None)
    _n_sc_images: NDArray[np.int32] = field(init=False)
    _sc_image_i: NDArray[np.int32] = field(init=False)
    _fc_module: NDArray[np.float64] = field(init=False)

    def __post_init__(self) -> None:
        if not isinstance(self.crystal, Crystal):
            raise TypeError("crystal must be a quorvel.Crystal")
        from .phonons import check_flag

        self.asr = bool(check_flag("asr", self.asr))
        n = self.crystal.n_atoms
        m = np.asarray(self.supercell_matrix)
        if m.shape != (3, 3) or not np.all(np.isfinite(m)) or np.any(m != np.rint(m)):
            raise ValueError("supercell_matrix must be a 3x3 integer matrix")
        m = np.rint(m).astype(np.int64)
        n_cells = round(abs(np.linalg.det(m)))
        if n_cells == 0:
            raise ValueError("supercell_matrix is singular")
        fc = np.array(self.fc_mats, dtype=np.float64, order="C")
        if fc.shape != (n_cells, 3 * n, 3 * n):
            raise ValueError(f"fc_mats must have shape ({n_cells}, {3 * n}, {3 * n}) for this "
                             f"crystal and supercell, got {fc.shape}")
        if not np.all(np.isfinite(fc)):
            raise ValueError("fc_mats contains non-finite values")
        origins = np.asarray(self.cell_origins)
        if origins.shape != (n_cells, 3) or np.any(origins != np.rint(origins)):
            raise ValueError(f"cell_origins must be an integer array of shape ({n_cells}, 3)")
        origins = np.array(origins, dtype=np.int32, order="C")
        if len(np.unique(cell_keys(origins, m))) != n_cells:
            raise ValueError("cell_origins must hold one vector per cell of the supercell")
        if self.asr:
            fc = _acoustic_sum_rule(fc, origins, n)
        self.supercell_matrix = m
        self.fc_mats = fc
        self.cell_origins = origins

        img = find_images(self.crystal.cell, self.crystal.positions, origins, m)
        self._n_sc_images = img.n_images
        self._sc_image_i = img.image_index
        self.image_origins = img.image_origins
        self.image_vecs_cart = img.image_vecs_cart
        self._phase_index, self._phase_lattice = phase_tables(
            img.n_images, img.image_index, origins, img.image_origins)
        masses = np.repeat(self.crystal.masses, 3)
        self.mass_weights = np.ascontiguousarray(1.0 / np.sqrt(np.outer(masses, masses)))
        self._fc_module = self._divide_by_images(fc)

        if (self.born is None) != (self.dielectric is None):
            raise ValueError("Born charges and the dielectric tensor go together")
        if self.born is not None:
            self._setup_dipole()
        # The derived tables are built from these: keep them from being changed.
        for name in ("supercell_matrix", "fc_mats", "cell_origins", "born", "dielectric",
                     "short_range_fc_mats"):
            value = getattr(self, name)
            if isinstance(value, np.ndarray):
                value.flags.writeable = False

    # -- construction helpers -------------------------------------------------

    def _divide_by_images(self, fc: NDArray[np.float64]) -> NDArray[np.float64]:
        n = self.crystal.n_atoms
        counts = self._n_sc_images.astype(float)[:, :, None, :, None]
        blocks = fc.reshape(len(fc), n, 3, n, 3) / counts
        return np.ascontiguousarray(blocks.reshape(fc.shape))

    def _setup_dipole(self) -> None:
        n = self.crystal.n_atoms
        born = np.array(self.born, dtype=np.float64)
        eps = np.array(self.dielectric, dtype=np.float64)
        if born.shape != (n, 3, 3) or not np.all(np.isfinite(born)):
            raise ValueError(f"born must be a finite array of shape ({n}, 3, 3)")
        if eps.shape != (3, 3) or not np.all(np.isfinite(eps)):
            raise ValueError("dielectric must be a finite 3x3 array")
        factor = float(self.nac_factor)
        if not (math.isfinite(factor) and factor > 0):
            raise ValueError("nac_factor must be positive")
        self.born, self.dielectric, self.nac_factor = born, eps, factor
        self._born = module_born(born, factor)
        self._dielectric = np.ascontiguousarray(eps)
        self._dipole_init_data = dipole_init_data(
            self.crystal, born, eps, factor, self.dipole_lambda, self.dipole_tol)
        self.dipole_lambda = float(self._dipole_init_data["lambda"])  # type: ignore[arg-type]
        self.short_range_fc_mats = self.short_range_fc()
        self._fc_module_sr = self._divide_by_images(self.short_range_fc_mats)

    # -- public API -----------------------------------------------------------

    @property
    def has_dipole(self) -> bool:
        """Whether Born charges (and so the dipole correction) are available."""
        return self.born is not None

    @property
    def n_cells(self) -> int:
        """Number of primitive cells in the supercell."""
        return int(self.fc_mats.shape[0])

    @classmethod
    def from_phonopy(cls, obj: Any, *, asr: bool = False, dipole_lambda: float | None = None,
                     dipole_tol: float | None = None) -> ForceConstants:
        """Build the model from an in-memory phonopy object (duck-typed).

        Parameters
        ----------
        obj : phonopy.Phonopy or compatible
            Needs ``primitive``, ``supercell``, ``force_constants`` and
            optionally ``nac_params``; phonopy is not imported.
        asr, dipole_lambda, dipole_tol
            As for the constructor.

        Returns
        -------
        ForceConstants
        """
        from .phonopy_io import force_constants_from_phonopy

        return force_constants_from_phonopy(obj, asr=asr, dipole_lambda=dipole_lambda,
                                            dipole_tol=dipole_tol)

    def commensurate_qpoints(self) -> NDArray[np.float64]:
        """The q-points of the supercell, shape (n_cells, 3), fractional, in [0, 1)."""
        return commensurate_qpoints(self.supercell_matrix)

    def dipole_matrix(self, qpts: ArrayLike) -> NDArray[np.complex128]:
        """The dipole–dipole correction at q-points (NumPy evaluation).

        Parameters
        ----------
        qpts : array_like, shape (n_q, 3)
            Fractional reciprocal coordinates.

        Returns
        -------
        ndarray, complex128, shape (n_q, 3N, 3N)
            In eV/Å², cell-origin gauge, not mass-weighted.
        """
        if not self.has_dipole:
            raise ValueError("this model has no Born charges")
        return dipole_correction(qpts, self.crystal, self._born, self._dielectric,
                                 self._dipole_init_data)

    def short_range_fc(self) -> NDArray[np.float64]:
        """Force constants with the dipole interaction at the supercell q-points removed.

        Returns
        -------
        ndarray, shape (n_cells, 3N, 3N)
            fc[c] − (1/n_cells)·Σ_k C(q_k)·exp(+2πi q_k·R_c), eV/Å²; their
            interpolation plus the correction C(q) equals the plain
            interpolation at every commensurate q-point.
        """
        qk = self.commensurate_qpoints()
        corr = self.dipole_matrix(qk)
        phase = np.exp(2j * np.pi * (qk @ self.cell_origins.T.astype(float)))  # (k, c)
        back = np.einsum("kc,kxy->cxy", phase, corr) / len(qk)
        return np.ascontiguousarray(self.fc_mats - back.real)

    def phonons(
        self,
        qpts: ArrayLike,
        *,
        eigenvectors: bool = True,
        group_velocities: bool = False,
        dipole: bool | None = None,
        gamma_direction: ArrayLike | None = None,
        unit: str = "THz",
        threads: int | None = None,
        progress: Callable[[int, int], object] | bool | None = None,
        solver: str = "auto",
        symmetrize_velocities: bool = True,
    ) -> PhononModes:
        """Phonon frequencies (and eigenvectors, group velocities) at q-points.

        Parameters
        ----------
        qpts : array_like, shape (n_q, 3) or (3,)
            q-points in fractional coordinates of the reciprocal lattice, real.
            They are reduced to the first cell (q − G, G the nearest integer
            vector) for the computation, so q and q + G give the same
            frequencies however large G; the eigenvectors keep the gauge of
            the q-point given, e_j(q + G) = exp(−2πi G·τ_j)·e_j(q).
        eigenvectors : bool, default True
            Return eigenvectors (phonopy's convention).
        group_velocities : bool, default False
            Return group velocities in m/s.
        dipole : bool, optional
            Apply the dipole–dipole correction; default: when Born charges exist.
        gamma_direction : array_like, shape (3,) or (n_q, 3), optional
            Direction (fractional reciprocal coordinates, like q) from which
            Γ-equivalent q-points are approached, giving the LO–TO splitting;
            rows of an (n_q, 3) array are used at Γ-equivalent points only,
            and a zero row means no splitting there. None: unsplit
            frequencies at Γ. Ignored without the dipole correction.
        unit : {"THz", "meV", "cm-1"}
            Frequency unit, in any case ("thz" is "THz").
        threads : int, optional
            Number of threads; default: the cores this process may use.
        progress : callable or bool, optional
            ``progress(done, total)`` is called after each chunk of q-points.
        solver : {"auto", "native", "lapack"}
            Eigen-solver: ``"native"`` is the extension's own (Householder
            reduction and implicit QL, no BLAS, scales with threads);
            ``"lapack"`` is SciPy's LAPACK ``zheevd``; ``"auto"`` picks the
            one measured faster for this cell and thread count: the own
            solver up to 64 atoms, and for larger cells from 4 threads on.
        symmetrize_velocities : bool, default True
            At q-points that rotations of the crystal's point group leave
            invariant, average each mode's velocity over those rotations (as
            phonopy does; see :mod:`quorvel.symmetry`). Degenerate modes get
            velocities in the basis of their set that diagonalises the
            gradient along the Cartesian direction (1, 2, 3) in any case.

        Returns
        -------
        PhononModes

        Raises
        ------
        ValueError
            On malformed input (shape, complex or non-finite values, a
            switch that is not a bool, unknown unit or solver, dipole
            requested without Born charges).

        Warns
        -----
        RuntimeWarning
            When the diagonalisation failed at some q-points (their results
            are then NaN or not valid), saying how many and the first.
        """
        from .phonons import calculate

        return calculate(self, qpts, eigenvectors=eigenvectors,
                         group_velocities=group_velocities, dipole=dipole,
                         gamma_direction=gamma_direction, unit=unit, threads=threads,
                         progress=progress, solver=solver,
                         symmetrize_velocities=symmetrize_velocities)

    def __repr__(self) -> str:
        dip = ", polar" if self.has_dipole else ""
        return (f"ForceConstants({self.crystal.n_atoms} atoms, {self.n_cells} cells, "
                f"supercell_matrix={self.supercell_matrix.tolist()}{dip})")


def _acoustic_sum_rule(fc: NDArray[np.float64], origins: NDArray[np.int32], n: int
                       ) -> NDArray[np.float64]:
    """Shift the self-terms so that each atom's force constants sum to zero.

    The row sums S_i = Σ_{c,j} Φ[c]_ij are subtracted from the on-site blocks
    Φ[0]_ii, symmetrised so the on-site blocks stay symmetric.
    """
    zero = np.flatnonzero(np.all(origins == 0, axis=1))
    if len(zero) != 1:
        raise ValueError("cell_origins must contain the zero vector for the sum rule")
    blocks = fc.reshape(len(fc), n, 3, n, 3).copy()
    row_sum = blocks.sum(axis=(0, 3))  # (N, 3, 3) indexed [i, a, b]
    sym = 0.5 * (row_sum + row_sum.transpose(0, 2, 1))
    idx = np.arange(n)
    blocks[zero[0], idx, :, idx, :] -= sym
    return np.ascontiguousarray(blocks.reshape(fc.shape))
