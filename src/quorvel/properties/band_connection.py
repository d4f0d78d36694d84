"""Band connection: the branches of a band path followed by eigenvector overlap.

By default the modes at each q-point are sorted by frequency, so two branches
that cross swap their places in the table and a plot shows two touching
curves. :func:`connect_bands` instead orders the modes at each point so that
column b follows one branch: the mode at the next point that is most like
branch b's mode at the last one, |⟨e_b(q_k)|e_m(q_k+1)⟩|².

How a step is made (the modes at q_k+1 are grouped in degenerate sets,
frequencies closer than ``degeneracy_tol``):

1. Branches go to sets by the largest total weight Σ_b Σ_{m∈S(b)}
   |⟨e_b|e_m⟩|², each set taking as many branches as it has modes (an
   optimal assignment, :func:`scipy.optimize.linear_sum_assignment`, not a
   greedy choice). Within a degenerate set the eigenvectors are any basis
   of the subspace, and only the weight in the whole subspace is
   meaningful.
2. Within a set the branches take its modes by the same optimal assignment
   on the single overlaps.
3. At a degenerate set the branch vectors carried to the next step are the
   rotation of the set's eigenvectors that lies closest to the branches'
   previous vectors (orthogonal Procrustes), so a branch keeps its
   character through a point where it touches another.

Each run of the path starts from the frequency order at its first point; a
segment that starts where the previous one ended (same q) continues its
branches, one that starts elsewhere (a break, ``|`` in a path) starts
afresh.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

if TYPE_CHECKING:  # pragma: no cover
    from ..core.module_tables import PhononModel
    from ..engine.modes import PhononModes
    from ..sampling.bandpath import BandPath

__all__ = ["DEGENERACY_TOL", "band_structure", "connect_bands", "connect_modes",
           "degenerate_sets", "runs_of_segments"]

#: Frequencies closer than this (THz for the functions taking modes, else in the
#: frequencies' unit) form a degenerate set.
DEGENERACY_TOL = 1e-4


def degenerate_sets(frequencies: NDArray[np.float64], tol: float = DEGENERACY_TOL
                    ) -> list[NDArray[np.int64]]:
    """Indices of the sets of equal frequencies at one q-point.

    ``frequencies`` (ascending or not) are sorted, and a set ends where the
    gap to the next value reaches ``tol``.
    """
    order = np.argsort(frequencies, kind="stable")
    gaps = np.diff(frequencies[order])
    bounds = np.flatnonzero(gaps >= tol) + 1
    return [np.sort(part) for part in np.split(order, bounds)]


def runs_of_segments(qpts: NDArray[np.float64], segments: Sequence[slice]) -> list[list[slice]]:
    """Group consecutive segments that join (one ends at the q where the next starts)."""
    runs: list[list[slice]] = []
    for seg in segments:
        if runs:
            last = runs[-1][-1]
            if np.allclose(qpts[last.stop - 1], qpts[seg.start], rtol=0.0, atol=1e-12):
                runs[-1].append(seg)
                continue
        runs.append([seg])
    return runs


def _procrustes(sub: NDArray[np.complex128], target: NDArray[np.complex128]
                ) -> NDArray[np.complex128]:
    """Rows spanning the same space as ``sub`` (orthonormal rows) closest to ``target``.

    Returns ``U @ sub`` with ``U`` the unitary matrix that minimises
    ``|U @ sub - target|`` (polar factor of ``target @ sub^H``).
    """
    left, _, right = np.linalg.svd(target @ sub.conj().T)
    return (left @ right) @ sub


def _step(prev: NDArray[np.complex128], vecs: NDArray[np.complex128],
          freqs: NDArray[np.float64], tol: float
          ) -> tuple[NDArray[np.int64], NDArray[np.complex128]]:
    """Mode of the next point for each branch, and the branches' vectors carried on.

    ``prev`` (n_branch, n) holds the branches' vectors as rows, ``vecs`` (n, n)
    the next point's eigenvectors as rows and ``freqs`` their frequencies.
    """
    from scipy.optimize import linear_sum_assignment

    n = len(freqs)
    weight = np.abs(prev.conj() @ vecs.T) ** 2  # [branch, mode]
    sets = degenerate_sets(freqs, tol)
    if len(sets) == n:  # nothing degenerate: one assignment on the single overlaps
        _, cols = linear_sum_assignment(weight, maximize=True)
        return cols.astype(np.int64), vecs[cols]
    # Columns repeated once per mode of a set, each holding the set's total weight
    set_of_col = np.concatenate([np.full(len(s), k) for k, s in enumerate(sets)])
    totals = np.stack([weight[:, s].sum(axis=1) for s in sets], axis=1)  # [branch, set]
    _, cols = linear_sum_assignment(totals[:, set_of_col], maximize=True)
    branch_set = set_of_col[cols]
    mode = np.empty(n, dtype=np.int64)
    carried = np.empty_like(prev)
    for k, members in enumerate(sets):
        branches = np.flatnonzero(branch_set == k)
        if len(members) == 1:
            mode[branches] = members
            carried[branches] = vecs[members]
            continue
        _, inner = linear_sum_assignment(weight[np.ix_(branches, members)], maximize=True)
        mode[branches] = members[inner]
        carried[branches] = _procrustes(vecs[members], prev[branches])
    return mode, carried


def connect_bands(frequencies: ArrayLike, eigenvectors: ArrayLike,
                  segments: Sequence[slice] | None = None, qpts: ArrayLike | None = None,
                  *, degeneracy_tol: float = DEGENERACY_TOL) -> NDArray[np.int64]:
    """The order of the modes at each q-point of a path that follows the branches.

    Parameters
    ----------
    frequencies : array_like, shape (n_q, 3N)
        Frequencies along the path (any unit; ``degeneracy_tol`` is in it).
    eigenvectors : array_like, complex, shape (n_q, 3N, N, 3) or (n_q, 3N, 3N)
        ``eigenvectors[k, m]`` the eigenvector of mode m at point k (as in
        :class:`quorvel.PhononModes`).
    segments : sequence of slice, optional
        The straight segments of the path (``BandPath.segments``); default:
        one segment holding every point.
    qpts : array_like, shape (n_q, 3), optional
        The q-points: segments that start at the q where the previous one
        ended continue its branches. Without them every segment starts afresh.
    degeneracy_tol : float
        Frequencies closer than this are treated as one degenerate set.

    Returns
    -------
    numpy.ndarray, int64, shape (n_q, 3N)
        ``order[k, b]`` is the mode at point k on branch b, so that
        ``np.take_along_axis(frequencies, order, axis=1)`` (and the same for
        eigenvectors or any per-mode array) is the connected band structure.
        At the first point of a run the branches are the modes in frequency
        order; those of a degenerate set there are numbered by their
        frequencies where they first part.

    Raises
    ------
    ValueError
        If the shapes disagree or a segment is empty or out of range.
    """
    f = np.asarray(frequencies, dtype=np.float64)
    if f.ndim != 2:
        raise ValueError(f"frequencies must have shape (n_q, 3N), got {f.shape}")
    n_q, n = f.shape
    e = np.asarray(eigenvectors)
    if e.shape[:2] != (n_q, n) or int(np.prod(e.shape[2:])) != n:
        raise ValueError(f"eigenvectors must have shape ({n_q}, {n}, {n // 3}, 3) to match "
                         f"the frequencies, got {e.shape}")
    if not (np.isfinite(degeneracy_tol) and degeneracy_tol >= 0):
        raise ValueError(f"degeneracy_tol must be a finite number >= 0, got {degeneracy_tol}")
    e = e.reshape(n_q, n, n).astype(np.complex128, copy=False)
    segs = [slice(0, n_q)] if segments is None else list(segments)
    for s in segs:
        start, stop, _ = s.indices(n_q)
        if s.step not in (None, 1) or stop <= start or s.start is None or s.stop is None \
                or s.start != start or s.stop != stop:
            raise ValueError(f"segment {s} is not a non-empty range of the {n_q} points")
    if qpts is None:
        runs = [[s] for s in segs]
    else:
        q = np.asarray(qpts, dtype=np.float64)
        if q.shape != (n_q, 3):
            raise ValueError(f"qpts must have shape ({n_q}, 3), got {q.shape}")
        runs = runs_of_segments(q, segs)
    order = np.empty((n_q, n), dtype=np.int64)
    order[:] = np.argsort(f, axis=1, kind="stable")  # points outside every segment
    for run in runs:
        rows = np.concatenate([np.arange(s.start, s.stop) for s in run])
        first = rows[0]
        current = np.argsort(f[first], kind="stable")
        order[first] = current
        carried = e[first][current]
        for k in rows[1:]:
            order[k], carried = _step(carried, e[k], f[k], degeneracy_tol)
        _label_starting_sets(order, rows, f, degeneracy_tol)
    return order


def _label_starting_sets(order: NDArray[np.int64], rows: NDArray[np.int64],
                         f: NDArray[np.float64], tol: float) -> None:
    """Number the branches leaving a degenerate first point by frequency where they part.

    Branches that have been degenerate with each other at every point since
    the run's first one (the acoustic modes at Γ, a transverse pair along a
    whole line) have no identity of their own: they are numbered in the order
    of their frequencies at the first point where they are not all equal, and
    those still equal there in the same way further on.
    """
    for members in degenerate_sets(f[rows[0], order[rows[0]]], tol):
        if len(members) > 1:
            _number_by_parting(order, rows, f, tol, members, 0)


def _number_by_parting(order: NDArray[np.int64], rows: NDArray[np.int64],
                       f: NDArray[np.float64], tol: float, members: NDArray[np.int64],
                       start: int) -> None:
    later = rows[start:]
    branch_f = np.take_along_axis(f[later], order[later][:, members], axis=1)
    apart = np.ptp(branch_f, axis=1) >= tol
    if not apart.any():
        return
    at = int(np.argmax(apart))
    ranks = np.argsort(branch_f[at], kind="stable")
    order[rows[:, None], members[None, :]] = order[rows[:, None], members[ranks][None, :]]
    for tied in degenerate_sets(branch_f[at][ranks], tol):
        if len(tied) > 1:
            _number_by_parting(order, rows, f, tol, members[tied], start + at)


def connect_modes(modes: PhononModes, band: BandPath, *,
                  degeneracy_tol: float = DEGENERACY_TOL) -> PhononModes:
    """``modes`` along ``band`` (computed with eigenvectors) in branch order.

    Frequencies, eigenvectors and group velocities (when present) are
    reordered together by :func:`connect_bands`; ``degeneracy_tol`` is in THz.
    """
    from ..core.units import per_thz

    if modes.eigenvectors is None:
        raise ValueError("band connection needs the eigenvectors (eigenvectors=True)")
    order = connect_bands(modes.frequencies, modes.eigenvectors, band.segments, band.qpts,
                          degeneracy_tol=degeneracy_tol * per_thz(modes.unit))
    take = order[:, :, None]
    changes: dict[str, Any] = {
        "frequencies": np.take_along_axis(modes.frequencies, order, axis=1),
        "eigenvectors": np.take_along_axis(modes.eigenvectors, order[:, :, None, None], axis=1),
    }
    if modes.group_velocities is not None:
        changes["group_velocities"] = np.take_along_axis(modes.group_velocities, take, axis=1)
    return dataclasses.replace(modes, **changes)


def band_structure(model: PhononModel, band: BandPath, *, connect: bool = False,
                   eigenvectors: bool = False, **kwargs: Any) -> PhononModes:
    """Phonons along a sampled band path, Γ approached along each segment.

    Parameters
    ----------
    model : PhononModel
        A :class:`quorvel.ForceConstants`.
    band : BandPath
        From :func:`quorvel.sampling.bandpath.sample_path`.
    connect : bool
        Order the modes at each q-point by band connection (:func:`connect_bands`)
        instead of by frequency (the default).
    eigenvectors : bool
        Return the eigenvectors (computed anyway with ``connect``).
    **kwargs
        Passed to :meth:`quorvel.ForceConstants.phonons` (``unit``, ``dipole``,
        ``group_velocities``, ``threads``, ...).

    Returns
    -------
    PhononModes
        With ``connect``, ``frequencies[:, b]`` follows branch b (not ascending).
    """
    from ..core.checks import check_flag

    connect = bool(check_flag("connect", connect))
    modes = model.phonons(band.qpts, eigenvectors=eigenvectors or connect,
                          gamma_direction=band.gamma_directions, **kwargs)
    if connect:
        modes = connect_modes(modes, band)
        if not eigenvectors:
            modes = dataclasses.replace(modes, eigenvectors=None)
    return modes
