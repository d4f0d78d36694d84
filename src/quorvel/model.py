"""The force-constants model: a primitive crystal with its interatomic force constants.

A :class:`ForceConstants` is immutable: its fields cannot be rebound and its
arrays are read-only, because everything derived from them (supercell images,
mass weights, the force constants per image, the Ewald tables of a polar
crystal) is built once, when the model is made, by :func:`build_module_tables`.
The engine (:mod:`quorvel.phonons`) reads only :attr:`ForceConstants.crystal`,
:attr:`ForceConstants.has_dipole` and :attr:`ForceConstants.module_tables`.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass, field
from types import SimpleNamespace
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .blas import one_blas_thread
from .crystal import Crystal
from .dipole import DEFAULT_DIPOLE_TOL, dipole_correction, dipole_init_data, module_born
from .images import cell_keys, commensurate_qpoints, find_images
from .modes import PhononModes
from .phase_tables import phase_tables
from .phonons import calculate, check_flag

__all__ = ["DipoleData", "ForceConstants", "ModuleTables", "build_module_tables"]


def _frozen_array(value: NDArray[Any], dtype: Any = None) -> NDArray[Any]:
    """``value`` made read-only, C-contiguous and of ``dtype``: copied only if it is not
    so already, so only arrays the model owns go in (large force constants are not
    copied twice)."""
    arr = np.ascontiguousarray(value, dtype=dtype)
    arr.flags.writeable = False
    return arr


@dataclass(frozen=True, eq=False, repr=False)
class DipoleData:
    """Born charges, dielectric tensor and the q-independent Ewald tables of a polar crystal.

    Attributes
    ----------
    born : ndarray, shape (N, 3, 3)
        Born effective charges in e, phonopy's index order Z[i][field][displacement].
    dielectric : ndarray, shape (3, 3)
        High-frequency dielectric tensor ε∞.
    nac_factor : float
        f = e²/(4πε₀) in eV·Å.
    ewald_lambda : float
        Ewald parameter λ of the sums, 1/Å.
    tol : float
        Truncation tolerance of the sums.
    born_module : ndarray, shape (N, 3, 3)
        √f·Zᵢᵀ, the layout the extension module reads.
    h_ab, cells, gvecs_cart, gvec_phases, dipole_q0 : ndarray
        The tables of :func:`quorvel.dipole.dipole_init_data`.
    """

    born: NDArray[np.float64]
    dielectric: NDArray[np.float64]
    nac_factor: float
    ewald_lambda: float
    tol: float
    born_module: NDArray[np.float64]
    h_ab: NDArray[np.float64]
    cells: NDArray[np.float64]
    gvecs_cart: NDArray[np.float64]
    gvec_phases: NDArray[np.complex128]
    dipole_q0: NDArray[np.complex128]

    @classmethod
    def build(cls, crystal: Crystal, born: ArrayLike, dielectric: ArrayLike, factor: float,
              lam: float | None, tol: float) -> DipoleData:
        """Check the inputs and build the tables (``lam`` None: the balanced default)."""
        n = crystal.n_atoms
        born = np.array(born, dtype=np.float64)
        eps = np.array(dielectric, dtype=np.float64)
        if born.shape != (n, 3, 3) or not np.all(np.isfinite(born)):
            raise ValueError(f"born must be a finite array of shape ({n}, 3, 3)")
        if eps.shape != (3, 3) or not np.all(np.isfinite(eps)):
            raise ValueError("dielectric must be a finite 3x3 array")
        factor = float(factor)
        if not (math.isfinite(factor) and factor > 0):
            raise ValueError("nac_factor must be positive")
        data = dipole_init_data(crystal, born, eps, factor, lam, tol)
        return cls(born=_frozen_array(born), dielectric=_frozen_array(eps), nac_factor=factor,
                   ewald_lambda=float(data["lambda"]), tol=float(tol),  # type: ignore[arg-type]
                   born_module=_frozen_array(module_born(born, factor)),
                   h_ab=_frozen_array(data["H_ab"]), cells=_frozen_array(data["cells"]),
                   gvecs_cart=_frozen_array(data["gvecs_cart"]),
                   gvec_phases=_frozen_array(data["gvec_phases"]),
                   dipole_q0=_frozen_array(data["dipole_q0"]))

    def module_dict(self) -> dict[str, object]:
        """The tables as the extension module reads them (``_dipole_init_data``): a new
        dict of the same read-only arrays on each call."""
        return {"lambda": self.ewald_lambda, "H_ab": self.h_ab, "cells": self.cells,
                "gvec_phases": self.gvec_phases, "gvecs_cart": self.gvecs_cart,
                "dipole_q0": self.dipole_q0}

    def correction(self, crystal: Crystal, qpts: ArrayLike) -> NDArray[np.complex128]:
        """The dipole–dipole correction at q-points (NumPy), eV/Å², cell-origin gauge."""
        return dipole_correction(qpts, crystal, self.born_module, self.dielectric,
                                 self.module_dict())


@dataclass(frozen=True, eq=False, repr=False)
class ModuleTables:
    """Everything the extension module reads for one model, built once and read-only.

    Attributes
    ----------
    crystal : Crystal
    cell_origins : ndarray, int32, shape (n_cells, 3)
    n_sc_images : ndarray, int32, shape (n_cells, N, N)
        Number of Wigner–Seitz images of each cell and atom pair.
    sc_image_i : ndarray, int32, shape (n_cells, N, N, max_images)
        Rows of ``image_origins`` of those images.
    image_origins : ndarray, int32, shape (n_images, 3)
        Supercell lattice vectors (primitive units) used by the images.
    image_vecs_cart : ndarray, float64, shape (n_cells, N, N, max_images, 3)
        Cartesian (cell_origins[c] + image_origins[m]) @ cell in Å.
    mass_weights : ndarray, float64, shape (3N, 3N)
        1/√(m_i m_j) in 1/amu.
    fc_per_image : ndarray, float64, shape (n_cells, 3N, 3N)
        The force constants divided by the number of images of each pair.
    short_range_fc_per_image : ndarray or None
        The same for the short-range force constants of a polar crystal.
    dipole : DipoleData or None
    phase_index : ndarray, int32, shape of ``sc_image_i``
        Row of ``phase_lattice`` of each image entry (-1 where never read).
    phase_lattice : ndarray, float64, shape (n_lattice, 3)
        The distinct lattice vectors cell origin + image origin: the module forms
        one phase per row instead of finding them on every call.
    """

    crystal: Crystal
    cell_origins: NDArray[np.int32]
    n_sc_images: NDArray[np.int32]
    sc_image_i: NDArray[np.int32]
    image_origins: NDArray[np.int32]
    image_vecs_cart: NDArray[np.float64]
    mass_weights: NDArray[np.float64]
    fc_per_image: NDArray[np.float64]
    short_range_fc_per_image: NDArray[np.float64] | None
    dipole: DipoleData | None
    phase_index: NDArray[np.int32] | None = None
    phase_lattice: NDArray[np.float64] | None = None

    def fc(self, use_dipole: bool) -> NDArray[np.float64]:
        """The force constants the module interpolates: short-range ones with the dipole
        correction, else the plain ones (per image)."""
        if use_dipole:
            if self.short_range_fc_per_image is None:
                raise ValueError("this model has no Born charges")
            return self.short_range_fc_per_image
        return self.fc_per_image

    def view(self, **per_call: object) -> SimpleNamespace:
        """The module's force-constants object: the attribute names it reads, plus
        ``per_call`` ones, set as given: the module's optional ``_eigen_solver``,
        ``_dipole_kernel`` (``"blocked"``, the default, or ``"per_qpoint"``),
        ``_gauge_positions`` and ``_gauge_turns`` (docs/extension.md).

        A fresh object each time, so that concurrent calls may differ in those.
        """
        view = SimpleNamespace(crystal=self.crystal, _n_sc_images=self.n_sc_images,
                               _sc_image_i=self.sc_image_i, cell_origins=self.cell_origins)
        if self.dipole is not None:
            view._dipole_init_data = self.dipole.module_dict()
            view._born = self.dipole.born_module
            view._dielectric = self.dipole.dielectric
        if self.phase_index is not None:
            view._phase_index = self.phase_index
            view._phase_lattice = self.phase_lattice
        for name, value in per_call.items():
            setattr(view, name, value)
        return view


def build_module_tables(crystal: Crystal, supercell_matrix: NDArray[np.int64],
                        fc_mats: NDArray[np.float64], cell_origins: NDArray[np.int32],
                        short_range_fc_mats: NDArray[np.float64] | None,
                        dipole: DipoleData | None) -> ModuleTables:
    """The one place where the module's per-model inputs are built."""
    n = crystal.n_atoms
    img = find_images(crystal.cell, crystal.positions, cell_origins, supercell_matrix)
    counts = img.n_images.astype(float)[:, :, None, :, None]

    def per_image(fc: NDArray[np.float64]) -> NDArray[np.float64]:
        return _frozen_array((fc.reshape(len(fc), n, 3, n, 3) / counts).reshape(fc.shape))

    masses = np.repeat(crystal.masses, 3)
    index, lattice = phase_tables(img.n_images, img.image_index, cell_origins, img.image_origins)
    return ModuleTables(
        crystal=crystal,
        cell_origins=cell_origins,
        n_sc_images=_frozen_array(img.n_images, np.int32),
        sc_image_i=_frozen_array(img.image_index, np.int32),
        image_origins=_frozen_array(img.image_origins, np.int32),
        image_vecs_cart=_frozen_array(img.image_vecs_cart, np.float64),
        mass_weights=_frozen_array(1.0 / np.sqrt(np.outer(masses, masses))),
        fc_per_image=per_image(fc_mats),
        short_range_fc_per_image=None if short_range_fc_mats is None
        else per_image(short_range_fc_mats),
        dipole=dipole,
        phase_index=_frozen_array(index, np.int32),
        phase_lattice=_frozen_array(lattice, np.float64),
    )


@dataclass(frozen=True, eq=False, repr=False)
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
    nac_factor : float, optional
        e²/(4πε₀) in eV·Å used with the Born charges (default: CODATA).
    dipole_lambda : float, optional
        Ewald parameter of the dipole sums, 1/Å (default: balanced).
    dipole_tol : float
        Truncation tolerance of the dipole sums.
    asr : bool
        If True, correct the self-terms (cell 0, i = j) so that the force
        constants sum to zero over each atom's row: the acoustic frequencies
        at Γ become zero. ``fc_mats`` then holds the corrected values.

    The model is immutable: assigning to a field raises
    ``dataclasses.FrozenInstanceError`` and every array it holds is a
    read-only copy, because the derived tables below are computed once, when
    the model is built: changed inputs make a new model.

    Attributes
    ----------
    cell_origins : ndarray, int32, shape (n_cells, 3)
    image_origins, image_vecs_cart, mass_weights : ndarray
        As in :class:`ModuleTables`.
    has_dipole : bool
        Whether Born charges are present.
    dipole : DipoleData or None
        Born charges, ε∞ and the Ewald tables of a polar crystal.
    short_range_fc_mats : ndarray, shape (n_cells, 3N, 3N), or None
        For polar crystals, ``fc_mats`` less the dipole interaction at the
        supercell's q-points (see :meth:`short_range_fc`), eV/Å²: these are
        interpolated when the dipole correction is on. None otherwise.
    module_tables : ModuleTables
        What the extension module reads for this model.

    Notes
    -----
    The model can itself be passed to the extension module as its first
    argument: the private attributes ``_n_sc_images``, ``_sc_image_i`` and,
    for polar crystals, ``_born`` (√f·Zᵢᵀ), ``_dielectric`` and
    ``_dipole_init_data`` are read-only views of :attr:`module_tables`.
    """

    crystal: Crystal
    supercell_matrix: NDArray[np.int64]
    fc_mats: NDArray[np.float64]
    cell_origins: NDArray[np.int32]
    born: NDArray[np.float64] | None = None
    dielectric: NDArray[np.float64] | None = None
    nac_factor: float | None = None
    dipole_lambda: float | None = None
    dipole_tol: float = DEFAULT_DIPOLE_TOL
    asr: bool = False

    short_range_fc_mats: NDArray[np.float64] | None = field(init=False, default=None)
    dipole: DipoleData | None = field(init=False, default=None)
    module_tables: ModuleTables = field(init=False)

    def __post_init__(self) -> None:
        if not isinstance(self.crystal, Crystal):
            raise TypeError("crystal must be a quorvel.Crystal")
        asr = bool(check_flag("asr", self.asr))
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
        origins = _frozen_array(np.array(origins, dtype=np.int32))  # the caller's: copy
        if len(np.unique(cell_keys(origins, m))) != n_cells:
            raise ValueError("cell_origins must hold one vector per cell of the supercell")
        if asr:
            fc = _acoustic_sum_rule(fc, origins, n)
        fc = _frozen_array(fc)
        m.flags.writeable = False
        set_ = object.__setattr__  # the one place fields are set: the model is frozen
        set_(self, "asr", asr)
        set_(self, "supercell_matrix", m)
        set_(self, "fc_mats", fc)
        set_(self, "cell_origins", origins)

        if (self.born is None) != (self.dielectric is None):
            raise ValueError("Born charges and the dielectric tensor go together")
        # The tables are the same bits whatever the host's BLAS threads
        with one_blas_thread():
            self._build_tables(m, fc, origins)

    def _build_tables(self, m: NDArray[np.int64], fc: NDArray[np.float64],
                      origins: NDArray[np.int32]) -> None:
        """The dipole data, the short-range force constants and the module's tables."""
        set_ = object.__setattr__
        dipole = short_range = None
        if self.born is not None:
            from . import units

            factor = units.COULOMB_EV_ANGSTROM if self.nac_factor is None else self.nac_factor
            dipole = DipoleData.build(self.crystal, self.born, self.dielectric, factor,
                                      self.dipole_lambda, self.dipole_tol)
            set_(self, "dipole", dipole)
            set_(self, "born", dipole.born)
            set_(self, "dielectric", dipole.dielectric)
            set_(self, "nac_factor", dipole.nac_factor)
            set_(self, "dipole_lambda", dipole.ewald_lambda)
            short_range = _frozen_array(self.short_range_fc())
            set_(self, "short_range_fc_mats", short_range)
        elif self.nac_factor is None:
            from . import units

            set_(self, "nac_factor", units.COULOMB_EV_ANGSTROM)
        set_(self, "module_tables", build_module_tables(self.crystal, m, fc, origins,
                                                        short_range, dipole))

    # -- derived tables -------------------------------------------------------

    @property
    def image_origins(self) -> NDArray[np.int32]:
        """Supercell lattice vectors (primitive units) used by the images, (n_images, 3)."""
        return self.module_tables.image_origins

    @property
    def image_vecs_cart(self) -> NDArray[np.float64]:
        """Cartesian image vectors in Å, (n_cells, N, N, max_images, 3)."""
        return self.module_tables.image_vecs_cart

    @property
    def mass_weights(self) -> NDArray[np.float64]:
        """1/√(m_i m_j) in 1/amu, (3N, 3N)."""
        return self.module_tables.mass_weights

    # The names the extension module reads, for callers that pass the model itself.
    @property
    def _n_sc_images(self) -> NDArray[np.int32]:
        return self.module_tables.n_sc_images

    @property
    def _sc_image_i(self) -> NDArray[np.int32]:
        return self.module_tables.sc_image_i

    @property
    def _phase_index(self) -> NDArray[np.int32] | None:
        return self.module_tables.phase_index

    @property
    def _phase_lattice(self) -> NDArray[np.float64] | None:
        return self.module_tables.phase_lattice

    @property
    def _born(self) -> NDArray[np.float64] | None:
        return None if self.dipole is None else self.dipole.born_module

    @property
    def _dielectric(self) -> NDArray[np.float64] | None:
        return None if self.dipole is None else self.dipole.dielectric

    @property
    def _dipole_init_data(self) -> dict[str, object] | None:
        return None if self.dipole is None else self.dipole.module_dict()

    # -- public API -----------------------------------------------------------

    @property
    def has_dipole(self) -> bool:
        """Whether Born charges (and so the dipole correction) are available."""
        return self.dipole is not None

    @property
    def n_cells(self) -> int:
        """Number of primitive cells in the supercell."""
        return int(self.fc_mats.shape[0])

    @classmethod
    def from_phonopy(cls, obj: Any, *, asr: bool = False, dipole_lambda: float | None = None,
                     dipole_tol: float | None = None) -> ForceConstants:
        """Build the model from an in-memory phonopy object: see
        :func:`quorvel.phonopy_io.force_constants_from_phonopy`."""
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
        if self.dipole is None:
            raise ValueError("this model has no Born charges")
        return self.dipole.correction(self.crystal, qpts)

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
        return calculate(self, qpts, eigenvectors=eigenvectors,
                         group_velocities=group_velocities, dipole=dipole,
                         gamma_direction=gamma_direction, unit=unit, threads=threads,
                         progress=progress, solver=solver,
                         symmetrize_velocities=symmetrize_velocities)

    def thermal_properties(self, mesh: Any, temperatures: ArrayLike | None = None,
                           **kwargs: Any) -> Any:
        """Free energy, internal energy, entropy and heat capacity from a q-point mesh.

        A thin delegate of :func:`quorvel.thermal.thermal_properties` (see
        there for the keyword arguments and conventions): ``mesh`` is three
        divisions or a ``QMesh``, ``temperatures`` in K (default 0–1000 K in
        steps of 10 K). Returns a :class:`quorvel.thermal.ThermalProperties`.
        """
        from .thermal import thermal_properties

        return thermal_properties(self, mesh, temperatures, **kwargs)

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
