"""The command line's shared steps: notes, loading the model, progress bars, the call
of the engine with the common options, and the checks of output files before any work.

Every library import is made inside the functions, so that ``quorvel --help`` loads
no NumPy.
"""

from __future__ import annotations

import argparse
import contextlib
import math
import sys
from collections.abc import Iterator, Sequence
from pathlib import Path

from .options import MAX_MESH_POINTS, CommandError, UsageError


def note(args: argparse.Namespace, message: str) -> None:
    if not getattr(args, "quiet", False):
        print(f"quorvel: {message}", file=sys.stderr)


def load_model(args: argparse.Namespace):
    """Load the model named on the command line, or the bundled example.

    Born charges that break the crystal's symmetry give one warning line, or with
    ``--symmetrize-born`` are averaged over the space group (phonopy's way).
    """
    import dataclasses
    import warnings

    from ..io.displacement_dataset import DisplacementMismatchWarning
    from ..model.born_symmetry import BornSymmetryWarning

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", BornSymmetryWarning)
        warnings.simplefilter("always", DisplacementMismatchWarning)
        fc = _load_model(args)
    symmetrize = getattr(args, "symmetrize_born", False)
    report_warnings(caught, (DisplacementMismatchWarning,)
                    + (() if symmetrize else (BornSymmetryWarning,)),
                    dropped=(BornSymmetryWarning,))
    if symmetrize and fc.born is not None:
        fc = dataclasses.replace(fc, symmetrize_born=True)
        note(args, "Born charges averaged over the space group (--symmetrize-born)")
    return fc


def report_warnings(caught: Sequence, shown: tuple[type, ...],
                    dropped: tuple[type, ...] = ()) -> None:
    """Warnings recorded while loading: those of the ``shown`` categories as one
    "quorvel: warning:" line each, those of ``dropped`` not at all, the rest warned
    again as they came."""
    import warnings

    for w in caught:
        if issubclass(w.category, shown):
            print(f"quorvel: warning: {w.message}", file=sys.stderr)
        elif not issubclass(w.category, dropped):
            warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)


def _load_model(args: argparse.Namespace):
    from ..io import phonopy_params
    from ..io.examples import example_path

    fc_file, born_file = getattr(args, "force_constants", None), getattr(args, "born", None)
    fs_file = getattr(args, "force_sets", None)
    if args.model is None:
        if fc_file or born_file or fs_file:
            raise UsageError("--force-constants, --force-sets and --born need a MODEL (the "
                             "phonopy_disp.yaml or phonopy.yaml with the structure)")
        path = example_path(args.example)
        print(
            f"quorvel: no model file given, using the bundled {args.example} example ({path})",
            file=sys.stderr,
        )
        return phonopy_params.load(path, asr=args.asr)
    path = Path(args.model)
    if not path.exists():
        raise CommandError(f"model file {str(path)!r} not found")
    if fc_file and fs_file:
        raise UsageError("--force-constants and --force-sets: give one of the two (force "
                         "constants, or the forces to fit them to)")
    from ..io import fc_born_files as phonopy_files

    files = phonopy_files.find_phonopy_files(path, fc_file, born_file, fs_file)
    read = [f"{what} from {str(f)!r}" for what, f in (
        ("force constants", files.force_constants), ("forces", files.force_sets),
        ("Born charges", files.born)) if f]
    if read or path.is_dir():
        note(args, f"structure from {str(files.structure)!r}"
              + "".join(f", {r}" for r in read))
    with fit_notes(args):
        return phonopy_files.load_phonopy_files(
            files.structure, files.force_constants, files.born, force_sets=files.force_sets,
            asr=args.asr, fc_method=getattr(args, "fc_method", "traditional"))


@contextlib.contextmanager
def fit_notes(args: argparse.Namespace) -> Iterator[None]:
    """Print the library's note on each fit of force constants ("force constants fitted
    to 2 displacements of FORCE_SETS in 0.05 s (traditional)") as a note line."""
    import logging

    class _Notes(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            if getattr(record, "quorvel_note", False):
                note(args, record.getMessage())

    logger = logging.getLogger("quorvel")
    handler, level = _Notes(logging.INFO), logger.level
    logger.addHandler(handler)
    if logger.getEffectiveLevel() > logging.INFO:
        logger.setLevel(logging.INFO)
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)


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


def compute(args: argparse.Namespace, fc, qpts, desc: str, **kwargs):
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


def check_shift(shift: Sequence[float]) -> None:
    """UsageError unless every --shift is a whole or half step."""
    for s in shift:
        if 2 * s != round(2 * s):
            raise UsageError(f"--shift {' '.join(f'{x:g}' for x in shift)}: each shift "
                             "must be a whole or half step (0 or 0.5)")


def check_outputs(args: argparse.Namespace, table_suffixes: Sequence[str] | None = None) -> None:
    """Check the suffixes of --output (``table_suffixes``, default those of the sub-command)
    and --plot, and that both can be written, before anything is computed."""
    from ..properties import writers as output

    for name in ("output", "plot"):
        value = getattr(args, name, None)
        if value is None:
            continue
        if name == "plot":
            allowed = output.PLOT_SUFFIXES
        elif table_suffixes:
            allowed = tuple(table_suffixes)
        else:
            allowed = output.output_suffixes(getattr(args, "command", None))
        check_output_file(value, f"--{name}", allowed)
    if getattr(args, "plot", None) is not None:
        output.plotting_available()


def check_output_file(value: str, option: str, allowed: tuple[str, ...]) -> Path:
    """Check that the file ``value`` of ``option`` has one of the suffixes ``allowed``
    and can be written, before anything is computed; return it as a Path."""
    from ..properties import writers as output

    path = output.check_suffix(value, allowed, option)
    folder = path.parent
    if not folder.is_dir():
        what = "is not a folder" if folder.exists() else "does not exist"
        raise CommandError(f"{option} {value!r}: the folder {str(folder)!r} {what}")
    if path.is_dir():
        raise CommandError(f"{option} {value!r} is a folder")
    try:
        _check_writable(path)
    except OSError as exc:
        raise CommandError(f"{option} {value!r} cannot be written "
                           f"({exc.strerror or exc})") from None
    return path


def _check_writable(path: Path) -> None:
    """OSError unless ``path`` can be written the way the writers write it: an existing
    regular file must be writable and its folder must take a temporary file beside it
    (renamed over it at the end); a FIFO or a device is written directly."""
    import os
    import stat
    import tempfile

    try:
        info = os.stat(path)
    except FileNotFoundError:
        info = None
    if info is not None and not stat.S_ISREG(info.st_mode):
        return
    if info is not None and not os.access(path, os.W_OK):
        raise PermissionError(13, os.strerror(13))
    real = Path(os.path.realpath(path))
    fd, tmp = tempfile.mkstemp(dir=real.parent, prefix="." + real.name + ".", suffix=".part")
    os.close(fd)
    os.unlink(tmp)


def title(fc) -> str:
    from ..properties import writers as output

    return output.formula(list(fc.crystal.symbols))


def check_mesh_size(mesh: Sequence[int]) -> None:
    """UsageError when the mesh has more than MAX_MESH_POINTS points."""
    n_mesh = math.prod(mesh)
    if n_mesh > MAX_MESH_POINTS:
        raise UsageError(
            f"--mesh {' '.join(map(str, mesh))} has {n_mesh} points, more than "
            f"{MAX_MESH_POINTS}"
        )
