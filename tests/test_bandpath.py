"""Band paths: lattice recognition, mapping of standard points, path syntax, sampling."""

from __future__ import annotations

import numpy as np
import pytest

from quorvel import bandpath as bp

A0 = 5.690301476175671  # NaCl conventional cube edge, Å
FCC = np.array([[0, 1, 1], [1, 0, 1], [1, 1, 0]]) * A0 / 2
BCC = np.array([[-1, 1, 1], [1, -1, 1], [1, 1, -1]]) * 1.6
HEX60 = np.array([[1, 0, 0], [0.5, np.sqrt(3) / 2, 0], [0, 0, 1.63]]) * 3.2
HEX120 = np.array([[1, 0, 0], [-0.5, np.sqrt(3) / 2, 0], [0, 0, 1.63]]) * 3.2


BCT1 = np.array([[-1, 1, 1], [1, -1, 1], [1, 1, -1]]) * 0.5 * np.array([4.0, 4.0, 3.0])
BCT2 = np.array([[-1, 1, 1], [1, -1, 1], [1, 1, -1]]) * 0.5 * np.array([3.0, 3.0, 5.0])


def _rhombohedral(alpha_deg: float, a: float = 3.0) -> np.ndarray:
    c = np.cos(np.radians(alpha_deg))
    s = np.sin(np.radians(alpha_deg))
    cy = (c - c * c) / s
    return a * np.array([[1, 0, 0], [c, s, 0], [c, cy, np.sqrt(1 - c * c - cy * cy)]])


def _rotation(seed: int = 3) -> np.ndarray:
    q, r = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    return q if np.linalg.det(q) > 0 else -q


SKEW = np.array([[1, 1, 0], [0, 1, 0], [1, 1, 1]])  # unimodular: same lattice, ugly basis


def _cart_lengths(points: dict, cell: np.ndarray) -> dict:
    recip = np.linalg.inv(cell).T
    return {k: float(np.linalg.norm(np.asarray(v) @ recip)) for k, v in points.items()}


# |k| (1/Å, without 2π) of the standard points of a cubic F lattice with cube edge a:
# X = (0,1,0)/a, L = (½,½,½)/a, W = (1,½,0)/a, K = (¾,¾,0)/a, U = (1,¼,¼)/a.
FCC_LENGTHS = {
    "Γ": 0.0,
    "X": 1 / A0,
    "L": np.sqrt(3) / 2 / A0,
    "W": np.sqrt(1.25) / A0,
    "K": 3 * np.sqrt(2) / 4 / A0,
    "U": np.sqrt(1.125) / A0,
}


@pytest.mark.parametrize(
    ("cell", "kind"),
    [
        (np.eye(3) * 3.0, "cP"),
        (FCC, "cF"),
        (FCC[[2, 0, 1]], "cF"),
        (SKEW @ FCC @ _rotation().T, "cF"),
        (BCC, "cI"),
        (SKEW @ BCC, "cI"),
        (HEX60, "hP"),
        (HEX120, "hP"),
        (np.diag([3.0, 3.0, 4.5]), "tP"),
        (np.diag([4.5, 3.0, 3.0]), "tP"),
        (np.diag([3.0, 4.0, 5.0]), "oP"),
        (SKEW @ np.diag([5.0, 3.0, 4.0]), "oP"),
        (BCT1, "tI"),
        (SKEW @ BCT2 @ _rotation(2).T, "tI"),
        (_rhombohedral(70), "hR"),
        (SKEW @ _rhombohedral(100), "hR"),
        (_rhombohedral(60), "cF"),
        (_rhombohedral(np.degrees(np.arccos(-1 / 3))), "cI"),
        (np.array([[3.0, 0, 0], [1.0, 4.0, 0], [0.5, 0.3, 5.0]]), "unknown"),
    ],
)
def test_identify_lattice_gives_a_unimodular_map_to_the_standard_cell(cell, kind):
    found, n = bp.identify_lattice(cell)
    assert found == kind
    if kind == "unknown":
        assert n is None
        return
    assert np.array_equal(n, np.round(n)) and abs(np.linalg.det(n)) == pytest.approx(1)
    std = n @ cell
    g = std @ std.T
    lengths = np.sqrt(np.diag(g))
    if kind in ("cP", "tP", "oP"):
        assert np.allclose(g - np.diag(np.diag(g)), 0, atol=1e-9)
    if kind == "cF":  # standard primitive vectors (0,½,½)a...: 60° between each pair
        assert np.allclose(g / lengths[0] ** 2, [[1, 0.5, 0.5], [0.5, 1, 0.5], [0.5, 0.5, 1]])
    if kind == "hP":
        assert g[0, 1] / g[0, 0] == pytest.approx(-0.5)
    if kind == "oP":
        assert lengths[0] < lengths[1] < lengths[2]


@pytest.mark.parametrize(
    ("cell", "name"),
    [
        (np.eye(3) * 3.0, "cP"),
        (FCC, "cF"),
        (BCC, "cI"),
        (HEX120, "hP"),
        (np.diag([3.0, 3.0, 4.5]), "tP"),
        (np.diag([3.0, 4.0, 5.0]), "oP"),
        (BCT1, "tI (BCT1)"),
        (BCT2 @ _rotation(4).T, "tI (BCT2)"),
        (_rhombohedral(40), "hR (RHL1)"),
        (_rhombohedral(80), "hR (RHL1)"),
        (_rhombohedral(100), "hR (RHL2)"),
        (SKEW @ _rhombohedral(115), "hR (RHL2)"),
    ],
)
def test_built_in_points_lie_on_the_zone_boundary(cell, name):
    """Each special point but Γ is as far from Γ as from its nearest lattice point G."""
    std = bp.standard_path(cell, use_seekpath=False)
    assert std.lattice == name
    recip = np.linalg.inv(cell).T
    g = np.array([v for v in np.ndindex(7, 7, 7)]) - 3
    g = g[np.any(g != 0, axis=1)] @ recip
    for label, q in std.points.items():
        k = np.asarray(q) @ recip
        if label == "Γ":
            assert np.allclose(k, 0)
            continue
        nearest = np.min(np.linalg.norm(k - g, axis=1))
        assert nearest == pytest.approx(np.linalg.norm(k), rel=1e-9), label
    assert {label for run in std.path for label in run} <= set(std.points)


def test_an_already_standard_cell_is_kept_as_it_is():
    for cell in (FCC, BCC, HEX120, np.diag([3.0, 4.0, 5.0])):
        assert np.array_equal(bp.identify_lattice(cell)[1], np.eye(3))


PERMUTE = np.eye(3)[[1, 2, 0]]


@pytest.mark.parametrize(
    ("m", "rot"),
    [
        (np.eye(3), np.eye(3)),
        (PERMUTE, np.eye(3)),
        (SKEW, np.eye(3)),
        (-np.eye(3), np.eye(3)),
        (SKEW, _rotation(7)),
    ],
    ids=["standard", "permuted", "skewed", "inverted", "skewed+rotated"],
)
@pytest.mark.parametrize("use_seekpath", [False, True], ids=["built-in", "seekpath"])
def test_fcc_points_land_on_the_right_cartesian_points_for_any_basis(m, rot, use_seekpath):
    if use_seekpath:
        pytest.importorskip("seekpath")
    cell = m @ FCC @ rot.T
    # rocksalt; fractional positions in the new basis are f @ inv(m), whatever the rotation
    frac = np.array([[0, 0, 0], [0.5, 0.5, 0.5]]) @ np.linalg.inv(m)
    std = bp.standard_path(cell, frac % 1.0, np.array([11, 17]), use_seekpath=use_seekpath)
    assert std.source == ("seekpath" if use_seekpath else "built-in")
    lengths = _cart_lengths(std.points, cell)
    for label, expected in FCC_LENGTHS.items():
        assert lengths[label] == pytest.approx(expected, abs=1e-12), label
    # X is a zone-boundary point: 2X is a reciprocal lattice vector in the given basis.
    assert np.allclose(2 * std.points["X"], np.round(2 * std.points["X"]))


@pytest.mark.parametrize("use_seekpath", [False, True], ids=["built-in", "seekpath"])
def test_hexagonal_k_point_is_at_the_zone_corner_in_both_settings(use_seekpath):
    if use_seekpath:
        pytest.importorskip("seekpath")
    a = 3.2
    for cell in (HEX60, HEX120, HEX60 @ _rotation(5).T):
        std = bp.standard_path(cell, np.zeros((1, 3)), np.array([1]), use_seekpath=use_seekpath)
        assert std.source == ("seekpath" if use_seekpath else "built-in")
        lengths = _cart_lengths(std.points, cell)
        assert lengths["M"] == pytest.approx(1 / (np.sqrt(3) * a))  # |b|/2, |b| = 2/(√3 a)
        assert lengths["K"] == pytest.approx(2 / (3 * a))  # corner: |M| / cos 30°
        assert lengths["A"] == pytest.approx(1 / (2 * 1.63 * a))


def test_unknown_lattice_falls_back_to_the_generic_path_with_a_warning():
    cell = np.array([[3.0, 0, 0], [1.0, 4.0, 0], [0.5, 0.3, 5.0]])
    with pytest.warns(bp.PathWarning, match="generic path"):
        std = bp.standard_path(cell, use_seekpath=False)
    assert std.source == "generic"
    assert std.path == [["X", "Γ", "Y"], ["Z", "Γ"]]
    assert np.allclose(std.points["Y"], [0, 0.5, 0])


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
    return bp.parse_path(text, bp.standard_path(FCC, use_seekpath=False).points)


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
