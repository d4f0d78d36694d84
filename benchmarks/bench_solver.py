"""The own eigen-solver alone against zheevd called the same way, per matrix order.

Each matrix goes through ``calculate_phonons`` as the constant offset of a model
without force constants (unit weights, one thread), so both solvers see exactly
that matrix, q-point after q-point, and the pipeline around them (the offset
added, the weighting, the frequencies) is the same small cost for both. Orders
up to the module's ``batch_max_order`` go through the batched solver (one matrix
per vector lane), larger ones through the one-matrix solver. The two calls
alternate, in turn first, and each figure is the best of the repeats; "own/z"
is time(own) / time(zheevd), with eigenvectors and without.

Every q-point holds the same matrix, so the lanes of a batch iterate alike; a
second table times the batched solver alone (``_hermitian_batch``) on distinct
matrices of the same kind against one matrix repeated: the cost of lanes that
deflate at different sweeps.

``--isa generic,avx2`` runs each named build in a subprocess of its own
(QUORVEL_ISA), one after the other; the machine line names each build.

Run: python benchmarks/bench_solver.py [--isa generic,avx2] [--repeat 9]
     [--orders 6,12,...]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
import types
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
# (3N is a multiple of 3: 63 stands for 64)
ORDERS = (6, 12, 18, 24, 36, 48, 63, 96, 162, 324)


def _args(h: np.ndarray, n_q: int, solver: str, vectors: bool) -> tuple:
    """calculate_phonons' 17 arguments: no force-constant cells, h as the offset."""
    nm = len(h)
    n = nm // 3
    fc = types.SimpleNamespace(
        crystal=types.SimpleNamespace(n_atoms=n, atom_r=np.zeros((n, 3))),
        _n_sc_images=np.zeros((0, n, n), np.int32),
        _sc_image_i=np.zeros((0, n, n, 1), np.int32),
        cell_origins=np.zeros((0, 3), np.int32),
        _eigen_solver=solver,
    )
    return (
        fc, np.eye(3), 2 * np.pi * np.eye(3),
        np.random.default_rng(1).uniform(-0.5, 0.5, (n_q, 3)),
        np.zeros(0, np.int32), np.zeros((0, 3)),
        np.zeros((0, nm, nm)), np.zeros((2, 3), np.int32),
        np.ascontiguousarray(h), np.ones((nm, nm)), 0, 0,
        np.zeros((n_q, nm)), np.zeros((n_q if vectors else 0, nm, nm), complex),
        np.zeros((0, nm, 3), complex), np.zeros((0, n, n, 1, 3)), 1,
    )


def _matrix(n: int) -> np.ndarray:
    """A Hermitian matrix with a spread spectrum, like a dynamical matrix's."""
    rng = np.random.default_rng(n)
    a = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    q, _ = np.linalg.qr(a)
    w = np.linspace(0.0, 1.0, n) ** 2
    h = (q * w) @ q.conj().T
    return 0.5 * (h + h.conj().T)


def measure(orders, repeat: int) -> list[dict]:
    from quorvel import _quorvel

    rows = []
    for n in orders:
        h = _matrix(n)
        # about 20 ms per call for the own solver
        n_q = int(np.clip(2e5 / n**2.6, 4, 4000))
        row = {"order": n, "batched": n <= _quorvel.batch_max_order}
        for vectors in (True, False):
            own = _args(h, n_q, "native", vectors)
            lapack = _args(h, n_q, "zheevd", vectors)
            _quorvel.calculate_phonons(*own)
            _quorvel.calculate_phonons(*lapack)
            best = {"own": np.inf, "z": np.inf}
            for r in range(repeat):
                pair = [("own", own), ("z", lapack)]
                for key, args in pair if r % 2 == 0 else pair[::-1]:
                    t0 = time.perf_counter()
                    _quorvel.calculate_phonons(*args)
                    best[key] = min(best[key], time.perf_counter() - t0)
            tag = "vec" if vectors else "val"
            row[f"own_{tag}"] = best["own"] / n_q * 1e6
            row[f"z_{tag}"] = best["z"] / n_q * 1e6
        rows.append(row)
    return rows


def measure_distinct(orders, repeat: int) -> list[dict]:
    from quorvel import _quorvel

    rows = []
    rng = np.random.default_rng(7)
    for n in [n for n in orders if n <= _quorvel.batch_max_order]:
        k = int(np.clip(2e5 / n**2.6, 4, 4000)) // 4 * 4 + 4
        same = np.ascontiguousarray(np.broadcast_to(_matrix(n), (k, n, n)))
        distinct = np.empty_like(same)
        for i in range(k):
            q, _ = np.linalg.qr(rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n)))
            distinct[i] = (q * np.sort(rng.uniform(0.0, 1.0, n)) ** 2) @ q.conj().T
        best = {}
        for r in range(repeat):
            for name, src in (("same", same), ("distinct", distinct))[:: 1 if r % 2 else -1]:
                a = src.copy()
                t0 = time.perf_counter()
                _quorvel._hermitian_batch(a, np.zeros((k, n)), np.zeros(k, np.int32), True)
                best[name] = min(best.get(name, np.inf), time.perf_counter() - t0)
        rows.append({"order": n, "same": best["same"] / k * 1e6,
                     "distinct": best["distinct"] / k * 1e6})
    return rows


def print_distinct(rows: list[dict]) -> None:
    print("batched solver alone, with eigenvectors: one matrix repeated / distinct ones")
    print(f"{'3N':>4s} | {'same us':>8s} {'distinct us':>12s} {'ratio':>6s}")
    for r in rows:
        print(f"{r['order']:4d} | {r['same']:8.2f} {r['distinct']:12.2f} "
              f"{r['distinct'] / r['same']:6.3f}")


def print_table(rows: list[dict], machine: str) -> None:
    print(machine)
    print(f"{'3N':>4s} {'path':>7s} | {'own us':>9s} {'zheevd us':>10s} {'own/z':>6s} |"
          f" {'own us':>9s} {'zheevd us':>10s} {'own/z':>6s}")
    print(f"{'':12s} | {'with eigenvectors':^28s} | {'eigenvalues only':^28s}")
    for r in rows:
        path = "batched" if r["batched"] else "single"
        print(f"{r['order']:4d} {path:>7s} | {r['own_vec']:9.2f} {r['z_vec']:10.2f} "
              f"{r['own_vec'] / r['z_vec']:6.3f} | {r['own_val']:9.2f} {r['z_val']:10.2f} "
              f"{r['own_val'] / r['z_val']:6.3f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--isa", help="builds to run, comma-separated, each in a subprocess")
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--orders", default=",".join(map(str, ORDERS)))
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    orders = [int(x) for x in opts.orders.split(",")]
    if opts.isa:
        for isa in opts.isa.split(","):
            env = dict(os.environ, QUORVEL_ISA=isa, OMP_NUM_THREADS="1",
                       OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
            out = subprocess.run([sys.executable, __file__, "--json", "--repeat",
                                  str(opts.repeat), "--orders", opts.orders], env=env,
                                 capture_output=True, text=True, check=True).stdout
            result = json.loads(out)
            print_table(result["rows"], result["machine"])
            print_distinct(result["distinct"])
            print()
        return
    sys.path.insert(0, str(HERE))
    from _machine import machine_line
    from threadpoolctl import threadpool_limits

    with threadpool_limits(1):
        rows = measure(orders, opts.repeat)
        distinct = measure_distinct(orders, opts.repeat)
    if opts.json:
        print(json.dumps({"machine": machine_line(), "rows": rows, "distinct": distinct}))
    else:
        print_table(rows, machine_line())
        print_distinct(distinct)


if __name__ == "__main__":
    main()
