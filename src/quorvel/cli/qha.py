"""``quorvel qha``: quasi-harmonic properties from models at several volumes and E(V)."""

from __future__ import annotations

import argparse
import sys

from ..core.defaults import TEMPERATURE_MAX_K, TEMPERATURE_MIN_K, TEMPERATURE_STEP_K
from .options import (
    CommandError,
    HelpFormatter,
    UsageError,
    add_engine_options,
    add_fc_method_option,
    add_mesh_option,
    number,
    positive_number,
)
from .plumbing import check_mesh_size, check_outputs, load_model, note, title


def add_parser(sub) -> None:
    """The ``qha`` sub-command's options."""
    p = sub.add_parser(
        "qha",
        help="quasi-harmonic V(T), thermal expansion, B(T), C_p(T), G(T) from models at "
        "several volumes",
        description="Quasi-harmonic approximation: at each temperature F(V) = E(V) + "
        "F_vib(T, V) + pV is fitted with an equation of state over the volumes of the "
        "MODELs; its minimum gives V(T) and G(T), its curvature B(T). Reports the volumetric "
        "thermal expansion, C_p, C_V at V(T) and the thermodynamic Grüneisen parameter. "
        "Energies in eV, volumes in Å³, pressures and B in GPa, heat capacities in J/K/mol "
        "of primitive cells (as phonopy-qha).",
        formatter_class=HelpFormatter,
    )
    p.add_argument("models", nargs="+", metavar="MODEL",
                   help="phonopy YAML with force constants (or a phonopy.yaml/phonopy_disp."
                   "yaml with FORCE_CONSTANTS beside it, or their directory), one per volume, "
                   "in the order of the lines of --e-v")
    p.add_argument("--e-v", required=True, metavar="FILE", dest="e_v",
                   help="volumes (Å³) and electronic energies (eV) of the MODELs' cells, two "
                   "columns, '#' starts a comment (phonopy-qha's e-v.dat)")
    add_mesh_option(p)
    p.add_argument("--tmin", type=number, default=TEMPERATURE_MIN_K,
                   help="lowest T (K; default 0)")
    p.add_argument("--tmax", type=number, default=TEMPERATURE_MAX_K, help="highest T (K)")
    p.add_argument("--tstep", type=positive_number, default=TEMPERATURE_STEP_K,
                   help="temperature step (K)")
    p.add_argument("--pressure", type=number, default=0.0, help="pressure (GPa), added as pV")
    p.add_argument("--eos", choices=("vinet", "birch_murnaghan", "murnaghan"), default="vinet",
                   help="equation of state fitted to F(V) at each temperature")
    p.add_argument("--cutoff-frequency", type=number, default=0.0,
                   help="leave out modes at or below this frequency, THz (default 0)")
    p.add_argument("--include-gamma-acoustic", action="store_true",
                   help="keep the three acoustic modes at Γ in the thermal sums (phonopy's "
                   "default)")
    p.add_argument("--no-symmetry", action="store_true",
                   help="compute one of each pair q, -q instead of one point per star")
    add_engine_options(p, velocities=False, unit=False, quiet=False)
    add_fc_method_option(p)
    p.add_argument("--plot", metavar="FILE", help="plot to FILE.png, .svg or .pdf")
    p.add_argument("--output", "-o", metavar="FILE", help="write FILE.csv, .json or .npz")
    p.add_argument("--quiet", "-q", action="store_true", help="no notes (warnings still show)")
    p.set_defaults(func=run_qha)


def qha_text(result) -> str:
    """Aligned text table of a QHA result."""
    lines = [f"# {result.eos} fits at p = {result.pressure:g} GPa; per primitive cell",
             f"# {'T (K)':>9} {'V (A^3)':>12} {'G (eV)':>14} {'B (GPa)':>11} "
             f"{'alpha (1/K)':>13} {'C_p (J/K/mol)':>14} {'gamma':>9}"]
    for row in zip(result.temperatures, result.volume, result.gibbs_free_energy,
                   result.bulk_modulus, result.thermal_expansion, result.heat_capacity_p,
                   result.gruneisen):
        t, v, g, b, a, cp, gam = (float(x) + 0.0 for x in row)
        lines.append(f"  {t:9.3f} {v:12.6f} {g:14.7f} {b:11.5f} {a:13.6e} {cp:14.7f} "
                     f"{gam:9.5f}")
    return "\n".join(lines) + "\n"


def run_qha(args: argparse.Namespace) -> int:
    """``quorvel qha``: quasi-harmonic properties."""
    import warnings

    from ..properties import qha, thermal
    from ..sampling.mesh import QMesh

    check_outputs(args)
    check_mesh_size(args.mesh)
    try:
        temperatures = thermal.temperature_range(args.tmin, args.tmax, args.tstep)
    except ValueError as exc:
        raise UsageError(f"temperatures: {exc}") from None
    if len(temperatures) < 3:
        raise UsageError("--tmin/--tmax/--tstep: at least 3 temperatures are needed for the "
                         "temperature derivatives")
    if args.cutoff_frequency < 0:
        raise UsageError("--cutoff-frequency must not be negative")
    try:
        volumes, energies = qha.read_e_v(args.e_v)
    except FileNotFoundError:
        raise CommandError(f"--e-v {args.e_v!r}: file not found") from None
    except (ValueError, UnicodeDecodeError) as exc:
        raise CommandError(f"--e-v: {exc}") from None
    if len(volumes) != len(args.models):
        raise UsageError(f"--e-v {args.e_v!r} has {len(volumes)} volume-energy lines for "
                         f"{len(args.models)} MODELs: give one MODEL per line, in its order")
    if len(args.models) < 4:
        raise UsageError(f"an equation of state needs at least 4 volumes, got "
                         f"{len(args.models)} MODELs")
    models = []
    for path in args.models:
        one = argparse.Namespace(**{**vars(args), "model": path})
        models.append(load_model(one))
    try:
        checked = qha.model_volumes(models, volumes)
    except ValueError as exc:
        raise CommandError(f"--e-v {args.e_v!r}: {exc}") from None
    qmesh = QMesh(tuple(args.mesh))
    note(args, f"{len(models)} volumes {checked.min():.6g}–{checked.max():.6g} Å³, mesh "
         f"{' x '.join(map(str, args.mesh))}, {len(temperatures)} temperatures")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", RuntimeWarning)
        result = qha.qha(models, energies, checked, mesh=qmesh, eos=args.eos,
                         temperatures=temperatures, pressure=args.pressure,
                         cutoff_frequency=args.cutoff_frequency,
                         exclude_gamma_acoustic=not args.include_gamma_acoustic,
                         symmetry=not args.no_symmetry,
                         dipole=False if args.no_nac else None, threads=args.threads,
                         solver=args.solver)
    for w in caught:
        print(f"quorvel: warning: {w.message}", file=sys.stderr)
    if args.output:
        note(args, f"wrote {result.write(args.output)}")
    if args.plot:
        note(args, f"wrote {result.plot(args.plot, title(models[0]))}")
    if not args.output and not args.plot:
        sys.stdout.write(qha_text(result))
    return 0
