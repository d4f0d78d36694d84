"""Density of states: meshes, Gaussian and adaptive broadening, normalisation."""

from __future__ import annotations

import numpy as np
import pytest
from scipy.special import erf

from quorvel.properties import dos


def _dense_reference(freqs, edges, widths, weights):
    """Bin averages of Σ_q w_q Σ_m G(ν − ν_qm; σ_qm), every Gaussian over every bin."""
    w = np.broadcast_to(widths, freqs.shape)
    cdf = 0.5 * (1 + erf((edges[None, None, :] - freqs[..., None]) / (np.sqrt(2) * w[..., None])))
    per_q = np.diff(cdf, axis=-1).sum(axis=1)  # (n, bins)
    return (weights / weights.sum()) @ per_q / np.diff(edges)


@pytest.mark.parametrize("max_elements", [1 << 22, 64, 1], ids=["one-chunk", "chunks", "tiny"])
def test_gaussian_dos_matches_a_dense_sum_with_per_mode_widths(max_elements):
    rng = np.random.default_rng(1)
    freqs = rng.uniform(-0.5, 9.0, size=(40, 6))
    widths = rng.uniform(0.02, 0.6, size=freqs.shape)
    weights = rng.uniform(0.5, 2.0, size=40)
    edges = np.sort(rng.uniform(-3, 12, size=120))  # uneven bins too
    got = dos.gaussian_dos(freqs, edges, widths, weights, max_elements=max_elements)
    assert np.allclose(got, _dense_reference(freqs, edges, widths, weights), rtol=0, atol=1e-11)


@pytest.mark.parametrize("widths", [0.05, "adaptive"])
def test_dos_integrates_to_the_number_of_modes(widths):
    rng = np.random.default_rng(2)
    freqs = rng.uniform(0, 8, size=(500, 12))
    w = rng.uniform(0.001, 0.8, size=freqs.shape) if widths == "adaptive" else widths
    edges = dos.frequency_bins(freqs, w, 400)
    g = dos.gaussian_dos(freqs, edges, w)
    assert np.sum(g * np.diff(edges)) == pytest.approx(12, abs=1e-7)
    assert np.all(g >= 0)


def test_single_mode_has_the_gaussian_moments():
    edges = np.linspace(-1, 7, 8001)
    g = dos.gaussian_dos(np.array([[3.0]]), edges, 0.4)
    x = 0.5 * (edges[1:] + edges[:-1])
    dx = np.diff(edges)
    assert np.sum(g * dx) == pytest.approx(1, abs=1e-12)
    assert np.sum(x * g * dx) == pytest.approx(3.0, abs=1e-12)
    # a bin of width h adds h²/12 to the variance of the binned distribution
    assert np.sum((x - 3) ** 2 * g * dx) == pytest.approx(0.16 + 1e-6 / 12, rel=1e-9)
    assert g.max() == pytest.approx(1 / (0.4 * np.sqrt(2 * np.pi)), rel=1e-5)


def test_modes_outside_the_bins_are_left_out():
    edges = np.linspace(0, 1, 11)
    g = dos.gaussian_dos(np.array([[0.5, 50.0, -50.0]]), edges, 0.01)
    assert np.sum(g * np.diff(edges)) == pytest.approx(1, abs=1e-12)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: dos.gaussian_dos(np.ones((2, 3)), np.linspace(0, 1, 5), 0.0), "positive"),
        (lambda: dos.gaussian_dos(np.ones((2, 3)), np.array([0, 1, 1.0]), 0.1), "increasing"),
        (lambda: dos.gaussian_dos(np.ones((2, 3)), np.linspace(0, 1, 5), 0.1, [1.0]), "weight"),
        (lambda: dos.frequency_bins(np.ones((2, 3)), 0.1, 0), "bins"),
        (lambda: dos.frequency_bins(np.ones((2, 3)), 0.1, 5, fmin=2.0, fmax=1.0), "range"),
        (lambda: dos.monkhorst_pack((4, 0, 4)), "three positive"),
        (lambda: dos.monkhorst_pack((4, 4)), "three positive"),
        (lambda: dos.unit_factor("GHz"), "unknown unit"),
    ],
)
def test_bad_arguments_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()


@pytest.mark.parametrize("mesh", [(4, 4, 4), (3, 5, 2), (1, 1, 1), (6, 1, 3)])
def test_time_reversal_pairs_rebuild_the_full_mesh(mesh):
    full, w_full = dos.monkhorst_pack(mesh, time_reversal=False)
    half, w_half = dos.monkhorst_pack(mesh)
    n = np.prod(mesh)
    assert len(full) == n and np.allclose(w_full, 1 / n)
    assert w_half.sum() == pytest.approx(1)
    assert np.all((full > -0.5) & (full <= 0.5))
    assert np.any(np.all(full == 0, axis=1))  # Γ-centred
    # each kept point stands for itself and -q; together they cover the mesh once
    counts: dict = {}
    key = lambda q: tuple(np.round((q * mesh) % mesh).astype(int) % np.array(mesh))  # noqa: E731
    for q, w in zip(half, w_half):
        images = {key(q), key(-q)}
        assert len(images) == round(w * n)
        for k in images:
            counts[k] = counts.get(k, 0) + 1
    assert sorted(counts) == sorted(key(q) for q in full)
    assert set(counts.values()) == {1}


def test_mesh_spacing_and_adaptive_widths():
    cell = np.diag([2.0, 4.0, 5.0])  # |b| = 0.5, 0.25, 0.2 1/Å
    spacing = dos.mesh_spacing(cell, (10, 5, 4))
    assert spacing == pytest.approx(0.05)
    v = np.array([[[300.0, 400.0, 0.0], [0.0, 0.0, 0.0], [np.nan, 0.0, 0.0]]])  # m/s
    # 500 m/s = 5 THz·Å; σ = 0.4 · 5 THz·Å · 0.05 1/Å = 0.1 THz
    w = dos.adaptive_widths(v, spacing, factor=0.4, min_width=0.01)
    assert np.allclose(w, [[0.1, 0.01, 0.01]])
    w_mev = dos.adaptive_widths(v, spacing, unit="meV", factor=0.4, min_width=0.01)
    assert w_mev[0, 0] == pytest.approx(0.1 * 4.135667696)
