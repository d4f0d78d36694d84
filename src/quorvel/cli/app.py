"""The ``quorvel`` command: band structures, densities of states and phonons at
chosen q-points from a phonopy force-constants file (``phonopy_params.yaml``).

Run ``quorvel SUBCOMMAND --help`` for the options; ``docs/cli.md`` describes
the formats and conventions of the results. One module per sub-command
(:mod:`.bands`, :mod:`.dos`, :mod:`.qpoints`, :mod:`.thermal`) adds its options
and runs it; :mod:`.options` and :mod:`.plumbing` hold what they share.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable, Sequence

from ..core.errors import ModelFileError, OutputError, PathError, WriteError
from . import bands, displacements, dos, gruneisen, qha, qpoints, thermal
from . import fc as fc_command
from . import mesh as mesh_command
from . import view as view_command
from .options import CommandError, HelpFormatter, Parser, UsageError


class _VersionAction(argparse.Action):
    """``--version``: the line is made only when asked for, since it loads the extension
    (and NumPy), which ``--help`` must not."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: object, option_string: str | None = None) -> None:
        from ..core.build_info import version_line

        print(version_line())
        parser.exit()


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of the ``quorvel`` command."""
    parser = Parser(
        prog="quorvel",
        description="Phonons from phonopy force constants: band structures, densities "
        "of states, frequencies at chosen q-points and thermal properties.",
        formatter_class=HelpFormatter,
    )
    parser.add_argument("--version", action=_VersionAction, nargs=0,
                        help="show the version and the kernels' instruction set, and exit")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    sub.required = True

    for command in (bands, dos, gruneisen, qpoints, thermal, qha):
        command.add_parser(sub)
    mesh_command.add_parser(sub)
    view_command.add_parser(sub)
    displacements.add_parser(sub)
    fc_command.add_parser(sub)
    return parser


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
        running (model file, q-point file) or an output file that could not be
        written, 2 for a bad command line, 130 when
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
    except WriteError as exc:  # names the file; the old file is left as it was
        return _error(str(exc), 1)
    except OSError as exc:
        where = f" {exc.filename!r}" if exc.filename else ""
        return _error(f"{exc.strerror or exc}{where}", 1)
    except ValueError as exc:
        return _error(str(exc), 1)
    except ImportError as exc:  # the extension refused to load (QUORVEL_ISA)
        return _error(str(exc), 1)
