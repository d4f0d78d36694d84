"""Per-q-point cost of calculate_phonons against the diagonalisation floor.

Prints tables measured in one run on this machine:

0. the eigen-solver alone: time per matrix at one thread, the module's own
   solver against SciPy's zheevd called the same way, 3N = 6 ... 162 (324 in
   the full run), with and without eigenvectors;
1. time per q-point with one thread, against numpy.linalg.eigh on a stack of
   Hermitian matrices of the same order (one BLAS thread), with and without
   eigenvectors returned;
2. the thread speed-up from 1 to all cores;
3. polar cases: the share of the per-q-point time spent in the dipole
   correction, and its thread speed-up;
4. the extra time that mode gradients cost over frequencies and eigenvectors;
5. the thread efficiency t(1) / (T t(T)) of ForceConstants.phonons() with
   eigenvectors on the bundled NaCl (no correction) and Si, 10^5 q-points,
   for both solvers.

Sections 1 to 4 use the own solver (the package's default).

Run: python benchmarks/bench_pipeline.py [--quick]
"""

from __future__ import annotations

import argparse
import os
import time
from types import SimpleNamespace

import numpy as np
import scipy.linalg.cython_lapack  # noqa: F401  (load SciPy's BLAS so that it is limited too)
from threadpoolctl import threadpool_info, threadpool_limits

from quorvel import _quorvel


def make_system(n_atoms: int, n_cells: int, rng: np.random.Generator, max_images: int = 4,
                n_dcells: int = 0, n_gvecs: int = 0) -> dict:
    """Random but well-formed inputs for a crystal of n_atoms in n_cells cells."""
    n3 = 3 * n_atoms
    counts = rng.integers(1, max_images + 1, (n_cells, n_atoms, n_atoms)).astype(np.int32)
    n_images = 27
    crystal = SimpleNamespace(n_atoms=n_atoms, atom_r=rng.uniform(0, 1, (n_atoms, 3)))
    fc_obj = SimpleNamespace(
        crystal=crystal,
        _n_sc_images=counts,
        _sc_image_i=rng.integers(0, n_images, (n_cells, n_atoms, n_atoms, max_images)).astype(
            np.int32),
        cell_origins=rng.integers(-2, 3, (n_cells, 3)).astype(np.int32),
    )
    fc = rng.normal(size=(n_cells, n3, n3))
    fc = fc + fc.transpose(0, 2, 1)
    use_dipole = n_dcells > 0
    if use_dipole:
        npair = n_atoms * (n_atoms + 1) // 2
        fc_obj._born = rng.normal(size=(n_atoms, 3, 3))
        fc_obj._dielectric = np.diag(rng.uniform(2, 3, 3))
        fc_obj._dipole_init_data = {
            "lambda": 0.5,
            "H_ab": rng.normal(size=(n_dcells, npair, 3, 3)),
            "cells": rng.integers(-3, 4, (n_dcells, 3)).astype(float),
            "gvec_phases": np.exp(2j * np.pi * rng.uniform(size=(n_gvecs, n_atoms))),
            "gvecs_cart": np.vstack([np.zeros(3), rng.normal(size=(n_gvecs - 1, 3))]),
            "dipole_q0": np.zeros((n_atoms, 3, 3), complex),
        }
    grid = np.stack(np.meshgrid(*[np.arange(-1, 2)] * 3, indexing="ij"), -1).reshape(-1, 3)
    return {
        "fc_obj": fc_obj,
        "fc_mats": fc,
        "image_origins": grid.astype(np.int32),
        "mass_weights": np.full((n3, n3), 0.05),
        "image_vecs_cart": rng.normal(size=(n_cells, n_atoms, n_atoms, max_images, 3)),
        "use_dipole": int(use_dipole),
    }


def run(system: dict, qpts: np.ndarray, threads: int, evecs: bool, grads: bool,
        solver: str | None = "native") -> float:
    """Seconds for one call of calculate_phonons (solver None: zheevd)."""
    system["fc_obj"]._eigen_solver = solver
    n_q = len(qpts)
    n3 = system["mass_weights"].shape[0]
    freqs = np.zeros((n_q, n3))
    evecs_out = np.zeros((n_q if evecs else 0, n3, n3), complex)
    grads_out = np.zeros((n_q if grads else 0, n3, 3), complex)
    start = time.perf_counter()
    _quorvel.calculate_phonons(
        system["fc_obj"], np.eye(3) * 4.0, np.eye(3) * (np.pi / 2), qpts,
        np.zeros(0, np.int32), np.zeros((0, 3)), system["fc_mats"], system["image_origins"],
        np.zeros((0, n3, n3), complex), system["mass_weights"], system["use_dipole"], 0,
        freqs, evecs_out, grads_out, system["image_vecs_cart"], threads)
    return time.perf_counter() - start


def best(fn, repeat: int = 3) -> float:
    """Shortest of `repeat` runs of fn (called at once, so loop variables are bound)."""
    return min(fn() for _ in range(repeat))


def eigh_floor(n3: int, n_mats: int, rng: np.random.Generator, vectors: bool) -> float:
    """Seconds per matrix of one eigh call on a stack of Hermitian matrices."""
    a = rng.normal(size=(n_mats, n3, n3)) + 1j * rng.normal(size=(n_mats, n3, n3))
    a = a + np.conj(a.transpose(0, 2, 1))
    fn = np.linalg.eigh if vectors else np.linalg.eigvalsh

    def once() -> float:
        start = time.perf_counter()
        fn(a)
        return time.perf_counter() - start

    return best(once) / n_mats


def solver_system(n3: int, rng: np.random.Generator) -> dict:
    """One cell and one image per atom pair: D(q)_ij = fc_ij exp(-2 pi i q.R_ij), so that the
    matrices change with q while building them costs O(N^2), nothing beside the solver."""
    n_atoms = n3 // 3
    system = make_system(n_atoms, 1, rng, max_images=1)
    system["fc_obj"]._n_sc_images[:] = 1
    system["mass_weights"] = np.ones((n3, n3))
    return system


def solver_table(quick: bool, rng: np.random.Generator) -> None:
    orders = [6, 18, 48, 96, 162] + ([] if quick else [324])
    print("0. The eigen-solver alone, one thread: us per matrix (own / zheevd)")
    print(f"{'3N':>4} {'q-pts':>6} {'zheevd':>10} {'own':>10} {'ratio':>6} "
          f"{'own, no vectors':>16} {'ratio':>6}")
    for n3 in orders:
        system = solver_system(n3, rng)
        n_q = max(8, int((2e6 if not quick else 4e5) / n3 ** 2.4))
        qpts = rng.uniform(-0.5, 0.5, (n_q, 3))
        # zheevd always forms eigenvectors (JOBZ = "V"), with or without them returned
        t_z = best(lambda: run(system, qpts, 1, True, False, None), 5) / n_q
        t_n = best(lambda: run(system, qpts, 1, True, False, "native"), 5) / n_q
        t_v = best(lambda: run(system, qpts, 1, False, False, "native"), 5) / n_q
        print(f"{n3:>4} {n_q:>6} {t_z * 1e6:>10.2f} {t_n * 1e6:>10.2f} {t_n / t_z:>6.2f} "
              f"{t_v * 1e6:>16.2f} {t_v / t_z:>6.2f}")


def thread_efficiency(quick: bool, cores: int) -> None:
    import quorvel

    n_q = 20_000 if quick else 100_000
    counts = sorted({t for t in (1, 2, 4, 8, 16, 32, 64, cores) if t <= cores})
    print(f"\n5. Thread efficiency of phonons() with eigenvectors, {n_q} q-points: "
          "t(1) / (T t(T)), and us per q-point")
    print(f"{'case':<6} {'solver':<7} " + " ".join(f"{f'T={t}':>14}" for t in counts))
    rng = np.random.default_rng(1)
    qpts = rng.uniform(-0.5, 0.5, (n_q, 3))
    for name in ("NaCl", "Si"):
        model = quorvel.load(quorvel.example_path(name))
        for solver in ("native", "lapack"):
            times = {}
            for t in counts:
                times[t] = best(lambda: timed(lambda: model.phonons(
                    qpts, dipole=False, solver=solver, threads=t)), 3)
            cells = " ".join(f"{times[1] / (t * times[t]):>6.2f} {times[t] / n_q * 1e6:>7.2f}"
                             for t in counts)
            print(f"{name:<6} {solver:<7} {cells}")
        host = {t: host_time(name, n_q, t) for t in counts}
        cells = " ".join(f"{host[1] / (t * host[t]):>6.2f} {host[t] / n_q * 1e6:>7.2f}"
                         for t in counts)
        print(f"{name:<6} {'host':<7} {cells}")
    print("host: the same q-points split over T single-thread processes started together "
          "(own solver), t(1) / (T * slowest): what the machine allows")


_PROCESS_SNIPPET = """
import sys, time
import numpy as np
import quorvel
name, n_q, start = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
model = quorvel.load(quorvel.example_path(name))
qpts = np.random.default_rng(2).uniform(-0.5, 0.5, (n_q, 3))
model.phonons(qpts[:100], dipole=False, threads=1)
time.sleep(max(0.0, start - time.time()))
best = float("inf")
for _ in range(3):
    t = time.perf_counter()
    model.phonons(qpts, dipole=False, threads=1)
    best = min(best, time.perf_counter() - t)
print(best)
"""


def host_time(name: str, n_q: int, processes: int) -> float:
    """The same work as T separate single-thread processes started together (each its share
    of the q-points, best of 3 calls): the slowest one's time."""
    import subprocess
    import sys

    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    start = time.time() + 3.0 + 0.05 * processes
    procs = [subprocess.Popen([sys.executable, "-c", _PROCESS_SNIPPET, name,
                               str(n_q // processes), str(start)],
                              stdout=subprocess.PIPE, text=True, env=env)
             for _ in range(processes)]
    return max(float(p.communicate()[0]) for p in procs)


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer q-points, for a smoke run")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    cores = len(os.sched_getaffinity(0))
    scale = 0.2 if args.quick else 1.0
    # (N, n_cells): supercells of 128 to 400 atoms, up to 4 images per pair.
    cases = [(2, 64), (8, 27), (32, 8), (100, 4)]
    n_q_single = {2: 20000, 8: 5000, 32: 500, 100: 40}

    blas = ", ".join(f"{i['internal_api']} {i.get('version')} ({i['prefix']})"
                     for i in threadpool_info() if i["user_api"] == "blas")
    from _machine import machine_line

    print(machine_line())
    print(f"cores: {cores}; BLAS libraries held to one thread in every measurement: {blas}\n")
    with threadpool_limits(limits=1):
        solver_table(args.quick, rng)
    print()
    print("1. One thread, time per q-point (us) against numpy.linalg.eigh on the same order")
    print(f"{'N':>4} {'3N':>4} {'cells':>5} {'q-pts':>6} {'freqs':>9} {'+evecs':>9} "
          f"{'eigh':>9} {'eigvalsh':>9} {'ratio f':>8} {'ratio e':>8}")
    systems = {}
    with threadpool_limits(limits=1):
        for n_atoms, n_cells in cases:
            system = make_system(n_atoms, n_cells, rng)
            systems[n_atoms] = system
            n_q = max(10, int(n_q_single[n_atoms] * scale))
            qpts = rng.uniform(-0.5, 0.5, (n_q, 3))
            t_f = best(lambda: run(system, qpts, 1, False, False)) / n_q
            t_e = best(lambda: run(system, qpts, 1, True, False)) / n_q
            floor_e = eigh_floor(3 * n_atoms, n_q, rng, True)
            floor_v = eigh_floor(3 * n_atoms, n_q, rng, False)
            print(f"{n_atoms:>4} {3 * n_atoms:>4} {n_cells:>5} {n_q:>6} {t_f * 1e6:>9.2f} "
                  f"{t_e * 1e6:>9.2f} {floor_e * 1e6:>9.2f} {floor_v * 1e6:>9.2f} "
                  f"{t_f / floor_e:>8.2f} {t_e / floor_e:>8.2f}")

        print(f"\n2. Thread speed-up, 1 -> {cores} threads (frequencies and eigenvectors)")
        print(f"{'N':>4} {'q-pts':>6} {'1 thread s':>11} {f'{cores} threads s':>12} "
              f"{'speed-up':>9} {'per thread':>10}")
        for n_atoms, _ in cases:
            n_q = 20000 if n_atoms <= 8 else (2000 if n_atoms == 32 else 200)
            n_q = max(cores * 4, int(n_q * scale))
            qpts = rng.uniform(-0.5, 0.5, (n_q, 3))
            t1 = best(lambda: run(systems[n_atoms], qpts, 1, True, False), 2)
            tn = best(lambda: run(systems[n_atoms], qpts, cores, True, False), 3)
            print(f"{n_atoms:>4} {n_q:>6} {t1:>11.3f} {tn:>12.3f} {t1 / tn:>9.2f} "
                  f"{t1 / tn / cores:>10.2f}")

        print("\n3. Polar cases: dipole correction (about 100 real-space cells, 200 G-vectors)")
        print(f"{'N':>4} {'q-pts':>6} {'plain us':>9} {'polar us':>9} {'share':>6} "
              f"{'speed-up':>9}")
        for n_atoms, n_cells in [(2, 32), (10, 8), (40, 4)]:
            polar = make_system(n_atoms, n_cells, rng, n_dcells=100, n_gvecs=200)
            plain = dict(polar, use_dipole=0)
            n_q = {2: 20000, 10: 2000, 40: 200}[n_atoms]
            n_q = max(cores * 4, int(n_q * scale))
            qpts = rng.uniform(-0.5, 0.5, (n_q, 3))
            t_plain = best(lambda: run(plain, qpts, 1, True, False)) / n_q
            t_polar = best(lambda: run(polar, qpts, 1, True, False)) / n_q
            t_par = best(lambda: run(polar, qpts, cores, True, False)) / n_q
            print(f"{n_atoms:>4} {n_q:>6} {t_plain * 1e6:>9.2f} {t_polar * 1e6:>9.2f} "
                  f"{(t_polar - t_plain) / t_polar:>6.2f} {t_polar / t_par:>9.2f}")

        print("\n4. Mode gradients: extra time over frequencies and eigenvectors, one thread")
        print(f"{'N':>4} {'q-pts':>6} {'evecs us':>9} {'+grads us':>10} {'extra':>6}")
        for n_atoms, _ in cases:
            n_q = max(10, int(n_q_single[n_atoms] * scale / 2))
            qpts = rng.uniform(-0.5, 0.5, (n_q, 3))
            t_e = best(lambda: run(systems[n_atoms], qpts, 1, True, False)) / n_q
            t_g = best(lambda: run(systems[n_atoms], qpts, 1, True, True)) / n_q
            print(f"{n_atoms:>4} {n_q:>6} {t_e * 1e6:>9.2f} {t_g * 1e6:>10.2f} "
                  f"{(t_g - t_e) / t_e:>6.2f}")

    thread_efficiency(args.quick, cores)


if __name__ == "__main__":
    main()
