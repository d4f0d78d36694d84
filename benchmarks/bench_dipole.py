"""What the dipole correction costs: polar NaCl cells with and without it.

For NaCl with 2, 16 and 54 atoms in the primitive cell (`_large_cells.py`),
`ForceConstants.phonons()` with eigenvectors on random q-points, at one
thread and at all cores: µs per q-point with the correction and without it,
their ratio, and the thread efficiency t(1) / (T t(T)); "host" is the
same work split over T one-thread processes started together (the machine's
own ceiling). With `--before PATH`
(another build of the extension module, e.g. of an older commit), the same
table for that build is measured in the same run, each measurement
alternating between the two builds, so that the two can be compared side by
side. Every measurement runs in its own subprocess; the median of the
repeats is reported.

Run: python benchmarks/bench_dipole.py [--quick] [--before PATH/_quorvel....so]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
SEED = 7
#: atoms -> q-points per call
CASES = {2: 20_000, 16: 400, 54: 40}


def _worker(spec: dict) -> dict:
    """Runs in a subprocess: times one configuration."""
    import importlib.util
    import time

    if spec["module"]:
        mod_spec = importlib.util.spec_from_file_location("quorvel._quorvel", spec["module"])
        module = importlib.util.module_from_spec(mod_spec)
        mod_spec.loader.exec_module(module)
        sys.modules["quorvel._quorvel"] = module
    import numpy as np
    from threadpoolctl import threadpool_limits

    import quorvel

    sys.path.insert(0, str(HERE))
    n_atoms = spec["atoms"]
    if n_atoms == 2:
        model = quorvel.load(str(quorvel.example_path("NaCl")))
    else:
        from _large_cells import expanded_phonopy

        ph = expanded_phonopy(n_atoms, Path(spec["cache"]) / f"nacl{n_atoms}.npz")
        model = quorvel.ForceConstants.from_phonopy(ph)
    q = np.random.default_rng(SEED).uniform(-0.5, 0.5, (spec["n_q"], 3))
    threads = spec["threads"]
    with threadpool_limits(1):
        model.phonons(q[:min(len(q), 2 * threads)], dipole=spec["dipole"], threads=threads)
        if spec.get("barrier"):  # wait until every process of the group is ready
            ready = Path(spec["barrier"])
            (ready / f"{os.getpid()}").touch()
            while len(list(ready.iterdir())) < spec["group"]:
                time.sleep(0.01)
        times = []
        for _ in range(spec["repeat"]):
            t0 = time.perf_counter()
            model.phonons(q, eigenvectors=True, dipole=spec["dipole"], threads=threads)
            times.append(time.perf_counter() - t0)
    return {"seconds": min(times)}


def _measure(spec: dict) -> float:
    """µs per q-point of one configuration, in a fresh process."""
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = str(spec["threads"])
    out = subprocess.run([sys.executable, __file__, "--worker", json.dumps(spec)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return 1e6 * json.loads(out.strip().splitlines()[-1])["seconds"] / spec["n_q"]


def _measure_host(spec: dict, processes: int) -> float:
    """µs per q-point of the same work split over one-thread processes run together."""
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = "1"
    with tempfile.TemporaryDirectory() as ready:
        part = dict(spec, threads=1, n_q=spec["n_q"] // processes, barrier=ready,
                    group=processes)
        procs = [subprocess.Popen([sys.executable, __file__, "--worker", json.dumps(part)],
                                  env=env, stdout=subprocess.PIPE, text=True)
                 for _ in range(processes)]
        outs = [p.communicate()[0] for p in procs]
    slowest = max(json.loads(o.strip().splitlines()[-1])["seconds"] for o in outs)
    return 1e6 * slowest / (part["n_q"] * processes)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer q-points and repeats")
    parser.add_argument("--before", default="", help="another build of _quorvel to compare")
    parser.add_argument("--repeat", type=int, default=3, help="subprocesses per measurement")
    parser.add_argument("--atoms", default="2,16,54", help="cells to run, e.g. 2,16")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(_worker(json.loads(args.worker))))
        return
    cores = os.cpu_count() or 1
    builds = {"after": ""}
    if args.before:
        builds = {"before": str(Path(args.before).resolve()), "after": ""}
    cache = Path(tempfile.gettempdir()) / "quorvel-bench-cache"
    cache.mkdir(exist_ok=True)
    from _machine import machine_line

    print(machine_line())
    print(f"{cores} cores; µs per q-point with eigenvectors (median of {args.repeat}); "
          "ratio = with / without the correction; eff = t(1) / (T t(T))")
    header = ("build", "atoms", "T", "with", "without", "ratio", "eff with", "eff without",
              "eff host with", "eff host without")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for n_atoms in [int(a) for a in args.atoms.split(",")]:
        n_q = CASES[n_atoms] // (4 if args.quick else 1)
        result: dict[tuple, float] = {}
        for threads in (1, cores):
            for dipole in (True, False):
                samples: dict[str, list[float]] = {name: [] for name in builds}
                for _ in range(1 if args.quick else args.repeat):
                    for name, module in builds.items():
                        spec = {"module": module, "atoms": n_atoms,
                                "n_q": n_q * max(1, threads // 2), "threads": threads,
                                "dipole": dipole, "cache": str(cache),
                                "repeat": 2 if args.quick else 3}
                        samples[name].append(_measure(spec))
                for name in builds:
                    result[name, threads, dipole] = statistics.median(samples[name])
                if threads > 1:
                    host = [_measure_host(dict(spec, module=""), threads)
                            for _ in range(1 if args.quick else args.repeat)]
                    result["host", threads, dipole] = statistics.median(host)
        for name in builds:
            for threads in (1, cores):
                w, wo = result[name, threads, True], result[name, threads, False]
                eff_w = result[name, 1, True] / (threads * w)
                eff_wo = result[name, 1, False] / (threads * wo)
                host = ""
                if threads > 1:
                    host_w = result["after", 1, True] / (threads * result["host", threads, True])
                    host_wo = result["after", 1, False] / (threads * result["host", threads, False])
                    host = f" {host_w:.2f} | {host_wo:.2f} |"
                else:
                    host = " | |"
                print(f"| {name} | {n_atoms} | {threads} | {w:.2f} | {wo:.2f} | {w / wo:.2f} | "
                      f"{eff_w:.2f} | {eff_wo:.2f} |{host}", flush=True)


if __name__ == "__main__":
    main()
