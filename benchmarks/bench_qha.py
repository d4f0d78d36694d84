"""Quasi-harmonic properties over 10 volumes: quorvel against phonopy, side by side.

One crystal (the bundled NaCl, dipole correction on as both programs default, or
Si) at 10 volumes: its cell scaled by 0.98 … 1.03 and its force constants by
s^(−6γ), γ = 1.6, each volume one phonopy object (``Phonopy`` with the scaled
unit cell, the same supercell and primitive matrices, ``force_constants`` and
``nac_params`` set) and one quorvel model made from it
(``ForceConstants.from_phonopy``); E(V) is a made-up Vinet curve. Timed, the
whole quasi-harmonic run from those models:

* phonopy: per volume ``run_mesh(mesh, is_gamma_center=True)`` +
  ``run_thermal_properties(t_min=0, t_max=1000, t_step=10,
  exclude_gamma_acoustic=True)``, then
  ``PhonopyQHA(volumes, energies, temperatures, free_energy, cv, entropy)``
  (Vinet);
* quorvel: ``quorvel.qha(models, energies, mesh=mesh, temperatures=...,
  constants=PHONOPY_CONSTANTS)`` (Vinet), each volume's sums over one q-point
  per star.

Both reduce the mesh by symmetry per volume on every call (quorvel's cached
reduction is dropped before each call, as for new models). Every measurement
runs in its own subprocess with OMP_NUM_THREADS, OPENBLAS_NUM_THREADS,
MKL_NUM_THREADS and RAYON_NUM_THREADS set to the thread count (and quorvel's
``threads=``); the two programs' subprocesses alternate round after round, each
reporting the shortest of several calls after a warm-up. The table gives the
median over rounds and the ratio phonopy/quorvel (above 1: quorvel is faster),
and the largest relative difference of V(T) between the two programs' results
(the same physics and constants: they agree to the fits' convergence).

Run: python benchmarks/bench_qha.py [--example NaCl] [--mesh 24] [--rounds 5]
     [--repeat 3] [--threads 1 15]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

SCALES = np.linspace(0.98, 1.03, 10)
GAMMA = 1.6


def _phonopy_objects(example: str) -> list:
    import phonopy
    from phonopy.structure.atoms import PhonopyAtoms

    import quorvel

    base = phonopy.load(str(quorvel.example_path(example)))
    out = []
    for s in SCALES:
        u = base.unitcell
        cell = PhonopyAtoms(symbols=u.symbols, cell=u.cell * s,
                            scaled_positions=u.scaled_positions, masses=u.masses)
        ph = phonopy.Phonopy(cell, supercell_matrix=base.supercell_matrix,
                             primitive_matrix=base.primitive_matrix)
        ph.force_constants = base.force_constants * s ** (-6.0 * GAMMA)
        if base.nac_params is not None:
            ph.nac_params = dict(base.nac_params)
        out.append(ph)
    return out


def _energies(volumes: np.ndarray) -> np.ndarray:
    from quorvel.properties import eos

    v0 = volumes[2]  # the minimum inside the volumes, near the small end
    return eos.energy("vinet", volumes, [-10.0, 0.25, 4.5, v0])


def _worker(task: dict) -> None:
    import warnings

    warnings.simplefilter("ignore")
    import quorvel
    from quorvel.properties.thermal import PHONOPY_CONSTANTS, temperature_range
    from quorvel.sampling import mesh_symmetry

    objects = _phonopy_objects(task["example"])
    mesh = [task["mesh"]] * 3
    threads = task["threads"]
    temps = temperature_range(0, 1000, 10)
    if task["program"] == "phonopy":
        from phonopy import PhonopyQHA

        volumes = np.array([ph.primitive.volume for ph in objects])
        energies = _energies(volumes)

        def run() -> np.ndarray:
            f, s, cv = [], [], []
            for ph in objects:
                ph.run_mesh(mesh, is_gamma_center=True)
                ph.run_thermal_properties(t_min=0, t_max=1000, t_step=10,
                                          exclude_gamma_acoustic=True)
                d = ph.get_thermal_properties_dict()
                f.append(d["free_energy"])
                s.append(d["entropy"])
                cv.append(d["heat_capacity"])
            q = PhonopyQHA(volumes, energies, temperatures=d["temperatures"],
                           free_energy=np.array(f).T, cv=np.array(cv).T, entropy=np.array(s).T,
                           eos="vinet")
            return np.asarray(q.volume_temperature)
    else:
        models = [quorvel.ForceConstants.from_phonopy(ph) for ph in objects]
        volumes = np.array([m.crystal.volume for m in models])
        energies = _energies(volumes)

        def run() -> np.ndarray:
            # New models have no mesh reduction yet; the first reduces the mesh, the
            # others with the same point group take its reduction.
            mesh_symmetry._SHARED.clear()
            for m in models:
                object.__setattr__(m.crystal, "_irreducible_meshes", None)
            r = quorvel.qha(models, energies, mesh=tuple(mesh), temperatures=temps,
                            threads=threads, constants=PHONOPY_CONSTANTS)
            return r.volume[:-1]

    volume = run()  # warm-up
    times = []
    for _ in range(task["repeat"]):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    print(json.dumps({"seconds": min(times), "volume": volume.tolist()}))


def _measure(task: dict) -> dict:
    env = dict(os.environ)
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                 "RAYON_NUM_THREADS"):
        env[name] = str(task["threads"])
    proc = subprocess.run([sys.executable, __file__, "--worker", json.dumps(task)], env=env,
                          capture_output=True, text=True, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--example", choices=("NaCl", "Si"), default="NaCl")
    parser.add_argument("--mesh", type=int, default=24)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, nargs="+",
                        default=[1, len(os.sched_getaffinity(0))])
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        _worker(json.loads(args.worker))
        return
    import phonopy
    from _machine import machine_line

    import quorvel

    print(machine_line())
    print(f"{args.example}, 10 volumes, {args.mesh}^3 Γ-centred mesh, 0-1000 K step 10 K, "
          f"Vinet; quorvel {quorvel.__version__}, phonopy {phonopy.__version__}; median of "
          f"{args.rounds} rounds, each the best of {args.repeat} calls")
    print(f"{'threads':>7s} {'quorvel s':>10s} {'phonopy s':>10s} {'phonopy/quorvel':>16s} "
          f"{'max |dV|/V':>11s}")
    for threads in args.threads:
        got: dict[str, list[float]] = {"quorvel": [], "phonopy": []}
        volumes = {}
        for _ in range(args.rounds):
            for program in got:
                task = {"program": program, "threads": threads, "mesh": args.mesh,
                        "repeat": args.repeat, "example": args.example}
                res = _measure(task)
                got[program].append(res["seconds"])
                volumes[program] = np.array(res["volume"])
        q, p = (statistics.median(got[k]) for k in ("quorvel", "phonopy"))
        dv = np.max(np.abs(volumes["quorvel"] - volumes["phonopy"]) / volumes["phonopy"])
        print(f"{threads:7d} {q:10.4f} {p:10.4f} {p / q:16.2f} {dv:11.1e}", flush=True)


if __name__ == "__main__":
    main()
