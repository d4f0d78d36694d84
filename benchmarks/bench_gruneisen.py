"""Mode Grüneisen parameters on a mesh: quorvel against phonopy's PhonopyGruneisen.

The models: the bundled NaCl (dipole correction on) at three volumes, built as in
``tests/make_gruneisen_reference.py`` (cells scaled by ±2 % in volume, force
constants softened by shell). phonopy: ``PhonopyGruneisen(...).set_mesh(mesh,
is_gamma_center=True)``; quorvel: ``quorvel.gruneisen(*models, mesh=mesh)``; both
on one point per star of the point group, from models already built.

Each measurement runs in its own subprocess with OMP_NUM_THREADS,
OPENBLAS_NUM_THREADS and MKL_NUM_THREADS set to the thread count (and quorvel's
``threads=``); the two programs alternate round after round, each reporting the
shortest of three calls after a warm-up. The table gives the median over rounds
and the ratio phonopy/quorvel (above 1: quorvel is faster).

Run: python benchmarks/bench_gruneisen.py [--mesh 24] [--rounds 3] [--threads 1 15]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def _child(program: str, mesh: int, threads: int) -> None:
    import warnings

    warnings.simplefilter("ignore")
    sys.path.insert(0, str(HERE.parent / "tests"))
    import make_gruneisen_reference as make

    phs = make.phonopy_models("NaCl", True)
    if program == "phonopy":
        from phonopy import PhonopyGruneisen

        def run() -> None:
            PhonopyGruneisen(phs[1], phs[2], phs[0]).set_mesh([mesh] * 3, is_gamma_center=True)
    else:
        import quorvel

        models = [quorvel.ForceConstants.from_phonopy(p) for p in phs]

        def run() -> None:
            quorvel.gruneisen(*models, mesh=(mesh,) * 3, threads=threads)
    run()
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - t0)
    print(json.dumps({"seconds": best}))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mesh", type=int, default=24)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, os.cpu_count() or 1])
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        _child(args.child[0], int(args.child[1]), int(args.child[2]))
        return
    sys.path.insert(0, str(HERE))
    from _machine import machine_line

    print(machine_line())
    print(f"NaCl (dipole correction), {args.mesh}^3 mesh, one point per star")
    print(f"{'threads':>7} {'phonopy (s)':>12} {'quorvel (s)':>12} {'ratio':>7}")
    for threads in args.threads:
        env = dict(os.environ, **{k: str(threads) for k in (
            "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")})
        times: dict[str, list[float]] = {"phonopy": [], "quorvel": []}
        for _ in range(args.rounds):
            for program in times:
                out = subprocess.run(
                    [sys.executable, __file__, "--child", program, str(args.mesh), str(threads)],
                    env=env, check=True, capture_output=True, text=True).stdout
                times[program].append(json.loads(out.splitlines()[-1])["seconds"])
        p, q = (statistics.median(times[k]) for k in ("phonopy", "quorvel"))
        print(f"{threads:7d} {p:12.3f} {q:12.3f} {p / q:7.1f}")


if __name__ == "__main__":
    main()
