"""quorvel's phonons() against phonopy's run_qpoints and the diagonalisation floor.

Measured in one run on this machine, on the same force constants and the same
random q-points:

* time(quorvel) / time(phonopy) at one thread and at all threads;
* time(quorvel, one thread) / time(the floor): numpy.linalg.eigh (eigvalsh for
  frequencies only) on the stack of the same dynamical matrices, one BLAS
  thread;
* the speed-up of each program from one thread to all;
* the peak resident memory each call adds, against the size of its outputs;
* the largest difference between the two programs' frequencies (THz).

Cases: NaCl with and without the dipole correction and Si (bundled data), and
NaCl with a 16- and a 54-atom cell taken as the primitive cell, with the
correction (benchmarks/_large_cells.py). Modes: frequencies only, with
eigenvectors, and with eigenvectors and group velocities.

Every measurement runs in its own subprocess, with OMP_NUM_THREADS,
OPENBLAS_NUM_THREADS, MKL_NUM_THREADS and RAYON_NUM_THREADS set to the thread
count before NumPy is imported (and threadpoolctl limits as well), so that
both programs and their BLAS get the same threads; peak memory comes from
resource.getrusage in that subprocess. The default run is sized for about ten
minutes on two cores.

Needs phonopy (pip install ".[bench]"). Run:
    python benchmarks/compare_phonopy.py [--quick] [--threads N] [--json FILE]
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
MODES = ("freqs", "evecs", "gv")
MODE_LABEL = {"freqs": "freqs", "evecs": "+evecs", "gv": "+evecs+gv"}
SEED = 20261218

# case -> (label, q-point counts of the default run, of --quick)
CASES = {
    "NaCl+dd": ("NaCl 2 at. +dipole", (10_000, 100_000), (2_000,)),
    "NaCl": ("NaCl 2 at.", (10_000, 100_000), (2_000,)),
    "Si": ("Si 2 at.", (10_000, 100_000), (2_000,)),
    "NaCl16+dd": ("NaCl 16 at. +dipole", (500, 2_000), (100,)),
    "NaCl54+dd": ("NaCl 54 at. +dipole", (50, 200), (20,)),
    "NaCl54": ("NaCl 54 at.", (200,), (20,)),
}
# Group velocities cost phonopy ~10x its frequencies (a Python loop over
# q-points): the largest count of each case is left out for them.
GV_SKIP_LARGEST = True


# ---------------------------------------------------------------------------
# Worker side: one measurement per process.

def _rss_now() -> int:
    """Resident set size of this process now, bytes."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _peak_rss() -> int:
    """Peak resident set size of this process (getrusage), bytes."""
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def _reset_hwm() -> bool:
    """Restart the kernel's resident high-water mark (VmHWM) from the current size."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _hwm() -> int:
    """VmHWM of this process, bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def _load(case: str, program: str, cache_dir: str):
    """The model of `case` for `program` ('quorvel' or 'phonopy'), and whether it is polar."""
    import quorvel

    dipole = case.endswith("+dd")
    base = case[:-3] if dipole else case
    if base in ("NaCl", "Si"):
        path = str(quorvel.example_path(base))
        if program == "quorvel":
            return quorvel.load(path), dipole
        import phonopy

        return phonopy.load(path, is_nac=dipole), dipole
    sys.path.insert(0, str(HERE))
    from _large_cells import expanded_phonopy

    n_atoms = int(base[4:])
    ph = expanded_phonopy(n_atoms, Path(cache_dir) / f"nacl{n_atoms}.npz")
    if not dipole:
        ph.nac_params = None
    if program == "quorvel":
        return quorvel.ForceConstants.from_phonopy(ph), dipole
    return ph, dipole


def _qpoints(n_q: int):
    import numpy as np

    return np.random.default_rng(SEED).uniform(-0.5, 0.5, (n_q, 3))


def worker(task: dict) -> dict:
    import gc
    from concurrent.futures import ThreadPoolExecutor

    import numpy as np
    import scipy.linalg.cython_lapack  # noqa: F401  (load SciPy's BLAS so that it is limited too)
    from threadpoolctl import threadpool_limits

    program, case, mode, n_q, threads = (task[k] for k in
                                         ("program", "case", "mode", "n_q", "threads"))
    model, dipole = _load(case, "quorvel" if program == "quorvel" else "phonopy",
                          task["cache_dir"])
    q = _qpoints(n_q)
    q_warm = q[:max(1, min(64, n_q // 10))]
    evecs = mode in ("evecs", "gv")
    gv = mode == "gv"
    info: dict = {}

    if program == "quorvel":
        def call():
            return model.phonons(q, eigenvectors=evecs, group_velocities=gv, dipole=dipole,
                                 threads=threads).frequencies

        def warm():
            model.phonons(q_warm, eigenvectors=evecs, group_velocities=gv, dipole=dipole,
                          threads=threads)
    elif program == "phonopy":
        try:
            import phonors

            info["rayon_threads"] = int(phonors.rayon_max_threads())
        except (ImportError, AttributeError):
            pass
        info["lang"] = getattr(model, "lang", "?")

        def call():
            with threadpool_limits(limits=threads):
                model.run_qpoints(q, with_eigenvectors=evecs, with_group_velocities=gv)
            return model.qpoints.frequencies

        def warm():
            with threadpool_limits(limits=threads):
                model.run_qpoints(q_warm, with_eigenvectors=evecs, with_group_velocities=gv)
    else:  # the floor: the diagonalisation alone on phonopy's dynamical matrices
        from phonopy.harmonic.dynamical_matrix import get_dynamical_matrices_at_qpoints

        # The matrices are built once per case and q-point count (phonopy takes
        # longer to build them than to diagonalise them) and shared on disk.
        cached = Path(task["cache_dir"]) / f"dynmat-{case}-{n_q}.npy"
        if cached.exists():
            mats = np.load(cached)
        else:
            mats = get_dynamical_matrices_at_qpoints(model.dynamical_matrix, q)
            np.save(cached, mats)
        solve = np.linalg.eigh if evecs else np.linalg.eigvalsh
        # With several threads: one share of the stack per Python thread (NumPy
        # releases the GIL), one BLAS thread each, to see how the solver scales.
        chunks = np.array_split(mats, threads)
        pool = ThreadPoolExecutor(threads) if threads > 1 else None

        def call():
            with threadpool_limits(limits=1):
                if pool is None:
                    solve(mats)
                else:
                    list(pool.map(solve, chunks))

        def warm():
            with threadpool_limits(limits=1):
                solve(mats[:len(q_warm)])

    warm()
    gc.collect()
    base = _rss_now()
    peak_before = _peak_rss()
    reset = _reset_hwm()
    times = []
    freqs = None
    peak = 0
    budget = float(task.get("repeat_budget", 1.0))
    while True:
        start = time.perf_counter()
        freqs = call()
        times.append(time.perf_counter() - start)
        if len(times) == 1:  # the first call alone: no earlier output is alive
            peak = _peak_rss()
            hwm = _hwm() if reset else 0
        if len(times) >= 3 or sum(times) > budget:
            break
        freqs = None
        gc.collect()
    if task.get("save") and freqs is not None:
        np.save(task["save"], np.asarray(freqs))
    # getrusage's peak cannot be restarted, so it measures the call only when the
    # call sets a new peak; the restarted VmHWM measures it in every case.
    added_rusage = peak - base if peak > peak_before else None
    added = hwm - base if reset else added_rusage
    return dict(info, time=min(times), repeats=len(times), rss_base=base, peak=peak,
                added=added, added_rusage=added_rusage)


# ---------------------------------------------------------------------------
# Driver side.

def run_task(task: dict) -> dict:
    env = dict(os.environ)
    n = str(1 if task["program"] == "floor" else task["threads"])  # the floor: 1 per thread
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                "RAYON_NUM_THREADS"):
        env[var] = n
    # A fixed mmap threshold: glibc then returns every freed large array to the
    # system at once, so that the warm-up's arrays do not pad the baseline.
    env["MALLOC_MMAP_THRESHOLD_"] = "131072"
    proc = subprocess.run([sys.executable, __file__, "--worker", json.dumps(task)], env=env,
                          capture_output=True, text=True, check=False)
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("{")]
    if proc.returncode != 0 or not lines:
        raise RuntimeError(f"measurement {task} failed:\n{proc.stderr[-3000:]}")
    return json.loads(lines[-1])


def output_bytes(n_atoms: int, n_q: int, mode: str) -> int:
    """Bytes of the arrays phonons() returns (q-points, frequencies, eigenvectors, velocities)."""
    n3 = 3 * n_atoms
    size = n_q * 3 * 8 + n_q * n3 * 8
    if mode in ("evecs", "gv"):
        size += n_q * n3 * n3 * 16
    if mode == "gv":
        size += n_q * n3 * 3 * 8
    return size


def fold_check(cache_dir: str) -> str:
    """The 16-atom polar model against the 2-atom one folded (both programs), THz."""
    code = f"""
import sys, numpy as np, phonopy, quorvel
sys.path.insert(0, {str(HERE)!r})
from _large_cells import expanded_phonopy
small_p = phonopy.load(str(quorvel.example_path("NaCl")), is_nac=True)
small_q = quorvel.load(quorvel.example_path("NaCl"))
big_p = expanded_phonopy(16, {str(Path(cache_dir) / "nacl16.npz")!r})
big_q = quorvel.ForceConstants.from_phonopy(big_p)
g = np.stack(np.meshgrid(*[np.arange(2)] * 3, indexing="ij"), -1).reshape(-1, 3)
to_small = np.linalg.inv(big_p.primitive.cell).T @ small_p.primitive.cell.T
dq = dp = 0.0
for qb in np.random.default_rng(1).uniform(-0.5, 0.5, (4, 3)):
    qs = (qb + g) @ to_small
    small_p.run_qpoints(qs)
    big_p.run_qpoints([qb])
    fs_p = np.sort(small_p.qpoints.frequencies.ravel())
    fs_q = np.sort(small_q.phonons(qs, eigenvectors=False).frequencies.ravel())
    dp = max(dp, np.abs(np.sort(big_p.qpoints.frequencies.ravel()) - fs_p).max())
    dq = max(dq, np.abs(np.sort(big_q.phonons(qb, eigenvectors=False).frequencies.ravel())
                        - fs_q).max())
print(f"{{dq:.1e}} {{dp:.1e}}")
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=False)
    if proc.returncode != 0:
        return f"fold check failed: {proc.stderr[-500:]}"
    dq, dp = proc.stdout.split()
    return (f"16-atom polar model against the 2-atom model at the folded q-points (4 random "
            f"q, max |Δν|): quorvel {dq} THz, phonopy {dp} THz.")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="few q-points: a smoke run")
    parser.add_argument("--threads", type=int, default=None,
                        help="the 'all threads' count (default: the cores this process may use)")
    parser.add_argument("--cases", default=",".join(CASES),
                        help=f"comma-separated subset of {','.join(CASES)}")
    parser.add_argument("--json", default=None, help="also write the raw measurements here")
    parser.add_argument("--worker", default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker is not None:
        print(json.dumps(worker(json.loads(args.worker))))
        return

    from importlib.metadata import PackageNotFoundError, version

    try:
        phonopy_version = version("phonopy")
    except PackageNotFoundError:
        sys.exit("phonopy is needed: pip install '.[bench]'")
    # The driver stays small: a child inherits its peak RSS across exec.
    import numpy as np

    cores = len(os.sched_getaffinity(0))
    n_all = args.threads or cores
    thread_counts = (1, n_all) if n_all > 1 else (1,)
    cases = [c for c in args.cases.split(",") if c]
    unknown = set(cases) - set(CASES)
    if unknown:
        sys.exit(f"unknown cases: {sorted(unknown)}")
    started = time.perf_counter()
    n_atoms_of = {"NaCl": 2, "Si": 2, "NaCl16": 16, "NaCl54": 54}
    rows = []
    raw = []
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-") as tmp:
        # Build the large models once, in a child; every worker then reads the cache.
        for case in cases:
            if case.startswith("NaCl") and case[4:6].isdigit():
                n = int(case[4:6])
                code = (f"import sys; sys.path.insert(0, {str(HERE)!r}); from _large_cells "
                        f"import expanded_phonopy; expanded_phonopy({n}, "
                        f"{str(Path(tmp) / f'nacl{n}.npz')!r})")
                subprocess.run([sys.executable, "-c", code], check=True)
        for case in cases:
            label, counts, quick_counts = CASES[case]
            counts = quick_counts if args.quick else counts
            n_atoms = n_atoms_of[case.removesuffix("+dd")]
            for n_q in counts:
                for mode in MODES:
                    if (mode == "gv" and GV_SKIP_LARGEST and len(counts) > 1
                            and n_q == max(counts)):
                        continue
                    res: dict = {}
                    for program in ("floor", "quorvel", "phonopy"):
                        if program == "floor" and mode == "gv" and rows and \
                                rows[-1]["mode"] == "evecs" and rows[-1]["n_q"] == n_q:
                            # the same eigh on the same matrices as for +evecs
                            for threads in thread_counts:
                                res[("floor", threads)] = rows[-1]["res"][("floor", threads)]
                            continue
                        for threads in thread_counts:
                            save = str(Path(tmp) / f"{program}-{threads}.npy")
                            task = dict(program=program, case=case, mode=mode, n_q=n_q,
                                        threads=threads, cache_dir=tmp,
                                        save=save if program != "floor" else None)
                            print(f"[{time.perf_counter() - started:6.1f} s] {program:8s} "
                                  f"{label} {MODE_LABEL[mode]} {n_q} q, {threads} thr",
                                  file=sys.stderr, flush=True)
                            out = run_task(task)
                            res[(program, threads)] = out
                            raw.append(dict(task, **out))
                    diff = 0.0
                    for threads in thread_counts:
                        fq = np.load(Path(tmp) / f"quorvel-{threads}.npy")
                        fp = np.load(Path(tmp) / f"phonopy-{threads}.npy")
                        diff = max(diff, float(np.abs(fq - fp).max()))
                    rows.append(dict(case=case, label=label, mode=mode, n_q=n_q, res=res,
                                     diff=diff, out=output_bytes(n_atoms, n_q, mode)))
        fold = fold_check(tmp) if "NaCl16+dd" in cases else None
    elapsed = time.perf_counter() - started

    if args.json:
        Path(args.json).write_text(json.dumps(raw, indent=1))
    print_table(rows, thread_counts, cores, elapsed, args, fold, phonopy_version)


def print_table(rows, thread_counts, cores, elapsed, args, fold, phonopy_version) -> None:
    import numpy as np
    import threadpoolctl

    n_all = thread_counts[-1]
    mb = 1024 ** 2
    lines = []
    lines.append(f"Machine: {cores} cores available to this process; 'all threads' = {n_all}. "
                 f"phonopy {phonopy_version} (backend: "
                 f"{rows[0]['res'][('phonopy', 1)].get('lang', '?')}), NumPy {np.__version__}, "
                 f"threadpoolctl {threadpoolctl.__version__}.")
    lines.append("")
    head = ["case", "mode", "q-points", "floor µs/q", "quorvel µs/q (1)", "phonopy µs/q (1)",
            "q/p (1)", f"q/p ({n_all})", "floor/p (1)", "q/floor (1)", f"speed-up q ({n_all})",
            f"speed-up p ({n_all})", f"speed-up floor ({n_all})", "out MB", "mem q MB (1/all)",
            "mem p MB (1/all)", "max |Δν| THz"]
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "|".join("---" for _ in head) + "|")
    for r in rows:
        res, n_q = r["res"], r["n_q"]
        t_f = res[("floor", 1)]["time"]
        t_q1 = res[("quorvel", 1)]["time"]
        t_p1 = res[("phonopy", 1)]["time"]
        t_qn = res[("quorvel", n_all)]["time"]
        t_pn = res[("phonopy", n_all)]["time"]
        mem_q = "/".join(f"{res[('quorvel', t)]['added'] / mb:.1f}" for t in thread_counts)
        mem_p = "/".join(f"{res[('phonopy', t)]['added'] / mb:.1f}" for t in thread_counts)
        t_fn = res[("floor", n_all)]["time"]
        cells = [r["label"], MODE_LABEL[r["mode"]], f"{n_q:,}", f"{t_f / n_q * 1e6:.2f}",
                 f"{t_q1 / n_q * 1e6:.2f}", f"{t_p1 / n_q * 1e6:.2f}", f"{t_q1 / t_p1:.2f}",
                 f"{t_qn / t_pn:.2f}", f"{t_f / t_p1:.2f}", f"{t_q1 / t_f:.2f}",
                 f"{t_q1 / t_qn:.2f}", f"{t_p1 / t_pn:.2f}", f"{t_f / t_fn:.2f}",
                 f"{r['out'] / mb:.1f}", mem_q, mem_p, f"{r['diff']:.1e}"]
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("")
    lines.append("floor: numpy.linalg.eigvalsh (freqs) or eigh (the other modes) on the stack "
                 "of phonopy's dynamical matrices at the same q-points, one BLAS thread "
                 "(with more threads: one share of the stack per Python thread). "
                 "q/p: time ratio quorvel/phonopy at equal threads (below 1: quorvel faster); "
                 "floor/p: the ratio quorvel would reach if it cost only the floor. "
                 "mem: peak resident memory the call adds over the process before it "
                 "(1 thread / all threads), in the measuring subprocess: the kernel's "
                 "high-water mark restarted just before the call (getrusage's ru_maxrss "
                 "cannot be restarted; it agrees whenever the call sets the process's peak). "
                 "out: the arrays phonons() returns.")
    if not args.quick:
        lines.append("q-points: 10^4 and 10^5 for the 2-atom cells; fewer for the larger "
                     "cells (500/2,000 at 16 atoms, 50/200 and 200 at 54), to keep the run "
                     "within about ten minutes on two cores. Group velocities (+gv) only at "
                     "the smaller count of each case: phonopy's cost ~10x its frequencies'.")
    if fold:
        lines.append(fold)
    lines.append("")
    cmd = "python benchmarks/compare_phonopy.py" + (" --quick" if args.quick else "")
    if args.threads:
        cmd += f" --threads {args.threads}"
    lines.append(f"Whole run: {elapsed:.0f} s. Reproduce: `{cmd}`")
    from _machine import machine_line

    lines.append(machine_line())
    print("\n".join(lines))


if __name__ == "__main__":
    main()
