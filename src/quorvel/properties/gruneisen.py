"""Mode Grüneisen parameters from models at three volumes.

The mode Grüneisen parameter of mode ν at q is

    γ_ν(q) = −(V / 2ω²) ∂(ω²)/∂V = −(V / 2ω_ν²) ⟨e_ν| ∂D/∂V |e_ν⟩,

with D(q) the mass-weighted dynamical matrix of the model at volume V (the
middle one) and e_ν its eigenvectors. The derivative is the central
difference of the dynamical matrices of the models at V₋ and V₊, at the same
fractional q:

    ∂D/∂V ≈ (D₊(q) − D₋(q)) / (V₊ − V₋),

as phonopy's ``PhonopyGruneisen`` takes it. Each D± is assembled from its
model's eigenpairs, D = Σ_m ω_m² |e_m⟩⟨e_m| (phonopy's phase convention,
that of :class:`quorvel.PhononModes`), so the three models need the same
atoms in the same order. Within a set of degenerate modes (frequencies
closer than ``degeneracy_tol``) the derivative is diagonalised in the set's
subspace: its eigenvalues are the modes' ⟨e|∂D/∂V|e⟩ and its eigenvectors
the modes' basis (degenerate perturbation theory), so degenerate modes get
well-defined parameters. γ is dimensionless; ω² carries its sign (imaginary
modes give γ too). Modes with |ν| below ``cutoff_frequency`` (the acoustic
modes at Γ) get NaN: 0/0 there is rounding noise.

On a mesh, :attr:`Gruneisen.mean` is the average over every mode of the
mesh with ν above the cutoff, Σ_q w_q Σ_ν γ / Σ_q w_q Σ_ν 1, and
:meth:`Gruneisen.average` the heat-capacity weighted mean
γ(T) = Σ w C_ν(T) γ_ν / Σ w C_ν(T) (C_ν the mode's Einstein heat capacity,
x²eˣ/(eˣ−1)², x = hν/k_BT), the Grüneisen parameter of thermodynamics.
Along a band path the modes are ordered by band connection
(:mod:`quorvel.properties.band_connection`) by default, so each column
follows one branch through crossings.
"""

from __future__ import annotations

import csv
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ..core.blas import one_blas_thread
from ..core.checks import check_flag
from .band_connection import DEGENERACY_TOL, connect_bands, degenerate_sets

if TYPE_CHECKING:  # pragma: no cover
    from ..core.module_tables import PhononModel
    from ..sampling.bandpath import BandPath
    from ..sampling.mesh import QMesh

__all__ = ["CUTOFF_FREQUENCY", "Gruneisen", "check_models", "common_symmetry", "gruneisen",
           "mode_gruneisen"]

#: Modes with |ν| below this (THz) get γ = NaN: the acoustic modes at Γ.
CUTOFF_FREQUENCY = 1e-3
#: The three models' eigenvectors are computed this many bytes at a time (each).
CHUNK_BYTES = 32 * 2**20


@dataclass(eq=False)
class Gruneisen:
    """Mode Grüneisen parameters on a mesh or along a band path.

    Attributes
    ----------
    qpts : numpy.ndarray
        (n_q, 3) fractional q-points.
    frequencies : numpy.ndarray
        (n_q, 3N) frequencies of the middle model, in ``unit``.
    gamma : numpy.ndarray
        (n_q, 3N) mode Grüneisen parameters (NaN below the cutoff).
    weights : numpy.ndarray or None
        (n_q,) on a mesh: the mesh points each q-point stands for. None on a path.
    band : BandPath or None
        The sampled path (None on a mesh).
    connected : bool
        Whether the columns follow branches (band connection) rather than
        the frequency order.
    volumes : numpy.ndarray
        (3,) V₋, V, V₊ of the three models, Å³.
    unit : str
        Unit of ``frequencies``.
    cutoff_frequency : float
        THz; modes below it are left out of the means.
    mesh : tuple of int or None
        The mesh's divisions (None on a path).
    """

    qpts: NDArray[np.float64]
    frequencies: NDArray[np.float64]
    gamma: NDArray[np.float64]
    weights: NDArray[np.float64] | None
    band: BandPath | None
    connected: bool
    volumes: NDArray[np.float64]
    unit: str
    cutoff_frequency: float
    mesh: tuple[int, int, int] | None = None

    def _counted(self) -> tuple[NDArray[np.float64], NDArray[np.bool_]]:
        from ..core.units import per_thz

        if self.weights is None:
            raise ValueError("means need a mesh (these parameters are along a band path)")
        thz = self.frequencies / per_thz(self.unit)
        keep = np.isfinite(self.gamma) & (thz > self.cutoff_frequency)
        return thz, keep

    @property
    def mean(self) -> float:
        """Σ w γ / Σ w over the mesh's modes above the cutoff (positive frequencies)."""
        _, keep = self._counted()
        w = np.broadcast_to(self.weights[:, None], self.gamma.shape)
        total = np.sum(w * keep)
        if total == 0:
            return float("nan")  # no mode above the cutoff
        return float(np.sum(w * np.where(keep, self.gamma, 0.0)) / total)

    def average(self, temperatures: ArrayLike) -> NDArray[np.float64]:
        """Heat-capacity weighted mean γ(T) at ``temperatures`` (K, > 0), shape (n_T,)."""
        from scipy import constants as c

        t = np.atleast_1d(np.asarray(temperatures, dtype=np.float64))
        if t.ndim != 1 or not np.all(np.isfinite(t)) or np.any(t <= 0):
            raise ValueError("temperatures must be positive finite numbers (K)")
        thz, keep = self._counted()
        nu = thz[keep]
        g = self.gamma[keep]
        w = np.broadcast_to(self.weights[:, None], self.gamma.shape)[keep]
        x = (c.h * 1e12 / c.k) * nu[None, :] / t[:, None]
        with np.errstate(over="ignore"):
            half = np.exp(-0.5 * x)  # x² eˣ/(eˣ−1)² = x² e^{−x}/(1−e^{−x})², no overflow
            cv = (x * half / -np.expm1(-x)) ** 2
        cv = np.nan_to_num(cv)
        return (cv * w * g).sum(axis=1) / (cv * w).sum(axis=1)

    def arrays(self, temperatures: ArrayLike | None = None) -> dict[str, NDArray[Any]]:
        """Named arrays for the table writers; with ``temperatures`` (on a mesh) also
        ``temperatures`` and ``average_gamma``, the heat-capacity weighted γ(T)."""
        out: dict[str, NDArray[Any]] = {"qpts": self.qpts}
        if self.band is not None:
            from .writers import bands_arrays

            out = bands_arrays(self.band, self.frequencies, self.unit)
        else:
            out["weights"] = self.weights
            out["frequencies"] = self.frequencies
            out["unit"] = np.array(self.unit)
            out["mesh"] = np.array(self.mesh)
            out["mean_gamma"] = np.array(self.mean)
        out["gamma"] = self.gamma
        out["volumes"] = self.volumes
        out["connected"] = np.array(self.connected)
        if temperatures is not None:
            out["temperatures"] = np.atleast_1d(np.asarray(temperatures, dtype=np.float64))
            out["average_gamma"] = self.average(temperatures)
        return out

    def write(self, path: str | Path, temperatures: ArrayLike | None = None) -> Path:
        """Write a ``.csv``, ``.json`` or ``.npz`` table (see :func:`write_table`)."""
        return write_table(path, self, temperatures)

    def plot(self, path: str | Path, title: str = "") -> Path:
        """Plot γ-coloured bands (path) or γ against frequency (mesh)."""
        return plot_gruneisen(path, self, title)


# --------------------------------------------------------------------------- checks


def check_models(models: Sequence[PhononModel]) -> NDArray[np.float64]:
    """Check that three models describe one crystal at three volumes; their volumes.

    The atoms (species, masses, and positions within 0.3 Å after the cells'
    change of shape) and their order must agree, and so must whether the
    models have Born charges; V₋ and V₊ must differ.

    Raises
    ------
    ValueError
        Naming the model and what differs.
    """
    names = ("model_minus", "model", "model_plus")
    for name, m in zip(names, models):
        if not all(hasattr(m, a) for a in ("crystal", "phonons", "has_dipole")):
            raise TypeError(f"{name} must be a phonon model (a quorvel.ForceConstants), "
                            f"got {type(m).__name__}")
    ref = models[1].crystal
    for name, m in zip(names, models):
        c = m.crystal
        if tuple(c.symbols) != tuple(ref.symbols):
            raise ValueError(f"{name} has atoms {list(c.symbols)}, the model has "
                             f"{list(ref.symbols)}: the three models need the same atoms "
                             "in the same order")
        if not np.allclose(c.masses, ref.masses, rtol=1e-10, atol=0.0):
            raise ValueError(f"{name}'s masses differ from the model's")
        step = np.asarray(c.positions) - np.asarray(ref.positions)
        step -= np.rint(step)
        moved = np.linalg.norm(step @ np.asarray(ref.cell), axis=1)
        if np.any(moved > 0.3):
            atom = int(np.argmax(moved))
            raise ValueError(f"atom {atom + 1} ({ref.symbols[atom]}) of {name} is "
                             f"{moved[atom]:.3g} Å from its place in the model: the three "
                             "models need the same atoms in the same order")
        if bool(m.has_dipole) != bool(models[1].has_dipole):
            raise ValueError(f"{name} {'has' if m.has_dipole else 'has no'} Born charges and "
                             f"the model {'has' if models[1].has_dipole else 'has none'}: "
                             "give all three or none")
    volumes = np.array([abs(np.linalg.det(np.asarray(m.crystal.cell))) for m in models])
    if abs(volumes[2] - volumes[0]) <= 1e-9 * volumes[1]:
        raise ValueError(f"model_minus and model_plus have the same volume "
                         f"({volumes[0]:.6g} Å³): γ needs two different volumes")
    return volumes


# --------------------------------------------------------------------------- core


def _signed_square(nu: NDArray[np.float64]) -> NDArray[np.float64]:
    return np.sign(nu) * nu * nu


def _to_rows(e: NDArray[np.complex128]) -> NDArray[np.complex128]:
    n_q, n = e.shape[:2]
    return e.reshape(n_q, n, n)


def mode_gruneisen(frequencies: ArrayLike, eigenvectors: ArrayLike,
                   minus: tuple[ArrayLike, ArrayLike], plus: tuple[ArrayLike, ArrayLike],
                   volumes: ArrayLike, *, degeneracy_tol: float = DEGENERACY_TOL,
                   cutoff_frequency: float = CUTOFF_FREQUENCY
                   ) -> tuple[NDArray[np.float64], NDArray[np.complex128]]:
    """γ from the eigenpairs of the three models at the same q-points.

    Parameters
    ----------
    frequencies, eigenvectors : array_like
        Middle model: (n_q, 3N) THz and (n_q, 3N, N, 3) or (n_q, 3N, 3N)
        (row m the eigenvector of mode m, phonopy's convention).
    minus, plus : tuple of array_like
        (frequencies, eigenvectors) of the models at V₋ and V₊, the same shapes.
    volumes : array_like, shape (3,)
        V₋, V, V₊.
    degeneracy_tol : float
        THz; modes closer than this are one degenerate set.
    cutoff_frequency : float
        THz; γ is NaN where |ν| is below it.

    Returns
    -------
    gamma : numpy.ndarray
        (n_q, 3N).
    eigenvectors : numpy.ndarray
        (n_q, 3N, 3N) the middle model's eigenvectors, rotated within
        degenerate sets to the basis that diagonalises ∂D/∂V.
    """
    nu = np.asarray(frequencies, dtype=np.float64)
    if nu.ndim != 2:
        raise ValueError(f"frequencies must have shape (n_q, 3N), got {nu.shape}")
    for name, (f_other, e_other) in (("frequencies", (frequencies, eigenvectors)),
                                     ("minus", minus), ("plus", plus)):
        shape_f, shape_e = np.shape(f_other), np.shape(e_other)
        if shape_f != nu.shape or shape_e[:2] != nu.shape or \
                int(np.prod(shape_e[2:])) != nu.shape[1]:
            raise ValueError(f"{name}: frequencies {shape_f} and eigenvectors {shape_e} must "
                             f"have shapes {nu.shape} and {nu.shape + (nu.shape[1],)}")
    e = _to_rows(np.array(eigenvectors, dtype=np.complex128))
    v_minus, v, v_plus = (float(x) for x in volumes)
    d_vv = np.zeros(e.shape, dtype=np.complex128)  # ⟨e_ν|D₊ − D₋|e_ν'⟩
    for sign, (f_other, e_other) in ((1.0, plus), (-1.0, minus)):
        lam = _signed_square(np.asarray(f_other, dtype=np.float64))
        overlap = _to_rows(np.asarray(e_other)).conj() @ e.transpose(0, 2, 1)  # [q, m, ν]
        d_vv += sign * (overlap.conj().transpose(0, 2, 1) * lam[:, None, :]) @ overlap
    diag = np.einsum("qnn->qn", d_vv).real.copy()
    close = np.diff(np.sort(nu, axis=1), axis=1) < degeneracy_tol
    for k in np.flatnonzero(close.any(axis=1)):
        for members in degenerate_sets(nu[k], degeneracy_tol):
            if len(members) < 2:
                continue
            block = d_vv[k][np.ix_(members, members)]
            w, u = np.linalg.eigh(0.5 * (block + block.conj().T))
            diag[k, members] = w
            e[k, members] = u.T @ e[k, members]
    lam = _signed_square(nu)
    with np.errstate(divide="ignore", invalid="ignore"):
        gamma = -v * diag / (2.0 * lam * (v_plus - v_minus))
    gamma[np.abs(nu) < cutoff_frequency] = np.nan
    return gamma, e


def _chunk_rows(n_q: int, n_modes: int) -> int:
    return max(1, min(n_q, CHUNK_BYTES // (16 * n_modes * n_modes)))


def _parameters(models: Sequence[PhononModel], volumes: NDArray[np.float64],
                qpts: NDArray[np.float64], directions: NDArray[np.float64] | None,
                keep_vectors: bool, options: dict[str, Any]
                ) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.complex128] | None]:
    """Frequencies (THz), γ and (if asked) the rotated middle eigenvectors at ``qpts``."""
    n_modes = 3 * len(models[1].crystal.symbols)
    n_q = len(qpts)
    freqs = np.empty((n_q, n_modes))
    gamma = np.empty((n_q, n_modes))
    vectors = np.empty((n_q, n_modes, n_modes), dtype=np.complex128) if keep_vectors else None
    step = _chunk_rows(n_q, n_modes)
    tol, cutoff = options.pop("degeneracy_tol"), options.pop("cutoff_frequency")
    for lo in range(0, n_q, step):
        part = slice(lo, min(n_q, lo + step))
        extra = {} if directions is None else {"gamma_direction": directions[part]}
        runs = [m.phonons(qpts[part], eigenvectors=True, unit="THz", **extra, **options)
                for m in models]
        with one_blas_thread():  # small products: threads cost more than they give
            g, e = mode_gruneisen(runs[1].frequencies, runs[1].eigenvectors,
                                  (runs[0].frequencies, runs[0].eigenvectors),
                                  (runs[2].frequencies, runs[2].eigenvectors), volumes,
                                  degeneracy_tol=tol, cutoff_frequency=cutoff)
        freqs[part], gamma[part] = runs[1].frequencies, g
        if vectors is not None:
            vectors[part] = e
    return freqs, gamma, vectors


def common_symmetry(models: Sequence[PhononModel]) -> Any:
    """The crystal of the three whose point group is in the others' (None if none is).

    γ is the same at every point of a star only for rotations that all three
    structures keep: a strain that lowers the symmetry of V₋ and V₊ (a
    tetragonal distortion of a cubic crystal) reduces the mesh by the lower
    group. Force constants that break a structure's symmetry by themselves
    are not seen here: use ``symmetry=False`` for them.
    """
    from ..engine.symmetry import point_group

    groups = [{np.ascontiguousarray(r, dtype=np.int64).tobytes()
               for r in point_group(m.crystal).reciprocal} for m in models]
    smallest = min(range(len(models)), key=lambda k: len(groups[k]))
    if all(groups[smallest] <= g for g in groups):
        return models[smallest].crystal
    return None


def _as_mesh(mesh: Any, shift: Sequence[float] | None) -> QMesh:
    from ..sampling.mesh import QMesh

    if isinstance(mesh, QMesh):
        if shift is not None:
            raise TypeError("give the shift in the QMesh, not as well as shift=")
        return mesh
    if isinstance(mesh, (str, bytes)) or not hasattr(mesh, "__len__"):
        raise ValueError(f"mesh needs three positive integers, got {mesh!r}")
    return QMesh(tuple(mesh), tuple(shift) if shift is not None else (0.0, 0.0, 0.0))


def _band_path(model: PhononModel, path: Any, n_points: int) -> BandPath:
    from ..sampling import bandpath

    if isinstance(path, bandpath.BandPath):
        return path
    c = model.crystal
    cell = np.asarray(c.cell, dtype=float)
    std = bandpath.standard_path(cell, np.asarray(c.positions, dtype=float), c.species_numbers)
    if path is True or path == "standard":
        runs = [[(label, std.points[label]) for label in run] for run in std.path]
    elif isinstance(path, str):
        runs = bandpath.parse_path(path, std.points)
    else:
        raise TypeError("path must be a BandPath, a path text such as \"G X W\", or True "
                        f"for the standard path; got {type(path).__name__}")
    return bandpath.sample_path(runs, cell, n_points)


def gruneisen(model_minus: PhononModel, model: PhononModel, model_plus: PhononModel, *,
              mesh: QMesh | Sequence[int] | None = None, path: Any = None,
              shift: Sequence[float] | None = None, symmetry: bool = True,
              connect: bool = True, n_points: int = 200, unit: str = "THz",
              dipole: bool | None = None, cutoff_frequency: float = CUTOFF_FREQUENCY,
              degeneracy_tol: float = DEGENERACY_TOL, threads: int | None = None,
              solver: str = "auto") -> Gruneisen:
    """Mode Grüneisen parameters on a q-point mesh or along a band path.

    Parameters
    ----------
    model_minus, model, model_plus : PhononModel
        The crystal at volumes V₋, V, V₊ (:class:`quorvel.ForceConstants`), with
        the same atoms in the same order; volumes from their cells.
    mesh : sequence of 3 int or QMesh, optional
        A mesh: γ at one point of each star of the point group (``symmetry``,
        the middle model's crystal), or of each pair q, −q, with weights.
    path : BandPath, str or True, optional
        A band path: a sampled :class:`quorvel.sampling.bandpath.BandPath`,
        a path text (``"G X W K G L"``, or fractional points, see
        :func:`quorvel.sampling.bandpath.parse_path`) sampled with about
        ``n_points`` points, or True for the standard path of the crystal.
        Exactly one of ``mesh`` and ``path``.
    shift : sequence of 3 float, optional
        Mesh offset in steps (whole or half), when ``mesh`` is three numbers.
    symmetry : bool
        Reduce the mesh by the point group that all three structures keep
        (:func:`common_symmetry`; else, or if there is none, by q, −q only).
    connect : bool
        Along a path, order the modes by band connection (default) instead
        of by frequency.
    unit : {"THz", "meV", "cm-1"}
        Unit of the frequencies reported.
    dipole : bool, optional
        The dipole–dipole correction (default: when the models have Born
        charges); along a path Γ is approached along its segment.
    cutoff_frequency : float
        THz: γ is NaN where |ν| is below it, and the means count modes above it.
    degeneracy_tol : float
        THz: modes closer than this are treated as degenerate.
    threads, solver
        As for :meth:`quorvel.ForceConstants.phonons`.

    Returns
    -------
    Gruneisen

    Raises
    ------
    ValueError, TypeError
        For models that do not match, or bad arguments.
    """
    from ..core.units import per_thz, unit_name

    models = (model_minus, model, model_plus)
    volumes = check_models(models)
    if (mesh is None) == (path is None or path is False):
        raise ValueError("give exactly one of mesh= and path=")
    connect = bool(check_flag("connect", connect))
    unit = unit_name(unit)
    for name, value in (("cutoff_frequency", cutoff_frequency),
                        ("degeneracy_tol", degeneracy_tol)):
        if not (isinstance(value, (int, float)) and np.isfinite(value) and value >= 0):
            raise ValueError(f"{name} must be a finite number >= 0 (THz), got {value!r}")
    options = {"dipole": dipole, "threads": threads, "solver": solver,
               "degeneracy_tol": float(degeneracy_tol),
               "cutoff_frequency": float(cutoff_frequency)}
    if mesh is not None:
        qmesh = _as_mesh(mesh, shift)
        crystal = common_symmetry(models) if check_flag("symmetry", symmetry) else None
        if crystal is not None:
            from ..sampling.mesh_symmetry import irreducible_mesh

            points, counts, _ = irreducible_mesh(crystal, qmesh.mesh, qmesh.shift)
            qpts, weights = qmesh.points(points), counts.astype(float)
        else:
            qpts, weights = qmesh.reduced_points(np.arange(qmesh.n_points, dtype=np.int64))
        freqs, gamma, _ = _parameters(models, volumes, qpts, None, False, options)
        return Gruneisen(qpts, freqs * per_thz(unit), gamma, weights, None, False, volumes,
                         unit, float(cutoff_frequency), qmesh.mesh)
    band = _band_path(model, path, n_points)
    freqs, gamma, vectors = _parameters(models, volumes, band.qpts, band.gamma_directions,
                                        connect, options)
    if connect:
        with one_blas_thread():
            order = connect_bands(freqs, vectors, band.segments, band.qpts,
                                  degeneracy_tol=float(degeneracy_tol))
        freqs = np.take_along_axis(freqs, order, axis=1)
        gamma = np.take_along_axis(gamma, order, axis=1)
    return Gruneisen(band.qpts, freqs * per_thz(unit), gamma, None, band, connect, volumes,
                     unit, float(cutoff_frequency))


# --------------------------------------------------------------------------- files


def _csv_columns(result: Gruneisen) -> tuple[list[str], NDArray[np.float64], list[list[str]]]:
    n = result.frequencies.shape[1]
    freq_head = [f"freq_{m + 1}_{result.unit}" for m in range(n)]
    gamma_head = [f"gamma_{m + 1}" for m in range(n)]
    if result.band is None:
        head = ["q_index", "q1", "q2", "q3", "weight"]
        lead = [[str(i), *(repr(float(x)) for x in q), repr(float(w))]
                for i, (q, w) in enumerate(zip(result.qpts, result.weights))]
    else:
        arrays = result.arrays()
        head = ["segment", "distance_1/A", "q1", "q2", "q3", "label"]
        lead = [[str(int(arrays["segment"][i])), repr(float(arrays["distance"][i])),
                 *(repr(float(x)) for x in result.qpts[i]), str(arrays["label"][i])]
                for i in range(len(result.qpts))]
    body = np.concatenate([result.frequencies, result.gamma], axis=1)
    return head + freq_head + gamma_head, body, lead


def write_table(path: str | Path, result: Gruneisen,
                temperatures: ArrayLike | None = None) -> Path:
    """Write γ to ``path``: ``.npz`` or ``.json`` (every array of :meth:`Gruneisen.arrays`,
    with γ(T) at ``temperatures`` if given) or ``.csv`` (one row per q-point: where it
    is, its weight on a mesh or its path position, then the frequencies and the γ of
    each mode; γ NaN below the cutoff).

    The file is replaced only once complete.
    """
    from ..core.atomic_write import atomic_write
    from . import writers as output

    p = output.check_suffix(path, output.TABLE_SUFFIXES, "--output")
    kind = "gruneisen_bands" if result.band is not None else "gruneisen_mesh"
    if p.suffix.lower() != ".csv":
        return output.write_table(p, kind, result.arrays(temperatures))
    head, body, lead = _csv_columns(result)
    with atomic_write(p, "w", newline="", encoding="utf-8") as fh:
        w = csv.writer(fh)
        w.writerow(head)
        w.writerows(first + [repr(float(x)) for x in row] for first, row in zip(lead, body))
    return p


def gruneisen_text(result: Gruneisen) -> str:
    """Aligned text: one line per q-point, frequency and γ of each mode."""
    n = result.frequencies.shape[1]
    lines = [f"# volumes {' '.join(f'{v:.6f}' for v in result.volumes)} Å³; frequencies in "
             f"{result.unit}; γ dimensionless (nan below {result.cutoff_frequency:g} THz)"]
    if result.weights is not None:
        lines.append(f"# mean γ over the mesh's modes: {result.mean:.6f}")
    lines.append(f"{'q1':>8} {'q2':>8} {'q3':>8} "
                 + " ".join(f"{'freq ' + str(m + 1):>10} {'γ ' + str(m + 1):>9}"
                            for m in range(n)))
    for q, f, g in zip(result.qpts, result.frequencies, result.gamma):
        pairs = " ".join(f"{a:10.5f} {b:9.5f}" for a, b in zip(np.round(f, 5) + 0.0, g))
        lines.append(f"{q[0]:8.4f} {q[1]:8.4f} {q[2]:8.4f} {pairs}")
    return "\n".join(lines) + "\n"


def plot_gruneisen(path: str | Path, result: Gruneisen, title: str = "") -> Path:
    """Plot to PNG/SVG/PDF: along a path the bands coloured by γ (one line per branch
    and segment), on a mesh γ against frequency (marker area ∝ weight)."""
    from . import writers as output

    p = output.check_suffix(path, output.PLOT_SUFFIXES, "--plot")
    output.plotting_available()
    from matplotlib.collections import LineCollection
    from matplotlib.colors import Normalize
    from matplotlib.figure import Figure

    fig = Figure(figsize=(6.4, 4.8), dpi=150, layout="constrained")
    ax = fig.add_subplot()
    f, g = result.frequencies, result.gamma
    finite = g[np.isfinite(g)]
    low, high = (np.percentile(finite, [2, 98]) if finite.size else (0.0, 1.0))
    if high <= low:
        low, high = low - 0.5, high + 0.5
    axis = {"THz": "Frequency (THz)", "meV": "Energy (meV)", "cm-1": "Wavenumber (cm⁻¹)"}
    if result.band is not None:
        band = result.band
        norm = Normalize(low, high)
        for s in band.segments:
            x = band.distances[s]
            for b in range(f.shape[1]):
                pts = np.column_stack([x, f[s, b]])
                mid = 0.5 * (g[s, b][1:] + g[s, b][:-1])
                lines = LineCollection(np.stack([pts[:-1], pts[1:]], axis=1), cmap="coolwarm",
                                       norm=norm, linewidth=1.6)
                lines.set_array(np.nan_to_num(mid, nan=0.5 * (low + high)))
                ax.add_collection(lines)
        for x in band.tick_distances:
            ax.axvline(x, color="0.6", linewidth=0.6)
        ax.set_xticks(band.tick_distances, list(band.tick_labels))
        ax.set_xlim(band.distances[0], band.distances[-1])
        span = f.max() - min(f.min(), 0.0)
        ax.set_ylim(min(f.min(), 0.0) - 0.02 * span, f.max() + 0.05 * span)
        ax.set_ylabel(axis.get(result.unit, result.unit))
        fig.colorbar(lines, ax=ax, label="Mode Grüneisen parameter γ")
    else:
        w = np.broadcast_to(result.weights[:, None], g.shape)
        ax.scatter(f.ravel(), g.ravel(), s=8.0 * w.ravel() / w.max(), color="tab:blue",
                   alpha=0.6, linewidths=0)
        ax.axhline(result.mean, color="tab:red", linewidth=0.8, linestyle="--",
                   label=f"mean γ = {result.mean:.3f}")
        ax.set_xlabel(axis.get(result.unit, result.unit))
        ax.set_ylabel("Mode Grüneisen parameter γ")
        pad = 0.1 * (high - low)
        ax.set_ylim(low - pad, high + pad)
        ax.legend(frameon=False)
    if title:
        ax.set_title(title)
    output.save_figure(fig, p)
    return p
