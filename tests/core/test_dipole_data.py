"""The dipole–dipole tables and their NumPy Ewald sum."""

from __future__ import annotations

import math

import numpy as np
import pytest

import quorvel
from quorvel.core.dipole import dipole_correction, dipole_correction_gradient

# A non-symmetric Born tensor (neutral pair) and an anisotropic dielectric tensor
# on the NaCl geometry: the shipped data are too symmetric to show index-order faults.
Z_NA = np.array([[1.10, 0.25, -0.05], [-0.12, 0.95, 0.30], [0.08, -0.20, 1.20]])
EPS = np.array([[2.4, 0.1, -0.05], [0.1, 2.7, 0.2], [-0.05, 0.2, 3.1]])


# Z_NA is deliberately general (no site symmetry), to test the sums on every component.
pytestmark = pytest.mark.filterwarnings(
    "ignore::quorvel.model.born_symmetry.BornSymmetryWarning")

def _model(born=None, eps=None, **kwargs):
    base = quorvel.load(quorvel.example_path("NaCl"))
    return quorvel.ForceConstants(
        crystal=base.crystal, supercell_matrix=base.supercell_matrix, fc_mats=base.fc_mats,
        cell_origins=base.cell_origins,
        born=np.array([Z_NA, -Z_NA]) if born is None else born,
        dielectric=EPS if eps is None else eps, nac_factor=14.4, **kwargs)


@pytest.fixture(scope="module")
def model():
    return _model()


QPTS = np.array([[0.0, 0.0, 0.0], [0.13, -0.21, 0.37], [0.5, -0.5, 0.5],
                 [0.49, 0.31, -0.47], [1e-3, 2e-3, -1e-3]])


def _phonopy_style(q, crystal, born, eps, factor, lam=3.6, x_max=42.0):
    """Reciprocal-space Ewald sum in phonopy's gauge and index order, large λ.

    With λ·D ≥ 6.5 for every pair the real-space sum is below 1e-18 of the
    total, so the reciprocal part plus the limit term is the whole sum. Phases
    exp(2πi G·(τ_i − τ_j)), (K·Z_i)_a = Σ_c K_c Z_i[c][a], no 2π in the Gaussian
    argument's bookkeeping below other than through K (1/Å with 2π).
    """
    cell, tau = crystal.cell, crystal.positions
    n = len(tau)
    bvec = 2 * np.pi * np.linalg.inv(cell).T
    vol = abs(np.linalg.det(cell))
    kmax = 2 * lam * math.sqrt(x_max / np.linalg.eigvalsh(eps).min())
    ext = np.ceil((kmax + np.linalg.norm(bvec, axis=1).sum()) *
                  np.linalg.norm(cell, axis=1) / (2 * np.pi)).astype(int)
    g = np.stack(np.meshgrid(*[np.arange(-e, e + 1) for e in ext], indexing="ij"),
                 -1).reshape(-1, 3)

    def recip(qv, skip_zero):
        k = (qv + g) @ bvec
        x = np.einsum("ga,ab,gb->g", k, eps, k)
        keep = x > 1e-20 if skip_zero else np.ones(len(g), bool)
        keep &= x / (4 * lam * lam) < x_max
        k, x, gg = k[keep], x[keep], g[keep]
        w = np.exp(-x / (4 * lam * lam)) / x
        kz = np.einsum("gc,ica->gia", k, born)  # (K·Z_i)_a
        ph = np.exp(2j * np.pi * gg @ tau.T)  # exp(2πi G·τ_i)
        m = np.einsum("g,gia,gjb,gi,gj->iajb", w, kz, kz, ph, np.conj(ph))
        return 4 * np.pi / vol * m

    limit = -4 / (3 * math.sqrt(math.pi)) * lam**3 / math.sqrt(np.linalg.det(eps))
    eps_inv = np.linalg.inv(eps)

    def total(qv):
        m = recip(qv, skip_zero=True)
        for i in range(n):
            m[i, :, i, :] += limit * born[i].T @ eps_inv @ born[i]
        return m

    at0 = total(np.zeros(3))
    out = total(np.asarray(q, float))
    for i in range(n):
        out[i, :, i, :] -= at0[i].sum(axis=1)
    return factor * out.reshape(3 * n, 3 * n)


def test_ewald_sum_agrees_with_a_phonopy_convention_sum(model):
    c = model.crystal
    ours = dipole_correction(QPTS, c, model._born, model._dielectric, model._dipole_init_data)
    for q, mine in zip(QPTS, ours):
        ref = _phonopy_style(q, c, model.born, model.dielectric, model.nac_factor)
        p = np.repeat(np.exp(2j * np.pi * c.positions @ q), 3)
        expect = np.conj(p[:, None] * ref * np.conj(p)[None, :])  # into our gauge
        np.testing.assert_allclose(mine, expect, rtol=0, atol=1e-10 * np.abs(expect).max())


def test_wrong_index_order_would_be_seen(model):
    """The same sum with Zᵢ instead of Zᵢᵀ differs clearly: the test above has teeth."""
    c = model.crystal
    q = QPTS[1]
    ref_t = _phonopy_style(q, c, model.born.transpose(0, 2, 1), model.dielectric,
                           model.nac_factor)
    ref = _phonopy_style(q, c, model.born, model.dielectric, model.nac_factor)
    assert np.abs(ref - ref_t).max() > 1e-2 * np.abs(ref).max()


@pytest.mark.parametrize("scale", [0.5, 2.0])
def test_independent_of_the_ewald_parameter(model, scale):
    lam = model.dipole_lambda
    other = _model(dipole_lambda=lam * scale)
    assert other._dipole_init_data["lambda"] == lam * scale
    for subtract in (False, True):
        a = dipole_correction(QPTS, model.crystal, model._born, model._dielectric,
                              model._dipole_init_data, subtract_q0=subtract)
        b = dipole_correction(QPTS, other.crystal, other._born, other._dielectric,
                              other._dipole_init_data, subtract_q0=subtract)
        np.testing.assert_allclose(b, a, rtol=0, atol=1e-10 * np.abs(a).max())


def test_sum_rule_hermiticity_and_periodicity(model):
    c = model.crystal
    n = c.n_atoms
    at0 = model.dipole_matrix(np.zeros((1, 3)))[0]
    assert np.abs(at0.reshape(n, 3, n, 3).sum(axis=2)).max() < 1e-12 * np.abs(at0).max()
    m = model.dipole_matrix(QPTS)
    np.testing.assert_allclose(m, np.conj(m.transpose(0, 2, 1)), rtol=0, atol=1e-13)
    shifted = model.dipole_matrix(QPTS + np.array([1, -2, 3]))
    np.testing.assert_allclose(shifted, m, rtol=0, atol=1e-12 * np.abs(m).max())
    np.testing.assert_allclose(model.dipole_matrix(-QPTS), np.conj(m), rtol=0, atol=1e-12)


def test_reciprocal_list_covers_every_reduced_q(model):
    """Zone-corner and face points with the default cutoffs match a much larger sum."""
    tight = _model(dipole_tol=1e-40)
    q = np.array([[0.5, 0.5, 0.5], [-0.5, 0.5, -0.5], [0.5, -0.5, 0.0], [0.5, 0.5, -0.5]])
    a = model.dipole_matrix(q)
    b = tight.dipole_matrix(q)
    assert len(tight._dipole_init_data["gvecs_cart"]) > len(model._dipole_init_data["gvecs_cart"])
    np.testing.assert_allclose(a, b, rtol=0, atol=1e-12 * np.abs(b).max())


def test_tables_have_the_layout_the_module_reads(model):
    d = model._dipole_init_data
    n = model.crystal.n_atoms
    assert isinstance(d["lambda"], float)
    expect = {"H_ab": (np.float64, (len(d["cells"]), n * (n + 1) // 2, 3, 3)),
              "cells": (np.float64, (len(d["cells"]), 3)),
              "gvecs_cart": (np.float64, (len(d["gvecs_cart"]), 3)),
              "gvec_phases": (np.complex128, (len(d["gvecs_cart"]), n)),
              "dipole_q0": (np.complex128, (n, 3, 3))}
    for key, (dtype, shape) in expect.items():
        assert d[key].dtype == dtype and d[key].shape == shape and d[key].flags.c_contiguous
    assert np.all(d["gvecs_cart"][0] == 0)
    # one product of the same two doubles: at most a rounding apart (measured: equal)
    np.testing.assert_allclose(model._born, np.sqrt(14.4) * model.born.transpose(0, 2, 1),
                               rtol=3e-16, atol=0)
    assert model._born.flags.c_contiguous and model._dielectric.flags.c_contiguous


def test_gradient_is_the_derivative(model):
    q = QPTS[1:4]
    grad = dipole_correction_gradient(q, model.crystal, model._born, model._dielectric,
                                      model._dipole_init_data)
    h = 1e-5
    for x in range(3):
        dq = np.eye(3)[x] * h @ model.crystal.cell.T / (2 * np.pi)  # Cartesian step in k
        fd = (model.dipole_matrix(q + dq) - model.dipole_matrix(q - dq)) / (2 * h)
        np.testing.assert_allclose(grad[:, x], fd, rtol=0, atol=1e-7 * np.abs(grad).max())


def test_module_kernel_adds_the_same_correction(model):
    """Zero force constants and unit weights: the module's matrix is the correction itself."""
    ext = pytest.importorskip("quorvel._quorvel")
    c = model.crystal
    n3 = 3 * c.n_atoms
    q = np.ascontiguousarray(QPTS[1:])
    freqs = np.empty((len(q), n3))
    rows = np.empty((len(q), n3, n3), complex)
    empty = np.zeros((0, n3, n3), complex)
    ext.calculate_phonons(
        model, np.ascontiguousarray(c.cell), c.reciprocal, q, np.zeros(0, np.int32),
        np.zeros((0, 3)), np.zeros_like(model.fc_mats), model.image_origins, empty,
        np.ones((n3, n3)), 1, 0, freqs, rows, np.zeros((0, n3, 3), complex), np.zeros((0, 3)),
        1)
    u = np.conj(rows)  # rows m are conjugated unit eigenvectors
    built = np.einsum("qm,qma,qmb->qab", freqs * np.abs(freqs), u, np.conj(u))
    expect = model.dipole_matrix(q)
    np.testing.assert_allclose(built, expect, rtol=0, atol=1e-11 * np.abs(expect).max())


@pytest.mark.parametrize("kwargs,message", [
    (dict(eps=np.diag([2.0, 2.0, -1.0])), "positive definite"),
    (dict(eps=EPS + np.triu(np.ones((3, 3)), 1)), "symmetric"),
    (dict(dipole_lambda=-1.0), "Ewald parameter"),
    (dict(dipole_tol=2.0), "tolerance"),
])
def test_bad_dipole_settings(kwargs, message):
    with pytest.raises(ValueError, match=message):
        _model(**kwargs)


def test_tables_do_not_depend_on_the_blas_threads():
    """A model built while the host's BLAS runs 1, 2 or 4 threads holds the same bits:
    a threaded BLAS splits a product's sums between its threads (the short-range force
    constants and the q = 0 term differed in their last bits before the model held
    the BLAS to one thread while building them)."""
    from threadpoolctl import threadpool_limits

    def tables(threads):
        with threadpool_limits(threads, user_api="blas"):
            m = _model()
        d = m.module_tables.dipole.module_dict()
        arrays = {k: np.asarray(v) for k, v in d.items() if isinstance(v, np.ndarray)}
        return {"fc": m.module_tables.fc(True), **arrays}

    ref = tables(1)
    for threads in (2, 4):
        for key, value in tables(threads).items():
            np.testing.assert_array_equal(value, ref[key], err_msg=f"{threads}: {key}")
