"""The force-constants model: a primitive crystal with its interatomic force constants.

A :class:`ForceConstants` is immutable: its fields cannot be rebound and its
arrays are read-only, because everything derived from them (supercell images,
mass weights, the force constants per image, the Ewald tables of a polar
crystal) is built once, when the model is made, by :func:`build_module_tables`.
The engine (:mod:`quorvel.engine.phonons`) reads only :attr:`ForceConstants.crystal`,
:attr:`ForceConstants.has_dipole` and :attr:`ForceConstants.module_tables`.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ..core import units
from ..core.blas import one_blas_thread
from ..core.checks import check_flag
from ..core.crystal import Crystal
from ..core.dipole import DEFAULT_DIPOLE_TOL
from ..core.images import cell_keys, commensurate_qpoints
from ..core.module_tables import DipoleData, ModuleTables, build_module_tables, frozen_array
from ..engine.phonons import calculate
from . import born_symmetry

__all__ = ["ForceConstants"]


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
    symmetrize_born : bool
        If True, use the Born charges averaged over the space group (as phonopy
        does, :func:`quorvel.model.born_symmetry.symmetrize_born`); if False
        (default) use them as given and warn
        (:class:`~quorvel.model.born_symmetry.BornSymmetryWarning`) when they
        break the crystal's symmetry beyond 1e-3 of max |Z|.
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
    symmetrize_born: bool = False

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
        origins = frozen_array(np.array(origins, dtype=np.int32))  # the caller's: copy
        if len(np.unique(cell_keys(origins, m))) != n_cells:
            raise ValueError("cell_origins must hold one vector per cell of the supercell")
        if asr:
            fc = _acoustic_sum_rule(fc, origins, n)
        fc = frozen_array(fc)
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
            factor = units.COULOMB_EV_ANGSTROM if self.nac_factor is None else self.nac_factor
            dipole = DipoleData.build(self.crystal, self.born, self.dielectric, factor,
                                      self.dipole_lambda, self.dipole_tol)
            if check_flag("symmetrize_born", self.symmetrize_born):
                dipole = DipoleData.build(
                    self.crystal, born_symmetry.symmetrize_born(self.crystal, dipole.born),
                    dipole.dielectric, factor, self.dipole_lambda, self.dipole_tol)
            else:
                born_symmetry.check_born_symmetry(self.crystal, dipole.born, stacklevel=5)
            set_(self, "dipole", dipole)
            set_(self, "born", dipole.born)
            set_(self, "dielectric", dipole.dielectric)
            set_(self, "nac_factor", dipole.nac_factor)
            set_(self, "dipole_lambda", dipole.ewald_lambda)
            short_range = frozen_array(self.short_range_fc())
            set_(self, "short_range_fc_mats", short_range)
        elif self.nac_factor is None:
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
        """Build the model from an in-memory phonopy object (duck-typed).

        Reads ``obj.primitive`` and ``obj.supercell`` (with ``cell``,
        ``scaled_positions``, ``masses``, ``symbols``), ``obj.force_constants``
        (compact or full, eV/Å²) or, when there are none, ``obj.dataset`` with
        forces (in eV/Å; the force constants are fitted to them as
        :func:`quorvel.load` fits them), ``obj.primitive.p2s_map`` when present and
        ``obj.nac_params`` (a dict with ``born``, ``dielectric`` and optionally
        ``factor``) when set; ``asr``, ``dipole_lambda`` and ``dipole_tol`` as for
        :func:`quorvel.load`. phonopy is not imported.

        Raises
        ------
        ModelFileError
            If attributes are missing or inconsistent.
        """
        from .phonopy_object import phonopy_object_arguments

        return cls(**phonopy_object_arguments(obj, dipole_tol), asr=asr,
                   dipole_lambda=dipole_lambda)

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

    #: Phonon frequencies (and eigenvectors, group velocities) at q-points: the engine's
    #: :func:`quorvel.engine.phonons.calculate` itself, called with the model first.
    phonons = calculate

    def thermal_properties(self, mesh: Any, temperatures: ArrayLike | None = None,
                           **kwargs: Any) -> Any:
        """Free energy, internal energy, entropy and heat capacity from a q-point mesh.

        A thin delegate of :func:`quorvel.properties.thermal.thermal_properties` (see
        there for the keyword arguments and conventions): ``mesh`` is three
        divisions or a ``QMesh``, ``temperatures`` in K (default 0–1000 K in
        steps of 10 K). Returns a :class:`quorvel.properties.thermal.ThermalProperties`.
        """
        from ..properties.thermal import thermal_properties

        return thermal_properties(self, mesh, temperatures, **kwargs)

    def thermal_displacements(self, mesh: Any, temperatures: ArrayLike | None = None, *,
                              direction: ArrayLike | None = None, **kwargs: Any) -> Any:
        """Mean-square displacements of the atoms against temperature (Å²).

        A delegate of :func:`quorvel.properties.displacements.thermal_displacements`
        (keywords as there and as for :meth:`thermal_properties`): ``direction``
        (fractional coordinates of the lattice vectors, as phonopy's) makes the
        result's ``mean_square`` the projection on it, (n_T, N); without it,
        ⟨u_x²⟩, ⟨u_y²⟩, ⟨u_z²⟩ per atom, (n_T, N, 3). Returns a
        :class:`quorvel.properties.displacements.ThermalDisplacements`.
        """
        from ..properties.displacements import thermal_displacements

        return thermal_displacements(self, mesh, temperatures, direction=direction, **kwargs)

    def thermal_displacement_matrices(self, mesh: Any, temperatures: ArrayLike | None = None,
                                      **kwargs: Any) -> Any:
        """Mean-square displacement matrices of the atoms against temperature.

        The same result as :meth:`thermal_displacements` without a direction: its
        ``matrices`` (n_T, N, 3, 3) Cartesian in Å², ``cif`` (U_cif, Å²) and
        ``fractional`` (U*), as phonopy's ``thermal_displacement_matrices`` and
        ``..._cif``; ``write(path)`` to .csv, .json, .npz or .cif.
        """
        from ..properties.displacements import thermal_displacements

        return thermal_displacements(self, mesh, temperatures, **kwargs)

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
