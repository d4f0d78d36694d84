"""Band paths: seekpath's points in the given cell, path syntax, sampling."""

from __future__ import annotations

import itertools
import warnings

import numpy as np
import pytest
import seekpath

import quorvel
from quorvel.sampling import bandpath as bp

A0 = 5.690301476175671  # NaCl conventional cube edge, Å
FCC = np.array([[0, 1, 1], [1, 0, 1], [1, 1, 0]]) * A0 / 2

# Primitive rows in units of the conventional axes, per centring.
CENTRING = {
    "P": np.eye(3),
    "I": np.array([[-1, 1, 1], [1, -1, 1], [1, 1, -1]]) / 2,
    "F": np.array([[0, 1, 1], [1, 0, 1], [1, 1, 0]]) / 2,
    "C": np.array([[1, -1, 0], [1, 1, 0], [0, 0, 2]]) / 2,
    "R": np.array([[2, 1, 1], [-1, 1, 1], [-1, -2, 1]]) / 3,  # hexagonal axes, obverse
}


def _conventional(a, b, c, alpha=90, beta=90, gamma=90) -> np.ndarray:
    """Conventional axes as rows: a along x, b in the xy plane."""
    al, be, ga = np.radians([alpha, beta, gamma])
    cx = c * np.cos(be)
    cy = c * (np.cos(al) - np.cos(be) * np.cos(ga)) / np.sin(ga)
    return np.array(
        [[a, 0, 0], [b * np.cos(ga), b * np.sin(ga), 0], [cx, cy, np.sqrt(c * c - cx**2 - cy**2)]]
    )


def _rotation(seed: int = 3) -> np.ndarray:
    q, r = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    return q if np.linalg.det(q) > 0 else -q


SKEW = np.array([[1, 1, 0], [0, 1, 0], [1, 1, 1]])  # unimodular: same lattice, ugly basis


def anatase() -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Anatase-type TiO2 (I4_1/amd, a = 3.78 Å, c = 9.51 Å > a) as its primitive cell."""
    a, c, u = 3.78, 9.51, 0.2081
    ti = [(0, 0, 0), (0, 0.5, 0.25)]
    o = [(0, 0, u), (0, 0, -u), (0, 0.5, 0.25 + u), (0, 0.5, 0.25 - u)]
    conv = np.diag([a, a, c])
    prim = CENTRING["I"] @ conv
    frac = (np.array(ti + o) @ conv @ np.linalg.inv(prim)) % 1.0  # the centring folds away
    return prim, frac, np.array([22, 22, 8, 8, 8, 8])


def _case(centring, params, polar_axis=None):
    """A cell of one lattice in its own setting: one atom, or a polar pair along an axis."""
    conv = _conventional(*params)
    cell = CENTRING[centring] @ conv
    if polar_axis is None:
        return cell, np.zeros((1, 3)), np.array([1])
    d = np.zeros(3)
    d[polar_axis] = 0.3
    frac = np.array([np.zeros(3), d]) @ conv @ np.linalg.inv(cell)
    return cell, frac % 1.0, np.array([1, 2])


def _orbit(centring, params, frac_conv, numbers):
    """Atoms given in conventional coordinates, as the primitive cell of a centring."""
    conv = _conventional(*params)
    cell = CENTRING[centring] @ conv
    frac = np.asarray(frac_conv, dtype=float) @ conv @ np.linalg.inv(cell)
    return cell, frac % 1.0, np.asarray(numbers)


_X = 0.1
# P2_1 3 (198): one 4a orbit (x, x, x); cubic but without the fourfold axes
P213 = [
    [_X, _X, _X], [0.5 - _X, -_X, 0.5 + _X], [-_X, 0.5 + _X, 0.5 - _X], [0.5 + _X, 0.5 - _X, -_X]
]
# P3 (143): a general threefold orbit and an atom on the axis
P3 = [[0, 0, 0], [0.1, 0.3, 0.2], [-0.3, -0.2, 0.2], [0.2, -0.1, 0.2]]
# Ima2 (46): 4b (1/4, y, z) and 4a (0, 0, z); the glide fixes which axis is a
IMA2 = [[0.25, 0.1, 0.2], [0.75, -0.1, 0.2], [0, 0, 0], [0.5, 0, 0]]
# Cmcm (63): 4c (0, y, 1/4); the c-glide fixes which axis is a
CMCM = [[0, 0.1, 0.25], [0, -0.1, 0.75]]

# (extended Bravais symbol, structure); the polar pairs and the orbits lower the
# symmetry so that the variants the lattice alone never reaches show up.
LATTICES = [
    ("cP1", _orbit("P", (4, 4, 4), P213, [1] * 4)),
    ("hP1", _orbit("P", (3, 3, 5, 90, 90, 120), P3, [1, 2, 2, 2])),
    ("oI2", _orbit("I", (5, 3, 4), IMA2, [1, 1, 2, 2])),  # a longest
    ("oC2", _orbit("C", (4, 3, 5), CMCM, [1, 1])),  # a > b
    ("cP2", _case("P", (3, 3, 3))),
    ("cF2", _case("F", (4, 4, 4))),
    ("cI1", _case("I", (3.5, 3.5, 3.5))),
    ("tP1", _case("P", (3, 3, 4.5))),
    ("tI1", _case("I", (4, 4, 3))),
    ("tI2", _case("I", (3, 3, 5))),
    ("tI2", anatase()),
    ("oP1", _case("P", (3, 4, 5))),
    ("oF1", _case("F", (3, 5, 6))),
    ("oF2", _case("F", (5, 6, 3), polar_axis=2)),
    ("oF3", _case("F", (4, 5, 6))),
    ("oI1", _case("I", (3, 4, 5))),
    ("oI3", _case("I", (4, 5, 3), polar_axis=0)),
    ("oC1", _case("C", (3, 4, 5))),
    ("oA1", _case("C", (3, 4, 5), polar_axis=1)),
    ("oA2", _case("C", (3, 4, 5), polar_axis=0)),
    ("hP2", _case("P", (3, 3, 5, 90, 90, 120))),
    ("hR1", _case("R", (3, 3, 9, 90, 90, 120))),
    ("hR2", _case("R", (5, 5, 3, 90, 90, 120))),
    ("mP1", _case("P", (3, 4, 5, 90, 100, 90))),
    ("mC1", _case("C", (5, 3, 4, 90, 100, 90))),
    ("mC2", _case("C", (3, 5, 4, 90, 100, 90))),
    ("mC3", _case("C", (4, 5, 3, 90, 110, 90))),
    ("aP2", _case("P", (3, 4, 5, 80, 85, 75))),
    ("aP3", _case("P", (3, 4, 5, 100, 95, 105))),
]

# How the user's cell differs from the one built: (integer basis change, rotation).
SETTINGS = {
    "own": (np.eye(3), np.eye(3)),
    "rotated+cyclic": (np.eye(3)[[1, 2, 0]], _rotation(7)),
    "swapped+skewed": (SKEW @ np.eye(3)[[1, 0, 2]], _rotation(11)),  # left-handed basis
}

_G = np.array(list(itertools.product(range(-4, 5), repeat=3)), dtype=float)


def _shortest(k: np.ndarray, recip: np.ndarray) -> np.ndarray:
    """Length of the shortest vector in each coset k + G (rows of k, Cartesian)."""
    shifts = _G @ recip
    return np.min(np.linalg.norm(k[:, None, :] + shifts[None], axis=2), axis=1)


def _seekpath(cell, frac, numbers):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return seekpath.get_path((cell.tolist(), frac.tolist(), numbers.tolist()))


@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize(("symbol", "structure"), LATTICES, ids=[s for s, _ in LATTICES])
def test_every_label_is_where_seekpath_puts_it_in_the_users_cell(symbol, structure, setting):
    base, frac, numbers = structure
    m, rot = SETTINGS[setting]
    cell = m @ base @ rot.T
    frac = (frac @ np.linalg.inv(m)) % 1.0  # same atoms in the new basis
    std = bp.standard_path(cell, frac, numbers)
    ref = _seekpath(cell, frac, numbers)
    assert (std.lattice, std.source) == (symbol, "seekpath")

    labels = sorted(ref["point_coords"])
    shown = [bp.GAMMA if k == "GAMMA" else k for k in labels]
    assert sorted(std.points) == sorted(shown)
    segments = [(a, b) for run in std.path for a, b in zip(run[:-1], run[1:])]
    assert segments == [tuple(bp.GAMMA if k == "GAMMA" else k for k in s) for s in ref["path"]]
    q_ref = np.array([ref["point_coords"][k] for k in labels])
    q = np.array([std.points[k] for k in shown])
    recip = np.linalg.inv(cell).T
    k_got = q @ recip

    # seekpath's Cartesian points (its own frame, 2π dropped) rotated back into the
    # user's frame by its rotation matrix: equal modulo the user's reciprocal lattice
    k_ref = q_ref @ np.asarray(ref["reciprocal_primitive_lattice"]) / (2 * np.pi)
    k_ref_user = k_ref @ np.asarray(ref["rotation_matrix"])
    diff = (k_got - k_ref_user) @ cell.T
    assert np.allclose(diff, np.round(diff), atol=1e-8)
    # frame-free: distances to Γ and between points, modulo reciprocal lattice vectors
    pairs = np.array(list(itertools.combinations(range(len(q)), 2)))
    recip_ref = np.asarray(ref["reciprocal_primitive_lattice"]) / (2 * np.pi)
    assert np.allclose(_shortest(k_got, recip), _shortest(k_ref, recip_ref), atol=1e-9)
    assert np.allclose(
        _shortest(k_got[pairs[:, 0]] - k_got[pairs[:, 1]], recip),
        _shortest(k_ref[pairs[:, 0]] - k_ref[pairs[:, 1]], recip_ref),
        atol=1e-9,
    )
    # Γ-equivalent exactly where seekpath's points are
    for label, qq, qr in zip(shown, q, q_ref):
        assert bp.is_gamma(qq, tol=1e-9) == bp.is_gamma(qr, tol=1e-9) == (label == bp.GAMMA)


@pytest.mark.parametrize("setting", SETTINGS)
def test_anatase_gamma_is_gamma_and_its_own_g_point_is_not(setting):
    base, frac, numbers = anatase()
    m, rot = SETTINGS[setting]
    cell = m @ base @ rot.T
    std = bp.standard_path(cell, (frac @ np.linalg.inv(m)) % 1.0, numbers)
    assert std.lattice == "tI2" and "G" in std.points
    assert not bp.is_gamma(std.points["G"], tol=1e-3)
    gammas = [k for run in std.path for k in run if k == bp.GAMMA]
    assert len(gammas) >= 3 and np.array_equal(std.points[bp.GAMMA], np.zeros(3))
    # every spelling of Γ is Γ; G is the lattice's own G
    for text in ("Γ X", "GAMMA X", "gamma X", "0 0 0; X"):
        runs = bp.parse_path(text, std.points)
        assert runs[0][0][0] == bp.GAMMA and np.array_equal(runs[0][0][1], np.zeros(3))
    (label, q), _ = bp.parse_path("G X", std.points)[0]
    assert label == "G" and np.array_equal(q, std.points["G"])
    assert bp.parse_path("0 0 0 G; X", std.points)[0][0][0] == "G"
    band = bp.sample_path([[(k, std.points[k]) for k in run] for run in std.path], cell, 100)
    rows = [i for i, k in enumerate(band.labels) if k]
    assert all(bp.is_gamma(band.qpts[i]) == (band.labels[i] == bp.GAMMA) for i in rows)


def test_g_means_gamma_where_the_lattice_has_no_g_point():
    std = bp.standard_path(FCC, np.array([[0, 0, 0], [0.5, 0.5, 0.5]]), np.array([11, 17]))
    assert "G" not in std.points
    for text in ("G X", "g X", "0 0 0 G; X"):
        (label, q), _ = bp.parse_path(text, std.points)[0]
        assert label == bp.GAMMA and np.array_equal(q, np.zeros(3))


def test_a_cell_that_is_not_primitive_is_refused():
    conv = np.eye(3) * A0  # the conventional cube of NaCl: four formula units
    frac = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]])
    frac = np.vstack([frac, (frac + 0.5) % 1.0])
    with pytest.raises(bp.PathError, match="not a primitive cell.*4 times"):
        bp.standard_path(conv, frac, np.array([11] * 4 + [17] * 4))


def test_without_atoms_the_path_is_the_lattices():
    std = bp.standard_path(FCC)
    assert std.lattice == "cF2"
    assert std.path == [["Γ", "X", "U"], ["K", "Γ", "L", "W", "X"]]


@pytest.mark.parametrize("name", ["NaCl", "Si"])
def test_acoustic_branches_vanish_at_every_gamma_of_the_default_path(name):
    model = quorvel.load(quorvel.example_path(name))
    crystal = model.crystal
    species = {s: i for i, s in enumerate(dict.fromkeys(crystal.symbols))}
    std = bp.standard_path(
        np.asarray(crystal.cell), np.asarray(crystal.positions),
        np.array([species[s] for s in crystal.symbols]),
    )
    band = bp.sample_path([[(k, std.points[k]) for k in run] for run in std.path],
                          np.asarray(crystal.cell), 60)
    gamma = np.array([k == bp.GAMMA for k in band.labels])
    assert gamma.sum() >= 3
    f = model.phonons(band.qpts[gamma], eigenvectors=False,
                      gamma_direction=band.gamma_directions[gamma]).frequencies
    assert np.all(np.abs(f[:, :3]) <= 1e-5)
    # and nowhere else on the path do all three acoustic branches vanish
    others = model.phonons(band.qpts[~gamma][::7], eigenvectors=False).frequencies
    assert np.all(np.abs(others[:, 2]) > 0.1)


POINTS = {"Γ": np.zeros(3), "X": np.array([0.5, 0, 0.5]), "W_2": np.array([0.75, 0.25, 0.5])}


@pytest.mark.parametrize(
    ("text", "labels", "q_last"),
    [
        ("G X | X G", [["Γ", "X"], ["X", "Γ"]], [0, 0, 0]),
        ("Gamma x, w_2 GAMMA", [["Γ", "X"], ["W_2", "Γ"]], [0, 0, 0]),
        ("Γ X W_2", [["Γ", "X", "W_2"]], [0.75, 0.25, 0.5]),
        ("0 0 0; 1/2 0 1/2 X | 3/8 3/8 3/4 K; G", [["Γ", "X"], ["K", "Γ"]], [0, 0, 0]),
        ("0 0 0; 0.5 0.5 0.5", [["Γ", "0.5,0.5,0.5"]], [0.5, 0.5, 0.5]),
        ("X; -1/2 0 0", [["X", "-1/2,0,0"]], [-0.5, 0, 0]),
    ],
)
def test_parse_path_accepts_labels_and_coordinates(text, labels, q_last):
    runs = bp.parse_path(text, POINTS)
    assert [[label for label, _ in run] for run in runs] == labels
    assert np.allclose(runs[-1][-1][1], q_last)


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("G Q X", "unknown label 'Q'"),
        ("G X | L", "unknown label 'L'"),
        ("G X | X", "fewer than two points"),
        ("", "empty"),
        ("0 0 0; 1/2 0", "cannot read point"),
        ("0 0 0; 1/2 0 x0.5", "not a number"),
        ("0 0 0; 1/0 0 0", "not a number"),
    ],
)
def test_parse_path_rejects_bad_paths_with_a_clear_message(text, message):
    with pytest.raises(bp.PathError, match=message):
        bp.parse_path(text, POINTS)


def test_unknown_label_message_lists_the_known_ones():
    with pytest.raises(bp.PathError, match=r"known here: Γ, W_2, X"):
        bp.parse_path("G Q", POINTS)


def _fcc_runs(text: str):
    return bp.parse_path(text, bp.standard_path(FCC).points)


def test_sampled_path_spacing_ends_and_distances():
    runs = _fcc_runs("G X W K G L | U X")
    band = bp.sample_path(runs, FCC, 300)
    recip = np.linalg.inv(FCC).T
    seg_lengths = []
    for run in runs:
        for (_, qa), (_, qb) in zip(run[:-1], run[1:]):
            seg_lengths.append(np.linalg.norm((qb - qa) @ recip))
    assert len(band.segments) == len(seg_lengths) == 6
    assert abs(len(band.qpts) - 300) <= len(seg_lengths)
    for s, (la, qa), (lb, qb), length in zip(
        band.segments,
        [p for run in runs for p in run[:-1]],
        [p for run in runs for p in run[1:]],
        seg_lengths,
    ):
        assert np.allclose(band.qpts[s][0], qa) and np.allclose(band.qpts[s][-1], qb)
        assert (band.labels[s.start], band.labels[s.stop - 1]) == (la, lb)
        # distance grows by the Cartesian length of each step
        steps = np.linalg.norm(np.diff(band.qpts[s], axis=0) @ recip, axis=1)
        assert np.allclose(np.diff(band.distances[s]), steps)
        assert band.distances[s][-1] - band.distances[s][0] == pytest.approx(length)
    # steps are about equal along the whole path (spacing proportional to length)
    all_steps = np.concatenate([np.diff(band.distances[s]) for s in band.segments])
    assert all_steps.max() / all_steps.min() < 1.3
    # x never advances between segments, also across the break
    for s0, s1 in zip(band.segments[:-1], band.segments[1:]):
        assert band.distances[s0.stop - 1] == band.distances[s1.start]
    assert band.tick_labels == ["Γ", "X", "W", "K", "Γ", "L|U", "X"]
    assert np.allclose(
        band.tick_distances, np.concatenate([[0], np.cumsum(seg_lengths)])[[0, 1, 2, 3, 4, 5, 6]]
    )


def test_gamma_rows_point_towards_their_neighbours():
    band = bp.sample_path(_fcc_runs("X G L"), FCC, 50)
    s_in, s_out = band.segments
    x = np.array([0.5, 0, 0.5])
    l_pt = np.array([0.5, 0.5, 0.5])
    d_in = band.gamma_directions[s_in.stop - 1]
    d_out = band.gamma_directions[s_out.start]
    assert np.allclose(band.qpts[s_in.stop - 1], 0) and np.allclose(band.qpts[s_out.start], 0)
    assert np.allclose(np.cross(d_in, x), 0) and np.any(d_in)
    assert np.allclose(np.cross(d_out, l_pt), 0) and np.any(d_out)


@pytest.mark.parametrize(("text", "message"), [("G G", "zero length")])
def test_sample_path_rejects_degenerate_segments(text, message):
    with pytest.raises(bp.PathError, match=message):
        bp.sample_path(_fcc_runs(text), FCC, 10)


def _spring_model(cell, frac, masses, cutoff=3.2, reps=3):
    """Central springs k(d) r̂r̂ᵀ between atoms closer than the cutoff, in a diagonal
    supercell large enough that no two neighbours of an atom share an image cell."""
    n = len(frac)
    sc = np.diag([reps] * 3)
    origins = np.array(list(itertools.product(range(reps), repeat=3)))
    fc = np.zeros((len(origins), 3 * n, 3 * n))
    seen = set()
    for shift in itertools.product(range(-2, 3), repeat=3):
        for i, j in itertools.product(range(n), repeat=2):
            r = (frac[j] + np.array(shift) - frac[i]) @ cell
            d = np.linalg.norm(r)
            if d == 0.0 or d > cutoff:
                continue
            c = int(np.flatnonzero((origins == np.mod(shift, reps)).all(axis=1))[0])
            assert (i, j, c) not in seen  # the supercell is big enough for the cutoff
            seen.add((i, j, c))
            fc[c, 3 * i:3 * i + 3, 3 * j:3 * j + 3] -= 20.0 * np.exp(-d) * np.outer(r, r) / d**2
    crystal = quorvel.Crystal(cell, frac, masses)
    return quorvel.ForceConstants(crystal, sc, fc, origins, asr=True)


@pytest.mark.parametrize("setting", SETTINGS)
def test_anatase_acoustic_branches_vanish_at_gamma_and_not_at_its_g_point(setting):
    base, frac, numbers = anatase()
    m, rot = SETTINGS[setting]
    cell = m @ base @ rot.T
    frac = (frac @ np.linalg.inv(m)) % 1.0
    model = _spring_model(cell, frac, np.where(numbers == 22, 47.867, 15.999))
    std = bp.standard_path(cell, frac, numbers)
    band = bp.sample_path([[(k, std.points[k]) for k in run] for run in std.path], cell, 60)
    rows = [i for i, k in enumerate(band.labels) if k]
    labels = [band.labels[i] for i in rows]
    assert labels.count(bp.GAMMA) >= 3 and "G" in labels
    f = np.sort(np.abs(model.phonons(band.qpts[rows], eigenvectors=False).frequencies), axis=1)
    f_max = f.max()
    # ASR leaves ω² of the acoustic modes at rounding level ~1e-15 ω²_max: ω ≲ 1e-7 ω_max
    for label, freqs in zip(labels, f):
        if label == bp.GAMMA:
            assert np.all(freqs[:3] < 1e-6 * f_max)
            assert freqs[3] > 1e-2 * f_max  # and only three: the springs leave no floppy mode
        elif label == "G":
            assert freqs[0] > 1e-2 * f_max
