"""The dipole correction summed for blocks of q-points, and q-point by q-point.

By default the module sums the correction (and, with gradients, its
q-gradient) for blocks of consecutive q-points; with ``_dipole_kernel =
"per_qpoint"`` on the force-constants object it calls the per-q-point kernel
at each q-point instead. Both are checked against the NumPy references, the
value with and without the gradient branch against each other, and for
results that do not depend on the thread count or on how the q-points fall
into blocks; then against each other on whole models. Unless a model is
named, the corrections are isolated (no force-constant cells, unit weights),
so the matrix the solver sees is the correction itself.
"""

from __future__ import annotations

import re

import numpy as np
import pytest
from kernel_reference import (
    Problem,
    add_dipole,
    assert_decomposition,
    empty_fc,
    hermitian_from_upper,
    is_gamma,
    reconstruct,
    reference_eig,
)

import quorvel

# Gamma-equivalent points, halfway components and points far outside [-1/2, 1/2].
SPECIAL = np.array([(0.0, 0.0, 0.0), (1.0, -2.0, 0.0), (0.5, 0.1, -0.2), (-0.5, 0.5, 0.5),
                    (2.5, -1.13, 3.41)])


def _problem(seed: int, n_atoms: int, n_dcells: int, n_gvecs: int, n_q: int,
             offset_cells: bool = False, kernel: str | None = None):
    rng = np.random.default_rng(seed)
    p = add_dipole(empty_fc(rng, n_atoms), rng, n_dcells, n_gvecs)
    if offset_cells:  # cells off the integer lattice: one sin/cos per cell
        p.dipole["cells"] = p.dipole["cells"] + rng.uniform(-0.3, 0.3, p.dipole["cells"].shape)
    q = rng.uniform(-0.7, 0.7, (n_q, 3))
    q[: min(n_q, len(SPECIAL))] = SPECIAL[: min(n_q, len(SPECIAL))]
    p.qpts = rng.permutation(q)
    p.dipole_kernel = kernel
    return p


def _matrices(freqs: np.ndarray, vecs: np.ndarray) -> np.ndarray:
    return np.stack([reconstruct(f, v) for f, v in zip(freqs, vecs)])


# (n_atoms, n_dcells, n_gvecs, n_q): q counts below, at and beyond the block size
CASES = [(1, 4, 9, 1), (2, 7, 40, 8), (2, 0, 13, 9), (3, 5, 1, 17), (5, 6, 70, 23),
         (4, 3, 37, 5)]


@pytest.mark.parametrize(("n_atoms", "n_dcells", "n_gvecs", "n_q"), CASES)
def test_sums_match_reference_with_and_without_gradients(calc, dipole_kernel, n_atoms,
                                                         n_dcells, n_gvecs, n_q):
    p = _problem(n_atoms * 100 + n_q, n_atoms, n_dcells, n_gvecs, n_q, kernel=dipole_kernel)
    freqs, vecs, _ = p.run(calc, n_threads=2)
    for iq in range(n_q):
        assert_decomposition(freqs[iq], vecs[iq], reference_eig(p, iq)[0])
    # the gradient branch sums the same correction
    freqs_1, vecs_1, _ = p.run(calc, grads=True, n_threads=2)
    blocked, single = _matrices(freqs, vecs), _matrices(freqs_1, vecs_1)
    scale = np.abs(single).max()
    np.testing.assert_allclose(blocked, single, rtol=0, atol=1e-12 * scale)
    np.testing.assert_allclose(freqs, freqs_1, rtol=1e-12, atol=1e-12 * np.abs(freqs_1).max())


def test_cells_off_the_lattice_and_far_g_vectors(calc, dipole_kernel):
    """Cells with fractional coordinates, and G-vectors so long that exp(-x) underflows."""
    p = _problem(7, 3, 6, 30, 11, offset_cells=True, kernel=dipole_kernel)
    p.dipole["gvecs_cart"][-8:] *= 40.0  # x in the thousands: terms of exactly zero
    freqs, vecs, _ = p.run(calc, n_threads=3)
    for iq in range(p.n_qpts):
        assert_decomposition(freqs[iq], vecs[iq], reference_eig(p, iq)[0])


@pytest.mark.parametrize("n_q", [1, 7, 8, 19, 40])
def test_results_do_not_depend_on_threads_or_blocks(calc, dipole_kernel, n_q):
    """Any thread count, and so any split of the q-points into blocks, gives the same bits."""
    p = _problem(40 + n_q, 3, 9, 50, n_q, kernel=dipole_kernel)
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


def test_correction_is_the_hermitian_physical_one(calc, dipole_kernel):
    """Hermitian data (cells in +R/-R pairs): the correction the solver sees is Hermitian,
    and q and q + (1, -1, 2) give it to rounding."""
    rng = np.random.default_rng(3)
    p = add_dipole(empty_fc(rng, 3), rng, 9, 25, hermitian=True)
    p.dipole_kernel = dipole_kernel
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
def test_gradient_matches_the_numpy_ewald_gradient(calc, nacl, dipole_kernel, threads):
    """NaCl's dipole tables alone (plus a constant offset that keeps the frequencies away
    from zero): the module's mode gradients, with either kernel, against Hellmann-Feynman
    on quorvel.dipole's NumPy correction and its NumPy q-gradient."""
    from kernel_reference import lifted_gradients, signed_sqrt

    from quorvel.core.dipole import dipole_correction, dipole_correction_gradient

    rng = np.random.default_rng(11)
    c = nacl.crystal
    p = empty_fc(rng, c.n_atoms)
    p.cell, p.recip, p.atom_r = c.cell, c.reciprocal, c.positions
    p.born, p.dielectric, p.dipole = nacl._born, nacl._dielectric, nacl._dipole_init_data
    p.use_dipole = 1
    p.dipole_kernel = dipole_kernel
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


# ---------------------------------------------------------------------------
# The per-q-point kernel against the blocked sums, on whole models

# Both kernels add the same few hundred terms per element in other orders (the blocked
# sums with fused multiply-adds and their own exponential, within 2 ulp of the
# library's). The real-space and reciprocal sums and the q = 0 term cancel to the result
# within a factor of about ten, so the two matrices agree to about 1e-14 of their largest
# element (2.4e-15 measured on NaCl, 1.2e-14 at six atoms, the solver's rounding included);
# by Weyl's bound the eigenvalues f|f| do as well, relative to the largest (1e-15
# measured). MATRIX_TOL leaves a margin of eight or more.
MATRIX_TOL = 1e-13
# For modes with |f| >= CLEAR * max|f|, i.e. |f|f|| >= 1e-2 max|f|f||, the relative error
# of f|f| is at most MATRIX_TOL / 1e-2, and that of f half of it: 5e-12.
CLEAR = 0.1
FREQ_RTOL = 5e-12
# Mode gradients of those modes: the gradient matrices differ by rounding as the values
# do, and 1 / (2 f) amplifies it at most tenfold; the eigenvectors of distinct modes
# move by the matrix difference over the gap. Measured 4e-15 (NaCl) to 8e-15 (six atoms)
# of the largest such gradient; the acoustic modes at Gamma, square roots of rounding
# noise, are left out (their f|f| is compared above).
GRAD_TOL = 1e-12

# Gamma-equivalent points (one far out), halfway components, points outside the first cell.
MODEL_QPTS = np.concatenate([SPECIAL, [(0.37, -3.5, 1.25), (-7.0, 3.0, 11.0)],
                             np.random.default_rng(8).uniform(-2.5, 2.5, (17, 3))])


def _model_problem(model, qpts) -> Problem:
    """A model's own module tables (short-range force constants, Ewald tables, masses) as
    a direct call, so that the q-points reach the module unreduced."""
    t, c = model.module_tables, model.crystal
    return Problem(n_atoms=c.n_atoms, cell=c.cell, recip=c.reciprocal, qpts=qpts,
                   atom_r=c.atom_r, n_sc_images=t.n_sc_images, sc_image_i=t.sc_image_i,
                   cell_origins=t.cell_origins, image_origins=t.image_origins,
                   fc_mats=t.fc(True), image_vecs_cart=t.image_vecs_cart,
                   mass_weights=t.mass_weights, born=model._born,
                   dielectric=model._dielectric, dipole=model._dipole_init_data,
                   use_dipole=1)


def _polar_model(n_atoms: int = 6):
    """A triclinic polar crystal: neutral non-symmetric Born charges, an anisotropic
    dielectric tensor, a 2x2x1 supercell of arbitrary force constants (some frequencies
    imaginary, which the comparison does not mind); its Ewald tables are quorvel's."""
    rng = np.random.default_rng(4)
    crystal = quorvel.Crystal(4.0 * np.eye(3) + 0.5 * rng.normal(size=(3, 3)),
                              rng.random((n_atoms, 3)), rng.uniform(10.0, 40.0, n_atoms),
                              [f"X{i}" for i in range(n_atoms)])
    sign = np.where(np.arange(n_atoms) % 2, -1.5, 1.5)[:, None, None]
    born = sign * np.eye(3) + 0.5 * rng.normal(size=(n_atoms, 3, 3))
    a = rng.normal(size=(3, 3))
    origins = np.array([(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)])
    return quorvel.ForceConstants(
        crystal=crystal, supercell_matrix=np.diag([2, 2, 1]),
        fc_mats=rng.normal(size=(4, 3 * n_atoms, 3 * n_atoms)), cell_origins=origins,
        born=born - born.mean(axis=0), dielectric=0.3 * a @ a.T + 3.0 * np.eye(3),
        nac_factor=14.4)


def _agreement_problem(case: str) -> Problem:
    if case == "NaCl":
        return _model_problem(quorvel.load(str(quorvel.example_path("NaCl"))), MODEL_QPTS)
    if case == "polar, 6 atoms":
        return _model_problem(_polar_model(), MODEL_QPTS)
    # random tables, 5 atoms, cells off the integer lattice (one sin/cos per cell)
    p = _problem(17, 5, 9, 60, len(MODEL_QPTS), offset_cells=True)
    p.qpts = MODEL_QPTS
    return p


@pytest.mark.parametrize("splitting", [False, True], ids=["no-split", "split"])
@pytest.mark.parametrize("case", ["NaCl", "polar, 6 atoms", "cells off the lattice, 5 atoms"])
def test_per_qpoint_kernel_agrees_with_the_blocked_sums(calc, case, splitting):
    """Frequencies, the matrices the eigenvectors rebuild (independent of the basis of
    degenerate modes) and mode gradients of the per-q-point kernel, with and without its
    gradient, against the blocked sums."""
    p = _agreement_problem(case)
    if splitting:
        p.use_splitting = 1
        p.split_indices = np.flatnonzero([is_gamma(q) for q in p.qpts]).astype(np.int32)
        p.split_dirs = np.random.default_rng(9).normal(size=(len(p.split_indices), 3))
        assert len(p.split_indices) == 3  # (0, 0, 0), (1, -2, 0), (-7, 3, 11)
    f_ref, v_ref, g_ref = p.run(calc, grads=True, n_threads=3)
    p.dipole_kernel = "per_qpoint"
    with_grads = p.run(calc, grads=True, n_threads=3)
    values_only = p.run(calc, grads=False, n_threads=3)
    lam_ref = f_ref * np.abs(f_ref)
    m_ref = _matrices(f_ref, v_ref)
    clear = np.abs(f_ref) >= CLEAR * np.abs(f_ref).max()
    for freqs, vecs, _ in (with_grads, values_only):
        np.testing.assert_allclose(freqs * np.abs(freqs), lam_ref, rtol=0,
                                   atol=MATRIX_TOL * np.abs(lam_ref).max())
        np.testing.assert_allclose(freqs[clear], f_ref[clear], rtol=FREQ_RTOL, atol=0)
        np.testing.assert_allclose(_matrices(freqs, vecs), m_ref, rtol=0,
                                   atol=MATRIX_TOL * np.abs(m_ref).max())
    grads = with_grads[2]
    np.testing.assert_allclose(grads[clear], g_ref[clear], rtol=0,
                               atol=GRAD_TOL * np.abs(g_ref[clear]).max())


class _RaisingLookup:
    """A force-constants object whose _dipole_kernel lookup raises."""

    def __init__(self, obj):
        self.__dict__.update(vars(obj))

    @property
    def _dipole_kernel(self):
        raise KeyError("boom")


ABSENT = object()


@pytest.mark.parametrize(
    ("value", "per_qpoint"),
    [(ABSENT, False), (None, False), ("blocked", False), (_RaisingLookup, False),
     ("per_qpoint", True), (np.str_("per_qpoint"), True)],
    ids=["absent", "None", "blocked", "raising lookup", "per_qpoint", "numpy str"],
)
def test_dipole_kernel_choices(calc, value, per_qpoint):
    """The default in every form gives the blocked sums bit for bit; per_qpoint the other
    kernel, which differs from them in the last bits only."""
    p = _problem(5, 3, 6, 30, 12)
    reference = p.run(calc, grads=True, n_threads=2)
    args = p.args(grads=True, n_threads=2)
    if value is _RaisingLookup:
        args = (_RaisingLookup(args[0]), *args[1:])
    elif value is not ABSENT:
        args[0]._dipole_kernel = value
    assert calc(*args) is None
    outputs = args[12:15]
    if not per_qpoint:
        for out, ref in zip(outputs, reference):
            np.testing.assert_array_equal(out, ref)
        return
    assert not np.array_equal(outputs[0], reference[0])
    np.testing.assert_allclose(outputs[0], reference[0], rtol=FREQ_RTOL,
                               atol=MATRIX_TOL * np.abs(reference[0]).max())


@pytest.mark.parametrize("use_dipole", [1, 0], ids=["dipole", "no-dipole"])
@pytest.mark.parametrize(
    "value", ["Blocked", "per-qpoint", "", b"blocked", 1, np.array("blocked"), ["blocked"]],
    ids=["capitals", "hyphen", "empty", "bytes", "int", "0-d array", "list"],
)
def test_unknown_dipole_kernels_are_refused(calc, value, use_dipole):
    """Refused whether or not the correction is on, naming the attribute and the allowed
    values, before anything is written."""
    p = _problem(6, 2, 3, 5, 4)
    p.use_dipole = use_dipole
    args = p.args(grads=True)
    args[0]._dipole_kernel = value
    before = [a.copy() for a in args[12:15]]
    message = f"_dipole_kernel must be 'blocked' or 'per_qpoint', got {value!r}"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        calc(*args)
    for out, b in zip(args[12:15], before):
        np.testing.assert_array_equal(out, b)
