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

With ``symmetry`` (the default, as phonopy's default mesh), the sum runs
over one point of each star of the point group, weighted by the size of the
star: each point gets the weights of the 24 tetrahedra that share it,
(1/6) Σ I_v g, as phonopy computes them. Over the whole mesh this is the
same total; over one point per star it differs from the whole-mesh value
only where the cut along one diagonal does not respect the point group (on
the bundled fcc crystals they agree to rounding).

Projected densities (per atom, :mod:`quorvel.properties.projected`) always use the
full mesh, as phonopy's do.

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


def _vertex_columns(x: NDArray[np.float64], v: list[NDArray[np.float64]],
                    w: list[NDArray[np.float64]]) -> NDArray[np.float64]:
    """g · Σ_i w_i I_i at ν = x for sorted vertex columns v (v[0] ≤ … ≤ v[3], v[0] ≤ x < v[3])
    and per-vertex weights w (the same order). Every branch is evaluated on every pair and
    the right one picked: in its own branch each difference below is positive, and the
    values of the other branches (infinite or not) are discarded.
    """
    v0, v1, v2, v3 = v
    w0, w1, w2, w3 = w
    with np.errstate(divide="ignore", invalid="ignore"):
        a, b = x - v0, v3 - x
        f10, f20, f30 = a / (v1 - v0), a / (v2 - v0), a / (v3 - v0)
        f13, f23 = b / (v3 - v1), b / (v3 - v2)
        f12 = (v2 - x) / (v2 - v1)
        f21 = 1.0 - f12
        f03, f31 = 1.0 - f30, 1.0 - f13
        den = f12 * f20 + f21 * f13
        ok = den >= EPSILON
        safe = np.where(ok, den, 1.0)
        # 3 Σ w_i I_i in each branch (the shares of the module docstring, times 3).
        s1 = 3.0 * w0 + (w1 - w0) * f10 + (w2 - w0) * f20 + (w3 - w0) * f30
        s3 = 3.0 * w3 + (w0 - w3) * f03 + (w1 - w3) * f13 + (w2 - w3) * f23
        s2 = (w0 * f03 + w1 * f12 + w2 * f21 + w3 * f30) * den + (
            w0 * (1.0 - f20) * f20 * f12 + w1 * f13 * f13 * f21 + w2 * f20 * f20 * f12
            + w3 * f31 * f13 * f21) * (den / safe)
        s2 = np.where(ok, s2, 0.0)
        low, high = x < v1, x >= v2
        out = np.where(low, f10 * f20 * s1, np.where(high, f13 * f23 * s3, s2))
        return out / (v3 - v0)


def _accumulate_vertices(values: NDArray[np.float64], weights: NDArray[np.float64],
                         points: NDArray[np.float64]) -> NDArray[np.float64]:
    """Σ g · Σ_v weights_v I_v at sorted ``points`` for vertex values and weights (m, 4)."""
    # Sort each row's four values, weights alongside, by a five-exchange network
    # (vertices of equal frequency have equal shares: ties may go either way).
    v = [np.ascontiguousarray(values[:, i]) for i in range(4)]
    w = [np.ascontiguousarray(weights[:, i]) for i in range(4)]
    for i, j in ((0, 1), (2, 3), (0, 2), (1, 3), (1, 2)):
        swap = v[i] > v[j]
        v[i], v[j] = np.where(swap, v[j], v[i]), np.where(swap, v[i], v[j])
        w[i], w[j] = np.where(swap, w[j], w[i]), np.where(swap, w[i], w[j])
    lo = np.searchsorted(points, v[0], side="left")
    n = np.searchsorted(points, v[3], side="left") - lo
    small = len(points) <= np.iinfo(np.int16).max
    rows = np.argsort(-(n.astype(np.int16) if small else n), kind="stable")
    rows = rows[: int(np.count_nonzero(n > 0))]
    out = np.zeros(len(points))
    if len(rows) == 0:
        return out
    n, lo = n[rows], lo[rows]
    v = [a[rows] for a in v]
    w = [a[rows] for a in w]
    counts = np.searchsorted(-n, -np.arange(1, int(n[0]) + 1), side="right")  # n > j
    for j, c in enumerate(counts.tolist()):
        k = lo[:c] + j
        g = _vertex_columns(points[k], [a[:c] for a in v], [a[:c] for a in w])
        out += np.bincount(k, weights=g, minlength=len(points))
    return out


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


def _pool_size(threads: int | None) -> int:
    return thread_count(threads, MAX_THREADS)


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
    irreducible: tuple[NDArray[np.int64], NDArray[np.int64]] | None = None,
    threads: int | None = None,
    kernel: str = "auto",
) -> NDArray[np.float64]:
    """Tetrahedron-method density of states from frequencies on a whole mesh.

    Parameters
    ----------
    frequencies : array_like
        (n_points, n_bands) frequencies at every point of the mesh, C order
        (last axis fastest), as ``QMesh(mesh).points(range(n))``.
    cell : array_like
        (3, 3) lattice vectors as rows, Å (chooses the diagonal).
    mesh : tuple of 3 int
        The mesh.
    points : array_like
        (p,) frequencies at which the density is wanted, same unit.
    projections : array_like, optional
        (n_points, n_bands, k) weights of each mode (e.g. |e_j|² per atom j);
        the result then has one column per weight.
    irreducible : (indices, counts), optional
        Sum over these mesh points only (one per star), each weighted by its
        count and by the 24 tetrahedra around it; without projections.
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
    if f.ndim != 2 or len(f) != n_points:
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
        if irreducible is not None:
            raise ValueError("projected densities need the whole mesh, not irreducible points")
    if irreducible is not None:
        ir, counts = (np.asarray(a) for a in irreducible)
        if (ir.ndim != 1 or counts.shape != ir.shape or not np.issubdtype(ir.dtype, np.integer)
                or (len(ir) and (ir.min() < 0 or ir.max() >= n_points))
                or np.any(counts < 0) or counts.sum() != n_points):
            raise ValueError("irreducible must be (indices, counts): mesh point indices and "
                             f"star sizes that add up to the {n_points} points of the mesh")
        irreducible = (ir, counts)
    if compiled is not None:
        total = _compiled_sums(compiled, f, None, cell, mesh, p, proj, irreducible, threads)
    else:
        total = _numpy_sums(f, cell, mesh, p, proj, irreducible, threads)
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
                   irreducible: tuple[NDArray[np.int64], NDArray[np.int64]] | None,
                   threads: int | None) -> NDArray[np.float64]:
    """The density at sorted ``points`` by the extension module; mesh point i's
    frequencies are row ``rows[i]`` of ``frequencies`` (row i without ``rows``)."""
    tetra = np.ascontiguousarray(cell_tetrahedra(cell, mesh), dtype=np.int64)
    n_points = int(np.prod(mesh))
    centres = weights = None
    if irreducible is not None:
        centres = np.ascontiguousarray(irreducible[0], dtype=np.int64)
        weights = np.ascontiguousarray(irreducible[1], dtype=float)
    if projections is not None:
        projections = np.ascontiguousarray(projections, dtype=float)
        out = np.empty((len(points), projections.shape[2]))
    else:
        out = np.empty(len(points))
    module.tetrahedron_dos(
        np.ascontiguousarray(frequencies, dtype=float),
        None if rows is None else np.ascontiguousarray(rows, dtype=np.int64),
        np.asarray(mesh, dtype=np.int64), tetra, np.ascontiguousarray(points, dtype=float),
        projections, centres, weights, out, thread_count(threads, 1 << 20))
    out *= 1.0 / (len(tetra) * n_points)
    return out


def _numpy_sums(f: NDArray[np.float64], cell: ArrayLike, mesh: Sequence[int],
                p: NDArray[np.float64], proj: NDArray[np.float64] | None,
                irreducible: tuple[NDArray[np.int64], NDArray[np.int64]] | None,
                threads: int | None) -> NDArray[np.float64]:
    """The density at sorted points ``p`` by NumPy (the reference of the compiled kernel)."""
    n_points = int(np.prod(mesh))
    nb = f.shape[1]
    if irreducible is None:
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

    else:
        ir, counts = irreducible
        # Σ over the stars of count · (1/6) Σ_{24 tetrahedra t ∋ p} I_p(t) g_t is
        # (1/6) Σ over the distinct tetrahedra touching a representative p of
        # g_t Σ_v W_v I_v(t), with W_v = count at representatives and 0 elsewhere:
        # each tetrahedron once, with all its representatives' shares.
        six = _six(main_diagonal(cell, mesh))
        keys = []
        for corner in range(8):
            for t, tetra in enumerate(six):
                if corner in tetra:
                    keys.append(_grid_index(mesh, -_CORNERS[corner], ir) * 6 + t)
        keys = np.unique(np.concatenate(keys))
        rep = np.zeros(n_points)
        rep[ir] = counts
        n_tasks = max(1, min(_pool_size(threads), len(keys) // 65536))
        tasks = [part for part in np.array_split(keys, n_tasks) if len(part)]

        def run(part: NDArray[np.int64]) -> NDArray[np.float64]:
            cells, kinds = part // 6, part % 6
            idx = np.empty((len(part), 4), dtype=np.int64)
            for t in range(6):
                sel = np.flatnonzero(kinds == t)
                for v in range(4):
                    idx[sel, v] = _grid_index(mesh, _CORNERS[six[t, v]], cells[sel])
            vals = f[idx].transpose(0, 2, 1).reshape(-1, 4)  # (tetrahedra·bands, 4)
            wts = np.repeat(rep[idx], nb, axis=0)
            return _accumulate_vertices(vals, wts, p)

    parts = _pool_map(run, tasks, threads)
    return np.sum(parts, axis=0) * (1.0 / (6.0 * n_points))


def as_qmesh(mesh: QMesh | Sequence[int]) -> QMesh:
    from ..sampling.mesh import QMesh

    qmesh = mesh if isinstance(mesh, QMesh) else QMesh(tuple(mesh))  # type: ignore[arg-type]
    if any(s != 0 for s in qmesh.shift):
        raise ValueError("the tetrahedron method here needs a Γ-centred mesh (no shift)")
    return qmesh


def full_mesh_modes(model: PhononModel, qmesh: QMesh, *, eigenvectors: bool,
                    unit: str = "THz", dipole: bool | None = None, threads: int | None = None,
                    solver: str = "auto", phonons: Any = None
                    ) -> tuple[NDArray[np.float64], NDArray[np.float64] | None]:
    """Frequencies (n_points, 3N) on the whole mesh and, on request, |e|² per atom
    (n_points, 3N, N) averaged over degenerate modes, computed at one of each pair
    q, −q and copied to the other (ν(−q) = ν(q), e(−q) = e(q)*).

    ``phonons(q, eigenvectors)``, if given, computes the modes in ``unit``
    instead of ``model.phonons`` (the command line passes its progress bar).
    """
    flat = np.arange(qmesh.n_points, dtype=np.int64)
    n = np.asarray(qmesh.mesh)
    grid = np.stack(np.unravel_index(flat, qmesh.mesh), axis=0)
    partner = np.ravel_multi_index((-grid) % n[:, None], qmesh.mesh)
    keep = np.flatnonzero(flat <= partner)
    if phonons is None:
        modes = model.phonons(qmesh.points(keep), eigenvectors=eigenvectors, unit=unit,
                              dipole=dipole, threads=threads, solver=solver)
    else:
        modes = phonons(qmesh.points(keep), eigenvectors)
    row = np.empty(qmesh.n_points, dtype=np.int64)
    row[keep] = np.arange(len(keep))
    row[partner[keep]] = np.arange(len(keep))
    freqs = modes.frequencies[row]
    proj = None
    if eigenvectors:
        from .projected import mode_projections

        proj = mode_projections(modes.frequencies, modes.eigenvectors, unit)[row]
    return freqs, proj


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
        Compute one point of each star and weigh it as phonopy does
        (default); ignored with ``projected``, which needs the whole mesh.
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
    """
    from ..core.units import unit_name

    use_symmetry = bool(check_flag("symmetry", symmetry))
    want_projections = bool(check_flag("projected", projected))
    unit = unit_name(unit)
    qmesh = as_qmesh(mesh)
    cell = model.crystal.cell
    if want_projections or not use_symmetry:
        freqs, proj = full_mesh_modes(model, qmesh, eigenvectors=want_projections, unit=unit,
                                      dipole=dipole, threads=threads, solver=solver)
        pts = default_points(freqs) if points is None else points
        if want_projections:
            pdos = tetrahedron_dos(freqs, cell, qmesh.mesh, pts, projections=proj,
                                   threads=threads)
            return {"points": np.asarray(pts, dtype=float), "dos": pdos.sum(axis=1),
                    "projected_dos": pdos}
        return {"points": np.asarray(pts, dtype=float),
                "dos": tetrahedron_dos(freqs, cell, qmesh.mesh, pts, threads=threads)}
    from ..sampling.mesh_symmetry import irreducible_mesh

    ir, counts, star = irreducible_mesh(model.crystal, qmesh.mesh)
    modes = model.phonons(qmesh.points(ir), eigenvectors=False, unit=unit, dipole=dipole,
                          threads=threads, solver=solver)
    pts = default_points(modes.frequencies) if points is None else points
    compiled = _kernel_module("auto")
    if compiled is None:  # pragma: no cover - depends on the build
        dos = tetrahedron_dos(modes.frequencies[star], cell, qmesh.mesh, pts,
                              irreducible=(ir, counts), threads=threads)
    else:
        # The module reads each mesh point's frequencies through its star.
        p, order = check_points(pts)
        dos = np.empty(len(p))
        dos[order] = _compiled_sums(compiled, modes.frequencies, star, cell, qmesh.mesh, p,
                                    None, (ir, counts), threads)
    return {"points": np.asarray(pts, dtype=float), "dos": dos}
