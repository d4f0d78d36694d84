"""Writes thermal_reference.npz: phonopy's thermal properties and tetrahedron
densities of states of the bundled NaCl and Si (a helper, not a test).

Run once with phonopy installed: ``python tests/make_thermal_reference.py``.
The tests read the file and need no phonopy. Keys, for each case NAME:

* ``tp_NAME_*``: ``run_mesh(mesh, is_gamma_center=...)`` then
  ``run_thermal_properties(t_min=0, t_max=1000, t_step=10,
  exclude_gamma_acoustic=True)``: temperatures (K), free energy (kJ/mol),
  entropy and heat capacity (J/K/mol), zero-point energy (kJ/mol), the
  mesh and its shift (in steps) and whether the dipole correction was on.
* ``dos_NAME_*``: ``run_total_dos(use_tetrahedron_method=True)`` on a
  Γ-centred mesh with and without mesh symmetry: frequency points (THz) and
  DOS; ``pdos_NAME_*`` the projected DOS (atoms × points) on the full mesh.

Everything is in phonopy's units, whose THz factor (``thz_factor``) differs
from quorvel's by about 1.2e-7.
"""

from __future__ import annotations

import pathlib
import warnings

import numpy as np
import phonopy

import quorvel

THERMAL = {
    # name: (example, nac, mesh, gamma centred)
    "nacl_nac": ("NaCl", True, (12, 12, 12), True),
    "nacl_nonac": ("NaCl", False, (12, 12, 12), True),
    "si": ("Si", False, (12, 12, 12), True),
    "si_mp": ("Si", False, (8, 8, 8), False),  # Monkhorst–Pack: shifted by ½ on even axes
}
TETRA = {
    "nacl": ("NaCl", (8, 8, 8)),
    "nacl_669": ("NaCl", (6, 6, 9)),
    "si": ("Si", (8, 8, 8)),
}


def main() -> None:
    out: dict[str, np.ndarray] = {}
    warnings.simplefilter("ignore")
    for name, (example, nac, mesh, gamma) in THERMAL.items():
        ph = phonopy.load(str(quorvel.example_path(example)), is_nac=nac)
        ph.run_mesh(list(mesh), is_gamma_center=gamma)
        tp = ph.run_thermal_properties(t_min=0, t_max=1000, t_step=10,
                                       exclude_gamma_acoustic=True)
        shift = np.zeros(3) if gamma else np.array([0.5 if n % 2 == 0 else 0.0 for n in mesh])
        out.update({
            f"tp_{name}_temperatures": tp.temperatures,
            f"tp_{name}_free_energy": tp.free_energy,
            f"tp_{name}_entropy": tp.entropy,
            f"tp_{name}_heat_capacity": tp.heat_capacity,
            f"tp_{name}_zero_point_energy": np.array(tp.zero_point_energy),
            f"tp_{name}_mesh": np.array(mesh),
            f"tp_{name}_shift": shift,
            f"tp_{name}_nac": np.array(nac),
        })
    for name, (example, mesh) in TETRA.items():
        ph = phonopy.load(str(quorvel.example_path(example)), is_nac=False)
        for sym in (True, False):
            ph.run_mesh(list(mesh), is_gamma_center=True, is_mesh_symmetry=sym)
            ph.run_total_dos(use_tetrahedron_method=True)
            key = f"dos_{name}_{'sym' if sym else 'full'}"
            out[f"{key}_points"] = ph.total_dos.frequency_points
            out[f"{key}_dos"] = ph.total_dos.dos
        out[f"dos_{name}_mesh"] = np.array(mesh)
        if example == "NaCl":
            ph.run_mesh(list(mesh), is_gamma_center=True, is_mesh_symmetry=False,
                        with_eigenvectors=True)
            ph.run_projected_dos(use_tetrahedron_method=True)
            out[f"pdos_{name}_points"] = ph.projected_dos.frequency_points
            out[f"pdos_{name}_dos"] = ph.projected_dos.projected_dos
    out["thz_factor"] = np.array(ph.unit_conversion_factor)
    out["phonopy_version"] = np.array(phonopy.__version__)
    dest = pathlib.Path(__file__).with_name("thermal_reference.npz")
    np.savez_compressed(dest, **out)
    print(f"wrote {dest} ({len(out)} arrays)")


if __name__ == "__main__":
    main()
