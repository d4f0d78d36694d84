"""``quorvel fc``: force constants fitted to the forces of a phonopy calculation, written
into a phonopy YAML so that later runs read them instead of fitting again."""

from __future__ import annotations

import argparse
import os
import warnings
from pathlib import Path

from .options import CommandError, HelpFormatter, positive_number
from .options import add_fc_method_option as _add_fc_method
from .plumbing import check_output_file, fit_notes, note, report_warnings

DEFAULT_OUTPUT = "phonopy_params.yaml"


def add_parser(sub) -> None:
    """The ``fc`` sub-command's options."""
    p = sub.add_parser(
        "fc",
        help="fit force constants to the forces of displaced supercells and write them "
        "into a phonopy YAML",
        description="Fit force constants to the forces of a phonopy calculation (the "
        "forces in DATASET, else FORCE_SETS beside it, or the file given by --force-sets) "
        "and write DATASET again with a force_constants block, in the calculator's unit as "
        "phonopy writes it. phonopy and every quorvel sub-command read the new file without "
        "fitting again.",
        formatter_class=HelpFormatter,
    )
    p.add_argument("dataset", metavar="DATASET",
                   help="phonopy YAML with the structure and displacements "
                   "(phonopy_disp.yaml, phonopy.yaml, phonopy_params.yaml), or a directory "
                   "holding one")
    p.add_argument("--force-sets", metavar="FILE",
                   help="phonopy's FORCE_SETS (default: the forces in DATASET, else "
                   "FORCE_SETS beside it)")
    p.add_argument("--output", "-o", metavar="FILE", default=DEFAULT_OUTPUT,
                   help="the phonopy YAML to write (never DATASET itself)")
    _add_fc_method(p)
    p.add_argument("--symprec", type=positive_number, metavar="X",
                   help="distance tolerance of the symmetry search, in DATASET's length unit "
                   "(default: its symmetry_tolerance, else 1e-5)")
    p.add_argument("--quiet", "-q", action="store_true", help="no notes")
    p.set_defaults(func=run_fc)


def run_fc(args: argparse.Namespace) -> int:
    """``quorvel fc``: fit, write, say how long the fit took."""
    source = Path(args.dataset)
    if not source.exists():
        raise CommandError(f"DATASET {str(source)!r} not found")
    out = check_output_file(args.output, "--output", (".yaml", ".yml"))
    from ..io import fc_born_files
    from ..io.fc_yaml import write_fc_yaml

    structure = fc_born_files.find_phonopy_files(source).structure if source.is_dir() else source
    if out.exists() and os.path.samefile(out, structure):
        raise CommandError(f"--output {args.output!r} is DATASET itself; name another file "
                           "(the input is never overwritten)")
    from ..io.displacement_dataset import DisplacementMismatchWarning

    with fit_notes(args), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", DisplacementMismatchWarning)
        fitted = fc_born_files.fit_phonopy_files(structure, args.force_sets,
                                                 fc_method=args.fc_method,
                                                 symprec=args.symprec)
    report_warnings(caught, (DisplacementMismatchWarning,))
    write_fc_yaml(structure, out, fitted.fc, fitted.representatives, fitted.unit)
    note(args, f"force constants ({fitted.fc.shape[0]} x {fitted.fc.shape[1]} blocks, "
         f"{fitted.unit}) written to {str(out)!r}")
    return 0
