"""The ``quorvel`` command: band structures, densities of states and phonons at
chosen q-points from a phonopy force-constants file (``phonopy_params.yaml``).

Run ``quorvel SUBCOMMAND --help`` for the options; ``docs/cli.md`` describes
the formats and conventions of the results.
"""

from __future__ import annotations

import argparse
import math
import sys
import warnings
from collections.abc import Sequence
from fractions import Fraction
from pathlib import Path
from typing import TYPE_CHECKING, Callable

from quorvel import units
from quorvel.defaults import (
    ADAPTIVE_FACTOR,
    BIN_MARGIN_WIDTHS,
    DOS_BINS,
    DOS_MIN_WIDTH_THZ,
    DOS_WIDTH_THZ,
    TEMPERATURE_MAX_K,
    TEMPERATURE_MIN_K,
    TEMPERATURE_STEP_K,
)
from quorvel.errors import ModelFileError, OutputError, PathError

if TYPE_CHECKING:
    import numpy as np

    from quorvel.bandpath import BandPath

# NumPy and everything that needs it are imported where they are used, so that
# ``quorvel --help`` and a bad command line are answered at once.

MAX_MESH_POINTS = 50_000_000
MAX_BINS = 10_000_000
#: Widths (in any unit) and width factors beyond this give no useful bins.
MAX_WIDTH = 1e100
QFILE_PROGRESS_LINES = 65536  # lines of a q-point file between progress reports


class UsageError(Exception):
    """A bad command line (exit code 2)."""


class CommandError(Exception):
    """A problem found while running a command (exit code 1)."""


class _Parser(argparse.ArgumentParser):
    """An ArgumentParser whose errors become one-line messages, not usage dumps."""

    def error(self, message: str) -> None:  # type: ignore[override]
        if "COMMAND" in message:
            message += " (bands, dos, qpoints or thermal; see quorvel --help)"
        raise UsageError(message)


class _HelpFormatter(argparse.ArgumentDefaultsHelpFormatter):
    """Show defaults, except for flags and options without a default."""

    def _get_help_string(self, action: argparse.Action) -> str:
        if action.default in (None, False, argparse.SUPPRESS) or not action.option_strings:
            return action.help or ""
        return super()._get_help_string(action)


# --------------------------------------------------------------------------- argument types


def _unit(text: str) -> str:
    try:
        return units.unit_name(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"unknown unit {text!r} (choose from THz, meV, cm-1)"
        ) from None


#: Largest whole number an option takes (the counts are capped further below).
MAX_COUNT = 10**9


def _shown(text: str, limit: int = 40) -> str:
    """``text`` quoted for a message, shortened when long."""
    return repr(text) if len(text) <= limit else repr(text[: limit - 3] + "...")


def parse_number(text: str) -> float:
    """A finite float from a decimal ("0.5", "-1e-3") or a fraction ("1/3").

    The one reader of every number on the command line and in q-point files:
    raises ValueError with a short message for anything else, including
    infinities, NaN and values beyond the range of a float (1e400).
    """
    word = text.strip()
    try:
        value = float(word)
    except ValueError:
        if "/" not in word:
            raise ValueError(f"{_shown(text)} is not a number") from None
        try:
            value = float(Fraction(word))
        except (ValueError, ZeroDivisionError):
            raise ValueError(f"{_shown(text)} is not a number") from None
        except OverflowError:
            raise ValueError(f"{_shown(text)} is too large") from None
    if not math.isfinite(value):
        lowered = word.lower().lstrip("+-")
        if lowered.startswith(("inf", "nan")):
            raise ValueError(f"{_shown(text)} is not a finite number")
        raise ValueError(f"{_shown(text)} is too large")
    return value


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} must be at least 1")
    if value > MAX_COUNT:
        raise argparse.ArgumentTypeError(f"{text!r} is too large (at most {MAX_COUNT})")
    return value


def _float(text: str) -> float:
    try:
        return parse_number(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _positive_float(text: str) -> float:
    value = _float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"{text!r} must be a positive number")
    return value


def parse_vector(text: str) -> np.ndarray:
    """Three numbers (decimals or fractions), separated by spaces or commas."""
    import numpy as np

    words = text.replace(",", " ").split()
    if len(words) != 3:
        raise ValueError(f"{_shown(text)} is not three numbers such as \"0.5 0 0.5\"")
    try:
        return np.array([parse_number(w) for w in words])
    except ValueError as exc:
        if "not a number" in str(exc):
            raise ValueError(f"{_shown(text)} is not three numbers such as \"0.5 0 0.5\"") from None
        raise ValueError(f"{_shown(text)}: {exc}") from None


def _vector(text: str) -> np.ndarray:
    try:
        return parse_vector(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


# --------------------------------------------------------------------------- parser


def _common(p: argparse.ArgumentParser, velocities: bool = True) -> None:
    p.add_argument(
        "model",
        nargs="?",
        metavar="MODEL",
        help="phonopy YAML with force constants (phonopy_params.yaml), or a "
        "phonopy_disp.yaml or phonopy.yaml with FORCE_CONSTANTS (or force_constants.hdf5) "
        "and BORN beside it, or a directory holding them; without it the bundled example "
        "given by --example is used",
    )
    p.add_argument(
        "--force-constants",
        metavar="FILE",
        help="phonopy's FORCE_CONSTANTS or force_constants.hdf5 for the structure in MODEL "
        "(default: the YAML's own, else the file found beside it)",
    )
    p.add_argument(
        "--born",
        metavar="FILE",
        help="BORN file of dielectric tensor and Born charges (default: the YAML's own, "
        "else BORN beside it)",
    )
    p.add_argument(
        "--example",
        choices=("NaCl", "Si"),
        default="NaCl",
        help="bundled example used when no MODEL is given",
    )
    p.add_argument(
        "--unit", type=_unit, default="THz", help="frequency unit: THz, meV or cm-1"
    )
    p.add_argument(
        "--no-nac",
        action="store_true",
        help="leave out the dipole-dipole (non-analytic) correction of polar crystals",
    )
    p.add_argument(
        "--asr", action="store_true", help="impose the acoustic sum rule on the force constants"
    )
    p.add_argument(
        "--threads", type=_positive_int, help="number of threads (default: all cores)"
    )
    p.add_argument(
        "--solver",
        choices=("auto", "native", "lapack"),
        default="auto",
        help="eigen-solver: the extension's own (native), SciPy's LAPACK zheevd (lapack), or "
        "the one measured faster for the cell and threads (auto)",
    )
    if velocities:
        p.add_argument(
            "--no-velocity-symmetry",
            action="store_true",
            help="leave group velocities at symmetric q-points unaveraged over the rotations "
            "that leave q invariant",
        )
    p.add_argument(
        "--quiet",
        "-q",
        action="store_true",
        help="no progress bar and no notes (errors and warnings still show)",
    )


def _mesh_option(p: argparse.ArgumentParser) -> None:
    """The --mesh option of the commands that sum over a q-point mesh."""
    p.add_argument(
        "--mesh",
        nargs=3,
        type=_positive_int,
        default=[20, 20, 20],
        metavar=("N1", "N2", "N3"),
        help="divisions of the mesh along the three reciprocal axes",
    )


class _VersionAction(argparse.Action):
    """``--version``: the line is made only when asked for, since it loads the extension
    (and NumPy), which ``--help`` must not."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: object, option_string: str | None = None) -> None:
        from quorvel.build_info import version_line

        print(version_line())
        parser.exit()


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of the ``quorvel`` command."""
    parser = _Parser(
        prog="quorvel",
        description="Phonons from phonopy force constants: band structures, densities "
        "of states, frequencies at chosen q-points and thermal properties.",
        formatter_class=_HelpFormatter,
    )
    parser.add_argument("--version", action=_VersionAction, nargs=0,
                        help="show the version and the kernels' instruction set, and exit")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    b = sub.add_parser(
        "bands",
        help="phonon band structure along a path of high-symmetry points",
        description="Phonon frequencies along a path through the high-symmetry points of "
        "the primitive cell: by default the standard path of its space group (from "
        "seekpath).",
        formatter_class=_HelpFormatter,
    )
    _common(b)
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
        "--points", type=_positive_int, default=200, help="about how many q-points in total"
    )
    b.add_argument("--plot", metavar="FILE", help="plot to FILE.png, .svg or .pdf")
    b.add_argument("--output", "-o", metavar="FILE", help="write FILE.csv, .json or .npz")
    b.set_defaults(func=run_bands)

    d = sub.add_parser(
        "dos",
        help="phonon density of states on a q-point mesh",
        description="Phonon density of states on a Γ-centred Monkhorst-Pack mesh with "
        "Gaussian broadening (fixed or adaptive), normalised to 3N modes per cell.",
        formatter_class=_HelpFormatter,
    )
    _common(d)
    _mesh_option(d)
    d.add_argument(
        "--width",
        type=_positive_float,
        help=f"Gaussian standard deviation, in --unit (default: {DOS_WIDTH_THZ} THz)",
    )
    d.add_argument("--bins", type=_positive_int, default=DOS_BINS,
                   help="number of frequency bins")
    d.add_argument(
        "--adaptive",
        action="store_true",
        help="one width per mode, a·|group velocity|·mesh spacing (needs velocities)",
    )
    d.add_argument(
        "--adaptive-factor",
        type=_positive_float,
        default=ADAPTIVE_FACTOR,
        help="the factor a of --adaptive",
    )
    d.add_argument(
        "--min-width",
        type=_positive_float,
        help=f"smallest width with --adaptive, in --unit (default: {DOS_MIN_WIDTH_THZ} THz)",
    )
    d.add_argument(
        "--fmin",
        type=_float,
        help="lowest frequency of the bins, in --unit "
        f"(default: {BIN_MARGIN_WIDTHS} widths below the lowest mode)",
    )
    d.add_argument(
        "--fmax",
        type=_float,
        help="highest frequency of the bins, in --unit "
        f"(default: {BIN_MARGIN_WIDTHS} widths above the highest mode)",
    )
    d.add_argument(
        "--method",
        choices=("gaussian", "tetrahedron"),
        default="gaussian",
        help="Gaussian broadening, or the linear tetrahedron method (no width; the DOS at the "
        "bin centres)",
    )
    d.add_argument(
        "--projected",
        action="store_true",
        help="also give the DOS projected on each atom and each element (needs eigenvectors)",
    )
    d.add_argument(
        "--no-symmetry",
        action="store_true",
        help="with --method tetrahedron: compute the whole mesh instead of one point per star "
        "of the point group",
    )
    d.add_argument("--plot", metavar="FILE", help="plot to FILE.png, .svg or .pdf")
    d.add_argument("--output", "-o", metavar="FILE", help="write FILE.csv, .json or .npz")
    d.set_defaults(func=run_dos)

    q = sub.add_parser(
        "qpoints",
        help="frequencies (and eigenvectors, group velocities) at chosen q-points",
        description="Phonons at the given q-points, fractional in the primitive cell's "
        "reciprocal basis; printed as a table unless --output is given.",
        formatter_class=_HelpFormatter,
    )
    _common(q)
    q.add_argument(
        "--q",
        dest="q",
        action="append",
        type=_vector,
        metavar='"Q1 Q2 Q3"',
        help='a q-point, e.g. --q "0 0 0" --q "1/2 0 1/2"; repeat for more',
    )
    q.add_argument(
        "--qfile",
        metavar="FILE",
        help="text file with one q-point (three numbers) per line; # starts a comment",
    )
    q.add_argument("--eigenvectors", action="store_true", help="also give the eigenvectors")
    q.add_argument(
        "--velocities", action="store_true", help="also give the group velocities (m/s)"
    )
    q.add_argument(
        "--gamma-direction",
        type=_vector,
        metavar='"D1 D2 D3"',
        help="fractional direction from which Γ-equivalent points are approached "
        "(LO-TO splitting); without it Γ is unsplit",
    )
    q.add_argument("--output", "-o", metavar="FILE", help="write FILE.csv, .json or .npz")
    q.set_defaults(func=run_qpoints)
    _thermal_parser(sub)
    return parser


def _thermal_parser(sub) -> None:
    """The ``thermal`` sub-command's options."""

    t = sub.add_parser(
        "thermal",
        help="free energy, internal energy, entropy and heat capacity on a q-point mesh",
        description="Harmonic thermal properties at constant volume per mole of primitive "
        "cells (as phonopy): Helmholtz free energy and internal energy in kJ/mol, entropy "
        "and heat capacity in J/K/mol. Modes at or below --cutoff-frequency (imaginary "
        "modes) and the three acoustic modes at Γ are left out.",
        formatter_class=_HelpFormatter,
    )
    _common(t, velocities=False)
    _mesh_option(t)
    t.add_argument(
        "--shift",
        nargs=3,
        type=_float,
        default=[0.0, 0.0, 0.0],
        metavar=("S1", "S2", "S3"),
        help="offset of the mesh in steps, 0 or 0.5 each (0.5 along even axes is phonopy's "
        "Monkhorst-Pack default)",
    )
    t.add_argument("--tmin", type=_float, default=TEMPERATURE_MIN_K,
                   help="lowest T (K; default 0)")
    t.add_argument("--tmax", type=_float, default=TEMPERATURE_MAX_K, help="highest T (K)")
    t.add_argument("--tstep", type=_positive_float, default=TEMPERATURE_STEP_K,
                   help="temperature step (K)")
    t.add_argument(
        "--cutoff-frequency",
        type=_float,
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
    t.add_argument("--output", "-o", metavar="FILE", help="write FILE.csv, .json or .npz")
    t.set_defaults(func=run_thermal)


# --------------------------------------------------------------------------- shared steps


def _note(args: argparse.Namespace, message: str) -> None:
    if not getattr(args, "quiet", False):
        print(f"quorvel: {message}", file=sys.stderr)


def load_model(args: argparse.Namespace):
    """Load the model named on the command line, or the bundled example."""
    import quorvel

    fc_file, born_file = getattr(args, "force_constants", None), getattr(args, "born", None)
    if args.model is None:
        if fc_file or born_file:
            raise UsageError("--force-constants and --born need a MODEL (the phonopy_disp.yaml "
                             "or phonopy.yaml with the structure)")
        path = quorvel.example_path(args.example)
        print(
            f"quorvel: no model file given, using the bundled {args.example} example ({path})",
            file=sys.stderr,
        )
        return quorvel.load(path, asr=args.asr)
    path = Path(args.model)
    if not path.exists():
        raise CommandError(f"model file {str(path)!r} not found")
    from . import phonopy_files

    files = phonopy_files.find_phonopy_files(path, fc_file, born_file)
    read = [f"{what} from {str(f)!r}" for what, f in (
        ("force constants", files.force_constants), ("Born charges", files.born)) if f]
    if read or path.is_dir():
        _note(args, f"structure from {str(files.structure)!r}"
              + "".join(f", {r}" for r in read))
    return phonopy_files.load_phonopy_files(files.structure, files.force_constants,
                                            files.born, asr=args.asr)


def make_progress(args: argparse.Namespace, desc: str, unit: str = "q"):
    """A ``progress(done, total)`` callback and a function that closes it.

    The bar (tqdm) appears only on a terminal, without --quiet, and only once the
    work has taken about a second.
    """
    bar = None
    if not args.quiet and sys.stderr.isatty():
        try:
            from tqdm import tqdm
        except ImportError:
            tqdm = None
        if tqdm is not None:
            bar = tqdm(desc=desc, unit=unit, file=sys.stderr, delay=1.0, leave=False)

    def progress(done: int, total: int) -> None:
        if bar is not None:
            if bar.total != total:
                bar.total = total
            bar.update(done - bar.n)

    def close() -> None:
        if bar is not None:
            bar.close()

    return progress, close


def compute(args: argparse.Namespace, fc, qpts: np.ndarray, desc: str, **kwargs):
    """Run ``fc.phonons`` with the command line's unit, correction, threads, solver and
    velocity averaging, and a progress bar.

    The library calls the module on chunks sized to take about a quarter of a
    second each, so that the bar moves and Ctrl-C is honoured soon, and fills
    one set of arrays. Returns its :class:`quorvel.PhononModes`.
    """
    progress, close = make_progress(args, desc)
    common = {
        "dipole": False if args.no_nac else None,
        "unit": args.unit,
        "threads": args.threads,
        "solver": args.solver,
    }
    if kwargs.get("group_velocities"):
        common["symmetrize_velocities"] = not args.no_velocity_symmetry
    try:
        return fc.phonons(qpts, progress=progress, **common, **kwargs)
    finally:
        close()


def check_outputs(args: argparse.Namespace) -> None:
    """Check the suffixes of --output and --plot, and that both can be written,
    before anything is computed."""
    from quorvel import output

    for name in ("output", "plot"):
        value = getattr(args, name, None)
        if value is None:
            continue
        option = f"--{name}"
        allowed = output.PLOT_SUFFIXES if name == "plot" else output.TABLE_SUFFIXES
        path = output.check_suffix(value, allowed, option)
        folder = path.parent
        if not folder.is_dir():
            what = "is not a folder" if folder.exists() else "does not exist"
            raise CommandError(f"{option} {value!r}: the folder {str(folder)!r} {what}")
        if path.is_dir():
            raise CommandError(f"{option} {value!r} is a folder")
        existed = path.exists()
        try:
            with open(path, "ab"):  # leaves an existing file as it is
                pass
        except OSError as exc:
            raise CommandError(f"{option} {value!r} cannot be written "
                               f"({exc.strerror or exc})") from None
        if not existed:
            path.unlink()
    if getattr(args, "plot", None) is not None:
        output.plotting_available()


def _title(fc) -> str:
    from quorvel import output

    return output.formula(list(fc.crystal.symbols))


# --------------------------------------------------------------------------- commands


def band_path_for(args: argparse.Namespace, crystal) -> tuple[BandPath, str]:
    """Sample the band path asked for on the command line; also return its text."""
    import numpy as np

    from quorvel import bandpath
    from quorvel.lattice import reciprocal_basis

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


def run_bands(args: argparse.Namespace) -> int:
    """``quorvel bands``: frequencies along a band path."""
    from quorvel import output

    check_outputs(args)
    if args.points > MAX_MESH_POINTS:
        raise UsageError(f"--points {args.points} is more than {MAX_MESH_POINTS}")
    fc = load_model(args)
    band, text = band_path_for(args, fc.crystal)
    _note(args, f"path {text}, {len(band.qpts)} q-points")
    modes = compute(
        args, fc, band.qpts, "bands", eigenvectors=False, gamma_direction=band.gamma_directions
    )
    arrays = output.bands_arrays(band, modes.frequencies, args.unit)
    if args.output:
        _note(args, f"wrote {output.write_table(args.output, 'bands', arrays)}")
    if args.plot:
        written = output.plot_bands(args.plot, band, modes.frequencies, args.unit, _title(fc))
        _note(args, f"wrote {written}")
    if not args.output and not args.plot:
        sys.stdout.write(bands_text(arrays))
    return 0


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


def check_mesh_size(mesh: Sequence[int]) -> None:
    """UsageError when the mesh has more than MAX_MESH_POINTS points."""
    n_mesh = math.prod(mesh)
    if n_mesh > MAX_MESH_POINTS:
        raise UsageError(
            f"--mesh {' '.join(map(str, mesh))} has {n_mesh} points, more than "
            f"{MAX_MESH_POINTS}"
        )


def run_dos(args: argparse.Namespace) -> int:
    """``quorvel dos``: density of states on a mesh."""
    import numpy as np

    from quorvel import dos, output
    from quorvel.mesh import mesh_spacing, monkhorst_pack

    check_outputs(args)
    check_mesh_size(args.mesh)
    if args.bins > MAX_BINS:
        raise UsageError(f"--bins {args.bins} is more than {MAX_BINS}")
    for name in ("width", "min_width", "adaptive_factor"):
        value = getattr(args, name)
        if value is not None and value > MAX_WIDTH:
            raise UsageError(f"--{name.replace('_', '-')} {value:g} is larger than {MAX_WIDTH:g}")
    if args.fmin is not None and args.fmax is not None:
        if not args.fmax > args.fmin:
            raise UsageError("--fmax must be larger than --fmin")
        if not math.isfinite(args.fmax - args.fmin):
            raise UsageError("--fmin and --fmax are too far apart")
    factor = dos.unit_factor(args.unit)
    if args.method == "tetrahedron":
        for name in ("width", "min_width"):
            if getattr(args, name) is not None:
                raise UsageError(f"--{name.replace('_', '-')} has no meaning with --method "
                                 "tetrahedron")
        if args.adaptive:
            raise UsageError("--adaptive has no meaning with --method tetrahedron")
        return run_tetrahedron_dos(args)
    if args.no_symmetry:
        raise UsageError("--no-symmetry goes with --method tetrahedron")
    fc = load_model(args)
    qpts, weights = monkhorst_pack(tuple(args.mesh))
    _note(args, f"mesh {' x '.join(map(str, args.mesh))}: {len(qpts)} q-points after q/-q pairing")
    modes = compute(
        args, fc, qpts, "dos", eigenvectors=args.projected, group_velocities=args.adaptive
    )
    freqs = modes.frequencies
    if args.adaptive:
        min_width = args.min_width if args.min_width else DOS_MIN_WIDTH_THZ * factor
        spacing = mesh_spacing(fc.crystal.cell, tuple(args.mesh))
        widths = dos.adaptive_widths(
            modes.group_velocities,
            spacing,
            unit=args.unit,
            factor=args.adaptive_factor,
            min_width=min_width,
        )
        meta = {"adaptive_factor": args.adaptive_factor, "min_width": min_width}
    else:
        widths = args.width if args.width else DOS_WIDTH_THZ * factor
        meta = {"width": widths}
    edges = dos.frequency_bins(freqs, widths, args.bins, fmin=args.fmin, fmax=args.fmax)
    if not np.all(np.isfinite(edges)):
        raise CommandError("the frequency range of the bins is not finite; give --fmin and "
                           "--fmax, or smaller widths")
    progress, close = make_progress(args, "broadening", unit="mode")
    try:
        values = dos.gaussian_dos(freqs, edges, widths, weights, progress=progress)
    finally:
        close()
    arrays = output.dos_arrays(
        edges, values, args.unit, mesh=np.array(args.mesh), n_modes=freqs.shape[1], **meta
    )
    if args.projected:
        from quorvel import projected

        proj = projected.mode_projections(freqs, modes.eigenvectors, args.unit)
        pdos = projected.gaussian_projected_dos(freqs, edges, widths, proj, weights)
        arrays.update(projected.projected_arrays(pdos, list(fc.crystal.symbols)))
        return _write_dos(args, fc, arrays)
    if args.output:
        _note(args, f"wrote {output.write_table(args.output, 'dos', arrays)}")
    if args.plot:
        _note(args, f"wrote {output.plot_dos(args.plot, arrays, _title(fc))}")
    if not args.output and not args.plot:
        lines = [f"# {'frequency (' + args.unit + ')':>18} {'DOS (1/' + args.unit + ')':>16}"]
        lines += [f"{x:20.6f} {y:16.8f}" for x, y in zip(arrays["frequency"], values + 0.0)]
        sys.stdout.write("\n".join(lines) + "\n")
    return 0


def run_tetrahedron_dos(args: argparse.Namespace) -> int:
    """``quorvel dos --method tetrahedron``: the DOS at the bin centres, tetrahedron method."""
    import numpy as np

    from quorvel import dos, output, tetrahedron
    from quorvel.mesh import QMesh

    fc = load_model(args)
    qmesh = QMesh(tuple(args.mesh))
    cell = fc.crystal.cell
    if args.projected or args.no_symmetry:
        _note(args, f"mesh {' x '.join(map(str, args.mesh))}: tetrahedron method on the "
              "whole mesh (one of each q, -q computed)")

        def phonons(q: np.ndarray, eigenvectors: bool):
            return compute(args, fc, q, "dos", eigenvectors=eigenvectors)

        freqs, proj = tetrahedron.full_mesh_modes(fc, qmesh, eigenvectors=args.projected,
                                                  unit=args.unit, phonons=phonons)
        ir = None
    else:
        from quorvel.mesh_symmetry import irreducible_mesh

        ir, counts, star = irreducible_mesh(fc.crystal, qmesh.mesh)
        _note(args, f"mesh {' x '.join(map(str, args.mesh))}: {len(ir)} q-points, one per "
              "star of the point group")
        freqs = compute(args, fc, qmesh.points(ir), "dos", eigenvectors=False).frequencies[star]
        proj = None
    edges = dos.frequency_bins(freqs, 0.0, args.bins, fmin=args.fmin, fmax=args.fmax)
    if not np.all(np.isfinite(edges)):
        raise CommandError("the frequency range of the bins is not finite; give --fmin and "
                           "--fmax")
    centres = 0.5 * (edges[1:] + edges[:-1])
    threads = args.threads
    if proj is not None:
        pdos = tetrahedron.tetrahedron_dos(freqs, cell, qmesh.mesh, centres, projections=proj,
                                           threads=threads)
        values = pdos.sum(axis=1)
    else:
        values = tetrahedron.tetrahedron_dos(
            freqs, cell, qmesh.mesh, centres, threads=threads,
            irreducible=None if ir is None else (ir, counts))
    arrays = output.dos_arrays(edges, values, args.unit, mesh=np.array(args.mesh),
                               n_modes=freqs.shape[1], method="tetrahedron")
    if proj is not None:
        from quorvel import projected

        arrays.update(projected.projected_arrays(pdos, list(fc.crystal.symbols)))
    return _write_dos(args, fc, arrays)


def _write_dos(args: argparse.Namespace, fc, arrays: dict) -> int:
    """Write, plot or print a density of states that may have projected columns."""
    from quorvel import output, projected

    has_projections = "projected_dos" in arrays
    if args.output:
        if has_projections:
            written = projected.write_table(args.output, arrays)
        else:
            written = output.write_table(args.output, "dos", arrays)
        _note(args, f"wrote {written}")
    if args.plot:
        if has_projections:
            written = projected.plot_projected_dos(args.plot, arrays, _title(fc))
        else:
            written = output.plot_dos(args.plot, arrays, _title(fc))
        _note(args, f"wrote {written}")
    if not args.output and not args.plot:
        sys.stdout.write(projected.dos_text(arrays))
    return 0


def run_thermal(args: argparse.Namespace) -> int:
    """``quorvel thermal``: thermal properties on a mesh."""
    import numpy as np

    from quorvel import dos, thermal
    from quorvel.mesh import QMesh

    check_outputs(args)
    check_mesh_size(args.mesh)
    for s in args.shift:
        if 2 * s != round(2 * s):
            raise UsageError(f"--shift {' '.join(f'{x:g}' for x in args.shift)}: each shift "
                             "must be a whole or half step (0 or 0.5)")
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
    if symmetry:
        from quorvel.mesh_symmetry import irreducible_mesh

        ir, counts, _ = irreducible_mesh(fc.crystal, qmesh.mesh, qmesh.shift)
        qpts, weights = qmesh.points(ir), counts.astype(float)
        how = "one per star of the point group"
    else:
        qpts, weights = qmesh.reduced_points(np.arange(qmesh.n_points))
        how = "after q/-q pairing"
    _note(args, f"mesh {' x '.join(map(str, args.mesh))}: {len(qpts)} q-points, {how}")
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
        _note(args, f"{left_out} of {result.n_modes} modes left out (imaginary, at or below "
              "the cutoff, or acoustic at Γ)")
    if args.output:
        _note(args, f"wrote {thermal.write_table(args.output, result)}")
    if args.plot:
        _note(args, f"wrote {thermal.plot_thermal(args.plot, result, _title(fc))}")
    if not args.output and not args.plot:
        sys.stdout.write(thermal.thermal_text(result))
    return 0


def read_qfile(path: str, progress: Callable[[int, int], None] | None = None) -> np.ndarray:
    """Read q-points from a text file: three numbers per line, ``#`` comments.

    Each number goes through :func:`parse_number` (decimals first; fractions
    only where a word has a "/"). ``progress(lines_read, lines)`` is called
    every :data:`QFILE_PROGRESS_LINES` lines.
    """
    import numpy as np

    p = Path(path)
    if p.is_dir():
        raise CommandError(f"q-point file {path!r} is a directory")
    if not p.is_file():
        raise CommandError(f"q-point file {path!r} not found")
    rows = []
    try:
        lines = p.read_text(encoding="utf-8").splitlines()
    except UnicodeDecodeError:
        raise CommandError(f"q-point file {path!r} is not a text file (UTF-8)") from None
    for n, line in enumerate(lines, start=1):
        if progress is not None and n % QFILE_PROGRESS_LINES == 0:
            progress(n, len(lines))
        text = line.split("#", 1)[0].strip()
        if not text:
            continue
        try:
            rows.append(parse_vector(text))
        except ValueError as exc:
            raise CommandError(f"{path}, line {n}: {exc}") from None
    if not rows:
        raise CommandError(f"q-point file {path!r} has no q-points")
    return np.array(rows)


def run_qpoints(args: argparse.Namespace) -> int:
    """``quorvel qpoints``: phonons at the given q-points."""
    import numpy as np

    from quorvel import output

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
    if args.output:
        _note(args, f"wrote {output.write_table(args.output, 'qpoints', arrays)}")
    else:
        sys.stdout.write(output.qpoints_text(arrays))
    return 0


# --------------------------------------------------------------------------- entry


def _error(message: str, code: int) -> int:
    message = " ".join(message.split())  # one line, whatever the exception said
    print(f"quorvel: error: {message}", file=sys.stderr)
    return code


def main(argv: Sequence[str] | None = None) -> int:
    """Run the ``quorvel`` command.

    Parameters
    ----------
    argv : sequence of str, optional
        Arguments without the program name (default: ``sys.argv[1:]``).

    Returns
    -------
    int
        Exit code: 0 on success, 1 for a problem with the inputs found while
        running (model file, q-point file), 2 for a bad command line, 130 when
        interrupted with Ctrl-C.
    """
    try:
        args = build_parser().parse_args(argv)
        func: Callable[[argparse.Namespace], int] = args.func
        return func(args)
    except SystemExit as exc:  # --help
        return int(exc.code or 0)
    except KeyboardInterrupt:
        print("quorvel: interrupted", file=sys.stderr)
        return 130
    except UsageError as exc:
        return _error(str(exc), 2)
    except (PathError, OutputError) as exc:
        return _error(str(exc), 2)
    except ModelFileError as exc:
        return _error(f"cannot read the model: {exc}", 1)
    except CommandError as exc:
        return _error(str(exc), 1)
    except OSError as exc:
        where = f" {exc.filename!r}" if exc.filename else ""
        return _error(f"{exc.strerror or exc}{where}", 1)
    except ValueError as exc:
        return _error(str(exc), 1)
    except ImportError as exc:  # the extension refused to load (QUORVEL_ISA)
        return _error(str(exc), 1)


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
