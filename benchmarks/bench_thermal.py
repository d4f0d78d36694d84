"""Thermal properties and the tetrahedron DOS on a mesh: quorvel against phonopy.

For the bundled NaCl (dipole correction on, as both programs default) on a
Γ-centred 48³ mesh, the whole calculation from a loaded model:

* thermal: phonopy's ``run_mesh(mesh, is_gamma_center=True)`` +
  ``run_thermal_properties(t_min=0, t_max=1000, t_step=10)``; quorvel's
  ``model.thermal_properties(mesh, temperature_range())``;
* tetrahedron: phonopy's ``run_mesh`` + ``run_total_dos(use_tetrahedron_method
  =True)``; quorvel's ``tetrahedron.mesh_dos(model, mesh)``; both on 201
  frequency points, both summing over one q-point per star of the point group.

Every measurement runs in its own subprocess with OMP_NUM_THREADS,
OPENBLAS_NUM_THREADS, MKL_NUM_THREADS and RAYON_NUM_THREADS set to the thread
count (and quorvel's ``threads=``); the subprocesses of the two programs
alternate, round after round, and each reports the shortest of several calls
after a warm-up. The table gives the median over rounds and the ratio
phonopy/quorvel (above 1: quorvel is faster).

quorvel keeps the reduction of a mesh to its stars on the crystal, so the
calls after the warm-up reuse it (as repeated calls on one model do); with
``--cold`` it is dropped before every call and each one finds it anew.

Run: python benchmarks/bench_thermal.py [--mesh 48] [--rounds 5] [--threads 1 15]
     [--cases thermal tetrahedron] [--cold]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

CASES = ("thermal", "tetrahedron")


def _worker(task: dict) -> None:
    import warnings

    warnings.simplefilter("ignore")
    import quorvel

    path = str(quorvel.example_path("NaCl"))
    mesh = [task["mesh"]] * 3
    threads = task["threads"]
    if task["program"] == "phonopy":
        import phonopy

        ph = phonopy.load(path)

        def run() -> None:
            ph.run_mesh(mesh, is_gamma_center=True)
            if task["case"] == "thermal":
                ph.run_thermal_properties(t_min=0, t_max=1000, t_step=10)
            else:
                ph.run_total_dos(use_tetrahedron_method=True)
    else:
        from quorvel import tetrahedron, thermal

        model = quorvel.load(path)
        temps = thermal.temperature_range(0, 1000, 10)

        def run() -> None:
            if task["case"] == "thermal":
                model.thermal_properties(tuple(mesh), temps, threads=threads)
            else:
                tetrahedron.mesh_dos(model, tuple(mesh), threads=threads)

    run()  # warm-up
    times = []
    for _ in range(task["repeat"]):
        if task["cold"] and task["program"] == "quorvel":
            from quorvel.sampling import mesh_symmetry

            mesh_symmetry._SHARED.clear()
            object.__setattr__(model.crystal, "_irreducible_meshes", None)
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    print(json.dumps(min(times)))


def _measure(task: dict) -> float:
    env = dict(os.environ)
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                 "RAYON_NUM_THREADS"):
        env[name] = str(task["threads"])
    proc = subprocess.run([sys.executable, __file__, "--worker", json.dumps(task)], env=env,
                          capture_output=True, text=True, check=True)
    return float(proc.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mesh", type=int, default=48)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, nargs="+",
                        default=[1, len(os.sched_getaffinity(0))])
    parser.add_argument("--cases", nargs="+", choices=CASES, default=list(CASES))
    parser.add_argument("--cold", action="store_true",
                        help="drop quorvel's cached mesh reduction before every call")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        _worker(json.loads(args.worker))
        return
    import phonopy

    import quorvel

    print(f"NaCl, {args.mesh}^3 Γ-centred mesh; quorvel {quorvel.__version__}, phonopy "
          f"{phonopy.__version__}; median of {args.rounds} rounds, each the best of "
          f"{args.repeat} calls{'; mesh reduction not reused' if args.cold else ''}")
    print(f"{'case':12s} {'threads':>7s} {'quorvel s':>10s} {'phonopy s':>10s} "
          f"{'phonopy/quorvel':>16s}")
    for case in args.cases:
        for threads in args.threads:
            got: dict[str, list[float]] = {"quorvel": [], "phonopy": []}
            for _ in range(args.rounds):
                for program in got:
                    task = {"program": program, "case": case, "threads": threads,
                            "mesh": args.mesh, "repeat": args.repeat, "cold": args.cold}
                    got[program].append(_measure(task))
            q, p = (statistics.median(got[k]) for k in ("quorvel", "phonopy"))
            print(f"{case:12s} {threads:7d} {q:10.4f} {p:10.4f} {p / q:16.2f}", flush=True)


if __name__ == "__main__":
    main()
