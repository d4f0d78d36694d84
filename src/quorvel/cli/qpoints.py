"""``quorvel qpoints``: phonons at q-points given on the command line or in a file."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable
from pathlib import Path
from typing import TYPE_CHECKING

from .options import (
    CommandError,
    HelpFormatter,
    UsageError,
    add_model_options,
    parse_vector,
    vector,
)
from .plumbing import check_outputs, compute, load_model, make_progress, note

if TYPE_CHECKING:
    import numpy as np

QFILE_PROGRESS_LINES = 65536  # lines of a q-point file between progress reports

def add_parser(sub) -> None:
    """The ``qpoints`` sub-command's options."""
    q = sub.add_parser(
        "qpoints",
        help="frequencies (and eigenvectors, group velocities) at chosen q-points",
        description="Phonons at the given q-points, fractional in the primitive cell's "
        "reciprocal basis; printed as a table unless --output is given.",
        formatter_class=HelpFormatter,
    )
    add_model_options(q)
    q.add_argument(
        "--q",
        dest="q",
        action="append",
        type=vector,
        metavar='"Q1 Q2 Q3"',
        help='a q-point, e.g. --q "0 0 0" --q "1/2 0 1/2"; repeat for more',
    )
    q.add_argument(
        "--qfile",
        metavar="FILE",
        help="text file with one q-point (three numbers) per line; # starts a comment; "
        "- reads standard input",
    )
    q.add_argument("--eigenvectors", action="store_true", help="also give the eigenvectors")
    q.add_argument(
        "--velocities", action="store_true", help="also give the group velocities (m/s)"
    )
    q.add_argument(
        "--gamma-direction",
        type=vector,
        metavar='"D1 D2 D3"',
        help="fractional direction from which Γ-equivalent points are approached "
        "(LO-TO splitting); without it Γ is unsplit",
    )
    q.add_argument(
        "--output", "-o", metavar="FILE",
        help="write FILE.csv, .json or .npz, or phonopy's qpoints.yaml for FILE.yaml",
    )
    q.set_defaults(func=run_qpoints)


def run_qpoints(args: argparse.Namespace) -> int:
    """``quorvel qpoints``: phonons at the given q-points."""
    import numpy as np

    from ..properties import phonopy_formats
    from ..properties import writers as output

    if (args.q is None) == (args.qfile is None):
        raise UsageError("give q-points with --q or --qfile (one of them)")
    check_outputs(args)
    if args.gamma_direction is not None and not np.any(args.gamma_direction):
        raise UsageError("--gamma-direction must not be the zero vector")
    if args.q is not None:
        qpts = np.array(args.q)
    else:
        progress, close = make_progress(args, "reading q-points", unit="line")
        try:
            qpts = read_qfile(args.qfile, progress)
        finally:
            close()
    fc = load_model(args)
    modes = compute(
        args,
        fc,
        qpts,
        "q-points",
        eigenvectors=args.eigenvectors,
        group_velocities=args.velocities,
        gamma_direction=args.gamma_direction,
    )
    arrays = output.qpoints_arrays(
        qpts,
        modes.frequencies,
        args.unit,
        list(fc.crystal.symbols),
        eigenvectors=modes.eigenvectors if args.eigenvectors else None,
        group_velocities=modes.group_velocities if args.velocities else None,
    )
    if args.output and phonopy_formats.is_phonopy_format("qpoints", args.output):
        written = phonopy_formats.write_qpoints_yaml(
            args.output, qpts, fc.crystal, modes.frequencies, args.unit,
            eigenvectors=arrays.get("eigenvectors"),
            group_velocities=arrays.get("group_velocities"))
        note(args, f"wrote {written} (phonopy's qpoints.yaml)")
    elif args.output:
        note(args, f"wrote {output.write_table(args.output, 'qpoints', arrays)}")
    else:
        sys.stdout.write(output.qpoints_text(arrays))
    return 0


def read_qfile(path: str, progress: Callable[[int, int], None] | None = None) -> np.ndarray:
    """Read q-points from a text file: three numbers per line, ``#`` comments.

    ``path`` is ``-`` for standard input; pipes and FIFOs (``<(...)``,
    ``/dev/fd/N``) are read like files, once, from the start.

    Each number goes through :func:`parse_number` (decimals first; fractions
    only where a word has a "/"). ``progress(lines_read, lines)`` is called
    every :data:`QFILE_PROGRESS_LINES` lines.
    """
    import numpy as np

    if path == "-":
        name, data = "standard input", sys.stdin.buffer.read()
    else:
        p = Path(path)
        name = repr(path)
        if p.is_dir():
            raise CommandError(f"q-point file {name} is a directory")
        if not p.exists():
            raise CommandError(f"q-point file {name} not found")
        try:  # a regular file, or a pipe, a FIFO, <(...): read once, in order
            with open(p, "rb") as fh:
                data = fh.read()
        except OSError as exc:
            raise CommandError(f"q-point file {name} cannot be read "
                               f"({exc.strerror or exc})") from None
    rows = []
    try:
        lines = data.decode("utf-8").splitlines()
    except UnicodeDecodeError:
        raise CommandError(f"q-point file {name} is not a text file (UTF-8)") from None
    for n, line in enumerate(lines, start=1):
        if progress is not None and n % QFILE_PROGRESS_LINES == 0:
            progress(n, len(lines))
        text = line.split("#", 1)[0].strip()
        if not text:
            continue
        try:
            rows.append(parse_vector(text))
        except ValueError as exc:
            where = "standard input" if path == "-" else path
            raise CommandError(f"{where}, line {n}: {exc}") from None
    if not rows:
        raise CommandError(f"q-point file {name} has no q-points")
    return np.array(rows)
