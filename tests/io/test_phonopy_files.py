"""Models from phonopy's FORCE_CONSTANTS, force_constants.hdf5 and BORN beside a
phonopy_disp.yaml: the same phonons as the phonopy_params.yaml of the same
calculation, the Born charges phonopy expands, and an error naming the file
for each mismatch.

The fixtures in tests/data_phonopy_files/ were written by phonopy
(make_fixtures.py there); the other forms (full, HDF5, other units) are
written here from those arrays.
"""

from __future__ import annotations

import shutil
import sys
from pathlib import Path

import numpy as np
import pytest
import yaml
from scipy import constants

import quorvel
from quorvel import cli
from quorvel.io.fc_born_files import find_phonopy_files, load_phonopy_files, read_born

DATA = Path(__file__).parents[1] / "data_phonopy_files"
#: Bohr radius in Å and Rydberg in eV (CODATA, as scipy has them).
BOHR = constants.physical_constants["Bohr radius"][0] * 1e10
RY = constants.physical_constants["Rydberg constant times hc in eV"][0]
Q = np.vstack([np.random.default_rng(5).uniform(-0.7, 0.7, size=(30, 3)),
               [[0, 0, 0], [0.5, 0, 0.5], [0.25, 0.5, 0.75], [1e-4, 0, 0]]])


# --------------------------------------------------------------------------- writers


def write_fc(path: Path, fc: np.ndarray, rows: np.ndarray | None = None) -> Path:
    """phonopy's text layout: header, then 'i j' and three rows per block."""
    rows = np.arange(fc.shape[0]) if rows is None else rows
    lines = [f"{fc.shape[0]:4d} {fc.shape[1]:4d}"]
    for r, s in enumerate(rows):
        for j in range(fc.shape[1]):
            lines.append(f"{s + 1} {j + 1}")
            lines += ["".join(f"{x:22.15f}" for x in row) for row in fc[r, j]]
    path.write_text("\n".join(lines))
    return path


def read_fc(path: Path) -> tuple[np.ndarray, np.ndarray]:
    """The committed phonopy-written file, read with plain NumPy."""
    lines = path.read_text().split("\n")
    n, m = (int(x) for x in lines[0].split())
    rows = np.array([int(lines[1 + 4 * k * m].split()[0]) - 1 for k in range(n)])
    vals = np.array([lines[k].split() for k in range(1, len(lines)) if (k - 1) % 4],
                    dtype=float)
    return vals.reshape(n, m, 3, 3), rows


def structure(name: str) -> dict:
    return yaml.safe_load((DATA / name / "phonopy_disp.yaml").read_text())


def full_from_compact(fc: np.ndarray, rows: np.ndarray, doc: dict) -> np.ndarray:
    """Full force constants of the supercell from the rows of its primitive atoms,
    by the lattice translations that carry each supercell atom to a row atom."""
    pts = doc["supercell"]["points"]
    frac = np.array([p["coordinates"] for p in pts])
    owner = np.array([p["reduced_to"] for p in pts]) - 1
    n = len(frac)

    def atom_at(x: np.ndarray) -> int:
        d = frac - x
        return int(np.argmin(np.abs(d - np.rint(d)).max(axis=1)))

    full = np.empty((n, n, 3, 3))
    for s in range(n):
        r = int(np.flatnonzero(rows == owner[s])[0])
        shift = frac[s] - frac[rows[r]]
        perm = [atom_at(frac[k] - shift) for k in range(n)]
        full[s] = fc[r, perm]
    return full


@pytest.fixture(scope="module")
def nacl_ref():
    return quorvel.load(quorvel.example_path("NaCl"))


@pytest.fixture(scope="module")
def si_ref():
    return quorvel.load(quorvel.example_path("Si"))


def assert_same_phonons(model, ref, dipoles=(False,), tol=1e-12):
    """Frequencies agree to ``tol`` relative, compared as signed squares: the
    acoustic ones at Γ are square roots of rounding noise."""
    for dipole in dipoles:
        a = model.phonons(Q, dipole=dipole).frequencies
        b = ref.phonons(Q, dipole=dipole).frequencies
        np.testing.assert_allclose(np.sign(a) * a**2, np.sign(b) * b**2, rtol=0,
                                   atol=tol * (b**2).max())


def copy_calculation(name: str, dest: Path, *files: str) -> Path:
    dest.mkdir(exist_ok=True)
    for f in ("phonopy_disp.yaml", *files):
        shutil.copy(DATA / name / f, dest / f)
    return dest


# --------------------------------------------------------------------------- same phonons


def test_committed_files_are_phonopy_layouts():
    """The parser's view of phonopy's own file matches a plain NumPy read."""
    fc, rows = read_fc(DATA / "NaCl" / "FORCE_CONSTANTS")
    assert fc.shape == (2, 64, 3, 3) and rows.tolist() == [0, 32]
    assert read_fc(DATA / "Si" / "FORCE_CONSTANTS")[0].shape == (16, 16, 3, 3)


def test_directories_give_the_yaml_phonons(nacl_ref, si_ref):
    assert_same_phonons(load_phonopy_files(DATA / "NaCl"), nacl_ref, (True, False))
    assert_same_phonons(load_phonopy_files(DATA / "Si"), si_ref)
    # A file of force constants beside the YAML's own Born charges.
    model = load_phonopy_files(quorvel.example_path("NaCl"), DATA / "NaCl" / "FORCE_CONSTANTS")
    assert model.nac_factor == 14.4
    assert_same_phonons(model, nacl_ref, (True, False))


def _nacl_form(kind: str, tmp: Path) -> Path:
    fc, rows = read_fc(DATA / "NaCl" / "FORCE_CONSTANTS")
    doc = structure("NaCl")
    if kind == "full text":
        return write_fc(tmp / "FORCE_CONSTANTS", full_from_compact(fc, rows, doc))
    if kind == "compact rows in other order":
        return write_fc(tmp / "FORCE_CONSTANTS", fc[::-1], rows[::-1])
    h5py = pytest.importorskip("h5py")
    path = tmp / "force_constants.hdf5"
    with h5py.File(path, "w") as f:
        if kind == "full hdf5":
            f.create_dataset("force_constants", data=full_from_compact(fc, rows, doc))
        elif kind == "compact hdf5 with p2s_map":
            f.create_dataset("force_constants", data=fc)
            f.create_dataset("p2s_map", data=rows)
        elif kind == "compact hdf5, fc2, in Ry/au^2":
            f.create_dataset("fc2", data=fc * BOHR**2 / RY)
            f.create_dataset("physical_unit", data=[b"Ry/au^2"])
    return path


@pytest.mark.parametrize("kind", ["full text", "compact rows in other order", "full hdf5",
                                  "compact hdf5 with p2s_map",
                                  "compact hdf5, fc2, in Ry/au^2"])
def test_every_form_of_the_force_constants_gives_the_yaml_phonons(kind, tmp_path, nacl_ref):
    path = _nacl_form(kind, tmp_path)
    model = load_phonopy_files(DATA / "NaCl" / "phonopy_disp.yaml", path, DATA / "NaCl" / "BORN")
    assert_same_phonons(model, nacl_ref, (True, False))


def test_si_compact_rows_taken_from_the_full_file(tmp_path, si_ref):
    fc, _ = read_fc(DATA / "Si" / "FORCE_CONSTANTS")
    p2s = np.unique([p["reduced_to"] for p in structure("Si")["supercell"]["points"]]) - 1
    path = write_fc(tmp_path / "FORCE_CONSTANTS", fc[p2s], p2s)
    assert_same_phonons(load_phonopy_files(DATA / "Si" / "phonopy_disp.yaml", path), si_ref)


def test_quantum_espresso_units_are_converted(tmp_path, nacl_ref):
    """Bohr lengths, Ry/bohr² force constants and the factor 2 Ry·bohr of a BORN
    file give the model in Å and eV, with e²/(4πε₀) as its factor."""
    assert BOHR == pytest.approx(0.52917721, rel=1e-8) and RY == pytest.approx(13.6056931)
    doc = structure("NaCl")
    doc["phonopy"]["calculator"] = "qe"
    doc["physical_unit"].update(length="au", force_constants="Ry/au^2")
    for block in ("primitive_cell", "unit_cell", "supercell"):
        doc[block]["lattice"] = (np.array(doc[block]["lattice"]) / BOHR).tolist()
    (tmp_path / "phonopy_disp.yaml").write_text(yaml.safe_dump(doc))
    fc, rows = read_fc(DATA / "NaCl" / "FORCE_CONSTANTS")
    write_fc(tmp_path / "FORCE_CONSTANTS", fc * BOHR**2 / RY, rows)
    lines = (DATA / "NaCl" / "BORN").read_text().splitlines()
    (tmp_path / "BORN").write_text("\n".join(["2.0", *lines[1:]]))
    model = load_phonopy_files(tmp_path)
    assert model.nac_factor == pytest.approx(quorvel.units.COULOMB_EV_ANGSTROM, rel=1e-9)
    assert model.nac_factor == pytest.approx(2 * RY * BOHR, rel=1e-13)
    np.testing.assert_allclose(model.crystal.cell, nacl_ref.crystal.cell, rtol=1e-12)
    ref = quorvel.ForceConstants(
        crystal=nacl_ref.crystal, supercell_matrix=nacl_ref.supercell_matrix,
        fc_mats=nacl_ref.fc_mats, cell_origins=nacl_ref.cell_origins, born=nacl_ref.born,
        dielectric=nacl_ref.dielectric, nac_factor=model.nac_factor)
    assert_same_phonons(model, ref, (True, False))


@pytest.mark.parametrize("moments", [False, True])
def test_a_born_file_adds_the_correction_to_a_yaml_with_force_constants(moments, tmp_path,
                                                                        nacl_ref):
    doc = yaml.safe_load(quorvel.example_path("NaCl").read_text())
    for key in ("born_effective_charge", "dielectric_constant", "nac"):
        doc.pop(key, None)
    doc["phonopy"].pop("nac_unit_conversion_factor")
    if moments:  # a ferromagnet: the same two independent atoms
        for block in ("primitive_cell", "unit_cell", "supercell"):
            for p in doc[block]["points"]:
                p["magnetic_moment"] = 1.0 if p["symbol"] == "Na" else 0.0
    (tmp_path / "phonopy.yaml").write_text(yaml.safe_dump(doc))
    assert not quorvel.load(tmp_path / "phonopy.yaml").has_dipole
    shutil.copy(DATA / "NaCl" / "BORN", tmp_path / "BORN")
    files = find_phonopy_files(tmp_path)
    assert files.force_constants is None and files.born == tmp_path / "BORN"
    assert_same_phonons(load_phonopy_files(tmp_path), nacl_ref, (True, False))


# --------------------------------------------------------------------------- finding the files


def test_files_are_found_in_phonopys_order(tmp_path):
    d = copy_calculation("NaCl", tmp_path / "calc", "FORCE_CONSTANTS", "BORN")
    shutil.copy(quorvel.example_path("NaCl"), d / "phonopy_params.yaml")
    (d / "force_constants.hdf5").write_bytes(b"")
    files = find_phonopy_files(d)
    assert files == (d / "phonopy_disp.yaml", d / "FORCE_CONSTANTS", d / "BORN", False, None)
    # A YAML with its own force constants and Born charges needs no other file.
    params = find_phonopy_files(d / "phonopy_params.yaml")
    assert params == (d / "phonopy_params.yaml", None, None, True, None)
    # Files named explicitly win.
    other = tmp_path / "fc.txt"
    shutil.copy(d / "FORCE_CONSTANTS", other)
    assert find_phonopy_files(d / "phonopy_params.yaml", other).force_constants == other


def test_born_expansion_matches_phonopy(tmp_path):
    """α-quartz: two independent atoms (Si on a 2-fold axis, O in a general
    position) with non-symmetric tensors, expanded to nine as phonopy does."""
    ref = np.load(DATA / "quartz_born.npz")
    path = tmp_path / "BORN"
    path.write_text(str(ref["born_text"]))
    born, eps, factor = read_born(path, ref["cell"], ref["positions"], list(ref["symbols"]))
    np.testing.assert_allclose(born, ref["born"], rtol=0, atol=1e-12)
    np.testing.assert_allclose(eps, ref["dielectric"], rtol=0, atol=0)
    assert np.abs(born - born.transpose(0, 2, 1)).max() > 0.05  # the index order matters
    assert factor == quorvel.units.COULOMB_EV_ANGSTROM  # line 1 is a comment
    nacl = np.load(quorvel.example_path("NaCl").parent / "reference.npz")
    born, _, factor = read_born(DATA / "NaCl" / "BORN", nacl["prim_lattice"],
                                nacl["prim_positions_frac"], list(nacl["prim_symbols"]))
    np.testing.assert_allclose(born, nacl["nac_born"], rtol=0, atol=1e-12)
    assert factor == 14.4


# --------------------------------------------------------------------------- errors


def _fc_text(edit):
    lines = (DATA / "NaCl" / "FORCE_CONSTANTS").read_text().split("\n")
    return "\n".join(edit(lines))


def _replace(no: int, text: str):
    return lambda lines: [text if k == no - 1 else line for k, line in enumerate(lines)]


FC_ERRORS = [
    ("header", _fc_text(_replace(1, "two 64")), "line 1: expected one or two positive"),
    ("malformed number", _fc_text(_replace(7, "1.0 x 2.0")),
     "line 7: expected three numbers, found '1.0 x 2.0'"),
    ("short row", _fc_text(_replace(4, "1.0 2.0")), "line 4: expected three numbers"),
    ("truncated", _fc_text(lambda lines: lines[:-6]), "ends at line 507 after 126 complete"),
    ("extra", _fc_text(lambda lines: [*lines, "1 1"]), "line 514: '1 1' after the last"),
    ("block index", _fc_text(_replace(6, "1 3")), "line 6: block indices '1 3', expected '1 2'"),
    ("rows not one per primitive atom", _fc_text(
        lambda lines: [line.replace("33 ", "2 ", 1) if line.startswith("33 ") else line
                       for line in lines]), "do not stand for the 2 atoms of the primitive"),
    ("rows other than the yaml's", _fc_text(
        lambda lines: [line.replace("1 ", "2 ", 1) if line.startswith("1 ") and
                       len(line.split()) == 2 else line for line in lines]),
     r"belong to supercell atoms \[2, 33\], but the primitive atoms .* are supercell atoms "
     r"\[1, 33\]"),
    ("too many rows", _fc_text(_replace(1, "   3   64")), "ends at line 513 after 128"),
    ("supercell size", (DATA / "Si" / "FORCE_CONSTANTS").read_text(),
     "for a supercell of 16 atoms, but the supercell of .* has 64"),
    ("not numbers", "\x00\x01binary", "line 1: expected one or two positive integers"),
]


@pytest.mark.parametrize("name,text,message", FC_ERRORS, ids=[c[0] for c in FC_ERRORS])
def test_bad_force_constants_name_the_file_and_line(name, text, message, tmp_path):
    path = tmp_path / "FORCE_CONSTANTS"
    path.write_text(text)
    with pytest.raises(quorvel.ModelFileError, match=message) as info:
        load_phonopy_files(DATA / "NaCl" / "phonopy_disp.yaml", path, DATA / "NaCl" / "BORN")
    assert info.value.path == str(path)


def test_compact_rows_that_fit_no_primitive_cell(tmp_path):
    fc, rows = read_fc(DATA / "NaCl" / "FORCE_CONSTANTS")
    path = write_fc(tmp_path / "FORCE_CONSTANTS", np.concatenate([fc, fc[:1]]), [0, 32, 1])
    with pytest.raises(quorvel.ModelFileError, match="3 rows of blocks: neither the 2 atoms "
                       "of the primitive cell .* nor the 64 of its supercell"):
        load_phonopy_files(DATA / "NaCl" / "phonopy_disp.yaml", path)


BORN_LINES = (DATA / "NaCl" / "BORN").read_text().splitlines()
BORN_ERRORS = [
    ("one atom", BORN_LINES[:3], "Born charges for 1 atoms, expected 2: .*atoms 1, 2"),
    ("three atoms", [*BORN_LINES, BORN_LINES[-1]], "line 5: more lines than the 2 symmetry"),
    ("no header", BORN_LINES[1:], "line 1 holds 9 numbers"),
    ("bad tensor", [BORN_LINES[0], "1 0 0 0 1 0 0 0", *BORN_LINES[2:]],
     "line 2: expected 9 numbers \\(the dielectric tensor\\)"),
    ("bad charge", [*BORN_LINES[:3], BORN_LINES[3].replace("0.0", "x", 1)],
     "line 4: expected 9 numbers \\(the Born charge of atom 2\\)"),
    ("zero factor", ["0", *BORN_LINES[1:]], "line 1: the unit factor '0' must be a positive"),
    ("empty", [""], "the file is empty"),
]


@pytest.mark.parametrize("name,lines,message", BORN_ERRORS, ids=[c[0] for c in BORN_ERRORS])
def test_bad_born_files_name_the_file_and_line(name, lines, message, tmp_path):
    path = tmp_path / "BORN"
    path.write_text("\n".join(lines) + "\n")
    with pytest.raises(quorvel.ModelFileError, match=message) as info:
        load_phonopy_files(DATA / "NaCl", born=path)
    assert info.value.path == str(path)


def _no_supercell(d: Path) -> None:
    doc = structure("NaCl")
    del doc["supercell"]
    (d / "phonopy_disp.yaml").write_text(yaml.safe_dump(doc))


def _calculator(d: Path) -> None:
    text = (d / "phonopy_disp.yaml").read_text()
    (d / "phonopy_disp.yaml").write_text(text.replace("  version:", "  calculator: foo\n"
                                                      "  version:", 1))


SETUP_ERRORS = [
    ("no force constants", (), None, {}, "displacements but neither forces nor force "
     "constants.*FORCE_SETS beside it.*; or put FORCE_CONSTANTS or force_constants.hdf5 "
     r"\(or the forces, FORCE_SETS\) beside it"),
    ("missing fc file", ("BORN",), None, {"force_constants": "nothing"},
     "force-constants file not found"),
    ("missing born file", ("FORCE_CONSTANTS",), None, {"born": "nothing"}, "BORN file not found"),
    ("no structure", (), lambda d: (d / "phonopy_disp.yaml").unlink(), {},
     "is a directory with none of phonopy_disp.yaml, phonopy.yaml"),
    ("no supercell", ("FORCE_CONSTANTS",), _no_supercell, {}, "missing key 'supercell'"),
    ("unknown calculator", ("FORCE_CONSTANTS",), _calculator, {},
     "calculator 'foo' is unknown"),
]


@pytest.mark.parametrize("name,files,edit,kwargs,message", SETUP_ERRORS,
                         ids=[c[0] for c in SETUP_ERRORS])
def test_missing_and_mismatched_files(name, files, edit, kwargs, message, tmp_path):
    d = copy_calculation("NaCl", tmp_path / "calc", *files)
    if edit:
        edit(d)
    kwargs = {k: d / v for k, v in kwargs.items()}
    with pytest.raises(quorvel.ModelFileError, match=message):
        load_phonopy_files(d, **kwargs)


def test_hdf5_errors(tmp_path, monkeypatch):
    h5py = pytest.importorskip("h5py")
    path = tmp_path / "force_constants.hdf5"
    with h5py.File(path, "w") as f:
        f.create_dataset("forces", data=np.zeros(3))
    args = (DATA / "NaCl" / "phonopy_disp.yaml", path)
    with pytest.raises(quorvel.ModelFileError, match="no dataset 'force_constants'"):
        load_phonopy_files(*args)
    path.write_bytes(b"\x89HDF\r\n\x1a\n" + b"\0" * 100)
    with pytest.raises(quorvel.ModelFileError, match="not a readable HDF5 file"):
        load_phonopy_files(*args)
    monkeypatch.setitem(sys.modules, "h5py", None)
    with pytest.raises(quorvel.ModelFileError, match=r"needs h5py: pip install 'quorvel\[hdf5\]'"):
        load_phonopy_files(*args)


# --------------------------------------------------------------------------- the command


def test_command_line_reads_the_files(tmp_path, capsys):
    out = {}
    d = copy_calculation("NaCl", tmp_path / "calc", "FORCE_CONSTANTS", "BORN")
    runs = {
        "params": [str(quorvel.example_path("NaCl"))],
        "directory": [str(d)],
        "options": [str(DATA / "NaCl" / "phonopy_disp.yaml"), "--force-constants",
                    str(d / "FORCE_CONSTANTS"), "--born", str(d / "BORN")],
    }
    for name, model in runs.items():
        path = tmp_path / f"{name}.npz"
        assert cli.main(["qpoints", *model, "--q", "0.1 0.2 0.3", "-o", str(path)]) == 0
        out[name] = np.load(path)["frequencies"]
        err = capsys.readouterr().err
        if name != "params":
            assert "force constants from" in err and "Born charges from" in err
    np.testing.assert_allclose(out["directory"], out["params"], rtol=1e-12)
    np.testing.assert_allclose(out["options"], out["params"], rtol=1e-12)
    assert cli.main(["qpoints", "--born", str(d / "BORN"), "--q", "0 0 0"]) == 2
    assert "need a MODEL" in capsys.readouterr().err


def test_magnetic_moments_split_equivalent_atoms(tmp_path):
    """Two Fe with moments 1 and 2 are one atom to the space group but two to the
    magnetic group: BORN then lists three atoms (phonopy 4.13 asks for three too)."""
    cell, pos = np.diag([3.0, 3.0, 6.0]), np.array([[0, 0, 0], [0, 0, 0.5], [0.5, 0.5, 0.25],
                                                    [0.5, 0.5, 0.75]])
    symbols = ["Fe", "Fe", "O", "O"]
    lines = ["1.0", "3 0 0 0 3 0 0 0 4"] + [f"2 0 0 0 2 0 0 0 {z}" for z in (2.5, 3.5, 4.5)]
    path = tmp_path / "BORN"
    path.write_text("\n".join(lines))
    born, _, factor = read_born(path, cell, pos, symbols, magmoms=np.array([1.0, 2, 0, 0]))
    assert born[:, 2, 2].tolist() == [2.5, 3.5, 4.5, 4.5] and factor == 1.0
    with pytest.raises(quorvel.ModelFileError, match="more lines than the 2 symmetry"):
        read_born(path, cell, pos, symbols)
