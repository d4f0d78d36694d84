"""The phonon page as one self-contained HTML file: the data of :mod:`.data`
packed compactly into a JSON block, Plotly's bundled JavaScript and the page's
own script (``viewer.js``) inline, so that the file opens offline and makes no
network request.

Packing (little-endian, base64): frequencies, velocities, q-points, distances
and the DOS as float32; the element weights of each mode as uint8 (1/255
steps); the displacement patterns as int8 pairs (real, imaginary), each mode
scaled so that its largest component is 127, then deflated (zlib) and
inflated in the browser by ``DecompressionStream``. 200 path points × 162
modes × 54 atoms hold 10.5 MB of int8 before deflating.
"""

from __future__ import annotations

import base64
import html
import json
import re
import zlib
from pathlib import Path

import numpy as np
from numpy.typing import ArrayLike

from ..core.lattice import is_gamma
from .data import PageData

#: Element colours (Jmol's), and the colours of elements not in the table, in turn.
ELEMENT_COLOURS = {
    "H": "#ffffff", "He": "#d9ffff", "Li": "#cc80ff", "Be": "#c2ff00", "B": "#ffb5b5",
    "C": "#909090", "N": "#3050f8", "O": "#ff0d0d", "F": "#90e050", "Ne": "#b3e3f5",
    "Na": "#ab5cf2", "Mg": "#8aff00", "Al": "#bfa6a6", "Si": "#f0c8a0", "P": "#ff8000",
    "S": "#ffff30", "Cl": "#1ff01f", "Ar": "#80d1e3", "K": "#8f40d4", "Ca": "#3dff00",
    "Ti": "#bfc2c7", "V": "#a6a6ab", "Cr": "#8a99c7", "Mn": "#9c7ac7", "Fe": "#e06633",
    "Co": "#f090a0", "Ni": "#50d050", "Cu": "#c88033", "Zn": "#7d80b0", "Ga": "#c28f8f",
    "Ge": "#668f8f", "As": "#bd80e3", "Se": "#ffa100", "Br": "#a62929", "Sr": "#00ff00",
    "Zr": "#94e0e0", "Mo": "#54b5b5", "Ag": "#c0c0c0", "Sn": "#668080", "Te": "#d47a00",
    "I": "#940094", "Ba": "#00c900", "Pb": "#575961", "Bi": "#9e4fb5",
}
_MORE_COLOURS = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b",
                 "#e377c2", "#7f7f7f", "#bcbd22", "#17becf")

_HERE = Path(__file__).parent


def _b64(a: ArrayLike, dtype: str) -> str:
    return base64.b64encode(np.ascontiguousarray(a, dtype=dtype).tobytes()).decode("ascii")


def quantised_patterns(patterns: ArrayLike) -> np.ndarray:
    """Patterns (n_q, 3N, N, 3) complex as int8 (n_q, 3N, N, 3, 2): real and imaginary
    parts, each mode scaled so that its largest part is ±127."""
    w = np.asarray(patterns)
    parts = np.stack([w.real, w.imag], axis=-1)
    top = np.abs(parts).reshape(parts.shape[0], parts.shape[1], -1).max(axis=2)
    scale = 127.0 / np.where(top > 0, top, 1.0)
    return np.rint(parts * scale[:, :, None, None, None]).astype(np.int8)


def default_repeats(n_atoms: int, most: int = 600) -> list[int]:
    """Repeats of the cell along each axis (the same on each, 1 to 4) that draw at most
    ``most`` atoms."""
    n = 4
    while n > 1 and n**3 * n_atoms > most:
        n -= 1
    return [n, n, n]


def _breaks(band) -> list[int]:
    """Rows that start a new run of the path (not joined to the row before)."""
    out = []
    for prev, seg in zip(band.segments[:-1], band.segments[1:]):
        if not np.allclose(band.qpts[prev.stop - 1], band.qpts[seg.start]):
            out.append(seg.start)
    return out


def _colours(elements: list[str]) -> dict[str, str]:
    spare = iter(_MORE_COLOURS * (1 + len(elements) // len(_MORE_COLOURS)))
    return {e: ELEMENT_COLOURS.get(e) or next(spare) for e in elements}


def payload(data: PageData, crystal, title: str, colour_by: str = "none") -> dict:
    """The JSON object the page's script reads."""
    band = data.band
    cell = np.asarray(crystal.cell, dtype=float)
    positions = np.asarray(crystal.positions, dtype=float)
    cart = positions @ cell
    shifts = np.array([[a, b, c] for a in (-1, 0, 1) for b in (-1, 0, 1) for c in (-1, 0, 1)])
    d = cart[None, :, None, :] - cart[:, None, None, :] + (shifts @ cell)[None, None, :, :]
    lengths = np.linalg.norm(d, axis=-1)
    lengths = lengths[lengths > 1e-6]
    shortest = float(lengths.min()) if lengths.size else 1.0
    gamma = [bool(is_gamma(q)) for q in band.qpts]
    n_q, nb = data.frequencies.shape
    return {
        "title": title,
        "unit": data.unit,
        "nq": n_q,
        "nb": nb,
        "natoms": len(crystal.symbols),
        "cell": cell.tolist(),
        "positions": positions.tolist(),
        "symbols": list(crystal.symbols),
        "masses": np.asarray(crystal.masses, dtype=float).tolist(),
        "elements": data.elements,
        "colours": _colours(data.elements),
        "shortest": shortest,
        "repeats": default_repeats(len(crystal.symbols)),
        "colour_by": colour_by,
        "mesh": list(data.mesh),
        "distance": _b64(band.distances, "<f4"),
        "qpts": _b64(band.qpts, "<f4"),
        "labels": list(band.labels),
        "gamma": gamma,
        "ticks": np.asarray(band.tick_distances, dtype=float).tolist(),
        "tick_labels": list(band.tick_labels),
        "breaks": _breaks(band),
        "frequencies": _b64(data.frequencies, "<f4"),
        "velocities": _b64(data.velocities, "<f4"),
        "weights": _b64(np.rint(np.clip(data.element_weights, 0, 1) * 255), "u1"),
        "patterns": base64.b64encode(
            zlib.compress(quantised_patterns(data.patterns).tobytes(), 6)).decode("ascii"),
        "dos_frequency": _b64(data.dos_frequency, "<f4"),
        "dos_total": _b64(data.dos_total, "<f4"),
        "dos_elements": _b64(data.dos_elements, "<f4"),
    }


def plotly_js() -> str:
    """Plotly's bundled JavaScript, from the ``plotly`` package (the ``view`` extra)."""
    try:
        from plotly.offline import get_plotlyjs
    except ImportError:
        raise ImportError('the phonon page needs plotly: pip install "quorvel[view]"') from None
    return get_plotlyjs()


def _inline(text: str) -> str:
    """Script or JSON text safe inside a <script> element (no "</script" in it)."""
    return re.sub(r"</(?=script)", r"<\\/", text, flags=re.IGNORECASE)


def page_html(data: PageData, crystal, title: str, colour_by: str = "none") -> str:
    """The whole page, one HTML document."""
    template = (_HERE / "page.html").read_text(encoding="utf-8")
    script = (_HERE / "viewer.js").read_text(encoding="utf-8")
    body = json.dumps(payload(data, crystal, title, colour_by), separators=(",", ":"))
    parts = {
        "{{TITLE}}": html.escape(f"{title} phonons: quorvel"),
        "{{PLOTLY}}": _inline(plotly_js()),
        "{{DATA}}": _inline(body),
        "{{VIEWER}}": _inline(script),
    }
    missing = [key for key in parts if key not in template]
    if missing:
        raise RuntimeError(f"the page template has no {', '.join(missing)}")
    return re.sub("|".join(map(re.escape, parts)), lambda m: parts[m.group(0)], template)
