"""The engine: calling the extension module, argument preparation and unit conversion.

What the engine needs from a model is small and read-only:

* ``model.crystal`` (:class:`quorvel.Crystal`);
* ``model.has_dipole``;
* ``model.module_tables`` (:class:`quorvel.core.module_tables.ModuleTables`): the
  force constants per image (:meth:`~quorvel.core.module_tables.ModuleTables.fc`),
  the image tables, the mass weights, and
  :meth:`~quorvel.core.module_tables.ModuleTables.view`, the object passed to the
  module as its first argument

(:class:`quorvel.core.module_tables.PhononModel`): the engine never imports the model.
``check_flag`` and ``default_threads`` are :mod:`quorvel.core.checks`'s, named here too.
"""

from __future__ import annotations

import math
import time
import warnings
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from fractions import Fraction
from types import SimpleNamespace
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ..core import units
from ..core.blas import one_blas_thread
from ..core.checks import check_flag, default_threads, thread_count
from ..core.defaults import CHUNK_SECONDS, CHUNK_SIZE, FIRST_CHUNK
from ..core.lattice import is_gamma
from .modes import PhononModes
from .symmetry import PointGroup, point_group

if TYPE_CHECKING:
    from ..core.module_tables import PhononModel

__all__ = ["as_qpts", "calculate", "check_flag", "check_request", "default_threads", "finish",
           "module_solver", "plan_run", "run_chunks", "SOLVERS", "Plan", "Request"]

#: Eigen-solver choices of :meth:`ForceConstants.phonons`.
SOLVERS = ("auto", "native", "lapack")
#: ``solver="auto"`` takes the module's own solver at every matrix order and
#: thread count. Measured on an AMD EPYC (AVX2, no AVX-512), one thread, own
#: time / SciPy's zheevd called the same way (benchmarks/bench_solver_large.py,
#: interleaved, best of 9): with eigenvectors 0.48-0.60x at 3N = 63-324 (the
#: divide-and-conquer path from 3N = 48 on), without 0.24-0.29x; phonons() of
#: a 54-atom cell (3N = 162) 0.55-0.60x at one thread, 0.33-0.40x on 15
#: (zheevd does not scale with the module's threads). Below 3N = 48 the own solver was
#: faster already (benchmarks/bench_pipeline.py, section 0).
#: Except with the plain x86-64 kernels (``QUORVEL_ISA=generic``, or a processor
#: without AVX2): there the own solver with eigenvectors took 2.3-2.9x zheevd's
#: time at 3N = 96-162 (benchmarks/bench_solver.py), so "auto" takes zheevd above
#: :data:`GENERIC_NATIVE_MAX_ORDER` on fewer than :data:`GENERIC_NATIVE_MIN_THREADS`
#: threads (from those on, the own solver's threads outrun zheevd's one).
GENERIC_NATIVE_MAX_ORDER = 63
GENERIC_NATIVE_MIN_THREADS = 4

#: With group velocities the module is called on blocks of at most this
#: many q-points and bytes of its complex gradients (twice the size of the
#: velocities) per thread, which are kept for one block only. Per thread, so
#: that a call's fixed cost (the team's start and its barrier) stays small
#: beside its work at any thread count.
_GRAD_BLOCK = 8192
_GRAD_BLOCK_BYTES = 8 * 2**20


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


#: Fewest q-points per thread worth scaling velocities and zeroing gradients in
#: threads, and the most threads that help (measured on 15 cores). The averaging
#: over little groups runs in the calling thread: it is many short NumPy steps,
#: which hold the interpreter lock between them, so threads only wait for it.
_FINISH_MIN_ROWS = 2048
_FINISH_MAX_THREADS = 6
#: Fewest threads at which the velocities of one chunk are finished in a helper
#: thread while the module computes the next on one thread fewer.
_OVERLAP_MIN_THREADS = 4


def _scale_slice(grads: NDArray[np.complex128], velocity: float,
                 out: NDArray[np.float64]) -> None:
    np.multiply(grads.real, velocity, out=out)
    grads[...] = 0.0  # ready for the module's next call, which adds to it


def _finish_velocities(grads: NDArray[np.complex128], velocity: float,
                       group: PointGroup | None, qpts: NDArray[np.float64],
                       out: NDArray[np.float64], n_threads: int) -> None:
    """Velocities from one call's mode gradients: scaled and the gradients zeroed again,
    on slices of the rows in a few threads (NumPy releases the interpreter lock in
    its loops), then averaged over each q-point's little group (with ``group``).
    Each row is finished on its own, so the result is the same for any split."""
    parts = min(n_threads, _FINISH_MAX_THREADS, len(qpts) // _FINISH_MIN_ROWS)
    if parts <= 1:
        _scale_slice(grads, velocity, out)
    else:
        bounds = np.linspace(0, len(qpts), parts + 1).astype(np.intp)
        with ThreadPoolExecutor(parts) as pool:
            done = [pool.submit(_scale_slice, grads[a:b], velocity, out[a:b])
                    for a, b in zip(bounds[:-1], bounds[1:])]
            for d in done:
                d.result()
    if group is not None:
        group.average_velocities(qpts, out)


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
    the module's default); ``"auto"``: the own solver, measured faster at every
    order and thread count, except with the plain x86-64 kernels above order
    :data:`GENERIC_NATIVE_MAX_ORDER` on fewer than
    :data:`GENERIC_NATIVE_MIN_THREADS` threads, where zheevd is faster.
    """
    if not isinstance(solver, str) or solver not in SOLVERS:
        raise ValueError(f"solver must be one of {', '.join(map(repr, SOLVERS))}, got {solver!r}")
    if solver == "auto":
        solver = "native"
        if n_modes > GENERIC_NATIVE_MAX_ORDER and threads < GENERIC_NATIVE_MIN_THREADS:
            from ..core.build_info import kernel_isa

            if kernel_isa() == "generic":
                solver = "lapack"
    return "native" if solver == "native" else None


def _module():
    # A module that is there but refuses to load (QUORVEL_ISA names a build this
    # processor cannot run) says why itself.
    try:
        from .. import _quorvel
    except ModuleNotFoundError as exc:  # pragma: no cover - depends on the build
        raise ImportError("the compiled extension quorvel._quorvel is not available; "
                          "install quorvel from source to build it") from exc
    return _quorvel


@dataclass
class Request:
    """The checked arguments of one :func:`calculate` call."""

    q: NDArray[np.float64]
    unit: str
    eigenvectors: bool
    group_velocities: bool
    symmetrize_velocities: bool
    use_dipole: bool
    directions: NDArray[np.float64] | None
    n_threads: int
    solver: str | None
    report: Callable[[int, int], object] | None


@dataclass
class Plan:
    """What one call fills and hands the module: output arrays, the block of gradients
    (zeroed, reused for each chunk), q reduced to the first cell with the gauge turns of
    the rows moved, the module's per-call object and the point group."""

    freqs: NDArray[np.float64]
    evecs: NDArray[np.complex128] | None
    grads: NDArray[np.complex128] | None
    velocities: NDArray[np.float64] | None
    reduced: NDArray[np.float64]
    turns: NDArray[np.float64] | None
    view: SimpleNamespace
    group: PointGroup | None


def calculate(
    model: PhononModel,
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
    """Phonon frequencies (and eigenvectors, group velocities) of ``model`` at q-points.

    This is :meth:`ForceConstants.phonons` (``model.phonons(qpts, ...)``); ``model``
    is anything with the attributes of :class:`~quorvel.core.module_tables.PhononModel`.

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
        phonopy does; see :mod:`quorvel.engine.symmetry`). Degenerate modes get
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

    Notes
    -----
    Four steps: :func:`check_request` (the arguments), :func:`plan_run` (output
    arrays, the block of gradients, the gauge turns, the module's per-call
    object), :func:`run_chunks` (the module on chunks of q-points: with
    ``progress`` the first of :data:`~quorvel.core.defaults.FIRST_CHUNK`, the
    later ones sized to take about :data:`~quorvel.core.defaults.CHUNK_SECONDS`
    each, at most :data:`~quorvel.core.defaults.CHUNK_SIZE`, filling one set of
    output arrays whatever the chunks) and :func:`finish` (unit, shapes).
    """
    req = check_request(model, qpts, eigenvectors=eigenvectors,
                        group_velocities=group_velocities, dipole=dipole,
                        gamma_direction=gamma_direction, unit=unit, threads=threads,
                        progress=progress, solver=solver,
                        symmetrize_velocities=symmetrize_velocities)
    plan = plan_run(model, req)
    run_chunks(model, req, plan)
    return finish(model, req, plan)


def check_request(model: PhononModel, qpts: ArrayLike, *, eigenvectors: object,
                  group_velocities: object, dipole: object, gamma_direction: ArrayLike | None,
                  unit: str, threads: object, progress: object, solver: str,
                  symmetrize_velocities: object) -> Request:
    """The arguments of :func:`calculate` checked, else ValueError saying which and why."""
    q = as_qpts(qpts)
    unit = units.unit_name(unit)
    use = check_flag("dipole", dipole, allow_none=True)
    use_dipole = bool(model.has_dipole if use is None else use)
    if use_dipole and not model.has_dipole:
        raise ValueError("the dipole correction needs Born charges and a dielectric tensor")
    n_threads = _threads(threads)
    return Request(
        q=q, unit=unit,
        eigenvectors=bool(check_flag("eigenvectors", eigenvectors)),
        group_velocities=bool(check_flag("group_velocities", group_velocities)),
        symmetrize_velocities=bool(check_flag("symmetrize_velocities", symmetrize_velocities)),
        use_dipole=use_dipole,
        directions=_checked_directions(gamma_direction, q, use_dipole),
        n_threads=n_threads,
        solver=module_solver(solver, 3 * model.crystal.n_atoms, n_threads),
        report=_progress_callback(progress))


def _threads(threads: object) -> int:
    if threads is not None and (isinstance(threads, bool)
                                or not isinstance(threads, (int, np.integer))):
        raise ValueError(f"threads must be a positive integer, got {threads!r}")
    return thread_count(threads)


def _checked_directions(gamma_direction: ArrayLike | None, q: NDArray[np.float64],
                        use_dipole: bool) -> NDArray[np.float64] | None:
    """The Γ directions per row, or None for no splitting (none given, or no dipole
    correction to split with)."""
    if gamma_direction is None:
        return None
    directions = _directions(gamma_direction, len(q))
    if not np.all(np.isfinite(directions[is_gamma(q)])):
        raise ValueError("gamma_direction contains non-finite values")
    return directions if use_dipole else None


def _progress_callback(progress: object) -> Callable[[int, int], object] | None:
    if isinstance(progress, (bool, np.bool_)):
        progress = bool(progress)
    if progress is True or (progress is not None and progress is not False
                            and not callable(progress)):
        raise ValueError("progress must be None, False or a callable progress(done, total)")
    return progress if callable(progress) else None  # type: ignore[return-value]


def plan_run(model: PhononModel, req: Request) -> Plan:
    """Output arrays, the gradients' block, reduced q-points, gauge turns, the module's
    per-call object: everything :func:`run_chunks` fills or hands on."""
    crystal = model.crystal
    n3 = 3 * crystal.n_atoms
    n_q = len(req.q)
    grads = velocities = None
    if req.group_velocities:
        rows = max(1, min(n_q, req.n_threads * min(_GRAD_BLOCK,
                                                     _GRAD_BLOCK_BYTES // (n3 * 3 * 16))))
        # Zeroed once here (pages the module's threads touch first) and again by
        # _finish_velocities after each call: the module adds the gradients to it.
        grads = np.zeros((rows, n3, 3), dtype=np.complex128)
        velocities = np.empty((n_q, n3, 3))
    # Rows are conjugates of eigenvectors of the cell-origin-gauge matrix;
    # phonopy's gauge multiplies atom j by exp(-2πi q·τ_j), which the module
    # applies to each q-point's rows in its threads.
    positions = np.ascontiguousarray(crystal.positions, dtype=np.float64)
    # A fresh view per call, so that concurrent calls on one model may choose
    # different solvers.
    view = model.module_tables.view(_eigen_solver=req.solver,
                                    _gauge_positions=positions if req.eigenvectors else None)
    shifts = np.rint(req.q)
    return Plan(
        freqs=np.empty((n_q, n3)),
        evecs=np.empty((n_q, n3, n3), dtype=np.complex128) if req.eigenvectors else None,
        grads=grads, velocities=velocities,
        reduced=req.q - shifts,  # exact
        turns=_gauge_turns(shifts, positions) if req.eigenvectors else None,
        view=view,
        group=point_group(crystal) if req.group_velocities and req.symmetrize_velocities
        else None)


def _gauge_turns(shifts: NDArray[np.float64],
                 positions: NDArray[np.float64]) -> NDArray[np.float64] | None:
    """G·τ_j modulo 1 of the rows whose q was moved by G = rint(q) ≠ 0, else None.

    The module sees q reduced to the first cell, q - G: its phases exp(2πi q·R)
    then keep their precision however large q is. The eigenvectors' gauge is
    that of the q given, so rows with G ≠ 0 get the remaining factor
    exp(-2πi G·τ_j): the module adds these turns (exact for any G) to the
    arguments of its gauge phases, in its threads.
    """
    shifted = np.flatnonzero(np.any(shifts != 0, axis=1))
    if not len(shifted):
        return None
    turns = np.zeros((len(shifts), len(positions)))
    turns[shifted] = _shift_turns(shifts[shifted], positions)
    return turns


def run_chunks(model: PhononModel, req: Request, plan: Plan) -> None:
    """The module on chunks of q-points (one chunk without ``progress``, unless the
    velocities' gradients need more than one block), each chunk's velocities
    finished, ``progress`` told after each.

    Over several chunks with velocities the gradients' block is used as two
    halves in turn: while the
    module computes one chunk into one half (it releases the interpreter lock), a
    helper thread finishes the previous chunk's velocities from the other, so the
    cores do not wait for that serial NumPy work between the calls.
    """
    n_q = len(req.q)
    step = min(FIRST_CHUNK, CHUNK_SIZE) if req.report is not None else max(n_q, 1)
    halves = None
    if plan.grads is not None and (req.n_threads < _OVERLAP_MIN_THREADS
                                   or (req.report is None and n_q <= len(plan.grads))):
        halves = (plan.grads, None)  # finished between the calls
        step = min(step, len(plan.grads))
    elif plan.grads is not None:
        # two halves of the block in turn (one when the block has but one row)
        half = max(1, len(plan.grads) // 2)
        halves = (plan.grads[:half], plan.grads[half:2 * half] if len(plan.grads) > 1 else None)
        step = min(step, half)
    lo, k = 0, 0
    pending = None  # the previous chunk's finishing in the helper thread, and its end
    with one_blas_thread(lapack=req.solver is None), ThreadPoolExecutor(1) as helper:
        while lo < n_q:
            hi = min(lo + step, n_q)
            overlap = halves is not None and halves[1] is not None and hi < n_q
            grads = None if halves is None else halves[k % 2 if halves[1] is not None else 0]
            grads = None if grads is None else grads[:hi - lo]
            start = time.perf_counter()
            try:
                # one core left to the helper while it finishes the previous chunk
                _call_module(model, req, plan, lo, hi, grads,
                             req.n_threads - (pending is not None))
            finally:
                if pending is not None:
                    pending[0].result()
            seconds = time.perf_counter() - start
            if pending is not None and req.report is not None:
                req.report(pending[1], n_q)
            pending = None
            if overlap:
                pending = (helper.submit(_finish_chunk, req, plan, grads, lo, hi, 1), hi)
            else:
                if grads is not None:  # the last chunk, or one buffer only
                    _finish_chunk(req, plan, grads, lo, hi, req.n_threads)
                if req.report is not None:
                    req.report(hi, n_q)
            if req.report is not None:
                step = _next_step(hi - lo, seconds, plan)
                step = step if halves is None else min(step, len(halves[0]))
            lo, k = hi, k + 1


def _next_step(done: int, seconds: float, plan: Plan) -> int:
    """The next chunk's size: about CHUNK_SECONDS at the rate of the last one."""
    rate = done / max(seconds, 1e-6)
    step = int(min(max(rate * CHUNK_SECONDS, FIRST_CHUNK), CHUNK_SIZE))
    return step if plan.grads is None else min(step, len(plan.grads))


def _call_module(model: PhononModel, req: Request, plan: Plan, lo: int, hi: int,
                 grads: NDArray[np.complex128] | None, n_threads: int) -> None:
    """One call of the module on rows ``lo:hi`` in ``n_threads`` threads, its mode
    gradients added to ``grads``."""
    tables = model.module_tables
    crystal = model.crystal
    n3 = 3 * crystal.n_atoms
    qc = plan.reduced[lo:hi]
    if req.directions is not None:
        split = np.flatnonzero(is_gamma(qc)).astype(np.int32)
        split_dirs = _scaled_directions(req.directions[lo:hi][split])
    else:
        split = np.zeros(0, dtype=np.int32)
        split_dirs = np.zeros((0, 3))
    plan.view._gauge_turns = None if plan.turns is None else plan.turns[lo:hi]
    # The module takes the magnitude of the cell volume, so either handedness will do.
    _module().calculate_phonons(
        plan.view, np.ascontiguousarray(crystal.cell), np.ascontiguousarray(crystal.reciprocal),
        qc, split, split_dirs, tables.fc(req.use_dipole), tables.image_origins,
        np.zeros((0, n3, n3), dtype=np.complex128), tables.mass_weights, int(req.use_dipole),
        int(req.directions is not None), plan.freqs[lo:hi],
        plan.evecs[lo:hi] if plan.evecs is not None
        else np.zeros((0, n3, n3), dtype=np.complex128),
        grads if grads is not None else np.zeros((0, n3, 3), dtype=np.complex128),
        tables.image_vecs_cart if grads is not None else np.zeros((0, 3)), n_threads)


def _finish_chunk(req: Request, plan: Plan, grads: NDArray[np.complex128], lo: int, hi: int,
                  n_threads: int) -> None:
    """The velocities of rows ``lo:hi`` from their gradients (which are zeroed again)."""
    _finish_velocities(grads, units.VELOCITY_M_PER_S_PER_RAW, plan.group,
                       plan.reduced[lo:hi], plan.velocities[lo:hi], n_threads)


def finish(model: PhononModel, req: Request, plan: Plan) -> PhononModes:
    """The filled arrays in the unit asked for and the shapes of :class:`PhononModes`."""
    n_q, n_atoms = len(req.q), model.crystal.n_atoms
    evecs = None if plan.evecs is None else plan.evecs.reshape(n_q, 3 * n_atoms, n_atoms, 3)
    plan.freqs *= units.frequency_factor(req.unit)
    return PhononModes(qpts=req.q, frequencies=plan.freqs, eigenvectors=evecs,
                       group_velocities=plan.velocities, unit=req.unit)
