"""The command line's shared pieces: its errors, its parser classes, the readers of
numbers and vectors, the options every sub-command takes and the limits on them.

NumPy is imported only inside :func:`parse_vector`, so that ``quorvel --help`` loads none.
"""

from __future__ import annotations

import argparse
import math
from fractions import Fraction
from typing import TYPE_CHECKING

from ..core import units

if TYPE_CHECKING:
    import numpy as np


MAX_MESH_POINTS = 50_000_000
MAX_BINS = 10_000_000
#: Widths (in any unit) and width factors beyond this give no useful bins.
MAX_WIDTH = 1e100



class UsageError(Exception):
    """A bad command line (exit code 2)."""


class CommandError(Exception):
    """A problem found while running a command (exit code 1)."""


class Parser(argparse.ArgumentParser):
    """An ArgumentParser whose errors become one-line messages, not usage dumps."""

    def error(self, message: str) -> None:  # type: ignore[override]
        if "COMMAND" in message and "invalid choice" not in message:
            message += f" ({self._command_names()}; see quorvel --help)"
        elif "COMMAND" in message:
            message += " (see quorvel --help)"
        raise UsageError(message)

    def _command_names(self) -> str:
        """The sub-commands, as ``a, b or c``, from the parser's own table."""
        for action in self._actions:
            if isinstance(action, argparse._SubParsersAction):
                names = sorted(action.choices)
                return ", ".join(names[:-1]) + " or " + names[-1]
        return "a sub-command"


class HelpFormatter(argparse.ArgumentDefaultsHelpFormatter):
    """Show defaults, except for flags and options without a default."""

    def _get_help_string(self, action: argparse.Action) -> str:
        if action.default in (None, False, argparse.SUPPRESS) or not action.option_strings:
            return action.help or ""
        return super()._get_help_string(action)


def unit_choice(text: str) -> str:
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


#: The fewest q-points of a band path (``--points``): its two ends.
MIN_PATH_POINTS = 2


def whole_number(text: str, minimum: int = 1) -> int:
    """A whole number from ``minimum`` to :data:`MAX_COUNT`, else ArgumentTypeError."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < minimum:
        raise argparse.ArgumentTypeError(f"{text!r} must be at least {minimum}")
    if value > MAX_COUNT:
        raise argparse.ArgumentTypeError(f"{text!r} is too large (at most {MAX_COUNT})")
    return value


def positive_int(text: str) -> int:
    return whole_number(text, 1)


def path_points(text: str) -> int:
    """``--points``: a path needs its two ends, so at least 2."""
    return whole_number(text, MIN_PATH_POINTS)


def number(text: str) -> float:
    try:
        return parse_number(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def positive_number(text: str) -> float:
    value = number(text)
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


def vector(text: str) -> np.ndarray:
    try:
        return parse_vector(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def add_model_options(p: argparse.ArgumentParser, velocities: bool = True) -> None:
    p.add_argument(
        "model",
        nargs="?",
        metavar="MODEL",
        help="phonopy YAML with force constants or forces (phonopy_params.yaml), or a "
        "phonopy_disp.yaml or phonopy.yaml with FORCE_CONSTANTS (or force_constants.hdf5, "
        "else FORCE_SETS) and BORN beside it, or a directory holding them; without it the "
        "bundled example given by --example is used",
    )
    p.add_argument(
        "--force-constants",
        metavar="FILE",
        help="phonopy's FORCE_CONSTANTS or force_constants.hdf5 for the structure in MODEL "
        "(default: the YAML's own, else the file found beside it)",
    )
    p.add_argument(
        "--force-sets",
        metavar="FILE",
        help="phonopy's FORCE_SETS (forces of the displaced supercells) to fit the force "
        "constants to, for the structure in MODEL (default: the YAML's force constants or "
        "forces, else the files found beside it)",
    )
    add_fc_method_option(p)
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
    add_engine_options(p, velocities=velocities)


def add_fc_method_option(p: argparse.ArgumentParser) -> None:
    """--fc-method: how force constants are fitted to forces (the names of
    ``quorvel.model.force_fit.FC_METHODS``, written out so that --help loads no NumPy)."""
    p.add_argument(
        "--fc-method",
        choices=("traditional", "symfc"),
        default="traditional",
        help="how force constants are fitted to forces: phonopy's default least squares "
        "over the displacements and their symmetry images (traditional; also for random "
        "displacements), or the symfc library (symfc, an optional extra)",
    )


def add_engine_options(p: argparse.ArgumentParser, *, velocities: bool = True,
                       unit: bool = True, quiet: bool = True) -> None:
    """The options of the model's treatment and of the engine call that every
    sub-command takes, also those that read several models (the unit, the
    correction, the sum rule, Born symmetry, threads, solver, notes)."""
    if unit:
        p.add_argument(
            "--unit", type=unit_choice, default="THz", help="frequency unit: THz, meV or cm-1"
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
        "--symmetrize-born", action="store_true",
        help="average the Born charges over the space group, as phonopy does, instead of "
        "warning when they break the crystal's symmetry",
    )
    p.add_argument(
        "--threads", type=positive_int, help="number of threads (default: all cores)"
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
    if quiet:
        p.add_argument(
            "--quiet",
            "-q",
            action="store_true",
            help="no progress bar and no notes (errors and warnings still show)",
        )


def add_mesh_option(p: argparse.ArgumentParser) -> None:
    """The --mesh option of the commands that sum over a q-point mesh."""
    p.add_argument(
        "--mesh",
        nargs=3,
        type=positive_int,
        default=[20, 20, 20],
        metavar=("N1", "N2", "N3"),
        help="divisions of the mesh along the three reciprocal axes",
    )
