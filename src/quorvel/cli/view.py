"""``quorvel view``: the interactive phonon page, one self-contained HTML file."""

from __future__ import annotations

import argparse

from ..core.defaults import DOS_BINS, DOS_WIDTH_THZ
from .bands import band_path_for
from .options import (
    MAX_BINS,
    MAX_MESH_POINTS,
    CommandError,
    HelpFormatter,
    UsageError,
    add_mesh_option,
    add_model_options,
    path_points,
    positive_int,
    positive_number,
)
from .plumbing import check_mesh_size, load_model, make_progress, note


def add_parser(sub) -> None:
    """The ``view`` sub-command's options."""
    v = sub.add_parser(
        "view",
        help="interactive phonon page (HTML): bands, DOS, the clicked mode animated",
        description="One self-contained HTML file that opens offline in a browser: the band "
        "structure with hover values (label, q, frequency, group velocity), the total and "
        "per-element DOS beside it, and the mode of a clicked band point animated in a "
        "supercell. Needs plotly (pip install \"quorvel[view]\").",
        formatter_class=HelpFormatter,
    )
    add_model_options(v)
    v.add_argument(
        "--path",
        help='band path as labels, "G X W K G L | U X", or fractional points separated by '
        '";" (as for quorvel bands; default: the standard path of the lattice)',
    )
    v.add_argument("--points", type=path_points, default=200,
                   help="about how many q-points on the path (at least 2)")
    add_mesh_option(v)
    v.add_argument("--width", type=positive_number,
                   help=f"Gaussian width of the DOS, in --unit (default: {DOS_WIDTH_THZ} THz)")
    v.add_argument("--bins", type=positive_int, default=DOS_BINS, help="number of DOS bins")
    v.add_argument(
        "--colour", default="none", metavar="BY",
        help='colouring of the bands the page opens with: none, velocity (|v|), or an '
        'element (e.g. "Na": the share of each mode on it); the page can change it',
    )
    v.add_argument("--title", help="title of the page (default: the reduced formula)")
    v.add_argument("--output", "-o", metavar="FILE", default="phonons.html",
                   help="the page, FILE.html")
    v.set_defaults(func=run_view)


def run_view(args: argparse.Namespace) -> int:
    """``quorvel view``: write the phonon page."""
    from ..properties import writers as output
    from ..viewer.page import plotly_js
    from ..viewer.view import view
    from .plumbing import check_output_file

    check_output_file(args.output, "--output", (".html", ".htm"))
    if args.points > MAX_MESH_POINTS:
        raise UsageError(f"--points {args.points} is more than {MAX_MESH_POINTS}")
    if args.bins > MAX_BINS:
        raise UsageError(f"--bins {args.bins} is more than {MAX_BINS}")
    check_mesh_size(args.mesh)
    try:
        plotly_js()
    except ImportError as exc:
        raise CommandError(str(exc)) from None
    fc = load_model(args)
    elements = list(dict.fromkeys(fc.crystal.symbols))
    colour = args.colour
    if colour not in ("none", "velocity"):
        if colour not in elements:
            raise UsageError(f"--colour {colour!r}: choose none, velocity or an element of the "
                             f"crystal ({', '.join(elements)})")
        colour = f"element:{colour}"
    band, text = band_path_for(args, fc.crystal)
    note(args, f"path {text}, {len(band.qpts)} q-points; DOS on mesh "
         f"{' x '.join(map(str, args.mesh))}")
    options = {"dipole": False if args.no_nac else None, "threads": args.threads,
               "solver": args.solver, "symmetrize_velocities": not args.no_velocity_symmetry}
    progress, close = make_progress(args, "view")
    try:
        page = view(fc, band, mesh=tuple(args.mesh), unit=args.unit, colour_by=colour,
                    title=args.title or output.formula(list(fc.crystal.symbols)),
                    width=args.width, bins=args.bins, progress=progress, **options)
    finally:
        close()
    written = page.write(args.output)
    note(args, f"wrote {written} ({len(page.html) / 1e6:.1f} MB)")
    return 0
