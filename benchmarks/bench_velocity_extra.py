"""What group velocities add to frequencies + eigenvectors, per case, for one or two builds.

The extra is (t(eigenvectors + velocities) - t(eigenvectors)) / t(eigenvectors),
the module's own solver, measured side by side in one run: for each case and
thread count the calls of every build alternate, repeated, and each figure is
the shortest of the repeats. Cases: NaCl (3N = 6) and the 6-atom NaCl cell
(3N = 18, benchmarks/_large_cells.py, needs phonopy), each without and with
the dipole correction, and the 6-atom rutile TiO2 model of tests/rutile_model.py
(3N = 18, a polar tetragonal oxide), at one thread and at all threads.

With no build given, the installed ``quorvel`` is measured through
``phonons()`` (velocities averaged over little groups, as users get them) and
through its module call alone. With build folders (each holding a
``_quorvel*.so``, e.g. an installed ``site-packages/quorvel``), the package's
module calls are recorded once and replayed with each build: the "module"
columns of every build, side by side (an old build from main against a new one).

Run: python benchmarks/bench_velocity_extra.py [BUILD_DIR ...] [--threads N] [--repeat 7]
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from bench_two_builds import load_build, recorded

import quorvel
from quorvel import phonons

#: case -> (model, dipole correction, q-points per thread)
CASES = {
    "NaCl": ("NaCl", False, 4000),
    "NaCl +dd": ("NaCl", True, 2000),
    "NaCl6": ("NaCl6", False, 500),
    "NaCl6 +dd": ("NaCl6", True, 250),
    "TiO2": ("TiO2", False, 500),
    "TiO2 +dd": ("TiO2", True, 250),
}


def _model(name: str, cache: Path):
    if name == "NaCl":
        return quorvel.load(quorvel.example_path("NaCl"))
    if name == "TiO2":  # the tests' 6-atom rutile spring model, with Born charges
        sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
        import rutile_model

        return quorvel.ForceConstants.from_phonopy(rutile_model.phonopy_like())
    from _large_cells import expanded_phonopy

    return quorvel.ForceConstants.from_phonopy(expanded_phonopy(6, cache / "nacl6.npz"))


def _timed(fn, store: list) -> None:
    start = time.perf_counter()
    fn()
    store.append(time.perf_counter() - start)


def main() -> None:
    from _machine import machine_line

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="*", help="folders with a _quorvel*.so to compare")
    parser.add_argument("--threads", type=int, default=None,
                        help="the 'all threads' count (default: the cores this process may use)")
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--cases", default=",".join(CASES))
    args = parser.parse_args()
    all_threads = args.threads or phonons.default_threads()
    modules = ({f"b{k}": load_build(f"b{k}", d) for k, d in enumerate(args.builds)}
               or {"module": quorvel._quorvel})
    print(machine_line())
    for k, d in enumerate(args.builds):
        print(f"b{k}: {d}")
    head = f"{'case':10s} {'3N':>3s} {'T':>3s} {'q':>6s}"
    if not args.builds:
        head += f" | {'phonons() µs/q: evecs':>22s} {'+gv':>8s} {'extra':>6s}"
    for tag in modules:
        head += f" | {tag + ' µs/q: evecs':>17s} {'+gv':>8s} {'extra':>6s}"
    print(head)
    models: dict = {}
    with tempfile.TemporaryDirectory() as tmp:
        for case in args.cases.split(","):
            name, dipole, per_thread = CASES[case]
            if name not in models:
                models[name] = _model(name, Path(tmp))
            model = models[name]
            n3 = 3 * model.crystal.n_atoms
            for threads in sorted({1, all_threads}):
                q = np.random.default_rng(0).uniform(-0.5, 0.5, (per_thread * threads, 3))
                kw = dict(dipole=dipole, threads=threads, solver="native")
                fns = {}
                if not args.builds:
                    fns["api", False] = lambda kw=kw, q=q: model.phonons(q, **kw)
                    fns["api", True] = lambda kw=kw, q=q: model.phonons(
                        q, group_velocities=True, **kw)
                calls = {gv: recorded("calculate_phonons", lambda gv=gv, kw=kw, q=q:
                                      model.phonons(q, group_velocities=gv, **kw))
                         for gv in (False, True)}
                for tag, module in modules.items():
                    for gv, call in calls.items():
                        fns[tag, gv] = lambda f=module.calculate_phonons, a=call: f(*a)
                for fn in fns.values():  # warm up: caches, pages, thread pools
                    fn()
                times: dict = {key: [] for key in fns}
                for r in range(args.repeat):
                    order = list(fns.items())
                    for key, fn in order if r % 2 == 0 else order[::-1]:
                        _timed(fn, times[key])
                row = f"{case:10s} {n3:3d} {threads:3d} {len(q):6d}"
                us = 1e6 / len(q)
                for tag in (["api"] if not args.builds else []) + list(modules):
                    t0, t1 = min(times[tag, False]), min(times[tag, True])
                    width = 22 if tag == "api" else 17
                    row += f" | {t0 * us:{width}.2f} {t1 * us:8.2f} {t1 / t0 - 1.0:6.2f}"
                print(row, flush=True)


if __name__ == "__main__":
    main()
