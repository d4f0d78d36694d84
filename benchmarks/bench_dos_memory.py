"""Peak memory of a projected tetrahedron DOS on a large mesh: the chunked run (each
chunk's per-atom weights |e|² kept, its eigenvectors dropped; the q/-q half read through
a row map) beside the former one (every eigenvector of the half mesh at once, weights
and frequencies copied to the whole mesh), each in its own process, side by side.

    python benchmarks/bench_dos_memory.py [--mesh 40 40 40] [--model rutile|NaCl]

Peak resident memory from ``resource.getrusage`` (ru_maxrss) of each child; the same
figure as ``/usr/bin/time -v``'s "Maximum resident set size".
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
sys.path.insert(0, {bench!r})
import numpy as np
import quorvel
from quorvel.properties import tetrahedron
from quorvel.properties.projected import mode_projections
from quorvel.sampling.mesh import QMesh
from bench_tetrahedron_symmetry import rutile_springs

model = rutile_springs() if {model!r} == "rutile" else quorvel.load(quorvel.example_path("NaCl"))
mesh = tuple({mesh!r})
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
if {how!r} == "chunked":
    r = tetrahedron.mesh_dos(model, mesh, projected=True)
    pdos = r["projected_dos"]
else:
    qmesh = QMesh(mesh)
    keep, row = tetrahedron.pair_rows(qmesh)
    modes = model.phonons(qmesh.points(keep), eigenvectors=True)
    freqs = modes.frequencies[row]
    proj = mode_projections(modes.frequencies, modes.eigenvectors)[row]
    pts = tetrahedron.default_points(freqs)
    pdos = tetrahedron.tetrahedron_dos(freqs, model.crystal.cell, mesh, pts, projections=proj)
print(json.dumps({{"seconds": time.perf_counter() - t0, "base_kib": base,
                  "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                  "sum": float(pdos.sum())}}))
"""


def run(how: str, mesh: list[int], model: str) -> dict:
    code = CHILD.format(bench=os.path.dirname(os.path.abspath(__file__)), model=model,
                        mesh=mesh, how=how)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mesh", type=int, nargs=3, default=[40, 40, 40])
    ap.add_argument("--model", choices=("rutile", "NaCl"), default="rutile")
    args = ap.parse_args()
    print(f"projected tetrahedron DOS, {args.model}, mesh {' x '.join(map(str, args.mesh))}")
    results = {how: run(how, args.mesh, args.model) for how in ("former", "chunked")}
    for how, r in results.items():
        print(f"  {how:8s} peak RSS {r['peak_kib'] / 1024:8.0f} MiB "
              f"(at start {r['base_kib'] / 1024:.0f} MiB), {r['seconds']:.2f} s")
    f, c = results["former"], results["chunked"]
    print(f"  chunked / former peak: {c['peak_kib'] / f['peak_kib']:.2f}; "
          f"same DOS sum: {abs(c['sum'] - f['sum']) <= 1e-9 * abs(f['sum'])}")


if __name__ == "__main__":
    main()
