"""Writes qha_reference.npz: phonopy's quasi-harmonic results on quorvel's thermal
properties (a helper, not a test).

Run once with phonopy installed: ``python tests/make_qha_reference.py``. For each
case of ``qha_models.CASES`` the models at their volumes are made, their thermal
properties computed by quorvel with phonopy's constants on the case's mesh, and
those arrays with the made-up E(V) handed to ``phonopy.PhonopyQHA`` for each run of
``qha_models.QHA_RUNS``. Keys:

* ``CASE_volumes`` (Å³), ``CASE_energies`` (eV), ``CASE_n_atoms``, ``temperatures`` (K),
  ``CASE_free_energy`` (kJ/mol), ``CASE_entropy``, ``CASE_heat_capacity`` (J/K/mol):
  (n_T, n_V), the inputs as phonopy takes them;
* ``RUN_volume``, ``RUN_gibbs``, ``RUN_bulk_modulus``, ``RUN_thermal_expansion``,
  ``RUN_cp_numerical``, ``RUN_cp_polyfit``, ``RUN_gruneisen``: phonopy's
  ``volume_temperature`` (Å³), ``gibbs_temperature`` (eV), ``bulk_modulus_temperature``
  (GPa), ``thermal_expansion`` (1/K), ``heat_capacity_P_numerical`` and ``_polyfit``
  (J/K/mol), ``gruneisen_temperature``: one temperature fewer than given, as phonopy
  returns them; ``RUN_static_bulk_modulus``: its fit of E(V) + pV alone (eV/Å³).
"""

from __future__ import annotations

import pathlib
import warnings

import numpy as np
import phonopy
from phonopy import PhonopyQHA
from qha_models import CASES, QHA_RUNS, TEMPERATURES, case_models

from quorvel.properties.thermal import PHONOPY_CONSTANTS

OUT = pathlib.Path(__file__).with_name("qha_reference.npz")


def main() -> None:
    out: dict[str, np.ndarray] = {"temperatures": TEMPERATURES,
                                  "phonopy_version": np.array(phonopy.__version__)}
    for case in CASES:
        models, energies = case_models(case)
        mesh = CASES[case][3]
        th = [m.thermal_properties(mesh, TEMPERATURES, constants=PHONOPY_CONSTANTS)
              for m in models]
        out[f"{case}_volumes"] = np.array([m.crystal.volume for m in models])
        out[f"{case}_energies"] = energies
        out[f"{case}_n_atoms"] = np.array(models[0].crystal.n_atoms)
        for key in ("free_energy", "entropy", "heat_capacity"):
            out[f"{case}_{key}"] = np.stack([getattr(x, key) for x in th], axis=1)
    for run, (case, eos, pressure) in QHA_RUNS.items():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            q = PhonopyQHA(out[f"{case}_volumes"], out[f"{case}_energies"],
                           temperatures=TEMPERATURES, free_energy=out[f"{case}_free_energy"],
                           cv=out[f"{case}_heat_capacity"], entropy=out[f"{case}_entropy"],
                           pressure=pressure, eos=eos)
        for key, value in (("volume", q.volume_temperature), ("gibbs", q.gibbs_temperature),
                           ("bulk_modulus", q.bulk_modulus_temperature),
                           ("thermal_expansion", q.thermal_expansion),
                           ("cp_numerical", q.heat_capacity_P_numerical),
                           ("cp_polyfit", q.heat_capacity_P_polyfit),
                           ("gruneisen", q.gruneisen_temperature),
                           ("static_bulk_modulus", q.bulk_modulus)):
            out[f"{run}_{key}"] = np.asarray(value, dtype=float)
    np.savez_compressed(OUT, **out)
    print(f"wrote {OUT}")


if __name__ == "__main__":
    main()
