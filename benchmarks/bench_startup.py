"""Start-up time of the command line and peak memory of a large ``quorvel qpoints`` run.

1. Wall time (median of ``--repeat`` runs, side by side in one run) of a bare
   ``python -c pass``, ``import quorvel``, ``quorvel --help`` and
   ``quorvel bands --help``, and which heavy libraries each of them loads.
2. Peak RSS of ``quorvel qpoints --eigenvectors -o FILE.npz`` on ``--n`` and
   ``--n``/4 random q-points, and how fast it grows with the size of the
   eigenvectors returned: the library fills one set of arrays that the
   writers stream, so about one MB per MB (two if the chunks were joined).

    python benchmarks/bench_startup.py
    python benchmarks/bench_startup.py --n 50000 --repeat 9
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HEAVY = ("numpy", "scipy", "yaml", "spglib", "seekpath", "matplotlib", "dask", "tqdm")

PROBE = """
import contextlib, io, sys
with contextlib.redirect_stdout(io.StringIO()):
{setup}
print(",".join(sorted({{m.split(".")[0] for m in sys.modules}} & set({heavy!r}))))
"""

CHILD = """
import resource, sys
from quorvel import cli
code = cli.main(sys.argv[1:])
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
sys.exit(code)
"""

CASES = {
    "python -c pass": "pass",
    "import quorvel": "import quorvel",
    "quorvel --help": "from quorvel.cli import main\nmain(['--help'])",
    "quorvel bands --help": "from quorvel.cli import main\nmain(['bands', '--help'])",
}


def wall(code: str) -> float:
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], capture_output=True, check=True)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--n", type=int, default=200_000, help="q-points of the memory run")
    args = parser.parse_args()

    times: dict[str, list[float]] = {name: [] for name in CASES}
    for _ in range(args.repeat):  # interleaved, so that load on the machine hits all alike
        for name, code in CASES.items():
            times[name].append(wall(code))
    print(f"{'case':24s} {'median s':>9s}  heavy libraries loaded")
    for name, code in CASES.items():
        indented = "\n".join("    " + line for line in code.splitlines())
        probe = PROBE.format(setup=indented, heavy=HEAVY)
        loaded = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                                check=True).stdout.strip().splitlines()[-1:] or [""]
        print(f"{name:24s} {statistics.median(times[name]):9.3f}  {loaded[0] or '-'}")

    import numpy as np

    with tempfile.TemporaryDirectory() as tmp:
        peaks = {}
        for n in (args.n // 4, args.n):
            qfile = os.path.join(tmp, f"q{n}.txt")
            np.savetxt(qfile, np.random.default_rng(0).random((n, 3)), fmt="%.6f")
            argv = ["qpoints", "--qfile", qfile, "--quiet", "--eigenvectors",
                    "-o", os.path.join(tmp, "out.npz")]
            res = subprocess.run([sys.executable, "-c", CHILD, *argv], capture_output=True,
                                 text=True, check=True)
            peaks[n] = int(res.stdout.split()[-1]) / 1024
        evecs_mb = {n: n * 36 * 16 / 2**20 for n in peaks}  # NaCl: 3N = 6
        lo, hi = sorted(peaks)
        slope = (peaks[hi] - peaks[lo]) / (evecs_mb[hi] - evecs_mb[lo])
        print()
        for n in (lo, hi):
            print(f"qpoints --eigenvectors, {n:8d} q-points (NaCl): peak RSS {peaks[n]:6.0f} MB, "
                  f"eigenvectors {evecs_mb[n]:5.0f} MB")
        print(f"peak RSS grows by {slope:.2f} MB per MB of eigenvectors")


if __name__ == "__main__":
    main()
