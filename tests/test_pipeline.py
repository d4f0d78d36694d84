"""Frequencies and eigenvectors: interpolation, weighting, solver and the q-point loop.

The solver's tests run with SciPy's zheevd (the object has no _eigen_solver) and
with the module's own solver.
"""

from __future__ import annotations

import numpy as np
import pytest
from kernel_reference import (
    add_born,
    assert_decomposition,
    random_system,
    reference_eig,
)

# (n_atoms, n_cells, max_images, gradients, eigenvectors, offset)
SYSTEMS = [
    (1, 0, 1, False, True, False),  # no cells: the zero matrix
    (1, 1, 1, True, True, False),
    (1, 3, 0, False, True, True),  # no image slots at all: only the offset
    (2, 1, 2, True, False, True),
    (2, 4, 3, True, True, False),
    (2, 2, 3, False, False, False),
    (5, 3, 2, True, True, True),
    (5, 0, 2, False, True, True),
]


@pytest.fixture(params=[None, "native"], ids=["zheevd", "native"])
def solver(request):
    return request.param


@pytest.mark.parametrize(("n_atoms", "n_cells", "max_images", "grads", "evecs", "offset"), SYSTEMS)
def test_frequencies_and_eigenvectors_match_reference(
    calc, solver, n_atoms, n_cells, max_images, grads, evecs, offset
):
    rng = np.random.default_rng(100 + 10 * n_atoms + n_cells)
    p = random_system(rng, n_atoms, n_cells, max_images, n_qpts=5, offset=offset)
    p.solver = solver
    freqs, vecs, _ = p.run(calc, evecs=evecs, grads=grads)
    for iq in range(p.n_qpts):
        h, _, _ = reference_eig(p, iq)
        assert_decomposition(freqs[iq], vecs[iq] if evecs else None, h)


def _one_atom(fc: np.ndarray, q, image=(0, 0, 0), vec=(0.0, 0.0, 0.0)):
    """One atom, one cell at the origin, one image: D = fc * exp(-2 pi i q . image)."""
    rng = np.random.default_rng(0)
    p = random_system(rng, 1, 1, 1, n_qpts=1)
    p.fc_mats = np.asarray(fc, float).reshape(1, 3, 3)
    p.n_sc_images[:] = 1
    p.sc_image_i[:] = 0
    p.cell_origins[:] = 0
    p.image_origins = np.array([image], np.int32)
    p.image_vecs_cart = np.array(vec, float).reshape(1, 1, 1, 1, 3)
    p.mass_weights = np.ones((3, 3))
    p.qpts = np.array([q], float)
    return p


def test_diagonal_matrix_gives_sorted_unit_vectors(calc, solver):
    p = _one_atom(np.diag([4.0, 1.0, 9.0]), (0.0, 0.0, 0.0))
    p.solver = solver
    freqs, vecs, _ = p.run(calc)
    np.testing.assert_allclose(freqs[0], [1.0, 2.0, 3.0], rtol=1e-14)
    np.testing.assert_allclose(np.abs(vecs[0]), [[0, 1, 0], [1, 0, 0], [0, 0, 1]],
                               rtol=0, atol=1e-14)


def test_phase_sign_and_conjugated_rows(calc, solver):
    """Image (1, 0, 0) at q = (1/4, 0, 0): element (0, 1) becomes -i, so the mode of
    eigenvalue +1 is (1, i)/sqrt 2 and its row holds the conjugate (1, -i)/sqrt 2."""
    fc = np.zeros((3, 3))
    fc[0, 1] = fc[1, 0] = 1.0
    p = _one_atom(fc, (0.25, 0.0, 0.0), image=(1, 0, 0))
    p.solver = solver
    freqs, vecs, _ = p.run(calc)
    np.testing.assert_allclose(freqs[0], [-1.0, 0.0, 1.0], rtol=0, atol=1e-14)
    row = vecs[0, 2]
    np.testing.assert_allclose(row[1] / row[0], -1j, rtol=0, atol=1e-14)
    assert abs(row[2]) < 1e-14


def test_lower_triangle_has_no_effect(calc, solver):
    """The solver reads only the upper triangle: the offset's lower half is ignored."""
    rng = np.random.default_rng(7)
    p = random_system(rng, 2, 2, 2, n_qpts=3, offset=True)
    p.solver = solver
    freqs_a, vecs_a, _ = p.run(calc)
    p.offset = np.triu(p.offset)
    freqs_b, vecs_b, _ = p.run(calc)
    np.testing.assert_allclose(freqs_a, freqs_b, rtol=1e-14, atol=1e-14)
    np.testing.assert_allclose(vecs_a, vecs_b, rtol=0, atol=1e-12)


@pytest.mark.parametrize("n_threads", [1, 2, 3, 16])
def test_results_do_not_depend_on_thread_count_or_eigenvector_request(calc, solver, n_threads):
    rng = np.random.default_rng(11)
    p = random_system(rng, 2, 3, 2, n_qpts=7, offset=True)
    p.solver = solver
    ref_f, ref_v, ref_g = p.run(calc, grads=True, n_threads=1)
    freqs, vecs, grads = p.run(calc, grads=True, n_threads=n_threads)
    freqs_only, _, _ = p.run(calc, evecs=False, n_threads=n_threads)
    assert np.all(np.isfinite(freqs))
    np.testing.assert_allclose(freqs, ref_f, rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(freqs_only, ref_f, rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(vecs, ref_v, rtol=0, atol=1e-12)
    np.testing.assert_allclose(grads, ref_g, rtol=1e-12, atol=1e-12)
    for iq in range(p.n_qpts):
        assert_decomposition(freqs[iq], vecs[iq], reference_eig(p, iq)[0])


def test_whole_reciprocal_vectors_leave_frequencies_unchanged(calc):
    rng = np.random.default_rng(12)
    p = random_system(rng, 2, 3, 3, n_qpts=4)
    freqs, _, _ = p.run(calc, evecs=False)
    p.qpts = p.qpts + np.array([1.0, -2.0, 3.0])
    shifted, _, _ = p.run(calc, evecs=False)
    np.testing.assert_allclose(shifted, freqs, rtol=1e-10, atol=1e-10 * np.abs(freqs).max())


def test_no_qpoints(calc):
    rng = np.random.default_rng(13)
    p = random_system(rng, 2, 2, 2, n_qpts=0)
    freqs, vecs, grads = p.run(calc, grads=True, n_threads=3)
    assert freqs.shape == (0, 6) and vecs.shape == (0, 6, 6) and grads.shape == (0, 6, 3)


def test_no_atoms_skips_the_solver(calc):
    rng = np.random.default_rng(14)
    p = random_system(rng, 0, 2, 1, n_qpts=3)
    freqs, vecs, grads = p.run(calc, grads=True, n_threads=2)
    assert freqs.shape == (3, 0) and vecs.shape == (3, 0, 0) and grads.shape == (3, 0, 3)


@pytest.mark.parametrize(
    ("qpts", "listed", "first_missing"),
    [
        ([(0.1, 0.2, 0.3), (1.0, -2.0, 3.0)], [], 1),
        ([(0.0, 0.0, 0.0), (0.3, 0.0, 0.0), (1e-16, 0.0, 0.0), (0.0, 0.0, 0.0)], [0], 2),
        ([(0, 0, 0), (0.2, 0.1, 0), (2, 0, -1), (0.4, 0, 0), (0, 0, 0)], [4, 0], 2),
    ],
)
def test_unlisted_gamma_point_is_refused_before_any_output(calc, qpts, listed, first_missing):
    rng = np.random.default_rng(15)
    p = add_born(random_system(rng, 2, 1, 1, n_qpts=len(qpts)), rng)
    p.qpts = np.array(qpts, float)
    p.use_splitting = 1
    p.split_indices = np.array(listed, np.int32)
    p.split_dirs = np.ones((len(listed), 3))
    args = p.args(grads=True, n_threads=2)
    with pytest.raises(ValueError, match=rf"\b{first_missing}\b"):
        calc(*args)
    assert np.all(np.isnan(args[12])) and np.all(np.isnan(args[13])) and not np.any(args[14])


def test_gamma_tolerance_is_on_the_sum_of_distances(calc):
    """(5e-16, 5e-16, 0) is not Gamma-equivalent, so it needs no split entry."""
    rng = np.random.default_rng(16)
    p = add_born(random_system(rng, 1, 1, 1, n_qpts=2), rng)
    p.qpts = np.array([(5e-16, 5e-16, 0.0), (3e-16, 3e-16, 3e-16)])
    p.use_splitting = 1
    p.split_indices = np.array([1], np.int32)
    p.split_dirs = np.array([(0.0, 0.0, 0.0)])
    freqs, vecs, _ = p.run(calc)
    for iq in range(2):
        assert_decomposition(freqs[iq], vecs[iq], reference_eig(p, iq)[0])
