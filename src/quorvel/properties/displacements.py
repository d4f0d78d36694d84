"""Mean-square thermal displacements of the atoms from phonons on a q-point mesh.

For atom j of mass m_j, with the phonons (ν_qm, e_qm) on a mesh of N_q points,

    U_j,ab(T) = ħ / (N_q m_j) Σ_q Σ_m (n(ν_qm, T) + ½) / ω_qm · Re(e_qm,ja e*_qm,jb)

(ω = 2πν, n the Bose–Einstein occupation, e the unit eigenvectors of the
mass-weighted dynamical matrix), in Å²: the matrix ⟨u_a u_b⟩ of atom j's
displacement in Cartesian axes. Modes at or below ``cutoff_frequency``
(default 0 THz: imaginary modes never count) are left out, as phonopy does
with its ``freq_min``; so, by default, are the three acoustic modes at Γ,
whose frequencies are rounding noise and whose 1/ω² would otherwise dominate
(phonopy's ``exclude_gamma_acoustic``, whose default there is False).

Two exact ways over the mesh:

* the whole mesh, of which one of each pair q, −q is computed with weight 2
  (Re(e e*) is the same at both, by time reversal);
* one q-point per star of the point group, weighted by the star's size, and
  the sum then averaged over the rotations S of the crystal that map the mesh
  onto itself, atom j's matrix going to atom π_S(j) as S U Sᵀ. Because
  U_π(j)(S q) = S U_j(q) Sᵀ for every symmetry, this equals the sum over the
  whole mesh (for force constants with the crystal's symmetry), and it is
  the default: 48 times fewer eigenvectors for a cubic crystal.

The eigenvectors are computed in chunks of q-points and reduced at once, so
the memory needed stays small whatever the mesh.

Derived quantities, as phonopy defines them (its
``thermal_displacement_matrices`` and ``thermal_displacement_matrices_cif``):
with A the lattice vectors as columns and N = diag(|a*|, |b*|, |c*|)
(reciprocal lengths without 2π),

* ``fractional`` U* = A⁻¹ U A⁻ᵀ, the covariance of the fractional
  coordinates (dimensionless);
* ``cif`` U_cif = N⁻¹ U* N⁻¹, the crystallographers' U_ij in Å²
  (``_atom_site_aniso_U_11`` …; Grosse-Kunstleve & Adams, J. Appl. Cryst.
  35, 477 (2002));
* ``equivalent`` U_eq = tr(U)/3 (Å²), the isotropic equivalent;
* with a ``direction`` d (fractional coordinates of the lattice vectors, as
  phonopy's ``direction``; Cartesian unit vector d̂ ∝ dᵀA), the projection
  d̂ᵀ U d̂.

Constants are CODATA 2018 by default; ``constants=PHONOPY_CONSTANTS`` takes
phonopy's values (ħ, k_B, e, amu and its THz factor), with which the numbers
agree with phonopy's to rounding.
"""

from __future__ import annotations

import csv
import math
import warnings
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from functools import partial
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from scipy import constants as _c

from ..core.blas import one_blas_thread
from ..core.checks import check_flag, thread_count
from .thermal import GAMMA_ACOUSTIC_WARN_THZ, check_cutoff, check_temperatures, temperature_range

if TYPE_CHECKING:  # pragma: no cover
    from ..core.crystal import Crystal
    from ..core.module_tables import PhononModel
    from ..sampling.mesh import QMesh

__all__ = [
    "CODATA_CONSTANTS",
    "PHONOPY_CONSTANTS",
    "DisplacementConstants",
    "ThermalDisplacements",
    "site_symmetry_operations",
    "thermal_displacements",
]


@dataclass(frozen=True)
class DisplacementConstants:
    """The physical constants of the displacement sums.

    Attributes
    ----------
    hbar_ev_s : float
        ħ in eV·s.
    kb_ev : float
        Boltzmann's constant in eV/K.
    ev_j : float
        One eV in J.
    amu_kg : float
        One atomic mass unit in kg.
    thz_scale : float
        Factor applied to quorvel's frequencies (THz) before the sums: 1 with
        CODATA; the ratio of phonopy's THz factor to quorvel's for phonopy's
        constants, so that the frequencies are its own.
    """

    hbar_ev_s: float
    kb_ev: float
    ev_j: float
    amu_kg: float
    thz_scale: float = 1.0


#: CODATA 2018, from scipy.constants (the default).
CODATA_CONSTANTS = DisplacementConstants(hbar_ev_s=_c.hbar / _c.e, kb_ev=_c.k / _c.e,
                                         ev_j=_c.e, amu_kg=_c.atomic_mass)


def _phonopy_constants() -> DisplacementConstants:
    ev, amu = 1.60217733e-19, 1.6605402e-27
    phonopy_thz = math.sqrt(ev / amu) / 1e-10 / (2 * math.pi) / 1e12  # its VaspToTHz
    ours = math.sqrt(_c.e / _c.atomic_mass) / _c.angstrom / (2 * math.pi) / 1e12
    return DisplacementConstants(hbar_ev_s=4.13566733e-15 / (2 * math.pi),
                                 kb_ev=1.3806504e-23 / ev, ev_j=ev, amu_kg=amu,
                                 thz_scale=phonopy_thz / ours)


#: phonopy's values: h = 4.13566733e-15 eV·s, k_B = 1.3806504e-23 J/K,
#: e = 1.60217733e-19 J, amu = 1.6605402e-27 kg, and its THz factor.
PHONOPY_CONSTANTS = _phonopy_constants()

#: The file formats of :meth:`ThermalDisplacements.write`.
OUTPUT_SUFFIXES = (".csv", ".json", ".npz", ".cif")

#: Elements of the per-chunk temporary arrays (eigenvector products and mode
#: weights per temperature): about 32 MiB of float64.
CHUNK_ELEMENTS = 1 << 22


@dataclass(frozen=True, eq=False)
class ThermalDisplacements:
    """Mean-square displacement matrices of the atoms against temperature.

    Attributes
    ----------
    temperatures : numpy.ndarray
        (n_T,) K.
    matrices : numpy.ndarray
        (n_T, N, 3, 3) ⟨u_a u_b⟩ in Cartesian axes, Å².
    crystal : Crystal
        The primitive cell the atoms belong to.
    mesh, shift : tuple
        The q-point mesh and its shift (in steps).
    cutoff_frequency : float
        Modes at or below it (THz) left out.
    direction : numpy.ndarray or None
        (3,) the projection direction in fractional coordinates of the
        lattice vectors, as given.
    """

    temperatures: NDArray[np.float64]
    matrices: NDArray[np.float64]
    crystal: Crystal
    mesh: tuple[int, int, int]
    shift: tuple[float, float, float] = (0.0, 0.0, 0.0)
    cutoff_frequency: float = 0.0
    direction: NDArray[np.float64] | None = None
    constants: DisplacementConstants = field(default=CODATA_CONSTANTS, repr=False)

    @property
    def mean_square(self) -> NDArray[np.float64]:
        """(n_T, N, 3) ⟨u_x²⟩, ⟨u_y²⟩, ⟨u_z²⟩ (Å²), or with a direction (n_T, N) ⟨(d̂·u)²⟩."""
        if self.direction is None:
            return np.diagonal(self.matrices, axis1=2, axis2=3).copy()
        d = self.direction_cartesian
        return np.einsum("a,tjab,b->tj", d, self.matrices, d)

    @property
    def direction_cartesian(self) -> NDArray[np.float64] | None:
        """The projection direction as a Cartesian unit vector, or None."""
        if self.direction is None:
            return None
        d = self.direction @ self.crystal.cell
        return d / np.linalg.norm(d)

    @property
    def fractional(self) -> NDArray[np.float64]:
        """(n_T, N, 3, 3) U* = A⁻¹ U A⁻ᵀ: covariance of the fractional coordinates."""
        inv = np.linalg.inv(self.crystal.cell.T)  # A⁻¹, A = lattice vectors as columns
        return np.einsum("ia,tjab,kb->tjik", inv, self.matrices, inv)

    @property
    def cif(self) -> NDArray[np.float64]:
        """(n_T, N, 3, 3) U_cif = N⁻¹ U* N⁻¹ in Å² (phonopy's ``..._cif``)."""
        n = np.linalg.norm(np.linalg.inv(self.crystal.cell), axis=0)  # |a*|, |b*|, |c*|
        return self.fractional / np.multiply.outer(n, n)

    @property
    def equivalent(self) -> NDArray[np.float64]:
        """(n_T, N) U_eq = tr(U)/3 in Å²."""
        return np.trace(self.matrices, axis1=2, axis2=3) / 3.0

    def arrays(self) -> dict[str, Any]:
        """The results as named arrays (the content of the .json and .npz files)."""
        out = {
            "temperature_K": self.temperatures,
            "symbols": np.array(self.crystal.symbols, dtype=str),
            "cell_A": self.crystal.cell,
            "positions_frac": self.crystal.positions,
            "masses_amu": self.crystal.masses,
            "matrices_cartesian_A2": self.matrices,
            "matrices_cif_A2": self.cif,
            "matrices_fractional": self.fractional,
            "u_equivalent_A2": self.equivalent,
            "mesh": np.array(self.mesh),
            "shift": np.array(self.shift),
            "cutoff_frequency_THz": np.array(self.cutoff_frequency),
        }
        if self.direction is not None:
            out["direction_frac"] = self.direction
            out["direction_cartesian"] = self.direction_cartesian
            out["projected_A2"] = self.mean_square
        return out

    def write(self, path: str | Path, temperature: float | None = None) -> Path:
        """Write the results; the suffix chooses the format.

        ``.csv`` (one row per temperature and atom), ``.json``, ``.npz`` (every
        array of :meth:`arrays`), or ``.cif`` (the cell, the atoms and their
        U_cif at one ``temperature``, which must be one of the temperatures;
        default: the only one, else the highest). Files are written whole or
        not at all.
        """
        from . import writers as output

        p = output.check_suffix(path, OUTPUT_SUFFIXES, "--output")
        suffix = p.suffix.lower()
        if suffix == ".cif":
            return write_cif(p, self, self.temperature_index(temperature))
        if suffix != ".csv":
            return output.write_table(p, "displacements", self.arrays())
        return write_csv(p, self)

    def temperature_index(self, temperature: float | None) -> int:
        """Index of ``temperature`` (K) among the temperatures; None: the highest."""
        t = self.temperatures
        if not len(t):
            raise ValueError("no temperatures were computed")
        if temperature is None:
            return int(np.argmax(t))
        close = np.flatnonzero(np.abs(t - float(temperature)) <= 1e-9 * max(1.0, t.max()))
        if not len(close):
            raise ValueError(f"temperature {float(temperature):g} K is not one of the "
                             f"{len(t)} computed ({t.min():g}-{t.max():g} K)")
        return int(close[0])

    def __repr__(self) -> str:
        t = self.temperatures
        span = f"{t[0]:g}–{t[-1]:g} K" if len(t) else "no temperatures"
        return (f"ThermalDisplacements({len(t)} temperatures, {span}, "
                f"{self.crystal.n_atoms} atoms, mesh {'x'.join(map(str, self.mesh))})")


# --------------------------------------------------------------------------- symmetry


def space_group_operations(crystal: Crystal) -> tuple[NDArray[np.int64], NDArray[np.float64]]:
    """spglib's operations (R, t) of the crystal, x → R x + t on fractional positions,
    found once per crystal object (with the symprec of the point group)."""
    cached = getattr(crystal, "_space_group_operations", None)
    if cached is None:
        import spglib

        from ..engine.symmetry import SYMPREC

        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            found = spglib.get_symmetry((crystal.cell, crystal.positions,
                                         crystal.species_numbers.tolist()), symprec=SYMPREC)
        if found is None:  # pragma: no cover - spglib finds at least the identity
            cached = (np.eye(3, dtype=np.int64)[None], np.zeros((1, 3)))
        else:
            cached = (np.asarray(found["rotations"], dtype=np.int64),
                      np.asarray(found["translations"], dtype=float))
        for a in cached:
            a.flags.writeable = False
        object.__setattr__(crystal, "_space_group_operations", cached)  # Crystal is frozen
    return cached


def site_symmetry_operations(crystal: Crystal, mesh: Sequence[int] = (1, 1, 1),
                             shift: Sequence[float] = (0.0, 0.0, 0.0)
                             ) -> tuple[NDArray[np.float64], NDArray[np.int64]]:
    """The crystal's symmetry operations that map the mesh onto itself, as they act on
    the atoms' displacement matrices.

    Returns
    -------
    rotations : numpy.ndarray
        (n_ops, 3, 3) Cartesian rotations S.
    images : numpy.ndarray
        (n_ops, N) the atom ``images[o, j]`` that operation o takes atom j to.
        For every symmetric model, U[images[o, j]] = S U[j] Sᵀ.
    """
    from ..sampling.mesh_symmetry import mesh_rotations

    cell, frac = crystal.cell, crystal.positions
    rots, trans = space_group_operations(crystal)
    species = crystal.species_numbers
    mesh_t = tuple(int(n) for n in mesh)
    shift_t = tuple(float(s) for s in shift)
    rotations, images = [], []
    for r, t in zip(rots, trans):
        # Fractional q transforms as R⁻ᵀ (q·x is kept).
        rq = np.rint(np.linalg.inv(r).T).astype(np.int64)
        if not len(mesh_rotations(rq[None], mesh_t, shift_t)):
            continue
        moved = frac @ r.T + t  # R x_j + t
        diff = moved[:, None, :] - frac[None, :, :]
        diff -= np.rint(diff)
        dist = np.linalg.norm(diff @ cell, axis=2)  # (j, k)
        target = np.argmin(dist, axis=1)
        if (np.any(dist[np.arange(len(frac)), target] > 1e-3)
                or len(np.unique(target)) != len(frac) or np.any(species[target] != species)):
            continue  # pragma: no cover - spglib's operations map the atoms
        rotations.append(cell.T @ r @ np.linalg.inv(cell.T))  # S = A R A⁻¹
        images.append(target)
    return np.array(rotations), np.array(images, dtype=np.int64)


def symmetrize(matrices: NDArray[np.float64], rotations: NDArray[np.float64],
               images: NDArray[np.int64]) -> NDArray[np.float64]:
    """(n_T, N, 3, 3) matrices averaged over the operations: the mean of S U[j] Sᵀ put
    on atom images[o, j]."""
    out = np.zeros_like(matrices)
    for s, image in zip(rotations, images):
        out[:, image] += np.einsum("ab,tjbc,dc->tjad", s, matrices, s)
    return out / len(rotations)


# --------------------------------------------------------------------------- sums


def _mode_weights(freqs: NDArray[np.float64], weights: NDArray[np.float64],
                  t: NDArray[np.float64], c: DisplacementConstants) -> NDArray[np.float64]:
    """(n_T, n_modes) w (n + ½)/ν for modes of frequency ``freqs`` (THz, > 0)."""
    energy = c.hbar_ev_s * 2 * math.pi * 1e12 * freqs  # hν in eV
    hot = t > 0
    out = np.zeros((len(t), len(freqs)))
    # n = 1/(e^x − 1), x = hν/kT; 0 where e^x overflows, and at T = 0
    x = np.multiply.outer(1.0 / (c.kb_ev * t[hot]), energy)
    with np.errstate(over="ignore"):
        np.expm1(x, out=x)
    np.reciprocal(x, out=x)
    out[hot] = x
    out += 0.5
    out *= weights / freqs
    return out


#: Modes reduced by one task (a thread's share is a whole number of these), and the
#: most elements (modes × temperatures) of a task's occupations.
MODE_BLOCK = 2048
TASK_ELEMENTS = 1 << 19


def _chunk_rows(n_modes: int, n_atoms: int, n_temps: int) -> int:
    return max(1, CHUNK_ELEMENTS // (n_modes * (9 * n_atoms + n_temps + 6 * n_atoms)))


def mode_block(n_temperatures: int) -> int:
    """Modes per task: :data:`MODE_BLOCK`, fewer with many temperatures (a function of
    the temperatures alone, so that the sums are the same for any thread count)."""
    return max(16, min(MODE_BLOCK, TASK_ELEMENTS // max(1, n_temperatures)))


def _block_sum(e: NDArray[np.complex128], keep: NDArray[np.intp], freqs: NDArray[np.float64],
               w: NDArray[np.float64], temperatures: NDArray[np.float64],
               constants: DisplacementConstants, a: int) -> NDArray[np.float64]:
    """(n_T, 9N) sum over one block of kept modes from a (``e``: (modes, N, 3))."""
    b = a + mode_block(len(temperatures))
    part = e[keep[a:b]]
    re, im = part.real, part.imag
    prod = re[:, :, :, None] * re[:, :, None, :]
    prod += im[:, :, :, None] * im[:, :, None, :]
    coef = _mode_weights(freqs[a:b], w[a:b], temperatures, constants)
    return coef @ prod.reshape(len(part), -1)


def displacement_sums(model: PhononModel, qpts: NDArray[np.float64],
                      weights: NDArray[np.float64], temperatures: NDArray[np.float64], *,
                      cutoff_frequency: float = 0.0, gamma_row: int | None = None,
                      dipole: bool | None = None, threads: int | None = None,
                      solver: str = "auto",
                      constants: DisplacementConstants = CODATA_CONSTANTS
                      ) -> NDArray[np.float64]:
    """Σ_q w_q Σ_m (n + ½)/ν · Re(e_ja e*_jb) over the given q-points, (n_T, N, 3, 3).

    The eigenvectors are computed :func:`_chunk_rows` q-points at a time. Modes at
    or below ``cutoff_frequency`` (THz) and, with ``gamma_row``, the three smallest
    |ν| at that row are left out. Frequencies are in THz times
    ``constants.thz_scale``.
    """
    n_atoms = model.crystal.n_atoms
    nb = 3 * n_atoms
    total = np.zeros((len(temperatures), 9 * n_atoms))
    step = _chunk_rows(nb, n_atoms, len(temperatures))
    for lo in range(0, len(qpts), step):
        hi = min(len(qpts), lo + step)
        modes = model.phonons(qpts[lo:hi], eigenvectors=True, dipole=dipole,
                              threads=threads, solver=solver)
        f = modes.frequencies * constants.thz_scale
        if gamma_row is not None and lo <= gamma_row < hi:
            row = f[gamma_row - lo]
            acoustic = np.argsort(np.abs(row), kind="stable")[:3]
            if np.abs(row[acoustic]).max() > GAMMA_ACOUSTIC_WARN_THZ:
                warnings.warn(
                    "the acoustic frequencies at Γ are " + ", ".join(
                        f"{x:.3g}" for x in row[acoustic]) + " THz, far from zero: the force "
                    "constants break the acoustic sum rule (load the model with asr=True, "
                    "or --asr); they are left out of the sums", RuntimeWarning, stacklevel=4)
            row[acoustic] = 0.0  # fails every cutoff >= 0
        keep = np.flatnonzero((f > cutoff_frequency).ravel())
        if not len(keep):
            continue
        e = modes.eigenvectors.reshape(-1, n_atoms, 3)
        freqs = f.ravel()[keep]
        w = np.repeat(weights[lo:hi], nb)[keep]
        # Blocks of a fixed number of modes, summed in their order: the same bits
        # for any number of threads.
        block = partial(_block_sum, e, keep, freqs, w, temperatures, constants)
        starts = range(0, len(keep), mode_block(len(temperatures)))
        n_threads = min(thread_count(threads), len(starts))
        with one_blas_thread():
            if n_threads > 1:
                with ThreadPoolExecutor(n_threads) as pool:
                    parts = list(pool.map(block, starts))
            else:
                parts = [block(a) for a in starts]
        for part in parts:
            total += part
    return total.reshape(len(temperatures), n_atoms, 3, 3)


def check_displacement_memory(qmesh: QMesh, n_atoms: int, *, symmetry: bool) -> None:
    """Refuse (:class:`quorvel.core.memory.RunTooLargeError`) a mesh whose estimated
    peak memory exceeds what the machine has."""
    from ..core.memory import check_memory, mesh_run_memory

    n = qmesh.n_points
    rows = n // 48 + 1 if symmetry else n // 2 + 1
    need = mesh_run_memory(n, rows, n_atoms, index=96 if symmetry else 200, per_row=32)
    need += 8 * CHUNK_ELEMENTS * 3 + 16 * CHUNK_ELEMENTS  # a chunk's temporaries
    check_memory(need, f"thermal displacements on mesh {' x '.join(map(str, qmesh.mesh))}",
                 "a smaller mesh lowers it")


def as_qmesh(mesh: QMesh | Sequence[int], shift: Sequence[float] | None) -> QMesh:
    """``mesh`` as a QMesh (three divisions and ``shift``, or a QMesh and no shift)."""
    from ..sampling.mesh import QMesh

    if isinstance(mesh, QMesh):
        if shift is not None:
            raise TypeError("give the shift in the QMesh, not as well as shift=")
        return mesh
    return QMesh(tuple(mesh), tuple(shift) if shift is not None else (0.0, 0.0, 0.0))


def check_direction(direction: ArrayLike | None) -> NDArray[np.float64] | None:
    if direction is None:
        return None
    if np.iscomplexobj(direction):
        raise ValueError("direction must be three real numbers")
    try:
        d = np.array(direction, dtype=float)
    except (TypeError, ValueError):
        raise ValueError("direction must be three real numbers") from None
    if d.shape != (3,) or not np.all(np.isfinite(d)) or not np.any(d != 0):
        raise ValueError(f"direction must be three finite numbers, not all zero, got "
                         f"{direction!r}")
    return d


def thermal_displacements(
    model: PhononModel,
    mesh: QMesh | Sequence[int],
    temperatures: ArrayLike | None = None,
    *,
    direction: ArrayLike | None = None,
    shift: Sequence[float] | None = None,
    cutoff_frequency: float = 0.0,
    exclude_gamma_acoustic: bool = True,
    symmetry: bool = True,
    dipole: bool | None = None,
    threads: int | None = None,
    solver: str = "auto",
    constants: DisplacementConstants = CODATA_CONSTANTS,
) -> ThermalDisplacements:
    """Mean-square displacement matrices of the atoms from a q-point mesh.

    Parameters
    ----------
    model : ForceConstants
        The force constants.
    mesh : tuple of 3 int or QMesh
        The mesh; Γ-centred unless ``shift`` (or the QMesh's) says otherwise.
    temperatures : array_like, optional
        Temperatures in K, ≥ 0; default 0, 10, …, 1000 K.
    direction : array_like of 3 float, optional
        A direction in fractional coordinates of the lattice vectors (as
        phonopy's ``direction``): the result's ``mean_square`` is then the
        projection ⟨(d̂·u)²⟩ per atom.
    shift : tuple of 3 float, optional
        Offset of the mesh in steps, each 0 or ½.
    cutoff_frequency : float
        Modes at or below this frequency (THz) are left out (default 0).
    exclude_gamma_acoustic : bool
        Leave out the three acoustic modes at Γ (default True).
    symmetry : bool
        One q-point per star of the point group and the sum averaged over the
        crystal's rotations (default), else the whole mesh (one of each pair
        q, −q). The two agree to rounding for force constants with the
        crystal's symmetry.
    dipole : bool, optional
        The dipole–dipole correction; default: when Born charges exist.
    threads : int, optional
        Threads of the phonon calculation.
    solver : {"auto", "native", "lapack"}
        Eigen-solver, as for :meth:`ForceConstants.phonons`.
    constants : DisplacementConstants
        CODATA 2018 by default; ``PHONOPY_CONSTANTS`` for phonopy's.

    Returns
    -------
    ThermalDisplacements

    Raises
    ------
    ValueError
        On a bad argument, naming it.
    quorvel.core.memory.RunTooLargeError
        Before any phonons are computed, when the run would not fit in memory.
    """
    exclude = bool(check_flag("exclude_gamma_acoustic", exclude_gamma_acoustic))
    use_symmetry = bool(check_flag("symmetry", symmetry))
    t = temperature_range() if temperatures is None else check_temperatures(temperatures)
    if not isinstance(constants, DisplacementConstants):
        raise TypeError("constants must be a quorvel.properties.displacements."
                        "DisplacementConstants")
    cutoff = check_cutoff(cutoff_frequency)
    d = check_direction(direction)
    qmesh = as_qmesh(mesh, shift)
    check_displacement_memory(qmesh, model.crystal.n_atoms, symmetry=use_symmetry)
    if use_symmetry:
        from ..sampling.mesh_symmetry import irreducible_mesh

        points, counts, _ = irreducible_mesh(model.crystal, qmesh.mesh, qmesh.shift)
        q, weights = qmesh.points(points), counts.astype(float)
    else:
        q, weights = qmesh.reduced_points(np.arange(qmesh.n_points, dtype=np.int64))
    gamma = 0 if exclude and all(s == 0 for s in qmesh.shift) else None
    sums = displacement_sums(model, q, weights, t, cutoff_frequency=cutoff, gamma_row=gamma,
                             dipole=dipole, threads=threads, solver=solver, constants=constants)
    if use_symmetry:
        sums = symmetrize(sums, *site_symmetry_operations(model.crystal, qmesh.mesh,
                                                          qmesh.shift))
    c = constants
    # ħ/(m ω) in Å² with ħ in eV·s, m in amu and ω = 2π ν·10¹² 1/s
    scale = c.hbar_ev_s * c.ev_j / c.amu_kg * 1e20 / (2 * math.pi * 1e12)
    masses = np.asarray(model.crystal.masses, dtype=float)
    matrices = sums * (scale / (qmesh.n_points * masses))[None, :, None, None]
    matrices = 0.5 * (matrices + matrices.transpose(0, 1, 3, 2))
    return ThermalDisplacements(t, matrices, model.crystal, qmesh.mesh, qmesh.shift, cutoff,
                                d, constants)


# --------------------------------------------------------------------------- files

#: The six independent elements, in the order CIF lists them: 11 22 33 23 13 12.
PAIRS = ((0, 0), (1, 1), (2, 2), (1, 2), (0, 2), (0, 1))
_CART = ("xx", "yy", "zz", "yz", "xz", "xy")
_CIF = ("11", "22", "33", "23", "13", "12")


def csv_header(result: ThermalDisplacements) -> list[str]:
    head = ["temperature_K", "atom", "symbol"]
    head += [f"u_{c}_A2" for c in _CART] + [f"U{c}_cif_A2" for c in _CIF] + ["U_eq_A2"]
    if result.direction is not None:
        head.append("u_direction_A2")
    return head


def write_csv(path: Path, result: ThermalDisplacements) -> Path:
    """One row per (temperature, atom): the Cartesian matrix, U_cif, U_eq and the
    projection when a direction was given."""
    from ..core.atomic_write import atomic_write

    u, cif, eq = result.matrices, result.cif, result.equivalent
    proj = result.mean_square if result.direction is not None else None
    symbols = result.crystal.symbols or ("",) * result.crystal.n_atoms
    with atomic_write(path, "w", newline="", encoding="utf-8") as fh:
        w = csv.writer(fh)
        w.writerow(csv_header(result))
        for k, temp in enumerate(result.temperatures):
            for j, s in enumerate(symbols):
                row = [repr(float(temp)), j + 1, s]
                row += [repr(float(u[k, j, a, b])) for a, b in PAIRS]
                row += [repr(float(cif[k, j, a, b])) for a, b in PAIRS]
                row.append(repr(float(eq[k, j])))
                if proj is not None:
                    row.append(repr(float(proj[k, j])))
                w.writerow(row)
    return path


def cell_parameters(cell: NDArray[np.float64]) -> tuple[float, ...]:
    """a, b, c (Å) and α, β, γ (degrees) of lattice vectors given as rows."""
    lengths = np.linalg.norm(cell, axis=1)

    def angle(i: int, j: int) -> float:
        cos = float(cell[i] @ cell[j] / (lengths[i] * lengths[j]))
        return math.degrees(math.acos(max(-1.0, min(1.0, cos))))

    return (*(float(x) for x in lengths), angle(1, 2), angle(0, 2), angle(0, 1))


def write_cif(path: Path, result: ThermalDisplacements, index: int) -> Path:
    """A CIF (space group P 1) of the cell, the atoms and their U_cif at one temperature."""
    from ..core.atomic_write import atomic_write
    from . import writers as output

    crystal = result.crystal
    symbols = list(crystal.symbols) or ["X"] * crystal.n_atoms
    labels = [f"{s}{j + 1}" for j, s in enumerate(symbols)]
    a, b, c, alpha, beta, gamma = cell_parameters(crystal.cell)
    temp = float(result.temperatures[index])
    u = result.cif[index]
    eq = result.equivalent[index]
    name = output.formula(symbols) or "crystal"
    lines = [
        f"# Thermal displacements at {temp:g} K from quorvel (harmonic phonons, mesh "
        f"{' x '.join(map(str, result.mesh))})",
        f"data_{''.join(ch if ch.isalnum() else '_' for ch in name)}",
        f"_chemical_formula_sum '{name}'",
        f"_diffrn_ambient_temperature {temp:.4f}",
        f"_cell_length_a {a:.10f}",
        f"_cell_length_b {b:.10f}",
        f"_cell_length_c {c:.10f}",
        f"_cell_angle_alpha {alpha:.10f}",
        f"_cell_angle_beta {beta:.10f}",
        f"_cell_angle_gamma {gamma:.10f}",
        f"_cell_volume {crystal.volume:.10f}",
        "_space_group_name_H-M_alt 'P 1'",
        "_space_group_IT_number 1",
        "loop_",
        "_space_group_symop_operation_xyz",
        "'x, y, z'",
        "loop_",
        "_atom_site_label",
        "_atom_site_type_symbol",
        "_atom_site_fract_x",
        "_atom_site_fract_y",
        "_atom_site_fract_z",
        "_atom_site_occupancy",
        "_atom_site_U_iso_or_equiv",
        "_atom_site_adp_type",
    ]
    for j, (label, s) in enumerate(zip(labels, symbols)):
        x, y, z = crystal.positions[j]
        lines.append(f"{label} {s} {x:.10f} {y:.10f} {z:.10f} 1.0 {eq[j]:.10f} Uani")
    lines += ["loop_", "_atom_site_aniso_label"]
    lines += [f"_atom_site_aniso_U_{k}" for k in _CIF]
    for j, label in enumerate(labels):
        lines.append(label + " " + " ".join(f"{u[j, p, q]:.10f}" for p, q in PAIRS))
    with atomic_write(path, "w", encoding="utf-8") as fh:
        fh.write("\n".join(lines) + "\n")
    return path
