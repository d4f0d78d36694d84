"""Mode gradients of the blocked products, against a NumPy evaluation of the formula.

The module forms e_m^H G_d e_m from products G_d E taken three rows against a
strip of modes at a time, over the upper block triangle only when the lower
one mirrors it (symmetric mass weights) and over the whole matrix otherwise.
The orders below cover one atom, strips that are partly padding, several
strips, and the 54-atom cell; each build of the kernels (AVX-512, AVX2,
plain x86-64) that the processor runs is checked on the same cases.
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from kernel_reference import degenerate_sets, interpolate, random_system, reference_gradients

#: atoms -> order 3N: 3, 6, 9, 15, 48, 57 and 162 modes
ORDERS = [1, 2, 3, 5, 16, 19, 54]


def _system(n_atoms: int, symmetric: bool, seed: int, *, far_images: bool = False):
    """Random force constants; symmetric: mass weights 1/sqrt(m_i m_j) as for a crystal."""
    rng = np.random.default_rng(seed)
    p = random_system(rng, n_atoms, 2, 2, n_qpts=2)
    if symmetric:
        m = np.repeat(rng.uniform(1.0, 60.0, n_atoms), 3)
        p.mass_weights = 1.0 / np.sqrt(np.outer(m, m))
    if far_images:  # a lattice box too large for a table of shared phases
        p.image_origins[0] = (300, -300, 300)
        p.image_origins[1] = (-300, 300, -300)
    return p


def _check(p, freqs: np.ndarray, rows: np.ndarray, grads: np.ndarray) -> None:
    """grads[iq] against sum_rc conj(e_m[r]) G_d(r, c) e_m[c] / (2 f_m), e_m = rows[iq, m].

    The tolerance is 1e-12 of the sum of the magnitudes of the terms: the rounding
    bound of any order of summation is about 2·3N·eps of it.
    """
    for iq in range(p.n_qpts):
        f, e = freqs[iq], rows[iq]
        assert all(len(s) == 1 for s in degenerate_sets(f)), "a degenerate set: pick another seed"
        _, g = interpolate(p, p.qpts[iq])
        gw = p.mass_weights[None] * g
        num = np.einsum("mr,drc,mc->md", np.conj(e), gw, e)
        bound = np.einsum("mr,drc,mc->md", np.abs(e), np.abs(gw), np.abs(e))
        scale = 2.0 * np.abs(f)[:, None]
        err = np.abs(grads[iq] - num / (2.0 * f[:, None]))
        assert np.all(err <= 1e-12 * bound / scale), (err * scale / bound).max()


def _degenerate_atoms(n_atoms: int):
    """n_atoms uncoupled copies of one atom with an exactly degenerate pair at
    q = (1/4, 1/4, 0) whose x and y gradients do not commute inside the pair: sets of
    2N and N modes, lifted through the set's columns of G_d E."""
    rng = np.random.default_rng(7)
    o = np.linalg.qr(rng.normal(size=(3, 3)))[0]
    m1 = np.array([[1.0, 0.5, 0.2], [0.5, -0.3, 0.1], [0.2, 0.1, 0.6]])
    m2 = np.array([[0.2, -0.7, 0.0], [-0.7, 0.4, 0.3], [0.0, 0.3, -0.2]])
    x, y = o[:, 0], o[:, 1]
    cells = [(np.diag([4.0, 4.0, 9.0]), (0, 0, 0), 0 * x), (m1, (1, 0, 0), x),
             (m1, (-1, 0, 0), -x), (m2, (0, 1, 0), y), (m2, (0, -1, 0), -y)]
    n_cells = len(cells)
    p = random_system(rng, n_atoms, n_cells, 1, n_qpts=1)
    p.fc_mats = np.array([np.kron(np.eye(n_atoms), o @ fc @ o.T) for fc, _, _ in cells])
    p.n_sc_images[:] = np.eye(n_atoms, dtype=np.int32)[None]
    p.sc_image_i[:] = np.arange(n_cells).reshape(n_cells, 1, 1, 1)
    p.cell_origins[:] = 0
    p.image_origins = np.array([c[1] for c in cells], np.int32)
    p.image_vecs_cart[:] = np.array([c[2] for c in cells])[:, None, None, None, :]
    p.mass_weights = np.ones_like(p.mass_weights)
    p.qpts = np.array([(0.25, 0.25, 0.0)])
    return p


def _run_cases(calc, cases):
    for n_atoms, symmetric, seed in cases:
        p = _system(n_atoms, symmetric, seed)
        freqs, rows, grads = p.run(calc, grads=True, n_threads=2)
        _check(p, freqs, rows, grads)
    for n_atoms in (1, 3, 19):
        p = _degenerate_atoms(n_atoms)
        freqs, _, grads = p.run(calc, grads=True)
        assert [len(s) for s in degenerate_sets(freqs[0])] == [2 * n_atoms, n_atoms]
        ref = reference_gradients(p, 0)
        assert np.abs(grads[0] - ref).max() <= 1e-12 * np.abs(ref).max()


@pytest.mark.parametrize("symmetric", [True, False], ids=["mirrored", "full"])
@pytest.mark.parametrize("n_atoms", ORDERS)
def test_gradients_match_the_formula(calc, n_atoms, symmetric):
    _run_cases(calc, [(n_atoms, symmetric, 700 + n_atoms)])


# Run in a child so that the build choice, made once per process, can be set.
_CHILD = """
import json, sys
sys.path.insert(0, {tests!r})
import quorvel._quorvel as m
from test_gradient_kernels import _run_cases
_run_cases(m.calculate_phonons, [tuple(c) for c in json.loads(sys.argv[1])])
"""


@pytest.mark.parametrize("build", ["generic", "avx2", "avx512"])
def test_every_build_matches_the_formula(calc, build):
    module = pytest.importorskip("quorvel._quorvel")
    if build not in module.available_isas:
        pytest.skip(f"this processor does not run the {build} kernels")
    cases = [(n, s, 700 + n) for n in (1, 2, 5, 19) for s in (True, False)]
    env = dict(os.environ, QUORVEL_ISA=build)
    tests = str(pathlib.Path(__file__).parent)
    res = subprocess.run([sys.executable, "-c", _CHILD.format(tests=tests), json.dumps(cases)],
                         env=env, capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr


@pytest.mark.parametrize("far_images", [False, True], ids=["phase table", "direct phases"])
def test_matrix_is_the_same_with_and_without_gradients(calc, far_images):
    """The gradient branch of the interpolation sums the matrix in the plain branch's
    order: frequencies and eigenvectors are identical bit for bit."""
    p = _system(4, True, 810, far_images=far_images)
    freqs, rows, grads = p.run(calc, grads=True)
    plain_f, plain_v, _ = p.run(calc)
    assert np.array_equal(freqs, plain_f) and np.array_equal(rows, plain_v)
    _check(p, freqs, rows, grads)


@pytest.mark.parametrize("symmetric", [True, False], ids=["mirrored", "full"])
def test_gradients_do_not_depend_on_the_thread_count(calc, symmetric):
    p = _system(7, symmetric, 820)
    p.qpts = np.random.default_rng(821).uniform(-1.0, 1.0, (23, 3))
    ref = p.run(calc, grads=True, n_threads=1)[2]
    for n_threads in (2, 5, 16):
        assert np.array_equal(p.run(calc, grads=True, n_threads=n_threads)[2], ref)


def test_lower_blocks_that_differ_in_one_bit_are_multiplied(calc):
    """One lower-block weight a rounding step away from its mirror: the gradient is no
    longer mirrored, and the whole matrix enters (a half product would miss the step)."""
    p = _system(3, True, 830)
    p.mass_weights = p.mass_weights.copy()
    r, c = 7, 1  # atom 2 against atom 0: a lower block
    p.mass_weights[r, c] *= 1.0 + 2.0**-30
    freqs, rows, grads = p.run(calc, grads=True)
    _check(p, freqs, rows, grads)
