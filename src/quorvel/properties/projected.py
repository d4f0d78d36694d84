"""Densities of states projected on atoms and on elements.

Each mode m at q contributes to atom j's density the weight
p_qmj = Σ_c |e_qmjc|² (its eigenvector's three Cartesian components on atom
j); the weights of a mode sum to 1 over the atoms, so the projected
densities sum to the total. A density per element adds up the atoms of
that element (same symbol).

Gaussian broadening (:func:`gaussian_projected_dos`) averages each
mode's Gaussian over the bins, exactly as :func:`quorvel.properties.dos.gaussian_dos`
does for the total; the tetrahedron method takes the weights at the
vertices of each tetrahedron (:func:`quorvel.properties.tetrahedron.tetrahedron_dos`).
"""

from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike, NDArray
from scipy import sparse
from scipy.special import ndtr

from .dos import checked_inputs

__all__ = ["atom_weights", "average_degenerate", "by_element", "column_names",
           "gaussian_projected_dos"]

#: Modes closer than this (THz) count as degenerate (phonopy's degeneracy criterion).
DEGENERATE_THZ = 1e-4

#: Gaussians are summed over ±this many standard deviations, as for the total.
_WINDOW = 8.0


def atom_weights(eigenvectors: ArrayLike) -> NDArray[np.float64]:
    """|e|² summed over each atom's three components.

    Parameters
    ----------
    eigenvectors : array_like
        (n_q, 3N, N, 3) complex, as :attr:`quorvel.PhononModes.eigenvectors`.

    Returns
    -------
    numpy.ndarray
        (n_q, 3N, N); each row (q, mode) sums to 1 for normalised eigenvectors.
    """
    e = np.asarray(eigenvectors)
    if e.ndim != 4 or e.shape[3] != 3 or e.shape[1] != 3 * e.shape[2]:
        raise ValueError(f"eigenvectors must have shape (n_q, 3N, N, 3), got {e.shape}")
    return np.einsum("qmjc,qmjc->qmj", e.real, e.real) + np.einsum("qmjc,qmjc->qmj",
                                                                   e.imag, e.imag)


def average_degenerate(frequencies: ArrayLike, projections: ArrayLike,
                       tol: float = DEGENERATE_THZ) -> NDArray[np.float64]:
    """Replace the weights of degenerate modes by their mean over the degenerate set.

    Within a set of modes of equal frequency the eigenvectors are any
    orthonormal basis of the set, and so are the weights of each single
    mode; their sum over the set is not. The mean makes the projected
    densities independent of the basis the eigen-solver happened to return.

    Parameters
    ----------
    frequencies : array_like
        (n_q, 3N) frequencies, ascending per q-point.
    projections : array_like
        (n_q, 3N, k) weights.
    tol : float
        Neighbouring modes closer than this are in one set (same unit).

    Returns
    -------
    numpy.ndarray
        (n_q, 3N, k) weights, averaged over each set.
    """
    f = np.asarray(frequencies, dtype=float)
    p = np.asarray(projections, dtype=float)
    new_set = np.ones(f.shape, dtype=bool)
    new_set[:, 1:] = np.diff(f, axis=1) > tol
    if new_set.all():
        return p
    group = np.cumsum(new_set.ravel()) - 1  # set of each mode, numbered over all q-points
    sizes = np.bincount(group).astype(float)
    flat = p.reshape(-1, p.shape[2])
    out = np.empty_like(flat)
    for c in range(flat.shape[1]):
        out[:, c] = (np.bincount(group, weights=flat[:, c]) / sizes)[group]
    return out.reshape(p.shape)


def by_element(pdos: ArrayLike, symbols: list[str]) -> tuple[list[str], NDArray[np.float64]]:
    """Sum per-atom columns (…, N) into one per element, in order of first appearance."""
    d = np.asarray(pdos, dtype=float)
    if d.shape[-1] != len(symbols):
        raise ValueError(f"{len(symbols)} symbols for {d.shape[-1]} atom columns")
    names = list(dict.fromkeys(symbols))
    out = np.stack([d[..., [i for i, s in enumerate(symbols) if s == name]].sum(axis=-1)
                    for name in names], axis=-1)
    return names, out


def column_names(symbols: list[str], unit: str) -> tuple[list[str], list[str]]:
    """CSV names of the per-atom and per-element columns.

    ``pdos_1Na_per_THz`` (atom 1, Na), …, then ``pdos_Na_per_THz`` per element.
    """
    atoms = [f"pdos_{j + 1}{s}_per_{unit}" for j, s in enumerate(symbols)]
    elements = [f"pdos_{s}_per_{unit}" for s in dict.fromkeys(symbols)]
    return atoms, elements


def gaussian_projected_dos(
    frequencies: ArrayLike,
    edges: ArrayLike,
    widths: ArrayLike | float,
    projections: ArrayLike,
    weights: ArrayLike | None = None,
    *,
    max_elements: int = 1 << 22,
) -> NDArray[np.float64]:
    """Gaussian-broadened densities of states, one per column of ``projections``.

    Parameters
    ----------
    frequencies : array_like
        (n, 3N) mode frequencies.
    edges : array_like
        (n_bins + 1,) increasing bin edges.
    widths : float or array_like
        Standard deviation of each mode's Gaussian, scalar or (n, 3N).
    projections : array_like
        (n, 3N, k) weight of each mode in each column (``atom_weights``).
    weights : array_like, optional
        (n,) q-point weights, normalised here; default equal.
    max_elements : int
        Bound on the temporary arrays (modes × bins per chunk).

    Returns
    -------
    numpy.ndarray
        (n_bins, k) bin averages; with weights that sum to 1 per mode, the
        columns sum to :func:`quorvel.properties.dos.gaussian_dos`.
    """
    f, edges, w, qw = checked_inputs(frequencies, edges, widths, weights)
    p = np.asarray(projections, dtype=float)
    if p.ndim != 3 or p.shape[:2] != f.shape:
        raise ValueError(f"projections must have shape {f.shape + ('k',)}, got {p.shape}")
    k = p.shape[2]
    f, w = f.ravel(), w.ravel()
    cols = p.reshape(-1, k)  # weighted by the q-points' weights chunk by chunk
    mode_weight = np.repeat(qw, p.shape[1])
    n_bins = len(edges) - 1
    lo = np.clip(np.searchsorted(edges, f - _WINDOW * w) - 1, 0, n_bins)
    hi = np.clip(np.searchsorted(edges, f + _WINDOW * w), 0, n_bins)
    span = int((hi - lo).max()) + 1 if len(f) else 1
    rows = max(1, max_elements // span)
    out = np.zeros((n_bins + 1, k))
    for start in range(0, len(f), rows):
        sel = slice(start, start + rows)
        idx = np.minimum(lo[sel, None] + np.arange(span), n_bins)
        cdf = ndtr((edges[idx] - f[sel, None]) / w[sel, None])
        part = np.diff(cdf, axis=1)  # (rows, span − 1), zero past the window's end
        r = np.repeat(np.arange(part.shape[0]), part.shape[1])
        m = sparse.csr_matrix((part.ravel(), (idx[:, :-1].ravel(), r)),
                              shape=(n_bins + 1, part.shape[0]))
        out += m @ (cols[sel] * mode_weight[sel, None])
    return out[:n_bins] / np.diff(edges)[:, None]


def mode_projections(frequencies: ArrayLike, eigenvectors: ArrayLike,
                     unit: str = "THz") -> NDArray[np.float64]:
    """Per-atom weights of each mode, averaged over degenerate sets (frequencies in ``unit``)."""
    from ..core.units import FREQUENCY_UNITS, unit_name

    tol = DEGENERATE_THZ * FREQUENCY_UNITS[unit_name(unit)]
    return average_degenerate(frequencies, atom_weights(eigenvectors), tol)


def projected_arrays(pdos: ArrayLike, symbols: list[str]) -> dict[str, np.ndarray]:
    """Named arrays of projected densities: per atom (n_bins, N), per element, and names."""
    d = np.asarray(pdos, dtype=float)
    elements, per_element = by_element(d, symbols)
    return {"projected_dos": d, "symbols": np.array(symbols, dtype=str),
            "element_dos": per_element, "elements": np.array(elements, dtype=str)}


def _table(arrays: dict) -> tuple[list[str], np.ndarray]:
    unit = str(arrays["unit"])
    head = [f"frequency_{unit}", f"dos_per_{unit}"]
    cols = [arrays["frequency"], arrays["dos"]]
    if "projected_dos" in arrays:
        atoms, elements = column_names(list(arrays["symbols"]), unit)
        head += atoms + elements
        cols += list(np.asarray(arrays["projected_dos"]).T)
        cols += list(np.asarray(arrays["element_dos"]).T)
    return head, np.column_stack(cols)


def write_table(path: str, arrays: dict) -> object:
    """Write a density of states with projected columns: CSV here, JSON or NPZ as any result.

    CSV columns: ``frequency_{unit}``, ``dos_per_{unit}``, one
    ``pdos_{j}{symbol}_per_{unit}`` per atom j (from 1), one
    ``pdos_{symbol}_per_{unit}`` per element.
    """
    import csv

    from ..core.atomic_write import atomic_write
    from . import writers as output

    p = output.check_suffix(path, output.TABLE_SUFFIXES, "--output")
    if p.suffix.lower() != ".csv":
        return output.write_table(p, "dos", arrays)
    head, table = _table(arrays)
    with atomic_write(p, "w", newline="", encoding="utf-8") as fh:
        w = csv.writer(fh)
        w.writerow(head)
        w.writerows([repr(float(x)) for x in row] for row in table)
    return p


def dos_text(arrays: dict) -> str:
    """Aligned text of a density of states and its projected columns."""
    head, table = _table(arrays)
    lines = ["# " + " ".join(f"{h:>18}" for h in head)]
    lines += ["  " + " ".join(f"{x:18.8f}" for x in row + 0.0) for row in table]
    return "\n".join(lines) + "\n"


def plot_projected_dos(path: str, arrays: dict, title: str = "") -> object:
    """Plot the total density of states (filled) and one line per element, or per atom
    when the cell has a single element."""
    from . import writers as output

    p = output.check_suffix(path, output.PLOT_SUFFIXES, "--plot")
    output.plotting_available()
    from matplotlib.figure import Figure

    unit = str(arrays["unit"])
    fig = Figure(figsize=(6.4, 4.8), dpi=150, layout="constrained")
    ax = fig.add_subplot()
    x = arrays["frequency"]
    ax.fill_between(x, arrays["dos"], color="0.85", label="total")
    ax.plot(x, arrays["dos"], color="0.4", linewidth=1.0)
    if len(arrays["elements"]) > 1:
        names, curves = list(arrays["elements"]), np.asarray(arrays["element_dos"]).T
    else:
        names = [f"{s} {j + 1}" for j, s in enumerate(arrays["symbols"])]
        curves = np.asarray(arrays["projected_dos"]).T
    for name, y in zip(names, curves):
        ax.plot(x, y, linewidth=1.0, label=name)
    labels = {"THz": "Frequency (THz)", "meV": "Energy (meV)", "cm-1": "Wavenumber (cm⁻¹)"}
    ax.set_xlabel(labels.get(unit, unit))
    ax.set_ylabel(f"DOS (modes / {unit.replace('cm-1', 'cm⁻¹')} / cell)")
    ax.set_xlim(arrays["bin_edges"][0], arrays["bin_edges"][-1])
    ax.set_ylim(bottom=0)
    ax.legend(frameon=False)
    if title:
        ax.set_title(title)
    output.save_figure(fig, p)
    return p
