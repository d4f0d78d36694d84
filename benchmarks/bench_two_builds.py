"""Two builds of the extension side by side in one process: time(new) / time(old).

For a change of the extension that should cost nothing (a restructuring, a
new check), the builds are loaded under different package names from their
installed directories, the package's own calls are recorded once (through the
installed ``quorvel``), and each recorded call is replayed with both builds in
alternating rounds, so that drifts of a shared machine fall on both alike.

    python benchmarks/bench_two_builds.py OLD/site-packages/quorvel NEW/site-packages/quorvel

The "0 q" rows are calls with no q-point: only the parsing, reads and checks.
"""

from __future__ import annotations

import argparse
import glob
import importlib.util
import statistics
import time

import numpy as np

import quorvel
from quorvel import tetrahedron


def load_build(tag: str, package_dir: str):
    so = glob.glob(f"{package_dir}/_quorvel*.so")[0]
    spec = importlib.util.spec_from_file_location(f"{tag}._quorvel", so)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def recorded(name: str, run) -> tuple:
    """The arguments of the last call of module function `name` that run() makes."""
    module = quorvel._quorvel
    original = getattr(module, name)
    calls = []

    def record(*args):
        calls.append(args)
        return original(*args)

    setattr(module, name, record)
    try:
        run()
    finally:
        setattr(module, name, original)
    return calls[-1]


def without_qpoints(args: tuple) -> tuple:
    z = list(args)
    z[3] = np.zeros((0, 3))
    for k in (12, 13, 14):
        z[k] = np.zeros((0,) + args[k].shape[1:], args[k].dtype)
    return tuple(z)


def cases():
    rng = np.random.default_rng(0)
    for name in ("NaCl", "Si"):
        model = quorvel.load(quorvel.example_path(name))
        for nq in (1, 2000):
            q = rng.random((nq, 3))
            for label, kw in (("freqs", {}),
                              ("evecs+grads", dict(eigenvectors=True, group_velocities=True))):
                for threads in (1, 8) if nq > 1 else (1,):
                    args = recorded("calculate_phonons", lambda: model.phonons(
                        q, solver="native", threads=threads, **kw))
                    yield f"calculate_phonons {name} {nq} q {label} T={threads}", \
                        "calculate_phonons", args
                    if nq == 1:
                        yield f"calculate_phonons {name} 0 q {label}", "calculate_phonons", \
                            without_qpoints(args)
        mesh = (12, 12, 12)
        grid = np.stack(np.meshgrid(*[np.arange(n) / n for n in mesh], indexing="ij"), -1)
        freqs = model.phonons(grid.reshape(-1, 3), solver="native").frequencies
        points = np.linspace(freqs.min(), freqs.max(), 201)
        for threads in (1, 8):
            args = recorded("tetrahedron_dos", lambda: tetrahedron.tetrahedron_dos(
                freqs, model.crystal.cell, mesh, points, threads=threads, kernel="compiled"))
            yield f"tetrahedron_dos {name} 12^3 T={threads}", "tetrahedron_dos", args


def seconds(function, args, reps: int) -> float:
    start = time.perf_counter()
    for _ in range(reps):
        function(*args)
    return (time.perf_counter() - start) / reps


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=31)
    opts = parser.parse_args()
    old, new = load_build("old", opts.old), load_build("new", opts.new)
    print(f"{'case':48s} {'old us':>10s} {'new us':>10s} {'new/old':>8s}")
    for label, name, args in cases():
        f_old, f_new = getattr(old, name), getattr(new, name)
        reps = max(1, int(0.02 / max(seconds(f_old, args, 1), 1e-7)))
        t_old, t_new = [], []
        for r in range(opts.rounds):
            pair = [(f_old, t_old), (f_new, t_new)]
            for function, times in pair if r % 2 == 0 else pair[::-1]:
                times.append(seconds(function, args, reps))
        m_old, m_new = statistics.median(t_old), statistics.median(t_new)
        print(f"{label:48s} {m_old * 1e6:10.2f} {m_new * 1e6:10.2f} {m_new / m_old:8.3f}")


if __name__ == "__main__":
    main()
