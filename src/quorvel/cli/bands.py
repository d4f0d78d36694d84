"""``quorvel bands``: frequencies along a path of high-symmetry points."""

from __future__ import annotations

import argparse
import sys
import warnings
from typing import TYPE_CHECKING

from .options import (
    MAX_MESH_POINTS,
    HelpFormatter,
    UsageError,
    add_model_options,
    parse_number,
    path_points,
)
from .plumbing import check_outputs, compute, load_model, note, title

if TYPE_CHECKING:
    from ..sampling.bandpath import BandPath

def add_parser(sub) -> None:
    """The ``bands`` sub-command's options."""
    b = sub.add_parser(
        "bands",
        help="phonon band structure along a path of high-symmetry points",
        description="Phonon frequencies along a path through the high-symmetry points of "
        "the primitive cell: by default the standard path of its space group (from "
        "seekpath).",
        formatter_class=HelpFormatter,
    )
    add_model_options(b)
    b.add_argument(
        "--path",
        help='path as labels, "G X W K G L | U X" ("|" or "," breaks the path), or as '
        'fractional points separated by ";", "0 0 0; 1/2 0 1/2 X | 3/8 3/8 3/4 K; 0 0 0" '
        "(default: the standard path of the lattice)",
    )
    b.add_argument(
        "--path-source",
        choices=("auto", "seekpath", "built-in"),
        default="auto",
        help="kept so that older command lines still run: the default path and the labels "
        "always come from seekpath (the crystal's space group)",
    )
    b.add_argument(
        "--points", type=path_points, default=200,
        help="about how many q-points in total (at least 2)"
    )
    b.add_argument(
        "--eigenvectors", action="store_true",
        help="also write the eigenvectors (with --output FILE.yaml, .json or .npz)",
    )
    b.add_argument(
        "--velocities", action="store_true",
        help="also write the group velocities (with --output FILE.yaml, .json or .npz)",
    )
    b.add_argument("--plot", metavar="FILE", help="plot to FILE.png, .svg or .pdf")
    b.add_argument(
        "--output", "-o", metavar="FILE",
        help="write FILE.csv, .json or .npz, or phonopy's band.yaml for FILE.yaml",
    )
    b.add_argument(
        "--connect", action="store_true",
        help="order the modes by band connection (eigenvector overlap) so that each column "
        "follows one branch through crossings, instead of by frequency at each q-point",
    )
    b.set_defaults(func=run_bands)


def run_bands(args: argparse.Namespace) -> int:
    """``quorvel bands``: frequencies along a band path."""
    from ..properties import phonopy_formats
    from ..properties import writers as output

    check_outputs(args)
    if args.points > MAX_MESH_POINTS:
        raise UsageError(f"--points {args.points} is more than {MAX_MESH_POINTS}")
    extras = [f"--{name}" for name in ("eigenvectors", "velocities") if getattr(args, name)]
    if extras and (not args.output or args.output.lower().endswith(".csv")):
        raise UsageError(f"{extras[0]} goes with --output FILE.yaml, .json or .npz")
    fc = load_model(args)
    band, text = band_path_for(args, fc.crystal)
    note(args, f"path {text}, {len(band.qpts)} q-points")
    connect = getattr(args, "connect", False)
    modes = compute(
        args, fc, band.qpts, "bands", eigenvectors=args.eigenvectors or connect,
        group_velocities=args.velocities, gamma_direction=band.gamma_directions
    )
    if connect:
        from ..properties.band_connection import connect_modes

        modes = connect_modes(modes, band)
    if args.output and phonopy_formats.is_phonopy_format("bands", args.output):
        written = phonopy_formats.write_band_yaml(
            args.output, band, fc.crystal, modes.frequencies, args.unit,
            eigenvectors=modes.eigenvectors if args.eigenvectors else None,
            group_velocities=modes.group_velocities if args.velocities else None)
        note(args, f"wrote {written} (phonopy's band.yaml)")
    elif args.output:
        arrays = output.bands_arrays(band, modes.frequencies, args.unit)
        if args.eigenvectors:
            arrays["eigenvectors"] = modes.eigenvectors
        if args.velocities:
            arrays["group_velocities"] = modes.group_velocities
        note(args, f"wrote {output.write_table(args.output, 'bands', arrays)}")
    if args.plot:
        written = output.plot_bands(args.plot, band, modes.frequencies, args.unit, title(fc))
        note(args, f"wrote {written}")
    if not args.output and not args.plot:
        sys.stdout.write(bands_text(output.bands_arrays(band, modes.frequencies, args.unit)))
    return 0


def band_path_for(args: argparse.Namespace, crystal) -> tuple[BandPath, str]:
    """Sample the band path asked for on the command line; also return its text."""
    import numpy as np

    from ..core.lattice import reciprocal_basis
    from ..sampling import bandpath

    cell = np.asarray(crystal.cell, dtype=float)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        std = bandpath.standard_path(
            cell, np.asarray(crystal.positions, dtype=float), crystal.species_numbers
        )
    if args.path is None:
        for w in caught:
            if issubclass(w.category, bandpath.PathWarning):
                print(f"quorvel: warning: {w.message}", file=sys.stderr)
        runs = [[(label, std.points[label]) for label in run] for run in std.path]
        text = f"{bandpath.format_path(std.path)} ({std.source}, {std.lattice})"
    else:
        _check_path_numbers(args.path)
        runs = bandpath.parse_path(args.path, std.points)
        text = " | ".join(" ".join(label for label, _ in run) for run in runs)
    recip = reciprocal_basis(cell)
    for run in runs:
        with np.errstate(over="ignore", invalid="ignore"):
            steps = np.diff(np.array([q for _, q in run]) @ recip, axis=0)
            if not np.all(np.isfinite(np.linalg.norm(steps, axis=1))):
                raise UsageError("--path: the points are too far apart to sample")
    return bandpath.sample_path(runs, cell, args.points), text


def _check_path_numbers(text: str) -> None:
    """Put the coordinates of a --path through :func:`parse_number`."""
    if ";" not in text:
        return  # labels only
    for item in text.replace(",", "|").replace("|", ";").split(";"):
        words = item.split()
        if len(words) not in (3, 4):
            continue  # a label, or a malformed point parse_path explains
        for word in words[:3]:
            try:
                parse_number(word)
            except ValueError as exc:
                if "not a number" not in str(exc):
                    raise UsageError(f"--path: {exc}") from None


def bands_text(arrays: dict) -> str:
    """Aligned text of a band structure: distance, q, label, frequencies."""
    import numpy as np

    unit = str(arrays["unit"])
    f = arrays["frequencies"]
    lines = [
        f"# frequencies in {unit}; distance in 1/Å (without 2π); q fractional",
        f"{'dist':>8} {'q1':>8} {'q2':>8} {'q3':>8} {'label':>6} "
        + " ".join(f"{'mode ' + str(m + 1):>10}" for m in range(f.shape[1])),
    ]
    for i in range(len(f)):
        q = arrays["qpts"][i]
        lines.append(
            f"{arrays['distance'][i]:8.5f} {q[0]:8.4f} {q[1]:8.4f} {q[2]:8.4f} "
            f"{arrays['label'][i]:>6} " + " ".join(f"{x:10.5f}" for x in np.round(f[i], 5) + 0.0)
        )
    return "\n".join(lines) + "\n"
