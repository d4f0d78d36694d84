"""The cost of group velocities, and of averaging them over the little group of q.

Two tables, each measured side by side in one run on this machine:

1. What group velocities add to frequencies with eigenvectors, without the
   dipole correction and with the module's own eigen-solver, on NaCl and Si
   (3N = 6) and on NaCl with a 16- and a 54-atom cell taken as the primitive
   cell (3N = 48 and 162, benchmarks/_large_cells.py, needs phonopy), at one
   thread and at all threads, through ``phonons()`` and through the module's
   ``calculate_phonons`` alone. The two calls alternate, the pair repeated;
   the columns are medians over the repeats, "extra" the median of
   t(+velocities) / t(eigenvectors) - 1.
2. On the bundled examples on a Γ-centred mesh (with q/−q pairing; many of
   its points lie on symmetry elements, where modes are degenerate) and at
   random q-points: frequencies alone, with velocities averaged (the
   default) and unaveraged, as times and as ratios to the unaveraged
   velocities.

Run: python benchmarks/bench_velocities.py [--mesh 40] [--threads N] [--repeat 7]
     [--skip-large] [--only extra|average]
"""

from __future__ import annotations

import argparse
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np
from bench_model import best_of  # the same timing: shortest of several runs

import quorvel
from quorvel import dos, phonons

#: case -> q-points per thread
EXTRA_CASES = {"NaCl": 20_000, "Si": 20_000, "NaCl16": 1_000, "NaCl54": 60}


def _model(case: str, cache: Path):
    if case in ("NaCl", "Si"):
        return quorvel.load(quorvel.example_path(case))
    from _large_cells import expanded_phonopy

    n_atoms = int(case[4:])
    ph = expanded_phonopy(n_atoms, cache / f"nacl{n_atoms}.npz")
    ph.nac_params = None
    return quorvel.ForceConstants.from_phonopy(ph)


def _module_call(model, q: np.ndarray, threads: int, velocities: bool):
    """calculate_phonons on the model's inputs, own solver, outputs allocated once."""
    ext = phonons._module()
    crystal = model.crystal
    n3 = 3 * crystal.n_atoms
    view = phonons._module_view(model, "native", None)
    freqs = np.empty((len(q), n3))
    evecs = np.empty((len(q), n3, n3), complex)
    grads = np.zeros((len(q) if velocities else 0, n3, 3), complex)
    vecs = model.image_vecs_cart if velocities else np.zeros((0, 3))
    args = (view, np.ascontiguousarray(crystal.cell), np.ascontiguousarray(crystal.reciprocal),
            q, np.zeros(0, np.int32), np.zeros((0, 3)), model._fc_module, model.image_origins,
            np.zeros((0, n3, n3), complex), model.mass_weights, 0, 0, freqs, evecs, grads, vecs,
            threads)
    return lambda: ext.calculate_phonons(*args)


def _timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def extra_table(threads_list: list[int], repeat: int, skip_large: bool) -> None:
    from _machine import machine_line

    print(machine_line())
    print(f"{'case':8s} {'3N':>4s} {'T':>3s} {'q-points':>9s} | {'phonons() µs/q':>22s} "
          f"{'extra':>6s} | {'module µs/q':>22s} {'extra':>6s}")
    print(f"{'':8s} {'':>4s} {'':>3s} {'':>9s} | {'evecs':>10s} {'+gv':>11s} {'':>6s} | "
          f"{'evecs':>10s} {'+gv':>11s} {'':>6s}")
    with tempfile.TemporaryDirectory() as tmp:
        for case, per_thread in EXTRA_CASES.items():
            if skip_large and case not in ("NaCl", "Si"):
                continue
            model = _model(case, Path(tmp))
            n3 = 3 * model.crystal.n_atoms
            for threads in threads_list:
                q = np.random.default_rng(0).uniform(-0.5, 0.5, (per_thread * threads, 3))

                def api(gv: bool, q=q, threads=threads, model=model):
                    return lambda: model.phonons(q, group_velocities=gv, dipole=False,
                                                 threads=threads, solver="native")

                fns = {("api", False): api(False), ("api", True): api(True),
                       ("mod", False): _module_call(model, q, threads, False),
                       ("mod", True): _module_call(model, q, threads, True)}
                for fn in fns.values():  # warm up: caches, pages, thread pools
                    fn()
                times: dict = {k: [] for k in fns}
                for _ in range(repeat):
                    for key, fn in fns.items():
                        times[key].append(_timed(fn))
                row = f"{case:8s} {n3:4d} {threads:3d} {len(q):9d}"
                for level in ("api", "mod"):
                    t0, t1 = times[(level, False)], times[(level, True)]
                    extra = statistics.median(b / a - 1.0 for a, b in zip(t0, t1))
                    us = 1e6 / len(q)
                    row += (f" | {statistics.median(t0) * us:10.2f} "
                            f"{statistics.median(t1) * us:11.2f} {extra:6.2f}")
                print(row, flush=True)


def average_table(mesh_n: int, threads: int | None) -> None:
    mesh, _ = dos.monkhorst_pack((mesh_n,) * 3)
    rand = np.random.default_rng(0).uniform(-0.5, 0.5, (len(mesh), 3))
    print(f"{'case':28s} {'freqs s':>9s} {'averaged s':>11s} {'plain s':>9s} "
          f"{'averaged/plain':>15s}")
    for name in ("NaCl", "Si"):
        model = quorvel.load(quorvel.example_path(name))
        for label, q in (("mesh", mesh), ("random", rand)):
            def run(q=q, **kw):
                return model.phonons(q, eigenvectors=False, threads=threads, **kw)

            t_f = best_of(lambda: run(), 5)
            t_on = best_of(lambda: run(group_velocities=True), 5)
            t_off = best_of(lambda: run(group_velocities=True, symmetrize_velocities=False), 5)
            case = f"{name} {label} {len(q)} q"
            print(f"{case:28s} {t_f:9.4f} {t_on:11.4f} {t_off:9.4f} {t_on / t_off:15.2f}",
                  flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mesh", type=int, default=40)
    parser.add_argument("--threads", type=int, default=None,
                        help="the 'all threads' count (default: the cores this process may use)")
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--skip-large", action="store_true",
                        help="leave out the 16- and 54-atom cells (they need phonopy)")
    parser.add_argument("--only", choices=("extra", "average"), default=None)
    args = parser.parse_args()
    all_threads = args.threads or phonons.default_threads()
    if args.only in (None, "extra"):
        extra_table(sorted({1, all_threads}), args.repeat, args.skip_large)
        print()
    if args.only in (None, "average"):
        average_table(args.mesh, args.threads)


if __name__ == "__main__":
    main()
