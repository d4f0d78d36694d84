"""quorvel's package layer against phonopy on the bundled examples.

Prints, measured side by side in one run on this machine:

1. model loading: quorvel.load against phonopy.load on the same YAML file;
2. phonons at random q-points (frequencies, then frequencies and
   eigenvectors), quorvel against phonopy's run_qpoints, with and without the
   dipole correction, as time ratios;
3. the largest frequency difference between the two, as a sanity check.

phonopy is optional (pip install phonopy); without it only quorvel's own
times are printed.

Run: python benchmarks/bench_model.py [--n-q 20000] [--threads N]
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import quorvel


def best_of(fn, repeat: int = 3) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n-q", type=int, default=20000)
    parser.add_argument("--threads", type=int, default=None)
    args = parser.parse_args()
    try:
        import phonopy
    except ImportError:
        phonopy = None
        print("phonopy not installed: quorvel times only")

    q = np.random.default_rng(0).uniform(-0.5, 0.5, (args.n_q, 3))
    print(f"{'case':34s} {'quorvel s':>10s} {'phonopy s':>10s} {'ratio':>7s} {'max |Δν| THz':>13s}")
    for name in ("NaCl", "Si"):
        path = quorvel.example_path(name)
        t_q = best_of(lambda path=path: quorvel.load(path))
        t_p = best_of(lambda path=path: phonopy.load(str(path))) if phonopy else float("nan")
        print(f"{name + ' load':34s} {t_q:10.4f} {t_p:10.4f} {t_q / t_p:7.2f}")
        model = quorvel.load(path)
        ph = phonopy.load(str(path)) if phonopy else None
        cases = [(False, False), (False, True)]
        if model.has_dipole:
            cases += [(True, False), (True, True)]
        for dipole, evecs in cases:
            label = f"{name} {args.n_q} q" + (" +dipole" if dipole else "") + \
                (" +evecs" if evecs else "")

            def run_q(model=model, dipole=dipole, evecs=evecs):
                return model.phonons(q, dipole=dipole, eigenvectors=evecs, threads=args.threads)

            t_q = best_of(run_q)
            diff, t_p = float("nan"), float("nan")
            if ph is not None:
                ph_case = phonopy.load(str(path), is_nac=dipole)

                def run_p(ph_case=ph_case, evecs=evecs):
                    ph_case.run_qpoints(q, with_eigenvectors=evecs)

                t_p = best_of(run_p)
                diff = np.abs(ph_case.qpoints.frequencies - run_q().frequencies).max()
            print(f"{label:34s} {t_q:10.4f} {t_p:10.4f} {t_q / t_p:7.2f} {diff:13.2e}")


if __name__ == "__main__":
    main()
