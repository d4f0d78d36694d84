"""Cost of the symmetric tetrahedron DOS: phonons at one point per star, then every
tetrahedron of the whole mesh (the stars' frequencies read through a row map), beside
the star-weighted sum it replaced (24 tetrahedra around each representative) and the
phonons themselves; and how far the star-weighted sum is from the whole mesh.

    python benchmarks/bench_tetrahedron_symmetry.py [--threads N] [--factor K]

Cases: the bundled NaCl on 24³ and a 6-atom rutile-like tetragonal spring model
(P4₂/mnm) on 16³. Times are the best of three, side by side in one run.
"""

from __future__ import annotations

import argparse
import itertools
import time

import numpy as np

import quorvel
from quorvel import _quorvel
from quorvel.properties import tetrahedron
from quorvel.sampling import mesh_symmetry
from quorvel.sampling.mesh import QMesh


def rutile_springs():
    a, c, u = 4.6, 2.96, 0.305
    frac = np.array([[0, 0, 0], [0.5, 0.5, 0.5], [u, u, 0], [-u, -u, 0],
                     [0.5 + u, 0.5 - u, 0.5], [0.5 - u, 0.5 + u, 0.5]]) % 1.0
    cell = np.diag([a, a, c])
    masses = [47.867, 47.867] + [15.999] * 4
    n, reps = len(frac), 3
    origins = np.array(list(itertools.product(range(reps), repeat=3)))
    fc = np.zeros((len(origins), 3 * n, 3 * n))
    for shift in itertools.product(range(-1, 2), repeat=3):
        cidx = int(np.flatnonzero((origins == np.mod(shift, reps)).all(axis=1))[0])
        for i, j in itertools.product(range(n), repeat=2):
            r = (frac[j] + np.array(shift) - frac[i]) @ cell
            d = np.linalg.norm(r)
            if 0.0 < d <= 3.0:
                fc[cidx, 3 * i:3 * i + 3, 3 * j:3 * j + 3] -= (
                    20.0 * np.exp(-d) * np.outer(r, r) / d**2)
    return quorvel.ForceConstants(quorvel.Crystal(cell, frac, masses), np.diag([reps] * 3),
                                  fc, origins, asr=True)


def best(func, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = func()
        times.append(time.perf_counter() - t0)
    return min(times), out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--threads", type=int, default=None)
    ap.add_argument("--factor", type=int, default=1, help="meshes this many times finer")
    args = ap.parse_args()
    th, k = args.threads, args.factor
    cases = [("NaCl", quorvel.load(quorvel.example_path("NaCl")), (24 * k,) * 3),
             ("rutile-like springs", rutile_springs(), (16 * k,) * 3)]
    for name, model, mesh in cases:
        qmesh = QMesh(mesh)
        t_reduce, (ir, counts, star) = best(
            lambda: mesh_symmetry._reduce(model.crystal, mesh, (0.0, 0.0, 0.0)))
        t_ph, modes = best(lambda: model.phonons(qmesh.points(ir), eigenvectors=False,
                                                 threads=th))
        f = modes.frequencies
        points = tetrahedron.default_points(f)
        t_whole, new = best(lambda: tetrahedron.tetrahedron_dos(f, model.crystal.cell, mesh,
                                                                points, rows=star, threads=th))
        tetra = tetrahedron.cell_tetrahedra(model.crystal.cell, mesh).astype(np.int64)

        def star_weighted():
            out = np.empty(len(points))
            _quorvel.tetrahedron_dos(f, star, np.array(mesh, dtype=np.int64), tetra, points,
                                     None, ir, counts.astype(float), out,
                                     th or quorvel.core.checks.default_threads())
            return out / (6.0 * qmesh.n_points)

        t_old, old = best(star_weighted)
        keep, _ = tetrahedron.pair_rows(qmesh)
        t_pairs, _ = best(lambda: model.phonons(qmesh.points(keep), eigenvectors=False,
                                                threads=th))
        full = tetrahedron.mesh_dos(model, mesh, points, symmetry=False, threads=th)["dos"]
        print(f"{name}, mesh {'x'.join(map(str, mesh))}: {len(ir)} stars of "
              f"{qmesh.n_points} points, {f.shape[1]} bands")
        print(f"  phonons at the stars      {t_ph * 1e3:9.1f} ms")
        print(f"  phonons at one of q, -q   {t_pairs * 1e3:9.1f} ms")
        print(f"  star reduction            {t_reduce * 1e3:9.1f} ms")
        print(f"  whole-mesh tetrahedra     {t_whole * 1e3:9.1f} ms  "
              f"({t_whole / t_ph:.2f} x the phonons)")
        print(f"  star-weighted (before)    {t_old * 1e3:9.1f} ms  "
              f"({t_old / t_ph:.2f} x the phonons)")
        print(f"  max |DOS - whole mesh| / max: now {np.abs(new - full).max() / full.max():.1e},"
              f" star-weighted {np.abs(old - full).max() / full.max():.1e}")


if __name__ == "__main__":
    main()
