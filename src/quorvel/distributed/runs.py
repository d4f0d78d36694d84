"""Phonons, densities of states, thermal and quasi-harmonic properties on a Dask cluster.

Every q-point is independent, so the q-points are cut into chunks and each
chunk is one Dask task that calls :meth:`ForceConstants.phonons` on a worker.
Results come back as Dask arrays chunked along the q-points; reductions such
as the density of states are summed on the cluster, so the client only ever
holds the final, small result.

Needs the optional extra ``distributed``::

    pip install "quorvel[distributed]"

Workers should be processes, not threads. The extension module holds the
interpreter lock for the whole of a call, so two calls in one process never
overlap; the parallelism inside a worker comes from the ``threads`` of each
call instead (by default the worker's thread count). With the extension's
own eigen-solver one process scales with its threads, so on one machine a
single process is as fast as a cluster (``benchmarks/DISTRIBUTED.md``); a
cluster serves for meshes that one machine cannot hold or finish. One worker
per machine with all its cores as threads holds one copy of the model each::

    from dask.distributed import Client, LocalCluster
    client = Client(LocalCluster(n_workers=2, threads_per_worker=8, processes=True))

Typical use::

    import quorvel
    from quorvel.distributed import QMesh, dos_dask, phonons_dask

    model = quorvel.load("phonopy_params.yaml")
    res = phonons_dask(model, mesh=QMesh((400, 400, 400)))  # 6.4e7 q-points, lazy
    top = res.frequencies.max(axis=0).compute()             # reduced on the cluster
    edges, g = dos_dask(model, (200, 200, 200), fmin=0.0, fmax=10.0)

The model travels to each worker once: it is one key of the task graph, on
which every chunk depends, and each worker fetches it once from the scheduler
or from another worker. It can be recomputed (re-sent) if the worker holding
it dies, so losing workers during a run costs time, not results.
"""

from __future__ import annotations

import math
import uuid
import weakref
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ..core.checks import check_flag
from ..core.defaults import ADAPTIVE_FACTOR, CHUNK_SIZE, DOS_BINS, DOS_MIN_WIDTH_THZ, DOS_WIDTH_THZ
from ..engine.phonons import as_qpts
from ..model.force_constants import ForceConstants
from ..properties import dos as _dos
from ..sampling.mesh import QMesh

if TYPE_CHECKING:  # pragma: no cover
    import dask.array as da
    from distributed import Client

__all__ = ["DaskPhononModes", "QMesh", "default_chunk_size", "dos_dask", "phonons_dask",
           "qha_dask", "tetrahedron_dos_dask", "thermal_dask"]

_INSTALL_HINT = 'quorvel.distributed needs Dask: pip install "quorvel[distributed]"'

#: Default bound on the largest output array of one chunk, bytes.
CHUNK_BYTES = 64 * 2**20

#: Keyword arguments of ``ForceConstants.phonons`` that are set here instead.
_RESERVED = {"threads": "threads_per_worker", "progress": None, "qpts": None}


def _require_dask() -> tuple[Any, Any]:
    """Import dask and dask.array, or raise an ImportError saying how to get them."""
    try:
        import dask
        import dask.array as da
    except ImportError as exc:
        raise ImportError(_INSTALL_HINT) from exc
    return dask, da


@dataclass(eq=False)
class DaskPhononModes:
    """Lazy phonon results: Dask arrays chunked along the q-points.

    Attributes
    ----------
    qpts : dask.array.Array
        (n_q, 3) q-points, fractional.
    frequencies : dask.array.Array
        (n_q, 3N) frequencies in ``unit``, ascending per q-point.
    eigenvectors : dask.array.Array or None
        (n_q, 3N, N, 3) complex eigenvectors, as in :class:`quorvel.PhononModes`.
    group_velocities : dask.array.Array or None
        (n_q, 3N, 3) group velocities in m/s.
    unit : str
        Unit of ``frequencies``.
    """

    qpts: da.Array
    frequencies: da.Array
    eigenvectors: da.Array | None
    group_velocities: da.Array | None
    unit: str

    def __repr__(self) -> str:
        n_q, n3 = self.frequencies.shape
        extra = [name for name in ("eigenvectors", "group_velocities")
                 if getattr(self, name) is not None]
        with_ = f", with {' and '.join(extra)}" if extra else ""
        return (f"DaskPhononModes({n_q} q-points in {self.frequencies.numblocks[0]} chunks, "
                f"{n3} modes, unit={self.unit!r}{with_})")


QpointsLike = Union[NDArray[np.floating], "da.Array", QMesh]


def default_chunk_size(model: ForceConstants, *, eigenvectors: bool = False) -> int:
    """q-points per chunk when none is given.

    At most :data:`quorvel.core.defaults.CHUNK_SIZE` (20000) q-points, and few enough that the
    largest output of one chunk (eigenvectors, if requested, else the group
    velocities) stays under ``CHUNK_BYTES`` (64 MiB).
    """
    n3 = 3 * model.crystal.n_atoms
    per_q = 16 * n3 * n3 if eigenvectors else 8 * 3 * n3
    return max(1, min(CHUNK_SIZE, CHUNK_BYTES // per_q))


def _check_chunk_size(chunk_size: int) -> int:
    if isinstance(chunk_size, bool) or int(chunk_size) != chunk_size or chunk_size < 1:
        raise ValueError(f"chunk_size must be a positive integer, got {chunk_size!r}")
    return int(chunk_size)


def _phonon_options(model: ForceConstants, eigenvectors: bool, group_velocities: bool,
                    threads_per_worker: int | None, kwargs: dict[str, Any]) -> dict[str, Any]:
    """Check the keyword arguments on the client, with one q-point, before any task runs."""
    if not isinstance(model, ForceConstants):
        raise TypeError(f"model must be a quorvel.ForceConstants, got {type(model).__name__}")
    for name, instead in _RESERVED.items():
        if name in kwargs:
            hint = f"; use {instead}" if instead else ""
            raise TypeError(f"{name!r} cannot be passed to the distributed calculation{hint}")
    if threads_per_worker is not None and (
            isinstance(threads_per_worker, bool) or int(threads_per_worker) != threads_per_worker
            or threads_per_worker < 1):
        raise ValueError(f"threads_per_worker must be a positive integer, got "
                         f"{threads_per_worker!r}")
    direction = kwargs.get("gamma_direction")
    if direction is not None and np.shape(direction) != (3,):
        raise ValueError("gamma_direction must be one direction of shape (3,) here")
    # Passed as given: phonons() refuses switches that are not booleans.
    options = dict(kwargs, eigenvectors=eigenvectors, group_velocities=group_velocities)
    model.phonons(np.zeros((1, 3)), **dict(options, threads=1))  # raises on bad options
    return options


def _worker_threads(threads: int | None) -> int | None:
    """Threads for one call: as given, else the thread count of this Dask worker."""
    if threads is not None:
        return threads
    try:
        from distributed import get_worker

        return int(get_worker().state.nthreads)
    except (ImportError, ValueError, AttributeError):
        return None  # not on a distributed worker: the module's default


def _realign(obj: Any, depth: int = 0) -> None:
    """Replace unaligned NumPy arrays held by ``obj`` (attributes, dicts) by aligned copies."""
    items = obj.items() if isinstance(obj, dict) else vars(obj).items()
    for name, value in list(items):
        if isinstance(value, np.ndarray):
            if not value.flags.aligned:
                copy = np.array(value, copy=True)
                copy.flags.writeable = value.flags.writeable
                if isinstance(obj, dict):
                    obj[name] = copy
                else:
                    object.__setattr__(obj, name, copy)  # also for the frozen classes
        elif depth < 3 and (isinstance(value, dict) or hasattr(value, "__dict__")) \
                and type(value).__module__.startswith(("quorvel", "builtins")):
            _realign(value, depth + 1)


#: Models on this worker whose arrays have been checked for alignment.
_ALIGNED: weakref.WeakSet[ForceConstants] = weakref.WeakSet()


def _aligned(model: ForceConstants) -> ForceConstants:
    """The model with every array aligned, as the extension module requires.

    Dask moves arrays as out-of-band buffers that may land at any offset of a
    message, so a model unpickled on a worker can hold unaligned arrays; they
    are copied once per worker.
    """
    if model not in _ALIGNED:
        _realign(model)
        _ALIGNED.add(model)
    return model


def _phonons_block(q: NDArray[np.float64], model: ForceConstants, options: dict[str, Any],
                   threads: int | None) -> tuple[Any, ...]:
    """One chunk: (frequencies, eigenvectors or None, group velocities or None)."""
    modes = _aligned(model).phonons(q, threads=_worker_threads(threads), **options)
    return modes.frequencies, modes.eigenvectors, modes.group_velocities


def _pick(block: tuple[Any, ...], index: int) -> NDArray[Any]:
    return block[index]


def _mesh_block(flat: NDArray[np.int64], qmesh: QMesh) -> NDArray[np.float64]:
    return qmesh.points(flat)


def _model_delayed(model: ForceConstants) -> Any:
    """The model as one key of the graph (not traversed, not copied into each task)."""
    dask, _ = _require_dask()
    return dask.delayed(model, name=f"quorvel-model-{uuid.uuid4().hex}", traverse=False)


def _as_dask_qpts(qpts: QpointsLike | None, mesh: QMesh | Sequence[int] | None,
                  chunk_size: int | None, default: int) -> da.Array:
    _, da = _require_dask()
    if (qpts is None) == (mesh is None):
        raise TypeError("give either qpts or mesh")
    if mesh is not None or isinstance(qpts, QMesh):
        qmesh = mesh if mesh is not None else qpts
        qmesh = qmesh if isinstance(qmesh, QMesh) else QMesh(tuple(qmesh))  # type: ignore
        step = default if chunk_size is None else _check_chunk_size(chunk_size)
        flat = da.arange(qmesh.n_points, chunks=step, dtype=np.int64)
        return flat.map_blocks(_mesh_block, qmesh, new_axis=1, chunks=(flat.chunks[0], (3,)),
                               dtype=np.float64, meta=np.empty((0, 3)))
    if isinstance(qpts, da.Array):
        q = qpts.astype(np.float64)
        if q.ndim == 1 and q.shape == (3,):
            q = q[None, :]
        if q.ndim != 2 or q.shape[1] != 3:
            raise ValueError(f"qpts must have shape (n_q, 3), got {qpts.shape}")
        if any(math.isnan(c) for c in q.chunks[0]):
            raise ValueError("qpts has chunks of unknown size; call compute_chunk_sizes() first")
        rows = q.chunks[0] if chunk_size is None else _check_chunk_size(chunk_size)
        return q.rechunk((rows, 3))
    q = as_qpts(qpts)
    step = default if chunk_size is None else _check_chunk_size(chunk_size)
    return da.from_array(q, chunks=(step, 3), name=f"quorvel-qpts-{uuid.uuid4().hex}")


def phonons_dask(
    model: ForceConstants,
    qpts: QpointsLike | None = None,
    *,
    mesh: QMesh | Sequence[int] | None = None,
    eigenvectors: bool = False,
    group_velocities: bool = False,
    chunk_size: int | None = None,
    threads_per_worker: int | None = None,
    **phonons_kwargs: Any,
) -> DaskPhononModes:
    """Phonons at many q-points as lazy Dask arrays, one task per chunk of q-points.

    Nothing is computed here (apart from one q-point on the client to check
    the options); call ``.compute()``, ``dask.compute`` or ``client.compute``
    on the arrays, or reduce them first (``.max(axis=0)``, ``.mean()``, ...),
    with any scheduler. With a ``dask.distributed`` cluster the workers must be
    processes (``LocalCluster(processes=True)``, the default, or ``dask
    worker`` on other machines): the extension module holds the interpreter
    lock during a call, so threads of one process never compute at once, and
    each call uses ``threads_per_worker`` threads of its own instead.

    Parameters
    ----------
    model : ForceConstants
        The force constants; sent to each worker once, not with each chunk.
    qpts : numpy.ndarray, dask.array.Array or QMesh, shape (n_q, 3)
        Fractional q-points. A NumPy array is cut into chunks (it travels
        with the graph); a Dask array keeps its chunks along the q-points
        unless ``chunk_size`` is given; a :class:`QMesh` is generated on
        the workers, chunk by chunk, and never held whole anywhere.
    mesh : QMesh or tuple of 3 int, optional
        Instead of ``qpts``: a mesh, as with a ``QMesh`` for ``qpts``.
    eigenvectors : bool, default False
        Also return the eigenvectors (16·(3N)² bytes per q-point).
    group_velocities : bool, default False
        Also return the group velocities (m/s).
    chunk_size : int, optional
        q-points per task; default :func:`default_chunk_size` (at most
        20000). Each task costs a few milliseconds of scheduling on top of its
        computation (see ``benchmarks/DISTRIBUTED.md``), and holds the
        interpreter lock of its worker for the whole call (keep a task well
        under the scheduler's worker timeout, a few seconds at most).
    threads_per_worker : int, optional
        ``threads`` of each call; default: the thread count of the worker
        running it (``nthreads`` of the Dask worker), or the module's default
        outside a distributed worker.
    **phonons_kwargs
        ``dipole``, ``gamma_direction`` (one direction, shape (3,)), ``unit``
        and ``solver``, as for :meth:`ForceConstants.phonons`.

    Returns
    -------
    DaskPhononModes
        Lazy ``qpts``, ``frequencies`` and, on request, ``eigenvectors`` and
        ``group_velocities``, chunked along the q-points.

    Raises
    ------
    ImportError
        If Dask is not installed.
    TypeError, ValueError
        On bad arguments, before any task is built.
    """
    _, da = _require_dask()
    options = _phonon_options(model, eigenvectors, group_velocities, threads_per_worker,
                              phonons_kwargs)
    default = default_chunk_size(model, eigenvectors=eigenvectors)
    q = _as_dask_qpts(qpts, mesh, chunk_size, default)
    n = model.crystal.n_atoms
    rows = q.chunks[0]
    token = uuid.uuid4().hex
    blocks = q.map_blocks(_phonons_block, _model_delayed(model), options, threads_per_worker,
                          dtype=object, meta=np.empty((0, 0), dtype=object),
                          chunks=(rows, (1,)), name=f"quorvel-phonons-{token}")

    def pick(index: int, chunks: tuple[tuple[int, ...], ...], dtype: Any) -> da.Array:
        extra = list(range(2, len(chunks)))
        return blocks.map_blocks(_pick, index, dtype=dtype, chunks=chunks, new_axis=extra or None,
                                 meta=np.empty((0,) * len(chunks), dtype=dtype),
                                 name=f"quorvel-out{index}-{token}")

    freqs = pick(0, (rows, (3 * n,)), np.float64)
    evecs = pick(1, (rows, (3 * n,), (n,), (3,)), np.complex128) if eigenvectors else None
    vels = pick(2, (rows, (3 * n,), (3,)), np.float64) if group_velocities else None
    return DaskPhononModes(qpts=q, frequencies=freqs, eigenvectors=evecs, group_velocities=vels,
                           unit=options.get("unit", "THz"))


# -- density of states ---------------------------------------------------------------------


def _dos_modes(flat: NDArray[np.int64], model: ForceConstants, qmesh: QMesh,
               setup: dict[str, Any]) -> tuple[NDArray[np.float64], Any, NDArray[np.float64]]:
    """Frequencies, widths and weights of the (kept) points of one chunk."""
    if setup["time_reversal"]:
        q, weights = qmesh.reduced_points(flat)
    else:
        q, weights = qmesh.points(flat), np.ones(len(flat))
    modes = _aligned(model).phonons(q, eigenvectors=False, group_velocities=setup["adaptive"],
                          dipole=setup["dipole"], unit=setup["unit"],
                          threads=_worker_threads(setup["threads"]), solver=setup["solver"],
                          symmetrize_velocities=setup["symmetrize_velocities"])
    if setup["adaptive"]:
        widths = _dos.adaptive_widths(modes.group_velocities, setup["spacing"],
                                      unit=setup["unit"], factor=setup["adaptive_factor"],
                                      min_width=setup["min_width"])
    else:
        widths = setup["width"]
    return modes.frequencies, widths, weights


def _range_block(flat: NDArray[np.int64], model: ForceConstants, qmesh: QMesh,
                 setup: dict[str, Any]) -> NDArray[np.float64]:
    """(1, 2): lowest and highest edge of the broadened modes of one chunk."""
    f, w, _ = _dos_modes(flat, model, qmesh, setup)
    return np.array([_dos.broadened_range(f, w)])  # the rule of dos.frequency_bins


def _dos_block(flat: NDArray[np.int64], model: ForceConstants, qmesh: QMesh,
               setup: dict[str, Any], edges: NDArray[np.float64]) -> NDArray[np.float64]:
    """(1, n_bins): this chunk's share of the mesh's density of states."""
    f, w, weights = _dos_modes(flat, model, qmesh, setup)
    if f.size == 0:
        return np.zeros((1, len(edges) - 1))
    part = _dos.gaussian_dos(f, edges, w, weights)  # normalised within the chunk
    return (part * (weights.sum() / qmesh.n_points))[None, :]


def dos_dask(
    model: ForceConstants,
    mesh: QMesh | Sequence[int],
    *,
    bins: int = DOS_BINS,
    width: float | None = None,
    adaptive: bool = False,
    adaptive_factor: float = ADAPTIVE_FACTOR,
    min_width: float | None = None,
    fmin: float | None = None,
    fmax: float | None = None,
    time_reversal: bool = True,
    unit: str = "THz",
    dipole: bool | None = None,
    chunk_size: int | None = None,
    threads_per_worker: int | None = None,
    client: Client | None = None,
    solver: str = "auto",
    symmetrize_velocities: bool = True,
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Density of states on a mesh, broadened and summed per chunk on the cluster.

    The mesh is generated on the workers; each chunk's phonons are broadened
    there with :func:`quorvel.properties.dos.gaussian_dos` and only the (n_bins,) sums
    travel, added up in a tree. The result is the in-memory density of states
    (``dos.monkhorst_pack`` + ``ForceConstants.phonons`` +
    ``dos.gaussian_dos``, as ``quorvel dos`` computes it) up to rounding.

    Parameters
    ----------
    model : ForceConstants
        The force constants.
    mesh : QMesh or tuple of 3 int
        The q-point mesh (Γ-centred unless a shift is given).
    bins : int
        Number of equal frequency bins.
    width : float, optional
        Gaussian standard deviation in ``unit`` (default 0.1 THz); ignored
        with ``adaptive``.
    adaptive : bool
        One width per mode, ``adaptive_factor · |v| · Δq`` (needs group
        velocities, which cost extra time).
    adaptive_factor : float
        The factor of adaptive broadening.
    min_width : float, optional
        Smallest adaptive width in ``unit`` (default 0.01 THz).
    fmin, fmax : float, optional
        Range of the bins in ``unit``. Each one missing is taken, as in
        :func:`quorvel.properties.dos.frequency_bins`, 6 widths beyond the extreme mode,
        which needs a first pass over the mesh: the phonons are then computed
        twice. Give both to avoid that.
    time_reversal : bool
        Compute one of each pair q, −q only (half the work); needs a shift of
        whole or half mesh steps.
    unit : {"THz", "meV", "cm-1"}
        Frequency unit of the bins.
    dipole : bool, optional
        As for :meth:`ForceConstants.phonons`.
    chunk_size, threads_per_worker
        As for :func:`phonons_dask` (a chunk counts mesh points before the
        q/−q pairing).
    client : distributed.Client, optional
        Where to compute; default: the current Dask scheduler (the default
        client if there is one).
    solver : {"auto", "native", "lapack"}
        Eigen-solver, as for :meth:`ForceConstants.phonons`.
    symmetrize_velocities : bool
        Average the velocities behind the adaptive widths over the little
        group of each q-point, as for :meth:`ForceConstants.phonons`.

    Returns
    -------
    edges : numpy.ndarray
        (bins + 1,) bin edges in ``unit``.
    dos : numpy.ndarray
        (bins,) density of states in modes per ``unit`` per primitive cell.
    """
    dask, da = _require_dask()
    qmesh = mesh if isinstance(mesh, QMesh) else QMesh(tuple(mesh))  # type: ignore[arg-type]
    setup = _dos_setup(model, qmesh, bins=bins, fmin=fmin, fmax=fmax,
                       time_reversal=time_reversal, unit=unit,
                       broadening={"width": width, "adaptive": adaptive,
                                   "adaptive_factor": adaptive_factor, "min_width": min_width},
                       phonons={"dipole": dipole, "threads": threads_per_worker,
                                "solver": solver,
                                "symmetrize_velocities": symmetrize_velocities})
    step = (default_chunk_size(model) if chunk_size is None
            else _check_chunk_size(chunk_size))
    flat = da.arange(qmesh.n_points, chunks=step, dtype=np.int64)
    model_d = _model_delayed(model)
    n_chunks = len(flat.chunks[0])
    run = _runner(dask, client)
    if fmin is None or fmax is None:
        ranges = flat.map_blocks(_range_block, model_d, qmesh, setup, new_axis=1,
                                 chunks=((1,) * n_chunks, (2,)), dtype=np.float64,
                                 meta=np.empty((0, 2)))
        lo_hi = run(da.stack([ranges[:, 0].min(), ranges[:, 1].max()]))
        fmin = float(lo_hi[0]) if fmin is None else fmin
        fmax = float(lo_hi[1]) if fmax is None else fmax
    edges = _dos.frequency_bins(np.zeros(1), 1.0, int(bins), fmin=fmin, fmax=fmax)
    parts = flat.map_blocks(_dos_block, model_d, qmesh, setup, edges, new_axis=1,
                            chunks=((1,) * n_chunks, (int(bins),)), dtype=np.float64,
                            meta=np.empty((0, int(bins))))
    return edges, run(parts.sum(axis=0))


def _dos_setup(model: ForceConstants, qmesh: QMesh, *, bins: int, fmin: float | None,
               fmax: float | None, time_reversal: bool, unit: str,
               broadening: dict[str, Any], phonons: dict[str, Any]) -> dict[str, Any]:
    """The checked options of :func:`dos_dask` as its blocks read them: the mesh's
    pairing, the broadening (fixed or adaptive) and the phonons' options."""
    if time_reversal:
        qmesh._check_time_reversal()
    if isinstance(bins, bool) or int(bins) != bins or bins < 1:
        raise ValueError(f"the number of bins must be positive, got {bins!r}")
    if fmin is not None and fmax is not None and not fmax > fmin:
        raise ValueError(f"empty frequency range [{fmin}, {fmax}]")
    factor = _dos.unit_factor(unit)
    adaptive = bool(broadening["adaptive"])
    setup: dict[str, Any] = {
        "time_reversal": bool(time_reversal), "adaptive": adaptive, "unit": unit,
        "dipole": phonons["dipole"], "threads": phonons["threads"], "solver": phonons["solver"],
        "symmetrize_velocities": bool(phonons["symmetrize_velocities"]),
    }
    if adaptive:
        min_width = broadening["min_width"]
        setup["spacing"] = _dos.mesh_spacing(model.crystal.cell, qmesh.mesh)
        setup["adaptive_factor"] = float(broadening["adaptive_factor"])
        setup["min_width"] = (DOS_MIN_WIDTH_THZ * factor if min_width is None
                              else float(min_width))
        if not setup["min_width"] > 0 or not setup["adaptive_factor"] > 0:
            raise ValueError("adaptive_factor and min_width must be positive")
    else:
        width = broadening["width"]
        setup["width"] = DOS_WIDTH_THZ * factor if width is None else float(width)
        if not setup["width"] > 0:
            raise ValueError("broadening widths must be positive")
    _phonon_options(model, False, adaptive, phonons["threads"],
                    {"dipole": phonons["dipole"], "unit": unit, "solver": phonons["solver"]})
    return setup


def _runner(dask: Any, client: Client | None) -> Any:
    """``run(array)``: a Dask array computed on ``client`` (else the current scheduler)."""
    def run(arr: Any) -> NDArray[np.float64]:
        if client is not None:
            return np.asarray(client.compute(arr).result())
        return np.asarray(dask.compute(arr)[0])

    return run


# -- thermal properties --------------------------------------------------------------------


def _thermal_block(flat: NDArray[np.int64], model: ForceConstants, qmesh: QMesh,
                   setup: dict[str, Any]) -> NDArray[np.float64]:
    """(1, 4·n_T + 4): this chunk's unnormalised thermal sums, packed in one row."""
    from ..properties import thermal

    q, weights = qmesh.reduced_points(flat)
    t = setup["temperatures"]
    if len(q) == 0:
        return np.zeros((1, 4 * len(t) + 4))
    modes = _aligned(model).phonons(q, eigenvectors=False, dipole=setup["dipole"],
                                    threads=_worker_threads(setup["threads"]),
                                    solver=setup["solver"])
    # Γ is mesh point 0 of an unshifted mesh; it is kept first when in this chunk.
    gamma = 0 if setup["gamma"] and flat[0] == 0 else None
    s = thermal.thermal_sums(modes.frequencies, weights, t,
                             cutoff_frequency=setup["cutoff"], gamma_row=gamma,
                             constants=setup["constants"], threads=1)
    return np.concatenate([s.free_energy, s.internal_energy, s.entropy, s.heat_capacity,
                           [s.zero_point, s.weight, s.modes, s.integrated_modes]])[None, :]


def thermal_dask(
    model: ForceConstants,
    mesh: QMesh | Sequence[int],
    temperatures: Any = None,
    *,
    cutoff_frequency: float = 0.0,
    exclude_gamma_acoustic: bool = True,
    dipole: bool | None = None,
    chunk_size: int | None = None,
    threads_per_worker: int | None = None,
    client: Client | None = None,
    solver: str = "auto",
    constants: Any = None,
) -> Any:
    """Thermal properties on a mesh, summed per chunk on the cluster.

    Each chunk of the mesh is generated on a worker, its phonons computed
    (one of each pair q, −q) and reduced there to the thermal sums of
    :func:`quorvel.properties.thermal.thermal_sums`; only those (4 numbers per
    temperature and 4 more) travel, added up in a tree. The frequencies are
    never gathered. The result equals
    ``thermal.thermal_properties(..., symmetry=False)`` up to rounding.

    Parameters
    ----------
    model : ForceConstants
        The force constants.
    mesh : QMesh or tuple of 3 int
        The mesh (Γ-centred unless the QMesh has a shift of half steps).
    temperatures : array_like, optional
        K; default 0, 10, …, 1000.
    cutoff_frequency, exclude_gamma_acoustic, dipole, solver, constants
        As for :func:`quorvel.properties.thermal.thermal_properties`.
    chunk_size, threads_per_worker, client
        As for :func:`dos_dask`.

    Returns
    -------
    quorvel.thermal.ThermalProperties
    """
    from ..properties import thermal

    dask, da = _require_dask()
    qmesh = mesh if isinstance(mesh, QMesh) else QMesh(tuple(mesh))  # type: ignore[arg-type]
    qmesh._check_time_reversal()
    t = (thermal.temperature_range() if temperatures is None
         else thermal.check_temperatures(temperatures))
    const = thermal.CODATA_CONSTANTS if constants is None else constants
    if not isinstance(const, thermal.Constants):
        raise TypeError("constants must be a quorvel.thermal.Constants")
    exclude = bool(check_flag("exclude_gamma_acoustic", exclude_gamma_acoustic))
    setup: dict[str, Any] = {
        "temperatures": t, "cutoff": thermal.check_cutoff(cutoff_frequency),
        "gamma": exclude and all(s == 0 for s in qmesh.shift), "dipole": dipole,
        "threads": threads_per_worker, "solver": solver, "constants": const,
    }
    _phonon_options(model, False, False, threads_per_worker,
                    {"dipole": dipole, "solver": solver})
    step = (default_chunk_size(model) if chunk_size is None
            else _check_chunk_size(chunk_size))
    flat = da.arange(qmesh.n_points, chunks=step, dtype=np.int64)
    n_chunks = len(flat.chunks[0])
    width = 4 * len(t) + 4
    parts = flat.map_blocks(_thermal_block, _model_delayed(model), qmesh, setup, new_axis=1,
                            chunks=((1,) * n_chunks, (width,)), dtype=np.float64,
                            meta=np.empty((0, width)))
    total = parts.sum(axis=0)
    row = (np.asarray(client.compute(total).result()) if client is not None
           else np.asarray(dask.compute(total)[0]))
    n = len(t)
    sums = thermal.ThermalSums(t, row[:n], row[n:2 * n], row[2 * n:3 * n], row[3 * n:4 * n],
                               float(row[4 * n]), float(row[4 * n + 1]), float(row[4 * n + 2]),
                               float(row[4 * n + 3]))
    return thermal.finish(sums, formula_units=thermal.formula_units(model.crystal.symbols,
                                                                    model.crystal.masses),
                          cutoff_frequency=setup["cutoff"], constants=const)


# -- tetrahedron density of states ---------------------------------------------------------


def _tetra_block(planes: NDArray[np.int64], model: ForceConstants, qmesh: QMesh,
                 setup: dict[str, Any]) -> NDArray[np.float64]:
    """(1, n_points): Σ g over the tetrahedra of the cells whose first corner lies in
    these planes (along the first axis); their frequencies and those of the next plane
    (the halo) are computed here."""
    from ..properties import tetrahedron

    points = setup["points"]
    if len(planes) == 0:
        return np.zeros((1, len(points)))
    n0, n1, n2 = qmesh.mesh
    layers = np.append(planes, (planes[-1] + 1) % n0)  # one plane of halo
    flat = (layers[:, None] * (n1 * n2) + np.arange(n1 * n2)[None, :]).ravel()
    modes = _aligned(model).phonons(qmesh.points(flat), eigenvectors=False,
                                    dipole=setup["dipole"], unit=setup["unit"],
                                    threads=_worker_threads(setup["threads"]),
                                    solver=setup["solver"])
    f = modes.frequencies.reshape(len(layers), n1, n2, -1)
    nb = f.shape[-1]
    i, j, k = np.meshgrid(np.arange(len(planes)), np.arange(n1), np.arange(n2), indexing="ij")
    total = np.zeros(len(points))
    for tet in setup["tetrahedra"]:
        vals = np.stack([f[i + o[0], (j + o[1]) % n1, (k + o[2]) % n2].reshape(-1, nb)
                         for o in tet], axis=2).reshape(-1, 4)
        total += tetrahedron.accumulate(vals, points, 1.0)
    return total[None, :]


def tetrahedron_dos_dask(
    model: ForceConstants,
    mesh: QMesh | Sequence[int],
    points: Any,
    *,
    unit: str = "THz",
    dipole: bool | None = None,
    planes_per_chunk: int | None = None,
    threads_per_worker: int | None = None,
    client: Client | None = None,
    solver: str = "auto",
) -> NDArray[np.float64]:
    """Tetrahedron-method density of states on a Γ-centred mesh, summed per slab.

    The mesh is cut into slabs of whole planes along its first axis; a task
    computes the frequencies of its planes and of the next one (a halo of
    one plane, computed twice), and sums the tetrahedra of the cells whose
    first corner lies in its planes. Only the (n_points,) sums travel. The
    result equals :func:`quorvel.properties.tetrahedron.mesh_dos` with ``symmetry=False``
    up to rounding.

    Parameters
    ----------
    model : ForceConstants
        The force constants.
    mesh : QMesh or tuple of 3 int
        The mesh, without shift.
    points : array_like
        (p,) frequencies in ``unit`` where the density is wanted, increasing.
    unit, dipole, solver
        As for :meth:`ForceConstants.phonons`.
    planes_per_chunk : int, optional
        Planes per task; default: about 20,000 q-points per task.
    threads_per_worker, client
        As for :func:`dos_dask`.

    Returns
    -------
    numpy.ndarray
        (p,) modes per ``unit`` per primitive cell.
    """
    from ..properties import tetrahedron

    dask, da = _require_dask()
    qmesh = tetrahedron.as_qmesh(mesh)
    pts, order = tetrahedron.check_points(points)
    n0, n1, n2 = qmesh.mesh
    if planes_per_chunk is None:
        step = max(1, CHUNK_SIZE // (n1 * n2))
    else:
        step = _check_chunk_size(planes_per_chunk)
    _phonon_options(model, False, False, threads_per_worker,
                    {"dipole": dipole, "unit": unit, "solver": solver})
    setup = {"points": pts, "unit": unit, "dipole": dipole, "threads": threads_per_worker,
             "solver": solver, "tetrahedra": tetrahedron.cell_tetrahedra(model.crystal.cell,
                                                                          qmesh.mesh)}
    planes = da.arange(n0, chunks=step, dtype=np.int64)
    n_chunks = len(planes.chunks[0])
    parts = planes.map_blocks(_tetra_block, _model_delayed(model), qmesh, setup, new_axis=1,
                              chunks=((1,) * n_chunks, (len(pts),)), dtype=np.float64,
                              meta=np.empty((0, len(pts))))
    total = parts.sum(axis=0)
    row = (np.asarray(client.compute(total).result()) if client is not None
           else np.asarray(dask.compute(total)[0]))
    out = np.empty(len(pts))
    out[order] = row / (6.0 * qmesh.n_points)
    return out


# -- quasi-harmonic properties -------------------------------------------------------------


def _volume_thermal(model: ForceConstants, qmesh: QMesh, temperatures: NDArray[np.float64],
                    options: dict[str, Any], phonon_options: dict[str, Any]) -> Any:
    """One volume's thermal properties, on the worker."""
    from ..properties.qha import thermal_of_volume

    threads = _worker_threads(phonon_options["threads"])
    return thermal_of_volume(_aligned(model), qmesh, temperatures, options,
                             dipole=phonon_options["dipole"], threads=threads,
                             solver=phonon_options["solver"])


def qha_dask(
    models: Sequence[ForceConstants],
    energies: ArrayLike,
    volumes: ArrayLike | None = None,
    *,
    mesh: QMesh | Sequence[int],
    eos: str = "vinet",
    temperatures: ArrayLike | None = None,
    pressure: float = 0.0,
    threads_per_worker: int | None = None,
    client: Client | None = None,
    **options: Any,
) -> Any:
    """Quasi-harmonic properties, one Dask task per volume.

    Parameters
    ----------
    models, energies, volumes, mesh, eos, temperatures, pressure
        As for :func:`quorvel.properties.qha.qha`.
    threads_per_worker : int, optional
        Threads of each volume's calculation (default: the worker's).
    client : distributed.Client, optional
        Where to run (default: the current Dask scheduler).
    **options
        ``shift``, ``cutoff_frequency``, ``exclude_gamma_acoustic``,
        ``symmetry``, ``dipole``, ``solver``, ``constants``, as for
        :func:`quorvel.properties.thermal.thermal_properties`.

    Returns
    -------
    quorvel.properties.qha.QHAResult
    """
    from ..properties import eos as _eos
    from ..properties import qha as _qha
    from ..properties.thermal import CODATA_CONSTANTS

    allowed = {"shift", "cutoff_frequency", "exclude_gamma_acoustic", "symmetry", "dipole",
               "solver", "constants"}
    unknown = sorted(set(options) - allowed)
    if unknown:
        raise TypeError(f"qha_dask got unexpected keyword argument(s): {', '.join(unknown)}")
    dask, _ = _require_dask()
    v = _qha.model_volumes(models, volumes)
    v, e = _qha.check_inputs(v, energies, len(models))
    _eos.check_eos(eos)
    t, qmesh, checked = _qha.thermal_options(
        temperatures, mesh, options.get("shift"), options.get("cutoff_frequency", 0.0),
        options.get("exclude_gamma_acoustic", True), options.get("symmetry", True),
        options.get("constants", CODATA_CONSTANTS))
    phonon_options = {"dipole": options.get("dipole"), "solver": options.get("solver", "auto"),
                      "threads": threads_per_worker}
    tasks = [dask.delayed(_volume_thermal, pure=False)(m, qmesh, t, checked, phonon_options)
             for m in models]
    results = (client.gather(client.compute(tasks)) if client is not None
               else list(dask.compute(*tasks)))
    return _qha.fit_qha(v, e, results, eos=eos, pressure=pressure)
