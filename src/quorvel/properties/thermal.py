"""Harmonic thermal properties at constant volume from a q-point mesh.

For modes of frequency ν_qm on a mesh with weights w_q (Σ w_q = 1), with
x = hν/(k_B T):

    F = Σ w_q Σ_m [hν/2 + k_B T ln(1 − e^−x)]            Helmholtz free energy
    E = Σ w_q Σ_m hν [1/2 + 1/(e^x − 1)]                  internal energy
    S = Σ w_q Σ_m k_B [x/(e^x − 1) − ln(1 − e^−x)]        entropy
    C_V = Σ w_q Σ_m k_B x² e^x/(e^x − 1)²                  heat capacity

per primitive cell, reported per mole of primitive cells: kJ/mol for F, E
and the zero-point energy, J/(K·mol) for S and C_V, as phonopy does (its
"mol" is Avogadro's number of primitive cells; divide by
:attr:`ThermalProperties.formula_units` for a mole of formula units). At
T = 0, F = E = the zero-point energy and S = C_V = 0.

Modes at or below ``cutoff_frequency`` (default 0 THz, as phonopy's) are
left out of every sum: imaginary modes (negative frequencies) never count.
The zero-point energy reported alone sums hν/2 over the positive
frequencies, as phonopy's does. The three acoustic modes at Γ (the three
smallest |ν| there, when the mesh holds Γ) have frequencies that are zero
up to rounding; with ``exclude_gamma_acoustic`` (the default here; phonopy's
default keeps them) they are left out, so that the results do not depend
on the sign and size of that rounding, which enters F as about
k_B T ln(hν/k_B T) per mesh point.

Constants are CODATA 2018 (from scipy.constants), as everywhere in quorvel.
phonopy uses older values (k_B = 1.3806504e-23 J/K, h = 4.13566733e-15 eV·s,
N_A = 6.02214179e23, e = 1.60217733e-19 J) and a THz factor 1.2e-7 larger;
``constants=PHONOPY_CONSTANTS`` takes its values for the thermal sums, which
leaves differences of a few parts in 10⁸ from the frequencies alone.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from scipy import constants as _c

from ..core.checks import check_flag, thread_count
from ..core.defaults import TEMPERATURE_MAX_K, TEMPERATURE_MIN_K, TEMPERATURE_STEP_K

if TYPE_CHECKING:  # pragma: no cover
    from ..core.module_tables import PhononModel
    from ..sampling.mesh import QMesh

__all__ = [
    "CODATA_CONSTANTS",
    "PHONOPY_CONSTANTS",
    "Constants",
    "ThermalProperties",
    "ThermalSums",
    "formula_units",
    "temperature_range",
    "thermal_properties",
    "thermal_sums",
]


@dataclass(frozen=True)
class Constants:
    """The physical constants of the thermal sums.

    Attributes
    ----------
    kb_ev : float
        Boltzmann's constant in eV/K.
    thz_ev : float
        h · 1 THz in eV.
    ev_kj_mol : float
        One eV per cell in kJ/mol (e · N_A / 1000).
    ev_a3_gpa : float
        One eV/Å³ in GPa (e · 10²¹), for pressures and bulk moduli.
    """

    kb_ev: float
    thz_ev: float
    ev_kj_mol: float
    ev_a3_gpa: float = _c.e * 1e21


#: CODATA 2018, from scipy.constants (the default).
CODATA_CONSTANTS = Constants(kb_ev=_c.k / _c.e, thz_ev=_c.h / _c.e * 1e12,
                             ev_kj_mol=_c.e * _c.N_A / 1000.0)

#: The values phonopy uses (CODATA 2006 for k_B, h and N_A; e of 1986).
PHONOPY_CONSTANTS = Constants(kb_ev=1.3806504e-23 / 1.60217733e-19, thz_ev=4.13566733e-15 * 1e12,
                              ev_kj_mol=1.60217733e-19 * 6.02214179e23 / 1000.0,
                              ev_a3_gpa=1.60217733e-19 * 1e21)

#: Default temperatures of the command line and of ``temperature_range``: 0, 10, …, 1000 K.
DEFAULT_TMIN, DEFAULT_TMAX, DEFAULT_TSTEP = TEMPERATURE_MIN_K, TEMPERATURE_MAX_K, TEMPERATURE_STEP_K

#: Temperature × mode elements evaluated at once (bounds the temporary arrays).
_BLOCK = 1 << 17

#: Acoustic frequencies at Γ above this (THz) are reported as a broken sum rule (phonopy's).
GAMMA_ACOUSTIC_WARN_THZ = 0.1

#: Fewest elements worth a thread of their own (below, threads cost more than they save).
_MIN_TASK = 1 << 21


@dataclass(frozen=True, eq=False)
class ThermalSums:
    """Unnormalised mesh sums of one set of modes (additive over parts of a mesh).

    ``free_energy``, ``internal_energy`` (eV), ``entropy`` and
    ``heat_capacity`` (eV/K) are Σ w·(per-mode term) over the modes above the
    cutoff, per temperature; ``zero_point`` is Σ w·hν/2 over the positive
    modes (eV); ``weight`` is Σ w over the q-points; ``modes`` and
    ``integrated_modes`` count the modes given and those summed (each
    weighted by w).
    """

    temperatures: NDArray[np.float64]
    free_energy: NDArray[np.float64]
    internal_energy: NDArray[np.float64]
    entropy: NDArray[np.float64]
    heat_capacity: NDArray[np.float64]
    zero_point: float
    weight: float
    modes: float
    integrated_modes: float

    def __add__(self, other: ThermalSums) -> ThermalSums:
        if not np.array_equal(self.temperatures, other.temperatures):
            raise ValueError("thermal sums at different temperatures cannot be added")
        return ThermalSums(self.temperatures, self.free_energy + other.free_energy,
                           self.internal_energy + other.internal_energy,
                           self.entropy + other.entropy,
                           self.heat_capacity + other.heat_capacity,
                           self.zero_point + other.zero_point, self.weight + other.weight,
                           self.modes + other.modes,
                           self.integrated_modes + other.integrated_modes)


@dataclass(frozen=True, eq=False)
class ThermalProperties:
    """Thermal properties per mole of primitive cells.

    Attributes
    ----------
    temperatures : numpy.ndarray
        (n_T,) temperatures in K.
    free_energy : numpy.ndarray
        (n_T,) Helmholtz free energy F in kJ/mol.
    internal_energy : numpy.ndarray
        (n_T,) internal energy E = F + TS in kJ/mol.
    entropy : numpy.ndarray
        (n_T,) entropy S in J/(K·mol).
    heat_capacity : numpy.ndarray
        (n_T,) heat capacity at constant volume C_V in J/(K·mol).
    zero_point_energy : float
        Σ hν/2 over the positive modes, kJ/mol.
    formula_units : int
        Formula units in the primitive cell (the greatest common divisor of
        the numbers of atoms of each kind, as phonopy counts them).
    n_atoms : int
        Atoms N in the primitive cell.
    n_modes : int
        Modes on the whole mesh (3N × mesh points).
    n_integrated_modes : int
        Of those, the modes that entered the sums (above the cutoff, and
        not the acoustic modes at Γ when they are left out).
    cutoff_frequency : float
        The cutoff used, THz.
    """

    temperatures: NDArray[np.float64]
    free_energy: NDArray[np.float64]
    internal_energy: NDArray[np.float64]
    entropy: NDArray[np.float64]
    heat_capacity: NDArray[np.float64]
    zero_point_energy: float
    formula_units: int = 1
    n_atoms: int = 0
    n_modes: int = 0
    n_integrated_modes: int = 0
    cutoff_frequency: float = 0.0
    constants: Constants = field(default=CODATA_CONSTANTS, repr=False)

    def arrays(self) -> dict[str, Any]:
        """The results as named arrays (the columns of the command's table, and more)."""
        return {
            "temperature_K": self.temperatures,
            "free_energy_kJ_per_mol": self.free_energy,
            "internal_energy_kJ_per_mol": self.internal_energy,
            "entropy_J_per_K_mol": self.entropy,
            "heat_capacity_J_per_K_mol": self.heat_capacity,
            "zero_point_energy_kJ_per_mol": np.array(self.zero_point_energy),
            "formula_units": np.array(self.formula_units),
            "n_atoms": np.array(self.n_atoms),
            "n_modes": np.array(self.n_modes),
            "n_integrated_modes": np.array(self.n_integrated_modes),
            "cutoff_frequency_THz": np.array(self.cutoff_frequency),
        }

    def __repr__(self) -> str:
        t = self.temperatures
        span = f"{t[0]:g}–{t[-1]:g} K" if len(t) else "no temperatures"
        return (f"ThermalProperties({len(t)} temperatures, {span}, "
                f"zero_point_energy={self.zero_point_energy:.6g} kJ/mol)")


#: Names of the table columns, in order (the command's CSV header).
COLUMNS = ("temperature_K", "free_energy_kJ_per_mol", "internal_energy_kJ_per_mol",
           "entropy_J_per_K_mol", "heat_capacity_J_per_K_mol")


def temperature_range(tmin: float = DEFAULT_TMIN, tmax: float = DEFAULT_TMAX,
                      tstep: float = DEFAULT_TSTEP) -> NDArray[np.float64]:
    """Temperatures ``tmin, tmin + tstep, …`` up to ``tmax`` included (within tstep/2)."""
    for name, value in (("tmin", tmin), ("tmax", tmax), ("tstep", tstep)):
        if not math.isfinite(value):
            raise ValueError(f"{name} must be a finite number, got {value!r}")
    if tmin < 0:
        raise ValueError(f"tmin must not be negative, got {tmin:g}")
    if not tstep > 0:
        raise ValueError(f"tstep must be positive, got {tstep:g}")
    if tmax < tmin:
        raise ValueError(f"tmax ({tmax:g}) must not be below tmin ({tmin:g})")
    count = math.floor((tmax - tmin) / tstep + 0.5) + 1
    if count > 10**7:
        raise ValueError(f"{count} temperatures are too many (at most 10^7)")
    return tmin + tstep * np.arange(count, dtype=float)


def check_temperatures(temperatures: ArrayLike) -> NDArray[np.float64]:
    t = np.atleast_1d(np.asarray(temperatures, dtype=float))
    if t.ndim != 1:
        raise ValueError(f"temperatures must be a 1-D array, got shape {t.shape}")
    if not np.all(np.isfinite(t)):
        raise ValueError("temperatures must be finite")
    if np.any(t < 0):
        raise ValueError(f"temperatures must not be negative, got {t.min():g} K")
    return t


def formula_units(symbols: Sequence[str], masses: ArrayLike | None = None) -> int:
    """Formula units of a cell: the gcd of the numbers of atoms of each kind."""
    keys = list(symbols) if masses is None else list(zip(symbols, np.round(masses, 6)))
    counts = {}
    for k in keys:
        counts[k] = counts.get(k, 0) + 1
    return math.gcd(*counts.values()) if counts else 1


def _block_sums(x_freqs: NDArray[np.float64], w: NDArray[np.float64], t: NDArray[np.float64],
                c: Constants) -> NDArray[np.float64]:
    """(4, len(t)) sums F, E, S, C_V (eV, eV/K) over modes of energy ``x_freqs`` (eV), T > 0.

    With x = hν/kT and the occupation n = 1/(e^x − 1) (0 where e^x overflows),
    ln(1 − e^−x) = −ln(1 + n) and x² e^x/(e^x − 1)² = x² n (1 + n), all without
    cancellation; with the weighted sums A = Σ w ln(1 + n), B = Σ w hν n and
    C = Σ w (hν)² n (1 + n): F = Σ w hν/2 − kT A, E = Σ w hν/2 + B,
    S = k (B/kT + A), C_V = k C/(kT)². Each pass runs in place over one
    (T, modes) array.
    """
    kt = c.kb_ev * t
    n = np.multiply.outer(1.0 / kt, x_freqs)  # x
    with np.errstate(over="ignore"):
        np.expm1(n, out=n)
    np.reciprocal(n, out=n)  # Bose–Einstein occupation
    we = w * x_freqs
    # einsum, not BLAS: a threaded gemv costs more to start than it saves here.
    b = np.einsum("tm,m->t", n, we)
    a = np.einsum("tm,m->t", np.log1p(n), w)
    cc = np.einsum("tm,m->t", n * n + n, we * x_freqs)
    half = 0.5 * float(we.sum())
    return np.stack([half - kt * a, half + b, c.kb_ev * (b / kt + a), c.kb_ev * cc / (kt * kt)])


def thermal_sums(frequencies: ArrayLike, weights: ArrayLike | None, temperatures: ArrayLike,
                 *, cutoff_frequency: float = 0.0, gamma_row: int | None = None,
                 constants: Constants = CODATA_CONSTANTS,
                 threads: int | None = None) -> ThermalSums:
    """Weighted sums of the thermal functions over a set of modes.

    Parameters
    ----------
    frequencies : array_like
        (n_q, 3N) frequencies in THz.
    weights : array_like, optional
        (n_q,) weights of the q-points (not normalised here); default 1.
    temperatures : array_like
        (n_T,) temperatures in K, ≥ 0.
    cutoff_frequency : float
        Modes at or below this frequency (THz) are left out.
    gamma_row : int, optional
        Row of Γ in ``frequencies``: its three smallest |ν| are left out.
    constants : Constants
        Physical constants.
    threads : int, optional
        Threads for the sums over modes (NumPy releases the GIL); default:
        the cores this process may use.

    Returns
    -------
    ThermalSums
    """
    f = np.array(frequencies, dtype=float, ndmin=2)
    if f.ndim != 2:
        raise ValueError(f"frequencies must have shape (n_q, n_modes), got {f.shape}")
    if not np.all(np.isfinite(f)):
        raise ValueError("frequencies must be finite")
    w = np.ones(len(f)) if weights is None else np.asarray(weights, dtype=float)
    if w.shape != (len(f),) or not np.all(np.isfinite(w)) or np.any(w < 0):
        raise ValueError(f"weights must be {len(f)} non-negative numbers, one per q-point")
    t = check_temperatures(temperatures)
    cutoff = float(cutoff_frequency)
    if not math.isfinite(cutoff):
        raise ValueError("cutoff_frequency must be finite")
    if gamma_row is not None and len(f):
        acoustic = np.argsort(np.abs(f[gamma_row]), kind="stable")[:3]
        large = np.abs(f[gamma_row, acoustic])
        if large.max() > GAMMA_ACOUSTIC_WARN_THZ:
            warnings.warn(
                "the acoustic frequencies at Γ are " + ", ".join(f"{x:.3g}" for x in
                                                              f[gamma_row, acoustic])
                + " THz, far from zero: the force constants break the acoustic sum rule "
                "(load the model with asr=True, or --asr); they are left out of the sums",
                RuntimeWarning, stacklevel=2)
        f[gamma_row, acoustic] = 0.0  # fails any cutoff >= 0 and the zero-point sum
    keep = f > cutoff
    mode_w = np.broadcast_to(w[:, None], f.shape)
    energies = f[keep] * constants.thz_ev  # eV
    ew = np.ascontiguousarray(mode_w[keep])
    positive = f > 0
    zero_point = float(0.5 * (f[positive] * constants.thz_ev) @ mode_w[positive])

    sums = np.zeros((4, len(t)))
    cold = t <= 0
    if np.any(cold):  # T = 0: only the zero-point terms
        half = float(0.5 * energies @ ew)
        sums[0, cold] = half
        sums[1, cold] = half
    hot = np.flatnonzero(~cold)
    if len(hot) and len(energies):
        # Negative energies (a negative cutoff) would make ln(1 − e^−x) undefined.
        if np.any(energies <= 0):
            raise ValueError("modes at or below zero frequency cannot enter the sums; use a "
                             "cutoff_frequency >= 0")
        # Tasks of at most _BLOCK elements (temperatures × modes), at least one per
        # thread when there is enough work for threads.
        elements = len(hot) * len(energies)
        n_threads = thread_count(threads, max(1, elements // _MIN_TASK))
        size = min(_BLOCK, -(-elements // n_threads))
        per_modes = min(len(energies), size)
        per_temps = max(1, size // per_modes)
        tasks = [(energies[m:m + per_modes], ew[m:m + per_modes], hot[i:i + per_temps])
                 for i in range(0, len(hot), per_temps)
                 for m in range(0, len(energies), per_modes)]
        n_threads = min(n_threads, len(tasks))

        def run(task: tuple[Any, Any, Any]) -> tuple[Any, NDArray[np.float64]]:
            e, wt, idx = task
            return idx, _block_sums(e, wt, t[idx], constants)

        if n_threads > 1:
            with ThreadPoolExecutor(n_threads) as pool:
                results = list(pool.map(run, tasks))
        else:
            results = [run(task) for task in tasks]
        for idx, part in results:
            sums[:, idx] += part
    return ThermalSums(t, sums[0], sums[1], sums[2], sums[3], zero_point, float(w.sum()),
                       float(w.sum() * f.shape[1]), float(ew.sum()))


def finish(sums: ThermalSums, *, formula_units: int = 1, cutoff_frequency: float = 0.0,
           constants: Constants = CODATA_CONSTANTS) -> ThermalProperties:
    """Normalise mesh sums into thermal properties per mole of primitive cells."""
    if not sums.weight > 0:
        raise ValueError("the mesh has no weight")
    scale = constants.ev_kj_mol / sums.weight
    return ThermalProperties(
        temperatures=sums.temperatures,
        free_energy=sums.free_energy * scale,
        internal_energy=sums.internal_energy * scale,
        entropy=sums.entropy * scale * 1000.0,
        heat_capacity=sums.heat_capacity * scale * 1000.0,
        zero_point_energy=sums.zero_point * scale,
        formula_units=int(formula_units),
        n_atoms=round(sums.modes / sums.weight / 3.0),
        n_modes=round(sums.modes),
        n_integrated_modes=round(sums.integrated_modes),
        cutoff_frequency=float(cutoff_frequency),
        constants=constants,
    )


def _as_qmesh(mesh: QMesh | Sequence[int], shift: Sequence[float] | None) -> QMesh:
    from ..sampling.mesh import QMesh

    if isinstance(mesh, QMesh):
        if shift is not None:
            raise TypeError("give the shift in the QMesh, not as well as shift=")
        return mesh
    return QMesh(tuple(mesh), tuple(shift) if shift is not None else (0.0, 0.0, 0.0))


def check_mesh_memory(qmesh: QMesh, n_atoms: int, *, symmetry: bool) -> None:
    """Refuse (:class:`quorvel.core.memory.RunTooLargeError`) thermal properties on a
    mesh whose estimated peak memory exceeds what the machine has."""
    from ..core.memory import check_memory, mesh_run_memory

    n = qmesh.n_points
    if symmetry:  # the reduction's labels and images (about 85 bytes a mesh point
        # measured); the stars, one point in 48 or more
        need = mesh_run_memory(n, n // 48 + 1, n_atoms, index=96, per_row=32)
        lower = "a smaller mesh lowers it"
    else:  # the mesh's indices and the computed half with its q-points and weights
        # (about 200 bytes a mesh point measured, NaCl 128³)
        need = mesh_run_memory(n, n // 2 + 1, n_atoms, index=200, per_row=32)
        lower = "a smaller mesh or the symmetry reduction lowers it"
    check_memory(need, f"thermal properties on mesh {' x '.join(map(str, qmesh.mesh))}",
                 lower)


def mesh_frequencies(model: PhononModel, qmesh: QMesh, *, symmetry: bool = True,
                     dipole: bool | None = None, threads: int | None = None,
                     solver: str = "auto") -> tuple[NDArray[np.float64], NDArray[np.float64],
                                                    int | None, NDArray[np.int64] | None]:
    """Frequencies (THz) at the points of a mesh that represent it, and their weights.

    With ``symmetry``, one point of each star of the crystal's point group
    (see :mod:`quorvel.mesh_symmetry`); else one of each pair q, −q.

    Returns
    -------
    frequencies : numpy.ndarray
        (k, 3N) THz.
    weights : numpy.ndarray
        (k,) members of the mesh each point stands for (sum: the mesh's points).
    gamma_row : int or None
        Row of Γ, when the mesh holds it.
    star : numpy.ndarray or None
        With ``symmetry``: (n_points,) row of each mesh point's representative.
    """
    check_mesh_memory(qmesh, len(model.crystal.symbols), symmetry=symmetry)
    has_gamma = all(s == 0 for s in qmesh.shift)
    if symmetry:
        from ..sampling.mesh_symmetry import irreducible_mesh

        points, counts, star = irreducible_mesh(model.crystal, qmesh.mesh, qmesh.shift)
        q, weights = qmesh.points(points), counts.astype(float)
    else:
        flat = np.arange(qmesh.n_points, dtype=np.int64)
        q, weights = qmesh.reduced_points(flat)
        star = None
    modes = model.phonons(q, eigenvectors=False, dipole=dipole, threads=threads, solver=solver)
    # Γ is point 0 of an unshifted mesh, kept first by both reductions.
    return modes.frequencies, weights, (0 if has_gamma else None), star


def thermal_properties(
    model: PhononModel,
    mesh: QMesh | Sequence[int],
    temperatures: ArrayLike | None = None,
    *,
    shift: Sequence[float] | None = None,
    cutoff_frequency: float = 0.0,
    exclude_gamma_acoustic: bool = True,
    symmetry: bool = True,
    dipole: bool | None = None,
    threads: int | None = None,
    solver: str = "auto",
    constants: Constants = CODATA_CONSTANTS,
) -> ThermalProperties:
    """Thermal properties of a model from a mesh of q-points.

    Parameters
    ----------
    model : ForceConstants
        The force constants.
    mesh : tuple of 3 int or QMesh
        The mesh; Γ-centred unless ``shift`` (or the QMesh's shift) says
        otherwise.
    temperatures : array_like, optional
        Temperatures in K, ≥ 0; default 0, 10, …, 1000 K.
    shift : tuple of 3 float, optional
        Offset of the mesh in steps, each 0 or ½ (½ along every even axis
        gives phonopy's default Monkhorst–Pack mesh).
    cutoff_frequency : float
        Modes at or below this frequency (THz) are left out (default 0:
        imaginary modes never count).
    exclude_gamma_acoustic : bool
        Leave out the three acoustic modes at Γ (default True).
    symmetry : bool
        Compute one q-point of each star of the point group, weighted by
        its size (default); else one of each pair q, −q. The results agree
        to rounding for force constants with the crystal's symmetry.
    dipole : bool, optional
        The dipole–dipole correction; default: when Born charges exist.
    threads : int, optional
        Threads of the phonon calculation and of the sums.
    solver : {"auto", "native", "lapack"}
        Eigen-solver, as for :meth:`ForceConstants.phonons`.
    constants : Constants
        Physical constants (CODATA 2018 by default; ``PHONOPY_CONSTANTS``
        for phonopy's).

    Returns
    -------
    ThermalProperties

    Raises
    ------
    quorvel.core.memory.RunTooLargeError
        Before any phonons are computed, when the run's estimated peak memory
        exceeds what the machine has.
    """

    exclude = bool(check_flag("exclude_gamma_acoustic", exclude_gamma_acoustic))
    use_symmetry = bool(check_flag("symmetry", symmetry))
    t = temperature_range() if temperatures is None else check_temperatures(temperatures)
    if not isinstance(constants, Constants):
        raise TypeError("constants must be a quorvel.thermal.Constants")
    cutoff = check_cutoff(cutoff_frequency)
    qmesh = _as_qmesh(mesh, shift)
    freqs, weights, gamma, _ = mesh_frequencies(model, qmesh, symmetry=use_symmetry,
                                                dipole=dipole, threads=threads, solver=solver)
    sums = thermal_sums(freqs, weights, t, cutoff_frequency=cutoff,
                        gamma_row=gamma if exclude else None, constants=constants,
                        threads=threads)
    return finish(sums, formula_units=formula_units(model.crystal.symbols, model.crystal.masses),
                  cutoff_frequency=cutoff, constants=constants)


def check_cutoff(cutoff_frequency: float) -> float:
    if isinstance(cutoff_frequency, bool):
        raise TypeError("cutoff_frequency must be a number (THz)")
    try:
        cutoff = float(cutoff_frequency)
    except (TypeError, ValueError):
        raise TypeError(f"cutoff_frequency must be a number (THz), got "
                        f"{cutoff_frequency!r}") from None
    if not math.isfinite(cutoff) or cutoff < 0:
        raise ValueError(f"cutoff_frequency must be a finite number >= 0 THz, got {cutoff!r}")
    return cutoff


def write_table(path: str, result: ThermalProperties) -> object:
    """Write thermal properties to CSV (the :data:`COLUMNS`), JSON or NPZ (all arrays)."""
    import csv

    from ..core.atomic_write import atomic_write
    from . import writers as output

    p = output.check_suffix(path, output.TABLE_SUFFIXES, "--output")
    arrays = result.arrays()
    if p.suffix.lower() != ".csv":
        return output.write_table(p, "thermal", arrays)
    with atomic_write(p, "w", newline="", encoding="utf-8") as fh:
        w = csv.writer(fh)
        w.writerow(COLUMNS)
        rows = np.column_stack([arrays[c] for c in COLUMNS])
        w.writerows([repr(float(x)) for x in row] for row in rows)
    return p


def thermal_text(result: ThermalProperties) -> str:
    """Aligned text table of thermal properties."""
    lines = [f"# per mole of primitive cells ({result.formula_units} formula unit(s) each); "
             f"zero-point energy {result.zero_point_energy:.7f} kJ/mol",
             f"# {'T (K)':>10} {'F (kJ/mol)':>15} {'E (kJ/mol)':>15} {'S (J/K/mol)':>15} "
             f"{'C_V (J/K/mol)':>15}"]
    for row in zip(result.temperatures, result.free_energy, result.internal_energy,
                   result.entropy, result.heat_capacity):
        lines.append("  " + " ".join(f"{x:15.7f}" if i else f"{x:10.3f}"
                                     for i, x in enumerate(np.array(row) + 0.0)))
    return "\n".join(lines) + "\n"


def plot_thermal(path: str, result: ThermalProperties, title: str = "") -> object:
    """Plot C_V (with its classical limit 3N·R) beside F, E and S against temperature."""
    from . import writers as output

    p = output.check_suffix(path, output.PLOT_SUFFIXES, "--plot")
    output.plotting_available()
    from matplotlib.figure import Figure

    fig = Figure(figsize=(9.6, 4.2), dpi=150, layout="constrained")
    left, right = fig.subplots(1, 2)
    t = result.temperatures
    limit = 3 * result.n_atoms * _c.R  # Dulong–Petit: k_B per mode, J/(K·mol)
    left.plot(t, result.heat_capacity, color="tab:green", linewidth=1.5, label="$C_V$")
    left.axhline(limit, color="0.5", linestyle="--", linewidth=0.8,
                 label=f"3NR = {limit:.2f}")
    left.set_xlabel("Temperature (K)")
    left.set_ylabel("Heat capacity $C_V$ (J/K/mol)")
    left.set_xlim(t[0], t[-1])
    left.set_ylim(bottom=0)
    left.legend(frameon=False, loc="lower right")
    right.plot(t, result.free_energy, color="tab:red", label="F (kJ/mol)")
    right.plot(t, result.internal_energy, color="tab:orange", label="E (kJ/mol)")
    right.plot(t, result.entropy, color="tab:blue", label="S (J/K/mol)")
    right.axhline(0.0, color="0.6", linewidth=0.6)
    right.set_xlabel("Temperature (K)")
    right.set_xlim(t[0], t[-1])
    right.legend(frameon=False)
    if title:
        fig.suptitle(title)
    output.save_figure(fig, p)
    return p

