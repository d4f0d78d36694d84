"""Density of states by the linear tetrahedron method on a Γ-centred mesh.

Each cell of the mesh (a parallelepiped spanned by one step along each
reciprocal axis) is cut into six tetrahedra along its shortest main
diagonal (the shortest of the four in Cartesian reciprocal space), and the
frequencies of each band are interpolated linearly inside each tetrahedron.
The density of states of one tetrahedron whose sorted vertex frequencies
are ν₀ ≤ ν₁ ≤ ν₂ ≤ ν₃ is, with f_nm = (ν − ν_m)/(ν_n − ν_m),

    g(ν) = 3 f₁₀ f₂₀ / (ν₃ − ν₀)                       ν₀ ≤ ν < ν₁
    g(ν) = 3 (f₁₂ f₂₀ + f₂₁ f₁₃) / (ν₃ − ν₀)           ν₁ ≤ ν < ν₂
    g(ν) = 3 f₁₃ f₂₃ / (ν₃ − ν₀)                       ν₂ ≤ ν < ν₃

and zero elsewhere; the total is (1/6N) Σ over the 6N tetrahedra of the
mesh's N cells and over the bands: modes per unit of frequency per
primitive cell, integrating to 3N_atoms. This is phonopy's linear
tetrahedron method, with its choice of the main diagonal, its integration
weights (the share I_v(ν) of each vertex v, used for projected densities,
where a mode at a vertex contributes I_v g) and its guard against
vanishing differences (f_nm = 0 when |ν_n − ν_m| < 1e-10); not Blöchl's
corrected weights.

With ``symmetry`` (the default) the phonons are computed at one point of
each star of the point group and unfolded to the whole mesh (every point
reads its star's frequencies), and every tetrahedron of the whole mesh is
integrated: the result is the whole-mesh one to rounding on any lattice,
whether or not the cut along one diagonal respects the point group. (Summing
only the 24 tetrahedra around each star's representative, weighted by the
star's size, is exact only when it does; on body-centred tetragonal,
hexagonal or lower lattices it is off by several per cent of the maximum.)

Projected densities (per atom, :mod:`quorvel.properties.projected`) are
computed at one of each pair q, −q and unfolded to the whole mesh the same
way; each chunk of q-points gives its per-atom weights |e|², and the
eigenvectors of the whole mesh are never held at once.

The sums run in the extension module (``quorvel._quorvel.tetrahedron_dos``,
parallel, the same bits for any thread count) when it is built; the NumPy
kernel here (``kernel="numpy"``) is its reference and gives the same
numbers to rounding.
"""

from __future__ import annotations

from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ..core.checks import check_flag, thread_count

if TYPE_CHECKING:  # pragma: no cover
    from ..core.module_tables import PhononModel
    from ..sampling.mesh import QMesh

__all__ = [
    "cell_tetrahedra",
    "default_points",
    "main_diagonal",
    "mesh_dos",
    "point_tetrahedra",
    "tetrahedron_dos",
]

#: Differences of vertex frequencies below this count as zero (phonopy's guard).
EPSILON = 1e-10

#: (entry, sampling point) pairs evaluated at once.
_PAIRS = 1 << 20

#: Threads of the NumPy kernel: beyond this they gain nothing, as much of each pass
#: holds the interpreter lock.
MAX_THREADS = 4

#: Corners of a mesh cell: bit 0 → axis 1, bit 1 → axis 2, bit 2 → axis 3.
_CORNERS = np.array([[i & 1, (i >> 1) & 1, (i >> 2) & 1] for i in range(8)], dtype=np.int64)

#: For each main diagonal (0–7, 1–6, 2–5, 3–4), the pairs of corners that close its six tetrahedra.
_SIX = {
    0: ((1, 3), (1, 5), (2, 3), (2, 6), (4, 5), (4, 6)),
    1: ((0, 2), (0, 4), (2, 3), (3, 7), (4, 5), (5, 7)),
    2: ((0, 1), (0, 4), (1, 3), (3, 7), (4, 6), (6, 7)),
    3: ((0, 1), (0, 2), (1, 5), (2, 6), (5, 7), (6, 7)),
}
_ENDS = {0: (0, 7), 1: (1, 6), 2: (2, 5), 3: (3, 4)}


def main_diagonal(cell: ArrayLike, mesh: Sequence[int]) -> int:
    """Which main diagonal of a mesh cell is shortest: 0 (a+b+c), 1 (−a+b+c), 2 (a−b+c), 3 (a+b−c).

    ``a, b, c`` are the mesh steps b_i / n_i in Cartesian reciprocal space;
    the first of equally short diagonals is taken.
    """
    steps = np.linalg.inv(np.asarray(cell, dtype=float)).T / np.asarray(mesh, dtype=float)[:, None]
    a, b, c = steps
    lengths = [np.sum(v * v) for v in (a + b + c, -a + b + c, a - b + c, a + b - c)]
    return int(np.argmin(lengths))


def _six(diagonal: int) -> NDArray[np.int64]:
    lo, hi = _ENDS[diagonal]
    return np.sort(np.array([[lo, hi, p, q] for p, q in _SIX[diagonal]]), axis=1)


def cell_tetrahedra(cell: ArrayLike, mesh: Sequence[int]) -> NDArray[np.int64]:
    """(6, 4, 3): mesh steps from a cell's first corner to the vertices of its six tetrahedra."""
    return _CORNERS[_six(main_diagonal(cell, mesh))]


def point_tetrahedra(cell: ArrayLike, mesh: Sequence[int]
                     ) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """The 24 tetrahedra that share a mesh point (in phonopy's order).

    Returns
    -------
    steps : numpy.ndarray
        (24, 4, 3) mesh steps from the point to each vertex.
    central : numpy.ndarray
        (24,) which of the four vertices is the point itself.
    """
    six = _six(main_diagonal(cell, mesh))
    steps, central = [], []
    for corner in range(8):
        for tetra in six:
            if corner in tetra:
                steps.append(_CORNERS[tetra] - _CORNERS[corner])
                central.append(int(np.flatnonzero(tetra == corner)[0]))
    return np.array(steps), np.array(central)


def default_points(frequencies: ArrayLike, count: int = 201) -> NDArray[np.float64]:
    """phonopy's default sampling: ``count`` points from min − 10 % to max + 10 % of the range."""
    f = np.asarray(frequencies, dtype=float)
    lo, hi = float(f.min()), float(f.max())
    pad = (hi - lo) / 10.0 if hi > lo else 1.0
    return np.linspace(lo - pad, hi + pad, int(count))


def _ratio(num: NDArray[np.float64], den: NDArray[np.float64]) -> NDArray[np.float64]:
    """num / den, and 0 where |den| < EPSILON."""
    with np.errstate(divide="ignore", invalid="ignore"):
        out = num / den
    small = np.abs(den) < EPSILON
    if small.any():
        out[small] = 0.0
    return out


def _weights(v: NDArray[np.float64], w: NDArray[np.float64], vertex: bool
             ) -> tuple[NDArray[np.float64], NDArray[np.float64] | None]:
    """g(ν) and, if ``vertex``, the shares I_v(ν) (n, 4), for sorted vertices v (n, 4) at ν w."""
    v0, v1, v2, v3 = v[:, 0], v[:, 1], v[:, 2], v[:, 3]

    def f(n: NDArray[np.float64], m: NDArray[np.float64]) -> NDArray[np.float64]:
        return _ratio(w - m, n - m)

    span = v3 - v0
    b1, b3 = w < v1, w >= v2
    f10, f20, f30 = f(v1, v0), f(v2, v0), f(v3, v0)
    f13, f23 = f(v1, v3), f(v2, v3)
    f12, f21 = f(v1, v2), f(v2, v1)
    den2 = f12 * f20 + f21 * f13
    g = np.where(b1, f10 * f20, np.where(b3, f13 * f23, den2))
    g = 3.0 * _ratio(g, span)
    if not vertex:
        return g, None
    f01, f02, f03 = 1.0 - f10, 1.0 - f20, 1.0 - f30
    f31, f32 = 1.0 - f13, 1.0 - f23
    i = np.empty((len(w), 4))
    ok = den2 >= EPSILON
    safe = np.where(ok, den2, 1.0)
    i2 = np.stack([f03 + f02 * f20 * f12 / safe, f12 + f13 * f13 * f21 / safe,
                   f21 + f20 * f20 * f12 / safe, f30 + f31 * f13 * f21 / safe], axis=1)
    i2 = np.where(ok[:, None], i2, 0.0)
    i1 = np.stack([f01 + f02 + f03, f10, f20, f30], axis=1)
    i3 = np.stack([f03, f13, f23, f30 + f31 + f32], axis=1)
    i[:] = np.where(b1[:, None], i1, np.where(b3[:, None], i3, i2))
    return g, i / 3.0


def accumulate(values: NDArray[np.float64], points: NDArray[np.float64],
                weight: NDArray[np.float64] | float,
                projections: NDArray[np.float64] | None = None) -> NDArray[np.float64]:
    """Σ over tetrahedra of weight · g (or · Σ_v I_v p_v) at sorted ``points``.

    ``values`` (m, 4) vertex frequencies; ``projections`` (m, 4, k) per-vertex
    weights. Returns (p,) or (p, k).
    """
    order = np.argsort(values, axis=1, kind="stable")
    v = np.take_along_axis(values, order, axis=1)
    wt = np.broadcast_to(np.asarray(weight, dtype=float), (len(v),))
    if projections is not None:
        projections = np.take_along_axis(projections, order[:, :, None], axis=1)
    lo = np.searchsorted(points, v[:, 0], side="left")  # first point >= ν₀
    hi = np.searchsorted(points, v[:, 3], side="left")  # points below ν₃
    count = hi - lo
    width = 1 if projections is None else projections.shape[2]
    out = np.zeros((len(points), width))
    has = np.flatnonzero(count > 0)
    if len(has) == 0:
        return out[:, 0] if projections is None else out
    ends = np.cumsum(count[has])
    start = 0
    while start < len(has):
        # Entries whose pairs fit in one block (at least one entry).
        stop = max(start + 1, int(np.searchsorted(ends, (ends[start - 1] if start else 0)
                                                  + _PAIRS, side="right")))
        sel = has[start:stop]
        n = count[sel]
        entry = np.repeat(np.arange(len(sel)), n)
        first = np.cumsum(n) - n
        k = lo[sel][entry] + (np.arange(int(n.sum())) - first[entry])
        e = sel[entry]
        g, shares = _weights(v[e], points[k], projections is not None)
        g = g * wt[e]
        if projections is not None:
            contrib = np.einsum("pv,pvk->pk", shares, projections[e]) * g[:, None]
            for c in range(width):
                out[:, c] += np.bincount(k, weights=contrib[:, c], minlength=len(points))
        else:
            out[:, 0] += np.bincount(k, weights=g, minlength=len(points))
        start = stop
    return out[:, 0] if projections is None else out


def check_points(points: ArrayLike) -> tuple[NDArray[np.float64], NDArray[np.intp]]:
    p = np.asarray(points, dtype=float)
    if p.ndim != 1 or len(p) < 1 or not np.all(np.isfinite(p)):
        raise ValueError("points must be a non-empty 1-D array of finite frequencies")
    order = np.argsort(p, kind="stable")
    return p[order], order


def _grid_index(mesh: Sequence[int], steps: NDArray[np.int64],
                base: NDArray[np.int64]) -> NDArray[np.int64]:
    """C-order indices of the points ``base`` (flat) moved by ``steps`` (3,), periodically."""
    n = tuple(int(x) for x in mesh)
    a = np.unravel_index(base, n)
    return np.ravel_multi_index(tuple((a[i] + int(steps[i])) % n[i] for i in range(3)), n)


def _pool_map(func: Any, tasks: list[Any], threads: int | None) -> list[Any]:
    n = thread_count(threads, min(len(tasks), MAX_THREADS))
    if n > 1:
        with ThreadPoolExecutor(n) as pool:
            return list(pool.map(func, tasks))
    return [func(t) for t in tasks]


def tetrahedron_dos(
    frequencies: ArrayLike,
    cell: ArrayLike,
    mesh: Sequence[int],
    points: ArrayLike,
    *,
    projections: ArrayLike | None = None,
    rows: ArrayLike | None = None,
    threads: int | None = None,
    kernel: str = "auto",
) -> NDArray[np.float64]:
    """Tetrahedron-method density of states from frequencies on a whole mesh.

    Parameters
    ----------
    frequencies : array_like
        (n_points, n_bands) frequencies at every point of the mesh, C order
        (last axis fastest), as ``QMesh(mesh).points(range(n))``; with
        ``rows``, (n_rows, n_bands) rows that the mesh points read.
    cell : array_like
        (3, 3) lattice vectors as rows, Å (chooses the diagonal).
    mesh : tuple of 3 int
        The mesh.
    points : array_like
        (p,) frequencies at which the density is wanted, same unit.
    projections : array_like, optional
        (n_points, n_bands, k) weights of each mode (e.g. |e_j|² per atom j),
        or (n_rows, n_bands, k) with ``rows``; the result then has one
        column per weight.
    rows : array_like, optional
        (n_points,) integers: mesh point i has the frequencies (and weights)
        of row ``rows[i]``, e.g. its star's representative (the ``star`` of
        :func:`quorvel.sampling.mesh_symmetry.irreducible_mesh`). Every
        tetrahedron of the whole mesh is integrated either way.
    threads : int, optional
        Threads of the evaluation (default: every core available).
    kernel : {"auto", "compiled", "numpy"}
        The compiled kernel of the extension module (``"auto"``: when it is
        available) or the NumPy one; both give the same numbers to rounding.

    Returns
    -------
    numpy.ndarray
        (p,) or (p, k): modes per unit frequency per primitive cell.
    """
    compiled = _kernel_module(kernel)
    f = np.asarray(frequencies, dtype=float)
    n_points = int(np.prod(mesh))
    row_map = None
    if rows is not None:
        row_map = np.asarray(rows)
        if (row_map.shape != (n_points,) or not np.issubdtype(row_map.dtype, np.integer)
                or f.ndim != 2 or (n_points and (row_map.min() < 0
                                                 or row_map.max() >= len(f)))):
            raise ValueError(f"rows must be ({n_points},) integers indexing the "
                             f"{len(f) if f.ndim else 0} rows of frequencies for mesh "
                             f"{tuple(mesh)}")
    elif f.ndim != 2 or len(f) != n_points:
        raise ValueError(f"frequencies must have shape ({n_points}, n_bands) for mesh "
                         f"{tuple(mesh)}, got {f.shape}")
    if not np.all(np.isfinite(f)):
        raise ValueError("frequencies must be finite")
    p, order = check_points(points)
    proj = None
    if projections is not None:
        proj = np.asarray(projections, dtype=float)
        if proj.ndim != 3 or proj.shape[:2] != f.shape:
            raise ValueError(f"projections must have shape ({f.shape[0]}, {f.shape[1]}, k), "
                             f"got {proj.shape}")
    if compiled is not None:
        total = _compiled_sums(compiled, f, row_map, cell, mesh, p, proj, threads)
    else:
        if row_map is not None:
            f = f[row_map]
            proj = None if proj is None else proj[row_map]
        total = _numpy_sums(f, cell, mesh, p, proj, threads)
    out = np.empty_like(total)
    out[order] = total
    return out


#: Kernels of :func:`tetrahedron_dos`.
KERNELS = ("auto", "compiled", "numpy")


def _kernel_module(kernel: str) -> Any:
    """The extension module for the compiled kernel, or None for the NumPy one."""
    if not isinstance(kernel, str) or kernel not in KERNELS:
        raise ValueError(f"kernel must be one of {', '.join(map(repr, KERNELS))}, "
                         f"got {kernel!r}")
    if kernel == "numpy":
        return None
    try:
        from .. import _quorvel
    except ModuleNotFoundError:  # pragma: no cover - depends on the build
        _quorvel = None
    if _quorvel is None or not hasattr(_quorvel, "tetrahedron_dos"):  # pragma: no cover
        if kernel == "compiled":
            raise ImportError("the compiled tetrahedron kernel (quorvel._quorvel) is not "
                              "available; install quorvel from source to build it")
        return None
    return _quorvel


def _compiled_sums(module: Any, frequencies: NDArray[np.float64], rows: NDArray[np.int64] | None,
                   cell: ArrayLike, mesh: Sequence[int], points: NDArray[np.float64],
                   projections: NDArray[np.float64] | None,
                   threads: int | None) -> NDArray[np.float64]:
    """The density at sorted ``points`` by the extension module, over every tetrahedron
    of the mesh; mesh point i's frequencies (and projections) are row ``rows[i]``
    (row i without ``rows``)."""
    tetra = np.ascontiguousarray(cell_tetrahedra(cell, mesh), dtype=np.int64)
    n_points = int(np.prod(mesh))
    if projections is not None:
        projections = np.ascontiguousarray(projections, dtype=float)
        out = np.empty((len(points), projections.shape[2]))
    else:
        out = np.empty(len(points))
    module.tetrahedron_dos(
        np.ascontiguousarray(frequencies, dtype=float),
        None if rows is None else np.ascontiguousarray(rows, dtype=np.int64),
        np.asarray(mesh, dtype=np.int64), tetra, np.ascontiguousarray(points, dtype=float),
        projections, None, None, out, thread_count(threads, 1 << 20))
    out *= 1.0 / (len(tetra) * n_points)
    return out


def _numpy_sums(f: NDArray[np.float64], cell: ArrayLike, mesh: Sequence[int],
                p: NDArray[np.float64], proj: NDArray[np.float64] | None,
                threads: int | None) -> NDArray[np.float64]:
    """The density at sorted points ``p`` by NumPy (the reference of the compiled kernel)."""
    n_points = int(np.prod(mesh))
    tetra = cell_tetrahedra(cell, mesh)
    base = np.arange(n_points, dtype=np.int64)
    # Split the cells into slabs so that threads share the work.
    slabs = np.array_split(base, max(1, min(64, n_points // 4096)))
    tasks = [(t, s) for t in range(6) for s in slabs if len(s)]

    def run(task: tuple[int, NDArray[np.int64]]) -> NDArray[np.float64]:
        t, cells = task
        idx = np.stack([_grid_index(mesh, tetra[t, v], cells) for v in range(4)], axis=1)
        vals = f[idx].transpose(0, 2, 1).reshape(-1, 4)  # (cells·bands, 4)
        pr = None
        if proj is not None:
            pr = proj[idx].transpose(0, 2, 1, 3).reshape(-1, 4, proj.shape[2])
        return accumulate(vals, p, 1.0, projections=pr)

    parts = _pool_map(run, tasks, threads)
    return np.sum(parts, axis=0) * (1.0 / (6.0 * n_points))


def as_qmesh(mesh: QMesh | Sequence[int]) -> QMesh:
    from ..sampling.mesh import QMesh

    qmesh = mesh if isinstance(mesh, QMesh) else QMesh(tuple(mesh))  # type: ignore[arg-type]
    if any(s != 0 for s in qmesh.shift):
        raise ValueError("the tetrahedron method here needs a Γ-centred mesh (no shift)")
    return qmesh


def pair_rows(qmesh: QMesh) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """One of each pair q, −q of the mesh (``keep``, ascending) and each point's row in it."""
    n = qmesh.mesh
    flat = np.arange(qmesh.n_points, dtype=np.int64)
    partner = np.zeros(qmesh.n_points, dtype=np.int64)
    stride = 1
    for axis in (2, 1, 0):
        i = (flat // stride) % n[axis]
        partner += ((-i) % n[axis]) * stride
        stride *= n[axis]
    del flat
    keep = np.flatnonzero(np.arange(qmesh.n_points) <= partner)
    row = np.empty(qmesh.n_points, dtype=np.int64)
    row[keep] = np.arange(len(keep))
    row[partner[keep]] = np.arange(len(keep))
    return keep, row


def mesh_memory(n_points: int, n_atoms: int, *, projected: bool, symmetry: bool) -> int:
    """Estimated peak bytes of :func:`mesh_modes` and the sums after it on a mesh of
    ``n_points`` points for a crystal of ``n_atoms`` atoms."""
    from ..core.memory import mesh_run_memory

    if projected or not symmetry:
        # partner, keep, row (int64) and their temporaries; the computed half, and its
        # |e|² per atom
        return mesh_run_memory(n_points, n_points // 2 + 1, n_atoms, index=48,
                               per_row=24 * n_atoms * n_atoms if projected else 0,
                               eigenvector_chunk=projected)
    # the reduction's labels, images and copies, and star (int64), measured at about
    # 85 bytes a point; the stars are at least one point in 48
    return mesh_run_memory(n_points, n_points // 48 + 1, n_atoms, index=96)


def check_mesh_memory(qmesh: QMesh, n_atoms: int, *, projected: bool, symmetry: bool,
                      what: str = "the tetrahedron DOS") -> None:
    """Refuse (:class:`quorvel.core.memory.RunTooLargeError`) a run that cannot fit."""
    from ..core.memory import check_memory

    need = mesh_memory(qmesh.n_points, n_atoms, projected=projected, symmetry=symmetry)
    mesh = " x ".join(map(str, qmesh.mesh))
    lower = "a smaller mesh lowers it"
    if projected:
        what = "the projected " + what.removeprefix("the ")
    elif not symmetry:
        lower = "a smaller mesh or the symmetry reduction (no --no-symmetry) lowers it"
    check_memory(need, f"{what} on mesh {mesh}", lower)


def mesh_modes(model: PhononModel, qmesh: QMesh, *, projected: bool, symmetry: bool = True,
               unit: str = "THz", dipole: bool | None = None, threads: int | None = None,
               solver: str = "auto", phonons: Any = None
               ) -> tuple[NDArray[np.float64], NDArray[np.float64] | None, NDArray[np.int64]]:
    """The mesh's frequencies as rows and the row of each mesh point.

    Without ``projected`` and with ``symmetry``, the rows are one point of each star
    of the point group; otherwise one of each pair q, −q (ν(−q) = ν(q), and
    |e(−q)|² = |e(q)|² per atom). With ``projected``, the per-atom weights |e|²
    (n_rows, 3N, N), averaged over degenerate modes, are computed chunk by chunk
    (about :data:`quorvel.core.memory.EIGENVECTOR_CHUNK` eigenvector entries at
    once).

    ``phonons(q, eigenvectors)``, if given, computes the modes in ``unit``
    instead of ``model.phonons`` (the command line passes its progress bar); it
    is called once per chunk.

    Returns
    -------
    frequencies : numpy.ndarray
        (n_rows, 3N).
    projections : numpy.ndarray or None
        (n_rows, 3N, N) with ``projected``.
    rows : numpy.ndarray
        (n_points,) the row of each mesh point.
    """
    if phonons is None:
        def phonons(q: NDArray[np.float64], eigenvectors: bool) -> Any:
            return model.phonons(q, eigenvectors=eigenvectors, unit=unit, dipole=dipole,
                                 threads=threads, solver=solver)

    if not projected and symmetry:
        from ..sampling.mesh_symmetry import irreducible_mesh

        ir, _, star = irreducible_mesh(model.crystal, qmesh.mesh)
        return phonons(qmesh.points(ir), False).frequencies, None, star
    keep, row = pair_rows(qmesh)
    if not projected:
        return phonons(qmesh.points(keep), False).frequencies, None, row
    from ..core.memory import EIGENVECTOR_CHUNK
    from .projected import mode_projections

    n_atoms = len(model.crystal.symbols)
    nb = 3 * n_atoms
    step = max(1, EIGENVECTOR_CHUNK // (nb * nb))
    freqs = np.empty((len(keep), nb))
    proj = np.empty((len(keep), nb, n_atoms))
    for start in range(0, len(keep), step):
        part = slice(start, start + step)
        modes = phonons(qmesh.points(keep[part]), True)
        freqs[part] = modes.frequencies
        proj[part] = mode_projections(modes.frequencies, modes.eigenvectors, unit)
        del modes
    return freqs, proj, row


def full_mesh_modes(model: PhononModel, qmesh: QMesh, *, eigenvectors: bool,
                    unit: str = "THz", dipole: bool | None = None, threads: int | None = None,
                    solver: str = "auto", phonons: Any = None
                    ) -> tuple[NDArray[np.float64], NDArray[np.float64] | None]:
    """Frequencies (n_points, 3N) on the whole mesh and, on request, |e|² per atom
    (n_points, 3N, N) averaged over degenerate modes, computed at one of each pair
    q, −q and copied to the other: :func:`mesh_modes` unfolded (for small meshes;
    the densities read :func:`mesh_modes`' rows directly).
    """
    freqs, proj, row = mesh_modes(model, qmesh, projected=eigenvectors, symmetry=False,
                                  unit=unit, dipole=dipole, threads=threads, solver=solver,
                                  phonons=phonons)
    return freqs[row], None if proj is None else proj[row]


def mesh_dos(
    model: PhononModel,
    mesh: QMesh | Sequence[int],
    points: ArrayLike | None = None,
    *,
    symmetry: bool = True,
    projected: bool = False,
    unit: str = "THz",
    dipole: bool | None = None,
    threads: int | None = None,
    solver: str = "auto",
) -> dict[str, Any]:
    """Tetrahedron-method density of states of a model on a Γ-centred mesh.

    Parameters
    ----------
    model : ForceConstants
        The force constants.
    mesh : tuple of 3 int or QMesh
        The mesh (no shift).
    points : array_like, optional
        Frequencies (in ``unit``) where the density is wanted; default
        :func:`default_points` of the frequencies (phonopy's 201 points).
    symmetry : bool
        Compute the phonons at one point of each star and unfold them to the
        whole mesh (default); the result is the same as without, to
        rounding. Projected densities use one of each pair q, −q either way.
    projected : bool
        Also give the density projected on each atom (|e|² of its three
        components); the projections sum to the total.
    unit : {"THz", "meV", "cm-1"}
        Frequency unit.
    dipole, threads, solver
        As for :meth:`ForceConstants.phonons`.

    Returns
    -------
    dict
        ``points`` (p,), ``dos`` (p,) in modes per ``unit`` per primitive
        cell, and with ``projected`` ``projected_dos`` (p, N), per atom.

    Raises
    ------
    quorvel.core.memory.RunTooLargeError
        Before any phonons are computed, when the run's estimated peak memory
        exceeds what the machine has.
    """
    from ..core.units import unit_name

    use_symmetry = bool(check_flag("symmetry", symmetry))
    want_projections = bool(check_flag("projected", projected))
    unit = unit_name(unit)
    qmesh = as_qmesh(mesh)
    if points is not None:
        check_points(points)
    check_mesh_memory(qmesh, len(model.crystal.symbols), projected=want_projections,
                      symmetry=use_symmetry)
    freqs, proj, rows = mesh_modes(model, qmesh, projected=want_projections,
                                   symmetry=use_symmetry, unit=unit, dipole=dipole,
                                   threads=threads, solver=solver)
    pts = default_points(freqs) if points is None else points
    dos = tetrahedron_dos(freqs, model.crystal.cell, qmesh.mesh, pts, projections=proj,
                          rows=rows, threads=threads)
    out = {"points": np.asarray(pts, dtype=float)}
    if want_projections:
        out.update(dos=dos.sum(axis=1), projected_dos=dos)
    else:
        out["dos"] = dos
    return out
