"""The model's arguments read from an in-memory phonopy object (duck-typed; phonopy is
never imported): the work of :meth:`quorvel.ForceConstants.from_phonopy`."""

from __future__ import annotations

from typing import Any

import numpy as np

from ..core import units
from ..core.errors import ModelFileError
from .force_fit import DisplacementDataset, fit_force_constants
from .supercell import checked_array as _array
from .supercell import model_arguments

__all__ = ["phonopy_object_arguments"]


def phonopy_object_arguments(obj: Any, dipole_tol: float | None = None) -> dict[str, Any]:
    """The keyword arguments of :class:`quorvel.ForceConstants` read from ``obj``: see
    :meth:`quorvel.ForceConstants.from_phonopy`; ModelFileError if attributes are missing
    or inconsistent."""
    def attr(o: Any, name: str, what: str) -> Any:
        try:
            value = getattr(o, name)
        except AttributeError:
            value = None
        if value is None:
            raise ModelFileError(None, f"the object has no {what} ('{name}')")
        return value

    def cell_of(atoms: Any, what: str) -> dict[str, Any]:
        lattice = _array(attr(atoms, "cell", f"{what} lattice"), (3, 3), None, f"{what}.cell")
        pos = _array(attr(atoms, "scaled_positions", f"{what} positions"), (-1, 3), None,
                     f"{what}.scaled_positions")
        mass = _array(attr(atoms, "masses", f"{what} masses"), (len(pos),), None,
                      f"{what}.masses")
        symbols = list(getattr(atoms, "symbols", None) or [f"X{i + 1}" for i in range(len(pos))])
        return {"lattice": lattice, "positions": pos, "masses": mass, "symbols": symbols,
                "reduced_to": None}

    prim_obj = attr(obj, "primitive", "primitive cell")
    prim = cell_of(prim_obj, "primitive")
    sc = cell_of(attr(obj, "supercell", "supercell"), "supercell")
    reps = getattr(prim_obj, "p2s_map", None)
    dataset = None
    if getattr(obj, "force_constants", None) is None:  # forces to fit them to, if any
        dataset = _dataset(getattr(obj, "dataset", None), len(sc["masses"]))
    if dataset is not None:
        symprec = getattr(getattr(obj, "symmetry", None), "tolerance", None) or 1e-5
        fitted, reps = fit_force_constants(prim, sc, dataset, reps, symprec=float(symprec))
    else:
        fitted = attr(obj, "force_constants", "force constants")
    fc = _array(fitted, (-1, len(sc["masses"]), 3, 3), None, "force_constants")
    nac = getattr(obj, "nac_params", None)
    born = eps = None
    factor = units.COULOMB_EV_ANGSTROM
    if nac:
        n = len(prim["masses"])
        born = _array(nac.get("born"), (n, 3, 3), None, "nac_params['born']")
        eps = _array(nac.get("dielectric"), (3, 3), None, "nac_params['dielectric']")
        if nac.get("factor") is not None:
            factor = float(nac["factor"])
    layout = "full" if fc.shape[0] == len(sc["masses"]) else "compact"
    parts = {"prim": prim, "sc": sc, "fc": fc, "layout": layout, "born": born,
             "dielectric": eps, "factor": factor}
    return model_arguments(parts, None, None if reps is None else np.asarray(reps), dipole_tol)


def _dataset(data: Any, n_sc: int) -> DisplacementDataset | None:
    """A phonopy object's displacement dataset with forces (type 1: ``first_atoms``;
    type 2: ``displacements`` and ``forces``), or None."""
    if not isinstance(data, dict):
        return None
    if data.get("first_atoms"):
        first = data["first_atoms"]
        if any(d.get("forces") is None for d in first):
            return None
        return DisplacementDataset(
            _array([d["displacement"] for d in first], (len(first), 3), None,
                   "dataset displacements"),
            _array([d["forces"] for d in first], (len(first), n_sc, 3), None, "dataset forces"),
            np.array([d["number"] for d in first], dtype=np.int64), None)
    if data.get("forces") is not None and data.get("displacements") is not None:
        forces = _array(data["forces"], (-1, n_sc, 3), None, "dataset forces")
        return DisplacementDataset(
            _array(data["displacements"], forces.shape, None, "dataset displacements"),
            forces, None, None)
    return None
