"""``quorvel gruneisen``: mode Grüneisen parameters from models at three volumes."""

from __future__ import annotations

import argparse
import sys

from .options import (
    MAX_MESH_POINTS,
    HelpFormatter,
    UsageError,
    add_engine_options,
    add_fc_method_option,
    add_mesh_option,
    number,
    path_points,
    positive_number,
)
from .plumbing import check_mesh_size, check_outputs, check_shift, load_model, note, title


def add_parser(sub) -> None:
    """The ``gruneisen`` sub-command's options."""
    g = sub.add_parser(
        "gruneisen",
        help="mode Grüneisen parameters from models at three volumes (mesh or band path)",
        description="Mode Grüneisen parameters γ = -(V/2ω²) d(ω²)/dV of the middle model, "
        "the derivative of the dynamical matrix taken by central difference between the "
        "models at the smaller and the larger volume (as phonopy's phonopy-gruneisen). "
        "Give --mesh for γ on a q-point mesh (with weights and the mean over the mesh) "
        "or --path for γ along a band path (bands followed by band connection).",
        formatter_class=HelpFormatter,
    )
    g.add_argument("models", nargs=3, metavar="MODEL",
                   help="three phonopy YAML files (or folders, as for quorvel bands): the crystal "
                   "at the smaller volume, the volume of interest and the larger volume: the "
                   "same atoms in the same order")
    where = g.add_mutually_exclusive_group(required=True)
    add_mesh_option(where)
    where.set_defaults(mesh=None)
    where.add_argument(
        "--path", nargs="?", const="", metavar="PATH",
        help='band path as for quorvel bands ("G X W K G L | U X", or fractional points '
        'separated by ";"); --path alone takes the standard path of the crystal')
    g.add_argument("--points", type=path_points, default=200,
                   help="about how many q-points along --path (at least 2)")
    g.add_argument("--no-connect", action="store_true",
                   help="along --path, sort the modes by frequency at each q-point instead "
                   "of following the branches by eigenvector overlap")
    g.add_argument(
        "--shift", nargs=3, type=number, default=[0.0, 0.0, 0.0], metavar=("S1", "S2", "S3"),
        help="offset of the mesh in steps, 0 or 0.5 each")
    g.add_argument("--no-symmetry", action="store_true",
                   help="on --mesh, compute one of each pair q, -q instead of one point per "
                   "star of the point group")
    g.add_argument("--cutoff-frequency", type=number, default=1e-3,
                   help="THz: modes with |frequency| below it get γ = nan and stay out of "
                   "the means")
    g.add_argument("--temperatures", nargs="+", type=positive_number, metavar="T",
                   help="on --mesh, also report the heat-capacity weighted mean γ(T) at "
                   "these temperatures (K)")
    add_engine_options(g, velocities=False, quiet=False)
    add_fc_method_option(g)
    g.add_argument("--plot", metavar="FILE",
                   help="plot to FILE.png, .svg or .pdf: the bands coloured by γ (--path), or "
                   "γ against frequency (--mesh)")
    g.add_argument("--output", "-o", metavar="FILE", help="write FILE.csv, .json or .npz")
    g.add_argument("--quiet", "-q", action="store_true", help="no notes")
    g.set_defaults(func=run_gruneisen)


def _load(args: argparse.Namespace, path: str):
    one = argparse.Namespace(**vars(args))
    one.model, one.force_constants, one.born, one.example = path, None, None, None
    return load_model(one)


def run_gruneisen(args: argparse.Namespace) -> int:
    """``quorvel gruneisen``: γ on a mesh or along a path."""
    from ..properties import gruneisen as gr
    from ..sampling.mesh import QMesh

    check_outputs(args)
    if args.cutoff_frequency < 0:
        raise UsageError("--cutoff-frequency must not be negative")
    if args.mesh is not None:
        check_mesh_size(args.mesh)
        check_shift(args.shift)
    elif args.points > MAX_MESH_POINTS:
        raise UsageError(f"--points {args.points} is more than {MAX_MESH_POINTS}")
    if args.temperatures and args.mesh is None:
        raise UsageError("--temperatures needs --mesh")
    models = [_load(args, path) for path in args.models]
    volumes = gr.check_models(models)
    note(args, "volumes " + ", ".join(f"{v:.4f}" for v in volumes) + " Å³")
    common = {"unit": args.unit, "dipole": False if args.no_nac else None,
              "cutoff_frequency": args.cutoff_frequency, "threads": args.threads,
              "solver": args.solver}
    if args.mesh is not None:
        qmesh = QMesh(tuple(args.mesh), tuple(float(s) % 1.0 for s in args.shift))
        result = gr.gruneisen(*models, mesh=qmesh, symmetry=not args.no_symmetry, **common)
        note(args, f"mesh {' x '.join(map(str, args.mesh))}: {len(result.qpts)} q-points; "
             f"mean γ {result.mean:.6f}")
    else:
        from .bands import band_path_for

        band_args = argparse.Namespace(path=args.path or None, points=args.points)
        band, text = band_path_for(band_args, models[1].crystal)
        note(args, f"path {text}, {len(band.qpts)} q-points")
        result = gr.gruneisen(*models, path=band, connect=not args.no_connect, **common)
    if args.temperatures:
        averages = result.average(args.temperatures)
        for t, a in zip(args.temperatures, averages):
            print(f"quorvel: γ({t:g} K) = {a:.6f} (heat-capacity weighted)", file=sys.stderr)
    if args.output:
        note(args, f"wrote {gr.write_table(args.output, result, args.temperatures)}")
    if args.plot:
        note(args, f"wrote {gr.plot_gruneisen(args.plot, result, title(models[1]))}")
    if not args.output and not args.plot:
        sys.stdout.write(gr.gruneisen_text(result))
    return 0
