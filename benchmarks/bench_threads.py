"""Thread efficiency of phonons(): T threads in one process against the machine's ceiling.

The ceiling is measured in the same run: the same work split into T shares,
each run by its own one-thread process, all started together; its time is
the slowest share's. What the ceiling leaves out (shared caches, memory
bandwidth, a busy machine) falls on both alike; what it does not share (one
address space: page faults of the output arrays, the interpreter lock, serial
Python steps, the thread team's start and its chunking) is ours to remove.

    efficiency = ceiling time / our time   (1 = as good as separate processes)

Each measurement runs in worker processes that load the model and warm up
first (the model's tables and the first call are not timed); our call and the
ceiling alternate, repeated, and each figure is the shortest of the repeats.
Cases: Si, NaCl without and with the dipole correction, and the 6-atom NaCl
cell (18 modes, benchmarks/_large_cells.py, needs phonopy), the 6-atom rutile
TiO2 model of tests/rutile_model.py without and with the correction; frequencies with
eigenvectors, and with group velocities too. Configurations: all the cores
this process may use, and two cores (the workers pinned to the first two, as
``taskset -c 0,1`` would) at T = 2.

Run: python benchmarks/bench_threads.py [--threads N] [--repeat 5] [--cases ...]
     [--only all|two]
"""

from __future__ import annotations

import argparse
import multiprocessing as mp
import os
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

#: case -> (model, dipole correction, q-points per thread)
CASES = {
    "Si": ("Si", False, 30_000),
    "NaCl": ("NaCl", False, 30_000),
    "NaCl +dd": ("NaCl", True, 12_000),
    "NaCl6": ("NaCl6", False, 4_000),
    "TiO2": ("TiO2", False, 4_000),
    "TiO2 +dd": ("TiO2", True, 2_000),
}
MODES = ("evecs", "evecs+gv")


def _model(name: str, cache: str):
    import quorvel

    if name in ("NaCl", "Si"):
        return quorvel.load(quorvel.example_path(name))
    if name == "TiO2":  # the tests' 6-atom rutile spring model, with Born charges
        sys.path.insert(0, str(HERE.parent / "tests"))
        import rutile_model

        return quorvel.ForceConstants.from_phonopy(rutile_model.phonopy_like())
    sys.path.insert(0, str(HERE))
    from _large_cells import expanded_phonopy

    ph = expanded_phonopy(6, Path(cache) / "nacl6.npz")
    ph.nac_params = None
    return quorvel.ForceConstants.from_phonopy(ph)


def _worker(conn, cache: str) -> None:
    """Runs (case, mode, n_q, lo, hi, threads) on request: warm up, 'ready', wait, time."""
    import numpy as np

    models: dict = {}
    while True:
        task = conn.recv()
        if task is None:
            return
        case, mode, n_q, lo, hi, threads = task
        name, dipole, _ = CASES[case]
        if name not in models:
            models[name] = _model(name, cache)
        q = np.random.default_rng(0).uniform(-0.5, 0.5, (n_q, 3))[lo:hi]

        def run(q=q, model=models[name]):
            return model.phonons(q, dipole=dipole, threads=threads, solver="native",
                                 group_velocities=mode == "evecs+gv")

        run()
        conn.send("ready")
        conn.recv()
        start = time.perf_counter()
        run()
        conn.send(time.perf_counter() - start)


class Pool:
    """threads + 1 workers: `threads` one-thread shares and one process of ours."""

    def __init__(self, threads: int, cache: str) -> None:
        ctx = mp.get_context("spawn")
        self.conns, self.procs = [], []
        for _ in range(threads + 1):
            parent, child = ctx.Pipe()
            proc = ctx.Process(target=_worker, args=(child, cache), daemon=True)
            proc.start()
            self.conns.append(parent)
            self.procs.append(proc)
        self.threads = threads

    def timed(self, tasks: list, conns: list) -> float:
        """Starts the tasks together once every worker is warm; the slowest one's time."""
        for conn, task in zip(conns, tasks):
            conn.send(task)
        for conn in conns:
            assert conn.recv() == "ready"
        for conn in conns:
            conn.send("go")
        return max(conn.recv() for conn in conns)

    def ours(self, case: str, mode: str, n_q: int) -> float:
        return self.timed([(case, mode, n_q, 0, n_q, self.threads)], self.conns[-1:])

    def ceiling(self, case: str, mode: str, n_q: int) -> float:
        t = self.threads
        bounds = [n_q * k // t for k in range(t + 1)]
        tasks = [(case, mode, n_q, bounds[k], bounds[k + 1], 1) for k in range(t)]
        return self.timed(tasks, self.conns[:t])

    def close(self) -> None:
        for conn in self.conns:
            conn.send(None)
        for proc in self.procs:
            proc.join()


def table(threads: int, cores: set[int] | None, cases: list[str], repeat: int,
          cache: str) -> None:
    saved = os.sched_getaffinity(0)
    if cores is not None:
        os.sched_setaffinity(0, cores)  # the workers inherit it
    try:
        pool = Pool(threads, cache)
    finally:
        os.sched_setaffinity(0, saved)
    where = f"cores {sorted(cores)}" if cores is not None else f"{len(saved)} cores"
    print(f"T = {threads} threads, {where}")
    print(f"{'case':10s} {'mode':9s} {'q':>7s} | {'ours s':>8s} {'ceiling s':>9s} "
          f"{'efficiency':>10s} | {'1-thread µs/q':>13s}")
    try:
        for case in cases:
            per_thread = CASES[case][2]
            n_q = per_thread * threads
            for mode in MODES:
                ours, ceil = [], []
                for r in range(repeat):
                    pair = [(pool.ours, ours), (pool.ceiling, ceil)]
                    for fn, store in pair if r % 2 == 0 else pair[::-1]:
                        store.append(fn(case, mode, n_q))
                t_ours, t_ceil = min(ours), min(ceil)
                print(f"{case:10s} {mode:9s} {n_q:7d} | {t_ours:8.4f} {t_ceil:9.4f} "
                      f"{t_ceil / t_ours:10.2f} | {t_ceil * 1e6 / per_thread:13.2f}",
                      flush=True)
    finally:
        pool.close()


def main() -> None:
    sys.path.insert(0, str(HERE))
    from _machine import machine_line

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=None,
                        help="T of the all-cores table (default: the cores this process may use)")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--only", choices=("all", "two"), default=None)
    args = parser.parse_args()
    cases = args.cases.split(",")
    print(machine_line())
    with tempfile.TemporaryDirectory() as cache:
        if "NaCl6" in cases:
            _model("NaCl6", cache)  # the force constants built once, before the workers
        if args.only in (None, "all"):
            table(args.threads or len(os.sched_getaffinity(0)), None, cases, args.repeat,
                  cache)
            print()
        if args.only in (None, "two"):
            first_two = set(sorted(os.sched_getaffinity(0))[:2])
            table(2, first_two, cases, args.repeat, cache)


if __name__ == "__main__":
    main()
