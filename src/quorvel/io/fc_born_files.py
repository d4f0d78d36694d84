"""Reading the files of a phonopy calculation: ``FORCE_CONSTANTS``,
``force_constants.hdf5``, ``FORCE_SETS`` and ``BORN`` beside a
``phonopy_disp.yaml`` or ``phonopy.yaml``, and :func:`load` (``quorvel.load``),
one YAML with force constants or with the forces to fit them to.

The YAML gives the structure (unit cell, primitive cell, supercell with its
atom order, masses, symbols); the force constants and the Born charges come
from the files phonopy writes and reads. Lengths and force constants in a
calculator's own units (Quantum ESPRESSO's bohr and Ry/bohr², ...) are turned
into Å and eV/Å², the units of the model. phonopy itself is never imported.
"""

from __future__ import annotations

import lzma
import os
import re
import warnings
from collections.abc import Mapping
from pathlib import Path
from types import SimpleNamespace
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np
import yaml
from numpy.typing import NDArray
from scipy import constants as _c

from ..core.errors import ModelFileError
from ..core.units import COULOMB_EV_ANGSTROM
from ..model.force_fit import DisplacementDataset, check_fit_options
from ..model.supercell import checked_array as _numbers
from ..model.supercell import wrap as _wrap
from .displacement_dataset import (
    check_same_displacements,
    file_key,
    fit_once,
    read_force_sets,
    yaml_dataset,
)
from .phonopy_params import (
    force_constants_block,
    force_constants_from_phonopy,
    open_compressed,
    primitive_cell,
    required,
)
from .phonopy_params import load as _load_yaml_model
from .text_tables import parse_table, shown

if TYPE_CHECKING:
    from ..model.force_constants import ForceConstants

__all__ = [
    "FittedForceConstants",
    "PhonopyFiles",
    "find_phonopy_files",
    "fit_phonopy_files",
    "load",
    "load_phonopy_files",
    "read_born",
    "read_force_constants",
]

try:
    _Loader: type = yaml.CSafeLoader
except AttributeError:  # pragma: no cover - PyYAML built without libyaml
    _Loader = yaml.SafeLoader

#: Structure files looked for in a directory, in this order (phonopy's own two
#: first), each also compressed.
STRUCTURE_NAMES = ("phonopy_disp.yaml", "phonopy.yaml", "phonopy_params.yaml")
_COMPRESSED_SUFFIXES = ("", ".xz", ".lzma", ".gz", ".bz2")
#: Force-constants files looked for beside the YAML, in this order.
FORCE_CONSTANTS_NAMES = ("FORCE_CONSTANTS", "force_constants.hdf5")
#: The forces of the displaced supercells, looked for beside the YAML (also compressed).
FORCE_SETS_NAME = "FORCE_SETS"
BORN_NAME = "BORN"

_BOHR = _c.physical_constants["Bohr radius"][0] / _c.angstrom  # Å
_RYDBERG = _c.physical_constants["Rydberg constant times hc in eV"][0]  # eV
_HARTREE = _c.physical_constants["Hartree energy in eV"][0]  # eV

#: Length units in Å.
_LENGTHS = {"angstrom": 1.0, "au": _BOHR}
#: Force-constant units in eV/Å² (phonopy's spellings, lower case).
_FC_UNITS = {
    "ev/angstrom^2": 1.0,
    "ev/angstrom.au": 1.0 / _BOHR,
    "ry/au^2": _RYDBERG / _BOHR**2,
    "mry/au^2": 1e-3 * _RYDBERG / _BOHR**2,
    "hartree/au^2": _HARTREE / _BOHR**2,
    "hartree/angstrom.au": _HARTREE / _BOHR,
}
_ANGSTROM_EV = ("angstrom", "eV/angstrom^2")
#: Each calculator's length and force-constant units, as phonopy uses them.
_CALCULATORS = {
    **dict.fromkeys(("vasp", "aims", "lammps", "pwmat", "crystal", "castep"), _ANGSTROM_EV),
    "abinit": ("au", "eV/angstrom.au"),
    "qe": ("au", "Ry/au^2"),
    "qlm": ("au", "Ry/au^2"),
    "wien2k": ("au", "mRy/au^2"),
    **dict.fromkeys(("elk", "dftbp", "turbomole", "fleur", "exciting", "octopus"),
                    ("au", "hartree/au^2")),
    "siesta": ("au", "eV/angstrom.au"),
    "abacus": ("au", "eV/angstrom.au"),
    "cp2k": ("angstrom", "hartree/angstrom.au"),
}

_HDF5_MAGIC = b"\x89HDF\r\n\x1a\n"


class PhonopyFiles(NamedTuple):
    """The files a model is read from.

    Attributes
    ----------
    structure : pathlib.Path
        The ``phonopy_disp.yaml``, ``phonopy.yaml`` or similar YAML file.
    force_constants : pathlib.Path or None
        ``FORCE_CONSTANTS`` or ``force_constants.hdf5``; None when the YAML
        holds the force constants itself (or none were found: loading then
        says what is missing).
    born : pathlib.Path or None
        The ``BORN`` file; None when there is none (the YAML may still hold
        Born charges, see ``yaml_born``).
    yaml_born : bool
        Whether the Born charges come from the YAML (no ``BORN`` file given
        and the YAML has them).
    force_sets : pathlib.Path or None
        The ``FORCE_SETS`` the force constants are fitted to; None when they
        come from a file of force constants, from the YAML, or are fitted to
        the YAML's own forces.
    """

    structure: Path
    force_constants: Path | None
    born: Path | None
    yaml_born: bool
    force_sets: Path | None = None


# --------------------------------------------------------------------------- finding files


def find_phonopy_files(
    path: str | os.PathLike[str],
    force_constants: str | os.PathLike[str] | None = None,
    born: str | os.PathLike[str] | None = None,
    force_sets: str | os.PathLike[str] | None = None,
) -> PhonopyFiles:
    """Find the files of a phonopy calculation the way phonopy does.

    Force constants come, in this order, from

    1. ``force_constants`` or ``force_sets`` if given (one of the two);
    2. the YAML if it holds force constants;
    3. ``FORCE_CONSTANTS``, then ``force_constants.hdf5`` beside the YAML;
    4. fitted to the forces in the YAML if it holds them;
    5. fitted to ``FORCE_SETS`` beside the YAML (also compressed).

    This is the order in which ``phonopy.load`` takes them (it looks in the
    working directory instead of beside the YAML), except that a file named
    explicitly always wins. Born charges come from ``born`` if given, else
    from the YAML if it holds them, else from a ``BORN`` file beside the YAML.

    Parameters
    ----------
    path : str or os.PathLike
        A YAML file with the structure, or a directory holding one of
        ``phonopy_disp.yaml``, ``phonopy.yaml``, ``phonopy_params.yaml``
        (looked for in this order, also compressed with xz, gzip or bzip2).
    force_constants, born, force_sets : str or os.PathLike, optional
        Files named explicitly (``FORCE_CONSTANTS`` or ``force_constants.hdf5``,
        ``BORN``, ``FORCE_SETS``).

    Returns
    -------
    PhonopyFiles

    Raises
    ------
    ModelFileError
        If a named file or directory does not exist, a directory holds no
        structure file, or both ``force_constants`` and ``force_sets`` are given.
    """
    return _find(path, force_constants, born, force_sets)[0]


def _find(path: str | os.PathLike[str], force_constants: str | os.PathLike[str] | None,
          born: str | os.PathLike[str] | None, force_sets: str | os.PathLike[str] | None = None
          ) -> tuple[PhonopyFiles, dict[str, str], set[str]]:
    src = Path(path)
    if src.is_dir():
        structure = _structure_in(src)
    elif src.exists():
        structure = src
    else:
        raise ModelFileError(src, "no such file or directory")
    fc_path = _existing(force_constants, "force-constants file")
    born_path = _existing(born, "BORN file")
    fs_path = _existing(force_sets, "FORCE_SETS file")
    if fc_path is not None and fs_path is not None:
        raise ModelFileError(fs_path, f"force constants ({str(fc_path)!r}) and forces to fit "
                             "them to are both given; give one of the two")
    keys, header = _scan(structure)
    if fc_path is None and fs_path is None and "force_constants" not in keys:
        fc_path = next((structure.parent / name for name in FORCE_CONSTANTS_NAMES
                        if (structure.parent / name).is_file()), None)
        if fc_path is None and "forces" not in keys:
            fs_path = _force_sets_beside(structure)
    yaml_born = born_path is None and bool({"nac", "born_effective_charge"} & keys)
    if born_path is None and not yaml_born and (structure.parent / BORN_NAME).is_file():
        born_path = structure.parent / BORN_NAME
    return PhonopyFiles(structure, fc_path, born_path, yaml_born, fs_path), header, keys


def _force_sets_beside(structure: Path) -> Path | None:
    return next((structure.parent / (FORCE_SETS_NAME + suffix) for suffix in _COMPRESSED_SUFFIXES
                 if (structure.parent / (FORCE_SETS_NAME + suffix)).is_file()), None)


def _structure_in(folder: Path) -> Path:
    for name in STRUCTURE_NAMES:
        for suffix in _COMPRESSED_SUFFIXES:
            candidate = folder / (name + suffix)
            if candidate.is_file():
                return candidate
    raise ModelFileError(folder, "is a directory with none of " + ", ".join(STRUCTURE_NAMES)
                         + " in it")


def _existing(path: str | os.PathLike[str] | None, what: str) -> Path | None:
    if path is None:
        return None
    p = Path(path)
    if not p.exists():
        raise ModelFileError(p, f"{what} not found")
    if p.is_dir():
        raise ModelFileError(p, f"{what} expected, this is a directory")
    return p


_KEY_LINE = re.compile(rb"(?m)^([A-Za-z_]\w*)[ \t]*:")
#: A ``forces:`` key of the dataset, or the ``force:`` of an older type-2 one
#: (not ``physical_unit``'s ``force: "eV/angstrom"``, whose value is on its line).
_FORCES_LINE = re.compile(rb"(?m)^[ \t]*-?[ \t]*forces[ \t]*:|^[ \t]+force[ \t]*:[ \t]*$")
_HEADER_LINE = re.compile(
    rb"(?m)^[ \t]+(calculator|symmetry_tolerance)[ \t]*:[ \t]*['\"]?([^'\"#\s]+)")


def _scan(path: Path) -> tuple[set[str], dict[str, str]]:
    """Top-level keys of a YAML file and two entries of its ``phonopy:``
    header, from a scan of its text (phonopy writes each key at column 0)."""
    try:
        with open_compressed(os.fspath(path)) as fh:
            data = fh.read()
    except (OSError, EOFError, ValueError, lzma.LZMAError) as exc:
        raise ModelFileError(path, f"cannot read the file ({exc})") from None
    starts = [(m.group(1).decode(errors="replace"), m.start(), m.end())
              for m in _KEY_LINE.finditer(data)]
    keys = {k for k, _, _ in starts}
    if re.search(rb"(?m)^[ \t-]+magnetic_moment[ \t]*:", data):
        keys.add("magnetic_moment")  # not top-level, but worth knowing
    if _FORCES_LINE.search(data):
        keys.add("forces")  # the forces of displaced supercells (type 1 or 2)
    header: dict[str, str] = {}
    for n, (key, _, end) in enumerate(starts):
        if key == "phonopy":
            stop = starts[n + 1][1] if n + 1 < len(starts) else len(data)
            for h in _HEADER_LINE.finditer(data, end, stop):  # the first: not 'configuration'
                header.setdefault(h.group(1).decode(), h.group(2).decode(errors="replace"))
            break
    return keys, header


# --------------------------------------------------------------------------- the loader


def load(
    path: str | os.PathLike[str],
    *,
    asr: bool = False,
    dipole_lambda: float | None = None,
    dipole_tol: float | None = None,
    fc_method: str = "traditional",
    symprec: float | None = None,
) -> ForceConstants:
    """Read a phonopy YAML file with force constants, or with the forces to fit them to.

    The file is what ``phonopy.save(name)`` writes (e.g.
    ``phonopy_params.yaml``): unit cell, primitive and supercell matrices,
    primitive cell and supercell with masses, optionally Born charges and the
    dielectric tensor (in a ``nac:`` section or at the top level), and either
    the force constants (compact (n_primitive, n_supercell) or full layout;
    ``settings={"force_constants": True}``) or, phonopy's default, the
    displaced supercells with their forces (type 1: one atom displaced in
    each, or type 2: every atom). Without force constants they are fitted to
    the forces as phonopy does, once per file: loading the same unchanged file
    again in the same process takes them from memory. Files beside this one
    are not read: :func:`load_phonopy_files` does that.

    Parameters
    ----------
    path : str or os.PathLike
        The YAML file, plain or compressed with xz, gzip or bzip2
        (``phonopy_params.yaml.xz``, ``.gz``, ``.bz2``; told by its content).
    asr : bool, default False
        Correct the self-terms so that the acoustic frequencies at Γ vanish.
    dipole_lambda : float, optional
        Ewald parameter in 1/Å (2π convention) of the dipole sums; the default
        balances the real- and reciprocal-space sums.
    dipole_tol : float, optional
        Truncation tolerance of the dipole sums (see :mod:`quorvel.core.dipole`).
    fc_method : {"traditional", "symfc"}
        How force constants are fitted to forces (see
        :data:`quorvel.model.force_fit.FC_METHODS`); not used when the file
        holds force constants.
    symprec : float, optional
        Distance tolerance of the symmetry search of the fit, in the file's
        length unit (default: the file's ``symmetry_tolerance``, else 1e-5).

    Returns
    -------
    ForceConstants
        The model; pass it q-points with :meth:`ForceConstants.phonons`.

    Raises
    ------
    ModelFileError
        If the file is unreadable, lacks a needed key, holds non-numeric or
        mis-shaped values, unsupported units, forces that do not fit its
        supercell, or describes a supercell that does not tile the primitive
        cell.
    ValueError
        If ``fc_method`` or ``symprec`` is not valid.
    """
    _check_fit_options(fc_method, symprec)
    src = Path(path)
    kwargs: dict[str, Any] = {"dipole_lambda": dipole_lambda, "dipole_tol": dipole_tol}
    try:
        keys, header = _scan(src) if src.is_file() else (set(), {})
    except ModelFileError:
        keys, header = set(), {}
    if ("force_constants" in keys and _angstrom_ev(header.get("calculator"))
            or "force_constants" not in keys and "forces" not in keys):
        return _load_yaml_model(src, asr=asr, **kwargs)
    files = PhonopyFiles(src, None, None, bool({"nac", "born_effective_charge"} & keys))
    return _model(files, header, keys, asr=asr, kwargs=kwargs, symprec=symprec,
                  fc_method=fc_method)


def load_phonopy_files(
    structure: str | os.PathLike[str],
    force_constants: str | os.PathLike[str] | None = None,
    born: str | os.PathLike[str] | None = None,
    *,
    force_sets: str | os.PathLike[str] | None = None,
    asr: bool = False,
    dipole_lambda: float | None = None,
    dipole_tol: float | None = None,
    symprec: float | None = None,
    fc_method: str = "traditional",
) -> ForceConstants:
    """Build a model from a phonopy structure YAML, force constants or forces, and BORN.

    The files are found as :func:`find_phonopy_files` describes: with only a
    directory, or only a ``phonopy_disp.yaml``, ``FORCE_CONSTANTS`` (or
    ``force_constants.hdf5``), else ``FORCE_SETS``, and ``BORN`` beside it
    are used. Force constants fitted to forces (``FORCE_SETS``, or the YAML's
    own) are fitted once per file as :func:`load` describes. The model is the
    one :func:`quorvel.load` builds from a ``phonopy_params.yaml`` of the same
    calculation.

    Parameters
    ----------
    structure : str or os.PathLike
        ``phonopy_disp.yaml`` or ``phonopy.yaml`` (unit cell, primitive and
        supercell matrices, primitive cell and supercell), or a directory.
    force_constants : str or os.PathLike, optional
        phonopy's text ``FORCE_CONSTANTS`` (full N_s × N_s or compact
        N_p × N_s) or ``force_constants.hdf5`` (needs h5py: the ``hdf5``
        extra), told apart by content.
    born : str or os.PathLike, optional
        A ``BORN`` file: unit factor (optional), dielectric tensor and Born
        charges of the symmetry-independent atoms of the primitive cell.
    force_sets : str or os.PathLike, optional
        phonopy's ``FORCE_SETS`` (type 1 or 2, in the calculator's units) to
        fit the force constants to; not together with ``force_constants``. When
        its displacements differ from those of the YAML, a UserWarning says so
        and the file's are used (as phonopy does).
    asr, dipole_lambda, dipole_tol
        As for :func:`quorvel.load`.
    symprec : float, optional
        Distance tolerance of the symmetry searches (the Born charges'
        expansion, the fit), in the YAML's length unit as phonopy uses it
        (default: the YAML's ``symmetry_tolerance``, else 1e-5).
    fc_method : {"traditional", "symfc"}
        How force constants are fitted to forces, as for :func:`quorvel.load`.

    Returns
    -------
    ForceConstants

    Raises
    ------
    ModelFileError
        If a file is missing or malformed (with its line), or the files do
        not fit together (atom counts, supercell size, primitive cell,
        displaced atoms).
    """
    _check_fit_options(fc_method, symprec)
    files, header, keys = _find(structure, force_constants, born, force_sets)
    kwargs: dict[str, Any] = {"dipole_lambda": dipole_lambda, "dipole_tol": dipole_tol}
    return _model(files, header, keys, asr=asr, kwargs=kwargs, symprec=symprec,
                  fc_method=fc_method)


def _check_fit_options(fc_method: str, symprec: float | None) -> None:
    check_fit_options(fc_method, 1.0 if symprec is None else symprec, "fc_method")


def _fits(files: PhonopyFiles, keys: set[str]) -> bool:
    """Whether the force constants are fitted to forces (see :func:`find_phonopy_files`)."""
    if files.force_sets is not None:
        return True
    return files.force_constants is None and "force_constants" not in keys and "forces" in keys


def _model(files: PhonopyFiles, header: dict[str, str], keys: set[str], *, asr: bool,
           kwargs: dict[str, Any], symprec: float | None, fc_method: str) -> ForceConstants:
    calculator = header.get("calculator")
    if symprec is None:
        symprec = _symprec(header.get("symmetry_tolerance"), files.structure)
    fit = _fits(files, keys)
    own_fc = files.force_constants is None and not fit  # the YAML's, if any
    if own_fc and ("force_constants" not in keys or _angstrom_ev(calculator)):
        try:
            if files.born is None:
                return _load_yaml_model(files.structure, asr=asr, **kwargs)
            return _with_born_file(files, calculator, symprec, asr, kwargs,
                                   "magnetic_moment" in keys)
        except ModelFileError as exc:
            if "force_constants" in keys or "supercell" not in keys:
                raise
            raise ModelFileError(exc.path, f"{exc.problem}; or put "
                                 + " or ".join(FORCE_CONSTANTS_NAMES) + f" (or the forces, "
                                 f"{FORCE_SETS_NAME}) beside it, or name the file (--force-"
                                 "constants FILE or --force-sets FILE on the command line, "
                                 "force_constants=... or force_sets=... in Python)") from None
    doc = _read_yaml(files.structure)
    length, fc_unit = _units(doc, calculator, files.structure)
    prim, sc, p2s = _structure(doc, files.structure, length)
    if fit:
        fitted = _fit(doc, files, prim, sc, p2s, length, fc_unit, fc_method, symprec)
        fc = fitted.fc * _fc_factor(fc_unit, files.structure)
        reps = fitted.representatives
        source = fitted.dataset.source
    elif own_fc:  # in a calculator's units, which the YAML reader does not convert
        fc = force_constants_block(doc, files.structure, len(prim["masses"]),
                                   len(sc["masses"]))[0] * _fc_factor(fc_unit, files.structure)
        reps = _check_fc_fits(fc, None, prim, sc, p2s,
                              files._replace(force_constants=files.structure))
        source = str(files.structure)
    else:
        assert files.force_constants is not None
        fc, rows = read_force_constants(files.force_constants, calculator=calculator,
                                        unit=fc_unit)
        reps = _check_fc_fits(fc, rows, prim, sc, p2s, files)
        source = str(files.force_constants)
    nac = None
    if files.born is not None:
        z, eps, factor = read_born(files.born, prim["lattice"] / length, prim["positions"],
                                   prim["symbols"], symprec=symprec, calculator=calculator,
                                   magmoms=prim["magmoms"])
        nac = {"born": z, "dielectric": eps, "factor": factor}
    elif files.yaml_born:
        nac = _yaml_nac(doc, files.structure, len(prim["masses"]), fc_unit, length)
    obj = SimpleNamespace(
        primitive=SimpleNamespace(cell=prim["lattice"], scaled_positions=prim["positions"],
                                  masses=prim["masses"], symbols=prim["symbols"],
                                  p2s_map=reps),
        supercell=SimpleNamespace(cell=sc["lattice"], scaled_positions=sc["positions"],
                                  masses=sc["masses"], symbols=sc["symbols"]),
        force_constants=fc, nac_params=nac)
    try:
        return force_constants_from_phonopy(obj, asr=asr, **kwargs)
    except ModelFileError as exc:
        raise ModelFileError(files.structure, f"{exc.problem} (with the force constants of "
                             f"{source!r})") from None


def _angstrom_ev(calculator: str | None) -> bool:
    """Whether the calculator's units are Å and eV/Å² (the YAML reader's own)."""
    return _CALCULATORS.get((calculator or "vasp").strip().lower(), _ANGSTROM_EV) == _ANGSTROM_EV


class FittedForceConstants(NamedTuple):
    """Force constants fitted to the forces of a phonopy calculation.

    Attributes
    ----------
    fc : ndarray, shape (n_prim, n_sc, 3, 3)
        Compact force constants in ``unit``, the calculator's.
    representatives : ndarray of int64, shape (n_prim,)
        The supercell atom (0-based) of each row.
    unit : str
        phonopy's name of the unit of ``fc`` (e.g. ``"eV/angstrom^2"``).
    dataset : DisplacementDataset
        The displacements and forces fitted to (``source``: their file).
    seconds : float
        Time of the fit (0 when taken from memory).
    cached : bool
        Whether the constants came from memory.
    """

    fc: NDArray[np.float64]
    representatives: NDArray[np.int64]
    unit: str
    dataset: DisplacementDataset
    seconds: float
    cached: bool


def fit_phonopy_files(
    structure: str | os.PathLike[str],
    force_sets: str | os.PathLike[str] | None = None,
    *,
    fc_method: str = "traditional",
    symprec: float | None = None,
) -> FittedForceConstants:
    """Fit force constants to the forces of a phonopy calculation, in its own units.

    The forces come from ``force_sets`` if given, else from the YAML if it
    holds them, else from ``FORCE_SETS`` beside it (the YAML's force constants,
    if any, are not used).

    Parameters
    ----------
    structure : str or os.PathLike
        The phonopy YAML (``phonopy_disp.yaml``, ``phonopy_params.yaml``, ...).
    force_sets : str or os.PathLike, optional
        phonopy's ``FORCE_SETS``.
    fc_method, symprec
        As for :func:`quorvel.load`.

    Returns
    -------
    FittedForceConstants

    Raises
    ------
    ModelFileError
        If no forces are found, or the files are malformed or do not fit
        together.
    """
    _check_fit_options(fc_method, symprec)
    src = Path(structure)
    if src.is_dir():
        src = _structure_in(src)
    elif not src.exists():
        raise ModelFileError(src, "no such file or directory")
    fs_path = _existing(force_sets, "FORCE_SETS file")
    keys, header = _scan(src)
    if fs_path is None and "forces" not in keys:
        fs_path = _force_sets_beside(src)
        if fs_path is None:
            raise ModelFileError(src, f"no forces to fit force constants to: the file holds "
                                 f"none and there is no {FORCE_SETS_NAME} beside it (name one "
                                 "with --force-sets FILE)")
    if symprec is None:
        symprec = _symprec(header.get("symmetry_tolerance"), src)
    doc = _read_yaml(src)
    length, fc_unit = _units(doc, header.get("calculator"), src)
    prim, sc, p2s = _structure(doc, src, length)
    files = PhonopyFiles(src, None, None, False, fs_path)
    return _fit(doc, files, prim, sc, p2s, length, fc_unit, fc_method, symprec)


def _fit(doc: Mapping[str, Any], files: PhonopyFiles, prim: dict[str, Any],
         sc: dict[str, Any], p2s: NDArray[np.int64] | None, length: float, fc_unit: str,
         fc_method: str, symprec: float) -> FittedForceConstants:
    """The fit to the FORCE_SETS of ``files``, else to the YAML's forces, in the
    calculator's units (the cells are handed over in the YAML's length unit)."""
    n_sc = len(sc["masses"])
    from_yaml = yaml_dataset(doc, files.structure, n_sc)
    if files.force_sets is not None:
        dataset = read_force_sets(files.force_sets, n_sc)
        check_same_displacements(dataset, from_yaml)
    elif from_yaml is None or from_yaml.forces is None:
        raise ModelFileError(files.structure, "no forces to fit force constants to")
    else:
        dataset = from_yaml
    key = (file_key(files.structure),
           None if files.force_sets is None else file_key(files.force_sets),
           fc_method, float(symprec))
    native = [dict(cell, lattice=cell["lattice"] / length) for cell in (prim, sc)]
    result = fit_once(native[0], native[1], dataset, p2s, method=fc_method, symprec=symprec,
                      key=key)
    return FittedForceConstants(result.fc, result.representatives, fc_unit, dataset,
                                result.seconds, result.cached)


def _symprec(text: str | None, src: Path) -> float:
    if text is None:
        return 1e-5
    try:
        value = float(text)
    except ValueError:
        raise ModelFileError(src, f"'phonopy.symmetry_tolerance' is {text!r}, not a "
                             "number") from None
    if not np.isfinite(value) or value <= 0:
        raise ModelFileError(src, "'phonopy.symmetry_tolerance' must be positive")
    return value


def _with_born_file(files: PhonopyFiles, calculator: str | None, symprec: float, asr: bool,
                    kwargs: dict[str, Any], magnetic: bool) -> ForceConstants:
    """The YAML's own model with the Born charges of a BORN file."""
    from ..model.force_constants import ForceConstants

    base = _load_yaml_model(files.structure, asr=False, **kwargs)
    crystal = base.crystal
    assert files.born is not None
    magmoms = None
    if magnetic:  # the YAML loader keeps no moments: read them from the cell blocks
        doc = _read_yaml(files.structure)
        magmoms = _structure(doc, files.structure, 1.0)[0]["magmoms"]
    z, eps, factor = read_born(files.born, crystal.cell, crystal.positions,
                               list(crystal.symbols), symprec=symprec, calculator=calculator,
                               magmoms=magmoms)
    extra = {} if kwargs["dipole_tol"] is None else {"dipole_tol": kwargs["dipole_tol"]}
    return ForceConstants(crystal=crystal, supercell_matrix=base.supercell_matrix,
                          fc_mats=base.fc_mats, cell_origins=base.cell_origins, born=z,
                          dielectric=eps, nac_factor=factor,
                          dipole_lambda=kwargs["dipole_lambda"], asr=asr, **extra)


# --------------------------------------------------------------------------- the YAML


def _read_yaml(src: Path) -> Mapping[str, Any]:

    try:
        with open_compressed(os.fspath(src)) as fh:
            doc = yaml.load(fh, Loader=_Loader)
    except yaml.YAMLError as exc:
        raise ModelFileError(src, f"not valid YAML ({exc})") from None
    except (OSError, EOFError, ValueError, lzma.LZMAError) as exc:
        raise ModelFileError(src, f"cannot read the file ({exc})") from None
    if not isinstance(doc, Mapping):
        raise ModelFileError(src, "not a phonopy YAML file (top level is not a mapping)")
    return doc


def _units(doc: Mapping[str, Any], calculator: str | None, src: Path) -> tuple[float, str]:
    """Å per length unit of the YAML, and the unit of the force constants."""
    name = (calculator or "vasp").strip().lower()
    if name not in _CALCULATORS:
        raise ModelFileError(src, f"calculator {calculator!r} is unknown; known: "
                             + ", ".join(sorted(_CALCULATORS)))
    length, fc_unit = _CALCULATORS[name]
    units = doc.get("physical_unit") or {}
    if not isinstance(units, Mapping):
        raise ModelFileError(src, "'physical_unit' is not a mapping")
    if units.get("length") is not None:
        length = str(units["length"]).strip().lower()
        if length not in _LENGTHS:
            raise ModelFileError(src, f"length unit {units['length']!r} is not one of "
                                 + ", ".join(_LENGTHS))
    if units.get("force_constants") is not None:
        fc_unit = str(units["force_constants"]).strip()
    mass = units.get("atomic_mass")
    if mass is not None and str(mass).strip().lower() not in ("amu", "atomic_mass_unit", "u"):
        raise ModelFileError(src, f"mass unit {mass!r}; only amu is supported")
    return _LENGTHS[length], fc_unit


def _cell(node: Any, src: Path, name: str, length: float) -> dict[str, Any]:
    lattice = _numbers(required(node, "lattice", src, name), (3, 3), src, f"{name}.lattice")
    points = required(node, "points", src, name)
    if not isinstance(points, list) or not points:
        raise ModelFileError(src, f"'{name}.points' must be a non-empty list of atoms")
    n = len(points)
    coords, masses, symbols, reduced, magmoms = [], [], [], [], []
    for k, p in enumerate(points):
        where = f"{name}.points[{k}]"
        coords.append(required(p, "coordinates", src, where))
        masses.append(required(p, "mass", src, where))
        symbols.append(str(p.get("symbol", f"X{k + 1}")))
        reduced.append(p.get("reduced_to"))
        magmoms.append(p.get("magnetic_moment"))
    pos = _numbers(coords, (n, 3), src, f"{name}.points.coordinates")
    mass = _numbers(masses, (n,), src, f"{name}.points.mass")
    if np.any(mass <= 0):
        raise ModelFileError(src, f"'{name}' has a non-positive mass")
    if abs(np.linalg.det(lattice)) < 1e-8:
        raise ModelFileError(src, f"'{name}.lattice' is singular")
    red = None
    if all(r is not None for r in reduced):
        red = _numbers(reduced, (n,), src, f"{name}.points.reduced_to", dtype=np.int64)
    mag = None
    if any(m is not None for m in magmoms):
        if any(m is None for m in magmoms):
            raise ModelFileError(src, f"'{name}' gives magnetic moments to some atoms only")
        mag = np.asarray(magmoms, dtype=float)
    return {"lattice": lattice * length, "positions": pos, "masses": mass,
            "symbols": symbols, "reduced_to": red, "magmoms": mag}


def _structure(doc: Mapping[str, Any], src: Path, length: float
               ) -> tuple[dict[str, Any], dict[str, Any], NDArray[np.int64] | None]:
    """Primitive cell, supercell and the supercell atom of each primitive atom."""
    if doc.get("supercell") is None:
        raise ModelFileError(src, "missing key 'supercell' (the supercell with its atom order, "
                             "which the force constants refer to; phonopy 2 and later "
                             "write it)")
    sc = _cell(doc["supercell"], src, "supercell", length)
    if doc.get("primitive_cell") is not None:
        prim = _cell(doc["primitive_cell"], src, "primitive_cell", length)
    else:
        prim = _primitive(doc, src, length)
    p2s = None
    red = sc["reduced_to"]
    if red is not None:
        p2s = np.unique(red) - 1
        if (np.any(p2s < 0) or np.any(p2s >= len(red)) or np.any(red[p2s] != p2s + 1)
                or len(p2s) != len(prim["masses"])):
            raise ModelFileError(src, "'supercell.points.reduced_to' does not name one "
                                 "supercell atom for each atom of the primitive cell")
    return prim, sc, p2s


def _primitive(doc: Mapping[str, Any], src: Path, length: float) -> dict[str, Any]:
    """Primitive cell from ``unit_cell`` and ``primitive_matrix`` (absent: identity)."""
    unit = _cell(required(doc, "unit_cell", src, ""), src, "unit_cell", length)
    pmat = doc.get("primitive_matrix")
    p = np.eye(3) if pmat is None else _numbers(pmat, (3, 3), src, "primitive_matrix")
    cell, keep = primitive_cell(unit, p, src, 1e-8 * length**3)
    cell["magmoms"] = None if unit["magmoms"] is None else unit["magmoms"][keep]
    return cell



def _yaml_nac(doc: Mapping[str, Any], src: Path, n_atoms: int, fc_unit: str,
              length: float) -> dict[str, Any]:
    """Born charges, dielectric tensor and unit factor (eV·Å) held in the YAML."""
    holder = doc.get("nac") if doc.get("nac") is not None else doc
    where = "nac." if holder is not doc else ""
    born = _numbers(required(holder, "born_effective_charge", src, where.rstrip(".")),
                    (n_atoms, 3, 3), src, f"{where}born_effective_charge")
    eps = _numbers(required(holder, "dielectric_constant", src, where.rstrip(".")), (3, 3), src,
                   f"{where}dielectric_constant")
    factor = None
    header = doc.get("phonopy")
    if isinstance(header, Mapping) and header.get("nac_unit_conversion_factor") is not None:
        factor = header["nac_unit_conversion_factor"]
    if isinstance(holder, Mapping) and holder.get("unit_conversion_factor") is not None:
        factor = holder["unit_conversion_factor"]
    value = COULOMB_EV_ANGSTROM
    if factor is not None:
        try:
            value = float(factor) * _fc_factor(fc_unit, src) * length**3
        except (TypeError, ValueError):
            raise ModelFileError(src, "the NAC unit factor is not a number") from None
        if not np.isfinite(value) or value <= 0:
            raise ModelFileError(src, "the NAC unit factor must be positive")
    return {"born": born, "dielectric": eps, "factor": value}


def _fc_factor(unit: str, src: Path | None) -> float:
    key = unit.strip().replace("Angstrom", "angstrom").lower()
    if key not in _FC_UNITS:
        raise ModelFileError(src, f"force-constant unit {unit!r} is not one of phonopy's "
                             "(eV/angstrom^2, eV/angstrom.au, Ry/au^2, mRy/au^2, hartree/au^2, "
                             "hartree/angstrom.au)")
    return _FC_UNITS[key]


def _check_fc_fits(fc: NDArray[np.float64], rows: NDArray[np.int64] | None,
                   prim: dict[str, Any], sc: dict[str, Any], p2s: NDArray[np.int64] | None,
                   files: PhonopyFiles) -> NDArray[np.int64] | None:
    """The supercell atom behind each row of compact force constants (None: full)."""
    n_prim, n_sc = len(prim["masses"]), len(sc["masses"])
    yaml_file = str(files.structure)
    if fc.shape[1] != n_sc:
        raise ModelFileError(files.force_constants, f"force constants for a supercell of "
                             f"{fc.shape[1]} atoms, but the supercell of {yaml_file!r} has "
                             f"{n_sc}: the two files belong to different calculations (or "
                             "supercell matrices)")
    if fc.shape[0] == n_sc:
        return None
    if fc.shape[0] != n_prim:
        raise ModelFileError(files.force_constants, f"{fc.shape[0]} rows of blocks: neither "
                             f"the {n_prim} atoms of the primitive cell of {yaml_file!r} "
                             f"(compact form) nor the {n_sc} of its supercell (full form); "
                             "were the force constants computed with another primitive "
                             "matrix?")
    reps = rows if rows is not None else p2s
    if reps is None:
        return None
    reps = np.asarray(reps, dtype=np.int64)
    if np.any(reps < 0) or np.any(reps >= n_sc):
        raise ModelFileError(files.force_constants, f"compact rows name supercell atoms "
                             f"outside 1..{n_sc}")
    # Each row must stand for a different primitive atom: atoms of the
    # supercell that differ by a lattice vector of the primitive cell.
    m = sc["lattice"] @ np.linalg.inv(prim["lattice"])
    frac = sc["positions"][reps] @ m
    diff = frac[:, None, :] - prim["positions"][None, :, :]
    j_of = np.argmin(np.abs(_wrap(diff)).max(axis=-1), axis=1)
    if sorted(j_of.tolist()) != list(range(n_prim)):
        raise ModelFileError(files.force_constants, "the compact rows (supercell atoms "
                             f"{(reps + 1).tolist()}) do not stand for the {n_prim} atoms of "
                             f"the primitive cell of {yaml_file!r} one to one; were they "
                             "computed with another primitive matrix?")
    if rows is not None and p2s is not None and not np.array_equal(np.sort(rows), p2s):
        raise ModelFileError(files.force_constants, "the compact rows belong to supercell "
                             f"atoms {(rows + 1).tolist()}, but the primitive atoms of "
                             f"{yaml_file!r} are supercell atoms {(p2s + 1).tolist()}: were "
                             "they computed with another primitive matrix?")
    return reps


# --------------------------------------------------------------------------- FORCE_CONSTANTS


def read_force_constants(
    path: str | os.PathLike[str],
    *,
    calculator: str | None = None,
    unit: str | None = None,
) -> tuple[NDArray[np.float64], NDArray[np.int64] | None]:
    """Read phonopy's ``FORCE_CONSTANTS`` or ``force_constants.hdf5``.

    Parameters
    ----------
    path : str or os.PathLike
        The file; HDF5 is told by its first bytes or the suffix ``.hdf5``.
    calculator : str, optional
        phonopy's calculator name; its force-constant unit is the file's
        unit unless ``unit`` is given or the HDF5 file names its own.
    unit : str, optional
        The file's force-constant unit in phonopy's spelling (e.g.
        ``"Ry/au^2"``).

    Returns
    -------
    fc : ndarray, shape (n_rows, n_sc, 3, 3)
        Force constants in eV/Å²; n_rows is n_sc (full) or the number of
        primitive atoms (compact).
    rows : ndarray of int64, shape (n_rows,), or None
        For a compact block, the supercell atom (0-based) of each row when
        the file names them (``FORCE_CONSTANTS`` always, HDF5 through
        ``p2s_map``); None otherwise.

    Raises
    ------
    ModelFileError
        If the file is unreadable or malformed (with the line), or h5py is
        missing for an HDF5 file.
    """
    src = Path(path)
    if unit is None:
        unit = _CALCULATORS.get((calculator or "vasp").strip().lower(), _ANGSTROM_EV)[1]
    try:
        with open(src, "rb") as fh:
            head = fh.read(8)
    except OSError as exc:
        raise ModelFileError(src, f"cannot read the file ({exc.strerror or exc})") from None
    if head.startswith(_HDF5_MAGIC) or src.suffix.lower() in (".hdf5", ".h5"):
        fc, rows, file_unit = _read_hdf5(src)
        if file_unit is not None:
            unit = file_unit
    else:
        fc, rows = _read_text(src)
    factor = _fc_factor(unit, src)
    if factor != 1.0:
        fc *= factor
    return fc, rows


def _read_text(src: Path) -> tuple[NDArray[np.float64], NDArray[np.int64]]:
    try:
        text = src.read_text(encoding="utf-8")
    except UnicodeDecodeError:
        raise ModelFileError(src, "not a text file (and not HDF5)") from None
    except OSError as exc:
        raise ModelFileError(src, f"cannot read the file ({exc.strerror or exc})") from None
    lines = text.splitlines()
    numbered = [(k + 1, line) for k, line in enumerate(lines) if line.strip()]
    if not numbered:
        raise ModelFileError(src, "the file is empty")
    first_no, first = numbered[0]
    try:
        dims = [int(x) for x in first.split()]
    except ValueError:
        dims = []
    if len(dims) not in (1, 2) or min(dims) <= 0:
        raise ModelFileError(src, f"line {first_no}: expected one or two positive integers "
                             f"(the numbers of rows and columns of blocks), found "
                             f"{shown(first)!r}")
    n_rows, n_cols = (dims[0], dims[0]) if len(dims) == 1 else dims
    if n_rows > n_cols:
        raise ModelFileError(src, f"line {first_no}: {n_rows} rows of blocks but {n_cols} "
                             "columns; expected as many rows as columns (full) or fewer "
                             "(compact)")
    n_blocks = n_rows * n_cols
    body = numbered[1:]
    if len(body) < 4 * n_blocks:
        done = len(body) // 4
        last = body[-1][0] if body else first_no
        raise ModelFileError(src, f"the file ends at line {last} after {done} complete "
                             f"blocks; the header (line {first_no}) announces {n_rows} x "
                             f"{n_cols} = {n_blocks} blocks of 4 lines")
    if len(body) > 4 * n_blocks:
        no, line = body[4 * n_blocks]
        raise ModelFileError(src, f"line {no}: {shown(line)!r} after the last of the "
                             f"{n_blocks} blocks announced on line {first_no}")
    heads = body[0::4]
    idx = parse_table(src, heads, 2, int, "the indices 'i j' of a block")
    values = parse_table(src, [b for k, b in enumerate(body) if k % 4], 3, float,
                          "three numbers")
    idx = idx.reshape(n_rows, n_cols, 2)
    rows = idx[:, 0, 0] - 1
    bad = (idx[:, :, 0] != idx[:, :1, 0]) | (idx[:, :, 1] != np.arange(1, n_cols + 1))
    if n_rows == n_cols:
        bad |= idx[:, :, 0] != np.arange(1, n_rows + 1)[:, None]
    if np.any(bad):
        r, c = (int(x) for x in np.argwhere(bad)[0])
        no, line = heads[r * n_cols + c]
        want_i = r + 1 if n_rows == n_cols else idx[r, 0, 0]
        raise ModelFileError(src, f"line {no}: block indices {shown(line)!r}, expected "
                             f"'{want_i} {c + 1}' (blocks go row by row, columns 1..{n_cols})")
    if np.any(rows < 0) or np.any(rows >= n_cols) or len(np.unique(rows)) != n_rows:
        raise ModelFileError(src, "the row indices of the blocks are not distinct atoms "
                             f"1..{n_cols}: {(rows + 1).tolist()}")
    fc = values.reshape(n_rows, n_cols, 3, 3)
    if not np.all(np.isfinite(fc)):
        k = int(np.argmax(~np.isfinite(values).all(axis=1)))
        no = [b for j, b in enumerate(body) if j % 4][k][0]
        raise ModelFileError(src, f"line {no}: a non-finite number")
    return np.ascontiguousarray(fc), rows.astype(np.int64)


def _read_hdf5(src: Path) -> tuple[NDArray[np.float64], NDArray[np.int64] | None, str | None]:
    try:
        import h5py
    except ImportError:
        raise ModelFileError(src, "reading HDF5 force constants needs h5py: pip install "
                             "'quorvel[hdf5]'") from None
    try:
        with h5py.File(src, "r") as f:
            key = next((k for k in ("fc2", "force_constants") if k in f), None)
            if key is None:
                raise ModelFileError(src, "no dataset 'force_constants' (or 'fc2') in the file; "
                                     f"found {sorted(f.keys())}")
            raw = f[key][()]
            p2s = f["p2s_map"][()] if "p2s_map" in f else None
            unit = None
            if "physical_unit" in f:
                u = np.asarray(f["physical_unit"][()]).ravel()[0]
                unit = u.decode() if isinstance(u, bytes) else str(u)
    except OSError as exc:
        raise ModelFileError(src, f"not a readable HDF5 file ({exc})") from None
    try:
        fc = np.array(raw, dtype=np.float64)
    except (TypeError, ValueError):
        raise ModelFileError(src, f"dataset '{key}' is not numeric") from None
    if fc.ndim != 4 or fc.shape[2:] != (3, 3) or fc.shape[0] > fc.shape[1] or fc.size == 0:
        raise ModelFileError(src, f"dataset '{key}' has shape {fc.shape}, expected "
                             "(n_rows, n_supercell, 3, 3) with n_rows <= n_supercell")
    if not np.all(np.isfinite(fc)):
        raise ModelFileError(src, f"dataset '{key}' holds non-finite values")
    rows = None
    if p2s is not None and fc.shape[0] != fc.shape[1]:
        try:
            rows = np.array(p2s, dtype=np.int64).ravel()
        except (TypeError, ValueError):
            raise ModelFileError(src, "dataset 'p2s_map' is not integer") from None
        if rows.shape != (fc.shape[0],):
            raise ModelFileError(src, f"dataset 'p2s_map' has {rows.size} entries, expected "
                                 f"{fc.shape[0]} (one per row of the compact force constants)")
    return np.ascontiguousarray(fc), rows, unit


# --------------------------------------------------------------------------- BORN


def read_born(
    path: str | os.PathLike[str],
    cell: NDArray[np.float64],
    positions: NDArray[np.float64],
    symbols: list[str],
    *,
    symprec: float = 1e-5,
    calculator: str | None = None,
    magmoms: NDArray[np.float64] | None = None,
) -> tuple[NDArray[np.float64], NDArray[np.float64], float]:
    """Read a ``BORN`` file and expand its charges to all atoms by symmetry.

    Line 1 holds the unit factor e²/(4πε₀) in the calculator's units (any
    text that is not a number there, e.g. a comment, means the default;
    phonopy's Ewald settings that may follow it are not needed here); line 2
    the dielectric tensor (9 numbers, row by row); then one line of 9 numbers
    (Z[field][displacement], row by row) for each symmetry-independent atom of
    the primitive cell, in the order of the atoms. The others get
    Z_i = Rᵀ Z_r R⁻ᵀ with R the Cartesian rotation of the first symmetry
    operation (spglib's order) that takes atom i to its representative r.

    Parameters
    ----------
    path : str or os.PathLike
        The BORN file.
    cell : ndarray, shape (3, 3)
        Primitive lattice vectors as rows, in the unit of ``symprec``.
    positions : ndarray, shape (N, 3)
        Fractional positions of the primitive atoms.
    symbols : list of str
        Chemical symbols (atoms of one element can be equivalent; a trailing
        index such as ``Fe1`` is ignored, as phonopy does).
    symprec : float
        Distance tolerance of the symmetry search.
    calculator : str, optional
        phonopy's calculator name: the unit of a factor on line 1.
    magmoms : ndarray, shape (N,) or (N, 3), optional
        Magnetic moments; when given, the magnetic space group is used.

    Returns
    -------
    born : ndarray, shape (N, 3, 3)
        Born charges in e, phonopy's order Z[i][field][displacement].
    dielectric : ndarray, shape (3, 3)
    factor : float
        e²/(4πε₀) in eV·Å (the file's factor converted, or CODATA's value).

    Raises
    ------
    ModelFileError
        If the file is malformed (with the line) or lists another number of
        atoms than the crystal's symmetry-independent ones.
    """
    src = Path(path)
    try:
        lines = src.read_text(encoding="utf-8").splitlines()
    except UnicodeDecodeError:
        raise ModelFileError(src, "not a text file") from None
    except OSError as exc:
        raise ModelFileError(src, f"cannot read the file ({exc.strerror or exc})") from None
    while lines and not lines[-1].strip():
        lines.pop()
    if not lines:
        raise ModelFileError(src, "the file is empty")
    first = lines[0].split()
    factor = COULOMB_EV_ANGSTROM
    if first:
        try:
            value = float(first[0])
        except ValueError:
            value = None
        if value is not None:
            if len(first) == 9:
                raise ModelFileError(src, "line 1 holds 9 numbers: line 1 is the unit factor "
                                     "(or a comment) and the dielectric tensor comes on line 2")
            if not np.isfinite(value) or value <= 0:
                raise ModelFileError(src, f"line 1: the unit factor {first[0]!r} must be a "
                                     "positive number")
            length, fc_unit = _CALCULATORS.get((calculator or "vasp").strip().lower(),
                                               _ANGSTROM_EV)
            factor = value * _fc_factor(fc_unit, src) * _LENGTHS[length] ** 3
    if len(lines) < 2:
        raise ModelFileError(src, "the file ends after line 1; line 2 must hold the "
                             "dielectric tensor (9 numbers)")
    eps = _nine(src, 2, lines[1], "the dielectric tensor")
    independent, map_atoms, rot_cart = _born_symmetry(src, cell, positions, symbols, symprec,
                                                      magmoms)
    charges = lines[2:]
    n_ind = len(independent)
    atoms = ", ".join(str(i + 1) for i in independent)
    if len(charges) < n_ind:
        raise ModelFileError(src, f"Born charges for {len(charges)} atoms, expected {n_ind}: "
                             "one line of 9 numbers for each symmetry-independent atom of the "
                             f"primitive cell (atoms {atoms})")
    if len(charges) > n_ind:
        raise ModelFileError(src, f"line {n_ind + 3}: more lines than the {n_ind} "
                             f"symmetry-independent atoms of the primitive cell (atoms {atoms}); "
                             "BORN lists only those")
    born = np.zeros((len(positions), 3, 3))
    for k, i in enumerate(independent):
        born[i] = _nine(src, k + 3, charges[k], f"the Born charge of atom {i + 1}")
    for i in range(len(positions)):
        r = rot_cart[i].T
        born[i] = r @ born[map_atoms[i]] @ np.linalg.inv(r)
    return born, eps, factor


def _nine(src: Path, no: int, line: str, what: str) -> NDArray[np.float64]:
    parts = line.split()
    try:
        values = np.array([float(p) for p in parts])
    except ValueError:
        values = np.zeros(0)
    if len(parts) != 9 or values.size != 9 or not np.all(np.isfinite(values)):
        raise ModelFileError(src, f"line {no}: expected 9 numbers ({what}), found "
                             f"{shown(line)!r}")
    return values.reshape(3, 3)


def _born_symmetry(src: Path, cell: NDArray[np.float64], positions: NDArray[np.float64],
                   symbols: list[str], symprec: float, magmoms: NDArray[np.float64] | None
                   ) -> tuple[list[int], NDArray[np.int64], NDArray[np.float64]]:
    """Independent atoms, each atom's representative and the Cartesian rotation
    taking it there."""
    import spglib

    cell = np.asarray(cell, dtype=float)
    pos = np.asarray(positions, dtype=float)
    types = _atomic_numbers(symbols)
    with warnings.catch_warnings():
        # spglib 2.5+ warns about its error-handling mode on every call
        warnings.simplefilter("ignore", DeprecationWarning)
        if magmoms is None:
            data = spglib.get_symmetry_dataset((cell, pos, types), symprec=symprec)
        else:
            data = spglib.get_magnetic_symmetry_dataset((cell, pos, types, magmoms),
                                                        symprec=symprec)
    if magmoms is None:
        if data is None:
            raise ModelFileError(src, "spglib found no symmetry for the primitive cell "
                                 f"(symprec {symprec}); cannot expand the Born charges")
        rotations = np.asarray(data.rotations)
        translations = np.asarray(data.translations)
        equivalent = np.asarray(data.equivalent_atoms, dtype=np.int64)
    else:
        if data is None:
            raise ModelFileError(src, "spglib found no magnetic symmetry for the primitive "
                                 f"cell (symprec {symprec}); cannot expand the Born charges")
        keep = (np.asarray(data.time_reversals) == 0 if data.msg_type == 2
                else np.ones(len(data.rotations), dtype=bool))
        rotations = np.asarray(data.rotations)[keep]
        translations = np.asarray(data.translations)[keep]
        equivalent = np.asarray(data.equivalent_atoms, dtype=np.int64)
    lat_cols = cell.T
    rot_cart = np.empty((len(pos), 3, 3))
    moved = np.einsum("kab,ib->kia", rotations, pos) + translations[:, None, :]
    for i, r in enumerate(equivalent):
        d = _wrap(pos[r] - moved[:, i]) @ cell
        hits = np.flatnonzero(np.linalg.norm(d, axis=1) < symprec)
        if len(hits) == 0:  # pragma: no cover - spglib's own operations
            raise ModelFileError(src, f"no symmetry operation takes atom {i + 1} to atom "
                                 f"{r + 1}")
        rot_cart[i] = lat_cols @ rotations[hits[0]] @ np.linalg.inv(lat_cols)
    independent = [i for i, r in enumerate(equivalent) if i == r]
    return independent, equivalent, rot_cart


_ELEMENTS = (
    "H He Li Be B C N O F Ne Na Mg Al Si P S Cl Ar K Ca Sc Ti V Cr Mn Fe Co Ni Cu Zn Ga Ge "
    "As Se Br Kr Rb Sr Y Zr Nb Mo Tc Ru Rh Pd Ag Cd In Sn Sb Te I Xe Cs Ba La Ce Pr Nd Pm Sm "
    "Eu Gd Tb Dy Ho Er Tm Yb Lu Hf Ta W Re Os Ir Pt Au Hg Tl Pb Bi Po At Rn Fr Ra Ac Th Pa U "
    "Np Pu Am Cm Bk Cf Es Fm Md No Lr Rf Db Sg Bh Hs Mt Ds Rg Cn Nh Fl Mc Lv Ts Og").split()
_NUMBER_OF = {e: k + 1 for k, e in enumerate(_ELEMENTS)}


def _atomic_numbers(symbols: list[str]) -> list[int]:
    """Atomic numbers of the symbols (an index such as ``Fe1`` dropped, as
    phonopy does); unknown labels get numbers past the table, one per label."""
    out: list[int] = []
    extra: dict[str, int] = {}
    for s in symbols:
        element = re.sub(r"\d+$", "", s) or s
        if element in _NUMBER_OF:
            out.append(_NUMBER_OF[element])
        else:
            out.append(extra.setdefault(element, len(_ELEMENTS) + 1 + len(extra)))
    return out
