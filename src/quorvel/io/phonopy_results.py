"""phonopy's result files read into NumPy arrays: ``band.yaml``, ``mesh.yaml``,
``mesh.hdf5``, ``qpoints.yaml``, ``total_dos.dat``, ``projected_dos.dat`` and
``thermal_properties.yaml``, whether phonopy or quorvel wrote them.

Each reader returns a dictionary of named arrays in the files' own units
(frequencies in the file's unit, THz unless its frequency factor was changed;
group velocities in THz·Å; thermal properties in kJ/mol and J/K/mol).
Eigenvectors come back in quorvel's layout, ``eigenvectors[q, mode, atom, xyz]``
(complex), so that they compare directly with
:attr:`quorvel.PhononModes.eigenvectors`. :func:`read_phonopy_result` tells the
kind of a file from its content.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np

__all__ = [
    "read_band_yaml",
    "read_dos_dat",
    "read_mesh_hdf5",
    "read_mesh_yaml",
    "read_phonopy_result",
    "read_qpoints_yaml",
    "read_thermal_yaml",
]


class ResultFileError(ValueError):
    """A result file that is not the phonopy file it was read as; names the file."""


def _load_yaml(path: str | Path) -> dict[str, Any]:
    import yaml

    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    try:
        with open(path, "rb") as fh:
            doc = yaml.load(fh, Loader=loader)
    except yaml.YAMLError as exc:
        raise ResultFileError(f"{str(path)!r} is not a YAML file: {exc}") from None
    if not isinstance(doc, dict):
        raise ResultFileError(f"{str(path)!r} holds no YAML mapping")
    return doc


def _need(doc: dict, key: str, path: str | Path, what: str) -> Any:
    if key not in doc:
        raise ResultFileError(f"{str(path)!r} is not a {what}: it has no {key!r}")
    return doc[key]


def _structure(doc: dict) -> dict[str, Any]:
    out: dict[str, Any] = {}
    if "reciprocal_lattice" in doc:
        out["reciprocal_lattice"] = np.array(doc["reciprocal_lattice"], dtype=float)
    if "natom" in doc:
        out["natom"] = int(doc["natom"])
    if "lattice" in doc:
        out["lattice"] = np.array(doc["lattice"], dtype=float)
    if "points" in doc:
        points = doc["points"]
        out["symbols"] = [str(p["symbol"]) for p in points]
        out["positions"] = np.array([p["coordinates"] for p in points], dtype=float)
        if all("mass" in p for p in points):
            out["masses"] = np.array([p["mass"] for p in points], dtype=float)
    return out


def _phonons(entries: list, path: str | Path) -> dict[str, np.ndarray]:
    """q-positions, frequencies and, where every mode has them, velocities and
    eigenvectors of a ``phonon:`` list."""
    try:
        out = {
            "qpts": np.array([e["q-position"] for e in entries], dtype=float).reshape(-1, 3),
            "frequencies": np.array([[b["frequency"] for b in e["band"]] for e in entries],
                                    dtype=float),
        }
        bands = [b for e in entries for b in e["band"]]
        if bands and all("group_velocity" in b for b in bands):
            out["group_velocities"] = np.array(
                [[b["group_velocity"] for b in e["band"]] for e in entries], dtype=float)
        if bands and all("eigenvector" in b for b in bands):
            pairs = np.array([[b["eigenvector"] for b in e["band"]] for e in entries],
                             dtype=float)  # (n, 3N, N, 3, 2)
            out["eigenvectors"] = pairs[..., 0] + 1j * pairs[..., 1]
    except (KeyError, TypeError, ValueError) as exc:
        raise ResultFileError(f"{str(path)!r}: malformed phonon entries ({exc})") from None
    return out


def read_band_yaml(path: str | Path) -> dict[str, Any]:
    """Read a ``band.yaml``.

    Returns
    -------
    dict
        ``qpts`` (n, 3), ``distance`` (n,), ``frequencies`` (n, 3N),
        ``segment_nqpoint`` (npath,), ``labels`` (list of [start, end] per
        segment, or None), optional ``group_velocities`` (n, 3N, 3) and
        ``eigenvectors`` (n, 3N, N, 3), and the structure: ``natom``,
        ``reciprocal_lattice`` (rows a*, b*, c*), ``lattice``, ``symbols``,
        ``positions``, ``masses``.
    """
    doc = _load_yaml(path)
    entries = _need(doc, "phonon", path, "band.yaml")
    out = _phonons(entries, path)
    out["distance"] = np.array([e["distance"] for e in entries], dtype=float)
    out["segment_nqpoint"] = np.array(_need(doc, "segment_nqpoint", path, "band.yaml"),
                                      dtype=np.int64)
    out["labels"] = doc.get("labels")
    out.update(_structure(doc))
    return out


def read_qpoints_yaml(path: str | Path) -> dict[str, Any]:
    """Read a ``qpoints.yaml``: ``qpts``, ``frequencies``, optional
    ``group_velocities`` and ``eigenvectors``, ``natom``, ``reciprocal_lattice``."""
    doc = _load_yaml(path)
    out = _phonons(_need(doc, "phonon", path, "qpoints.yaml"), path)
    out.update(_structure(doc))
    return out


def read_mesh_yaml(path: str | Path) -> dict[str, Any]:
    """Read a ``mesh.yaml``: ``mesh`` (3,), ``qpts``, ``weights`` (n,),
    ``distance_from_gamma`` (n,), ``frequencies``, optional ``group_velocities``
    and ``eigenvectors``, and the structure."""
    doc = _load_yaml(path)
    entries = _need(doc, "phonon", path, "mesh.yaml")
    out = _phonons(entries, path)
    out["mesh"] = np.array(_need(doc, "mesh", path, "mesh.yaml"), dtype=np.int64)
    out["weights"] = np.array([e["weight"] for e in entries], dtype=np.int64)
    out["distance_from_gamma"] = np.array([e["distance_from_gamma"] for e in entries],
                                          dtype=float)
    out.update(_structure(doc))
    return out


def read_mesh_hdf5(path: str | Path) -> dict[str, Any]:
    """Read a ``mesh.hdf5`` (needs h5py): ``mesh``, ``qpts``, ``weights``,
    ``frequencies``, optional ``group_velocities`` and ``eigenvectors`` (turned
    from phonopy's columns into ``[q, mode, atom, xyz]``)."""
    import h5py

    with h5py.File(path, "r") as h5:
        out: dict[str, Any] = {"mesh": h5["mesh"][()], "qpts": h5["qpoint"][()],
                               "weights": h5["weight"][()], "frequencies": h5["frequency"][()]}
        if "group_velocity" in h5:
            out["group_velocities"] = h5["group_velocity"][()]
        if "eigenvector" in h5:
            e = h5["eigenvector"][()]  # (n, 3N, 3N): [q, 3·atom + xyz, mode]
            n, nb = e.shape[:2]
            out["eigenvectors"] = e.transpose(0, 2, 1).reshape(n, nb, nb // 3, 3)
        out.update({k: h5.attrs[k] for k in h5.attrs})
    return out


def read_dos_dat(path: str | Path) -> dict[str, Any]:
    """Read a ``total_dos.dat`` or ``projected_dos.dat``.

    Returns
    -------
    dict
        ``comments`` (the ``#`` lines, without the ``#``), ``frequency`` (n,)
        and ``dos`` (n,) for a total DOS, or ``projected_dos`` (n, k) with one
        column per atom and ``dos`` their sum.
    """
    comments = []
    with open(path, encoding="utf-8", errors="replace") as fh:
        for line in fh:
            if line.lstrip().startswith("#"):
                comments.append(line.lstrip()[1:].strip())
    try:
        table = np.loadtxt(path, comments="#", ndmin=2)
    except ValueError as exc:
        raise ResultFileError(f"{str(path)!r} is not a DOS table: {exc}") from None
    if table.shape[1] < 2:
        raise ResultFileError(f"{str(path)!r} is not a DOS table: fewer than two columns")
    out: dict[str, Any] = {"comments": comments, "frequency": table[:, 0]}
    if table.shape[1] == 2:
        out["dos"] = table[:, 1]
    else:
        out["projected_dos"] = table[:, 1:]
        out["dos"] = table[:, 1:].sum(axis=1)
    return out


def read_thermal_yaml(path: str | Path) -> dict[str, Any]:
    """Read a ``thermal_properties.yaml``: ``temperature``, ``free_energy``,
    ``entropy``, ``heat_capacity``, ``energy`` (arrays), and ``natom``,
    ``cutoff_frequency``, ``exclude_gamma_acoustic``, ``num_modes``,
    ``num_integrated_modes``, ``zero_point_energy`` where present."""
    doc = _load_yaml(path)
    rows = _need(doc, "thermal_properties", path, "thermal_properties.yaml")
    keys = ("temperature", "free_energy", "entropy", "heat_capacity", "energy")
    try:
        out: dict[str, Any] = {k: np.array([r[k] for r in rows], dtype=float) for k in keys}
    except (KeyError, TypeError) as exc:
        raise ResultFileError(f"{str(path)!r}: malformed thermal_properties ({exc})") from None
    for k in ("natom", "cutoff_frequency", "exclude_gamma_acoustic", "num_modes",
              "num_integrated_modes", "zero_point_energy", "unit"):
        if k in doc:
            out[k] = doc[k]
    return out


def read_phonopy_result(path: str | Path) -> tuple[str, dict[str, Any]]:
    """Read any of these files, its kind told from its content.

    Returns
    -------
    kind : {"band", "mesh", "qpoints", "thermal", "dos"}
    arrays : dict
        As the reader of that kind returns.
    """
    p = Path(path)
    if p.suffix.lower() in (".hdf5", ".h5"):
        return "mesh", read_mesh_hdf5(p)
    if p.suffix.lower() == ".dat":
        return "dos", read_dos_dat(p)
    doc_keys = _load_yaml(p).keys()
    if "thermal_properties" in doc_keys:
        return "thermal", read_thermal_yaml(p)
    if "segment_nqpoint" in doc_keys:
        return "band", read_band_yaml(p)
    if "mesh" in doc_keys:
        return "mesh", read_mesh_yaml(p)
    if "phonon" in doc_keys:
        return "qpoints", read_qpoints_yaml(p)
    raise ResultFileError(f"{str(p)!r} is none of phonopy's result files")
