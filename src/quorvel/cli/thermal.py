"""``quorvel thermal``: free energy, internal energy, entropy and heat capacity on a mesh."""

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
)
from .plumbing import check_mesh_size, check_outputs, check_shift, compute, load_model, note, title


def add_parser(sub) -> None:
    """The ``thermal`` sub-command's options."""

    t = sub.add_parser(
        "thermal",
        help="free energy, internal energy, entropy and heat capacity on a q-point mesh",
        description="Harmonic thermal properties at constant volume per mole of primitive "
        "cells (as phonopy): Helmholtz free energy and internal energy in kJ/mol, entropy "
        "and heat capacity in J/K/mol. Modes at or below --cutoff-frequency (imaginary "
        "modes) and the three acoustic modes at Γ are left out.",
        formatter_class=HelpFormatter,
    )
    add_model_options(t, velocities=False)
    add_mesh_option(t)
    t.add_argument(
        "--shift",
        nargs=3,
        type=number,
        default=[0.0, 0.0, 0.0],
        metavar=("S1", "S2", "S3"),
        help="offset of the mesh in steps, 0 or 0.5 each (0.5 along even axes is phonopy's "
        "Monkhorst-Pack default)",
    )
    t.add_argument("--tmin", type=number, default=TEMPERATURE_MIN_K,
                   help="lowest T (K; default 0)")
    t.add_argument("--tmax", type=number, default=TEMPERATURE_MAX_K, help="highest T (K)")
    t.add_argument("--tstep", type=positive_number, default=TEMPERATURE_STEP_K,
                   help="temperature step (K)")
    t.add_argument(
        "--cutoff-frequency",
        type=number,
        default=0.0,
        help="leave out modes at or below this frequency, in --unit (default 0)",
    )
    t.add_argument(
        "--include-gamma-acoustic",
        action="store_true",
        help="keep the three acoustic modes at Γ in the sums (phonopy's default; their "
        "frequencies are rounding noise)",
    )
    t.add_argument(
        "--no-symmetry",
        action="store_true",
        help="compute one of each pair q, -q instead of one point per star of the point group",
    )
    t.add_argument("--plot", metavar="FILE", help="plot to FILE.png, .svg or .pdf")
    t.add_argument(
        "--output", "-o", metavar="FILE",
        help="write FILE.csv, .json or .npz, or phonopy's thermal_properties.yaml for "
        "FILE.yaml",
    )
    t.set_defaults(func=run_thermal)


def run_thermal(args: argparse.Namespace) -> int:
    """``quorvel thermal``: thermal properties on a mesh."""
    import numpy as np

    from ..properties import dos, phonopy_formats, thermal
    from ..sampling.mesh import QMesh

    check_outputs(args)
    check_mesh_size(args.mesh)
    check_shift(args.shift)
    try:
        temperatures = thermal.temperature_range(args.tmin, args.tmax, args.tstep)
    except ValueError as exc:
        raise UsageError(f"temperatures: {exc}") from None
    cutoff = args.cutoff_frequency / dos.unit_factor(args.unit)  # THz
    if cutoff < 0:
        raise UsageError("--cutoff-frequency must not be negative")
    fc = load_model(args)
    qmesh = QMesh(tuple(args.mesh), tuple(float(s) % 1.0 for s in args.shift))
    symmetry = not args.no_symmetry
    thermal.check_mesh_memory(qmesh, len(fc.crystal.symbols), symmetry=symmetry)
    if symmetry:
        from ..sampling.mesh_symmetry import irreducible_mesh

        ir, counts, _ = irreducible_mesh(fc.crystal, qmesh.mesh, qmesh.shift)
        qpts, weights = qmesh.points(ir), counts.astype(float)
        how = "one per star of the point group"
    else:
        qpts, weights = qmesh.reduced_points(np.arange(qmesh.n_points))
        how = "after q/-q pairing"
    note(args, f"mesh {' x '.join(map(str, args.mesh))}: {len(qpts)} q-points, {how}")
    modes = compute(args, fc, qpts, "thermal", eigenvectors=False)
    freqs_thz = modes.frequencies / dos.unit_factor(args.unit)
    gamma = 0 if (not args.include_gamma_acoustic and not any(qmesh.shift)) else None
    sums = thermal.thermal_sums(freqs_thz, weights, temperatures,
                                cutoff_frequency=cutoff, gamma_row=gamma, threads=args.threads)
    result = thermal.finish(sums, formula_units=thermal.formula_units(fc.crystal.symbols,
                                                                      fc.crystal.masses),
                            cutoff_frequency=cutoff)
    left_out = result.n_modes - result.n_integrated_modes
    if left_out:
        note(args, f"{left_out} of {result.n_modes} modes left out (imaginary, at or below "
              "the cutoff, or acoustic at Γ)")
    if args.output and phonopy_formats.is_phonopy_format("thermal", args.output):
        written = phonopy_formats.write_thermal_yaml(
            args.output, result, exclude_gamma_acoustic=not args.include_gamma_acoustic)
        note(args, f"wrote {written} (phonopy's thermal_properties.yaml)")
    elif args.output:
        note(args, f"wrote {thermal.write_table(args.output, result)}")
    if args.plot:
        note(args, f"wrote {thermal.plot_thermal(args.plot, result, title(fc))}")
    if not args.output and not args.plot:
        sys.stdout.write(thermal.thermal_text(result))
    return 0
