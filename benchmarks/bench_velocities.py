"""The cost of group velocities, and of averaging them over the little group of q.

Prints, measured side by side in one run on this machine, for the bundled
examples on a Γ-centred mesh (with q/−q pairing; many of its points lie on
symmetry elements, where modes are degenerate) and at random q-points:
frequencies alone, with velocities averaged (the default) and unaveraged, as
times and as ratios to the unaveraged velocities.

Run: python benchmarks/bench_velocities.py [--mesh 40] [--threads N]
"""

from __future__ import annotations

import argparse

import numpy as np
from bench_model import best_of  # the same timing: shortest of several runs

import quorvel
from quorvel import dos


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mesh", type=int, default=40)
    parser.add_argument("--threads", type=int, default=None)
    args = parser.parse_args()
    mesh, _ = dos.monkhorst_pack((args.mesh,) * 3)
    rand = np.random.default_rng(0).uniform(-0.5, 0.5, (len(mesh), 3))
    print(f"{'case':28s} {'freqs s':>9s} {'averaged s':>11s} {'plain s':>9s} "
          f"{'averaged/plain':>15s}")
    for name in ("NaCl", "Si"):
        model = quorvel.load(quorvel.example_path(name))
        for label, q in (("mesh", mesh), ("random", rand)):
            def run(q=q, **kw):
                return model.phonons(q, eigenvectors=False, threads=args.threads, **kw)

            t_f = best_of(lambda: run(), 5)
            t_on = best_of(lambda: run(group_velocities=True), 5)
            t_off = best_of(lambda: run(group_velocities=True, symmetrize_velocities=False), 5)
            case = f"{name} {label} {len(q)} q"
            print(f"{case:28s} {t_f:9.4f} {t_on:11.4f} {t_off:9.4f} {t_on / t_off:15.2f}")


if __name__ == "__main__":
    main()
