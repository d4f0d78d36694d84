"""One crystal at several volumes, for the quasi-harmonic tests and their reference.

The bundled Si (or NaCl) with its cell scaled by s (volume by s³) and its force
constants by s^(−6γ): every frequency then goes as V^(−γ), so every mode has
the Grüneisen parameter γ, and so has the crystal at every temperature. The
electronic energy is a made-up Vinet curve with its minimum inside the
volumes.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np
import yaml

import quorvel
from quorvel.core.crystal import Crystal
from quorvel.properties import eos

#: name: (example, scale factors of the cell, γ, mesh, (E0 eV, B0 eV/Å³, B0', V0 / V_example))
CASES = {
    "si": ("Si", np.linspace(0.985, 1.02, 6), 1.3, (8, 8, 8), (-10.8, 0.55, 4.2, 0.99)),
    "nacl": ("NaCl", np.linspace(0.98, 1.03, 5), 1.6, (6, 6, 6), (-6.9, 0.16, 5.0, 0.98)),
}

#: name: (case, equation of state, pressure GPa)
QHA_RUNS = {
    "si_vinet": ("si", "vinet", 0.0),
    "si_birch_murnaghan_2GPa": ("si", "birch_murnaghan", 2.0),
    "si_murnaghan": ("si", "murnaghan", 0.0),
    "nacl_vinet": ("nacl", "vinet", 0.0),
}

#: Temperatures of the reference runs, K.
TEMPERATURES = np.arange(0.0, 801.0, 10.0)


def scaled_model(model: quorvel.ForceConstants, s: float, gamma: float
                 ) -> quorvel.ForceConstants:
    c = model.crystal
    return quorvel.ForceConstants(
        Crystal(c.cell * s, c.positions, c.masses, c.symbols), model.supercell_matrix,
        model.fc_mats * s ** (-6.0 * gamma), model.cell_origins, born=model.born,
        dielectric=model.dielectric)


def case_models(name: str) -> tuple[list[quorvel.ForceConstants], np.ndarray]:
    """The models of a case and the electronic energies of their cells (eV)."""
    example, scales, gamma, _, (e0, b0, bp, v0) = CASES[name]
    base = quorvel.load(quorvel.example_path(example))
    models = [scaled_model(base, s, gamma) for s in scales]
    volumes = np.array([m.crystal.volume for m in models])
    return models, eos.energy("vinet", volumes, [e0, b0, bp, v0 * base.crystal.volume])


def write_scaled_yaml(example: str, s: float, gamma: float, path: Path) -> Path:
    """The example's phonopy_params.yaml with its cells scaled by s, force constants by
    s^(−6γ)."""
    data = yaml.safe_load(Path(quorvel.example_path(example)).read_text())
    for key in ("primitive_cell", "unit_cell", "supercell"):
        if key in data:
            data[key]["lattice"] = (np.array(data[key]["lattice"]) * s).tolist()
            data[key].pop("reciprocal_lattice", None)
    fc = data["force_constants"]
    fc["elements"] = (np.array(fc["elements"]) * s ** (-6.0 * gamma)).tolist()
    data.pop("displacements", None)
    path.write_text(yaml.safe_dump(data))
    return path
