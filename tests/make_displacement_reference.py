"""Writes displacement_reference.npz: phonopy's thermal displacements of the bundled
NaCl and Si and of the rutile model of ``rutile_model.py`` (a helper, not a test).

Run once with phonopy installed: ``python tests/make_displacement_reference.py``.
The tests read the file and need no phonopy. For each case NAME:

* ``NAME_matrices`` (n_T, N, 3, 3) and ``NAME_cif``: phonopy's
  ``run_thermal_displacement_matrices(temperatures=..., freq_min=...,
  exclude_gamma_acoustic=True)`` after ``run_mesh(mesh, is_gamma_center=...,
  is_mesh_symmetry=False, with_eigenvectors=True)``:
  ``thermal_displacement_matrices`` and ``thermal_displacement_matrices_cif`` (Å²);
* ``NAME_projected`` (n_T, N): ``run_thermal_displacements(direction=...)`` with
  the case's direction (fractional coordinates of the lattice vectors);
* ``NAME_diagonal`` (n_T, 3N): the same without a direction;
* ``NAME_mesh``, ``NAME_shift`` (steps), ``NAME_nac``, ``NAME_temperatures``,
  ``NAME_direction``, ``NAME_freq_min`` (THz): the inputs;
* ``NAME_assertion``: True when phonopy stopped on its assertion that the
  matrices are real (the arrays are then NaN).

The rutile model's dipole sums use three times phonopy's default G-vector
cutoff (see ``rutile_phonopy``).

Everything is in phonopy's units and constants.
"""

from __future__ import annotations

import pathlib
import sys
import warnings

import numpy as np
import phonopy
from phonopy import Phonopy
from phonopy.structure.atoms import PhonopyAtoms

import quorvel

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import rutile_model  # noqa: E402

TEMPERATURES = np.arange(0.0, 1001.0, 100.0)
CASES = {
    # name: (model, nac, mesh, gamma centred, direction, freq_min)
    "nacl_nac": ("NaCl", True, (8, 8, 8), True, (1.0, 2.0, 3.0), 0.0),
    "nacl_nonac": ("NaCl", False, (8, 8, 8), True, (1.0, 1.0, 0.0), 0.0),
    "si": ("Si", False, (8, 8, 8), True, (0.0, 0.0, 1.0), 0.0),
    "si_mp": ("Si", False, (6, 6, 6), False, (1.0, -1.0, 0.5), 0.0),
    "si_cutoff": ("Si", False, (6, 6, 6), True, (1.0, 0.0, 0.0), 4.0),
    "rutile_nac_odd": ("rutile", True, (7, 7, 5), True, (1.0, 1.0, 0.0), 0.0),
    "rutile_nac_even": ("rutile", True, (8, 8, 8), True, (1.0, 1.0, 0.0), 0.0),
    "rutile_nonac": ("rutile", False, (8, 8, 8), True, (1.0, 1.0, 1.0), 0.0),
}


def rutile_phonopy(nac: bool, g_cutoff_factor: float = 3.0) -> Phonopy:
    unit = PhonopyAtoms(symbols=rutile_model.SYMBOLS, cell=rutile_model.CELL,
                        scaled_positions=rutile_model.FRAC, masses=rutile_model.MASSES)
    ph = Phonopy(unit, supercell_matrix=np.eye(3, dtype=int) * rutile_model.REPS,
                 primitive_matrix=None)
    ph.force_constants = rutile_model.spring_force_constants(ph.supercell.cell,
                                                             ph.supercell.scaled_positions)
    if nac:
        # Three times phonopy's default G-vector cutoff (300 G points) unless told
        # otherwise (g_cutoff_factor): with the default
        # its dipole sums leave an error of 5.5e-5 of the largest matrix element here
        # (mesh 7 x 7 x 5); from twice the default on they agree with quorvel's Ewald
        # sums to 1e-8.
        nac_params = dict(rutile_model.phonopy_like().nac_params)
        default = (3 * 300 / (4 * np.pi) / ph.primitive.volume) ** (1 / 3)
        nac_params["G_cutoff"] = g_cutoff_factor * default
        ph.nac_params = nac_params
    return ph


def main() -> None:
    out: dict[str, np.ndarray] = {}
    warnings.simplefilter("ignore")
    for name, (model, nac, mesh, gamma, direction, fmin) in CASES.items():
        if model == "rutile":
            ph = rutile_phonopy(nac)
        else:
            ph = phonopy.load(str(quorvel.example_path(model)), is_nac=nac)
        ph.run_mesh(list(mesh), is_gamma_center=gamma, is_mesh_symmetry=False,
                    with_eigenvectors=True)
        n = len(ph.primitive.masses)
        shift = np.zeros(3) if gamma else np.array([0.5 if k % 2 == 0 else 0.0 for k in mesh])
        kw = {"temperatures": TEMPERATURES, "freq_min": fmin, "exclude_gamma_acoustic": True}
        try:
            tdm = ph.run_thermal_displacement_matrices(**kw)
            matrices = tdm.thermal_displacement_matrices
            cif = tdm.thermal_displacement_matrices_cif
            stopped = False
        except AssertionError:
            matrices = cif = np.full((len(TEMPERATURES), n, 3, 3), np.nan)
            stopped = True
        diagonal = ph.run_thermal_displacements(**kw).thermal_displacements
        projected = ph.run_thermal_displacements(direction=direction, **kw).thermal_displacements
        out.update({
            f"{name}_matrices": matrices, f"{name}_cif": cif,
            f"{name}_diagonal": diagonal, f"{name}_projected": projected,
            f"{name}_mesh": np.array(mesh), f"{name}_shift": shift,
            f"{name}_nac": np.array(nac), f"{name}_temperatures": TEMPERATURES,
            f"{name}_direction": np.array(direction), f"{name}_freq_min": np.array(fmin),
            f"{name}_assertion": np.array(stopped),
        })
        print(f"{name}: {'stopped on the assertion' if stopped else 'done'}")
    out["phonopy_version"] = np.array(phonopy.__version__)
    dest = pathlib.Path(__file__).with_name("displacement_reference.npz")
    np.savez_compressed(dest, **out)
    print(f"wrote {dest} ({len(out)} arrays)")


if __name__ == "__main__":
    main()
