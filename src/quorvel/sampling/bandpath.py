"""Band paths through the high-symmetry points of a primitive cell.

Named points and default paths come from one source: seekpath (Hinuma, Pizzi,
Kumagai, Oba & Tanaka, Comput. Mater. Sci. 128, 140 (2017)), which finds the
crystal's space group and extended Bravais lattice (``cF2``, ``tI2``, ``mC3``,
...) and defines its points in a standardised primitive cell of its own. Those
points are mapped back here: every q-point returned is fractional in the
reciprocal basis of the *given* primitive cell (rows of ``inv(cell).T``),
whatever its orientation, axis order or choice of basis vectors.

Path syntax (``parse_path``)
----------------------------
* Labels: ``"G X W K G L | U X"``. Labels are separated by white space; ``|``
  or ``,`` ends a continuous run (a break in the path). ``Γ`` and ``GAMMA``
  (any case) name Γ; ``G`` names Γ too, except in the lattices whose table
  has a point of its own called ``G`` (body-centred tetragonal with c > a,
  some orthorhombic and monoclinic ones), where it is that point.
* Coordinates: as soon as the text contains ``;``, points are separated by
  ``;`` and each point is three numbers (decimals or fractions such as
  ``3/8``), optionally followed by a label: ``"0 0 0; 1/2 0 1/2 X | 3/8 3/8
  3/4 K; 0 0 0"``. A ``;``-item may also be a single known label. ``|`` (or
  ``,``) breaks the path here too.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from fractions import Fraction

import numpy as np

from ..core.errors import PathError
from ..core.lattice import is_gamma, reciprocal_basis

GAMMA = "Γ"
_GAMMA_NAMES = {"Γ", "GAMMA"}  # compared upper-cased; "G" is Γ only where no point is "G"
_SEEKPATH_GAMMA = "GAMMA"


class PathWarning(UserWarning):
    """Something the user of a default path should know (seekpath's edge-case notes)."""


@dataclass(frozen=True)
class StandardPath:
    """High-symmetry points and a default path for one cell.

    Attributes
    ----------
    points : dict[str, numpy.ndarray]
        Label -> (3,) fractional coordinates in the given cell's reciprocal
        basis; Γ is ``"Γ"``, every other label is seekpath's.
    path : list[list[str]]
        Continuous runs of labels; consecutive runs are separated by a break.
    lattice : str
        seekpath's extended Bravais-lattice symbol (``"cF2"``, ``"tI2"``, ...).
    source : str
        ``"seekpath"``.
    """

    points: dict
    path: list
    lattice: str
    source: str


@dataclass(frozen=True)
class BandPath:
    """A sampled band path.

    Attributes
    ----------
    qpts : numpy.ndarray
        (n, 3) fractional q-points. Every segment includes both of its end
        points, so a point joining two segments appears twice.
    distances : numpy.ndarray
        (n,) cumulative Cartesian path length in 1/Å (without 2π). It does not
        advance between the end of one segment and the start of the next.
    segments : list[slice]
        One slice of rows per straight segment.
    gamma_directions : numpy.ndarray
        (n, 3) fractional direction of each row's segment; at a Γ-equivalent
        row it points from Γ to the other end of that row's segment.
    tick_distances : numpy.ndarray
        Distances of the high-symmetry points.
    tick_labels : list[str]
        Their labels; at a break the two labels are joined as ``"U|X"`` on one
        tick (a run starting at the very point where the last one ended keeps
        its one label).
    labels : list[str]
        (n,) the label of each row that ends a segment, ``""`` elsewhere.
    """

    qpts: np.ndarray
    distances: np.ndarray
    segments: list
    gamma_directions: np.ndarray
    tick_distances: np.ndarray
    tick_labels: list
    labels: list


def display_label(label: str) -> str:
    """Label as shown in tables and plots: Γ for ``Γ`` and ``GAMMA``, any case.

    ``G`` is left alone: whether it means Γ depends on the lattice, which
    ``parse_path`` decides.
    """
    return GAMMA if label.upper() in _GAMMA_NAMES else label


# --------------------------------------------------------------------------- standard paths


def _unimodular(m: np.ndarray, tol: float) -> np.ndarray | None:
    """``m`` rounded to integers if it is an integer matrix of determinant ±1."""
    n = np.round(m)
    if np.all(np.abs(m - n) <= tol) and round(abs(np.linalg.det(n))) == 1:
        return n
    return None


def standard_path(
    cell: np.ndarray,
    positions: np.ndarray | None = None,
    numbers: np.ndarray | None = None,
    *,
    use_seekpath: bool = True,
    symprec: float = 1e-5,
) -> StandardPath:
    """High-symmetry points and the default band path of a primitive cell.

    Parameters
    ----------
    cell : numpy.ndarray
        (3, 3) primitive lattice vectors as rows, Å.
    positions, numbers : numpy.ndarray, optional
        Fractional positions (N, 3) and integer species of the atoms: the path
        follows the crystal's space group. Without them the cell is taken as
        one atom at the origin, i.e. the path of the lattice's full symmetry.
    use_seekpath : bool
        Accepted for callers written when a second, built-in source existed;
        seekpath is the only source, whatever the value.
    symprec : float
        Symmetry tolerance (Å) passed to seekpath.

    Returns
    -------
    StandardPath
        Points in the given cell's reciprocal basis.

    Raises
    ------
    PathError
        If seekpath fails on the structure, or the given cell is not a
        primitive cell of the crystal (a supercell folds points onto Γ, so the
        labels would not mean what they say).
    """
    del use_seekpath
    cell = np.asarray(cell, dtype=float)
    if positions is None or numbers is None:
        positions, numbers = np.zeros((1, 3)), np.ones(1, dtype=int)
    structure = (
        cell.tolist(),
        np.asarray(positions, dtype=float).tolist(),
        [int(n) for n in numbers],
    )
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        import seekpath

        try:
            res = seekpath.get_path(structure, with_time_reversal=True, symprec=symprec)
        except Exception as exc:  # spglib/seekpath failures: say which, as a path error
            raise PathError(f"seekpath found no standard path for this crystal: {exc}") from None
    for w in caught:
        if not issubclass(w.category, DeprecationWarning):  # spglib's API notices
            warnings.warn(f"seekpath: {w.message}", PathWarning, stacklevel=2)
    # seekpath's primitive vectors are Cartesian in its own frame, rotated from
    # the given one by R (spglib's std_rotation_matrix: v_seekpath = R v_given):
    # back in the given frame they are the rows of prim @ R, an integer
    # combination N of the given rows when both cells are primitive.
    prim = np.asarray(res["primitive_lattice"], dtype=float)
    rot = np.asarray(res["rotation_matrix"], dtype=float)
    transform = _unimodular(prim @ rot @ np.linalg.inv(cell), 1e-4)
    if transform is None:
        ratio = abs(np.linalg.det(cell) / np.linalg.det(prim))
        raise PathError(
            f"the cell is not a primitive cell of the crystal (its volume is {ratio:.3g} "
            "times seekpath's primitive cell): band-path labels need the primitive cell"
        )
    # q_std is fractional in the reciprocal basis of N @ cell, so q = q_std @ inv(N).T;
    # inv(N) is an integer matrix, and Γ-equivalence is kept exactly.
    back = np.round(np.linalg.inv(transform)).T
    points = {
        (GAMMA if k == _SEEKPATH_GAMMA else k): np.asarray(v, dtype=float) @ back
        for k, v in res["point_coords"].items()
    }
    runs: list[list[str]] = []
    for a, b in res["path"]:
        a = GAMMA if a == _SEEKPATH_GAMMA else a
        b = GAMMA if b == _SEEKPATH_GAMMA else b
        if runs and runs[-1][-1] == a:
            runs[-1].append(b)
        else:
            runs.append([a, b])
    return StandardPath(points, runs, res["bravais_lattice_extended"], "seekpath")


def format_path(path: list) -> str:
    """A path as text in the ``--path`` syntax, e.g. ``"Γ X W | U X"``."""
    return " | ".join(" ".join(run) for run in path)


# --------------------------------------------------------------------------- parsing


def _names_gamma(label: str, points: dict) -> bool:
    """Whether a label names Γ here: Γ or GAMMA, or G where no point is called G."""
    up = label.upper()
    return up in _GAMMA_NAMES or (up == "G" and not any(k.upper() == "G" for k in points))


def _lookup(label: str, points: dict) -> tuple[str, np.ndarray]:
    if label in points:
        return label, np.asarray(points[label], dtype=float)
    if _names_gamma(label, points):
        return GAMMA, np.asarray(points.get(GAMMA, np.zeros(3)), dtype=float)
    folded = {k.upper(): k for k in points}
    if label.upper() in folded:
        key = folded[label.upper()]
        return key, np.asarray(points[key], dtype=float)
    known = ", ".join(sorted(points, key=lambda s: (s != GAMMA, s)))
    raise PathError(f"unknown label {label!r} in --path (known here: {known})")


def _number(text: str) -> float:
    try:
        return float(Fraction(text))
    except (ValueError, ZeroDivisionError):
        raise PathError(f"{text!r} in --path is not a number") from None


def parse_path(text: str, points: dict) -> list[list[tuple[str, np.ndarray]]]:
    """Parse a ``--path`` string into runs of (label, fractional q) pairs.

    Parameters
    ----------
    text : str
        Labels or coordinates, see the module docstring.
    points : dict[str, numpy.ndarray]
        Known labels and their fractional coordinates.

    Returns
    -------
    list of list of (str, numpy.ndarray)
        Continuous runs; each has at least two points.

    Raises
    ------
    PathError
        For an unknown label, a malformed point or a run of fewer than two points.
    """
    coordinate_form = ";" in text
    runs = []
    for chunk in text.replace(",", "|").split("|"):
        if not chunk.strip():
            continue
        items = chunk.split(";") if coordinate_form else chunk.split()
        run = []
        for item in items:
            words = item.split()
            if not words:
                continue
            if len(words) == 1:
                run.append(_lookup(words[0], points))
            elif len(words) in (3, 4):
                q = np.array([_number(w) for w in words[:3]])
                if len(words) == 4:
                    label = GAMMA if _names_gamma(words[3], points) else words[3]
                else:
                    label = _coord_label(words[:3], q, points)
                run.append((label, q))
            else:
                raise PathError(
                    f"cannot read point {item.strip()!r} in --path: give a label or three "
                    "numbers, optionally followed by a label"
                )
        if len(run) < 2:
            raise PathError(
                f"the part {chunk.strip()!r} of --path has fewer than two points"
            )
        runs.append(run)
    if not runs:
        raise PathError("--path is empty")
    return runs


def _coord_label(words: list, q: np.ndarray, points: dict) -> str:
    """Label of an unlabelled point: a known label at the same place, Γ, or the numbers."""
    for label, p in points.items():
        if np.allclose(q, p, atol=1e-9):
            return label
    if not np.any(q):
        return GAMMA
    return ",".join(words)


# --------------------------------------------------------------------------- sampling


def sample_path(
    runs: list[list[tuple[str, np.ndarray]]], cell: np.ndarray, n_points: int = 200
) -> BandPath:
    """Sample a path with points spaced in proportion to Cartesian length.

    Parameters
    ----------
    runs : list of list of (str, numpy.ndarray)
        Output of ``parse_path``.
    cell : numpy.ndarray
        (3, 3) lattice vectors (rows, Å); lengths use ``q @ inv(cell).T``.
    n_points : int
        Approximate total number of q-points. Each segment gets at least two
        (its two ends).

    Returns
    -------
    BandPath
    """
    if n_points < 2:
        raise PathError("--points must be at least 2")
    recip = reciprocal_basis(cell)
    segs = []  # (label_a, qa, label_b, qb, length, starts_run)
    for run in runs:
        for k, ((la, qa), (lb, qb)) in enumerate(zip(run[:-1], run[1:])):
            length = float(np.linalg.norm((qb - qa) @ recip))
            if length == 0.0:
                raise PathError(f"the segment {la}-{lb} of --path has zero length")
            segs.append((la, qa, lb, qb, length, k == 0))
    total = sum(s[4] for s in segs)
    qpts, dist, slices, dirs, row_labels = [], [], [], [], []
    ticks, labels = [], []
    x = 0.0
    row = 0
    segs_end = None
    for la, qa, lb, qb, length, starts_run in segs:
        n = max(2, int(round(n_points * length / total)))
        t = np.linspace(0.0, 1.0, n)
        q = qa + t[:, None] * (qb - qa)
        q[-1] = qb  # the end point exactly, so that a Γ end passes the Γ test
        qpts.append(q)
        dist.append(x + t * length)
        d = np.repeat((qb - qa)[None, :], n, axis=0)
        if is_gamma(qb):
            d[-1] = qa - qb
        dirs.append(d)
        slices.append(slice(row, row + n))
        la_shown, lb_shown = display_label(la), display_label(lb)
        row_labels += [la_shown] + [""] * (n - 2) + [lb_shown]
        if starts_run:
            if labels and math.isclose(ticks[-1], x):
                # one tick at a break, its two labels joined ("X|R") as phonopy draws
                # them; a run that starts where the last one ended keeps one label
                if not (la_shown == labels[-1] and np.array_equal(qa, segs_end)):
                    labels[-1] = f"{labels[-1]}|{la_shown}"
            else:
                ticks.append(x)
                labels.append(la_shown)
        ticks.append(x + length)
        labels.append(lb_shown)
        segs_end = qb
        x += length
        row += n
    return BandPath(
        qpts=np.concatenate(qpts),
        distances=np.concatenate(dist),
        segments=slices,
        gamma_directions=np.concatenate(dirs),
        tick_distances=np.array(ticks),
        tick_labels=labels,
        labels=row_labels,
    )
