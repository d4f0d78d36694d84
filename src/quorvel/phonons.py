"""The engine: calling the extension module, argument preparation and unit conversion.

What the engine needs from a model is small and read-only:

* ``model.crystal`` (:class:`quorvel.Crystal`);
* ``model.has_dipole``;
* ``model.module_tables`` (:class:`quorvel.model.ModuleTables`): the force
  constants per image (:meth:`~quorvel.model.ModuleTables.fc`), the image
  tables, the mass weights, and :meth:`~quorvel.model.ModuleTables.view`, the
  object passed to the module as its first argument.
"""

from __future__ import annotations

import math
import os
import time
import warnings
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from fractions import Fraction
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import units
from .blas import one_blas_thread
from .defaults import CHUNK_SECONDS, CHUNK_SIZE, FIRST_CHUNK
from .lattice import is_gamma
from .modes import PhononModes
from .symmetry import PointGroup, point_group

if TYPE_CHECKING:
    from .model import ForceConstants

__all__ = ["as_qpts", "calculate", "check_flag", "default_threads", "module_solver", "SOLVERS"]

#: Eigen-solver choices of :meth:`ForceConstants.phonons`.
SOLVERS = ("auto", "native", "lapack")
#: ``solver="auto"`` takes the module's own solver up to this matrix order (3N)
#: at any thread count, and above it from :data:`AUTO_NATIVE_MIN_THREADS`
#: threads on. Measured (benchmarks/bench_pipeline.py): at 3N = 162 the own
#: solver was as fast as SciPy's zheevd on one thread (0.96-1.02x) and faster
#: on more (0.33x on 15, zheevd does not scale); at 3N = 324 zheevd's blocked,
#: divide-and-conquer path was faster on one and two threads (own 1.2-1.3x) and
#: slower from four threads on.
AUTO_NATIVE_MAX_ORDER = 192
AUTO_NATIVE_MIN_THREADS = 4

#: With group velocities the module is called on blocks of at most this
#: many q-points and bytes of its complex gradients (twice the size of the
#: velocities) per thread, which are kept for one block only. Per thread, so
#: that a call's fixed cost (the team's start and its barrier) stays small
#: beside its work at any thread count.
_GRAD_BLOCK = 8192
_GRAD_BLOCK_BYTES = 8 * 2**20


def default_threads() -> int:
    """Number of cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover - not on Linux
        return os.cpu_count() or 1


def check_flag(name: str, value: object, allow_none: bool = False) -> bool | None:
    """``value`` as a bool if it is one (Python or NumPy), else ValueError naming ``name``.

    Truthiness is not enough: ``dipole="no"`` must not switch the correction on.
    """
    if value is None and allow_none:
        return None
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    allowed = "True, False or None" if allow_none else "True or False"
    raise ValueError(f"{name} must be {allowed}, got {value!r}")


def as_qpts(qpts: ArrayLike) -> NDArray[np.float64]:
    """q-points as a C-contiguous float64 (n_q, 3) array, else ValueError saying why."""
    if np.iscomplexobj(qpts):
        raise ValueError("qpts must be real, got complex values")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", np.exceptions.ComplexWarning)
            q = np.array(qpts, dtype=np.float64, order="C")
    except np.exceptions.ComplexWarning:
        raise ValueError("qpts must be real, got complex values") from None
    except (TypeError, ValueError):
        try:
            np.array(qpts, dtype=np.complex128)
        except (TypeError, ValueError):
            raise ValueError("qpts must be numeric") from None
        raise ValueError("qpts must be real, got complex values") from None
    if q.ndim == 1 and q.shape == (3,):
        q = q[None, :]
    if q.ndim != 2 or q.shape[1] != 3:
        raise ValueError(f"qpts must have shape (n_q, 3), got {np.shape(qpts)}")
    if not np.all(np.isfinite(q)):
        raise ValueError("qpts contains non-finite values")
    return q


#: Below this size of the integer part G of q, the phases exp(-2πi G·τ_j) are
#: computed with τ split in two halves of 26 bits, whose products with G are
#: exact in float64; above it exactly, with Python integers.
_SPLIT_G_MAX = 2.0**26


def _shift_turns(shifts: NDArray[np.float64],
                 positions: NDArray[np.float64]) -> NDArray[np.float64]:
    """G·τ_j modulo 1 for integer vectors G (rows, (n, 3)) and positions τ (N, 3).

    Taken without rounding away its fractional part, so that even G of 1e20
    gives the phase of its exact product with τ_j.
    """
    tau = np.asarray(positions, dtype=np.float64)
    frac = np.zeros((len(shifts), len(tau)))
    small = np.abs(shifts).max(axis=1) < _SPLIT_G_MAX
    if small.any():
        g = shifts[small]
        mant, exp = np.frexp(tau)
        hi = np.ldexp(np.rint(np.ldexp(mant, 26)), exp - 26)  # 26 bits of τ
        lo = tau - hi
        prod = g[:, None, :] * hi[None, :, :]  # exact: 27 + 26 bits
        # the low parts' products added in a fixed order, not by a BLAS product
        low = g[:, None, 0] * lo[None, :, 0] + g[:, None, 1] * lo[None, :, 1] \
            + g[:, None, 2] * lo[None, :, 2]
        frac[small] = (prod - np.floor(prod)).sum(axis=-1) + low
    for r in np.flatnonzero(~small):
        g_int = [int(x) for x in shifts[r]]
        for j, t in enumerate(tau):
            total = sum(Fraction(gk) * Fraction(float(tk)) for gk, tk in zip(g_int, t))
            frac[r, j] = float(total - math.floor(total))
    return frac


#: Fewest q-points per thread worth finishing velocities in threads, and the most
#: threads that help: between its loops NumPy holds the interpreter lock, and
#: beyond about six threads (measured on 15 cores) they wait for it more than
#: they gain.
_FINISH_MIN_ROWS = 2048
_FINISH_MAX_THREADS = 6


def _finish_slice(grads: NDArray[np.complex128], velocity: float, group: PointGroup | None,
                  qpts: NDArray[np.float64], out: NDArray[np.float64]) -> None:
    np.multiply(grads.real, velocity, out=out)
    if group is not None:
        group.average_velocities(qpts, out)
    grads[...] = 0.0  # ready for the module's next call, which adds to it


def _finish_velocities(grads: NDArray[np.complex128], velocity: float,
                       group: PointGroup | None, qpts: NDArray[np.float64],
                       out: NDArray[np.float64], n_threads: int) -> None:
    """Velocities from one call's mode gradients: scaled, averaged over each q-point's
    little group (with ``group``), and the gradients zeroed again; on slices of the rows
    in a few threads (NumPy releases the interpreter lock in its loops).
    Each row is finished on its own, so the result is the same for any split."""
    parts = min(n_threads, _FINISH_MAX_THREADS, len(qpts) // _FINISH_MIN_ROWS)
    if parts <= 1:
        _finish_slice(grads, velocity, group, qpts, out)
        return
    bounds = np.linspace(0, len(qpts), parts + 1).astype(np.intp)
    with ThreadPoolExecutor(parts) as pool:
        done = [pool.submit(_finish_slice, grads[a:b], velocity, group, qpts[a:b], out[a:b])
                for a, b in zip(bounds[:-1], bounds[1:])]
        for d in done:
            d.result()


def _directions(gamma_direction: ArrayLike, n_q: int) -> NDArray[np.float64]:
    if np.iscomplexobj(gamma_direction):
        raise ValueError("gamma_direction must be real, got complex values")
    try:
        d = np.array(gamma_direction, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError("gamma_direction must be numeric") from None
    if d.shape == (3,):
        d = np.broadcast_to(d, (n_q, 3))
    elif d.shape != (n_q, 3):
        raise ValueError(f"gamma_direction must have shape (3,) or ({n_q}, 3), got {d.shape}")
    return d


def _scaled_directions(d: NDArray[np.float64]) -> NDArray[np.float64]:
    """Rescale directions to a largest component of ½.

    Only the orientation matters. The module's contract takes a direction
    whose components are all whole numbers, such as (1, 0, 0), for no
    direction at all (its Γ test), and it squares the Cartesian direction, so
    components beyond about 1e150 (or below 1e-150) would overflow (or
    underflow) to no splitting: a largest component of ½ avoids both. Zero
    rows stay zero (no splitting).
    """
    size = np.abs(d).max(axis=1, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        out = np.where(size > 0, 0.5 * d / size, 0.0)
    return np.ascontiguousarray(out)


def module_solver(solver: str, n_modes: int, threads: int) -> str | None:
    """The module's ``_eigen_solver`` value for a ``solver`` choice, order 3N and threads.

    ``"native"``: the module's own solver; ``"lapack"``: SciPy's zheevd (None,
    the module's default); ``"auto"``: the own solver up to order
    :data:`AUTO_NATIVE_MAX_ORDER`, and above it with at least
    :data:`AUTO_NATIVE_MIN_THREADS` threads; zheevd otherwise.
    """
    if not isinstance(solver, str) or solver not in SOLVERS:
        raise ValueError(f"solver must be one of {', '.join(map(repr, SOLVERS))}, got {solver!r}")
    if solver == "auto":
        own = n_modes <= AUTO_NATIVE_MAX_ORDER or threads >= AUTO_NATIVE_MIN_THREADS
        solver = "native" if own else "lapack"
    return "native" if solver == "native" else None


def _module():
    # A module that is there but refuses to load (QUORVEL_ISA names a build this
    # processor cannot run) says why itself.
    try:
        from . import _quorvel
    except ModuleNotFoundError as exc:  # pragma: no cover - depends on the build
        raise ImportError("the compiled extension quorvel._quorvel is not available; "
                          "install quorvel from source to build it") from exc
    return _quorvel


def calculate(
    model: ForceConstants,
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
    """Phonons of ``model`` at ``qpts``; see :meth:`ForceConstants.phonons`.

    With ``progress``, the module is called on chunks: the first of
    :data:`~quorvel.defaults.FIRST_CHUNK` q-points, the later ones sized to
    take about :data:`~quorvel.defaults.CHUNK_SECONDS` each, at most
    :data:`~quorvel.defaults.CHUNK_SIZE`; the results fill one set of output
    arrays, whatever the chunks.
    """
    q = as_qpts(qpts)
    unit = units.unit_name(unit)
    factor = units.frequency_factor(unit)
    eigenvectors = check_flag("eigenvectors", eigenvectors)
    group_velocities = check_flag("group_velocities", group_velocities)
    symmetrize_velocities = check_flag("symmetrize_velocities", symmetrize_velocities)
    dipole = check_flag("dipole", dipole, allow_none=True)
    use_dipole = model.has_dipole if dipole is None else dipole
    if use_dipole and not model.has_dipole:
        raise ValueError("the dipole correction needs Born charges and a dielectric tensor")
    directions = None
    if gamma_direction is not None:
        directions = _directions(gamma_direction, len(q))
        if not np.all(np.isfinite(directions[is_gamma(q)])):
            raise ValueError("gamma_direction contains non-finite values")
        if not use_dipole:
            directions = None  # no splitting without the dipole correction
    if threads is None:
        n_threads = default_threads()
    else:
        if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)):
            raise ValueError("threads must be a positive integer")
        n_threads = int(threads)
        if n_threads < 1:
            raise ValueError("threads must be at least 1")
    chosen = module_solver(solver, 3 * model.crystal.n_atoms, n_threads)
    if isinstance(progress, (bool, np.bool_)):
        progress = bool(progress)
    if progress is True or (progress is not None and progress is not False
                            and not callable(progress)):
        raise ValueError("progress must be None, False or a callable progress(done, total)")
    report = progress if callable(progress) else None

    crystal = model.crystal
    tables = model.module_tables
    n3 = 3 * crystal.n_atoms
    n_q = len(q)
    freqs = np.empty((n_q, n3))
    evecs = np.empty((n_q, n3, n3), dtype=np.complex128) if eigenvectors else None
    grads = None
    out_gv = None
    if group_velocities:
        rows = max(1, min(n_q, n_threads * min(_GRAD_BLOCK,
                                                 _GRAD_BLOCK_BYTES // (n3 * 3 * 16))))
        # Zeroed once here (pages the module's threads touch first) and again by
        # _finish_velocities after each call: the module adds the gradients to it.
        grads = np.zeros((rows, n3, 3), dtype=np.complex128)
        out_gv = np.empty((n_q, n3, 3))

    cell = crystal.cell
    # The module takes the magnitude of the cell volume, so either handedness will do.
    cell_vectors = np.ascontiguousarray(cell)
    recip = np.ascontiguousarray(crystal.reciprocal)
    fc_mats = tables.fc(use_dipole)
    offset = np.zeros((0, n3, n3), dtype=np.complex128)
    no_evecs = np.zeros((0, n3, n3), dtype=np.complex128)
    no_grads = np.zeros((0, n3, 3), dtype=np.complex128)
    vecs = tables.image_vecs_cart if group_velocities else np.zeros((0, 3))
    ext = _module()
    # Rows are conjugates of eigenvectors of the cell-origin-gauge matrix;
    # phonopy's gauge multiplies atom j by exp(-2πi q·τ_j), which the module
    # applies to each q-point's rows in its threads.
    positions = np.ascontiguousarray(crystal.positions, dtype=np.float64)
    # A fresh view per call, so that concurrent calls on one model may choose
    # different solvers.
    view = tables.view(_eigen_solver=chosen,
                       _gauge_positions=positions if eigenvectors else None)

    group = point_group(crystal) if group_velocities and symmetrize_velocities else None
    # The module sees q reduced to the first cell, q - G with G = rint(q): its
    # phases exp(2πi q·R) then keep their precision however large q is. The
    # eigenvectors' gauge is that of the q given, so rows with G ≠ 0 get the
    # remaining factor exp(-2πi G·τ_j): the module adds G·τ_j modulo 1 (exact
    # for any G) to the arguments of its gauge phases, in its threads.
    shifts = np.rint(q)
    reduced = q - shifts  # exact
    turns = None
    if eigenvectors:
        shifted = np.flatnonzero(np.any(shifts != 0, axis=1))
        if len(shifted):
            turns = np.zeros((n_q, crystal.n_atoms))
            turns[shifted] = _shift_turns(shifts[shifted], positions)

    step = min(FIRST_CHUNK, CHUNK_SIZE) if report is not None else max(n_q, 1)
    if grads is not None:
        step = min(step, len(grads))
    lo = 0
    velocity = units.VELOCITY_M_PER_S_PER_RAW if grads is not None else 0.0
    with one_blas_thread(lapack=chosen is None):
        while lo < n_q:
            hi = min(lo + step, n_q)
            start = time.perf_counter()
            qc = reduced[lo:hi]
            if directions is not None:
                split = np.flatnonzero(is_gamma(qc)).astype(np.int32)
                split_dirs = _scaled_directions(directions[lo:hi][split])
            else:
                split = np.zeros(0, dtype=np.int32)
                split_dirs = np.zeros((0, 3))
            view._gauge_turns = None if turns is None else turns[lo:hi]
            ext.calculate_phonons(
                view, cell_vectors, recip, qc, split, split_dirs, fc_mats,
                tables.image_origins, offset, tables.mass_weights, int(use_dipole),
                int(directions is not None), freqs[lo:hi],
                evecs[lo:hi] if evecs is not None else no_evecs,
                grads[:hi - lo] if grads is not None else no_grads,
                vecs, n_threads)
            if grads is not None:
                _finish_velocities(grads[:hi - lo], velocity, group, qc, out_gv[lo:hi],
                                   n_threads)
            if report is not None:
                report(hi, n_q)
                rate = (hi - lo) / max(time.perf_counter() - start, 1e-6)
                step = int(min(max(rate * CHUNK_SECONDS, FIRST_CHUNK), CHUNK_SIZE))
                if grads is not None:
                    step = min(step, len(grads))
            lo = hi

    out_evecs = None if evecs is None else evecs.reshape(n_q, n3, crystal.n_atoms, 3)
    freqs *= factor
    return PhononModes(qpts=q, frequencies=freqs, eigenvectors=out_evecs,
                       group_velocities=out_gv, unit=unit)
