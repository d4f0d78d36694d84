"""Force constants fitted from a type-1 displacement dataset: quorvel against phonopy,
side by side in one run.

The crystal: rocksalt NaCl (a = 5.69 Å) with central springs between nearest
(Na–Cl) and next-nearest (Na–Na, Cl–Cl) neighbours, in conventional supercells
2 x 2 x 2 ... 5 x 5 x 5 (64, 216, 512, 1000 atoms) of the fcc primitive cell;
phonopy's ``generate_displacements()`` (one displaced atom per supercell: Na
and Cl along x), forces F = −Φ u from the springs plus a seeded noise of
1e-4 eV/Å. The dataset is made once per size, before any measurement.

What is timed (each program in its own subprocess, data read before the clock,
programs interleaved repeat by repeat, best of N):

* ``phonopy``: what ``phonopy.load`` does with ``phonopy_disp.yaml`` +
  ``FORCE_SETS`` after parsing them: ``Phonopy(unitcell, supercell_matrix,
  primitive_matrix="F")`` (supercell, primitive cell, symmetry search), the
  dataset set, ``produce_force_constants(calculate_full_force_constants=False)``
  (the traditional fit, compact) and ``symmetrize_force_constants
  (use_symfc_projector=True)`` (phonopy 4.13's default symmetrisation in
  ``load``);
* ``phonopy-trad``: the same with phonopy's successive symmetrisation
  (translation, then permutation; ``load(..., fc_calculator="traditional")``);
* ``quorvel``: ``fit_force_constants(prim, sc, dataset)`` on the same arrays
  (its symmetry search included);
* ``phonopy-symfc`` / ``quorvel-symfc``: ``produce_force_constants(
  fc_calculator="symfc")`` after the same ``Phonopy(...)`` / ``fit_force_constants(
  ..., method="symfc")``, at the sizes up to ``--symfc-max`` atoms;
* ``phonopy.load`` / ``quorvel.load``: the whole way from the files
  (``phonopy_disp.yaml`` + ``FORCE_SETS``, written by phonopy) to a model ready
  for phonons: ``phonopy.load(yaml, force_sets_filename=..., is_nac=False)``
  against ``quorvel.load_phonopy_files(yaml, force_sets=...)``, both with
  their default fit and symmetrisation.

phonopy's time is the whole route; the ``setup s`` column says how much of it
``Phonopy(...)`` took (supercell and primitive cell, the space group and the
atom permutation of each operation in the supercell, which its fit and
symmetrisation use).

Memory: the peak resident memory the call adds over the process just before it
(the kernel's high-water mark restarted before the call, /proc/self/clear_refs;
so NumPy, BLAS and phonopy's compiled code all count), from the first repeat.
``max |Δ|``: the largest difference of each quorvel result from phonopy's
matching one, as a check that the same work was done: of the compact force
constants (eV/Å²) for the fits, of the frequencies at ``QPOINTS`` (THz, in
phonopy's constants) for the loaders.

Threads: every program runs with the cores this process may use (or
``--threads``), OMP/OpenBLAS/MKL/Rayon set before NumPy is imported.

With ``--type2 N`` the dataset is instead N supercells of random displacements
of every atom (phonopy's ``generate_displacements(number_of_snapshots=N)``, 0.01 Å)
and the programs are phonopy's default for such a dataset, ``phonopy-symfc``,
against ``quorvel`` (its own least squares with the space group as a
constraint) and ``quorvel-symfc``; ``max |Δ|`` of ``quorvel`` is then the
difference of two estimators (the noise), not a check.

Needs phonopy and symfc (pip install ".[bench,symfc]"). Run:
    python benchmarks/bench_fc_fit.py [--quick] [--sizes 64,216] [--repeats R]
        [--programs phonopy.load,quorvel.load] [--symfc-max 1000] [--type2 N]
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
A = 5.69  # Å
SPRINGS = {"Na-Cl": 2.0, "Na-Na": 0.4, "Cl-Cl": 0.3}  # eV/Å², nearest and next-nearest
NOISE = 1e-4  # eV/Å
SIZES = {64: 2, 216: 3, 512: 4, 1000: 5}
PROGRAMS = ("phonopy", "phonopy-trad", "quorvel", "phonopy-symfc", "quorvel-symfc",
            "phonopy.load", "quorvel.load")
MATCH = {"quorvel": "phonopy-trad", "quorvel-symfc": "phonopy-symfc",
         "quorvel.load": "phonopy.load"}
#: q-points (fractional, primitive) of the frequencies the two loaders are compared at
#: (not Γ, whose acoustic frequencies are the square root of rounding)
QPOINTS = [[0.5, 0.0, 0.5], [0.5, 0.5, 0.5], [0.1, 0.2, 0.3], [0.37, 0.11, 0.0]]
#: phonopy's THz factor (its constants; CODATA 2018's is 1.24e-7 larger)
PHONOPY_THZ = 15.633302300230191


def spring_forces(lattice, frac, symbols, atom: int, u):
    """Forces (n, 3) on every atom when ``atom`` moves by ``u``: central springs to the
    nearest and next-nearest neighbours (minimum image; the supercell is at least twice
    the next-nearest distance)."""
    import numpy as np

    d = frac - frac[atom]
    d -= np.rint(d)
    r = d @ lattice
    dist = np.linalg.norm(r, axis=1)
    forces = np.zeros_like(r)
    for j in np.flatnonzero((dist > 1e-8) & (dist < A / np.sqrt(2) + 0.1)):
        pair = "-".join(sorted((symbols[atom], symbols[j]), reverse=True))
        if dist[j] < A / 2 + 0.1:
            k = SPRINGS["Na-Cl"]
        else:
            k = SPRINGS[pair]
        e = r[j] / dist[j]
        forces[j] = k * e * (e @ u)  # F_j = -Φ_j,atom u with Φ_j,atom = -k e eᵀ
    forces[atom] = -forces.sum(axis=0)
    return forces


def unitcell():
    from phonopy.structure.atoms import PhonopyAtoms

    frac = [[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0],
            [0.5, 0.5, 0.5], [0.5, 0, 0], [0, 0.5, 0], [0, 0, 0.5]]
    return PhonopyAtoms(symbols=["Na"] * 4 + ["Cl"] * 4, cell=[[A, 0, 0], [0, A, 0], [0, 0, A]],
                        scaled_positions=frac)


def make_dataset(reps: int, dest: Path, snapshots: int = 0) -> None:
    """The dataset (type 1, or ``snapshots`` supercells of random displacements) and the
    cells for one size, as an .npz, and as phonopy's files ``phonopy_disp.yaml`` +
    ``FORCE_SETS`` in a folder of the same name."""
    import numpy as np
    from phonopy import Phonopy
    from phonopy.file_IO import write_FORCE_SETS

    ph = Phonopy(unitcell(), supercell_matrix=np.eye(3, dtype=int) * reps,
                 primitive_matrix="F")
    sc, prim = ph.supercell, ph.primitive
    rng = np.random.default_rng(reps)
    if snapshots:
        ph.generate_displacements(distance=0.01, number_of_snapshots=snapshots,
                                  random_seed=reps)
        disps = np.asarray(ph.displacements, dtype=float)
        atoms = np.full(0, -1)
        forces = np.array([sum(spring_forces(sc.cell, sc.scaled_positions, sc.symbols, a, u[a])
                               for a in range(len(sc))) for u in disps])
    else:
        ph.generate_displacements()
        first = ph.dataset["first_atoms"]
        atoms = np.array([d["number"] for d in first])
        disps = np.array([d["displacement"] for d in first])
        forces = np.array([spring_forces(sc.cell, sc.scaled_positions, sc.symbols, a, u)
                           for a, u in zip(atoms, disps)])
    forces += NOISE * rng.standard_normal(forces.shape)
    ph.forces = forces
    folder = dest.with_suffix("")
    folder.mkdir()
    ph.save(folder / "phonopy_disp.yaml", settings={"force_sets": False})
    write_FORCE_SETS(ph.dataset, folder / "FORCE_SETS")
    np.savez(dest, reps=reps, atoms=atoms, displacements=disps, forces=forces,
             sc_lattice=sc.cell, sc_positions=sc.scaled_positions, sc_masses=sc.masses,
             sc_symbols=np.array(sc.symbols), prim_lattice=prim.cell,
             prim_positions=prim.scaled_positions, prim_masses=prim.masses,
             prim_symbols=np.array(prim.symbols), p2s_map=prim.p2s_map)


# ---------------------------------------------------------------------------
# Worker side: one measurement per process.

def _rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _reset_hwm() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _hwm() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def worker(task: dict) -> dict:
    import warnings

    import numpy as np

    warnings.simplefilter("ignore")
    try:  # imported once per process, before the clock, by both sides alike
        import symfc  # noqa: F401
    except ImportError:
        pass
    data = dict(np.load(task["data"]))
    folder = Path(task["data"]).with_suffix("")
    program = task["program"]
    if program.endswith(".load"):
        def setup():
            return None

        if program == "phonopy.load":
            import phonopy

            def fit(_):
                return phonopy.load(folder / "phonopy_disp.yaml", is_nac=False, log_level=0,
                                    force_sets_filename=folder / "FORCE_SETS")

            def frequencies(ph):
                ph.run_qpoints(QPOINTS)
                return ph.qpoints.frequencies
        else:
            import quorvel
            import quorvel.io.fc_born_files  # noqa: F401 - imported before the clock
            import quorvel.model.force_fit  # noqa: F401
            from quorvel.core.units import THZ_PER_SQRT_EV_ANGSTROM2_AMU as thz

            def fit(_):
                return quorvel.load_phonopy_files(folder / "phonopy_disp.yaml",
                                                  force_sets=folder / "FORCE_SETS")

            def frequencies(model):
                return model.phonons(QPOINTS).frequencies * (PHONOPY_THZ / thz)
    elif program.startswith("phonopy"):
        from phonopy import Phonopy

        if data["displacements"].ndim == 3:  # type 2
            dataset = {"displacements": data["displacements"], "forces": data["forces"]}
        else:
            dataset = {"natom": len(data["sc_positions"]), "first_atoms": [
                {"number": int(a), "displacement": d, "forces": f}
                for a, d, f in zip(data["atoms"], data["displacements"], data["forces"])]}
        cell = unitcell()
        matrix = np.eye(3, dtype=int) * int(data["reps"])

        def setup():
            return Phonopy(cell, supercell_matrix=matrix, primitive_matrix="F", log_level=0)

        def fit(ph):
            ph.dataset = dataset
            if program == "phonopy-symfc":
                ph.produce_force_constants(calculate_full_force_constants=False,
                                           fc_calculator="symfc", show_drift=False)
            else:
                ph.produce_force_constants(calculate_full_force_constants=False,
                                           show_drift=False)
                ph.symmetrize_force_constants(show_drift=False,
                                              use_symfc_projector=program == "phonopy")
            return ph.force_constants
    else:
        from quorvel.model.force_fit import DisplacementDataset, fit_force_constants

        prim = {"lattice": data["prim_lattice"], "positions": data["prim_positions"],
                "masses": data["prim_masses"], "symbols": [str(s) for s in data["prim_symbols"]]}
        sc = {"lattice": data["sc_lattice"], "positions": data["sc_positions"],
              "masses": data["sc_masses"], "symbols": [str(s) for s in data["sc_symbols"]]}
        atoms = None if data["displacements"].ndim == 3 else data["atoms"]
        ds = DisplacementDataset(data["displacements"], data["forces"], atoms, None)
        method = "symfc" if program == "quorvel-symfc" else "traditional"

        def setup():
            return None

        def fit(_):
            return fit_force_constants(prim, sc, ds, data["p2s_map"], method=method)[0]

    base = _rss()
    exact = _reset_hwm()
    start = time.perf_counter()
    obj = setup()
    mid = time.perf_counter()
    fc = fit(obj)
    end = time.perf_counter()
    peak = _hwm() if exact else 0
    if task.get("save"):  # the loaders' result: frequencies (THz) at QPOINTS
        np.save(task["save"], frequencies(fc) if program.endswith(".load") else fc)
    return {"time": end - start, "setup": mid - start,
            "memory": max(peak - base, 0) if exact else None}


def run_task(task: dict, threads: int) -> dict:
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                "RAYON_NUM_THREADS"):
        env[var] = str(threads)
    # in the data's folder: phonopy.load also looks for FORCE_CONSTANTS where it runs
    proc = subprocess.run([sys.executable, __file__, "--worker", json.dumps(task)], env=env,
                          capture_output=True, text=True, check=False,
                          cwd=Path(task["data"]).parent)
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("{")]
    if proc.returncode != 0 or not lines:
        tail = proc.stderr.strip().splitlines()[-1:] or ["no output"]
        return {"error": tail[0][:200]}
    return json.loads(lines[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="64 and 216 atoms, one repeat")
    parser.add_argument("--sizes", default=",".join(map(str, SIZES)),
                        help=f"comma-separated supercell sizes among {','.join(map(str, SIZES))}")
    parser.add_argument("--repeats", type=int, default=3, help="best of this many")
    parser.add_argument("--threads", type=int, default=None,
                        help="threads of every program (default: the cores this process may use)")
    parser.add_argument("--symfc-max", type=int, default=512,
                        help="largest supercell (atoms) at which the symfc programs run")
    parser.add_argument("--programs", default=",".join(PROGRAMS),
                        help=f"comma-separated subset of {','.join(PROGRAMS)}")
    parser.add_argument("--type2", type=int, default=0, metavar="N",
                        help="fit type-2 datasets of N random supercells instead")
    parser.add_argument("--worker", default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker is not None:
        print(json.dumps(worker(json.loads(args.worker))))
        return
    try:
        import phonopy
    except ImportError:
        sys.exit("phonopy is needed: pip install '.[bench,symfc]'")
    import numpy as np

    sys.path.insert(0, str(HERE))
    from _machine import machine_line

    sizes = [64, 216] if args.quick else [int(s) for s in args.sizes.split(",") if s]
    repeats = 1 if args.quick else args.repeats
    threads = args.threads or len(os.sched_getaffinity(0))
    try:
        import symfc

        symfc_version = symfc.__version__
    except ImportError:
        symfc_version = None
    kind = (f"type-2 dataset of {args.type2} random supercells" if args.type2
            else "type-1 dataset")
    match = dict(MATCH, quorvel="phonopy-symfc") if args.type2 else MATCH
    allowed = ("quorvel", "phonopy-symfc", "quorvel-symfc") if args.type2 else PROGRAMS
    print(machine_line())
    print(f"phonopy {phonopy.__version__}, symfc {symfc_version or 'not installed'}; "
          f"NaCl springs, {kind}; {threads} threads; best of {repeats}, "
          "programs interleaved, each call in its own process")
    print(f"load average before the run: {os.getloadavg()[0]:.1f}")
    print(f"{'atoms':>5} {'program':<14} {'best s':>9} {'setup s':>8} {'ratio q/p':>11} "
          f"{'peak MiB':>9} {'max |Δ|':>19}")
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-fc-") as tmp:
        for size in sizes:
            data = Path(tmp) / f"nacl{size}.npz"
            make_dataset(SIZES[size], data, args.type2)
            programs = [p for p in PROGRAMS if p in args.programs.split(",") and p in allowed
                        and (symfc_version or "symfc" not in p)
                        and ("symfc" not in p or size <= args.symfc_max)]
            best = {p: float("inf") for p in programs}
            setup = {p: float("inf") for p in programs}
            memory: dict[str, float | None] = {}
            errors: dict[str, str] = {}
            for rep in range(repeats):
                for program in programs:
                    if program in errors:
                        continue
                    task = {"program": program, "data": str(data)}
                    if rep == 0:
                        task["save"] = str(Path(tmp) / f"{size}-{program}.npy")
                    res = run_task(task, threads)
                    if "error" in res:
                        errors[program] = res["error"]
                        continue
                    best[program] = min(best[program], res["time"])
                    setup[program] = min(setup[program], res["setup"])
                    if rep == 0:
                        memory[program] = res["memory"]
            for program in programs:
                if program in errors:
                    print(f"{size:>5} {program:<14} failed: {errors[program]}")
                    continue
                ratio = diff = ""
                ref = match.get(program)
                if ref in best and ref not in errors:
                    ratio = f"{best[program] / best[ref]:.2g}"
                    a = np.load(Path(tmp) / f"{size}-{program}.npy")
                    b = np.load(Path(tmp) / f"{size}-{ref}.npy")
                    diff = f"{np.abs(a - b).max():.1e}"
                    if program == "quorvel" and "phonopy" in best:  # load's default too
                        ratio += f" / {best[program] / best['phonopy']:.2g}"
                        c = np.load(Path(tmp) / f"{size}-phonopy.npy")
                        diff += f" / {np.abs(a - c).max():.1e}"
                mem = memory.get(program)
                mem_txt = "n/a" if mem is None else f"{mem / 2**20:.0f}"
                setup_txt = f"{setup[program]:.3f}" if program.startswith("phonopy-") or \
                    program == "phonopy" else ""
                print(f"{size:>5} {program:<14} {best[program]:>9.3f} {setup_txt:>8} {ratio:>11} "
                      f"{mem_txt:>9} {diff:>19}", flush=True)
    print("setup s: of phonopy's time, Phonopy(...) itself (supercell, primitive cell, "
          "the space group and its atom permutations, which the fit uses); best of the "
          "repeats, as the total.")
    print("ratio q/p: quorvel's best time over phonopy's matching program's (quorvel: "
          "over phonopy-trad / over phonopy, load's default); below 1 quorvel is faster. "
          "peak MiB: resident memory the call adds to its process. max |Δ|: quorvel's "
          "compact fc (eV/Å²; loaders: frequencies, THz) against the same phonopy "
          "program(s).")


if __name__ == "__main__":
    main()
