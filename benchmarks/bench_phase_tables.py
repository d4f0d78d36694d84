"""What the phase tables built with the model save per call of the extension.

The model carries ``_phase_index`` and ``_phase_lattice`` (the distinct lattice
vectors of its images); without them every call of ``calculate_phonons`` finds
those vectors itself. This measures, side by side in one run, calls with the
model's tables against the same calls on a view without them, for the bundled
NaCl (2 atoms) and the 54-atom NaCl cell of ``_large_cells.py``, with 1, 100
and 20,000 q-points (1,000 for 54 atoms) on 1 and all threads. Each figure is
the median of interleaved repeats; the ratio is with/without.

Run: python benchmarks/bench_phase_tables.py [--quick]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
import types

import numpy as np

import quorvel
from quorvel import _quorvel
from quorvel import phonons as ph

sys.path.insert(0, os.path.dirname(__file__))
from _large_cells import expanded_phonopy  # noqa: E402


def call_arguments(model: quorvel.ForceConstants, q: np.ndarray, threads: int) -> list:
    """The arguments that ``model.phonons`` hands the extension for these q-points."""
    captured: dict[str, tuple] = {}

    class Recorder:
        @staticmethod
        def calculate_phonons(*args):
            captured["args"] = args
            return _quorvel.calculate_phonons(*args)

    original = ph._module
    ph._module = lambda: Recorder
    try:
        model.phonons(q, threads=threads)
    finally:
        ph._module = original
    return list(captured["args"])


def median_times(args: list, objects: dict, repeats: int, inner: int) -> dict[str, float]:
    times: dict[str, list[float]] = {k: [] for k in objects}
    for _ in range(repeats):
        for name, obj in objects.items():
            args[0] = obj
            start = time.perf_counter()
            for _ in range(inner):
                _quorvel.calculate_phonons(*args)
            times[name].append((time.perf_counter() - start) / inner)
    return {k: statistics.median(v) for k, v in times.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats, for a smoke run")
    opts = parser.parse_args()
    repeats = 3 if opts.quick else 11
    cache = os.path.join(tempfile.gettempdir(), "quorvel-bench-nacl54.npz")
    # (model, [(q-points per call, calls per timing), ...])
    models = {
        "NaCl, 2 atoms": (quorvel.load(quorvel.example_path("NaCl")),
                          [(1, 2000), (100, 20), (20000, 1)]),
        "NaCl, 54 atoms": (quorvel.ForceConstants.from_phonopy(expanded_phonopy(54, cache)),
                           [(1, 20), (100, 1), (1000, 1)]),
    }
    rng = np.random.default_rng(0)
    all_threads = len(os.sched_getaffinity(0))
    print(f"{'model':15s} {'n_q':>6s} {'threads':>7s} {'with':>11s} {'without':>11s} "
          f"{'ratio':>6s}")
    for name, (model, calls) in models.items():
        for n_q, inner in calls:
            for threads in sorted({1, all_threads}):
                args = call_arguments(model, rng.uniform(-0.5, 0.5, (n_q, 3)), threads)
                view = args[0]
                plain = types.SimpleNamespace(**{k: v for k, v in vars(view).items()
                                                 if k not in ("_phase_index", "_phase_lattice")})
                t = median_times(args, {"with": view, "without": plain}, repeats, inner)
                print(f"{name:15s} {n_q:6d} {threads:7d} {t['with'] * 1e6:9.1f}us "
                      f"{t['without'] * 1e6:9.1f}us {t['with'] / t['without']:6.3f}")


if __name__ == "__main__":
    main()
