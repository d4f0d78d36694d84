"""Writes tests/data_phonopy_files/fc_fit/: displacement datasets of the rutile TiO2
spring model of ``rutile_model.py`` (P4_2/mnm, polar) as phonopy writes them, and
phonopy's force constants and frequencies from them (a helper, not a test).

Run once with phonopy (and symfc, which phonopy installs) present:
``python tests/make_fc_fit_reference.py``. The tests read the files and need no
phonopy. Two folders, each with phonopy's own files:

* ``type1/``: ``phonopy_disp.yaml`` (unit cell, 2 x 2 x 3 supercell of 72 atoms,
  the displacements of phonopy's ``generate_displacements()``: one displaced
  atom per supercell, 3 supercells), ``FORCE_SETS`` (type-1 layout), ``BORN``
  (its first line the dipole unit factor phonopy uses, 14.39965172592227);
* ``type2/``: ``phonopy_disp.yaml`` with ``N_SNAPSHOTS`` supercells of random
  displacements (``generate_displacements(number_of_snapshots=..., random_seed=...)``,
  every atom displaced by 0.01 Å), ``FORCE_SETS`` (type-2 layout), ``BORN``.

The forces are F = −Φ u from the model's supercell force constants, plus a
seeded noise of ``NOISE`` eV/Å (normal, per component) and one drift vector per
supercell (``DRIFT`` eV/Å per component, the same on every atom), so that the fits
differ from the model and phonopy's symmetrisation changes the result.

``reference.npz`` beside the folders holds, for ``T`` in ``type1``, ``type2``:

* ``T_lattice`` (3, 3), ``T_positions`` (72, 3), ``T_masses`` (72,),
  ``T_numbers`` (72,): the supercell as phonopy read it (lattice rows, Å);
  ``prim_lattice``, ``prim_positions``, ``prim_masses``: the primitive cell;
* ``T_displacements``: type 1 (n, 3) with ``type1_atoms`` (n,), 0-based; type 2
  (n, 72, 3); ``T_forces`` (n, 72, 3): the dataset as phonopy read it, eV/Å, Å;
* ``T_p2s_map`` (6,): phonopy's primitive atoms in the supercell (compact rows);
* ``T_fc_METHOD`` (6, 72, 3, 3), eV/Å²: phonopy's compact force constants from
  ``phonopy.load(phonopy_disp.yaml, force_sets_filename=FORCE_SETS)`` with METHOD
  (the same with ``born_filename=BORN``: phonopy's fit does not use the charges)

  - ``default`` (type 1): ``phonopy.load``'s default: the traditional fit, then
    symmetrised by symfc's projector (space group, translations and index
    permutation at once: what phonopy 4.13's ``load`` does by default);
  - ``traditional`` (type 1): ``fc_calculator="traditional"``: the traditional fit,
    then phonopy's successive symmetrisation (translational invariance, then index
    permutation, once);
  - ``raw`` (type 1): ``symmetrize_fc=False``: the traditional fit alone;
  - ``symfc`` (types 1 and 2): ``fc_calculator="symfc"`` (no symmetrisation after
    it; for type 2 it is also what ``load`` picks by default);

* ``T_freq_METHOD`` and ``T_freq_METHOD_nac`` (n_q, 18), THz: phonopy's
  ``run_qpoints(QPOINTS)`` frequencies with those force constants, without and
  with the dipole-dipole correction (BORN; phonopy's "gonze" method with the
  G-vector cutoff and Ewald parameter of ``dipole_settings``, with which its
  dipole sums agree with full Ewald sums to ~1e-11 THz; at Γ itself phonopy
  adds no dipole term without a direction);
* ``model_fc`` (6, 72, 3, 3): the model's exact compact force constants at
  ``type1_p2s_map`` (no noise);
* ``qpoints`` (n_q, 3): Γ, the zone-boundary points X, M, Z, R, A and generic
  points (reduced coordinates of the primitive reciprocal lattice);
* ``g_cutoff``, ``ewald_lambda`` (): the G-vector cutoff and Λ used with BORN;
  ``thz_factor``: phonopy's THz factor (1.24e-7 below CODATA 2018's: rescale
  before comparing);
  ``nac_factor``: the dipole unit factor phonopy used (eV·Å); ``noise``, ``drift``,
  ``seed``, ``phonopy_version``, ``symfc_version``.

Everything is in phonopy's units (eV, Å, AMU; THz from phonopy's factor).
"""

from __future__ import annotations

import os
import pathlib
import sys
import tempfile
import warnings

import numpy as np
import phonopy
import symfc
from phonopy import Phonopy
from phonopy.file_IO import get_BORN_lines, write_FORCE_SETS
from phonopy.physical_units import get_physical_units
from phonopy.structure.atoms import PhonopyAtoms
from phonopy.structure.dataset import get_displacements_and_forces

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import rutile_model  # noqa: E402

OUT = pathlib.Path(__file__).parent / "data_phonopy_files" / "fc_fit"
SUPERCELL = np.diag([2, 2, 3])
NOISE = 1e-3  # eV/Å, per force component
DRIFT = 1e-3  # eV/Å, per component of each supercell's drift vector
SEED = 28
N_SNAPSHOTS = 4  # type 2: 4 x 216 force components for 122 free parameters
# phonopy's dipole sums (reciprocal space only) with four times its default G-vector
# cutoff and half the Ewald parameter it would take for that cutoff: its default, and
# three times the cutoff alone, leave 1e-6 THz here; this agrees with the full Ewald
# sum (checked with quorvel at three Ewald parameters, 1e-12 THz apart) to 1e-11 THz.
G_CUTOFF_FACTOR = 4.0
LAMBDA_FACTOR = 0.5
QPOINTS = np.array([
    [0, 0, 0], [0.5, 0, 0], [0.5, 0.5, 0], [0, 0, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0.5],
    [0.1, 0, 0], [0, 0, 0.1], [0.1, 0.1, 0], [0.25, 0, 0], [0.25, 0.25, 0.25],
    [0.3, 0.1, 0], [0.1, 0.2, 0.3], [0.4, 0.15, 0.35], [-0.2, 0.35, 0.1],
    [0.45, 0.05, 0.2], [0.123, 0.321, 0.231], [0.05, 0.05, 0.45], [0.33, 0.0, 0.41],
    [0.01, 0.02, 0.0],
])
METHODS = {  # name: phonopy.load keywords
    "default": {},
    "traditional": {"fc_calculator": "traditional"},
    "raw": {"symmetrize_fc": False},
    "symfc": {"fc_calculator": "symfc"},
}


def unitcell() -> PhonopyAtoms:
    return PhonopyAtoms(symbols=rutile_model.SYMBOLS, cell=rutile_model.CELL,
                        scaled_positions=rutile_model.FRAC, masses=rutile_model.MASSES)


def model_forces(ph: Phonopy, disps: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """F = −Φ u + noise + a drift per supercell, (n, n_sc, 3)."""
    fc = rutile_model.spring_force_constants(ph.supercell.cell, ph.supercell.scaled_positions)
    forces = -np.einsum("ijab,njb->nia", fc, disps)
    forces += NOISE * rng.standard_normal(forces.shape)
    forces += DRIFT * rng.standard_normal((len(disps), 1, 3))
    return forces


def write_dataset(folder: pathlib.Path, snapshots: int | None,
                  rng: np.random.Generator) -> None:
    ph = Phonopy(unitcell(), supercell_matrix=SUPERCELL, primitive_matrix=None)
    if snapshots is None:
        ph.generate_displacements()
    else:
        ph.generate_displacements(number_of_snapshots=snapshots, random_seed=SEED)
    disps, _ = get_displacements_and_forces(ph.dataset)
    ph.forces = model_forces(ph, disps, rng)
    folder.mkdir(parents=True, exist_ok=True)
    ph.save(folder / "phonopy_disp.yaml",
            settings={"force_sets": False, "born_effective_charge": False,
                      "dielectric_constant": False})
    write_FORCE_SETS(ph.dataset, folder / "FORCE_SETS")
    # BORN with phonopy's unit factor (its VASP default) in its first line, so that
    # every reader uses the factor phonopy used
    units = get_physical_units()
    lines = get_BORN_lines(ph.primitive, rutile_model.born_charges(), rutile_model.DIELECTRIC)
    lines[0] = repr(units.Hartree * units.Bohr)
    (folder / "BORN").write_text("\n".join(lines) + "\n")


def load(folder: pathlib.Path, is_nac: bool, **kw) -> Phonopy:
    # a BORN file named to phonopy.load is read whatever is_nac says
    born = {"born_filename": folder / "BORN"} if is_nac else {}
    return phonopy.load(folder / "phonopy_disp.yaml", force_sets_filename=folder / "FORCE_SETS",
                        is_nac=is_nac, log_level=0, **born, **kw)


def dipole_settings(ph: Phonopy) -> tuple[float, float]:
    """G-vector cutoff and Ewald parameter of the dipole sums: multiples of phonopy's
    defaults (its G cutoff for 300 G-vectors; its Λ for a Gaussian of 1e-10 at the
    cutoff)."""
    g_cutoff = G_CUTOFF_FACTOR * (3 * 300 / (4 * np.pi) / ph.primitive.volume) ** (1 / 3)
    geg = g_cutoff**2 * np.trace(ph.nac_params["dielectric"]) / 3
    return g_cutoff, LAMBDA_FACTOR * np.sqrt(-geg / 4 / np.log(1e-10))


def frequencies(ph: Phonopy, dipole: tuple[float, float] | None) -> np.ndarray:
    if dipole is not None:
        ph.nac_params = {**ph.nac_params, "G_cutoff": dipole[0], "Lambda": dipole[1]}
    ph.run_qpoints(QPOINTS)
    return np.array(ph.get_qpoints_dict()["frequencies"])


def main() -> None:
    warnings.simplefilter("ignore")
    rng = np.random.default_rng(SEED)
    out: dict[str, np.ndarray] = {"qpoints": QPOINTS}
    cwd = os.getcwd()
    with tempfile.TemporaryDirectory() as empty:
        os.chdir(empty)  # phonopy.load also looks for FORCE_CONSTANTS in the working folder
        try:
            for name, snapshots in (("type1", None), ("type2", N_SNAPSHOTS)):
                folder = OUT / name
                write_dataset(folder, snapshots, rng)
                ph = load(folder, False, produce_fc=False)
                sc = ph.supercell
                out.update({f"{name}_lattice": sc.cell, f"{name}_positions": sc.scaled_positions,
                            f"{name}_masses": sc.masses, f"{name}_numbers": sc.numbers,
                            f"{name}_p2s_map": ph.primitive.p2s_map,
                            "prim_lattice": ph.primitive.cell,
                            "prim_positions": ph.primitive.scaled_positions,
                            "prim_masses": ph.primitive.masses})
                disps, forces = get_displacements_and_forces(ph.dataset)
                out[f"{name}_forces"] = forces
                if snapshots is None:
                    first = ph.dataset["first_atoms"]
                    out[f"{name}_atoms"] = np.array([d["number"] for d in first])
                    out[f"{name}_displacements"] = np.array([d["displacement"] for d in first])
                    p2s = ph.primitive.p2s_map
                    out["model_fc"] = rutile_model.spring_force_constants(
                        sc.cell, sc.scaled_positions)[p2s]
                else:
                    out[f"{name}_displacements"] = disps
                methods = METHODS if snapshots is None else {"symfc": METHODS["symfc"]}
                for method, kw in methods.items():
                    plain = load(folder, False, **kw)
                    polar = load(folder, True, **kw)
                    dipole = dipole_settings(polar)
                    assert np.array_equal(plain.force_constants, polar.force_constants)
                    assert plain.force_constants.shape == (6, 72, 3, 3)
                    assert plain.nac_params is None and polar.nac_params is not None
                    thz, nac_factor = plain.unit_conversion_factor, polar.nac_params["factor"]
                    out[f"{name}_fc_{method}"] = plain.force_constants
                    out[f"{name}_freq_{method}"] = frequencies(plain, None)
                    out[f"{name}_freq_{method}_nac"] = frequencies(polar, dipole)
                    print(f"{name} {method}: done")
        finally:
            os.chdir(cwd)
    out.update({"g_cutoff": np.array(dipole[0]), "ewald_lambda": np.array(dipole[1]),
                "thz_factor": np.array(thz),
                "nac_factor": np.array(nac_factor), "noise": np.array(NOISE),
                "drift": np.array(DRIFT), "seed": np.array(SEED),
                "phonopy_version": np.array(phonopy.__version__),
                "symfc_version": np.array(symfc.__version__)})
    dest = OUT / "reference.npz"
    np.savez_compressed(dest, **out)
    print(f"wrote {dest} ({len(out)} arrays)")


if __name__ == "__main__":
    main()
