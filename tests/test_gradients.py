"""Mode gradients: derivatives of the frequencies with respect to Cartesian q."""

from __future__ import annotations

import numpy as np
import pytest
from kernel_reference import (
    add_dipole,
    consistent_system,
    hf_gradients,
    one_atom_cells,
    random_system,
    reference_eig,
    reference_gradients,
)


def _cells_one_atom(cells):
    return one_atom_cells(cells)


def test_unit_gradient_example(calc):
    """Frequencies (1, 2, 4), eigenvectors the unit vectors and x gradient diag(2, 4, 8):
    every mode's x gradient is 1, y and z are 0."""
    x = np.eye(3)[0]
    p = _cells_one_atom(
        [
            (np.diag([1.0, 4.0, 16.0]), (0, 0, 0), 0 * x),
            (np.diag([-1.0, -2.0, -4.0]), (1, 0, 0), x),  # cosine pair: zero in D at q_x = 1/4
            (np.diag([-1.0, -2.0, -4.0]), (-1, 0, 0), -x),
        ]
    )
    p.qpts = np.array([(0.25, 0.0, 0.0)])
    freqs, vecs, grads = p.run(calc, grads=True)
    np.testing.assert_allclose(freqs[0], [1.0, 2.0, 4.0], rtol=1e-14)
    np.testing.assert_allclose(np.abs(vecs[0]), np.eye(3), rtol=0, atol=1e-14)
    np.testing.assert_allclose(grads[0], [[1, 0, 0]] * 3, rtol=0, atol=1e-14)


def test_complex_eigenvector_example(calc):
    """Mode 0 of frequency 1 with row (1, i)/sqrt 2 and x gradient 2i at (0, 1), -2i at
    (1, 0): its x gradient is -1."""
    x = np.eye(3)[0]
    e01, e10 = np.zeros((3, 3)), np.zeros((3, 3))
    e01[0, 1] = 1.0
    e10[1, 0] = 1.0
    p = _cells_one_atom(
        [
            (np.diag([2.0, 2.0, 9.0]), (0, 0, 0), 0 * x),
            (e01, (1, 0, 0), 0 * x),  # -i at (0, 1)
            (e01 - e10, (0, 0, 0), 2 * x),  # +1 at (0, 1); gradient 2i at (0, 1), -2i at (1, 0)
            (e01 - e10, (2, 0, 0), 0 * x),  # -1 at (0, 1)
        ]
    )
    p.qpts = np.array([(0.25, 0.0, 0.0)])
    freqs, vecs, grads = p.run(calc, grads=True)
    np.testing.assert_allclose(freqs[0], [1.0, np.sqrt(3.0), 3.0], rtol=1e-14)
    row = vecs[0, 0]
    np.testing.assert_allclose(
        row / row[0] * abs(row[0]), np.array([1, 1j, 0]) / np.sqrt(2), rtol=0, atol=1e-14
    )
    np.testing.assert_allclose(grads[0, 0], [-1.0, 0.0, 0.0], rtol=0, atol=1e-14)
    # the same numbers from the reference formula
    u = np.conj(vecs[0].T)
    gx = np.zeros((3, 3, 3), complex)
    gx[0, 0, 1], gx[0, 1, 0] = 2j, -2j
    np.testing.assert_allclose(hf_gradients(freqs[0], u, gx)[0], [-1.0, 0.0, 0.0],
                               rtol=0, atol=1e-14)


@pytest.mark.parametrize(
    ("n_atoms", "n_cells", "max_images", "offset"),
    [(1, 1, 1, False), (1, 3, 2, True), (2, 2, 3, False), (4, 3, 2, True)],
)
def test_gradients_match_reference(calc, n_atoms, n_cells, max_images, offset):
    rng = np.random.default_rng(300 + 10 * n_atoms + n_cells)
    p = random_system(rng, n_atoms, n_cells, max_images, n_qpts=4, offset=offset)
    _, _, grads = p.run(calc, grads=True, n_threads=2)
    for iq in range(p.n_qpts):
        ref = reference_gradients(p, iq)
        np.testing.assert_allclose(grads[iq], ref, rtol=0, atol=1e-10 * np.abs(ref).max())


def _fd_gradients(calc, p, q_cart: np.ndarray, h: float) -> tuple[np.ndarray, np.ndarray]:
    """(frequencies, analytic gradients) at q_cart and the fourth-order central differences."""
    inv = np.linalg.inv(p.recip)
    steps = [q_cart]
    for d in range(3):
        for s in (1, -1, 2, -2):
            steps.append(q_cart + s * h * np.eye(3)[d])
    p.qpts = np.array(steps) @ inv
    freqs, _, grads = p.run(calc, grads=True, n_threads=2)
    f = freqs[1:].reshape(3, 4, -1)
    fd = (8.0 * (f[:, 0] - f[:, 1]) - (f[:, 2] - f[:, 3])) / (12.0 * h)
    return freqs[0], grads[0], fd.T


@pytest.mark.parametrize(("n_atoms", "use_dipole"), [(1, 0), (2, 0), (3, 0), (1, 1), (2, 1)])
def test_gradients_are_derivatives_of_the_frequencies(calc, n_atoms, use_dipole):
    rng = np.random.default_rng(400 + 10 * n_atoms + use_dipole)
    p = consistent_system(rng, n_atoms)
    if use_dipole:
        add_dipole(p, rng, 5, 7, hermitian=True)
    q_cart = np.array([0.23, -0.11, 0.37]) @ p.recip  # away from Gamma and the zone faces
    freqs, grads, fd = _fd_gradients(calc, p, q_cart, 1e-4)
    assert freqs.min() > 1.0
    gap = np.diff(freqs)
    clear = np.ones(len(freqs), bool)
    clear[:-1] &= gap > 1e-3 * freqs.max()
    clear[1:] &= gap > 1e-3 * freqs.max()
    assert clear.sum() >= len(freqs) - 2
    scale = np.abs(fd).max()
    np.testing.assert_allclose(grads[clear].real, fd[clear], rtol=0, atol=1e-6 * scale)
    np.testing.assert_allclose(grads.imag, 0.0, rtol=0, atol=1e-10 * scale)
    if use_dipole:  # the dipole term's own q-dependence is in the gradient
        p.use_dipole, p.dipole = 0, None
        _, plain, _ = _fd_gradients(calc, p, q_cart, 1e-4)
        assert np.abs(plain - grads).max() > 1e-3 * scale


def test_second_call_adds_to_the_stored_gradients(calc):
    rng = np.random.default_rng(500)
    p = random_system(rng, 2, 2, 2, n_qpts=3)
    _, _, once = p.run(calc, grads=True)
    _, _, twice = p.run(calc, grads_out=once.copy())
    np.testing.assert_allclose(twice, 2.0 * once, rtol=1e-13, atol=1e-13 * np.abs(once).max())


def test_zero_frequency_spoils_only_its_own_mode(calc):
    x = np.array([1.0, 0.5, -0.3])
    p = _cells_one_atom([(np.diag([4.0, 0.0, 9.0]), (0, 0, 0), x)])
    p.qpts = np.zeros((1, 3))
    freqs, _, grads = p.run(calc, grads=True)
    np.testing.assert_array_equal(freqs[0], [0.0, 2.0, 3.0])
    assert not np.any(np.isfinite(grads[0, 0]))
    # modes of eigenvalue l at q = 0: gradient i l v / (2 sqrt l)
    np.testing.assert_allclose(grads[0, 1:], 0.5j * np.outer([2.0, 3.0], x), rtol=0, atol=1e-14)


@pytest.mark.parametrize("image_vecs", [np.zeros(0), np.zeros((0, 2, 2, 2, 3))])
def test_image_vectors_are_not_read_without_gradients(calc, image_vecs):
    rng = np.random.default_rng(600)
    p = random_system(rng, 2, 2, 2, n_qpts=3)
    freqs, vecs, grads = p.run(calc, image_vecs_cart=image_vecs)
    assert grads.shape[0] == 0
    for iq in range(p.n_qpts):
        h, w, _ = reference_eig(p, iq)
        np.testing.assert_allclose(
            freqs[iq] * np.abs(freqs[iq]), w, rtol=0, atol=1e-10 * abs(w).max()
        )


@pytest.mark.parametrize(("n_atoms", "n_cells", "use_dipole"), [(2, 70, 0), (3, 5, 1)])
def test_gradients_leave_the_modes_bit_for_bit(calc, n_atoms, n_cells, use_dipole):
    """Asking for gradients changes neither frequencies nor eigenvectors by a bit: the
    matrix is summed in the plain interpolation's order (here across more cells than
    the kernel takes in one chunk), and its gradient matches the reference."""
    rng = np.random.default_rng(500 + n_cells)
    p = random_system(rng, n_atoms, n_cells, 3, n_qpts=5)
    if use_dipole:
        add_dipole(p, rng, 5, 7, hermitian=True)
    plain = p.run(calc, n_threads=2)
    freqs, vecs, grads = p.run(calc, grads=True, n_threads=2)
    np.testing.assert_array_equal(freqs, plain[0])
    np.testing.assert_array_equal(vecs, plain[1])
    if not use_dipole:
        for iq in range(p.n_qpts):
            ref = reference_gradients(p, iq)
            np.testing.assert_allclose(grads[iq], ref, rtol=0, atol=1e-10 * np.abs(ref).max())
