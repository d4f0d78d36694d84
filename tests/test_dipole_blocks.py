"""The dipole correction summed for blocks of q-points.

The module sums the correction (and, with gradients, its q-gradient) for
blocks of consecutive q-points. The sums are checked against the NumPy
references, the value with and without the gradient branch against each
other, and for results that do not depend on the thread count or on how the
q-points fall into blocks. The corrections are isolated (no force-constant
cells, unit weights), so the matrix the solver sees is the correction itself.
"""

from __future__ import annotations

import numpy as np
import pytest
from kernel_reference import (
    add_dipole,
    assert_decomposition,
    empty_fc,
    hermitian_from_upper,
    reconstruct,
    reference_eig,
)

import quorvel

# Gamma-equivalent points, halfway components and points far outside [-1/2, 1/2].
SPECIAL = np.array([(0.0, 0.0, 0.0), (1.0, -2.0, 0.0), (0.5, 0.1, -0.2), (-0.5, 0.5, 0.5),
                    (2.5, -1.13, 3.41)])


def _problem(seed: int, n_atoms: int, n_dcells: int, n_gvecs: int, n_q: int,
             offset_cells: bool = False):
    rng = np.random.default_rng(seed)
    p = add_dipole(empty_fc(rng, n_atoms), rng, n_dcells, n_gvecs)
    if offset_cells:  # cells off the integer lattice: one sin/cos per cell
        p.dipole["cells"] = p.dipole["cells"] + rng.uniform(-0.3, 0.3, p.dipole["cells"].shape)
    q = rng.uniform(-0.7, 0.7, (n_q, 3))
    q[: min(n_q, len(SPECIAL))] = SPECIAL[: min(n_q, len(SPECIAL))]
    p.qpts = rng.permutation(q)
    return p


def _matrices(freqs: np.ndarray, vecs: np.ndarray) -> np.ndarray:
    return np.stack([reconstruct(f, v) for f, v in zip(freqs, vecs)])


# (n_atoms, n_dcells, n_gvecs, n_q): q counts below, at and beyond the block size
CASES = [(1, 4, 9, 1), (2, 7, 40, 8), (2, 0, 13, 9), (3, 5, 1, 17), (5, 6, 70, 23),
         (4, 3, 37, 5)]


@pytest.mark.parametrize(("n_atoms", "n_dcells", "n_gvecs", "n_q"), CASES)
def test_blocked_sums_match_reference_with_and_without_gradients(calc, n_atoms, n_dcells,
                                                                 n_gvecs, n_q):
    p = _problem(n_atoms * 100 + n_q, n_atoms, n_dcells, n_gvecs, n_q)
    freqs, vecs, _ = p.run(calc, n_threads=2)
    for iq in range(n_q):
        assert_decomposition(freqs[iq], vecs[iq], reference_eig(p, iq)[0])
    # the gradient branch sums the same correction
    freqs_1, vecs_1, _ = p.run(calc, grads=True, n_threads=2)
    blocked, single = _matrices(freqs, vecs), _matrices(freqs_1, vecs_1)
    scale = np.abs(single).max()
    np.testing.assert_allclose(blocked, single, rtol=0, atol=1e-12 * scale)
    np.testing.assert_allclose(freqs, freqs_1, rtol=1e-12, atol=1e-12 * np.abs(freqs_1).max())


def test_cells_off_the_lattice_and_far_g_vectors(calc):
    """Cells with fractional coordinates, and G-vectors so long that exp(-x) underflows."""
    p = _problem(7, 3, 6, 30, 11, offset_cells=True)
    p.dipole["gvecs_cart"][-8:] *= 40.0  # x in the thousands: terms of exactly zero
    freqs, vecs, _ = p.run(calc, n_threads=3)
    for iq in range(p.n_qpts):
        assert_decomposition(freqs[iq], vecs[iq], reference_eig(p, iq)[0])


@pytest.mark.parametrize("n_q", [1, 7, 8, 19, 40])
def test_results_do_not_depend_on_threads_or_blocks(calc, n_q):
    """Any thread count, and so any split of the q-points into blocks, gives the same bits."""
    p = _problem(40 + n_q, 3, 9, 50, n_q)
    ref_f, ref_v, _ = p.run(calc, n_threads=1)
    for threads in (2, 3, 7):
        f, v, _ = p.run(calc, n_threads=threads)
        np.testing.assert_array_equal(f, ref_f)
        np.testing.assert_array_equal(v, ref_v)
    # each q-point alone, and the q-points in reverse order, land in other blocks and lanes
    rev = p.qpts[::-1].copy()
    whole = p.qpts
    p.qpts = rev
    f, v, _ = p.run(calc, n_threads=1)
    np.testing.assert_array_equal(f[::-1], ref_f)
    np.testing.assert_array_equal(v[::-1], ref_v)
    for iq in (0, n_q - 1):
        p.qpts = whole[iq : iq + 1]
        f, v, _ = p.run(calc)
        np.testing.assert_array_equal(f[0], ref_f[iq])
        np.testing.assert_array_equal(v[0], ref_v[iq])


def test_blocked_correction_is_the_hermitian_physical_one(calc):
    """Hermitian data (cells in +R/-R pairs): the correction the solver sees is Hermitian,
    and q and q + (1, -1, 2) give it to rounding."""
    rng = np.random.default_rng(3)
    p = add_dipole(empty_fc(rng, 3), rng, 9, 25, hermitian=True)
    q = rng.uniform(-0.5, 0.5, (13, 3))
    p.qpts = q
    freqs, vecs, _ = p.run(calc, n_threads=4)
    p.qpts = q + np.array([1.0, -1.0, 2.0])
    freqs_s, vecs_s, _ = p.run(calc, n_threads=4)
    scale = np.abs(freqs).max()
    np.testing.assert_allclose(freqs_s, freqs, rtol=0, atol=1e-12 * scale)
    for iq in range(len(q)):
        h = hermitian_from_upper(reference_eig(p, iq)[0])
        assert_decomposition(freqs_s[iq], vecs_s[iq], h)


@pytest.fixture(scope="module")
def nacl():
    return quorvel.load(str(quorvel.example_path("NaCl")))


def test_nacl_frequencies_do_not_depend_on_the_ewald_parameter(nacl):
    """The converged sum: the default lambda and lambda scaled by 0.6 and 1.7 give the
    same frequencies through the module (blocked path) to 1e-9 THz; the acoustic modes
    at Gamma are the square root of rounding noise and only small."""
    q = np.random.default_rng(5).uniform(-0.5, 0.5, (37, 3))
    q[0] = 0.0
    direction = np.array([1.0, 0.3, 0.0])
    ref = nacl.phonons(q, eigenvectors=False, gamma_direction=direction).frequencies
    lam = nacl.dipole_lambda
    for factor in (0.6, 1.7):
        other = quorvel.load(str(quorvel.example_path("NaCl")), dipole_lambda=lam * factor)
        freqs = other.phonons(q, eigenvectors=False, gamma_direction=direction).frequencies
        assert np.abs(freqs[0, :3]).max() < 1e-5
        np.testing.assert_allclose(freqs[0, 3:], ref[0, 3:], rtol=0, atol=1e-9)
        np.testing.assert_allclose(freqs[1:], ref[1:], rtol=0, atol=1e-9)


def test_balanced_lambda_counts_the_terms_the_tables_keep(nacl):
    """The cost model counts exactly the cells and G-vectors dipole_init_data keeps, and
    the chosen lambda costs no more than the old default by that model."""
    from quorvel.core.dipole import (
        _CELL_COST,
        _GVEC_COST,
        _LAMBDA_FACTORS,
        _term_counts,
        balanced_lambda,
        default_lambda,
        dipole_init_data,
    )

    c, eps, tol = nacl.crystal, nacl.dielectric, nacl.dipole_tol
    lam0 = default_lambda(c.cell, eps)
    lams = lam0 * _LAMBDA_FACTORS[[0, 4, 10]]
    n_cells, n_gvecs = _term_counts(c, eps, lams, tol)
    for lam, nc, ng in zip(lams, n_cells, n_gvecs):
        data = dipole_init_data(c, nacl.born, eps, nacl.nac_factor, lam, tol)
        assert (len(data["cells"]), len(data["gvecs_cart"])) == (nc, ng)
    assert nacl.dipole_lambda == balanced_lambda(c, eps, tol)
    n_pairs = 3

    def cost(lam):
        nc, ng = _term_counts(c, eps, np.array([lam]), tol)
        return (nc * (_CELL_COST[0] + _CELL_COST[1] * n_pairs)
                + ng * (_GVEC_COST[0] + _GVEC_COST[1] * n_pairs))[0]

    assert cost(nacl.dipole_lambda) <= cost(lam0)


@pytest.mark.parametrize("threads", [1, 3])
def test_blocked_gradient_matches_the_numpy_ewald_gradient(calc, nacl, threads):
    """NaCl's dipole tables alone (plus a constant offset that keeps the frequencies away
    from zero): the module's mode gradients, summed in blocks, against Hellmann-Feynman
    on quorvel.dipole's NumPy correction and its NumPy q-gradient."""
    from kernel_reference import lifted_gradients, signed_sqrt

    from quorvel.core.dipole import dipole_correction, dipole_correction_gradient

    rng = np.random.default_rng(11)
    c = nacl.crystal
    p = empty_fc(rng, c.n_atoms)
    p.cell, p.recip, p.atom_r = c.cell, c.reciprocal, c.positions
    p.born, p.dielectric, p.dipole = nacl._born, nacl._dielectric, nacl._dipole_init_data
    p.use_dipole = 1
    q = rng.uniform(-0.6, 0.6, (11, 3))
    q[3] = (0.5, 0.25, -0.5)
    p.qpts = q
    corr = dipole_correction(q, c, p.born, p.dielectric, p.dipole)
    shift = 2.0 * np.abs(np.linalg.eigvalsh(corr)).max()
    p.offset = shift * np.eye(3 * c.n_atoms, dtype=complex)
    freqs, _, grads = p.run(calc, grads=True, n_threads=threads)
    grad_ref = np.conj(dipole_correction_gradient(q, c, p.born, p.dielectric, p.dipole))
    for iq in range(len(q)):
        w, u = np.linalg.eigh(corr[iq] + p.offset)
        np.testing.assert_allclose(freqs[iq], signed_sqrt(w), rtol=1e-12)
        ref = lifted_gradients(signed_sqrt(w), u, grad_ref[iq])
        np.testing.assert_allclose(grads[iq], ref, rtol=0, atol=1e-11 * np.abs(ref).max())
