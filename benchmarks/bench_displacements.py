"""Thermal displacement matrices: quorvel against phonopy, side by side in one run.

The work a user asks for: the mean-square displacement matrices of every atom on
a 24 x 24 x 24 Γ-centred mesh at 0, 10, …, 1000 K, from the eigenvectors.

* phonopy: ``run_mesh(mesh, is_mesh_symmetry=False, with_eigenvectors=True)``
  (it needs the whole mesh) then ``run_thermal_displacement_matrices``;
* quorvel: ``thermal_displacement_matrices(mesh, temperatures)``, by default
  one q-point per star with the sum averaged over the rotations (``stars``),
  and over the whole mesh by q/−q pairs (``whole``).

Cases: the bundled NaCl (with and without the dipole correction) and Si, and
the 6-atom rutile TiO2 model of ``tests/rutile_model.py`` (with its Born
charges on the next odd mesh, where phonopy does not stop on its assertion;
phonopy with its default G-vector cutoff, whose dipole sums differ from quorvel's
Ewald sums by about 5e-5 of the largest element there).

Each measurement runs in its own subprocess with OMP_NUM_THREADS,
OPENBLAS_NUM_THREADS, MKL_NUM_THREADS and RAYON_NUM_THREADS set to the
thread count before NumPy is imported (and threadpoolctl limits too), at one
thread and at all cores; the programs alternate, repeat by repeat, and the
best time of each is kept. Models are loaded (and phonopy's dynamical matrix
built) before the clock starts. The largest relative difference of quorvel's
matrices (with phonopy's constants) from phonopy's is printed too.

Needs phonopy (pip install ".[bench]"). Run:
    python benchmarks/bench_displacements.py [--quick] [--threads N] [--repeats R]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
CASES = {"NaCl+dd": ("NaCl", True), "NaCl": ("NaCl", False), "Si": ("Si", False),
         "TiO2": ("rutile", False), "TiO2+dd": ("rutile", True)}
TESTS = HERE.parent / "tests"


def mesh_of(case: str, mesh: int) -> int:
    """The mesh of a case: phonopy stops on its assertion for the polar rutile model on
    even meshes, so that one runs on the next odd mesh."""
    return mesh + 1 if case == "TiO2+dd" and mesh % 2 == 0 else mesh
PROGRAMS = ("phonopy", "stars", "whole")


def worker(task: dict) -> dict:
    import warnings

    import numpy as np
    from threadpoolctl import threadpool_limits

    import quorvel
    from quorvel.properties import displacements

    warnings.simplefilter("ignore")
    example, dipole = CASES[task["case"]]
    mesh = [mesh_of(task["case"], task["mesh"])] * 3
    t = np.arange(0.0, 1001.0, 10.0)
    threads = task["threads"]
    if example == "rutile":  # the 6-atom TiO2 spring model of the tests, Born charges
        sys.path.insert(0, str(TESTS))
    if task["program"] == "phonopy":
        import phonopy

        if example == "rutile":
            from make_displacement_reference import rutile_phonopy

            ph = rutile_phonopy(dipole, g_cutoff_factor=1.0)  # phonopy's default
        else:
            ph = phonopy.load(str(quorvel.example_path(example)), is_nac=dipole)

        def call():
            with threadpool_limits(limits=threads):
                ph.run_mesh(mesh, is_gamma_center=True, is_mesh_symmetry=False,
                            with_eigenvectors=True)
                return ph.run_thermal_displacement_matrices(
                    temperatures=t, exclude_gamma_acoustic=True).thermal_displacement_matrices
    else:
        if example == "rutile":
            import rutile_model

            model = quorvel.ForceConstants.from_phonopy(rutile_model.phonopy_like())
        else:
            model = quorvel.load(quorvel.example_path(example))
        symmetry = task["program"] == "stars"
        model.thermal_displacement_matrices((2, 2, 2), [300.0], dipole=dipole)  # warm up

        def call():
            return model.thermal_displacement_matrices(
                tuple(mesh), t, dipole=dipole, symmetry=symmetry, threads=threads,
                constants=displacements.PHONOPY_CONSTANTS).matrices

    start = time.perf_counter()
    result = call()
    elapsed = time.perf_counter() - start
    if task.get("save"):
        np.save(task["save"], result)
    return {"time": elapsed}


def run_task(task: dict) -> dict:
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                "RAYON_NUM_THREADS"):
        env[var] = str(task["threads"])
    proc = subprocess.run([sys.executable, __file__, "--worker", json.dumps(task)], env=env,
                          capture_output=True, text=True, check=False)
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("{")]
    if proc.returncode != 0 or not lines:
        raise RuntimeError(f"measurement {task} failed:\n{proc.stderr[-3000:]}")
    return json.loads(lines[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="8^3 mesh, one repeat")
    parser.add_argument("--mesh", type=int, default=24, help="divisions along each axis")
    parser.add_argument("--threads", type=int, default=None,
                        help="the 'all cores' count (default: the cores this process may use)")
    parser.add_argument("--repeats", type=int, default=3, help="best of this many")
    parser.add_argument("--cases", default=",".join(CASES),
                        help=f"comma-separated subset of {','.join(CASES)}")
    parser.add_argument("--worker", default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker is not None:
        print(json.dumps(worker(json.loads(args.worker))))
        return
    try:
        import phonopy
    except ImportError:
        sys.exit("phonopy is needed: pip install '.[bench]'")
    import numpy as np

    sys.path.insert(0, str(HERE))
    from _machine import machine_line

    mesh = 8 if args.quick else args.mesh
    repeats = 1 if args.quick else args.repeats
    n_all = args.threads or len(os.sched_getaffinity(0))
    thread_counts = (1, n_all) if n_all > 1 else (1,)
    cases = [c for c in args.cases.split(",") if c]
    from quorvel.core.build_info import kernel_isa

    # _machine looks for the kernels' set under a former path that no longer exists
    print(machine_line().split("; quorvel kernels")[0] + f"; quorvel kernels: {kernel_isa()}")
    print(f"phonopy {phonopy.__version__}; mesh {mesh}^3 (Γ-centred; TiO2+dd "
          f"{mesh_of('TiO2+dd', mesh)}^3), 101 temperatures 0-1000 K, best of {repeats}, "
          "programs interleaved")
    print(f"{'case':<9} {'threads':>7} {'phonopy s':>10} {'stars s':>9} {'whole s':>9} "
          f"{'phonopy/stars':>14} {'phonopy/whole':>14} {'max rel diff':>13}")
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-") as tmp:
        for case in cases:
            for threads in thread_counts:
                best = {p: float("inf") for p in PROGRAMS}
                for rep in range(repeats):
                    for program in PROGRAMS:
                        task = {"program": program, "case": case, "mesh": mesh,
                                "threads": threads}
                        if rep == 0 and threads == thread_counts[0]:
                            task["save"] = str(Path(tmp) / f"{case}-{program}.npy")
                        best[program] = min(best[program], run_task(task)["time"])
                ref = np.load(Path(tmp) / f"{case}-phonopy.npy")
                diff = max(np.abs(np.load(Path(tmp) / f"{case}-{p}.npy") - ref).max()
                           for p in ("stars", "whole")) / np.abs(ref).max()
                print(f"{case:<9} {threads:>7} {best['phonopy']:>10.3f} {best['stars']:>9.3f} "
                      f"{best['whole']:>9.3f} {best['phonopy'] / best['stars']:>13.1f}x "
                      f"{best['phonopy'] / best['whole']:>13.1f}x {diff:>13.1e}", flush=True)


if __name__ == "__main__":
    main()
