"""Band connection: branches followed through crossings, checked by symmetry (along
Γ–X of a cubic crystal every mode is purely longitudinal or purely transverse, so a
branch keeps its polarisation), by the freedom of basis at degenerate points, and
the frequency-sorted default left as it was."""

from __future__ import annotations

import numpy as np
import pytest

import quorvel
from quorvel.core.lattice import reciprocal_basis
from quorvel.properties.band_connection import band_structure, connect_bands
from quorvel.sampling.bandpath import sample_path

X = np.array([0.5, 0.0, 0.5])


@pytest.fixture(scope="module")
def models():
    return {name: quorvel.load(quorvel.example_path(name)) for name in ("Si", "NaCl")}


def longitudinal_weight(model, qpts, eigenvectors):
    """Σ_j |e_j · q̂|² of every mode: 1 for longitudinal, 0 for transverse modes."""
    d = X @ reciprocal_basis(model.crystal.cell)
    d /= np.linalg.norm(d)
    return (np.abs(np.einsum("kmjc,c->kmj", eigenvectors, d)) ** 2).sum(axis=2)


@pytest.mark.parametrize("name", ["Si", "NaCl"])
def test_branches_keep_their_polarisation_through_crossings(models, name):
    model = models[name]
    band = sample_path([[("Γ", np.zeros(3)), ("X", X)]], model.crystal.cell, 61)
    modes = model.phonons(band.qpts, dipole=False)
    weight = longitudinal_weight(model, band.qpts, modes.eigenvectors)[1:]  # Γ: any
    order = connect_bands(modes.frequencies, modes.eigenvectors, band.segments, band.qpts)
    connected = np.take_along_axis(weight, order[1:], axis=1)
    np.testing.assert_allclose(np.ptp(connected, axis=0), 0.0, atol=1e-8)
    assert sorted(np.round(connected[0], 8)) == [0, 0, 0, 0, 1, 1]
    # sorted by frequency a longitudinal and a transverse branch swap: a crossing
    assert np.ptp(weight, axis=0).max() > 0.99
    # and the connected frequencies are smooth where the sorted ones kink
    f = np.take_along_axis(modes.frequencies, order, axis=1)[1:]
    assert np.abs(np.diff(f, 2, axis=0)).max() < 0.5 * np.abs(
        np.diff(modes.frequencies[1:], 2, axis=0)).max()


def test_basis_of_degenerate_modes_does_not_matter(models):
    """Any unitary mix of degenerate eigenvectors at every point: the same bands."""
    model = models["NaCl"]
    cell = model.crystal.cell
    runs = [[("Γ", np.zeros(3)), ("X", X), ("W", np.array([0.5, 0.25, 0.75])),
             ("L", np.full(3, 0.5)), ("Γ", np.zeros(3))], [("K", np.array([3, 3, 6]) / 8),
                                                          ("Γ", np.zeros(3))]]
    band = sample_path(runs, cell, 150)
    modes = model.phonons(band.qpts, dipole=False)
    f = modes.frequencies
    e = modes.eigenvectors.reshape(len(f), 6, 6).copy()
    rng = np.random.default_rng(3)
    mixed = 0
    for k in range(len(f)):
        e[k] *= np.exp(2j * np.pi * rng.random(6))[:, None]  # each mode's own phase
        for start in np.flatnonzero(np.diff(f[k]) < 1e-6):
            z = rng.normal(size=(2, 2)) + 1j * rng.normal(size=(2, 2))
            e[k, start:start + 2] = np.linalg.qr(z)[0] @ e[k, start:start + 2]
            mixed += 1
    assert mixed > 100
    plain = connect_bands(f, modes.eigenvectors, band.segments, band.qpts)
    rotated = connect_bands(f, e, band.segments, band.qpts)
    # equal up to the spread within degenerate sets (acoustic modes at Γ: 1e-7 THz)
    np.testing.assert_allclose(np.take_along_axis(f, rotated, axis=1),
                               np.take_along_axis(f, plain, axis=1), atol=1e-6)


def test_runs_start_afresh_at_breaks_and_continue_at_joins(models):
    model = models["Si"]
    cell = model.crystal.cell
    joined = sample_path([[("Γ", np.zeros(3)), ("X", X), ("Γ", np.zeros(3))]], cell, 80)
    broken = sample_path([[("Γ", np.zeros(3)), ("X", X)],
                          [("L", np.full(3, 0.5)), ("Γ", np.zeros(3))]], cell, 80)
    for band in (joined, broken):
        modes = model.phonons(band.qpts, dipole=False)
        order = connect_bands(modes.frequencies, modes.eigenvectors, band.segments, band.qpts)
        assert (np.sort(order, axis=1) == np.arange(6)).all()  # a permutation at every point
        f = np.take_along_axis(modes.frequencies, order, axis=1)
        first, second = band.segments
        if band is joined:  # the way back retraces the branches of the way out
            np.testing.assert_allclose(f[second][::-1][1:-1], f[first][1:-1], atol=1e-9)
            # and without the q-points to join them each segment starts afresh
            alone = connect_bands(modes.frequencies, modes.eigenvectors, band.segments)
            f = np.take_along_axis(modes.frequencies, alone, axis=1)
        np.testing.assert_allclose(f[second.start], np.sort(f[second.start]), atol=1e-9)


def test_band_structure_default_is_sorted_and_connect_permutes(models):
    model = models["NaCl"]
    band = sample_path([[("Γ", np.zeros(3)), ("X", X), ("U", np.array([5, 2, 5]) / 8)]],
                       model.crystal.cell, 60)
    plain = model.phonons(band.qpts, eigenvectors=False, gamma_direction=band.gamma_directions)
    default = band_structure(model, band)
    np.testing.assert_array_equal(default.frequencies, plain.frequencies)
    connected = band_structure(model, band, connect=True, eigenvectors=True,
                               group_velocities=True, unit="meV")
    np.testing.assert_allclose(np.sort(connected.frequencies, axis=1),
                               plain.frequencies * 4.135667696, rtol=1e-9, atol=1e-5)
    assert (connected.frequencies != np.sort(connected.frequencies, axis=1)).any()
    # eigenvectors and velocities moved with their frequencies: D e = ω² e still pairs
    reference = model.phonons(band.qpts, gamma_direction=band.gamma_directions,
                              group_velocities=True, unit="meV")
    for k in (5, 30, 59):
        for b in range(6):
            m = np.argmin(np.abs(reference.frequencies[k] - connected.frequencies[k, b]))
            overlap = np.vdot(reference.eigenvectors[k, m], connected.eigenvectors[k, b])
            if np.sum(np.isclose(reference.frequencies[k], reference.frequencies[k, m])) == 1:
                assert abs(overlap) == pytest.approx(1.0, abs=1e-9)
                np.testing.assert_allclose(connected.group_velocities[k, b],
                                           reference.group_velocities[k, m], atol=1e-6)


def test_bad_arguments():
    f = np.zeros((4, 6))
    with pytest.raises(ValueError, match="eigenvectors must have shape"):
        connect_bands(f, np.zeros((4, 6, 3, 3), complex))
    with pytest.raises(ValueError, match="segment"):
        connect_bands(f, np.zeros((4, 6, 2, 3), complex), [slice(2, 9)])
    with pytest.raises(ValueError, match="frequencies must have shape"):
        connect_bands(np.zeros(6), np.zeros((1, 6, 2, 3), complex))


def test_assignment_maximises_the_total_overlap():
    """Two points, unrelated eigenvectors: the branches go to the modes with the
    largest total |⟨e|e'⟩|² (brute force over all orderings), which a greedy pick
    in branch order misses on some of these."""
    from itertools import permutations

    rng = np.random.default_rng(11)
    n, greedy_misses = 4, 0
    for _ in range(40):
        first = np.linalg.qr(rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n)))[0]
        second = np.linalg.qr(rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n)))[0]
        vectors = np.stack([first.T, second.T])  # rows are the modes
        freqs = np.array([[1.0, 2.0, 3.0, 4.0], [1.5, 2.5, 3.5, 4.5]])
        weight = np.abs(first.T.conj() @ second) ** 2  # [branch, mode]
        best = max(permutations(range(n)), key=lambda p: weight[range(n), p].sum())
        order = connect_bands(freqs, vectors)
        assert weight[range(n), order[1]].sum() == pytest.approx(weight[range(n), best].sum())
        taken: list[int] = []
        for b in range(n):
            taken.append(max((m for m in range(n) if m not in taken), key=lambda m: weight[b, m]))
        greedy_misses += weight[range(n), taken].sum() < weight[range(n), best].sum() - 1e-12
    assert greedy_misses > 0
