"""The module's own eigen-solver against numpy.linalg.eigh and against the zheevd path.

Each matrix goes through the entry point as the constant offset of an empty
force-constant model with unit weights, so the solver sees exactly that matrix.
The contract, with n the order and eps the unit roundoff: eigenvalues within a
small multiple of n·eps·‖H‖ of LAPACK's, residuals ‖Hu − λu‖ at the same level,
orthonormal eigenvectors to n·eps, and the same eigenspaces as zheevd.
"""

from __future__ import annotations

import re
import warnings

import numpy as np
import pytest
from kernel_reference import empty_fc, random_system

from quorvel.core.blas import one_blas_thread as _one_blas_thread

EPS = np.finfo(float).eps
C = 8.0  # the small multiple of n·eps·‖H‖ allowed


def _unitary(rng: np.random.Generator, n: int) -> np.ndarray:
    a = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    q, r = np.linalg.qr(a)
    return q * (np.diag(r) / np.abs(np.diag(r)))


def _with_spectrum(rng: np.random.Generator, w) -> np.ndarray:
    u = _unitary(rng, len(w))
    h = (u * np.asarray(w, float)) @ np.conj(u.T)
    return 0.5 * (h + np.conj(h.T))


def _random(rng: np.random.Generator, n: int, scale: float = 1.0) -> np.ndarray:
    a = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    return scale * (a + np.conj(a.T))


def _tridiagonal(rng: np.random.Generator, n: int, split: bool) -> np.ndarray:
    off = rng.normal(size=n - 1) * np.exp(2j * np.pi * rng.random(n - 1))
    if split:
        off[n // 3] = 0.0
        off[2 * n // 3] = 0.0
    return np.diag(rng.normal(size=n)).astype(complex) + np.diag(off, -1) + np.diag(
        np.conj(off), 1)


def _glued_wilkinson(blocks: int, m: int, glue: float) -> np.ndarray:
    """Copies of Wilkinson's W_m^+ joined by tiny couplings: nearly equal eigenvalues in
    every copy, so that most of the divide-and-conquer merges deflate."""
    w = np.diag(np.abs(np.arange(m) - m // 2).astype(float)) + np.eye(m, k=1) + np.eye(m, k=-1)
    n = blocks * m
    h = np.zeros((n, n))
    for b in range(blocks):
        h[b * m:(b + 1) * m, b * m:(b + 1) * m] = w
        if b:
            h[b * m, b * m - 1] = h[b * m - 1, b * m] = glue
    return h.astype(complex)


def _matrices() -> dict[str, np.ndarray]:
    rng = np.random.default_rng(2026)
    acoustic = np.r_[0.0, 1e-13, -1e-13, np.linspace(1.0, 1e4, 15)]
    cluster = np.r_[np.repeat([1.0, 2.0, 3.0], 4) + 1e-12 * np.arange(12), np.arange(4.0, 10.0)]
    degenerate = np.repeat([-1.0, 0.0, 2.5, 4.0, 7.0, 9.0], [3, 3, 2, 4, 3, 3])
    return {
        "random 3": _random(rng, 3),
        "random 6": _random(rng, 6),
        "random 18": _random(rng, 18),
        "random 48": _random(rng, 48),
        "random 96": _random(rng, 96),
        "real symmetric 18": _random(rng, 18).real.astype(complex),
        "unsorted diagonal 6": np.diag([5.0, -1.0, 3.0, 3.0, 0.0, 2.0]).astype(complex),
        "zero 6": np.zeros((6, 6), complex),
        "exact degeneracies 18": _with_spectrum(rng, degenerate),
        "clusters 1e-12 apart 18": _with_spectrum(rng, cluster),
        "acoustic beside 1e4 18": _with_spectrum(rng, acoustic),
        "complex tridiagonal 12": _tridiagonal(rng, 12, split=False),
        "split tridiagonal 12": _tridiagonal(rng, 12, split=True),
        "graded 9": _with_spectrum(rng, 10.0 ** np.arange(-8, 1)),
        "tiny 6": _random(rng, 6, 1e-300),
        "huge 6": _random(rng, 6, 1e300),
        "subnormal 6": _random(rng, 6, 1e-315),
        # Orders of the divide-and-conquer path
        "random 129": _random(rng, 129),
        "random 162": _random(rng, 162),
        "random 324": _random(rng, 324),
        "exact degeneracies 96": _with_spectrum(rng, np.repeat(rng.normal(size=16), 6)),
        "clusters 1e-12 apart 120": _with_spectrum(
            rng, np.repeat(rng.normal(size=40), 3) + 1e-12 * rng.normal(size=120)),
        "acoustic beside 1e4 96": _with_spectrum(rng, np.r_[0.0, 1e-13, -1e-13,
                                                            rng.uniform(1.0, 1e4, 93)]),
        "graded 102": _with_spectrum(rng, 10.0 ** rng.uniform(-12, 0, 102)),
        "glued Wilkinson 147": _glued_wilkinson(7, 21, 1e-10),
        "split tridiagonal 99": _tridiagonal(rng, 99, split=True),
        "diagonal 96": np.diag(rng.permutation(np.repeat(rng.normal(size=48), 2))).astype(
            complex),
        "tiny 96": _random(rng, 96, 1e-300),
        "huge 96": _random(rng, 96, 1e300),
        "subnormal 96": _random(rng, 96, 1e-315),
    }


MATRICES = _matrices()


def _problem(h: np.ndarray, solver: str | None, n_qpts: int = 1):
    rng = np.random.default_rng(0)
    p = empty_fc(rng, len(h) // 3, n_qpts)
    p.offset = np.ascontiguousarray(h)
    p.solver = solver
    return p


def _eigenvalues(freqs: np.ndarray) -> np.ndarray:
    # Eigenvalues of magnitude near the largest double overflow when squared.
    return np.copysign(freqs, freqs) * np.abs(freqs)


def _clusters(w: np.ndarray, gap: float) -> list[np.ndarray]:
    cuts = np.flatnonzero(np.diff(w) > gap) + 1
    return np.split(np.arange(len(w)), cuts)


@pytest.fixture
def one_blas_thread():
    """The references (LAPACK through NumPy and the module's zheevd path) on one thread:
    on a busy machine OpenBLAS's threads make a 324-order call take seconds."""
    with _one_blas_thread(lapack=True):
        yield


@pytest.mark.parametrize("name", list(MATRICES))
def test_solver_contract(calc, name, one_blas_thread):
    h = MATRICES[name]
    n = len(h)
    scale = float(np.abs(h).max())
    if not np.isfinite(scale * scale):  # compare in a scaled copy: f**2 would overflow
        big = 1e300
    else:
        big = 1.0
    w_ref = np.linalg.eigvalsh(h / big) * big
    norm = max(float(np.abs(w_ref).max()), np.finfo(float).tiny)
    freqs, rows, _ = _problem(h, "native").run(calc)
    freqs_z, rows_z, _ = _problem(h, None).run(calc)
    freqs_only, _, _ = _problem(h, "native").run(calc, evecs=False)
    lam = _eigenvalues(freqs[0] / np.sqrt(big)) * big
    lam_z = _eigenvalues(freqs_z[0] / np.sqrt(big)) * big
    lam_only = _eigenvalues(freqs_only[0] / np.sqrt(big)) * big
    tol = C * n * EPS * norm

    assert np.all(np.diff(freqs[0]) >= 0.0) and np.all(np.diff(freqs_only[0]) >= 0.0)
    np.testing.assert_allclose(lam, w_ref, rtol=0, atol=tol)
    np.testing.assert_allclose(lam_only, w_ref, rtol=0, atol=tol)
    np.testing.assert_allclose(lam, lam_z, rtol=0, atol=tol)

    u = np.conj(rows[0].T)  # columns: unit eigenvectors of h
    assert np.abs(np.conj(u.T) @ u - np.eye(n)).max() <= C * n * EPS
    hs = h / big
    residual = hs @ u - u * (lam / big)[None, :]
    assert np.abs(residual).max() <= tol / big
    # Eigenspaces: the projectors onto each well-separated cluster agree with zheevd's,
    # |P - P_z| = |(1 - P_z) U| in the 2-norm (U the cluster's own vectors).
    u_z = np.conj(rows_z[0].T)
    overlap = np.conj(u_z.T) @ u
    gap = 1e-6 * norm
    for idx in _clusters(w_ref, gap):
        away = u[:, idx] - u_z[:, idx] @ overlap[np.ix_(idx, idx)]
        assert np.linalg.norm(away, 2) <= 1e3 * tol / gap


def test_diagonal_and_zero_matrices_are_exact(calc):
    freqs, rows, _ = _problem(MATRICES["unsorted diagonal 6"], "native").run(calc)
    w = np.array([-1.0, 0.0, 2.0, 3.0, 3.0, 5.0])
    np.testing.assert_array_equal(freqs[0], np.copysign(np.sqrt(np.abs(w)), w))
    perm = np.argmax(np.abs(rows[0]), axis=1)
    assert sorted(perm[3:5]) == [2, 3] and list(perm[[0, 1, 2, 5]]) == [1, 4, 5, 0]
    freqs, rows, _ = _problem(MATRICES["zero 6"], "native").run(calc)
    assert not np.any(freqs) and np.array_equal(rows[0], np.eye(6))


@pytest.mark.parametrize("n_atoms", [4, 22])
@pytest.mark.parametrize("n_threads", [2, 3, 8])
def test_identical_results_for_any_thread_count(calc, n_threads, n_atoms):
    rng = np.random.default_rng(6)
    p = random_system(rng, n_atoms, 3, 2, n_qpts=11, offset=True)
    p.solver = "native"
    one = p.run(calc, grads=True, n_threads=1)
    many = p.run(calc, grads=True, n_threads=n_threads)
    for a, b in zip(one, many):
        assert np.array_equal(a, b)


def test_failures_are_counted_over_threads(calc, capfd):
    """Failed rows in the blocks of several threads: one warning with the total and the
    first row; turned into an error by a warning filter, it is raised after the run."""
    rng = np.random.default_rng(8)
    p = random_system(rng, 2, 2, 2, n_qpts=8, offset=True)
    p.solver = "native"
    p.qpts[[3, 6]] = np.nan
    with pytest.warns(RuntimeWarning, match=r"failed at 2 of 8 q-points, first at row 3 "):
        freqs, _, _ = p.run(calc, n_threads=4)
    assert capfd.readouterr().out.count("INFO: Eigen-solver failed") == 2
    assert np.all(np.isnan(freqs[[3, 6]])) and np.all(np.isfinite(freqs[[0, 1, 2, 4, 5, 7]]))
    args = p.args(n_threads=4)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match="failed at 2 of 8"):
            calc(*args)
    assert np.all(np.isfinite(args[12][[0, 1, 2, 4, 5, 7]]))


@pytest.mark.parametrize("n_atoms", [2, 32])
@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_a_non_finite_matrix_fails_whole(calc, n_atoms, bad):
    """A NaN or infinity anywhere in the upper triangle: that q-point's eigenvalues and
    eigenvectors all NaN and the failure reported; the other q-points untouched."""
    rng = np.random.default_rng(11)
    n = 3 * n_atoms
    h = _random(rng, n)
    h[1, n - 2] = bad
    p = _problem(h, "native", n_qpts=1)
    with pytest.warns(RuntimeWarning, match=r"failed at 1 of 1 q-points"):
        freqs, rows, _ = p.run(calc)
    assert np.all(np.isnan(freqs)) and np.all(np.isnan(rows))
    p.offset = np.ascontiguousarray(_random(rng, n))
    freqs, rows, _ = p.run(calc)
    assert np.all(np.isfinite(freqs)) and np.all(np.isfinite(rows))


def test_successful_calls_do_not_warn(calc, recwarn):
    rng = np.random.default_rng(9)
    p = random_system(rng, 3, 2, 2, n_qpts=5, offset=True)
    for solver in (None, "native"):
        p.solver = solver
        p.run(calc, grads=True, n_threads=2)
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


@pytest.mark.parametrize(
    ("value", "ok"),
    [(None, True), ("zheevd", True), ("native", True), ("Native", False), (1, False),
     (b"native", False)],
)
def test_solver_attribute(calc, value, ok):
    rng = np.random.default_rng(10)
    p = random_system(rng, 1, 1, 1, n_qpts=2)
    args = p.args()
    args[0]._eigen_solver = value
    if ok:
        assert calc(*args) is None
        assert np.all(np.isfinite(args[12]))
    else:
        with pytest.raises(ValueError, match="_eigen_solver must be 'zheevd' or 'native'"):
            calc(*args)
        assert np.all(np.isnan(args[12]))


@pytest.mark.parametrize("solver", [None, "native"])
def test_gauge_positions_multiply_each_atoms_components(calc, solver):
    rng = np.random.default_rng(12)
    p = random_system(rng, 3, 2, 2, n_qpts=4, offset=True)
    p.solver = solver
    plain = p.run(calc, grads=True)
    args = p.args(grads=True)
    tau = rng.random((3, 3))
    args[0]._gauge_positions = tau
    calc(*args)
    phase = np.repeat(np.exp(-2j * np.pi * (p.qpts @ tau.T)), 3, axis=1)
    np.testing.assert_allclose(args[13], plain[1] * phase[:, None, :], rtol=0, atol=1e-14)
    assert np.array_equal(args[12], plain[0]) and np.array_equal(args[14], plain[2])
    args = p.args()
    args[0]._gauge_positions = np.zeros((2, 3))
    with pytest.raises(ValueError, match=re.escape("_gauge_positions must have shape (3, 3)")):
        calc(*args)
    args = p.args(evecs=False)  # not read without eigenvectors
    args[0]._gauge_positions = "unused"
    assert calc(*args) is None


@pytest.mark.parametrize("solver", [None, "native"])
def test_gauge_turns_add_to_the_gauge_phases(calc, solver):
    """Per q-point and atom turns are added to q·τ_j in the phases of the gauge;
    they are read only with the gauge positions and eigenvectors."""
    rng = np.random.default_rng(13)
    p = random_system(rng, 3, 2, 2, n_qpts=5, offset=True)
    p.solver = solver
    plain = p.run(calc)
    args = p.args()
    tau = rng.random((3, 3))
    turns = rng.random((5, 3))
    args[0]._gauge_positions = tau
    args[0]._gauge_turns = turns
    calc(*args)
    phase = np.repeat(np.exp(-2j * np.pi * (p.qpts @ tau.T + turns)), 3, axis=1)
    np.testing.assert_allclose(args[13], plain[1] * phase[:, None, :], rtol=0, atol=1e-14)
    args = p.args()
    args[0]._gauge_positions = tau
    args[0]._gauge_turns = turns[:4]
    with pytest.raises(ValueError, match=re.escape("_gauge_turns must have shape (5, 3)")):
        calc(*args)
    assert np.all(np.isnan(args[13]))
    args = p.args()
    args[0]._gauge_turns = "unused without _gauge_positions"
    calc(*args)
    np.testing.assert_array_equal(args[13], plain[1])
