"""Results written in phonopy's own file formats, for phonopy's tools and the programs
that read its files.

* ``band.yaml``: :func:`write_band_yaml` (``quorvel bands -o FILE.yaml``)
* ``qpoints.yaml``: :func:`write_qpoints_yaml` (``quorvel qpoints -o FILE.yaml``)
* ``mesh.yaml``: :func:`write_mesh_yaml` (``quorvel mesh -o FILE.yaml``)
* ``mesh.hdf5``: :func:`write_mesh_hdf5`, needs h5py (``quorvel mesh -o FILE.hdf5``)
* ``total_dos.dat``: :func:`write_total_dos` (``quorvel dos -o FILE.dat``)
* ``projected_dos.dat``: :func:`write_projected_dos` (``quorvel dos --projected -o FILE.dat``)
* ``thermal_properties.yaml``: :func:`write_thermal_yaml` (``quorvel thermal -o FILE.yaml``)

The suffixes that choose them are :data:`quorvel.properties.writers.PHONOPY_SUFFIXES`.

The layouts are phonopy's line for line (keys, order, number formats, blank
lines), so that ``phonopy-bandplot``, ``phonopy-pdosplot``,
``phonopy-propplot`` and other readers of these files take them as phonopy's.
Units are phonopy's: frequencies in THz (or the unit asked for, as phonopy's
own files are after a change of its frequency factor), group velocities in
THz·Å (the frequency unit times Å; 1 THz·Å = 100 m/s), thermal properties per
mole of primitive cells in kJ/mol and J/K/mol. Eigenvectors are those of
:attr:`quorvel.PhononModes.eigenvectors`, which use phonopy's phase convention,
written as phonopy writes them: per mode, per atom, three (real, imaginary)
pairs.

Each file opens with comment lines (``#``; after phonopy's own comment line in
the ``.dat`` files and in ``thermal_properties.yaml``) naming quorvel, the
frequency unit and the THz factor √(eV/(Å²·amu)) → THz: quorvel's from
CODATA 2018, phonopy's from its older constants (1.2·10⁻⁷ smaller), so that a
comparison of the two programs' numbers knows where differences of that size
come from.

phonopy's ``qpoints.yaml`` can also hold the dynamical matrices; these files
never do (quorvel does not return them).

Every file is written whole or not at all (:func:`quorvel.core.atomic_write.atomic_write`).
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, TextIO

import numpy as np
from numpy.typing import ArrayLike

from ..core.atomic_write import atomic_write
from ..core.errors import OutputError
from .writers import PHONOPY_SUFFIXES

if TYPE_CHECKING:
    from ..core.crystal import Crystal
    from ..sampling.bandpath import BandPath
    from .thermal import ThermalProperties

__all__ = [
    "PHONOPY_SUFFIXES",
    "PHONOPY_THZ_FACTOR",
    "is_phonopy_format",
    "write_band_yaml",
    "write_mesh_hdf5",
    "write_mesh_yaml",
    "write_projected_dos",
    "write_qpoints_yaml",
    "write_thermal_yaml",
    "write_total_dos",
]


#: phonopy's factor √(eV/(Å²·amu)) → THz (its constants: CODATA 2006, e of 1986).
PHONOPY_THZ_FACTOR = 15.633302300230191

_EIGEN_ROW = "      - [ %17.14f, %17.14f ]"
_VELOCITY = "    group_velocity: [ %13.7f, %13.7f, %13.7f ]"


def is_phonopy_format(kind: str, path: str | Path) -> bool:
    """Whether ``path``'s suffix asks for phonopy's file of this kind of result."""
    return Path(path).suffix.lower() in PHONOPY_SUFFIXES.get(kind, ())


# --------------------------------------------------------------------------- pieces


def header_comment(unit: str, dat: bool = False, what: str | None = None) -> list[str]:
    """The comment lines naming quorvel, the unit and both programs' THz factors.

    ``dat``: for the ``.dat`` files, ASCII only (phonopy reads them in the
    locale's encoding). ``what`` replaces the description of the units.
    """
    from ..core import units
    from ..core.version import __version__

    ours = units.THZ_PER_SQRT_EV_ANGSTROM2_AMU
    root = "sqrt(eV/(A^2 amu))" if dat else "√(eV/(Å²·amu))"
    if what is None:
        what = f"frequencies in {unit}" + ("" if dat else f", group velocities in {unit}·Å")
    lines = [f"# written by quorvel {__version__}; {what}"]
    lines.append(f"# THz factor {root} -> THz: quorvel {ours:.9f} (CODATA 2018), "
                 f"phonopy {PHONOPY_THZ_FACTOR:.9f}")
    return lines


def _fixed(x: float) -> float:
    return float(x) + 0.0  # -0.0 printed as 0.0, as phonopy's structure lines


def structure_lines(crystal: Crystal) -> list[str]:
    """``lattice:`` and ``points:`` of a cell, as phonopy writes its structures."""
    lines = ["lattice:"]
    for vec, name in zip(np.asarray(crystal.cell, dtype=float), "abc"):
        x, y, z = (_fixed(v) for v in vec)
        lines.append(f"- [ {x:21.15f}, {y:21.15f}, {z:21.15f} ] # {name}")
    lines.append("points:")
    positions = np.asarray(crystal.positions, dtype=float)
    for j, (symbol, pos, mass) in enumerate(zip(crystal.symbols, positions, crystal.masses)):
        x, y, z = (_fixed(v) for v in pos)
        lines.append(f"- symbol: {symbol} # {j + 1}")
        lines.append(f"  coordinates: [ {x:18.15f}, {y:18.15f}, {z:18.15f} ]")
        lines.append(f"  mass: {float(mass):f}")
    return lines


def reciprocal_lines(cell: ArrayLike) -> list[str]:
    """``reciprocal_lattice:``: a*, b*, c* (1/Å, without 2π), one per line."""
    lines = ["reciprocal_lattice:"]
    rec = np.linalg.inv(np.asarray(cell, dtype=float))  # a*, b*, c* are its columns
    for vec, name in zip(rec.T, ("a*", "b*", "c*")):
        lines.append(f"- [ {vec[0]:12.8f}, {vec[1]:12.8f}, {vec[2]:12.8f} ] # {name:>2}")
    return lines


def _eigen_template(n_atoms: int) -> str:
    block = "\n".join([_EIGEN_ROW] * 3)
    return "\n".join(f"    - # atom {j + 1}\n{block}" for j in range(n_atoms))


def _mode_lines(frequency_line: str, freqs: np.ndarray, velocities: np.ndarray | None,
                eigenvectors: np.ndarray | None, template: str) -> list[str]:
    """The ``band:`` entries of one q-point (``frequency_line`` holds one %-format)."""
    lines = ["  band:"]
    for m, f in enumerate(freqs):
        lines.append(f"  - # {m + 1}")
        lines.append(frequency_line % f)
        if velocities is not None:
            lines.append(_VELOCITY % tuple(velocities[m]))
        if eigenvectors is not None:
            e = eigenvectors[m]
            lines.append("    eigenvector:")
            lines.append(template % tuple(np.stack([e.real, e.imag], axis=-1).ravel().tolist()))
    return lines


def phonopy_velocities(group_velocities: np.ndarray | None, unit: str) -> np.ndarray | None:
    """Group velocities in m/s → phonopy's unit, ``unit``·Å (THz·Å = m/s / 100)."""
    if group_velocities is None:
        return None
    from ..core.units import per_thz

    return np.asarray(group_velocities, dtype=float) * (per_thz(unit) / 100.0)


def _checked(frequencies: ArrayLike, n_atoms: int, eigenvectors: ArrayLike | None,
             group_velocities: ArrayLike | None) -> tuple[np.ndarray, ...]:
    f = np.asarray(frequencies, dtype=float)
    nb = 3 * n_atoms
    if f.ndim != 2 or f.shape[1] != nb:
        raise ValueError(f"frequencies must have shape (n_q, {nb}), got {f.shape}")
    e = None if eigenvectors is None else np.asarray(eigenvectors)
    if e is not None and e.shape != (len(f), nb, n_atoms, 3):
        raise ValueError(f"eigenvectors must have shape {(len(f), nb, n_atoms, 3)}, "
                         f"got {e.shape}")
    v = None if group_velocities is None else np.asarray(group_velocities, dtype=float)
    if v is not None and v.shape != (len(f), nb, 3):
        raise ValueError(f"group_velocities must have shape {(len(f), nb, 3)}, got {v.shape}")
    return f, e, v


def _write_lines(fh: TextIO, lines: Iterable[str]) -> None:
    fh.write("\n".join(lines))


# --------------------------------------------------------------------------- YAML files


def write_band_yaml(path: str | Path, band: BandPath, crystal: Crystal,
                    frequencies: ArrayLike, unit: str = "THz",
                    eigenvectors: ArrayLike | None = None,
                    group_velocities: ArrayLike | None = None) -> Path:
    """Write a band structure as phonopy's ``band.yaml``.

    Parameters
    ----------
    path : str or Path
        The file.
    band : BandPath
        The sampled path: one phonopy "path" per straight segment, its
        ``segment_nqpoint``, and a pair of labels per segment (left out when
        some end has no label, as phonopy does without labels).
    crystal : Crystal
        The primitive cell (``lattice``, ``points``, ``reciprocal_lattice``).
    frequencies : array_like
        (n, 3N) in ``unit``.
    unit : str
        The frequency unit, named in the header comment.
    eigenvectors : array_like, optional
        (n, 3N, N, 3) complex, :attr:`quorvel.PhononModes.eigenvectors`.
    group_velocities : array_like, optional
        (n, 3N, 3) in m/s; written in ``unit``·Å.

    Returns
    -------
    Path
    """
    n_atoms = len(crystal.symbols)
    f, e, v = _checked(frequencies, n_atoms, eigenvectors, group_velocities)
    v = phonopy_velocities(v, unit)
    if len(f) != len(band.qpts):
        raise ValueError(f"{len(f)} rows of frequencies for {len(band.qpts)} q-points")
    sizes = [s.stop - s.start for s in band.segments]
    lines = header_comment(unit)
    lines += [f"nqpoint: {sum(sizes):<7d}", f"npath: {len(sizes):<7d}", "segment_nqpoint:"]
    lines += [f"- {n}" for n in sizes]
    pairs = [(band.labels[s.start], band.labels[s.stop - 1]) for s in band.segments]
    if all(a and b for a, b in pairs):
        lines.append("labels:")
        lines += [f"- [ {_quoted(a)}, {_quoted(b)} ]" for a, b in pairs]
    lines += reciprocal_lines(crystal.cell)
    lines.append(f"natom: {n_atoms:<7d}")
    lines += structure_lines(crystal)
    lines += ["", "phonon:", ""]
    template = _eigen_template(n_atoms)
    p = Path(path)
    with atomic_write(p, "w", encoding="utf-8") as fh:
        _write_lines(fh, lines)
        for i, (q, d) in enumerate(zip(band.qpts, band.distances)):
            entry = [_q_line(q), f"  distance: {d:12.7f}"]
            entry += _mode_lines("    frequency: %15.10f", f[i], None if v is None else v[i],
                                 None if e is None else e[i], template)
            _write_lines(fh, entry)
            fh.write("\n\n")
    return p


def _q_line(q: np.ndarray) -> str:
    return f"- q-position: [ {q[0]:12.7f}, {q[1]:12.7f}, {q[2]:12.7f} ]"


def _quoted(label: str) -> str:
    return "'" + label.replace("'", "''") + "'"


def write_qpoints_yaml(path: str | Path, qpts: ArrayLike, crystal: Crystal,
                       frequencies: ArrayLike, unit: str = "THz",
                       eigenvectors: ArrayLike | None = None,
                       group_velocities: ArrayLike | None = None) -> Path:
    """Write phonons at chosen q-points as phonopy's ``qpoints.yaml``.

    Arrays as for :func:`write_band_yaml`; ``qpts`` (n, 3) fractional, as given.
    """
    n_atoms = len(crystal.symbols)
    f, e, v = _checked(frequencies, n_atoms, eigenvectors, group_velocities)
    v = phonopy_velocities(v, unit)
    q = np.asarray(qpts, dtype=float).reshape(-1, 3)
    lines = header_comment(unit)
    lines += [f"nqpoint: {len(q):<7d}", f"natom:   {n_atoms:<7d}"]
    lines += reciprocal_lines(crystal.cell)
    lines += ["phonon:", ""]
    template = _eigen_template(n_atoms)
    p = Path(path)
    with atomic_write(p, "w", encoding="utf-8") as fh:
        _write_lines(fh, lines)
        for i in range(len(q)):
            entry = [_q_line(q[i])]
            entry += _mode_lines("    frequency: %15.10f", f[i], None if v is None else v[i],
                                 None if e is None else e[i], template)
            _write_lines(fh, entry)
            fh.write("\n\n")
    return p


def write_mesh_yaml(path: str | Path, mesh: Sequence[int], qpts: ArrayLike, weights: ArrayLike,
                    crystal: Crystal, frequencies: ArrayLike, unit: str = "THz",
                    eigenvectors: ArrayLike | None = None,
                    group_velocities: ArrayLike | None = None) -> Path:
    """Write phonons on a mesh as phonopy's ``mesh.yaml``.

    ``qpts`` (n, 3) are the computed points (one per star, or per pair q, −q)
    and ``weights`` (n,) the mesh points each stands for (whole numbers that
    sum to the mesh's points); other arrays as for :func:`write_band_yaml`.
    ``distance_from_gamma`` is |q| in Cartesian 1/Å without 2π.
    """
    n_atoms = len(crystal.symbols)
    f, e, v = _checked(frequencies, n_atoms, eigenvectors, group_velocities)
    v = phonopy_velocities(v, unit)
    q = np.asarray(qpts, dtype=float).reshape(-1, 3)
    w = _whole_weights(weights, len(q))
    distance = np.linalg.norm(q @ np.linalg.inv(np.asarray(crystal.cell, dtype=float)).T, axis=1)
    lines = header_comment(unit)
    n1, n2, n3 = (int(n) for n in mesh)
    lines += [f"mesh: [ {n1:5d}, {n2:5d}, {n3:5d} ]", f"nqpoint: {len(q):<7d}"]
    lines += reciprocal_lines(crystal.cell)
    lines.append(f"natom:   {n_atoms:<7d}")
    lines += structure_lines(crystal)
    lines += ["", "phonon:"]
    template = _eigen_template(n_atoms)
    p = Path(path)
    with atomic_write(p, "w", encoding="utf-8") as fh:
        _write_lines(fh, lines)
        for i in range(len(q)):
            entry = [_q_line(q[i]), f"  distance_from_gamma: {distance[i]:12.9f}",
                     f"  weight: {w[i]:<5d}"]
            entry += _mode_lines("    frequency:  %15.10f", f[i], None if v is None else v[i],
                                 None if e is None else e[i], template)
            fh.write("\n\n" if i else "\n")
            _write_lines(fh, entry)
        fh.write("\n")
    return p


def _whole_weights(weights: ArrayLike, n: int) -> np.ndarray:
    w = np.asarray(weights, dtype=float).reshape(-1)
    if w.shape != (n,) or np.any(w != np.round(w)) or np.any(w < 1):
        raise ValueError(f"weights must be {n} whole numbers >= 1 (mesh points per q-point)")
    return w.astype(np.int64)


def write_mesh_hdf5(path: str | Path, mesh: Sequence[int], qpts: ArrayLike, weights: ArrayLike,
                    frequencies: ArrayLike, unit: str = "THz",
                    eigenvectors: ArrayLike | None = None,
                    group_velocities: ArrayLike | None = None) -> Path:
    """Write phonons on a mesh as phonopy's ``mesh.hdf5`` (needs h5py).

    Datasets ``mesh`` (3,), ``qpoint`` (n, 3), ``weight`` (n,), ``frequency``
    (n, 3N) in ``unit``, and when given ``eigenvector`` (n, 3N, 3N) with the
    modes as columns (phonopy's layout: ``eigenvector[q, 3·atom + xyz, mode]``)
    and ``group_velocity`` (n, 3N, 3) in ``unit``·Å. The file's attributes
    ``frequency_unit`` and ``thz_factor`` / ``phonopy_thz_factor`` say what the
    YAML files say in their comments.
    """
    try:
        import h5py
    except ImportError:
        raise OutputError("writing mesh.hdf5 needs h5py: pip install 'quorvel[hdf5]'") from None
    f = np.asarray(frequencies, dtype=float)
    if f.ndim != 2 or f.shape[1] % 3:
        raise ValueError(f"frequencies must have shape (n_q, 3N), got {f.shape}")
    f, e, v = _checked(f, f.shape[1] // 3, eigenvectors, group_velocities)
    q = np.asarray(qpts, dtype=float).reshape(-1, 3)
    w = _whole_weights(weights, len(q))
    p = Path(path)
    image = _hdf5_image(h5py, p.name, mesh, q, w, f, unit, e, v)
    with atomic_write(p, "wb") as fh:
        fh.write(image)
    return p


def _hdf5_image(h5py, name: str, mesh: Sequence[int], q: np.ndarray, w: np.ndarray,
                f: np.ndarray, unit: str, e: np.ndarray | None, v: np.ndarray | None) -> bytes:
    """The bytes of a mesh.hdf5, built in memory (h5py's core driver, no file of its own)."""
    from ..core import units

    with h5py.File(f"{name}.in-memory", "w", driver="core", backing_store=False) as h5:
        h5.attrs["frequency_unit"] = unit
        h5.attrs["thz_factor"] = units.THZ_PER_SQRT_EV_ANGSTROM2_AMU
        h5.attrs["phonopy_thz_factor"] = PHONOPY_THZ_FACTOR
        h5.create_dataset("mesh", data=np.asarray(mesh, dtype=np.int64))
        h5.create_dataset("qpoint", data=q)
        h5.create_dataset("weight", data=w)
        h5.create_dataset("frequency", data=f)
        if e is not None:
            h5.create_dataset("eigenvector",
                              data=e.reshape(len(f), f.shape[1], -1).transpose(0, 2, 1))
        if v is not None:
            h5.create_dataset("group_velocity", data=phonopy_velocities(v, unit))
        h5.flush()
        return h5.id.get_file_image()


# --------------------------------------------------------------------------- DOS


def dos_comment(arrays: dict) -> str:
    """phonopy's first line of a DOS file: how it was broadened."""
    unit = str(arrays["unit"])
    if str(arrays.get("method", "")) == "tetrahedron":
        return "# Tetrahedron method"
    if "adaptive_factor" in arrays:
        return (f"# Adaptive Gaussian smearing: factor {float(arrays['adaptive_factor']):f}, "
                f"minimum sigma {float(arrays['min_width']):f} {unit}")
    return f"# Sigma = {float(arrays['width']):f}"


def write_total_dos(path: str | Path, arrays: dict) -> Path:
    """Write a density of states as phonopy's ``total_dos.dat``.

    Two columns, frequency (``arrays["frequency"]``: the bin centres, in the
    unit) and DOS (modes per unit per primitive cell), ``%20.10f`` each, after
    phonopy's comment line (``# Sigma = ...`` or ``# Tetrahedron method``) and
    quorvel's.
    """
    table = np.column_stack([arrays["frequency"], arrays["dos"]])
    return _write_dat(path, arrays, table)


def write_projected_dos(path: str | Path, arrays: dict) -> Path:
    """Write projected densities as phonopy's ``projected_dos.dat``.

    The frequency, then one column per atom of the primitive cell in atom
    order (phonopy's columns; no totals, no per-element columns: a reader sums
    the atoms it wants, as ``phonopy-pdosplot -i``).
    """
    if "projected_dos" not in arrays:
        raise ValueError("projected_dos.dat needs the projected densities (--projected)")
    table = np.column_stack([arrays["frequency"], np.asarray(arrays["projected_dos"])])
    return _write_dat(path, arrays, table)


def _write_dat(path: str | Path, arrays: dict, table: np.ndarray) -> Path:
    lines = [dos_comment(arrays)] + header_comment(str(arrays["unit"]), dat=True)
    row = "%20.10f" * table.shape[1] + "\n"
    p = Path(path)
    with atomic_write(p, "w", encoding="ascii") as fh:
        fh.write("\n".join(lines) + "\n")
        for lo in range(0, len(table), 4096):
            fh.write("".join(row % tuple(r) for r in table[lo:lo + 4096].tolist()))
    return p


# --------------------------------------------------------------------------- thermal


def write_thermal_yaml(path: str | Path, result: ThermalProperties, *,
                       exclude_gamma_acoustic: bool = True) -> Path:
    """Write thermal properties as phonopy's ``thermal_properties.yaml``.

    Per mole of primitive cells (phonopy's "unit cell" of ``natom`` atoms):
    free energy and energy in kJ/mol, entropy and heat capacity in J/K/mol;
    ``cutoff_frequency`` in THz; ``num_modes`` and ``num_integrated_modes``
    count the modes of the whole mesh. ``energy`` is the internal energy E
    (phonopy writes F + TS, the same up to rounding).
    """
    from .thermal import PHONOPY_CONSTANTS

    constants = "phonopy's" if result.constants == PHONOPY_CONSTANTS else "CODATA 2018"
    lines = ["# Thermal properties / unit cell (natom)"] + header_comment(
        "THz", what=f"per mole of primitive cells (phonopy's 'unit cell'), {constants} "
        "constants") + [
        "",
        "unit:",
        "  temperature:   K",
        "  free_energy:   kJ/mol",
        "  entropy:       J/K/mol",
        "  heat_capacity: J/K/mol",
        "",
        f"natom: {result.n_atoms:<5d}",
        f"cutoff_frequency: {result.cutoff_frequency:.5f}",
        f"exclude_gamma_acoustic: {'true' if exclude_gamma_acoustic else 'false'}",
        f"num_modes: {result.n_modes:d}",
        f"num_integrated_modes: {result.n_integrated_modes:d}",
        "",
        f"zero_point_energy: {result.zero_point_energy:15.7f}",
        "",
        "thermal_properties:",
    ]
    columns = zip(result.temperatures, result.free_energy, result.entropy,
                  np.nan_to_num(result.heat_capacity, nan=0.0), result.internal_energy)
    for t, fe, s, cv, e in columns:
        lines += [f"- temperature:   {t:15.7f}",
                  f"  free_energy:   {fe:15.7f}",
                  f"  entropy:       {s:15.7f}",
                  f"  heat_capacity: {cv:15.7f}",
                  f"  energy:        {e:15.7f}",
                  ""]
    p = Path(path)
    with atomic_write(p, "w", encoding="utf-8") as fh:
        fh.write("\n".join(lines))
    return p
