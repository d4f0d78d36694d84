"""Polar crystals: the Ewald dipole correction and the direction-dependent term at Gamma.

The corrections are isolated with no force-constant cells and unit weights, so the
matrix the solver sees is the correction itself; the module's eigen-decomposition is
checked against the Hermitian matrix whose upper triangle is the reference's.
"""

from __future__ import annotations

import numpy as np
import pytest
from kernel_reference import (
    FOUR_PI,
    add_born,
    add_dipole,
    assert_decomposition,
    dipole_correction,
    empty_fc,
    hermitian_from_upper,
    is_gamma,
    random_system,
    reconstruct,
    reference_eig,
    round_half_away,
    upper_blocks_mask,
)

# General points, Gamma-equivalent points, and components at and beyond +-1/2.
QPTS = np.array(
    [
        (0.13, -0.27, 0.41),
        (0.0, 0.0, 0.0),
        (1.0, -2.0, 0.0),
        (0.5, 0.1, -0.2),
        (-0.5, 0.1, -0.2),
        (1.5, -1.5, 0.3),
        (2.5, -2.5, 0.5),
        (1.13, -3.27, 2.41),
    ]
)


def _dipole_only(seed: int, n_atoms: int, n_dcells: int, n_gvecs: int, qpts=QPTS):
    rng = np.random.default_rng(seed)
    p = add_dipole(empty_fc(rng, n_atoms), rng, n_dcells, n_gvecs)
    p.qpts = np.array(qpts, float)
    return p


@pytest.mark.parametrize(
    ("n_atoms", "n_dcells", "n_gvecs"),
    [(1, 0, 1), (1, 3, 6), (2, 0, 5), (2, 4, 1), (4, 5, 7), (4, 1, 3)],
)
def test_dipole_correction_matches_reference(calc, dipole_kernel, n_atoms, n_dcells, n_gvecs):
    p = _dipole_only(200 + n_atoms * 10 + n_dcells, n_atoms, n_dcells, n_gvecs)
    p.dipole_kernel = dipole_kernel
    freqs, vecs, _ = p.run(calc, n_threads=3)
    for iq in range(p.n_qpts):
        assert_decomposition(freqs[iq], vecs[iq], reference_eig(p, iq)[0])


def test_halfway_components_reduce_away_from_zero():
    """The reference itself: 1/2 reduces to -1/2 and -1/2 to 1/2, which differ."""
    np.testing.assert_array_equal(
        np.array([0.5, 1.5, 2.5, -0.5, -1.5]) - round_half_away([0.5, 1.5, 2.5, -0.5, -1.5]),
        [-0.5, -0.5, -0.5, 0.5, 0.5],
    )
    p = _dipole_only(5, 2, 3, 5)
    a, b = dipole_correction(p, QPTS[3]), dipole_correction(p, QPTS[4])
    assert np.abs(a - b).max() > 1e-3 * np.abs(a).max()


@pytest.mark.parametrize("shift", [(1.0, -2.0, 3.0), (-4.0, 0.0, 1.0)])
def test_whole_reciprocal_vectors_leave_the_correction_unchanged(calc, shift):
    qpts = np.array([(0.13, -0.27, 0.41), (0.0, 0.0, 0.0), (0.31, 0.22, -0.45)])
    p = _dipole_only(21, 2, 5, 7, qpts)
    freqs, vecs, _ = p.run(calc)
    p.qpts = qpts + np.array(shift)
    freqs_s, vecs_s, _ = p.run(calc)
    scale = np.abs(freqs).max()
    np.testing.assert_allclose(freqs_s, freqs, rtol=1e-10, atol=1e-10 * scale)
    for iq in range(len(qpts)):
        h = hermitian_from_upper(dipole_correction(p, qpts[iq]))
        assert_decomposition(freqs_s[iq], vecs_s[iq], h)


def test_correction_leaves_blocks_below_the_diagonal_zero():
    """The reference fills the upper blocks only (what the solver reads)."""
    p = _dipole_only(22, 3, 3, 4)
    c = dipole_correction(p, QPTS[0])
    assert not np.any(c[~upper_blocks_mask(3)])


@pytest.mark.parametrize("eps_diag", [(1.0, 2.0, -3.0), (1.0, 2.0, 0.0)])
def test_empty_real_space_sum_stays_finite_with_a_nonfinite_scale(calc, dipole_kernel,
                                                                  eps_diag):
    """det(eps) <= 0 makes the real-space scale non-finite; with no real-space cells
    nothing is scaled and the result is the reciprocal sum alone."""
    p = _dipole_only(23, 2, 0, 6, QPTS[[0, 1, 3]])
    p.dipole_kernel = dipole_kernel
    p.dielectric = np.diag(eps_diag)
    freqs, vecs, _ = p.run(calc)
    assert np.all(np.isfinite(freqs))
    for iq in range(p.n_qpts):
        assert_decomposition(freqs[iq], vecs[iq], reference_eig(p, iq)[0])


def _identity_gamma(n_atoms: int, born: np.ndarray, direction, use_dipole: int = 0):
    """Identity cell, reciprocal vectors and dielectric tensor; only the Gamma term."""
    rng = np.random.default_rng(30)
    p = empty_fc(rng, n_atoms, n_qpts=1)
    p.cell, p.recip = np.eye(3), np.eye(3)
    p.qpts = np.zeros((1, 3))
    p.born = np.array(born, float)
    p.dielectric = np.eye(3)
    p.use_splitting = 1
    p.use_dipole = use_dipole
    p.split_indices = np.array([0], np.int32)
    p.split_dirs = np.array([direction], float)
    return p


def _x_blocks(n_atoms: int, value: float) -> np.ndarray:
    """Hermitian matrix with ``value`` at every (3i, 3j) and zero elsewhere."""
    m = np.zeros((3 * n_atoms, 3 * n_atoms), complex)
    m[::3, ::3] = value
    return m


IDENTITY_BORN = np.tile(np.eye(3), (2, 1, 1))
OFF_DIAGONAL_BORN = np.zeros((2, 3, 3))
OFF_DIAGONAL_BORN[:, 0, 1] = 1.0


@pytest.mark.parametrize(
    ("born", "direction", "value"),
    [
        (IDENTITY_BORN, (0.5, 0.0, 0.0), FOUR_PI),
        (IDENTITY_BORN, (0.25, 0.0, 0.0), FOUR_PI),
        (IDENTITY_BORN, (-0.3, 0.0, 0.0), FOUR_PI),
        (IDENTITY_BORN, (1.0, 0.0, 0.0), FOUR_PI),  # whole-number direction, same splitting
        (IDENTITY_BORN, (-2.0, 0.0, 0.0), FOUR_PI),
        (IDENTITY_BORN, (3e-16, 0.0, 0.0), FOUR_PI),  # tiny but non-zero length
        (OFF_DIAGONAL_BORN, (0.0, 0.5, 0.0), FOUR_PI),  # the last Born index meets q
        (OFF_DIAGONAL_BORN, (0.5, 0.0, 0.0), 0.0),
        (IDENTITY_BORN, (0.0, 0.0, 0.0), 0.0),
        (IDENTITY_BORN, (np.nan, 0.0, 0.0), 0.0),
        (IDENTITY_BORN, (np.inf, 0.0, 0.0), 0.0),
    ],
)
def test_gamma_correction_worked_examples(calc, born, direction, value):
    """Splitting without the dipole correction: the Gamma term alone."""
    p = _identity_gamma(2, born, direction)
    freqs, vecs, _ = p.run(calc)
    assert_decomposition(freqs[0], vecs[0], _x_blocks(2, value), rtol=1e-12)


@pytest.mark.parametrize("direction", [(1.0, 0.0, 0.0), (0.0, -2.0, 1.0), (0.3, -0.2, 0.7)])
def test_gamma_correction_depends_on_orientation_only(calc, direction):
    rng = np.random.default_rng(31)
    p = add_born(empty_fc(rng, 2, n_qpts=2), rng)
    p.qpts = np.zeros((2, 3))
    p.use_splitting = 1
    p.split_indices = np.array([0, 1], np.int32)
    p.split_dirs = np.array([direction, 0.37 * np.array(direction)])
    freqs, vecs, _ = p.run(calc)
    for iq in range(2):
        h = reference_eig(p, iq)[0]
        assert np.abs(h).max() > 1e-2
        assert_decomposition(freqs[iq], vecs[iq], h)
    np.testing.assert_allclose(
        reconstruct(freqs[1], vecs[1]), reconstruct(freqs[0], vecs[0]), rtol=0, atol=1e-12
    )


def test_first_listed_direction_is_used_and_other_points_are_untouched(calc):
    rng = np.random.default_rng(32)
    p = add_dipole(random_system(rng, 2, 2, 2, n_qpts=4), rng, 3, 5)
    p.qpts = np.array([(0.2, 0.1, 0.0), (0.0, 0.0, 0.0), (0.3, -0.1, 0.2), (1.0, 1.0, -1.0)])
    p.use_splitting = 1
    p.split_indices = np.array([3, 2, 1, 1, 3], np.int32)  # unsorted, repeated, non-Gamma row
    p.split_dirs = rng.normal(size=(5, 3))
    freqs, vecs, _ = p.run(calc, n_threads=2)
    for iq in range(p.n_qpts):
        assert_decomposition(freqs[iq], vecs[iq], reference_eig(p, iq)[0])
    p.split_dirs[[1, 3, 4]] = rng.normal(size=(3, 3))  # repeats and non-Gamma rows do not count
    freqs_b, _, _ = p.run(calc)
    np.testing.assert_allclose(freqs_b, freqs, rtol=1e-13, atol=1e-13 * np.abs(freqs).max())


@pytest.mark.parametrize("n_threads", [1, 2, 3, 9])
def test_dipole_offset_and_gamma_terms_all_enter(calc, n_threads):
    """Interpolation, dipole correction, offset and Gamma term in one call, for any
    thread count (gradients included)."""
    rng = np.random.default_rng(33)
    p = add_dipole(random_system(rng, 2, 3, 2, n_qpts=6, offset=True), rng, 5, 6)
    gammas = [(0.0, 0.0, 0.0), (2.0, -1.0, 0.0), (0, 0, 0), (1, 0, 0)]
    p.qpts = np.concatenate([gammas, rng.uniform(-0.6, 0.6, (15, 3))])[rng.permutation(19)]
    rows = np.flatnonzero([is_gamma(q) for q in p.qpts])
    p.use_splitting = 1
    p.split_indices = rows[::-1].astype(np.int32)
    p.split_dirs = rng.normal(size=(4, 3))
    p.split_dirs[1] = 0.0  # no direction: no Gamma term at that row
    freqs, vecs, grads = p.run(calc, grads=True, n_threads=n_threads)
    for iq in range(p.n_qpts):
        assert_decomposition(freqs[iq], vecs[iq], reference_eig(p, iq)[0])
    _, _, grads_1 = p.run(calc, grads=True, n_threads=1)
    np.testing.assert_allclose(grads, grads_1, rtol=1e-12, atol=1e-12 * np.abs(grads_1).max())


def test_left_handed_cell_gives_the_same_result(calc):
    rng = np.random.default_rng(34)
    p = add_dipole(empty_fc(rng, 2, n_qpts=3), rng, 3, 6)
    p.qpts = np.array([(0.0, 0.0, 0.0), (0.21, -0.1, 0.33), (0.5, 0.0, 0.0)])
    p.use_splitting = 1
    p.split_indices = np.array([0], np.int32)
    p.split_dirs = np.array([(0.3, 0.4, -0.2)])
    freqs, vecs, _ = p.run(calc)
    p.cell = p.cell[[1, 0, 2]]
    assert np.linalg.det(p.cell) < 0
    freqs_l, vecs_l, _ = p.run(calc)
    for iq in range(p.n_qpts):
        assert_decomposition(freqs_l[iq], vecs_l[iq], reference_eig(p, iq)[0])
    np.testing.assert_allclose(freqs_l, freqs, rtol=1e-12, atol=1e-12 * np.abs(freqs).max())


def test_splitting_without_dipole_needs_born_charges(calc):
    rng = np.random.default_rng(35)
    p = add_born(random_system(rng, 2, 1, 1, n_qpts=1), rng)
    p.qpts = np.zeros((1, 3))
    p.use_splitting = 1
    p.split_indices = np.array([0], np.int32)
    p.split_dirs = np.ones((1, 3))
    freqs, vecs, _ = p.run(calc)
    assert_decomposition(freqs[0], vecs[0], reference_eig(p, 0)[0])
    p.born = None
    args = p.args()
    with pytest.raises(RuntimeError, match="^Failed to read dipole attributes from object\n$"):
        calc(*args)
    assert np.all(np.isnan(args[12]))
