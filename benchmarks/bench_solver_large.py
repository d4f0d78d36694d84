"""The own eigen-solver against zheevd at large orders, one thread, side by side.

1. Each Hermitian matrix reaches the module as the constant offset of an empty
   force-constant model with unit weights (so the solver sees exactly that
   matrix, as in tests/test_eigen_solver.py), at several q-points per call; the
   two solvers' calls are interleaved and the best of --repeats is kept.
   Printed: µs per matrix and own / zheevd, with and without eigenvectors.
2. phonons() of NaCl with a 54-atom primitive cell (3N = 162; benchmarks/
   _large_cells.py, needs phonopy), frequencies and eigenvectors, no dipole
   correction: µs per q-point with solver="native" and "lapack" at one thread
   and at all cores, interleaved, best of --repeats.

    python benchmarks/bench_solver_large.py [--orders 63,96,...] [--repeats 7] [--no-cell]
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from _machine import machine_line  # noqa: E402
from kernel_reference import empty_fc  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

from quorvel import _quorvel  # noqa: E402


def _matrix(rng: np.random.Generator, n: int) -> np.ndarray:
    a = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    return a + np.conj(a.T)


def _args(h: np.ndarray, solver: str | None, n_q: int, evecs: bool) -> tuple:
    p = empty_fc(np.random.default_rng(0), len(h) // 3, n_q)
    p.offset = np.ascontiguousarray(h)
    p.solver = solver
    return p.args(evecs=evecs, n_threads=1)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--orders", default="63,96,129,162,216,324")
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--no-cell", action="store_true", help="skip the 54-atom phonons() part")
    ap.add_argument("--cache", default=str(Path(tempfile.gettempdir()) / "quorvel-bench"),
                    help="folder for the 54-atom model's force constants")
    ns = ap.parse_args()
    print(machine_line())
    print(f"{'order':>5} {'vectors':>7} {'own µs':>10} {'zheevd µs':>10} {'own/zheevd':>10}")
    import scipy.linalg.cython_lapack  # noqa: F401 - load SciPy's OpenBLAS before limiting it

    threadpool_limits(1)  # zheevd on one thread, as the module's own solver
    rng = np.random.default_rng(1)
    for n in (int(x) for x in ns.orders.split(",")):
        h = _matrix(rng, n)
        n_q = max(2, int(3e7 / n**3))
        for evecs in (True, False):
            calls = {s: _args(h, s, n_q, evecs) for s in ("native", "zheevd")}
            best = dict.fromkeys(calls, np.inf)
            for _ in range(ns.repeats):
                for s, args in calls.items():
                    t = time.perf_counter()
                    _quorvel.calculate_phonons(*args)
                    best[s] = min(best[s], (time.perf_counter() - t) / n_q)
            own, z = best["native"] * 1e6, best["zheevd"] * 1e6
            print(f"{n:5d} {'yes' if evecs else 'no':>7} {own:10.1f} {z:10.1f} {own / z:10.2f}",
                  flush=True)
    if not ns.no_cell:
        cell_table(ns.repeats, Path(ns.cache))


def cell_table(repeats: int, cache: Path) -> None:
    """phonons() µs/q for the 54-atom NaCl cell, own solver against zheevd."""
    import os

    from _large_cells import expanded_phonopy

    import quorvel

    cache.mkdir(exist_ok=True)
    ph = expanded_phonopy(54, cache / "nacl54.npz")
    ph.nac_params = None
    model = quorvel.ForceConstants.from_phonopy(ph)
    cores = len(os.sched_getaffinity(0))
    qpts = np.random.default_rng(2).uniform(-0.5, 0.5, (240, 3))
    print(f"\nphonons(), NaCl 54 atoms (3N = 162), eigenvectors, {len(qpts)} q-points: µs/q")
    print(f"{'threads':>7} {'native':>10} {'lapack':>10} {'ratio':>7}")
    for threads in sorted({1, cores}):
        best = {"native": np.inf, "lapack": np.inf}
        for _ in range(repeats):
            for solver in best:
                t = time.perf_counter()
                model.phonons(qpts, eigenvectors=True, dipole=False, solver=solver,
                              threads=threads)
                best[solver] = min(best[solver], time.perf_counter() - t)
        own, z = (best[s] / len(qpts) * 1e6 for s in ("native", "lapack"))
        print(f"{threads:7d} {own:10.1f} {z:10.1f} {own / z:7.2f}", flush=True)


if __name__ == "__main__":
    main()
