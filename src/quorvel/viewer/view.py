"""``quorvel.view``: the phonon page of a model, for a file or a notebook."""

from __future__ import annotations

import html as html_text
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from ..core.atomic_write import atomic_write
from ..core.defaults import DOS_BINS
from ..core.errors import PathError
from ..core.memory import check_memory
from ..core.module_tables import PhononModel
from ..sampling.bandpath import BandPath

#: Colourings of the bands the page starts with ("element:Na": the share on Na).
COLOURINGS = ("none", "velocity")


@dataclass(frozen=True)
class PhononView:
    """A phonon page: bands with hover values, DOS beside them, the clicked mode animated.

    ``html`` is one self-contained HTML document (no network request when
    opened); a notebook shows it inline (``_repr_html_``, in an ``<iframe>``).

    Attributes
    ----------
    html : str
    title : str
    """

    html: str
    title: str

    def write(self, path: str | Path) -> Path:
        """Write the page to ``path`` (whole or not at all); return the path."""
        path = Path(path)
        with atomic_write(path, "w", encoding="utf-8") as fh:
            fh.write(self.html)
        return path

    save = write

    def _repr_html_(self) -> str:
        doc = html_text.escape(self.html, quote=True)
        return (f'<iframe srcdoc="{doc}" title="{html_text.escape(self.title)}" '
                'style="width:100%;height:720px;border:0" '
                'sandbox="allow-scripts allow-downloads"></iframe>')

    def __repr__(self) -> str:
        return f"PhononView({self.title!r}, {len(self.html) / 1e6:.1f} MB of HTML)"


def band_path(crystal, path: str | BandPath | None = None, points: int = 200) -> BandPath:
    """The band path of ``crystal``: the standard one of its space group (None), one
    given in ``--path`` syntax (labels or fractional points), or a sampled one as is."""
    from ..sampling import bandpath

    if isinstance(path, BandPath):
        return path
    if path is not None and not isinstance(path, str):
        raise TypeError(f"path must be None, a str or a BandPath, got {type(path).__name__}")
    cell = np.asarray(crystal.cell, dtype=float)
    try:
        std = bandpath.standard_path(cell, np.asarray(crystal.positions, dtype=float),
                                     crystal.species_numbers)
    except PathError:
        if path is None:
            raise
        known = {}  # not a primitive cell: a path of fractional points still serves
    else:
        known = std.points
    if path is None:
        runs = [[(label, std.points[label]) for label in run] for run in std.path]
    else:
        runs = bandpath.parse_path(path, known)
    return bandpath.sample_path(runs, cell, points)


def view(model: PhononModel, path: str | BandPath | None = None, *,
         mesh: tuple[int, int, int] = (20, 20, 20), points: int = 200, unit: str = "THz",
         colour_by: str = "none", title: str | None = None, width: float | None = None,
         bins: int = DOS_BINS, **phonon_options: object) -> PhononView:
    """The interactive phonon page of ``model``.

    Parameters
    ----------
    model : ForceConstants
        The model (anything with ``crystal`` and ``phonons``).
    path : str or BandPath, optional
        Band path: labels such as ``"G X W K G L"``, fractional points
        (``"0 0 0; 1/2 0 1/2 X"``), a sampled path, or None for the standard
        path of the crystal's space group.
    mesh : three ints
        Mesh of the density of states.
    points : int
        About how many q-points on the path.
    unit : {"THz", "meV", "cm-1"}
    colour_by : str
        The bands' colouring the page opens with: ``"none"``, ``"velocity"``
        (|v|), or ``"element:X"`` (the share of each mode on element X). The
        page can change it.
    title : str, optional
        Default: the reduced formula.
    width : float, optional
        Gaussian width of the DOS in ``unit`` (default 0.1 THz).
    bins : int
        Number of DOS bins.
    **phonon_options
        Passed to ``model.phonons``: ``dipole``, ``threads``, ``solver``,
        ``symmetrize_velocities``; and ``progress(done, total)``, called as the
        q-points of the path and of the mesh are done.

    Returns
    -------
    PhononView
        ``.write("phonons.html")``, or shown inline by a notebook.
    """
    from ..properties.writers import formula
    from .data import page_data
    from .page import page_html, plotly_js

    plotly_js()  # the extra is there, before anything is computed
    symbols = list(model.crystal.symbols)
    allowed = list(COLOURINGS) + [f"element:{e}" for e in dict.fromkeys(symbols)]
    if colour_by not in allowed:
        raise ValueError(f"colour_by must be one of {', '.join(allowed)}, got {colour_by!r}")
    if isinstance(points, bool) or not isinstance(points, (int, np.integer)) or points < 2:
        raise ValueError(f"points must be a whole number of at least 2, got {points!r}")
    mesh = tuple(mesh)
    if len(mesh) != 3 or not all(isinstance(n, (int, np.integer)) and n >= 1 for n in mesh):
        raise ValueError(f"mesh must be three positive whole numbers, got {mesh!r}")
    band = band_path(model.crystal, path, int(points))
    nb = 3 * model.crystal.n_atoms
    # the path's eigenvectors, their patterns and packed copies, and the page's text
    check_memory(56.0 * len(band.qpts) * nb * nb, f"the phonon page of {len(band.qpts)} path "
                 f"points and {nb} modes", "fewer path points lower it")
    data = page_data(model, band, mesh, unit=unit, width=width, bins=bins, **phonon_options)
    name = formula(symbols) if title is None else title
    return PhononView(html=page_html(data, model.crystal, name, colour_by), title=name)
