"""Reading phonopy force-constants files (and phonopy objects) into models."""

from __future__ import annotations

import copy
import types

import numpy as np
import pytest
import yaml

import quorvel
from quorvel.core.units import COULOMB_EV_ANGSTROM

try:
    _Dumper = yaml.CSafeDumper
except AttributeError:  # pragma: no cover
    _Dumper = yaml.SafeDumper


def _reference(name):
    return np.load(quorvel.example_path(name).with_name("reference.npz"))


@pytest.fixture(scope="module")
def docs():
    out = {}
    for name in ("NaCl", "Si"):
        with open(quorvel.example_path(name)) as fh:
            out[name] = yaml.load(fh, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader))
    return out


def _write(tmp_path, doc, name="model.yaml"):
    path = tmp_path / name
    path.write_text(yaml.dump(doc, Dumper=_Dumper))
    return path


def _plain_supercell_matrices(model, qpts):
    """Σ_c fc[c] exp(−2πi q·R_c): the supercell's own dynamical matrix at commensurate q."""
    ph = np.exp(-2j * np.pi * qpts @ model.cell_origins.T)
    return np.einsum("qc,cxy->qxy", ph, model.fc_mats)


@pytest.mark.parametrize("name", ["NaCl", "Si"])
def test_examples_read_as_phonopy_describes_them(name):
    ref = _reference(name)
    model = quorvel.load(quorvel.example_path(name))
    c = model.crystal
    np.testing.assert_allclose(c.cell, ref["prim_lattice"], rtol=0, atol=1e-12)
    np.testing.assert_allclose(c.positions, ref["prim_positions_frac"], rtol=0, atol=1e-12)
    np.testing.assert_allclose(c.masses, ref["prim_masses"], rtol=1e-12)
    assert list(c.symbols) == list(ref["prim_symbols"])
    assert isinstance(c.n_atoms, int) and c.n_atoms == 2
    assert c.atom_r.dtype == np.float64 and c.atom_r.flags.c_contiguous
    m = ref["supercell_matrix_wrt_primitive"]
    assert abs(round(np.linalg.det(model.supercell_matrix))) == abs(round(np.linalg.det(m)))
    # Same lattice, up to a unimodular change of supercell basis.
    change = m @ np.linalg.inv(model.supercell_matrix)
    np.testing.assert_allclose(change, np.rint(change), rtol=0, atol=1e-12)
    assert model.cell_origins.dtype == np.int32
    assert model.has_dipole == (name == "NaCl")
    if name == "NaCl":
        # the same decimal numbers, each parsed to its nearest double (measured: equal)
        np.testing.assert_allclose(model.born, ref["nac_born"], rtol=3e-16, atol=0)
        np.testing.assert_allclose(model.dielectric, ref["nac_dielectric"], rtol=3e-16, atol=0)
        assert model.nac_factor == float(ref["nac_factor"]) == 14.4


@pytest.mark.parametrize("name", ["NaCl", "Si"])
def test_folded_constants_are_the_supercell_ones(name):
    """Every supercell block lands in exactly one (cell, i, j) slot, values unchanged."""
    ref = _reference(name)
    model = quorvel.load(quorvel.example_path(name))
    fc = ref["force_constants"]
    p2s = ref["p2s_map"]
    rows = fc if fc.shape[0] == len(p2s) else fc[p2s]
    # Same multiset of blocks, and the total per (i, j) pair is conserved.
    n = model.crystal.n_atoms
    blocks = model.fc_mats.reshape(-1, n, 3, n, 3).transpose(0, 1, 3, 2, 4)
    s2p = ref["s2p_map"]
    for i in range(n):
        for j in range(n):
            ks = np.flatnonzero(s2p == p2s[j])
            np.testing.assert_allclose(blocks[:, i, j].sum(0), rows[i, ks].sum(0),
                                       rtol=0, atol=1e-12)
            np.testing.assert_array_equal(np.sort(blocks[:, i, j].ravel()),
                                          np.sort(rows[i, ks].ravel()))


def test_compact_and_full_layouts_give_the_same_model(docs, tmp_path):
    """Si ships in full layout; its two representative rows make the compact file."""
    full = quorvel.load(quorvel.example_path("Si"))
    doc = copy.deepcopy(docs["Si"])
    ref = _reference("Si")
    n_sc = len(doc["supercell"]["points"])
    elements = np.array(doc["force_constants"]["elements"]).reshape(n_sc, n_sc, 3, 3)
    doc["force_constants"] = {"format": "compact", "shape": [2, n_sc],
                              "elements": elements[ref["p2s_map"]].reshape(-1, 3, 3).tolist()}
    compact = quorvel.load(_write(tmp_path, doc))
    np.testing.assert_array_equal(compact.fc_mats, full.fc_mats)
    np.testing.assert_array_equal(compact.cell_origins, full.cell_origins)


def test_nac_section_and_default_factor(docs, tmp_path):
    base = quorvel.load(quorvel.example_path("NaCl"))
    doc = copy.deepcopy(docs["NaCl"])
    doc["nac"] = {"born_effective_charge": doc.pop("born_effective_charge"),
                  "dielectric_constant": doc.pop("dielectric_constant"),
                  "unit_conversion_factor": 14.0}
    model = quorvel.load(_write(tmp_path, doc))
    np.testing.assert_array_equal(model.born, base.born)
    np.testing.assert_array_equal(model.dielectric, base.dielectric)
    assert model.nac_factor == 14.0
    del doc["nac"]["unit_conversion_factor"]
    del doc["phonopy"]["nac_unit_conversion_factor"]
    assert quorvel.load(_write(tmp_path, doc)).nac_factor == COULOMB_EV_ANGSTROM
    assert abs(COULOMB_EV_ANGSTROM - 14.399645) < 1e-6


def test_primitive_cell_from_unit_cell_and_primitive_matrix(docs, tmp_path):
    base = quorvel.load(quorvel.example_path("NaCl"))
    doc = copy.deepcopy(docs["NaCl"])
    del doc["primitive_cell"]
    model = quorvel.load(_write(tmp_path, doc))
    np.testing.assert_allclose(model.crystal.cell, base.crystal.cell, rtol=0, atol=1e-12)
    np.testing.assert_allclose(model.crystal.positions, base.crystal.positions, rtol=0, atol=1e-12)
    np.testing.assert_array_equal(model.fc_mats, base.fc_mats)


def test_primitive_atoms_listed_in_another_order(docs, tmp_path):
    """Compact rows follow the supercell's representatives, not the listing order."""
    pytest.importorskip("quorvel._quorvel")
    base = quorvel.load(quorvel.example_path("NaCl"))
    doc = copy.deepcopy(docs["NaCl"])
    doc["primitive_cell"]["points"].reverse()
    doc["born_effective_charge"].reverse()
    model = quorvel.load(_write(tmp_path, doc))
    assert list(model.crystal.symbols) == ["Cl", "Na"]
    q = np.array([[0.1, 0.2, 0.3], [0.4, -0.1, 0.25]])
    for dipole in (False, True):
        np.testing.assert_allclose(model.phonons(q, dipole=dipole).frequencies,
                                   base.phonons(q, dipole=dipole).frequencies, rtol=0, atol=1e-10)


def _phonopy_like(doc, name):
    """A duck-typed stand-in for a phonopy object, built from the file's contents."""
    ref = _reference(name)

    def atoms(block, p2s=None):
        pts = block["points"]
        return types.SimpleNamespace(
            cell=np.array(block["lattice"]), scaled_positions=np.array([p["coordinates"]
                                                                        for p in pts]),
            masses=np.array([p["mass"] for p in pts]), symbols=[p["symbol"] for p in pts],
            p2s_map=p2s)

    n_sc = len(doc["supercell"]["points"])
    shape = doc["force_constants"]["shape"]
    fc = np.array(doc["force_constants"]["elements"]).reshape(shape[0], n_sc, 3, 3)
    nac = None
    if "born_effective_charge" in doc:
        nac = {"born": np.array(doc["born_effective_charge"]),
               "dielectric": np.array(doc["dielectric_constant"]),
               "factor": doc["phonopy"]["nac_unit_conversion_factor"]}
    return types.SimpleNamespace(primitive=atoms(doc["primitive_cell"], ref["p2s_map"]),
                                 supercell=atoms(doc["supercell"]), force_constants=fc,
                                 nac_params=nac)


@pytest.mark.parametrize("name", ["NaCl", "Si"])
def test_from_phonopy_object_matches_the_file(docs, name):
    base = quorvel.load(quorvel.example_path(name))
    model = quorvel.ForceConstants.from_phonopy(_phonopy_like(docs[name], name))
    np.testing.assert_array_equal(model.fc_mats, base.fc_mats)
    np.testing.assert_array_equal(model.cell_origins, base.cell_origins)
    assert model.has_dipole == base.has_dipole
    if base.has_dipole:
        np.testing.assert_array_equal(model._born, base._born)
        assert model.nac_factor == base.nac_factor


def test_from_phonopy_without_force_constants():
    obj = types.SimpleNamespace(primitive=None, supercell=None, force_constants=None)
    with pytest.raises(quorvel.ModelFileError, match="primitive"):
        quorvel.ForceConstants.from_phonopy(obj)


def test_commensurate_points_reproduce_the_supercell():
    """At supercell q-points the image-shared interpolation is the supercell's own sum."""
    for name in ("NaCl", "Si"):
        model = quorvel.load(quorvel.example_path(name))
        qk = model.commensurate_qpoints()
        assert len(qk) == model.n_cells
        np.testing.assert_allclose(qk @ model.supercell_matrix.T,
                                   np.rint(qk @ model.supercell_matrix.T), rtol=0, atol=1e-12)
        assert len(np.unique(np.rint(qk * model.n_cells), axis=0)) == model.n_cells
        n = model.crystal.n_atoms
        r = (model.cell_origins[:, None, None, None, :]
             + model.image_origins[model._sc_image_i])  # (c, i, j, img, 3)
        ph = np.exp(-2j * np.pi * np.einsum("qx,cijkx->qcijk", qk, r))
        live = np.arange(r.shape[3]) < model._n_sc_images[..., None]
        s = (ph * live).sum(-1)  # (q, c, i, j)
        blocks = model.module_tables.fc_per_image.reshape(-1, n, 3, n, 3)
        interp = np.einsum("qcij,ciajb->qiajb", s, blocks).reshape(len(qk), 3 * n, 3 * n)
        np.testing.assert_allclose(interp, _plain_supercell_matrices(model, qk), rtol=0, atol=1e-12)


def test_example_path():
    for name in ("NaCl", "Si"):
        path = quorvel.example_path(name)
        assert path.is_file() and path.name == "phonopy_params.yaml"
        assert path.with_name("reference.npz").is_file()
    assert (quorvel.example_path().parent.parent / "LICENSE-phonopy.txt").is_file()
    with pytest.raises(ValueError, match="unknown example"):
        quorvel.example_path("GaAs")


# -- malformed files ----------------------------------------------------------------------


def _drop(*keys):
    def edit(doc):
        node = doc
        for k in keys[:-1]:
            node = node[k]
        del node[keys[-1]]
    return edit


def _set(value, *keys):
    def edit(doc):
        node = doc
        for k in keys[:-1]:
            node = node[k]
        node[keys[-1]] = value
    return edit


def _move_atom(doc):
    doc["supercell"]["points"][3]["coordinates"] = [0.13, 0.0, 0.0]


def _stretch_supercell(doc):
    doc["supercell"]["lattice"] = (np.array(doc["supercell"]["lattice"]) * 1.01).tolist()


def _drop_block(doc):
    doc["force_constants"]["elements"].pop()


def _text_in_block(doc):
    doc["force_constants"]["elements"][5][1][2] = "abc"


def _one_born(doc):
    doc["born_effective_charge"] = doc["born_effective_charge"][:1]


MALFORMED = [
    ("missing force constants and forces",
     lambda d: (d.pop("force_constants"), d.pop("displacements")),
     "missing key 'force_constants'"),
    ("missing supercell", _drop("supercell"), "missing key 'supercell'"),
    ("missing lattice", _drop("supercell", "lattice"), "missing key 'supercell.lattice'"),
    ("missing mass", _drop("primitive_cell", "points", 0, "mass"), "mass"),
    ("missing elements", _drop("force_constants", "elements"), "force_constants.elements"),
    ("wrong shape", _set([2, 63], "force_constants", "shape"), "shape is [2, 63]"),
    ("missing block", _drop_block, "elements has 127 blocks, expected 128"),
    ("text in block", _text_in_block, "non-numeric"),
    ("bad format", _set("sparse", "force_constants", "format"), "'sparse'"),
    ("other fc unit", _set({"force_constants": "Ry/au^2"}, "physical_unit"), "eV/Å²"),
    ("other length", _set({"length": "au"}, "physical_unit"), "unit of length"),
    ("moved atom", _move_atom, "does not tile"),
    ("stretched supercell", _stretch_supercell, "not an integer multiple"),
    ("born of one atom", _one_born, "born_effective_charge' has shape (1, 3, 3)"),
    ("born without dielectric", _drop("dielectric_constant"), "dielectric_constant"),
    ("factor not a number", _set("x", "phonopy", "nac_unit_conversion_factor"),
     "not a number"),
    ("two atoms on one site", _set([0.0, 0.0, 0.0], "supercell", "points", 1, "coordinates"),
     "same site"),
    ("bad reduced_to", _set(2, "supercell", "points", 0, "reduced_to"), "reduced_to"),
    ("coordinates not a vector", _set([0.0, 0.0], "supercell", "points", 0, "coordinates"),
     "coordinates"),
]


@pytest.mark.parametrize("edit,message", [m[1:] for m in MALFORMED],
                         ids=[m[0] for m in MALFORMED])
def test_malformed_files_are_rejected_clearly(docs, tmp_path, edit, message):
    doc = copy.deepcopy(docs["NaCl"])
    edit(doc)
    path = _write(tmp_path, doc)
    with pytest.raises(quorvel.ModelFileError) as info:
        quorvel.load(path)
    assert str(path) in str(info.value)
    assert message in str(info.value)
    assert isinstance(info.value, ValueError)


@pytest.mark.parametrize("text,message", [
    ("force_constants: [1, 2\n", "not valid YAML"),
    ("- 1\n- 2\n", "not a mapping"),
    ("", "not a mapping"),
])
def test_files_that_are_not_phonopy_yaml(tmp_path, text, message):
    path = tmp_path / "bad.yaml"
    path.write_text(text)
    with pytest.raises(quorvel.ModelFileError, match=message):
        quorvel.load(path)


def test_missing_file(tmp_path):
    with pytest.raises(quorvel.ModelFileError, match="cannot read"):
        quorvel.load(tmp_path / "absent.yaml")


@pytest.mark.parametrize("suffix,compress", [(".xz", "lzma"), (".gz", "gzip"), (".bz2", "bz2"),
                                             ("", "gzip")])
def test_compressed_files_read_as_the_plain_one(tmp_path, suffix, compress):
    """xz, gzip and bzip2 files, told by their content (the last one has no suffix)."""
    module = __import__(compress)
    data = quorvel.example_path("NaCl").read_bytes()
    path = tmp_path / f"phonopy_params.yaml{suffix}"
    path.write_bytes(module.compress(data))
    q = [[0.1, 0.2, 0.3], [0.0, 0.0, 0.0]]
    want = quorvel.load(quorvel.example_path("NaCl")).phonons(q).frequencies
    np.testing.assert_array_equal(quorvel.load(path).phonons(q).frequencies, want)
    path.write_bytes(module.compress(data)[: len(data) // 50])
    with pytest.raises(quorvel.ModelFileError, match="cannot decompress"):
        quorvel.load(path)


@pytest.fixture(scope="module")
def other_phonopy_files(tmp_path_factory):
    """band.yaml, qpoints.yaml and files with forces or displacements only, from phonopy."""
    phonopy = pytest.importorskip("phonopy")
    d = tmp_path_factory.mktemp("phonopy_files")
    ph = phonopy.load(str(quorvel.example_path("Si")))
    ph.run_band_structure([[[0, 0, 0], [0.5, 0, 0.5]]])
    ph.write_yaml_band_structure(filename=str(d / "band.yaml"))
    ph.run_qpoints([[0.1, 0.2, 0.3]])
    ph.qpoints.write_yaml(filename=str(d / "qpoints.yaml"))
    ph.save(str(d / "forces.yaml"), settings={"force_sets": True, "force_constants": False})
    ph.save(str(d / "disp.yaml"), settings={"force_sets": False, "force_constants": False})
    return d


@pytest.mark.parametrize("name,message", [
    ("band.yaml", "phonopy results file"),
    ("qpoints.yaml", "phonopy results file"),
    ("disp.yaml", "displacements but neither forces nor force constants"),
])
def test_other_phonopy_files_say_what_they_are(other_phonopy_files, name, message):
    with pytest.raises(quorvel.ModelFileError, match=message) as info:
        quorvel.load(other_phonopy_files / name)
    if name.startswith("disp"):
        assert "--include-fc" in str(info.value)
