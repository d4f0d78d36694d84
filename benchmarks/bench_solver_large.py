"""The own eigen-solver against zheevd at large orders, one thread, side by side.

Each Hermitian matrix reaches the module as the constant offset of an empty
force-constant model with unit weights (so the solver sees exactly that matrix,
as in tests/test_eigen_solver.py), at Q q-points per call; the two solvers'
calls are interleaved and the best of REPEATS is kept. Printed: µs per matrix
and the ratio own / zheevd, with and without eigenvectors.

    python benchmarks/bench_solver_large.py [--orders 64,96,...] [--repeats 7]
"""

from __future__ import annotations

import argparse
import sys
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
    ns = ap.parse_args()
    print(machine_line())
    print(f"{'order':>5} {'vectors':>7} {'own µs':>10} {'zheevd µs':>10} {'own/zheevd':>10}")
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


if __name__ == "__main__":
    main()
