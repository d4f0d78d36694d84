"""Quasi-harmonic properties from phonons at several volumes and the static E(V).

At each temperature T the free energy of the cell at volume V,

    F(T, V) = E(V) + F_vib(T, V) + pV                     (eV per primitive cell)

(E the electronic energy, F_vib the harmonic free energy of the model at that
volume, p the pressure) is fitted with an equation of state
(:mod:`quorvel.properties.eos`); its minimum gives the equilibrium volume V(T)
and the Gibbs free energy G(T) = min_V F(T, V), its curvature there the
isothermal bulk modulus B(T) = V ∂²F/∂V² (GPa) and B'(T). From these:

    α(T)    = (1/V) dV/dT                          volumetric thermal expansion (1/K)
    C_p(T)  = −T d²G/dT²                           heat capacity at constant pressure
    C_p'(T) = C_V(V(T)) + T (dV/dT) (∂S/∂V)_T      the same from the volume fits
    α_S(T)  = (∂S/∂V)_T / B                        α from the identity α B = (∂p/∂T)_V
    γ(T)    = α B V / C_V(V(T))                    thermodynamic Grüneisen parameter

with C_V(V) and S(V) at each temperature interpolated over the volumes by a
polynomial of degree 4 (fewer volumes: one less than their number), as phonopy
does. Heat capacities are per mole of primitive cells (J/(K·mol)), as the
harmonic ones in :mod:`quorvel.properties.thermal`.

The temperature derivatives are finite differences of the fitted V(T) and
G(T): dV/dT is ``numpy.gradient`` (the derivative of the parabola through
three neighbouring points; on an even temperature step the central difference
(V₊ − V₋)/(T₊ − T₋) phonopy takes), one-sided of second order at the first and
last temperature. d²G/dT² is the second derivative of that parabola, at the
ends extrapolated linearly from the two nearest. Unlike phonopy, every
property is given at every temperature: phonopy drops the last temperature
and writes 0 at the first for α, C_p and γ. α is 0 at T = 0 (the third law;
the one-sided difference there is rounding noise). γ is NaN where C_V(V(T))
is below 10⁻⁸ of its classical limit 3N k_B (T → 0), where phonopy writes 0.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.polynomial import polynomial as P
from numpy.typing import ArrayLike, NDArray

from . import eos as _eos
from .thermal import CODATA_CONSTANTS, Constants, ThermalProperties

if TYPE_CHECKING:  # pragma: no cover
    from ..core.module_tables import PhononModel
    from ..sampling.mesh import QMesh

__all__ = ["COLUMNS", "QHAResult", "check_inputs", "fit_qha", "model_volumes", "plot_qha",
           "qha", "read_e_v", "thermal_of_volume", "thermal_options", "volume_thermal",
           "write_qha"]

#: C_V below this fraction of 3N k_B leaves γ undefined (NaN).
CV_FLOOR = 1e-8

#: Relative difference allowed between given volumes and the models' cell volumes.
VOLUME_RTOL = 1e-3

#: The CSV table's columns, in order.
COLUMNS = ("temperature_K", "volume_A3", "gibbs_free_energy_eV", "bulk_modulus_GPa",
           "bulk_modulus_derivative", "thermal_expansion_per_K", "thermal_expansion_dsdv_per_K",
           "heat_capacity_p_J_per_K_mol", "heat_capacity_p_polyfit_J_per_K_mol",
           "heat_capacity_v_J_per_K_mol", "gruneisen", "in_volume_range")


@dataclass(frozen=True, eq=False)
class QHAResult:
    """Quasi-harmonic properties against temperature.

    Attributes
    ----------
    temperatures : numpy.ndarray
        (n_T,) K.
    volumes, energies : numpy.ndarray
        (n_V,) the volumes (Å³, ascending) and electronic energies E(V) (eV) given.
    pressure : float
        GPa.
    eos : str
        The equation of state fitted.
    free_energy : numpy.ndarray
        (n_T, n_V) E(V) + F_vib(T, V) + pV, eV per primitive cell (the fitted data).
    parameters : numpy.ndarray
        (n_T, 4) the fitted E0 (eV), B0 (eV/Å³), B0', V0 (Å³) per temperature.
    volume : numpy.ndarray
        (n_T,) equilibrium volume V(T), Å³.
    gibbs_free_energy : numpy.ndarray
        (n_T,) G(T), eV per primitive cell.
    bulk_modulus : numpy.ndarray
        (n_T,) isothermal B(T), GPa.
    bulk_modulus_derivative : numpy.ndarray
        (n_T,) B'(T).
    thermal_expansion : numpy.ndarray
        (n_T,) volumetric α(T) = (1/V) dV/dT, 1/K (a third of it is the
        linear expansion of a cubic crystal), from finite differences of V(T).
    thermal_expansion_dsdv : numpy.ndarray
        (n_T,) α(T) = (∂S/∂V)_T / B_T, with no temperature differences: the
        thermodynamic identity, S(V) interpolated over the volumes. Accurate
        at low T, where the differences of V(T) are not.
    heat_capacity_p, heat_capacity_p_polyfit : numpy.ndarray
        (n_T,) C_p from −T d²G/dT² and from the volume fits, J/(K·mol).
    heat_capacity_v : numpy.ndarray
        (n_T,) C_V at V(T) (interpolated over the volumes), J/(K·mol).
    gruneisen : numpy.ndarray
        (n_T,) γ(T) = α B V / C_V (NaN where C_V vanishes).
    in_volume_range : numpy.ndarray
        (n_T,) bool: V(T) lies within the volumes given (else extrapolated).
    static_parameters : numpy.ndarray
        (4,) the equation of state fitted to E(V) + pV alone (no phonons).
    """

    temperatures: NDArray[np.float64]
    volumes: NDArray[np.float64]
    energies: NDArray[np.float64]
    pressure: float
    eos: str
    free_energy: NDArray[np.float64]
    parameters: NDArray[np.float64]
    thermal_expansion: NDArray[np.float64]
    thermal_expansion_dsdv: NDArray[np.float64]
    heat_capacity_p: NDArray[np.float64]
    heat_capacity_p_polyfit: NDArray[np.float64]
    heat_capacity_v: NDArray[np.float64]
    gruneisen: NDArray[np.float64]
    static_parameters: NDArray[np.float64]
    constants: Constants = field(default=CODATA_CONSTANTS, repr=False)

    @property
    def volume(self) -> NDArray[np.float64]:
        return self.parameters[:, 3]

    @property
    def gibbs_free_energy(self) -> NDArray[np.float64]:
        return self.parameters[:, 0]

    @property
    def bulk_modulus(self) -> NDArray[np.float64]:
        return self.parameters[:, 1] * self.constants.ev_a3_gpa

    @property
    def bulk_modulus_derivative(self) -> NDArray[np.float64]:
        return self.parameters[:, 2]

    @property
    def in_volume_range(self) -> NDArray[np.bool_]:
        v = self.volume
        return (v >= self.volumes[0]) & (v <= self.volumes[-1])

    def arrays(self) -> dict[str, Any]:
        """The results as named arrays (the CSV's columns first)."""
        columns = (self.temperatures, self.volume, self.gibbs_free_energy, self.bulk_modulus,
                   self.bulk_modulus_derivative, self.thermal_expansion,
                   self.thermal_expansion_dsdv, self.heat_capacity_p,
                   self.heat_capacity_p_polyfit, self.heat_capacity_v, self.gruneisen,
                   self.in_volume_range)
        out: dict[str, Any] = dict(zip(COLUMNS, columns))
        out.update({
            "volumes_A3": self.volumes,
            "energies_eV": self.energies,
            "free_energy_eV": self.free_energy,
            "eos_parameters": self.parameters,
            "static_eos_parameters": self.static_parameters,
            "pressure_GPa": np.array(self.pressure),
            "eos": np.array(self.eos),
        })
        return out

    def write(self, path: str) -> object:
        """Write the results to ``path``: .csv (the :data:`COLUMNS`), .json or .npz (all)."""
        return write_qha(path, self)

    def plot(self, path: str, title: str = "") -> object:
        """Plot V, α, B, C_p and G against T and F(V) at some temperatures (matplotlib)."""
        return plot_qha(path, self, title)

    def __repr__(self) -> str:
        t = self.temperatures
        return (f"QHAResult({len(self.volumes)} volumes, {len(t)} temperatures "
                f"{t[0]:g}–{t[-1]:g} K, eos={self.eos!r}, p={self.pressure:g} GPa, "
                f"V({t[0]:g} K)={self.volume[0]:.6g} Å³)")


def _second_derivative(t: NDArray[np.float64], g: NDArray[np.float64]) -> NDArray[np.float64]:
    """d²g/dt² of the parabola through each point and its neighbours; at the ends,
    extrapolated linearly in t from the two nearest (with 3 points, that of the one)."""
    h0, h1 = t[1:-1] - t[:-2], t[2:] - t[1:-1]
    inner = 2.0 * ((g[2:] - g[1:-1]) / h1 - (g[1:-1] - g[:-2]) / h0) / (h0 + h1)
    if len(inner) < 2:
        return np.concatenate([inner, inner, inner])
    first = inner[0] + (inner[0] - inner[1]) * (t[0] - t[1]) / (t[1] - t[2])
    last = inner[-1] + (inner[-1] - inner[-2]) * (t[-1] - t[-2]) / (t[-2] - t[-3])
    return np.concatenate([[first], inner, [last]])


def _volume_fits(volumes: NDArray[np.float64], values: NDArray[np.float64],
                 at: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Polynomial fits of ``values`` (n_T, n_V) over the volumes, per temperature: their
    value and V-derivative at the volumes ``at`` (n_T,)."""
    degree = min(4, len(volumes) - 1)
    centre, scale = float(volumes.mean()), float(np.ptp(volumes)) / 2.0
    coef = P.polyfit((volumes - centre) / scale, values.T, degree)  # (degree + 1, n_T)
    x = (at - centre) / scale
    powers = x[None, :] ** np.arange(degree + 1)[:, None]
    value = np.einsum("dt,dt->t", coef, powers)
    dcoef = coef[1:] * np.arange(1, degree + 1)[:, None]
    slope = np.einsum("dt,dt->t", dcoef, powers[:-1]) / scale
    return value, slope


def check_inputs(volumes: ArrayLike, energies: ArrayLike, n_models: int | None = None
                 ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """The volumes and energies as float arrays, checked (≥ 4, positive, distinct, finite)."""
    v = np.asarray(volumes, dtype=float)
    e = np.asarray(energies, dtype=float)
    if v.ndim != 1 or e.ndim != 1:
        raise ValueError("volumes and energies must be 1-D arrays")
    if n_models is not None and len(e) != n_models:
        raise ValueError(f"energies must hold one value per model: {n_models} models, "
                         f"{len(e)} energies")
    if len(v) != len(e):
        raise ValueError(f"volumes and energies differ in length ({len(v)} and {len(e)})")
    if len(v) < 4:
        raise ValueError(f"at least 4 volumes are needed for an equation of state, got "
                         f"{len(v)}")
    if not (np.all(np.isfinite(v)) and np.all(np.isfinite(e))):
        raise ValueError("volumes and energies must be finite")
    if np.any(v <= 0):
        raise ValueError("volumes must be positive")
    if len(np.unique(v)) != len(v):
        raise ValueError("volumes must be all different")
    return v, e


def fit_qha(volumes: ArrayLike, energies: ArrayLike, thermal: Sequence[ThermalProperties],
            *, eos: str = "vinet", pressure: float = 0.0) -> QHAResult:
    """Quasi-harmonic properties from the harmonic thermal properties at each volume.

    Parameters
    ----------
    volumes : array_like
        (n_V,) cell volumes, Å³ (n_V ≥ 4).
    energies : array_like
        (n_V,) electronic energies E(V), eV per cell.
    thermal : sequence of ThermalProperties
        One per volume, all at the same temperatures (at least 3, increasing)
        and with the same constants.
    eos : {"vinet", "birch_murnaghan", "murnaghan"}
        The equation of state.
    pressure : float
        GPa, added as pV.

    Returns
    -------
    QHAResult
        Ordered by ascending volume.
    """
    name = _eos.check_eos(eos)
    v, e = check_inputs(volumes, energies)
    if len(thermal) != len(v):
        raise ValueError(f"thermal properties must be given per volume: {len(v)} volumes, "
                         f"{len(thermal)} results")
    if isinstance(pressure, bool) or not math.isfinite(float(pressure)):
        raise ValueError(f"pressure must be a finite number (GPa), got {pressure!r}")
    t = thermal[0].temperatures
    c = thermal[0].constants
    for th in thermal[1:]:
        if not np.array_equal(th.temperatures, t):
            raise ValueError("the thermal properties must share their temperatures")
        if th.constants != c:
            raise ValueError("the thermal properties must share their constants")
    if len(t) < 3 or np.any(np.diff(t) <= 0):
        raise ValueError("at least 3 increasing temperatures are needed for the temperature "
                         "derivatives")
    order = np.argsort(v, kind="stable")
    v, e = v[order], e[order]
    th = [thermal[i] for i in order]
    to_ev = 1.0 / c.ev_kj_mol  # kJ/mol -> eV per cell
    f_vib = np.stack([x.free_energy for x in th], axis=1) * to_ev
    cv = np.stack([x.heat_capacity for x in th], axis=1) * (to_ev / 1000.0)  # eV/K
    s = np.stack([x.entropy for x in th], axis=1) * (to_ev / 1000.0)
    pv = v * (float(pressure) / c.ev_a3_gpa)
    free = e[None, :] + pv[None, :] + f_vib
    params = _eos.fit_eos_rows(name, v, free)
    static = _eos.fit_eos(name, v, e + pv)
    vol, gibbs, bulk = params[:, 3], params[:, 0], params[:, 1]
    dvdt = np.gradient(vol, t, edge_order=2)
    alpha = np.where(t > 0, dvdt / vol, 0.0)  # α → 0 as T → 0 (third law)
    cp = -t * _second_derivative(t, gibbs) * (c.ev_kj_mol * 1000.0)
    cv_eq, _ = _volume_fits(v, cv, vol)
    _, dsdv = _volume_fits(v, s, vol)
    alpha_s = dsdv / bulk  # (∂S/∂V)_T / B_T = (∂p/∂T)_V / B_T
    cp_fit = (cv_eq + t * dvdt * dsdv) * (c.ev_kj_mol * 1000.0)
    # 3N k_B, the classical limit (or, for results that do not say N, the largest C_V)
    floor = CV_FLOOR * (3 * th[0].n_atoms * c.kb_ev if th[0].n_atoms else float(cv.max()))
    with np.errstate(divide="ignore", invalid="ignore"):
        gamma = np.where(cv_eq > floor, alpha * bulk * vol / cv_eq, np.nan)
    outside = (vol < v[0]) | (vol > v[-1])
    if np.any(outside):
        warnings.warn(
            f"the equilibrium volume lies outside the volumes given ({v[0]:.6g}–{v[-1]:.6g} "
            f"Å³) at {int(outside.sum())} of {len(t)} temperatures (from "
            f"{t[np.argmax(outside)]:g} K): there it is extrapolated by the equation of state",
            RuntimeWarning, stacklevel=2)
    return QHAResult(temperatures=t, volumes=v, energies=e, pressure=float(pressure),
                     eos=name, free_energy=free, parameters=params, thermal_expansion=alpha,
                     thermal_expansion_dsdv=alpha_s,
                     heat_capacity_p=cp, heat_capacity_p_polyfit=cp_fit,
                     heat_capacity_v=cv_eq * (c.ev_kj_mol * 1000.0), gruneisen=gamma,
                     static_parameters=static, constants=c)


def model_volumes(models: Sequence[PhononModel], volumes: ArrayLike | None
                  ) -> NDArray[np.float64]:
    """The volumes of a QHA: the models' cells', or those given (checked against them)."""
    if isinstance(models, (str, bytes)) or not isinstance(models, Sequence):
        raise TypeError("models must be a sequence of force-constants models")
    cells = np.array([m.crystal.volume for m in models], dtype=float)
    symbols = {tuple(m.crystal.symbols) for m in models}
    if len(symbols) > 1:
        raise ValueError("the models must be one crystal at several volumes: their atoms "
                         "differ")
    if volumes is None:
        return cells
    v = np.asarray(volumes, dtype=float)
    if v.shape != cells.shape:
        raise ValueError(f"volumes must hold one value per model ({len(cells)}), got shape "
                         f"{v.shape}")
    off = np.abs(v - cells) > VOLUME_RTOL * cells
    if np.any(off):
        i = int(np.argmax(off))
        raise ValueError(f"volume {v[i]:.6g} Å³ (entry {i + 1}) is not the cell volume of "
                         f"model {i + 1} ({cells[i]:.6g} Å³): the energies and the phonons "
                         "must refer to the same cell")
    return v


def volume_thermal(frequencies: NDArray[np.float64], weights: NDArray[np.float64],
                   gamma_row: int | None, temperatures: NDArray[np.float64],
                   model: PhononModel, *, cutoff_frequency: float,
                   constants: Constants) -> ThermalProperties:
    """One volume's thermal properties from its mesh frequencies, summed in one thread
    (the same numbers wherever it runs)."""
    from .thermal import finish, formula_units, thermal_sums

    sums = thermal_sums(frequencies, weights, temperatures, cutoff_frequency=cutoff_frequency,
                        gamma_row=gamma_row, constants=constants, threads=1)
    return finish(sums, formula_units=formula_units(model.crystal.symbols, model.crystal.masses),
                  cutoff_frequency=cutoff_frequency, constants=constants)


def thermal_options(temperatures: ArrayLike | None, mesh: QMesh | Sequence[int],
                    shift: Sequence[float] | None, cutoff_frequency: float,
                    exclude_gamma_acoustic: bool, symmetry: bool, constants: Constants
                    ) -> tuple[NDArray[np.float64], QMesh, dict[str, Any]]:
    """The temperatures, the mesh and the options of :func:`thermal_of_volume`, checked."""
    from ..core.checks import check_flag
    from ..sampling.mesh import QMesh
    from .thermal import check_cutoff, check_temperatures, temperature_range

    t = temperature_range() if temperatures is None else check_temperatures(temperatures)
    if isinstance(mesh, QMesh):
        if shift is not None:
            raise TypeError("give the shift in the QMesh, not as well as shift=")
        qmesh = mesh
    else:
        qmesh = QMesh(tuple(mesh), tuple(shift) if shift is not None else (0.0, 0.0, 0.0))
    if not isinstance(constants, Constants):
        raise TypeError("constants must be a quorvel.thermal.Constants")
    options = {"cutoff_frequency": check_cutoff(cutoff_frequency),
               "exclude": bool(check_flag("exclude_gamma_acoustic", exclude_gamma_acoustic)),
               "symmetry": bool(check_flag("symmetry", symmetry)), "constants": constants}
    return t, qmesh, options


def thermal_of_volume(model: PhononModel, qmesh: QMesh, temperatures: NDArray[np.float64],
                      options: dict[str, Any], *, dipole: bool | None, threads: int | None,
                      solver: str) -> ThermalProperties:
    """One volume's thermal properties: its phonons on the mesh, then their sums."""
    from .thermal import mesh_frequencies

    f, w, gamma, _ = mesh_frequencies(model, qmesh, symmetry=options["symmetry"],
                                      dipole=dipole, threads=threads, solver=solver)
    return volume_thermal(f, w, gamma if options["exclude"] else None, temperatures, model,
                          cutoff_frequency=options["cutoff_frequency"],
                          constants=options["constants"])


def qha(
    models: Sequence[PhononModel],
    energies: ArrayLike,
    volumes: ArrayLike | None = None,
    *,
    mesh: QMesh | Sequence[int],
    eos: str = "vinet",
    temperatures: ArrayLike | None = None,
    pressure: float = 0.0,
    shift: Sequence[float] | None = None,
    cutoff_frequency: float = 0.0,
    exclude_gamma_acoustic: bool = True,
    symmetry: bool = True,
    dipole: bool | None = None,
    threads: int | None = None,
    solver: str = "auto",
    constants: Constants = CODATA_CONSTANTS,
) -> QHAResult:
    """Quasi-harmonic properties of one crystal from its models at several volumes.

    Each volume's phonons are computed on the mesh (one q-point per star of
    the point group) in turn, with all ``threads``; with more than one thread
    their thermal sums run in a pool of threads meanwhile, each volume's in
    one thread. The thermal
    properties equal ``model.thermal_properties(...)`` with the same
    arguments to rounding (bit for bit while that sums in one thread).

    Parameters
    ----------
    models : sequence of ForceConstants
        The crystal at (at least 4) different volumes.
    energies : array_like
        Electronic energy E(V) of each model's cell, eV.
    volumes : array_like, optional
        The volumes of ``energies``, Å³; default: the models' cell volumes.
        Given, each must be its model's cell volume within 10⁻³ (e.g. the
        rounded volumes of an e-v.dat); the fit uses them.
    mesh : tuple of 3 int or QMesh
        The q-point mesh of every volume's thermal sums.
    eos : {"vinet", "birch_murnaghan", "murnaghan"}
        The equation of state.
    temperatures : array_like, optional
        K, at least 3, increasing; default 0, 10, …, 1000 K.
    pressure : float
        GPa (default 0).
    shift, cutoff_frequency, exclude_gamma_acoustic, symmetry, dipole, threads, solver, \
constants
        As for :func:`quorvel.properties.thermal.thermal_properties`.

    Returns
    -------
    QHAResult
    """
    from concurrent.futures import ThreadPoolExecutor

    from ..core.checks import thread_count
    from .thermal import mesh_frequencies

    v = model_volumes(models, volumes)
    v, e = check_inputs(v, energies, len(models))
    _eos.check_eos(eos)
    t, qmesh, options = thermal_options(temperatures, mesh, shift, cutoff_frequency,
                                        exclude_gamma_acoustic, symmetry, constants)
    def frequencies(m: PhononModel) -> tuple[Any, ...]:
        f, w, gamma, _ = mesh_frequencies(m, qmesh, symmetry=options["symmetry"], dipole=dipole,
                                          threads=threads, solver=solver)
        return f, w, (gamma if options["exclude"] else None), t, m

    sums = {"cutoff_frequency": options["cutoff_frequency"], "constants": options["constants"]}
    n_pool = thread_count(threads, len(models))
    if n_pool == 1:  # one thread: no pool beside the phonons
        thermal = [volume_thermal(*frequencies(m), **sums) for m in models]
    else:
        with ThreadPoolExecutor(n_pool) as pool:
            futures = [pool.submit(volume_thermal, *frequencies(m), **sums) for m in models]
            thermal = [x.result() for x in futures]
    return fit_qha(v, e, thermal, eos=eos, pressure=pressure)


def read_e_v(path: str) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Volumes (Å³) and energies (eV) of an e-v.dat: two numbers a line; blank lines and
    everything after a '#' are skipped (as phonopy-qha reads it)."""
    rows = []
    with open(path, encoding="utf-8") as fh:
        for number, line in enumerate(fh, 1):
            text = line.split("#", 1)[0].split()
            if not text:
                continue
            try:
                values = [float(x) for x in text]
            except ValueError:
                raise ValueError(f"{path}, line {number}: expected two numbers (volume, "
                                 f"energy), got {line.strip()!r}") from None
            if len(values) != 2:
                raise ValueError(f"{path}, line {number}: expected two numbers (volume in "
                                 f"Å³, energy in eV), got {len(values)}")
            rows.append(values)
    if not rows:
        raise ValueError(f"{path}: no volume-energy lines")
    data = np.array(rows)
    return data[:, 0], data[:, 1]


def write_qha(path: str, result: QHAResult) -> object:
    """Write a QHA result to CSV (one row per temperature, the :data:`COLUMNS`), JSON or
    NPZ (all arrays)."""
    import csv

    from ..core.atomic_write import atomic_write
    from . import writers as output

    p = output.check_suffix(path, output.TABLE_SUFFIXES, "--output")
    arrays = result.arrays()
    if p.suffix.lower() != ".csv":
        return output.write_table(p, "qha", arrays)
    with atomic_write(p, "w", newline="", encoding="utf-8") as fh:
        w = csv.writer(fh)
        w.writerow(COLUMNS)
        for i in range(len(result.temperatures)):
            w.writerow([str(bool(arrays[k][i])) if k == "in_volume_range"
                        else repr(float(arrays[k][i])) for k in COLUMNS])
    return p


def plot_qha(path: str, result: QHAResult, title: str = "") -> object:
    """Six panels: F(V) with the fits and minima at some temperatures, V(T), α(T), B(T),
    C_p(T) (with C_V at V(T)) and G(T)."""
    from . import writers as output

    p = output.check_suffix(path, output.PLOT_SUFFIXES, "--plot")
    output.plotting_available()
    from matplotlib.figure import Figure

    fig = Figure(figsize=(12.0, 7.0), dpi=150, layout="constrained")
    axes = fig.subplots(2, 3)
    t = result.temperatures
    ax = axes[0, 0]
    grid = np.linspace(result.volumes[0], result.volumes[-1], 200)
    picks = np.unique(np.linspace(0, len(t) - 1, min(len(t), 6)).round().astype(int))
    for i in picks:
        color = ax.plot(grid, _eos.energy(result.eos, grid, result.parameters[i]),
                        linewidth=1.0, label=f"{t[i]:g} K")[0].get_color()
        ax.plot(result.volumes, result.free_energy[i], "o", color=color, markersize=3)
    ax.plot(result.volume[picks], result.gibbs_free_energy[picks], "k+", markersize=8)
    ax.set_xlabel("Volume (Å³)")
    ax.set_ylabel("F + pV (eV)")
    ax.legend(frameon=False, fontsize=7)
    panels = [
        (axes[0, 1], result.volume, "Volume (Å³)"),
        (axes[0, 2], result.thermal_expansion * 1e6, "Volumetric α (10⁻⁶/K)"),
        (axes[1, 0], result.bulk_modulus, "Bulk modulus B (GPa)"),
        (axes[1, 1], result.heat_capacity_p, "$C_p$ (J/K/mol)"),
        (axes[1, 2], result.gibbs_free_energy, "Gibbs free energy G (eV)"),
    ]
    for ax, y, label in panels:
        ax.plot(t, y, color="tab:blue", linewidth=1.4)
        ax.set_xlabel("Temperature (K)")
        ax.set_ylabel(label)
        ax.set_xlim(t[0], t[-1])
    axes[1, 1].plot(t, result.heat_capacity_v, color="tab:green", linewidth=1.0,
                    linestyle="--", label="$C_V$ at V(T)")
    axes[1, 1].legend(frameon=False)
    if title:
        fig.suptitle(title)
    output.save_figure(fig, p)
    return p
