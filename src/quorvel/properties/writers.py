"""Writers for the command-line results: CSV, JSON, NPZ, aligned text and plots.

Every result is a dictionary of named arrays (see ``bands_arrays``,
``dos_arrays``, ``qpoints_arrays``); the file suffix chooses the format:

* ``.npz``: the arrays as they are (complex eigenvectors stay complex; strings
  are unicode arrays, no pickles).
* ``.json``: one object with the arrays as nested lists; complex arrays get a
  last axis of length 2 holding (real, imaginary).
* ``.csv``: one flat table with a header row (layout per result kind below).

Plots need matplotlib (the ``plot`` extra) and are drawn without a display.
"""

from __future__ import annotations

import csv
import io
import json
from collections import Counter
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from ..core.atomic_write import atomic_write
from ..core.errors import OutputError

if TYPE_CHECKING:
    from ..sampling.bandpath import BandPath

TABLE_SUFFIXES = (".csv", ".json", ".npz")
PLOT_SUFFIXES = (".png", ".svg", ".pdf")

#: The suffixes that select phonopy's file of a kind of result
#: (:mod:`quorvel.properties.phonopy_formats`).
PHONOPY_SUFFIXES: dict[str, tuple[str, ...]] = {
    "bands": (".yaml", ".yml"),
    "qpoints": (".yaml", ".yml"),
    "thermal": (".yaml", ".yml"),
    "mesh": (".yaml", ".yml", ".hdf5", ".h5"),
    "dos": (".dat",),
}

#: Commands whose --output takes other suffixes than TABLE_SUFFIXES and phonopy's files.
_OWN_SUFFIXES = {"mesh": (".json", ".npz")}


def output_suffixes(command: str | None) -> tuple[str, ...]:
    """The suffixes ``--output`` of a sub-command takes: quorvel's tables and the
    phonopy files of that kind of result (:data:`PHONOPY_SUFFIXES`)."""
    own = _OWN_SUFFIXES.get(command or "", TABLE_SUFFIXES)
    return own + PHONOPY_SUFFIXES.get(command or "", ())

_AXIS_LABEL = {"THz": "Frequency (THz)", "meV": "Energy (meV)", "cm-1": "Wavenumber (cm⁻¹)"}
_SUBSCRIPTS = str.maketrans("0123456789", "₀₁₂₃₄₅₆₇₈₉")


def check_suffix(path: str | Path, allowed: tuple[str, ...], option: str) -> Path:
    """Return ``path`` as a Path if its suffix is one of ``allowed``, else raise OutputError."""
    p = Path(path)
    if p.suffix.lower() not in allowed:
        raise OutputError(
            f"{option} {str(path)!r}: the file name must end in {', '.join(allowed)}"
        )
    return p


#: Pauling electronegativities (CRC values), for the order of elements in a formula.
#: Elements without a value (He, Ne, Ar, the heaviest) sort after all others.
ELECTRONEGATIVITY = dict(zip(
    "H Li Be B C N O F Na Mg Al Si P S Cl K Ca Sc Ti V Cr Mn Fe Co Ni Cu Zn Ga Ge As Se "
    "Br Kr Rb Sr Y Zr Nb Mo Tc Ru Rh Pd Ag Cd In Sn Sb Te I Xe Cs Ba La Ce Pr Nd Pm Sm "
    "Eu Gd Tb Dy Ho Er Tm Yb Lu Hf Ta W Re Os Ir Pt Au Hg Tl Pb Bi Po At Rn Fr Ra Ac Th "
    "Pa U Np Pu Am".split(),
    (2.20, 0.98, 1.57, 2.04, 2.55, 3.04, 3.44, 3.98, 0.93, 1.31, 1.61, 1.90, 2.19, 2.58,
     3.16, 0.82, 1.00, 1.36, 1.54, 1.63, 1.66, 1.55, 1.83, 1.88, 1.91, 1.90, 1.65, 1.81,
     2.01, 2.18, 2.55, 2.96, 3.00, 0.82, 0.95, 1.22, 1.33, 1.6, 2.16, 1.9, 2.2, 2.28,
     2.20, 1.93, 1.69, 1.78, 1.96, 2.05, 2.1, 2.66, 2.6, 0.79, 0.89, 1.10, 1.12, 1.13,
     1.14, 1.13, 1.17, 1.2, 1.2, 1.1, 1.22, 1.23, 1.24, 1.25, 1.1, 1.27, 1.3, 1.5, 2.36,
     1.9, 2.2, 2.20, 2.28, 2.54, 2.00, 1.62, 2.33, 2.02, 2.0, 2.2, 2.2, 0.7, 0.9, 1.1,
     1.3, 1.5, 1.38, 1.36, 1.28, 1.3),
    strict=True,
))


def formula(symbols: list[str]) -> str:
    """The reduced chemical formula of a cell, as people write it: ``SnO2``, ``NaCl``, ``Si``.

    Counts are divided by their greatest common divisor. Elements are ordered
    by increasing Pauling electronegativity, the cation-first order of
    inorganic formulas (IUPAC): ``SnO2``, ``TiO2``, ``Al2O3``, ``SiC``,
    ``CaCO3``; ties alphabetically. A compound with both carbon and hydrogen is
    written in Hill order, the organic convention: C, H, then the others
    alphabetically (``CH4N2O``).
    """
    from math import gcd

    counts = Counter(symbols)
    if not counts:
        return ""
    common = 0
    for n in counts.values():
        common = gcd(common, n)
    if "C" in counts and "H" in counts:
        order = ["C", "H"] + sorted(set(counts) - {"C", "H"})
    else:
        order = sorted(counts, key=lambda s: (ELECTRONEGATIVITY.get(s, 99.0), s))
    return "".join(s if counts[s] == common else f"{s}{counts[s] // common}" for s in order)


# --------------------------------------------------------------------------- arrays


def bands_arrays(band: BandPath, frequencies: np.ndarray, unit: str) -> dict:
    """Named arrays of a band structure.

    ``qpts`` (n, 3), ``distance`` (n,) in 1/Å without 2π, ``segment`` (n,) index
    of the straight segment of each row, ``label`` (n,) high-symmetry label of
    the rows that end a segment (else ""), ``frequencies`` (n, 3N) in ``unit``,
    ``tick_distance`` and ``tick_label`` of the high-symmetry points, ``unit``.
    """
    segment = np.empty(len(band.qpts), dtype=np.int64)
    for k, s in enumerate(band.segments):
        segment[s] = k
    return {
        "qpts": band.qpts,
        "distance": band.distances,
        "segment": segment,
        "label": np.array(band.labels, dtype=str),
        "frequencies": np.asarray(frequencies),
        "tick_distance": band.tick_distances,
        "tick_label": np.array(band.tick_labels, dtype=str),
        "unit": np.array(unit),
    }


def dos_arrays(edges: np.ndarray, dos: np.ndarray, unit: str, **meta: object) -> dict:
    """Named arrays of a density of states: ``bin_edges``, ``frequency`` (bin
    centres), ``dos`` (modes per ``unit`` per primitive cell), ``unit`` and the
    scalars/arrays given in ``meta`` (mesh, width, ...)."""
    out = {
        "bin_edges": np.asarray(edges),
        "frequency": 0.5 * (edges[1:] + edges[:-1]),
        "dos": np.asarray(dos),
        "unit": np.array(unit),
    }
    out.update({k: np.asarray(v) for k, v in meta.items()})
    return out


def qpoints_arrays(
    qpts: np.ndarray,
    frequencies: np.ndarray,
    unit: str,
    symbols: list[str],
    eigenvectors: np.ndarray | None = None,
    group_velocities: np.ndarray | None = None,
) -> dict:
    """Named arrays of phonons at chosen q-points: ``qpts`` (n, 3),
    ``frequencies`` (n, 3N), ``symbols`` (N,), ``unit``, and when computed
    ``eigenvectors`` (n, 3N, N, 3) complex and ``group_velocities`` (n, 3N, 3) m/s."""
    out = {
        "qpts": np.asarray(qpts, dtype=float),
        "frequencies": np.asarray(frequencies),
        "symbols": np.array(symbols, dtype=str),
        "unit": np.array(unit),
    }
    if eigenvectors is not None:
        out["eigenvectors"] = np.asarray(eigenvectors)
    if group_velocities is not None:
        out["group_velocities"] = np.asarray(group_velocities)
    return out


# --------------------------------------------------------------------------- files


#: Rows of the first axis converted to text at a time when a table is
#: written: the text of one block is all that exists besides the arrays.
WRITE_BLOCK = 4096


def _jsonable(a: np.ndarray) -> object:
    if np.iscomplexobj(a):
        a = np.stack([a.real, a.imag], axis=-1)
    return a.tolist()


def _write_json_array(fh, a: np.ndarray, block: int) -> None:
    """``json.dumps(_jsonable(a))``, written a block of the first axis at a time."""
    if a.ndim == 0 or len(a) <= block:
        fh.write(json.dumps(_jsonable(a), ensure_ascii=False))
        return
    fh.write("[")
    for lo in range(0, len(a), block):
        if lo:
            fh.write(", ")
        fh.write(json.dumps(_jsonable(a[lo:lo + block]), ensure_ascii=False)[1:-1])
    fh.write("]")


def _write_json(fh, kind: str, arrays: dict, block: int) -> None:
    """The JSON document of a result, as ``json.dumps`` would write it, in blocks."""
    fh.write("{" + json.dumps("kind") + ": " + json.dumps(kind, ensure_ascii=False))
    for key, value in arrays.items():
        fh.write(", " + json.dumps(key, ensure_ascii=False) + ": ")
        _write_json_array(fh, np.asarray(value), block)
    fh.write("}")


def _csv_head(kind: str, arrays: dict) -> list[str]:
    unit = str(arrays["unit"])
    if kind == "bands":
        head = ["segment", "distance_1/A", "q1", "q2", "q3", "label"]
        return head + [f"freq_{m + 1}_{unit}" for m in range(arrays["frequencies"].shape[1])]
    if kind == "dos":
        return [f"frequency_{unit}", f"dos_per_{unit}"]
    if kind == "qpoints":
        head = ["q_index", "q1", "q2", "q3", "mode", f"frequency_{unit}"]
        if arrays.get("group_velocities") is not None:
            head += ["v_x_m/s", "v_y_m/s", "v_z_m/s"]
        if arrays.get("eigenvectors") is not None:
            for j, s in enumerate(arrays["symbols"]):
                for c in "xyz":
                    head += [f"e_{j + 1}{s}_{c}_re", f"e_{j + 1}{s}_{c}_im"]
        return head
    raise ValueError(kind)


def _csv_rows(kind: str, arrays: dict, lo: int, hi: int) -> list[list[object]]:
    """CSV rows of the entries lo:hi of the first axis (q-points, or bins)."""
    if kind == "bands":
        f = arrays["frequencies"]
        return [
            [int(arrays["segment"][i]), repr(float(arrays["distance"][i]))]
            + [repr(float(x)) for x in arrays["qpts"][i]]
            + [str(arrays["label"][i])]
            + [repr(float(x)) for x in f[i]]
            for i in range(lo, hi)
        ]
    if kind == "dos":
        pairs = zip(arrays["frequency"][lo:hi], arrays["dos"][lo:hi])
        return [[repr(float(x)), repr(float(y))] for x, y in pairs]
    f = arrays["frequencies"]
    ev = arrays.get("eigenvectors")
    gv = arrays.get("group_velocities")
    rows = []
    for i in range(lo, hi):
        q = [repr(float(x)) for x in arrays["qpts"][i]]
        for m in range(f.shape[1]):
            row = [i, *q, m + 1, repr(float(f[i, m]))]
            if gv is not None:
                row += [repr(float(x)) for x in gv[i, m]]
            if ev is not None:
                pairs = np.stack([ev[i, m].real.ravel(), ev[i, m].imag.ravel()], axis=-1)
                row += [repr(x) for x in pairs.ravel().tolist()]
            rows.append(row)
    return rows


def _first_axis_length(kind: str, arrays: dict) -> int:
    return len(arrays["frequency"] if kind == "dos" else arrays["frequencies"])


def write_table(path: str | Path, kind: str, arrays: dict) -> Path:
    """Write a result to ``path`` in the format given by its suffix.

    The file is replaced only once complete (:func:`quorvel.core.atomic_write.atomic_write`):
    an error or Ctrl-C midway leaves an existing file as it was.

    Parameters
    ----------
    path : str or Path
        Ends in ``.csv``, ``.json`` or ``.npz``.
    kind : {"bands", "dos", "qpoints"}
        Result kind; sets the CSV layout. CSV tables:
        bands: one row per q-point (segment, distance, q, label at segment ends,
        one column per mode); dos: frequency, dos; qpoints: one row per
        (q-point, mode) with optional velocity and eigenvector columns.
        CSV and JSON are written :data:`WRITE_BLOCK` entries at a time, so
        that their text never exists whole in memory.
    arrays : dict
        Output of ``bands_arrays``, ``dos_arrays`` or ``qpoints_arrays``.
    """
    p = check_suffix(path, TABLE_SUFFIXES, "--output")
    suffix = p.suffix.lower()
    if suffix == ".npz":
        with atomic_write(p, "wb") as fh:
            np.savez(fh, kind=np.array(kind), **arrays)
    elif suffix == ".json":
        with atomic_write(p, "w", encoding="utf-8") as fh:
            _write_json(fh, kind, arrays, WRITE_BLOCK)
    else:
        head = _csv_head(kind, arrays)
        n = _first_axis_length(kind, arrays)
        with atomic_write(p, "w", newline="", encoding="utf-8") as fh:
            w = csv.writer(fh)
            w.writerow(head)
            for lo in range(0, n, WRITE_BLOCK):
                w.writerows(_csv_rows(kind, arrays, lo, min(n, lo + WRITE_BLOCK)))
    return p


# --------------------------------------------------------------------------- text


def qpoints_text(arrays: dict) -> str:
    """Aligned text table of a ``qpoints_arrays`` result.

    One line per (q-point, mode); with eigenvectors, one line per atom below
    each mode with its three complex components.
    """
    unit = str(arrays["unit"])
    f = arrays["frequencies"]
    ev = arrays.get("eigenvectors")
    gv = arrays.get("group_velocities")
    symbols = list(arrays["symbols"])
    out = io.StringIO()
    head = f"{'q1':>9} {'q2':>9} {'q3':>9} {'mode':>5} {'freq (' + unit + ')':>14}"
    if gv is not None:
        head += f" {'v_x (m/s)':>12} {'v_y (m/s)':>12} {'v_z (m/s)':>12}"
    out.write(head + "\n")
    width = max(len(s) for s in symbols) if symbols else 1
    for i in range(f.shape[0]):
        q = arrays["qpts"][i]
        for m in range(f.shape[1]):
            qtxt = f"{q[0]:9.5f} {q[1]:9.5f} {q[2]:9.5f}" if m == 0 else " " * 29
            line = f"{qtxt} {m + 1:5d} {np.round(f[i, m], 6) + 0.0:14.6f}"
            if gv is not None:
                line += " " + " ".join(f"{v:12.3f}" for v in np.round(gv[i, m], 3) + 0.0)
            out.write(line + "\n")
            if ev is not None:
                for j, s in enumerate(symbols):
                    comps = "  ".join(
                        f"{c}: {z.real:+.6f}{z.imag:+.6f}i" for c, z in zip("xyz", ev[i, m, j])
                    )
                    out.write(f"{'':36}{s:>{width}} {comps}\n")
    return out.getvalue()


# --------------------------------------------------------------------------- plots


def plotting_available() -> None:
    """Raise OutputError unless matplotlib can be imported."""
    _figure_class()


def _figure_class():
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise OutputError(
            "plotting needs matplotlib: pip install 'quorvel[plot]'"
        ) from None
    return Figure


def _figure():
    Figure = _figure_class()
    return Figure(figsize=(6.4, 4.8), dpi=150, layout="constrained")


def save_figure(fig, path: str | Path) -> Path:
    """Save a matplotlib figure to ``path`` (format from its suffix), whole or not at all."""
    p = Path(path)
    with atomic_write(p, "wb") as fh:
        fig.savefig(fh, format=p.suffix.lower().lstrip(".") or None)
    return p


def _tick_text(label: str) -> str:
    parts = []
    for piece in label.split("|"):
        name, _, sub = piece.partition("_")
        parts.append(name + sub.translate(_SUBSCRIPTS))
    return "|".join(parts)


def plot_bands(
    path: str | Path, band: BandPath, frequencies: np.ndarray, unit: str, title: str = ""
) -> Path:
    """Plot a band structure to a PNG, SVG or PDF file.

    Each straight segment is drawn on its own, so nothing joins the two sides
    of a break; high-symmetry points get vertical lines and their labels.
    """
    p = check_suffix(path, PLOT_SUFFIXES, "--plot")
    fig = _figure()
    ax = fig.add_subplot()
    f = np.asarray(frequencies)
    for s in band.segments:
        ax.plot(band.distances[s], f[s], color="tab:blue", linewidth=1.0)
    for x in band.tick_distances:
        ax.axvline(x, color="0.6", linewidth=0.6)
    if f.min() < -1e-3 * max(abs(f.max()), 1e-12):  # imaginary modes, not rounding noise
        ax.axhline(0.0, color="0.3", linewidth=0.6, linestyle="--")
    ax.set_xticks(band.tick_distances, [_tick_text(t) for t in band.tick_labels])
    ax.set_xlim(band.distances[0], band.distances[-1])
    span = f.max() - min(f.min(), 0.0)
    ax.set_ylim(min(f.min(), 0.0) - 0.02 * span, f.max() + 0.05 * span)
    ax.set_ylabel(_AXIS_LABEL.get(unit, unit))
    if title:
        ax.set_title(title)
    save_figure(fig, p)
    return p


def plot_dos(path: str | Path, arrays: dict, title: str = "") -> Path:
    """Plot a density of states (``dos_arrays`` result) to a PNG, SVG or PDF file."""
    p = check_suffix(path, PLOT_SUFFIXES, "--plot")
    unit = str(arrays["unit"])
    fig = _figure()
    ax = fig.add_subplot()
    ax.plot(arrays["frequency"], arrays["dos"], color="tab:blue", linewidth=1.0)
    ax.fill_between(arrays["frequency"], arrays["dos"], color="tab:blue", alpha=0.2)
    ax.set_xlabel(_AXIS_LABEL.get(unit, unit))
    ax.set_ylabel(f"DOS (modes / {unit.replace('cm-1', 'cm⁻¹')} / cell)")
    ax.set_xlim(arrays["bin_edges"][0], arrays["bin_edges"][-1])
    ax.set_ylim(bottom=0)
    if title:
        ax.set_title(title)
    save_figure(fig, p)
    return p
