"""Force constants from the forces of a phonopy calculation: the datasets read from
phonopy's YAML and FORCE_SETS (as phonopy wrote them), the routes that find and
fit them, the in-memory reuse of a fit, and the YAML written with the fitted
force constants, read back by phonopy and by quorvel.

The files are written here by phonopy from the bundled NaCl example (type 1:
one displaced atom per supercell) and from random displacements of the same
supercell with harmonic forces of its force constants (type 2).
"""

from __future__ import annotations

import logging
import lzma
import os
import shutil
import warnings
from pathlib import Path

import numpy as np
import pytest
import yaml

import quorvel
from quorvel.io import displacement_dataset as dd
from quorvel.io.fc_born_files import find_phonopy_files, fit_phonopy_files, load_phonopy_files
from quorvel.io.fc_yaml import write_fc_yaml

phonopy = pytest.importorskip("phonopy")
from phonopy.file_IO import write_FORCE_SETS  # noqa: E402

Q = np.vstack([np.random.default_rng(3).uniform(-0.6, 0.6, size=(12, 3)),
               [[0, 0, 0], [0.5, 0, 0.5], [1e-4, 0, 0]]])
N_SC = 64


@pytest.fixture(scope="module")
def calc(tmp_path_factory):
    """phonopy's files of one NaCl calculation, and phonopy's own objects."""
    d = tmp_path_factory.mktemp("calc")
    ph = phonopy.load(str(quorvel.example_path("NaCl")))
    ph.save(str(d / "params.yaml"))  # phonopy's default: forces, no force constants
    ph.save(str(d / "with_fc.yaml"), settings={"force_constants": True})
    disp = d / "disp"
    disp.mkdir()
    ph.save(str(disp / "phonopy_disp.yaml"), settings={"force_sets": False})
    write_FORCE_SETS(ph.dataset, str(disp / "FORCE_SETS"))
    # type 2: random displacements, harmonic forces of phonopy's force constants
    ph2 = phonopy.Phonopy(ph.unitcell, supercell_matrix=ph.supercell_matrix,
                          primitive_matrix=ph.primitive_matrix)
    ph2.generate_displacements(number_of_snapshots=3, random_seed=1)
    ph2.nac_params = ph.nac_params
    full = phonopy.load(str(quorvel.example_path("NaCl")), is_compact_fc=False).force_constants
    u = ph2.dataset["displacements"]
    ph2.forces = -np.einsum("iajb,njb->nia", full.transpose(0, 2, 1, 3), u)
    ph2.save(str(d / "type2.yaml"))
    write_FORCE_SETS(ph2.dataset, str(d / "FORCE_SETS_2"))
    return {"dir": d, "disp": disp, "ph": ph, "ph2": ph2}


def _doc(path: Path) -> dict:
    return yaml.safe_load(path.read_text())


def _squared(f: np.ndarray) -> np.ndarray:
    """Signed squares of frequencies (THz²): the eigenvalues, whose rounding does not
    blow up at the zero acoustic frequencies of Γ as the square roots' does."""
    return np.sign(f) * f**2


def _freqs(model) -> np.ndarray:
    return _squared(model.phonons(Q).frequencies)


def _phonopy_freqs(path: Path) -> np.ndarray:
    ph = phonopy.load(str(path))
    ph.run_qpoints(Q)
    return _squared(ph.qpoints.frequencies)


# --------------------------------------------------------------------------- the parsers


def _legacy_type2(path: Path, disps: np.ndarray, forces: np.ndarray) -> None:
    """phonopy's type-2 layout before 2.24: supercells of {displacement, force}."""
    doc = _doc(path)
    doc.pop("dataset")
    doc["displacements"] = [[{"displacement": u.tolist(), "force": f.tolist()}
                             for u, f in zip(us, fs)] for us, fs in zip(disps, forces)]
    path.write_text(yaml.safe_dump(doc))


def test_yaml_and_force_sets_give_phonopys_dataset(calc, tmp_path):
    d, ph, ph2 = calc["dir"], calc["ph"], calc["ph2"]
    first = ph.dataset["first_atoms"]
    want1 = (np.array([a["displacement"] for a in first]), np.array([a["forces"] for a in first]),
             np.array([a["number"] for a in first]))
    want2 = (ph2.dataset["displacements"], ph2.dataset["forces"], None)
    packed = tmp_path / "FORCE_SETS.xz"
    packed.write_bytes(lzma.compress((calc["disp"] / "FORCE_SETS").read_bytes()))
    commented = tmp_path / "FORCE_SETS_2c"  # older phonopy: a comment and energy per supercell
    lines = (d / "FORCE_SETS_2").read_text().splitlines()
    commented.write_text("".join(f"# File: {k // N_SC + 1}\n# -216.84472784\n" * (k % N_SC == 0)
                                 + line + "\n" for k, line in enumerate(lines)))
    legacy = tmp_path / "legacy.yaml"
    shutil.copy(d / "type2.yaml", legacy)
    _legacy_type2(legacy, *want2[:2])
    cases = [(dd.yaml_dataset(_doc(d / "params.yaml"), "x", N_SC), want1),
             (dd.read_force_sets(calc["disp"] / "FORCE_SETS", N_SC), want1),
             (dd.read_force_sets(packed, N_SC), want1),
             (dd.yaml_dataset(_doc(d / "type2.yaml"), "x", N_SC), want2),
             (dd.yaml_dataset(_doc(legacy), "x", N_SC), want2),
             (dd.read_force_sets(d / "FORCE_SETS_2", N_SC), want2),
             (dd.read_force_sets(commented, N_SC), want2)]
    for got, (u, f, atoms) in cases:
        # FORCE_SETS keeps 10 (type 1) or 8 (type 2) decimals
        np.testing.assert_allclose(got.displacements, u, rtol=0, atol=1e-8)
        np.testing.assert_allclose(got.forces, f, rtol=0, atol=1e-8)
        assert (got.atoms is None) == (atoms is None)
        if atoms is not None:
            np.testing.assert_array_equal(got.atoms, atoms)
    # displacements only (a phonopy_disp.yaml): no forces, no error
    only = dd.yaml_dataset(_doc(calc["disp"] / "phonopy_disp.yaml"), "x", N_SC)
    assert only.forces is None and len(only.displacements) == 2


def _yaml_edit(key_path, value):
    def edit(text: str) -> str:
        doc = yaml.safe_load(text)
        node = doc
        for k in key_path[:-1]:
            node = node[k]
        if value is None:
            del node[key_path[-1]]
        else:
            node[key_path[-1]] = value(node[key_path[-1]]) if callable(value) else value
        return yaml.safe_dump(doc)
    return edit


def _line_edit(no: int, new: str | None):
    def edit(text: str) -> str:
        lines = text.splitlines()
        if new is None:
            del lines[no - 1]
        else:
            lines[no - 1] = new
        return "\n".join(lines) + "\n"
    return edit


#: (file damaged, damage, fragment of the message); FORCE_SETS type 1: line 1 natom,
#: 2 count, 4 the first displaced atom, 5 its displacement, 6-69 its forces.
DAMAGE = [
    ("params.yaml", _yaml_edit(["displacements", 1, "forces"], None),
     r"forces missing for displacement 2 \(atom 33\)"),
    ("params.yaml", _yaml_edit(["displacements", 0, "atom"], 65),
     r"'displacements\[0\].atom' is 65: the supercell has atoms 1..64"),
    ("params.yaml", _yaml_edit(["displacements", 0, "forces"], lambda f: f[:-1]),
     "has 63 atoms per supercell, but the supercell has 64"),
    ("params.yaml", _yaml_edit(["displacements", 0, "displacement"], ["a", 0, 0]),
     r"'displacements\[0\].displacement' holds non-numeric"),
    ("params.yaml", _yaml_edit(["displacements", 0, "forces", 3, 1], float("nan")),
     "non-finite"),
    ("type2.yaml", _yaml_edit(["dataset", "forces"], lambda f: f[:2]),
     "forces missing for displacement 3 of 3"),
    ("type2.yaml", _yaml_edit(["dataset", "displacements", 0], lambda u: u[:10]),
     r"'dataset.displacements\[0\]' has 10 atoms, but the supercell has 64"),
    ("FORCE_SETS", _line_edit(1, "63"), "line 1: forces on 63 atoms, but the supercell has 64"),
    ("FORCE_SETS", _line_edit(4, "65"), "line 4: displaced atom 65 is out of range 1..64"),
    ("FORCE_SETS", _line_edit(4, "1.5"), "line 4: expected the displaced atom of displacement 1"),
    ("FORCE_SETS", _line_edit(7, None), "the file ends at line 135 in displacement 2 of 2"),
    ("FORCE_SETS", lambda t: t + "0 0 0\n", "line 137: more lines than the 2 displacements"),
    ("FORCE_SETS", _line_edit(6, "0.1 x 0.3"), "line 6: expected a force 'fx fy fz'"),
    ("FORCE_SETS", _line_edit(5, "0.01 0 inf"), "line 5: expected a displacement"),
    ("FORCE_SETS", _line_edit(1, "64 2"), "line 1: expected the number of atoms .type 1. or six"),
    ("FORCE_SETS", lambda t: "", "the file is empty"),
    ("FORCE_SETS_2", _line_edit(5, None), "not a whole number of supercells of 64 atoms"),
    ("FORCE_SETS_2", _line_edit(5, "0 0 0 0 0 zero"), "line 5: expected six numbers"),
]


@pytest.mark.parametrize("name,damage,message", DAMAGE,
                         ids=[f"{n}:{m[:30]}" for n, _, m in DAMAGE])
def test_damaged_datasets_are_refused_naming_the_file(calc, tmp_path, name, damage, message):
    """Each damage through the public route that reads the file."""
    d = calc["dir"]
    source = {"FORCE_SETS": calc["disp"] / "FORCE_SETS"}.get(name, d / name)
    bad = tmp_path / name
    bad.write_text(damage(source.read_text()))
    with pytest.raises(quorvel.ModelFileError, match=message) as info:
        if name.endswith(".yaml"):
            quorvel.load(bad)
        else:
            structure = (d / "type2.yaml" if name.endswith("_2")
                         else calc["disp"] / "phonopy_disp.yaml")
            load_phonopy_files(structure, force_sets=bad)
    assert str(bad) in str(info.value)


# --------------------------------------------------------------------------- the routes


def test_dataset_routes_equal_the_stored_force_constants(calc):
    """phonopy's default file, and phonopy_disp.yaml + FORCE_SETS, give the model of
    phonopy's own force constants stored in a YAML (fitted alike: to rounding)."""
    d = calc["dir"]
    want = _freqs(quorvel.load(d / "with_fc.yaml"))
    for model in (quorvel.load(d / "params.yaml"),
                  load_phonopy_files(calc["disp"]),
                  load_phonopy_files(calc["disp"] / "phonopy_disp.yaml",
                                     force_sets=calc["disp"] / "FORCE_SETS")):
        assert model.has_dipole
        np.testing.assert_allclose(_freqs(model), want, rtol=0, atol=1e-8)
    # asr as for stored force constants
    np.testing.assert_allclose(_freqs(quorvel.load(d / "params.yaml", asr=True)),
                               _freqs(quorvel.load(d / "with_fc.yaml", asr=True)),
                               rtol=0, atol=1e-8)


def test_force_constants_are_taken_in_phonopys_order(calc, tmp_path):
    d = tmp_path / "c"
    shutil.copytree(calc["disp"], d)
    assert find_phonopy_files(d).force_sets == d / "FORCE_SETS"
    shutil.copy(calc["dir"] / "params.yaml", d / "phonopy.yaml")  # has forces: before FORCE_SETS
    files = find_phonopy_files(d / "phonopy.yaml")
    assert files.force_sets is None and files.force_constants is None
    (d / "FORCE_CONSTANTS").write_text("")  # a file of force constants: before the forces
    assert find_phonopy_files(d / "phonopy.yaml").force_constants == d / "FORCE_CONSTANTS"
    assert find_phonopy_files(d / "phonopy_disp.yaml").force_sets is None
    # a file named explicitly wins over the YAML's force constants and files beside it
    shutil.copy(calc["dir"] / "with_fc.yaml", d / "phonopy_params.yaml")
    files = find_phonopy_files(d / "phonopy_params.yaml", force_sets=d / "FORCE_SETS")
    assert files.force_sets == d / "FORCE_SETS" and files.force_constants is None
    with pytest.raises(quorvel.ModelFileError, match="give one of the two"):
        find_phonopy_files(d, d / "FORCE_CONSTANTS", force_sets=d / "FORCE_SETS")


def test_other_displacements_in_force_sets_warn_and_are_used(calc, tmp_path):
    d = tmp_path / "c"
    shutil.copytree(calc["disp"], d)
    text = (d / "FORCE_SETS").read_text().splitlines()
    text[4] = "  0.0000000000000000   0.0100000000000000   0.0000000000000000"
    (d / "FORCE_SETS").write_text("\n".join(text) + "\n")
    with pytest.warns(dd.DisplacementMismatchWarning, match="differ from those in") as caught:
        fitted = fit_phonopy_files(d)
    assert caught[0].filename == __file__  # pointed at the caller, not into quorvel
    np.testing.assert_array_equal(fitted.dataset.displacements[0], [0, 0.01, 0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fit_phonopy_files(calc["disp"])  # the same displacements: no warning


def test_files_without_forces_say_where_forces_go(calc, tmp_path):
    with pytest.raises(quorvel.ModelFileError, match="put them in a FORCE_SETS beside it"):
        quorvel.load(calc["disp"] / "phonopy_disp.yaml")
    lone = tmp_path / "phonopy_disp.yaml"
    shutil.copy(calc["disp"] / "phonopy_disp.yaml", lone)
    with pytest.raises(quorvel.ModelFileError, match="no FORCE_SETS beside it"):
        fit_phonopy_files(lone)
    with pytest.raises(ValueError, match="fc_method must be one of"):
        quorvel.load(calc["dir"] / "params.yaml", fc_method="alm")


def test_a_file_is_fitted_once_until_it_changes(calc, tmp_path, monkeypatch, caplog):
    calls = []
    real = dd.fit_force_constants

    def counted(*args, **kwargs):
        calls.append(kwargs)
        return real(*args, **kwargs)

    monkeypatch.setattr(dd, "fit_force_constants", counted)
    dd.clear_cache()
    path = tmp_path / "phonopy_params.yaml"
    shutil.copy(calc["dir"] / "params.yaml", path)
    with caplog.at_level(logging.INFO, logger="quorvel"):
        first = _freqs(quorvel.load(path))
        np.testing.assert_array_equal(_freqs(quorvel.load(path)), first)
    assert len(calls) == 1
    assert [r.getMessage() for r in caplog.records if r.name == "quorvel"] == [
        caplog.records[0].getMessage()]
    assert caplog.records[0].getMessage().startswith(
        "force constants fitted to 2 displacements of phonopy_params.yaml in ")
    quorvel.load(path, symprec=1e-4)  # another tolerance: another fit
    assert len(calls) == 2
    st = path.stat()
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))  # rewritten: fitted again
    quorvel.load(path)
    assert len(calls) == 3


# --------------------------------------------------------------------------- the writer


def test_written_file_is_read_back_by_phonopy_and_quorvel(calc, tmp_path):
    d = calc["dir"]
    fitted = fit_phonopy_files(calc["disp"] / "phonopy_disp.yaml")
    out = tmp_path / "phonopy_params.yaml"
    write_fc_yaml(calc["disp"] / "phonopy_disp.yaml", out, fitted.fc,
                  fitted.representatives, fitted.unit)
    # phonopy: the same phonons as from its own fit of the same forces
    np.testing.assert_allclose(_phonopy_freqs(out), _phonopy_freqs(d / "params.yaml"),
                               rtol=0, atol=1e-8)
    # quorvel: the model of the dataset route (15 decimals written)
    np.testing.assert_allclose(_freqs(quorvel.load(out)),
                               _freqs(load_phonopy_files(calc["disp"])), rtol=0, atol=1e-10)
    doc = _doc(out)
    assert doc["force_constants"]["format"] == "compact"
    assert doc["force_constants"]["shape"] == [2, N_SC]
    assert doc["physical_unit"]["force_constants"] == "eV/angstrom^2"
    assert doc["displacements"] == _doc(calc["disp"] / "phonopy_disp.yaml")["displacements"]
    # written again over a file with force constants: one block, replaced
    again = tmp_path / "again.yaml"
    write_fc_yaml(out, again, 2 * fitted.fc, fitted.representatives, fitted.unit)
    assert again.read_text().count("\nforce_constants:") == 1
    np.testing.assert_allclose(np.array(_doc(again)["force_constants"]["elements"]),
                               2 * np.array(doc["force_constants"]["elements"]), atol=1e-14)


def test_random_displacements_recover_the_force_constants(calc):
    """Type 2: harmonic forces of phonopy's force constants on three randomly displaced
    supercells, fitted back by least squares with the symmetry constraints."""
    d = calc["dir"]
    want = _freqs(quorvel.load(d / "with_fc.yaml"))
    np.testing.assert_allclose(_freqs(quorvel.load(d / "type2.yaml")), want, rtol=0, atol=1e-8)
    # FORCE_SETS keeps 8 decimals of the forces
    model = load_phonopy_files(d / "type2.yaml", force_sets=d / "FORCE_SETS_2")
    np.testing.assert_allclose(_freqs(model), want, rtol=0, atol=1e-4)


def test_calculator_units_are_converted(calc, tmp_path):
    """The same calculation in Quantum ESPRESSO's units (bohr, Ry/bohr): the fit comes
    out in Ry/bohr², the model in eV/Å², and phonopy reads the written file alike."""
    from scipy import constants

    bohr = constants.physical_constants["Bohr radius"][0] * 1e10
    ry = constants.physical_constants["Rydberg constant times hc in eV"][0]
    ang, qe = tmp_path / "ang", tmp_path / "qe"
    ang.mkdir(), qe.mkdir()
    doc = _doc(calc["disp"] / "phonopy_disp.yaml")
    doc.pop("nac")
    (ang / "phonopy_disp.yaml").write_text(yaml.safe_dump(doc))
    shutil.copy(calc["disp"] / "FORCE_SETS", ang)
    doc["phonopy"]["calculator"] = "qe"
    doc["physical_unit"] = {"atomic_mass": "AMU", "length": "au"}
    for block in ("primitive_cell", "unit_cell", "supercell"):
        doc[block]["lattice"] = (np.array(doc[block]["lattice"]) / bohr).tolist()
    for d in doc["displacements"]:
        d["displacement"] = (np.array(d["displacement"]) / bohr).tolist()
    (qe / "phonopy_disp.yaml").write_text(yaml.safe_dump(doc))
    ds = dd.read_force_sets(ang / "FORCE_SETS", N_SC)
    write_FORCE_SETS({"natom": N_SC, "first_atoms": [
        {"number": int(a), "displacement": u / bohr, "forces": f * bohr / ry}
        for a, u, f in zip(ds.atoms, ds.displacements, ds.forces)]}, str(qe / "FORCE_SETS"))
    fit_qe, fit_ang = fit_phonopy_files(qe), fit_phonopy_files(ang)
    assert (fit_qe.unit, fit_ang.unit) == ("Ry/au^2", "eV/angstrom^2")
    # FORCE_SETS keeps 10 decimals of the forces: 5e-11 Ry/bohr over 0.019 bohr is
    # 3e-9 Ry/bohr², 1.3e-7 eV/Å²
    np.testing.assert_allclose(fit_qe.fc * ry / bohr**2, fit_ang.fc, rtol=0, atol=3e-7)
    want = _freqs(load_phonopy_files(ang))
    np.testing.assert_allclose(_freqs(load_phonopy_files(qe)), want, rtol=0, atol=1e-5)
    out = tmp_path / "qe_params.yaml"
    write_fc_yaml(qe / "phonopy_disp.yaml", out, fit_qe.fc, fit_qe.representatives,
                  fit_qe.unit)
    np.testing.assert_allclose(_phonopy_freqs(out), want, rtol=0, atol=1e-5)
    # and quorvel reads the written constants back in those units
    for model in (quorvel.load(out), load_phonopy_files(out)):
        np.testing.assert_allclose(_freqs(model), _freqs(load_phonopy_files(qe)), rtol=0,
                                   atol=1e-10)


def test_phonopy_object_with_forces_only(calc):
    """``from_phonopy`` on a phonopy object that has a dataset but no force constants."""
    d = calc["dir"]
    for name in ("params.yaml", "type2.yaml"):
        obj = phonopy.load(str(d / name), produce_fc=False)
        assert obj.force_constants is None
        np.testing.assert_allclose(_freqs(quorvel.ForceConstants.from_phonopy(obj)),
                                   _freqs(quorvel.load(d / name)), rtol=0, atol=1e-10)
