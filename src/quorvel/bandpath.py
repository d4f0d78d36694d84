"""Band paths through the high-symmetry points of a primitive cell.

Named points and default paths come from one source: seekpath (Hinuma, Pizzi,
Kumagai, Oba & Tanaka, Comput. Mater. Sci. 128, 140 (2017)), which finds the
crystal's space group and extended Bravais lattice (``cF2``, ``tI2``, ``mC3``,
...) and defines its points in a standardised primitive cell of its own. Those
points are mapped back here: every q-point returned is fractional in the
reciprocal basis of the *given* primitive cell (rows of ``inv(cell).T``),
whatever its orientation, axis order or choice of basis vectors.

A small built-in table of the common Bravais lattices (Setyawan & Curtarolo
labels, recognised from the cell metric alone) is still there, for callers
that ask for it with ``use_seekpath=False``.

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

import itertools
import math
import warnings
from dataclasses import dataclass
from fractions import Fraction

import numpy as np
import seekpath

GAMMA = "Γ"
_GAMMA_NAMES = {"Γ", "GAMMA"}  # compared upper-cased; "G" is Γ only where no point is "G"
_SEEKPATH_GAMMA = "GAMMA"

# Standard primitive cells (rows, in units of the conventional axes) and
# high-symmetry points (fractional in the reciprocal basis of that standard
# primitive cell), following Setyawan & Curtarolo, Comput. Mater. Sci. 49, 299
# (2010).
_H = 0.5
_LATTICES: dict[str, dict] = {
    "cP": {
        "name": "simple cubic",
        "prim": np.eye(3),
        "points": {GAMMA: (0, 0, 0), "M": (_H, _H, 0), "R": (_H, _H, _H), "X": (0, _H, 0)},
        "path": [[GAMMA, "X", "M", GAMMA, "R", "X"], ["M", "R"]],
    },
    "cF": {
        "name": "face-centred cubic",
        "prim": np.array([[0, _H, _H], [_H, 0, _H], [_H, _H, 0]]),
        "points": {
            GAMMA: (0, 0, 0),
            "K": (3 / 8, 3 / 8, 3 / 4),
            "L": (_H, _H, _H),
            "U": (5 / 8, 1 / 4, 5 / 8),
            "W": (_H, 1 / 4, 3 / 4),
            "X": (_H, 0, _H),
        },
        "path": [[GAMMA, "X", "W", "K", GAMMA, "L", "U", "W", "L", "K"], ["U", "X"]],
    },
    "cI": {
        "name": "body-centred cubic",
        "prim": np.array([[-_H, _H, _H], [_H, -_H, _H], [_H, _H, -_H]]),
        "points": {
            GAMMA: (0, 0, 0),
            "H": (_H, -_H, _H),
            "P": (1 / 4, 1 / 4, 1 / 4),
            "N": (0, 0, _H),
        },
        "path": [[GAMMA, "H", "N", GAMMA, "P", "H"], ["P", "N"]],
    },
    "hP": {
        "name": "hexagonal",
        "prim": None,  # the conventional hexagonal cell is primitive
        "points": {
            GAMMA: (0, 0, 0),
            "A": (0, 0, _H),
            "H": (1 / 3, 1 / 3, _H),
            "K": (1 / 3, 1 / 3, 0),
            "L": (_H, 0, _H),
            "M": (_H, 0, 0),
        },
        "path": [[GAMMA, "M", "K", GAMMA, "A", "L", "H", "A"], ["L", "M"], ["K", "H"]],
    },
    "tP": {
        "name": "simple tetragonal",
        "prim": np.eye(3),
        "points": {
            GAMMA: (0, 0, 0),
            "A": (_H, _H, _H),
            "M": (_H, _H, 0),
            "R": (0, _H, _H),
            "X": (0, _H, 0),
            "Z": (0, 0, _H),
        },
        "path": [[GAMMA, "X", "M", GAMMA, "Z", "R", "A", "Z"], ["X", "R"], ["M", "A"]],
    },
    "oP": {
        "name": "simple orthorhombic",
        "prim": np.eye(3),
        "points": {
            GAMMA: (0, 0, 0),
            "R": (_H, _H, _H),
            "S": (_H, _H, 0),
            "T": (0, _H, _H),
            "U": (_H, 0, _H),
            "X": (_H, 0, 0),
            "Y": (0, _H, 0),
            "Z": (0, 0, _H),
        },
        "path": [
            [GAMMA, "X", "S", "Y", GAMMA, "Z", "U", "R", "T", "Z"],
            ["Y", "T"],
            ["U", "X"],
            ["S", "R"],
        ],
    },
}
_LATTICES["tI"] = {"name": "body-centred tetragonal", "prim": _LATTICES["cI"]["prim"]}
_LATTICES["hR"] = {"name": "rhombohedral", "prim": None}
_CENTRING_VOLUME = {"cP": 1, "cF": 4, "cI": 2, "hP": 1, "tP": 1, "oP": 1, "tI": 2, "hR": 1}
_ORDER = ("cP", "cF", "cI", "hP", "tP", "oP", "tI", "hR")


def _variant(kind: str, std: np.ndarray) -> tuple[dict, list, str]:
    """Points, path and name of a lattice whose points depend on its shape.

    ``std`` is the standard primitive cell (rows). Body-centred tetragonal:
    BCT1 for c < a, BCT2 for c > a; rhombohedral: RHL1 for α < 90°, RHL2 above.
    """
    if kind == "tI":
        # standard rows (-a/2, a/2, c/2), (a/2, -a/2, c/2), (a/2, a/2, -c/2)
        c = np.linalg.norm(std[0] + std[1])
        a = np.linalg.norm(std[1] + std[2])
        if c < a:
            eta = (1 + c**2 / a**2) / 4
            points = {
                GAMMA: (0, 0, 0),
                "M": (-_H, _H, _H),
                "N": (0, _H, 0),
                "P": (1 / 4, 1 / 4, 1 / 4),
                "X": (0, 0, _H),
                "Z": (eta, eta, -eta),
                "Z_1": (-eta, 1 - eta, eta),
            }
            path = [[GAMMA, "X", "M", GAMMA, "Z", "P", "N", "Z_1", "M"], ["X", "P"]]
            return points, path, "tI (BCT1)"
        eta = (1 + a**2 / c**2) / 4
        zeta = a**2 / (2 * c**2)
        points = {
            GAMMA: (0, 0, 0),
            "N": (0, _H, 0),
            "P": (1 / 4, 1 / 4, 1 / 4),
            "Σ": (-eta, eta, eta),
            "Σ_1": (eta, 1 - eta, -eta),
            "X": (0, 0, _H),
            "Y": (-zeta, zeta, _H),
            "Y_1": (_H, _H, -zeta),
            "Z": (_H, _H, -_H),
        }
        path = [[GAMMA, "X", "Y", "Σ", GAMMA, "Z", "Σ_1", "N", "P", "Y_1", "Z"], ["X", "P"]]
        return points, path, "tI (BCT2)"
    if kind == "hR":
        cos_alpha = std[0] @ std[1] / (std[0] @ std[0])
        if cos_alpha > 0:
            eta = (1 + 4 * cos_alpha) / (2 + 4 * cos_alpha)
            nu = 3 / 4 - eta / 2
            points = {
                GAMMA: (0, 0, 0),
                "B": (eta, _H, 1 - eta),
                "B_1": (_H, 1 - eta, eta - 1),
                "F": (_H, _H, 0),
                "L": (_H, 0, 0),
                "L_1": (0, 0, -_H),
                "P": (eta, nu, nu),
                "P_1": (1 - nu, 1 - nu, 1 - eta),
                "P_2": (nu, nu, eta - 1),
                "Q": (1 - nu, nu, 0),
                "X": (nu, 0, -nu),
                "Z": (_H, _H, _H),
            }
            path = [
                [GAMMA, "L", "B_1"],
                ["B", "Z", GAMMA, "X"],
                ["Q", "F", "P_1", "Z"],
                ["L", "P"],
            ]
            return points, path, "hR (RHL1)"
        alpha = np.arccos(cos_alpha)
        eta = 1 / (2 * np.tan(alpha / 2) ** 2)
        nu = 3 / 4 - eta / 2
        points = {
            GAMMA: (0, 0, 0),
            "F": (_H, -_H, 0),
            "L": (_H, 0, 0),
            "P": (1 - nu, -nu, 1 - nu),
            "P_1": (nu, nu - 1, nu - 1),
            "Q": (eta, eta, eta),
            "Q_1": (1 - eta, -eta, -eta),
            "Z": (_H, -_H, _H),
        }
        path = [[GAMMA, "P", "Z", "Q", GAMMA, "F", "P_1", "Q_1", "L", "Z"]]
        return points, path, "hR (RHL2)"
    table = _LATTICES[kind]
    return table["points"], table["path"], kind

_GENERIC_POINTS = {GAMMA: (0, 0, 0), "X": (_H, 0, 0), "Y": (0, _H, 0), "Z": (0, 0, _H)}
_GENERIC_PATH = [["X", GAMMA, "Y"], ["Z", GAMMA]]


class PathError(ValueError):
    """A band path that cannot be parsed or built."""


class PathWarning(UserWarning):
    """Something the user of a default path should know: a generic fallback, seekpath's notes."""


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
        seekpath's extended Bravais-lattice symbol (``"cF2"``, ``"tI2"``, ...);
        from the built-in table ``"cF"``, ``"tI (BCT2)"``, ... or ``"unknown"``.
    source : str
        ``"seekpath"``, ``"built-in"`` or ``"generic"``.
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
        Their labels; at a break the two labels are joined as ``"U|X"``.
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


def reciprocal_basis(cell: np.ndarray) -> np.ndarray:
    """Rows of the reciprocal lattice in 1/Å, without 2π: ``inv(cell).T``."""
    return np.linalg.inv(np.asarray(cell, dtype=float)).T


def is_gamma(q: np.ndarray, tol: float = 1e-12) -> bool:
    """Whether a fractional q-point is Γ or an integer vector (Γ-equivalent)."""
    q = np.asarray(q, dtype=float)
    return bool(np.all(np.abs(q - np.round(q)) < tol))


def display_label(label: str) -> str:
    """Label as shown in tables and plots: Γ for ``Γ`` and ``GAMMA``, any case.

    ``G`` is left alone: whether it means Γ depends on the lattice, which
    ``parse_path`` decides.
    """
    return GAMMA if label.upper() in _GAMMA_NAMES else label


# --------------------------------------------------------------------------- lattice


def _reduce_basis(cell: np.ndarray) -> np.ndarray:
    """Shorten a basis by repeated pairwise size reduction (rows)."""
    b = np.array(cell, dtype=float)
    for _ in range(100):
        changed = False
        for i, j in itertools.permutations(range(3), 2):
            mu = round(float(b[i] @ b[j] / (b[j] @ b[j])))
            if mu:
                b[i] -= mu * b[j]
                changed = True
        for i in range(3):
            j, k = [x for x in range(3) if x != i]
            for sj, sk in itertools.product((-1, 1), repeat=2):
                trial = b[i] + sj * b[j] + sk * b[k]
                if trial @ trial < b[i] @ b[i] * (1 - 1e-12):
                    b[i] = trial
                    changed = True
        if not changed:
            break
    return b


def _lattice_vectors(cell: np.ndarray, reach: int = 2) -> np.ndarray:
    """Short lattice vectors (rows, Cartesian), sorted by length, zero excluded."""
    b = _reduce_basis(cell)
    rng = range(-reach, reach + 1)
    n = np.array([c for c in itertools.product(rng, repeat=3) if any(c)], dtype=float)
    v = n @ b
    return v[np.argsort(np.linalg.norm(v, axis=1), kind="stable")]


def _metric_ok(kind: str, lengths: np.ndarray, cosines: np.ndarray, tol: float) -> np.ndarray:
    """Which candidate triples have the conventional metric of a lattice family.

    ``lengths`` (m, 3); ``cosines`` (m, 3) for the pairs (0, 1), (0, 2), (1, 2).
    """
    a, b, c = lengths.T
    eq = lambda x, y: np.abs(x - y) <= tol * np.maximum(x, y)  # noqa: E731
    ortho = np.all(np.abs(cosines) <= tol, axis=1)
    if kind in ("cP", "cF", "cI"):
        return ortho & eq(a, b) & eq(b, c)
    if kind == "tP":
        return ortho & eq(a, b) & ~eq(a, c)
    if kind == "oP":
        return ortho & (a < b * (1 - tol)) & (b < c * (1 - tol))
    if kind == "tI":
        return ortho & eq(a, b) & ~eq(a, c)
    if kind == "hR":
        same = np.all(np.abs(cosines - cosines[:, :1]) <= tol, axis=1)
        cubic = np.isclose(cosines[:, 0], 0.5, atol=tol) | np.isclose(
            cosines[:, 0], -1 / 3, atol=tol
        )
        return eq(a, b) & eq(b, c) & same & ~ortho & ~cubic
    if kind == "hP":
        return (
            eq(a, b)
            & (np.abs(cosines[:, 0] + 0.5) <= tol)
            & (np.abs(cosines[:, 1]) <= tol)
            & (np.abs(cosines[:, 2]) <= tol)
            & ~eq(a, c)
        )
    raise KeyError(kind)


def identify_lattice(cell: np.ndarray, tol: float = 1e-4) -> tuple[str, np.ndarray | None]:
    """Recognise the Bravais lattice of a cell from its metric.

    Parameters
    ----------
    cell : numpy.ndarray
        (3, 3) lattice vectors as rows, Å.
    tol : float
        Relative tolerance on lengths, absolute on cosines.

    Returns
    -------
    kind : str
        One of ``"cP"``, ``"cF"``, ``"cI"``, ``"hP"``, ``"tP"``, ``"oP"``,
        ``"tI"``, ``"hR"``, or ``"unknown"``.
    transform : numpy.ndarray or None
        (3, 3) integer matrix ``N`` with ``standard_cell = N @ cell`` (rows),
        where ``standard_cell`` is the standard primitive cell of that lattice
        in the orientation of ``cell``; ``None`` when unknown.
    """
    cell = np.asarray(cell, dtype=float)
    volume = abs(np.linalg.det(cell))
    vecs = _lattice_vectors(cell)[:40]
    norms = np.linalg.norm(vecs, axis=1)
    idx = np.array(list(itertools.permutations(range(len(vecs)), 3)))
    tri = vecs[idx]  # (m, 3, 3)
    ln = norms[idx]
    dets = np.linalg.det(tri)
    cosines = np.stack(
        [
            np.einsum("ij,ij->i", tri[:, 0], tri[:, 1]) / (ln[:, 0] * ln[:, 1]),
            np.einsum("ij,ij->i", tri[:, 0], tri[:, 2]) / (ln[:, 0] * ln[:, 2]),
            np.einsum("ij,ij->i", tri[:, 1], tri[:, 2]) / (ln[:, 1] * ln[:, 2]),
        ],
        axis=1,
    )
    inv = np.linalg.inv(cell)
    for kind in _ORDER:
        k = _CENTRING_VOLUME[kind]
        ok = _metric_ok(kind, ln, cosines, tol) & (np.abs(dets - k * volume) <= tol * k * volume)
        if not ok.any():
            continue
        conv = tri[ok]
        prim = _LATTICES[kind]["prim"]
        std = conv if prim is None else np.einsum("ij,mjk->mik", prim, conv)
        n = std @ inv
        good = np.all(np.abs(n - np.round(n)) < 1e-6, axis=(1, 2))
        good &= np.abs(np.abs(np.linalg.det(np.round(n))) - 1) < 0.5
        if good.any():
            # Of the equivalent choices, keep the one closest to the given basis.
            cands = np.round(n[good])
            best = np.argmin(np.sum((cands - np.eye(3)) ** 2, axis=(1, 2)), axis=0)
            return kind, cands[best]
    return "unknown", None


# --------------------------------------------------------------------------- standard paths


def _to_given_basis(q_std: np.ndarray, transform: np.ndarray) -> np.ndarray:
    """Fractional q in a standard cell ``N @ cell`` -> fractional q in ``cell``."""
    return np.asarray(q_std, dtype=float) @ np.linalg.inv(transform).T


def _built_in_path(cell: np.ndarray) -> StandardPath:
    """The built-in table's path of the lattice of ``cell``, or the generic one."""
    kind, transform = identify_lattice(cell)
    if transform is not None:
        std_points, path, name = _variant(kind, transform @ cell)
        points = {k: _to_given_basis(v, transform) for k, v in std_points.items()}
        return StandardPath(points, [list(r) for r in path], name, "built-in")
    warnings.warn(
        "lattice not recognised: using the generic path X-Γ-Y | Z-Γ along the "
        "cell's own reciprocal axes",
        PathWarning,
        stacklevel=3,
    )
    points = {k: np.asarray(v, dtype=float) for k, v in _GENERIC_POINTS.items()}
    return StandardPath(points, [list(r) for r in _GENERIC_PATH], "unknown", "generic")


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
        False for the built-in table instead (the lattice alone; the generic
        path X-Γ-Y | Z-Γ along the cell's own reciprocal axes, with a
        warning, for a lattice it does not know).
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
    cell = np.asarray(cell, dtype=float)
    if not use_seekpath:
        return _built_in_path(cell)
    if positions is None or numbers is None:
        positions, numbers = np.zeros((1, 3)), np.ones(1, dtype=int)
    structure = (
        cell.tolist(),
        np.asarray(positions, dtype=float).tolist(),
        [int(n) for n in numbers],
    )
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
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
    for la, qa, lb, qb, length, starts_run in segs:
        n = max(2, int(round(n_points * length / total)))
        t = np.linspace(0.0, 1.0, n)
        qpts.append(qa + t[:, None] * (qb - qa))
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
                labels[-1] = f"{labels[-1]}|{la_shown}"
            else:
                ticks.append(x)
                labels.append(la_shown)
        ticks.append(x + length)
        labels.append(lb_shown)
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
