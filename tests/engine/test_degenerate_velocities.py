"""Group velocities of degenerate modes and their average over the little group of q."""

from __future__ import annotations

import pathlib

import numpy as np
import pytest
from kernel_reference import (
    hf_gradients,
    lifted_gradients,
    one_atom_cells,
    reference_eig,
    signed_sqrt,
)

import quorvel
from quorvel.engine.symmetry import PointGroup

REF = np.load(pathlib.Path(__file__).parents[1] / "nacl_velocities.npz")


def _rotation(rng: np.random.Generator) -> np.ndarray:
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    return q * np.sign(np.diag(r))


def _degenerate_pair(split: float = 0.0) -> object:
    """One atom at q = (1/4, 1/4, 0): D = O diag(4, f², 9) Oᵀ with f = 2 + 3·split, an
    exactly degenerate pair for split = 0 (frequencies 2 and f: split is their difference
    relative to the largest, 3), and x and y gradients that do not commute inside the
    pair (all in the frame rotated by O); the gradients do not depend on split."""
    rng = np.random.default_rng(7)
    o = _rotation(rng)
    m1 = np.array([[1.0, 0.5, 0.2], [0.5, -0.3, 0.1], [0.2, 0.1, 0.6]])
    m2 = np.array([[0.2, -0.7, 0.0], [-0.7, 0.4, 0.3], [0.0, 0.3, -0.2]])
    x, y = o @ np.eye(3)[0], o @ np.eye(3)[1]
    # (fc, image origin, image vector): cosine pairs vanish in D at q_x = q_y = 1/4
    cells = [(np.diag([4.0, (2.0 + 3.0 * split) ** 2, 9.0]), (0, 0, 0), 0 * x),
             (m1, (1, 0, 0), x), (m1, (-1, 0, 0), -x),
             (m2, (0, 1, 0), y), (m2, (0, -1, 0), -y)]
    p = one_atom_cells([(o @ fc @ o.T, origin, vec) for fc, origin, vec in cells])
    p.qpts = np.array([(0.25, 0.25, 0.0)])
    return p


def _pair_gradient(p) -> np.ndarray:
    """The weighted gradient of the conjugated matrix, from the cells:
    conj(sum_c fc_c (-i v_c) exp(-2πi q·R_c)), (3, 3, 3)."""
    ph = np.exp(-2j * np.pi * p.image_origins @ p.qpts[0])
    g = np.einsum("c,cd,cab->dab", -1j * ph, p.image_vecs_cart.reshape(-1, 3), p.fc_mats)
    return np.conj(g)


@pytest.mark.parametrize("solver", [None, "native"])
def test_degenerate_pair_does_not_depend_on_the_basis(calc, solver):
    """The module's velocities equal the degenerate-perturbation reference computed from
    the pair's eigenvectors after any unitary rotation inside the pair."""
    p = _degenerate_pair()
    p.solver = solver
    freqs, rows, grads = p.run(calc, grads=True)
    np.testing.assert_allclose(freqs[0], [2.0, 2.0, 3.0], rtol=1e-14)
    # the returned eigenvectors are the solver's, not the rotated ones
    np.testing.assert_array_equal(p.run(calc)[1], rows)
    g = _pair_gradient(p)
    rng = np.random.default_rng(11)
    plain = []
    for _ in range(4):
        w = np.linalg.qr(rng.normal(size=(2, 2)) + 1j * rng.normal(size=(2, 2)))[0]
        u = np.conj(rows[0].T).copy()  # columns: eigenvectors of the matrix the solver saw
        u[:, :2] = u[:, :2] @ w
        np.testing.assert_allclose(grads[0], lifted_gradients(freqs[0], u, g),
                                   rtol=0, atol=1e-12)
        plain.append(hf_gradients(freqs[0], u, g)[:2].real)
    # without the rotation to the lifted basis the pair's values would vary
    assert np.ptp(np.array(plain), axis=0).max() > 0.05
    np.testing.assert_allclose(grads[0].imag, 0.0, rtol=0, atol=1e-13)


# Relative splits of the pair on both sides of the module's degeneracy tolerance (1e-5 of
# the largest |frequency|).
_BELOW_TOL = [1e-9, 1e-8, 1e-7, 1e-6, 5e-6]
_ABOVE_TOL = [2e-5, 1e-4, 1e-3]


@pytest.mark.parametrize("solver", [None, "native"])
@pytest.mark.parametrize("split", _BELOW_TOL + _ABOVE_TOL)
def test_near_degenerate_pair_is_lifted_below_the_tolerance_only(calc, solver, split):
    """A pair split by less than the tolerance gets the lifted values of the exactly
    degenerate pair; a pair split by more gets the plain values of its own eigenvectors."""
    p = _degenerate_pair(split)
    p.solver = solver
    freqs, rows, grads = p.run(calc, grads=True)
    np.testing.assert_allclose(freqs[0], [2.0, 2.0 + 3.0 * split, 3.0], rtol=1e-14, atol=0)
    g = _pair_gradient(p)
    _, w0, u0 = reference_eig(_degenerate_pair(0.0), 0)
    f0 = signed_sqrt(w0)  # 2, 2, 3 to rounding
    lifted = lifted_gradients(f0, u0, g)
    plain = hf_gradients(freqs[0], np.conj(rows[0].T), g)
    # the fixture tells the two apart: the solver's pair is not the lifted basis
    assert np.abs(plain - lifted).max() > 0.05
    if split in _BELOW_TOL:
        # The split changes neither the pair's span (O's first two columns) nor the
        # gradient, so the k x k gradients, their lifted basis and the numerators of the
        # exact pair hold; only 1/(2 f_m) moves, for the upper mode by the relative amount
        # 3·split/(2 + 3·split), i.e. O(split) from the exact pair's values. Rescaling by
        # f0/f leaves rounding: values of order 0.5, measured within 1e-15.
        want = lifted * (f0 / freqs[0])[:, None]
        np.testing.assert_allclose(grads[0], want, rtol=0, atol=1e-13)
    else:
        np.testing.assert_allclose(grads[0], plain, rtol=0, atol=1e-13)


def _scaled_reference(key: str, sym: bool) -> np.ndarray:
    """phonopy's velocities in m/s, rescaled from its THz factor to the package's."""
    scale = quorvel.units.THZ_PER_SQRT_EV_ANGSTROM2_AMU / float(REF["thz_factor"])
    return REF[f"gv_{key}" + ("" if sym else "_nosym")] * 100.0 * scale


@pytest.fixture(scope="module")
def nacl():
    return quorvel.load(quorvel.example_path("NaCl"))


# Without the correction both evaluate the same sums (1e-10 m/s measured); with it,
# phonopy's default reciprocal-space scheme and the module's converged Ewald sum differ
# by 3e-7 THz in frequency and up to 2.8e-3 m/s in velocity on these lines.
@pytest.mark.parametrize("dipole,atol", [(False, 1e-7), (True, 5e-3)])
@pytest.mark.parametrize("solver", ["native", "lapack"])
@pytest.mark.parametrize("sym", [True, False])
def test_nacl_symmetry_lines_agree_with_phonopy(nacl, dipole, atol, solver, sym):
    """Γ–X, Γ–K, Γ–L, X–W and X, L, W: every mode, degenerate ones included."""
    key = "nac" if dipole else "nonac"
    modes = nacl.phonons(REF["qpts"], eigenvectors=False, group_velocities=True,
                         dipole=dipole, solver=solver, symmetrize_velocities=sym)
    f = modes.frequencies
    assert (np.diff(f, axis=1) < 1e-6).sum() >= 30  # degenerate pairs on Γ–X, Γ–L, X–W
    np.testing.assert_allclose(modes.group_velocities, _scaled_reference(key, sym),
                               rtol=0, atol=atol)


@pytest.mark.parametrize("dipole", [False, True])
@pytest.mark.parametrize("line,t", [(0, 0.3), (2, 0.45), (2, 0.8)])  # Γ–X, Γ–L
def test_degenerate_sets_follow_the_band_slope(nacl, dipole, line, t):
    """Along a line where a set stays degenerate, each mode's velocity along the line is
    the slope of the band (fourth-order central differences)."""
    a, b = REF["line_ends"][line]
    recip = nacl.crystal.reciprocal
    step = (b - a) / np.linalg.norm((b - a) @ recip)  # fractional step of 1/Å
    h = 1e-4
    q = a + t * (b - a) + np.array([0, 1, -1, 2, -2])[:, None] * h * step
    modes = nacl.phonons(q, eigenvectors=False, group_velocities=True, dipole=dipole)
    f = modes.frequencies
    slope = (8 * (f[1] - f[2]) - (f[3] - f[4])) / (12 * h)  # THz·Å
    along = modes.group_velocities[0] @ (step @ recip)  # m/s
    pairs = np.flatnonzero(np.diff(f[0]) < 1e-8)
    assert len(pairs) >= 1 and np.all(np.abs(np.diff(f[1:], axis=1)[:, pairs]) < 1e-8)
    # m/s = 100 · 2π · dν/dk (THz·Å); the differences are good to ~3e-8 m/s here
    np.testing.assert_allclose(along, 200 * np.pi * slope, rtol=0, atol=1e-6)


def test_general_positions_are_not_averaged(nacl):
    rng = np.random.default_rng(3)
    q = np.vstack([rng.uniform(-1, 1, size=(20, 3)), [[0.25, 0.25, 0.25]]])
    on = nacl.phonons(q, eigenvectors=False, group_velocities=True)
    off = nacl.phonons(q, eigenvectors=False, group_velocities=True,
                       symmetrize_velocities=False)
    np.testing.assert_array_equal(on.group_velocities[:-1], off.group_velocities[:-1])
    # on Γ–L the degenerate modes' lifted velocities are not symmetric by themselves
    assert np.abs(on.group_velocities[-1] - off.group_velocities[-1]).max() > 1.0


def test_time_reversal_joins_groups_without_inversion():
    """Rocksalt (Oₕ) has inversion: 48 operations. Zincblende (T_d, 24 rotations) gains
    −R for each R by time reversal: 48 again, −1 among them."""
    a = 2.8 * (np.ones((3, 3)) - np.eye(3))
    pos = np.array([[0.0, 0.0, 0.0], [0.25, 0.25, 0.25]])
    for symbols, n_direct in ((("Na", "Cl"), 48), (("Ga", "As"), 24)):
        mass = [1.0, 1.0]
        crystal = quorvel.Crystal(a, pos if n_direct == 24 else 2 * pos, mass, symbols)
        group = PointGroup(crystal)
        assert len(group.reciprocal) == 48
        assert any(np.array_equal(r, -np.eye(3)) for r in group.reciprocal)
        ortho = np.einsum("oij,okj->oik", group.cartesian, group.cartesian)
        np.testing.assert_allclose(ortho, np.broadcast_to(np.eye(3), ortho.shape),
                                   rtol=0, atol=1e-12)
        # a general point has only the identity; Γ the whole group
        _, sizes = group.little_group_means(np.array([[0.1, 0.2, 0.35], [1.0, 0.0, -1.0]]))
        assert sizes.tolist() == [1, 48]


def test_little_group_averages_do_not_depend_on_the_batch(nacl):
    """Each row's means and averaged velocities have the same bits whether the row is
    averaged alone, in a short batch or in a long one (a BLAS product of the batch gives
    rows that depend on how many rows it holds)."""
    group = PointGroup(nacl.crystal)
    rng = np.random.default_rng(3)
    # points on symmetry lines and planes (non-trivial little groups), mixed with Γ and X
    lines = rng.integers(-3, 4, size=(1500, 3)) / 8.0
    lines[::3, 1] = lines[::3, 0]
    lines[1::3, 2] = 0.0
    vel = rng.normal(size=(len(lines), 6, 3))
    means, _ = group.little_group_means(lines)
    whole = vel.copy()
    group.average_velocities(lines, whole)
    slices = [(k, k + 1) for k in range(200)] + [(200, 207), (300, 1029), (1029, 1500)]
    for lo, hi in slices:
        part_means, _ = group.little_group_means(lines[lo:hi])
        np.testing.assert_array_equal(part_means, means[lo:hi])
        part = vel[lo:hi].copy()
        group.average_velocities(lines[lo:hi], part)
        np.testing.assert_array_equal(part, whole[lo:hi])
