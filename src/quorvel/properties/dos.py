"""Phonon density of states: meshes, Gaussian and adaptive broadening.

The density of states of a crystal with N atoms in its primitive cell is

    g(ν) = Σ_q w_q Σ_m G(ν − ν_qm; σ_qm),   Σ_q w_q = 1,

with G a unit-area Gaussian of standard deviation σ, so that ∫ g dν = 3N
(modes per unit of frequency per primitive cell). ``gaussian_dos`` returns the
average of g over each bin (the Gaussian integrated across the bin, divided by
the bin width), so that ``sum(dos * diff(edges))`` is 3N up to the tails
outside the range, whatever the widths and bins.

Adaptive broadening (Yates et al., Phys. Rev. B 75, 195121 (2007)) gives each
mode its own width from its group velocity v_qm = ∂ν/∂q:

    σ_qm = max(a · |v_qm| · Δq, σ_min),

with Δq the mesh spacing ``mesh_spacing`` and a the factor (default 0.4).
"""

from __future__ import annotations

import math
from collections.abc import Callable

import numpy as np

from ..core.defaults import ADAPTIVE_FACTOR, BIN_MARGIN_WIDTHS, DOS_MIN_WIDTH_THZ
from ..core.units import UNIT_NAMES, per_thz
from ..sampling.mesh import mesh_spacing, monkhorst_pack

__all__ = [
    "adaptive_widths",
    "broadened_range",
    "frequency_bins",
    "gaussian_dos",
    "mesh_spacing",
    "monkhorst_pack",
    "unit_factor",
]

#: Gaussians are summed over ±this many standard deviations (tails < 2e-15).
_WINDOW = 8.0


def unit_factor(unit: str) -> float:
    """Number of ``unit`` in one THz (1 for THz, 4.1357 for meV, 33.356 for cm-1)."""
    try:
        return per_thz(unit)
    except ValueError:
        raise ValueError(
            f"unknown unit {unit!r} (choose from {', '.join(UNIT_NAMES)})"
        ) from None


def adaptive_widths(
    velocities: np.ndarray,
    spacing: float,
    *,
    unit: str = "THz",
    factor: float = ADAPTIVE_FACTOR,
    min_width: float = DOS_MIN_WIDTH_THZ,
) -> np.ndarray:
    """Per-mode Gaussian widths from group velocities.

    Parameters
    ----------
    velocities : numpy.ndarray
        (n, 3N, 3) group velocities in m/s.
    spacing : float
        Mesh spacing Δq in 1/Å without 2π (``mesh_spacing``).
    unit : str
        Frequency unit of the result.
    factor : float
        Dimensionless factor a in σ = a |v| Δq.
    min_width : float
        Smallest width, in ``unit``.

    Returns
    -------
    numpy.ndarray
        (n, 3N) widths in ``unit``. 1 m/s = 0.01 THz·Å, so |v|/100 · Δq is in THz.
    """
    speed = np.linalg.norm(np.asarray(velocities, dtype=float), axis=-1)
    speed = np.where(np.isfinite(speed), speed, 0.0)  # undefined at Γ: use the floor
    sigma = factor * speed / 100.0 * spacing * unit_factor(unit)
    return np.maximum(sigma, min_width)


def broadened_range(frequencies: np.ndarray, widths: np.ndarray | float
                    ) -> tuple[float, float]:
    """Lowest and highest frequency of the broadened modes: :data:`BIN_MARGIN_WIDTHS`
    (6) widths below the lowest mode and above the highest (±inf for no modes)."""
    f = np.asarray(frequencies, dtype=float)
    if f.size == 0:
        return math.inf, -math.inf
    w = np.broadcast_to(np.asarray(widths, dtype=float), f.shape)
    return (float(np.min(f - BIN_MARGIN_WIDTHS * w)),
            float(np.max(f + BIN_MARGIN_WIDTHS * w)))


def frequency_bins(
    frequencies: np.ndarray,
    widths: np.ndarray | float,
    n_bins: int,
    *,
    fmin: float | None = None,
    fmax: float | None = None,
) -> np.ndarray:
    """Equal bins covering every broadened mode (:func:`broadened_range`), unless given.

    Returns
    -------
    numpy.ndarray
        (n_bins + 1,) bin edges.
    """
    if n_bins < 1:
        raise ValueError(f"the number of bins must be positive, got {n_bins}")
    if fmin is None or fmax is None:
        lo, hi = broadened_range(frequencies, widths)
        lo = lo if fmin is None else fmin
        hi = hi if fmax is None else fmax
    else:
        lo, hi = fmin, fmax
    if not hi > lo:
        raise ValueError(f"empty frequency range [{lo}, {hi}]")
    return np.linspace(lo, hi, n_bins + 1)


def checked_inputs(frequencies: np.ndarray, edges: np.ndarray, widths: np.ndarray | float,
                   weights: np.ndarray | None
                   ) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """The arrays of a broadened density of states, checked: frequencies (n, 3N), bin
    edges (increasing), widths broadcast to the frequencies (positive) and the q-point
    weights normalised to sum 1 (default: equal). ValueError names what is wrong."""
    f = np.asarray(frequencies, dtype=float)
    edges = np.asarray(edges, dtype=float)
    if edges.ndim != 1 or len(edges) < 2 or np.any(np.diff(edges) <= 0):
        raise ValueError("bin edges must be an increasing 1-D array of at least two values")
    w = np.broadcast_to(np.asarray(widths, dtype=float), f.shape)
    if not np.all(w > 0):
        raise ValueError("broadening widths must be positive")
    qw = np.ones(len(f)) if weights is None else np.asarray(weights, dtype=float)
    if qw.shape != (len(f),):
        raise ValueError("there must be one weight per q-point")
    return f, edges, w, qw / qw.sum()


def gaussian_dos(
    frequencies: np.ndarray,
    edges: np.ndarray,
    widths: np.ndarray | float,
    weights: np.ndarray | None = None,
    *,
    max_elements: int = 1 << 22,
    progress: Callable[[int, int], object] | None = None,
) -> np.ndarray:
    """Gaussian-broadened density of states, averaged over each bin.

    Parameters
    ----------
    frequencies : numpy.ndarray
        (n, 3N) mode frequencies.
    edges : numpy.ndarray
        (n_bins + 1,) increasing bin edges, same unit.
    widths : float or numpy.ndarray
        Standard deviation of each mode's Gaussian: a scalar or (n, 3N).
    weights : numpy.ndarray, optional
        (n,) q-point weights; normalised to sum 1 here. Default: equal.
    max_elements : int
        Bound on the size of the temporary arrays (modes × bins per chunk).
    progress : callable, optional
        ``progress(done, total)`` with the number of modes summed so far, after
        each chunk.

    Returns
    -------
    numpy.ndarray
        (n_bins,) DOS in modes per unit frequency per primitive cell;
        ``sum(dos * diff(edges)) == 3N`` up to the tails outside the bins.
    """
    from scipy.special import ndtr

    f = np.asarray(frequencies, dtype=float)
    if f.ndim == 1:
        f = f[None, :]
    f, edges, w, qw = checked_inputs(f, edges, widths, weights)

    f, w = f.ravel(), w.ravel()
    mw = np.repeat(qw, f.size // len(qw))
    n_bins = len(edges) - 1
    # First and last edge each mode's window touches.
    lo = np.clip(np.searchsorted(edges, f - _WINDOW * w) - 1, 0, n_bins)
    hi = np.clip(np.searchsorted(edges, f + _WINDOW * w), 0, n_bins)
    order = np.argsort(hi - lo, kind="stable")
    spans = (hi - lo)[order]  # non-decreasing
    dos = np.zeros(n_bins + 1)
    start = 0
    while start < len(order):
        # As many modes as fit in max_elements with the widest window among them.
        ahead = spans[start : start + max(1, max_elements // 2)]
        fits = np.arange(1, len(ahead) + 1) * (ahead + 1) <= max_elements
        rows = max(1, int(np.count_nonzero(fits)))
        sel = order[start : start + rows]
        idx = np.minimum(lo[sel, None] + np.arange(spans[start + rows - 1] + 1), n_bins)
        cdf = ndtr((edges[idx] - f[sel, None]) / w[sel, None])
        part = np.diff(cdf, axis=1) * mw[sel, None]
        dos += np.bincount(idx[:, :-1].ravel(), weights=part.ravel(), minlength=n_bins + 1)
        start += rows
        if progress is not None:
            progress(start, len(order))
    return dos[:n_bins] / np.diff(edges)
