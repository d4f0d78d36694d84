"""``quorvel displacements``: mean-square thermal displacements of the atoms on a mesh."""

from __future__ import annotations

import argparse
import sys

from ..core.defaults import TEMPERATURE_MAX_K, TEMPERATURE_MIN_K, TEMPERATURE_STEP_K
from .options import (
    HelpFormatter,
    UsageError,
    add_mesh_option,
    add_model_options,
    number,
    positive_number,
    vector,
)
from .plumbing import check_mesh_size, check_outputs, check_shift, load_model, note

#: The formats of --output.
OUTPUT_SUFFIXES = (".csv", ".json", ".npz", ".cif")


def add_parser(sub) -> None:
    """The ``displacements`` sub-command's options."""
    p = sub.add_parser(
        "displacements",
        help="mean-square thermal displacements (anisotropic displacement parameters) on "
        "a q-point mesh",
        description="Mean-square displacement matrices <u_a u_b> of each atom against "
        "temperature, in Å², from the phonon eigenvectors on a mesh: Cartesian, and U_ij as "
        "a CIF stores them (U_cif) with U_eq. Modes at or below --cutoff-frequency and the "
        "three acoustic modes at Γ are left out.",
        formatter_class=HelpFormatter,
    )
    add_model_options(p, velocities=False)
    add_mesh_option(p)
    p.add_argument("--shift", nargs=3, type=number, default=[0.0, 0.0, 0.0],
                   metavar=("S1", "S2", "S3"),
                   help="offset of the mesh in steps, 0 or 0.5 each (0.5 along even axes is "
                   "phonopy's Monkhorst-Pack default)")
    p.add_argument("--temperatures", nargs="+", type=number, metavar="T",
                   help="temperatures in K (instead of --tmin/--tmax/--tstep)")
    p.add_argument("--tmin", type=number, default=TEMPERATURE_MIN_K,
                   help="lowest T (K; default 0)")
    p.add_argument("--tmax", type=number, default=TEMPERATURE_MAX_K, help="highest T (K)")
    p.add_argument("--tstep", type=positive_number, default=TEMPERATURE_STEP_K,
                   help="temperature step (K)")
    p.add_argument("--direction", type=vector, metavar="'D1 D2 D3'",
                   help="also give the projection <(d.u)^2> on this direction, in fractional "
                   "coordinates of the lattice vectors (as phonopy's), e.g. '1 1 0'")
    p.add_argument("--cutoff-frequency", type=number, default=0.0,
                   help="leave out modes at or below this frequency, in --unit (default 0)")
    p.add_argument("--include-gamma-acoustic", action="store_true",
                   help="keep the three acoustic modes at Γ (phonopy's default; their "
                   "frequencies are rounding noise and their 1/ω² dominates)")
    p.add_argument("--no-symmetry", action="store_true",
                   help="compute the whole mesh (one of each pair q, -q) instead of one point "
                   "per star of the point group")
    p.add_argument("--cif-temperature", type=number, metavar="T",
                   help="temperature (K) of the U_ij written to a .cif output (default: the "
                   "highest computed)")
    p.add_argument("--output", "-o", metavar="FILE",
                   help="write FILE.csv, .json, .npz or .cif (P1 cell with _atom_site_aniso_U_*)")
    p.set_defaults(func=run_displacements)


def displacements_text(result) -> str:
    """Aligned table: per temperature and atom, the Cartesian matrix's six elements and
    U_eq (and the projection with a direction)."""
    import numpy as np

    u, eq = result.matrices, result.equivalent
    proj = result.mean_square if result.direction is not None else None
    head = (f"# {'T (K)':>8} {'atom':>6} " + " ".join(f"{'u_' + c + ' (Å²)':>12}" for c in
                                                   ("xx", "yy", "zz", "yz", "xz", "xy"))
            + f" {'U_eq (Å²)':>12}" + (f" {'u_d (Å²)':>12}" if proj is not None else ""))
    lines = ["# mean-square displacements, Cartesian axes of the cell", head]
    symbols = result.crystal.symbols or ("",) * result.crystal.n_atoms
    for k, t in enumerate(result.temperatures):
        for j, s in enumerate(symbols):
            values = [u[k, j, a, b] for a, b in ((0, 0), (1, 1), (2, 2), (1, 2), (0, 2), (0, 1))]
            values.append(eq[k, j])
            if proj is not None:
                values.append(proj[k, j])
            lines.append(f"  {t:8.2f} {f'{j + 1}{s}':>6} "
                         + " ".join(f"{x:12.8f}" for x in np.round(values, 8) + 0.0))
    return "\n".join(lines) + "\n"


def run_displacements(args: argparse.Namespace) -> int:
    """``quorvel displacements``: thermal displacement matrices on a mesh."""
    import numpy as np

    from ..properties import displacements, dos, thermal
    from ..sampling.mesh import QMesh

    check_outputs(args, OUTPUT_SUFFIXES)
    check_mesh_size(args.mesh)
    check_shift(args.shift)
    try:
        if args.temperatures is not None:
            temperatures = thermal.check_temperatures(args.temperatures)
        else:
            temperatures = thermal.temperature_range(args.tmin, args.tmax, args.tstep)
    except ValueError as exc:
        raise UsageError(f"temperatures: {exc}") from None
    if args.direction is not None and not np.any(args.direction != 0):
        raise UsageError("--direction must not be the zero vector")
    cutoff = args.cutoff_frequency / dos.unit_factor(args.unit)  # THz
    if cutoff < 0:
        raise UsageError("--cutoff-frequency must not be negative")
    cif = args.output is not None and args.output.lower().endswith(".cif")
    if args.cif_temperature is not None:
        if not cif:
            raise UsageError("--cif-temperature goes with an --output ending in .cif")
        if not np.any(np.abs(temperatures - args.cif_temperature) <= 1e-9 * max(
                1.0, float(temperatures.max()))):
            raise UsageError(f"--cif-temperature {args.cif_temperature:g} is not one of the "
                             "temperatures computed")
    fc = load_model(args)
    qmesh = QMesh(tuple(args.mesh), tuple(float(s) % 1.0 for s in args.shift))
    symmetry = not args.no_symmetry
    displacements.check_displacement_memory(qmesh, fc.crystal.n_atoms, symmetry=symmetry)
    how = "one per star of the point group" if symmetry else "after q/-q pairing"
    note(args, f"mesh {' x '.join(map(str, args.mesh))}, {how}")
    result = displacements.thermal_displacements(
        fc, qmesh, temperatures, direction=args.direction, cutoff_frequency=cutoff,
        exclude_gamma_acoustic=not args.include_gamma_acoustic, symmetry=symmetry,
        dipole=False if args.no_nac else None, threads=args.threads, solver=args.solver)
    if args.output:
        path = result.write(args.output, args.cif_temperature)
        if cif:
            t = result.temperatures[result.temperature_index(args.cif_temperature)]
            note(args, f"wrote {path} (U_ij at {t:g} K)")
        else:
            note(args, f"wrote {path}")
    else:
        sys.stdout.write(displacements_text(result))
    return 0
