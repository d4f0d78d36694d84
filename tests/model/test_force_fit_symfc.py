"""The symfc method of fitting force constants, against phonopy's ``fc_calculator="symfc"``
on the rutile TiO2 datasets of ``tests/make_fc_fit_reference.py`` (one displaced atom
per supercell, and random displacements of every atom), and its errors."""

from __future__ import annotations

import builtins
import importlib.util
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
import rutile_model

import quorvel
from quorvel.core.errors import ModelFileError
from quorvel.model.force_fit import DisplacementDataset, fit_force_constants
from quorvel.model.force_fit_symfc import SYMFC_MISSING, fit_symfc

needs_symfc = pytest.mark.skipif(importlib.util.find_spec("symfc") is None,
                                 reason="symfc is not installed (pip install 'quorvel[symfc]')")

DATA = Path(__file__).resolve().parents[1] / "data_phonopy_files" / "fc_fit"
SYMBOLS = {22: "Ti", 8: "O"}


@pytest.fixture(scope="module")
def ref():
    return dict(np.load(DATA / "reference.npz"))


def cells(ref, kind):
    prim = {"lattice": ref["prim_lattice"], "positions": ref["prim_positions"],
            "masses": ref["prim_masses"], "symbols": ["Ti", "Ti", "O", "O", "O", "O"]}
    sc = {"lattice": ref[f"{kind}_lattice"], "positions": ref[f"{kind}_positions"],
          "masses": ref[f"{kind}_masses"],
          "symbols": [SYMBOLS[int(n)] for n in ref[f"{kind}_numbers"]]}
    return prim, sc


def dataset(ref, kind, **change):
    parts = {"displacements": ref[f"{kind}_displacements"], "forces": ref[f"{kind}_forces"],
             "atoms": ref.get(f"{kind}_atoms"), "source": f"{kind}/FORCE_SETS"}
    parts.update(change)
    return DisplacementDataset(**parts)


def frequencies(ref, kind, fc, reps, nac):
    prim, sc = cells(ref, kind)
    obj = SimpleNamespace(
        primitive=SimpleNamespace(cell=prim["lattice"], scaled_positions=prim["positions"],
                                  masses=prim["masses"], symbols=prim["symbols"],
                                  p2s_map=reps),
        supercell=SimpleNamespace(cell=sc["lattice"], scaled_positions=sc["positions"],
                                  masses=sc["masses"], symbols=sc["symbols"]),
        force_constants=fc,
        nac_params={"born": rutile_model.born_charges(), "dielectric": rutile_model.DIELECTRIC,
                    "factor": float(ref["nac_factor"])} if nac else None)
    model = quorvel.ForceConstants.from_phonopy(obj)
    # in phonopy's THz (its constants are 1.24e-7 below CODATA 2018's)
    return model.phonons(ref["qpoints"]).frequencies * (
        float(ref["thz_factor"]) / quorvel.units.THZ_PER_SQRT_EV_ANGSTROM2_AMU)


@needs_symfc
@pytest.mark.parametrize("kind", ["type1", "type2"])
def test_symfc_reproduces_phonopys_symfc_route(ref, kind):
    """The compact fc and the frequencies (with and without the dipole correction) of
    phonopy's ``fc_calculator="symfc"`` on the same files."""
    prim, sc = cells(ref, kind)
    fc, reps = fit_force_constants(prim, sc, dataset(ref, kind), method="symfc")
    np.testing.assert_array_equal(reps, ref[f"{kind}_p2s_map"])
    want = ref[f"{kind}_fc_symfc"]
    # symfc is deterministic for the same inputs and the same space group operations
    np.testing.assert_allclose(fc, want, rtol=0, atol=1e-12 * np.abs(want).max())
    reps = ref[f"{kind}_p2s_map"]
    for nac in (False, True):
        key = f"{kind}_freq_symfc" + ("_nac" if nac else "")
        got = frequencies(ref, kind, fc, reps, nac)
        # Measured: 1e-12 THz without the correction, 1.3e-11 THz with it (phonopy's sums
        # converged as the generator sets them). At Γ the acoustic branches are the
        # square root of rounding (±1e-6 THz): small, not equal.
        want = ref[key]
        np.testing.assert_allclose(got[1:], want[1:], rtol=0, atol=1e-9)
        np.testing.assert_allclose(got[0, 3:], want[0, 3:], rtol=0, atol=1e-9)
        assert np.abs(got[0, :3]).max() < 1e-5


@needs_symfc
@pytest.mark.parametrize("kind", ["type1", "type2"])
def test_symfc_from_phonopys_files(ref, kind):
    """The whole way from phonopy_disp.yaml with FORCE_SETS and BORN beside it, as
    phonopy.load(..., fc_calculator="symfc") reads them, to the polar frequencies."""
    model = quorvel.load_phonopy_files(DATA / kind / "phonopy_disp.yaml", fc_method="symfc")
    assert model.has_dipole
    got = model.phonons(ref["qpoints"]).frequencies * (
        float(ref["thz_factor"]) / quorvel.units.THZ_PER_SQRT_EV_ANGSTROM2_AMU)
    want = ref[f"{kind}_freq_symfc_nac"]
    np.testing.assert_allclose(got[1:], want[1:], rtol=0, atol=1e-9)
    np.testing.assert_allclose(got[0, 3:], want[0, 3:], rtol=0, atol=1e-9)


@needs_symfc
def test_fit_is_close_to_the_model_and_obeys_the_sum_rule(ref):
    """The fit's distance from the noise-free model is what the force noise allows, and
    its rows sum to zero (translational invariance is built into symfc's basis)."""
    prim, sc = cells(ref, "type2")
    fc = fit_symfc(prim, sc, dataset(ref, "type2"))
    model = ref["model_fc"]
    assert np.abs(fc - model).max() < 0.05 * np.abs(model).max()
    np.testing.assert_allclose(fc.sum(axis=1), 0.0, atol=1e-10 * np.abs(fc).max())


@needs_symfc
def test_exact_springs_with_a_cell_larger_than_primitive():
    """Rocksalt's conventional cell given as the primitive one: symfc finds the fcc
    translations, so its own independent atoms are fewer than the rows asked for and
    the rows come from its full force constants. Noise-free spring forces are fitted
    exactly (the springs obey every constraint of the basis)."""
    a = 5.69
    frac = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0],
                     [0.5, 0.5, 0.5], [0.5, 0, 0], [0, 0.5, 0], [0, 0, 0.5]])
    symbols = ["Na"] * 4 + ["Cl"] * 4
    masses = np.array([22.99] * 4 + [35.453] * 4)
    lattice, sc_frac, sc_masses, sc_symbols = rutile_model.supercell_of(
        np.eye(3) * a, frac, masses, symbols, reps=2)
    model = rutile_model.spring_force_constants(lattice, sc_frac, cutoff=4.1)
    atoms = np.array([0, 4])  # one Na and one Cl, along an oblique direction
    disp = np.array([[0.01, 0.003, 0.0], [0.01, 0.003, 0.0]])
    forces = -np.einsum("inab,nb->nia", model[:, atoms], disp)
    prim = {"lattice": np.eye(3) * a, "positions": frac, "masses": masses, "symbols": symbols}
    sc = {"lattice": lattice, "positions": sc_frac, "masses": sc_masses,
          "symbols": sc_symbols}
    fc = fit_symfc(prim, sc, DisplacementDataset(disp, forces, atoms, "springs"))
    np.testing.assert_allclose(fc, model[:8], rtol=0, atol=1e-10 * np.abs(model).max())


@needs_symfc
def test_other_representatives_give_the_same_phonons(ref):
    """Rows at other images of the primitive atoms are lattice translations of the
    same force constants: the model built from them has the same frequencies."""
    prim, sc = cells(ref, "type1")
    reps = ref["type1_p2s_map"] + np.array([1, 0, 5, 0, 11, 3])
    fc = fit_symfc(prim, sc, dataset(ref, "type1"), representatives=reps)
    got = frequencies(ref, "type1", fc, reps, False)
    np.testing.assert_allclose(got[1:], ref["type1_freq_symfc"][1:], rtol=0, atol=1e-9)


@needs_symfc
@pytest.mark.parametrize("kind, change, match", [
    ("type1", {"atoms": np.array([0, 72, 24])}, "displacement 2 moves atom 73"),
    ("type1", {"forces": np.zeros((3, 71, 3))}, r"'forces' has shape \(3, 71, 3\)"),
    ("type2", {"displacements": np.zeros((4, 72, 3))[:3]},
     r"'displacements' has shape \(3, 72, 3\)"),
    ("type2", {"forces": np.zeros((0, 72, 3)), "displacements": np.zeros((0, 72, 3))},
     "no displaced supercells"),
    # one supercell with one atom moved along x leaves most constants undetermined
    ("type2", {"forces": np.ones((1, 72, 3)),
               "displacements": np.pad([[[0.01, 0, 0]]], ((0, 0), (0, 71), (0, 0)))},
     "the 1 displaced supercell does not determine the force constants"),
])
def test_bad_datasets_name_the_file(ref, kind, change, match):
    prim, sc = cells(ref, kind)
    with pytest.raises(ModelFileError, match=match) as info:
        fit_symfc(prim, sc, dataset(ref, kind, **change))
    assert info.value.path == f"{kind}/FORCE_SETS"


@needs_symfc
def test_bad_representatives(ref):
    prim, sc = cells(ref, "type1")
    with pytest.raises(ModelFileError, match="representative supercell atoms"):
        fit_symfc(prim, sc, dataset(ref, "type1"), representatives=np.array([0, 1, 2, 3, 4, 5]))


def test_missing_symfc_says_how_to_install(ref, monkeypatch):
    real_import = builtins.__import__

    def no_symfc(name, *args, **kwargs):
        if name == "symfc" or name.startswith("symfc."):
            raise ModuleNotFoundError(f"No module named {name!r}")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_symfc)
    prim, sc = cells(ref, "type1")
    with pytest.raises(ModelFileError) as info:
        fit_symfc(prim, sc, dataset(ref, "type1"))
    assert str(info.value) == f"type1/FORCE_SETS: {SYMFC_MISSING}"
    assert SYMFC_MISSING == ("fc method 'symfc' needs the symfc package: "
                             "pip install 'quorvel[symfc]'")
