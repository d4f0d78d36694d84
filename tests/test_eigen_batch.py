"""The batched own eigen-solver: several matrices of one order diagonalised in lockstep.

The pipeline sends every matrix of order 3N <= ``batch_max_order`` through it, in
groups of ``batch_lanes`` consecutive q-points, the last group of a block filled up.
``_hermitian_batch`` runs it the same way on matrices from Python, so each matrix of
the solver table can sit in every lane beside companions of any scale, a zero matrix
and a NaN one. The contract is the single solver's (tests/test_eigen_solver.py);
on top, a matrix's results are the same bits whatever shares its batch and lane.
"""

from __future__ import annotations

import numpy as np
import pytest
from kernel_reference import add_dipole, random_system
from test_eigen_solver import EPS, MATRICES, C, _random

_quorvel = pytest.importorskip("quorvel._quorvel")
LANES = _quorvel.batch_lanes


def _solve(stack, vectors: bool = True):
    a = np.array(stack, dtype=complex)
    evals = np.full(a.shape[:2], np.nan)
    status = np.full(len(a), 99, np.int32)
    _quorvel._hermitian_batch(a, evals, status, vectors)
    return evals, a, status


def _bits(x: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(x).view(np.uint64)


def _assert_contract(h: np.ndarray, w: np.ndarray, rows: np.ndarray) -> None:
    """Eigenvalues against LAPACK, residuals and orthonormality, in a copy scaled by a
    power of two to a largest element near 1 (the huge, tiny and subnormal matrices)."""
    n = len(h)
    e = int(np.frexp(float(np.abs(h).max()))[1])
    hs = np.ldexp(h.real, -e) + 1j * np.ldexp(h.imag, -e)
    ws = np.ldexp(w, -e)
    w_ref = np.linalg.eigvalsh(hs)
    tol = C * n * EPS * max(float(np.abs(w_ref).max()), np.finfo(float).tiny)
    # eigenvalues of a subnormal matrix are subnormal: rounded to a few ulps of 2^-1074
    rounding = np.ldexp(4.0 * 2.0**-1074, -e)
    assert np.all(np.diff(w) >= 0.0)
    np.testing.assert_allclose(ws, w_ref, rtol=0, atol=max(tol, rounding))
    u = np.conj(rows.T)
    assert np.abs(np.conj(u.T) @ u - np.eye(n)).max() <= C * n * EPS
    assert np.abs(hs @ u - u * ws[None, :]).max() <= max(tol, rounding)


def _companions(n: int) -> list[np.ndarray]:
    """Matrices of the order n of wildly different scales, a zero and a NaN matrix."""
    rng = np.random.default_rng(n)
    base = _random(rng, n)
    nan = base.copy()
    nan[n // 2, -1] = np.nan
    return [base * 1e-300, base * 1e300, np.zeros((n, n), complex), nan, base * 1e-8, base]


@pytest.mark.parametrize("name", list(MATRICES))
def test_contract_and_bits_in_every_lane_beside_any_companions(name):
    """Alone (a batch of one), then at each lane of a full batch and of the partial
    batch after it, beside the companions: the contract holds, and the results are
    the bits of the matrix alone; the NaN companion fails alone."""
    h = MATRICES[name]
    n = len(h)
    w1, rows1, status = _solve([h])
    assert status[0] == 0
    _assert_contract(h, w1[0], rows1[0])
    values_only, _, _ = _solve([h], vectors=False)
    np.testing.assert_array_equal(_bits(values_only[0]), _bits(w1[0]))

    others = _companions(n)
    alone = [_solve([c]) for c in others]
    for pos in range(2 * LANES):
        stack = [others[(pos + j) % len(others)] for j in range(LANES + LANES // 2 + 1)]
        k = pos % len(stack)
        stack[k] = h
        for vectors in (True, False):
            w, rows, status = _solve(stack, vectors)
            np.testing.assert_array_equal(_bits(w[k]), _bits(w1[0]))
            if vectors:
                np.testing.assert_array_equal(_bits(rows[k]), _bits(rows1[0]))
            for j in range(len(stack)):
                if j == k:
                    continue
                ref = alone[(pos + j) % len(others)]
                assert status[j] == ref[2][0]
                np.testing.assert_array_equal(_bits(w[j]), _bits(ref[0][0]))
                if vectors:
                    np.testing.assert_array_equal(_bits(rows[j]), _bits(ref[1][0]))


def test_companions_meet_the_contract_and_failures_are_nan():
    """The companions themselves: each scale solved to the contract (the zero matrix
    exactly), the NaN one reported with status -1 and every output NaN."""
    for n in (6, 18):
        others = _companions(n)
        w, rows, status = _solve(others)
        assert list(status) == [0, 0, 0, -1, 0, 0]
        for j in (0, 1, 4, 5):
            _assert_contract(others[j], w[j], rows[j])
        assert not np.any(w[2]) and np.array_equal(rows[2], np.eye(n))
        assert np.all(np.isnan(w[3])) and np.all(np.isnan(rows[3]))
        w, _, status = _solve(others, vectors=False)
        assert status[3] == -1 and np.all(np.isnan(w[3])) and np.all(np.isfinite(w[[0, 1, 2, 4]]))


def test_infinities_and_the_lower_triangle():
    """An infinity in the upper triangle fails its matrix; whatever the lower triangle
    holds (NaN included) is not read."""
    h = MATRICES["random 6"]
    inf = h.copy()
    inf[0, 5] = np.inf
    lower = h.copy()
    lower[np.tril_indices(6, -1)] = np.nan
    w, rows, status = _solve([h, inf, lower])
    assert list(status) == [0, -1, 0]
    assert np.all(np.isnan(w[1])) and np.all(np.isnan(rows[1]))
    np.testing.assert_array_equal(_bits(w[2]), _bits(w[0]))
    np.testing.assert_array_equal(_bits(rows[2]), _bits(rows[0]))


def test_bad_arguments_are_refused():
    a = np.zeros((2, 3, 3), complex)
    with pytest.raises(TypeError, match="matrices must be a NumPy array"):
        _quorvel._hermitian_batch([[0.0]], np.zeros((2, 3)), np.zeros(2, np.int32), True)
    with pytest.raises(ValueError, match="matrices must be a writeable C-contiguous"):
        _quorvel._hermitian_batch(a.real.copy(), np.zeros((2, 3)), np.zeros(2, np.int32), True)
    with pytest.raises(ValueError, match=r"evals \(k, n\)"):
        _quorvel._hermitian_batch(a, np.zeros((2, 4)), np.zeros(2, np.int32), True)


# ---------------------------------------------------------------------------
# Through the pipeline
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("n_atoms", "dipole"), [(1, False), (2, False), (2, True), (6, False), (21, False)]
)
def test_pipeline_results_do_not_depend_on_batch_threads_or_chunks(calc, n_atoms, dipole):
    """Orders 3 to 63 (all batched): any thread count, any subset of the q-points
    (other companions, lanes and partial batches), the q-points reversed, and NaN
    q-points beside them give each q-point the same bits; the NaN ones fail alone."""
    assert 3 * n_atoms <= _quorvel.batch_max_order
    rng = np.random.default_rng(20 + n_atoms)
    p = random_system(rng, n_atoms, 3, 2, n_qpts=13, offset=True)
    if dipole:
        add_dipole(p, rng, 5, 7)
    p.solver = "native"
    ref = p.run(calc, grads=True, n_threads=1)
    ref_only = p.run(calc, evecs=False, n_threads=1)[0]
    np.testing.assert_array_equal(_bits(ref_only), _bits(ref[0]))
    for threads in (2, 3, 5):
        got = p.run(calc, grads=True, n_threads=threads)
        for a, b in zip(got, ref):
            np.testing.assert_array_equal(_bits(a), _bits(b))
    whole = p.qpts.copy()
    for rows in (slice(3, 10), slice(None, None, -1), slice(12, 13)):
        p.qpts = whole[rows].copy()
        got = p.run(calc, grads=True, n_threads=1)
        for a, b in zip(got, ref):
            np.testing.assert_array_equal(_bits(a), _bits(b[rows]))
    p.qpts = whole.copy()
    p.qpts[[1, 6]] = np.nan
    with pytest.warns(RuntimeWarning, match="failed at 2 of 13"):
        got = p.run(calc, n_threads=2)
    keep = [i for i in range(13) if i not in (1, 6)]
    assert np.all(np.isnan(got[0][[1, 6]])) and np.all(np.isnan(got[1][[1, 6]]))
    np.testing.assert_array_equal(_bits(got[0][keep]), _bits(ref[0][keep]))
    np.testing.assert_array_equal(_bits(got[1][keep]), _bits(ref[1][keep]))
