"""Peak memory of `quorvel qpoints` writing large tables, side by side in one run.

Each output format runs in its own process (peak RSS from getrusage of that
process): .npz holds the arrays as they are, so its peak is the floor that the
text formats are compared against. Ratios above 1 are the memory the CSV or
JSON text costs on top of the arrays.

    python benchmarks/bench_output_memory.py            # 50 000 q-points
    python benchmarks/bench_output_memory.py --n 5000   # quick
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

CHILD = """
import resource, sys
from quorvel import cli
code = cli.main(sys.argv[1:])
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
sys.exit(code)
"""


def peak_rss_mb(argv: list[str]) -> tuple[float, float]:
    start = time.perf_counter()
    res = subprocess.run([sys.executable, "-c", CHILD, *argv], capture_output=True,
                         text=True, check=True)
    return int(res.stdout.split()[-1]) / 1024, time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=50_000, help="number of q-points")
    parser.add_argument("--example", default="NaCl", choices=("NaCl", "Si"))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        qfile = os.path.join(tmp, "q.txt")
        rng = np.random.default_rng(1)
        np.savetxt(qfile, rng.random((args.n, 3)) - 0.5, fmt="%.10f")
        base = ["qpoints", "--example", args.example, "--qfile", qfile, "--eigenvectors",
                "--velocities", "--quiet"]
        rows = {}
        for suffix in ("npz", "csv", "json"):
            out = os.path.join(tmp, f"out.{suffix}")
            rss, secs = peak_rss_mb([*base, "-o", out])
            rows[suffix] = (rss, secs, os.path.getsize(out) / 2**20)
        floor = rows["npz"][0]
        print(f"{args.n} q-points of {args.example}, eigenvectors and velocities")
        print(f"{'format':>6} {'peak RSS MB':>12} {'/ npz':>6} {'file MB':>8} {'s':>6}")
        for suffix, (rss, secs, size) in rows.items():
            print(f"{suffix:>6} {rss:12.0f} {rss / floor:6.2f} {size:8.0f} {secs:6.1f}")


if __name__ == "__main__":
    main()
