"""The package's shared rules: a frozen model, the one Γ test, directions, meshes, imports."""

from __future__ import annotations

import dataclasses
import importlib
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import quorvel
import quorvel.engine.phonons
from quorvel.core.lattice import GAMMA_TOL, is_gamma
from quorvel.sampling import bandpath
from quorvel.sampling.mesh import QMesh, monkhorst_pack

ROOT = Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def nacl():
    return quorvel.load(quorvel.example_path("NaCl"))


# --------------------------------------------------------------------------- frozen model


@pytest.mark.parametrize("name", ["fc_mats", "crystal", "born", "asr", "dipole_lambda",
                                  "module_tables", "dipole"])
def test_model_fields_cannot_be_rebound(nacl, name):
    with pytest.raises(dataclasses.FrozenInstanceError):
        setattr(nacl, name, getattr(nacl, name))


def test_every_array_of_the_model_is_read_only(nacl):
    """Inputs, derived tables, the Ewald tables and what the module is handed."""
    tables = nacl.module_tables
    arrays = {name: getattr(nacl, name) for name in (
        "supercell_matrix", "fc_mats", "cell_origins", "born", "dielectric",
        "short_range_fc_mats", "image_origins", "image_vecs_cart", "mass_weights")}
    arrays.update({f"tables.{f.name}": getattr(tables, f.name)
                   for f in dataclasses.fields(tables)
                   if isinstance(getattr(tables, f.name), np.ndarray)})
    arrays.update({f"dipole.{k}": v for k, v in nacl.dipole.module_dict().items()
                   if isinstance(v, np.ndarray)})
    view = tables.view()
    arrays.update({f"view.{k}": v for k, v in vars(view).items() if isinstance(v, np.ndarray)})
    assert len(arrays) > 25
    for name, arr in arrays.items():
        with pytest.raises(ValueError, match="read-only"):
            arr.reshape(-1)[:1] = 0
        assert not arr.flags.writeable, name
    before = nacl.phonons([0.1, 0.2, 0.3]).frequencies
    view._dipole_init_data["lambda"] = 99.0  # a view's dict is its own
    np.testing.assert_array_equal(nacl.phonons([0.1, 0.2, 0.3]).frequencies, before)


def test_model_copies_its_inputs(nacl):
    """Changing the caller's arrays afterwards changes nothing in the model."""
    fc, born, eps = np.array(nacl.fc_mats), np.array(nacl.born), np.array(nacl.dielectric)
    sc, origins = np.array(nacl.supercell_matrix), np.array(nacl.cell_origins)
    model = quorvel.ForceConstants(nacl.crystal, sc, fc, origins, born=born, dielectric=eps,
                                   nac_factor=nacl.nac_factor)
    q = [[0.1, 0.2, 0.3], [0.0, 0.0, 0.0]]
    before = model.phonons(q, eigenvectors=False).frequencies
    for arr in (fc, born, eps, sc, origins):
        arr *= 3
    np.testing.assert_array_equal(model.phonons(q, eigenvectors=False).frequencies, before)
    np.testing.assert_array_equal(before, nacl.phonons(q, eigenvectors=False).frequencies)


def test_default_nac_factor_is_codata(nacl):
    model = quorvel.ForceConstants(nacl.crystal, nacl.supercell_matrix, nacl.fc_mats,
                                   nacl.cell_origins, born=nacl.born, dielectric=nacl.dielectric)
    assert model.nac_factor == model.dipole.nac_factor == pytest.approx(14.399645, abs=1e-6)
    # one product of the same two doubles: at most a rounding apart (measured: equal)
    np.testing.assert_allclose(model.dipole.born_module,
                               np.sqrt(model.nac_factor) * nacl.born.transpose(0, 2, 1),
                               rtol=3e-16, atol=0)


# --------------------------------------------------------------------------- the Γ test


@pytest.mark.parametrize("q,gamma", [
    ((0.0, 0.0, 0.0), True),
    ((3e-16, 3e-16, 3e-16), True),          # sum 9e-16
    ((4e-16, 4e-16, 4e-16), False),         # sum 1.2e-15
    ((9.9e-16, 0.0, 0.0), True),
    ((1.01e-15, 0.0, 0.0), False),
    ((1 - 2.0**-52, -2.0, 3 + 2.0**-51), True),   # integer vectors, off by ulps
    ((1.0, 2.0, -7.0), True),
    ((0.5, 0.0, 0.0), False),
    ((np.nan, 0.0, 0.0), False),
])  # fmt: skip
def test_gamma_test_at_its_tolerance(q, gamma):
    """Σ_k |q_k − round(q_k)| < 1e-15: the module's test, so both pick the same rows."""
    assert GAMMA_TOL == 1e-15
    assert bool(is_gamma(q)) is gamma
    assert bandpath.is_gamma(q) == gamma


@pytest.mark.parametrize("q", [(3e-16, 3e-16, 3e-16), (4e-16, 4e-16, 4e-16),
                               (1 - 2.0**-52, 0.0, 0.0), (1e-15, 0.0, 0.0)])
def test_rows_at_the_gamma_boundary_run_with_splitting(backend, nacl, q):
    """The engine lists exactly the rows the module takes for Γ (else the module refuses),
    and on both sides of the boundary the frequencies are those of Γ approached along x."""
    d = [1.0, 0.0, 0.0]
    got = nacl.phonons([q], gamma_direction=d, eigenvectors=False).frequencies
    at_gamma = nacl.phonons([0.0, 0.0, 0.0], gamma_direction=d, eigenvectors=False).frequencies
    np.testing.assert_allclose(got[0, 3:], at_gamma[0, 3:], rtol=0, atol=1e-8)
    assert at_gamma[0, 5] - at_gamma[0, 4] > 2.0  # LO above TO


@pytest.mark.parametrize("direction", [(1, 0, 0), (2, 0, 0), (-3, 0, 0), (1e200, 0, 0),
                                       (1e-200, 0, 0), (0.25, 0, 0)])
def test_any_length_of_direction_splits_alike(backend, nacl, direction):
    """Only the orientation counts: whole-number components (which the module's Γ test
    takes for no direction) and lengths whose square overflows or underflows included."""
    want = nacl.phonons([0, 0, 0], gamma_direction=[0.5, 0, 0], eigenvectors=False)
    got = nacl.phonons([0, 0, 0], gamma_direction=direction, eigenvectors=False)
    np.testing.assert_allclose(got.frequencies, want.frequencies, rtol=0, atol=1e-12)
    assert want.frequencies[0, 5] - want.frequencies[0, 4] > 2.0


def test_band_path_ends_exactly_on_its_points():
    """A segment ending at a Γ-equivalent point ends exactly there, so the engine's Γ test
    sees it and the row carries the direction back along the segment."""
    qa = np.array([0.1, 0.7, 1 / 3])
    qb = np.array([1.0, 1.0, 1.0])
    runs = [[("A", qa), ("G'", qb)]]
    band = bandpath.sample_path(runs, np.diag([3.0, 4.0, 5.0]), n_points=37)
    assert np.array_equal(band.qpts[-1], qb) and np.array_equal(band.qpts[0], qa)
    assert is_gamma(band.qpts[-1])
    np.testing.assert_array_equal(band.gamma_directions[-1], qa - qb)


# --------------------------------------------------------------------------- meshes


@pytest.mark.parametrize("mesh,shift", [((4, 3, 5), (0, 0, 0)), ((6, 6, 6), (0.5, 0.5, 0.5)),
                                        ((1, 2, 7), (0, 0.5, 0)), ((1, 1, 1), (0, 0, 0))])
def test_pairing_covers_the_mesh_once(mesh, shift):
    """Kept points and their partners −q (mod 1) make up the whole mesh, each once."""
    qmesh = QMesh(mesh, shift)
    everything = qmesh.points(np.arange(qmesh.n_points))
    kept, weights = qmesh.reduced_points(np.arange(qmesh.n_points))
    assert weights.sum() == qmesh.n_points
    n, s = np.array(mesh), np.array(shift)

    def indices(q):  # q = (i + s)/n modulo 1 -> i modulo n
        return {tuple(i) for i in np.rint(q * n - s).astype(int) % n}

    kept_idx, partner_idx = indices(kept), indices(-kept[weights == 2])
    assert not kept_idx & partner_idx
    assert kept_idx | partner_idx == indices(everything)
    assert len(kept_idx) + len(partner_idx) == qmesh.n_points
    self_partners = kept[weights == 1]
    assert np.all(is_gamma(2 * self_partners))  # q ≡ −q only where 2q is a lattice vector
    if shift == (0, 0, 0):
        q, w = monkhorst_pack(mesh)
        np.testing.assert_array_equal(q, kept)
        np.testing.assert_allclose(w, weights / weights.sum(), rtol=1e-15)


# --------------------------------------------------------------------------- imports


def test_import_graph_has_no_cycle_and_no_upward_arrow():
    """Counting imports in functions and for type checking: the layers import only down."""
    res = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "import_graph.py")],
                         capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stdout
    assert "0 cycle(s)" in res.stdout and "0 upward arrow(s)" in res.stdout
    lines = [line.split() for line in res.stdout.splitlines()
             if " -> " in line and not line.startswith(" ")]
    edges = {(w[0], w[2]) for w in lines}
    # the model calls down into the engine and the properties; the engine, the
    # properties and the readers of phonopy's files never import up
    assert {("io.phonopy_params", "model.force_constants"),
            ("model.force_constants", "engine.phonons"),
            ("model.force_constants", "properties.thermal")} <= edges
    assert not {(a, b) for a, b in edges
                if a.startswith(("core.", "engine.", "sampling.", "properties."))
                and b.startswith(("model", "io", "cli", "distributed"))}


def test_former_module_paths_are_the_modules_themselves():
    """``quorvel.phonons`` and the other flat paths alias their new homes, so that a
    monkeypatch or an attribute set on either is seen by both."""
    import quorvel.phonons
    import quorvel.phonopy_io
    import quorvel.thermal

    import quorvel.engine.phonons
    import quorvel.io.phonopy_params

    assert quorvel.phonons is quorvel.engine.phonons
    assert quorvel.phonopy_io is quorvel.io.phonopy_params
    assert quorvel.thermal.thermal_properties.__module__ == "quorvel.properties.thermal"
    assert quorvel.model.ForceConstants is quorvel.ForceConstants
    from quorvel._former_paths import FORMER_PATHS

    for former, home in FORMER_PATHS.items():
        module = importlib.import_module(f"quorvel.{former}")
        assert module is importlib.import_module(f"quorvel.{home}")
        # the home keeps its own name and spec (reload, pickling by name)
        assert module.__name__ == module.__spec__.name == f"quorvel.{home}"
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("quorvel.no_such_module")


def test_command_line_parser_needs_no_numpy():
    """``quorvel --help`` and ``import quorvel`` load neither NumPy nor SciPy."""
    code = ("import sys, quorvel, quorvel.cli; quorvel.cli.build_parser(); "
            "heavy = sorted(m for m in sys.modules if m.split('.')[0] in "
            "('numpy', 'scipy', 'yaml', 'spglib', 'seekpath', 'matplotlib', 'dask', 'tqdm')); "
            "print(heavy)")
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "[]"


def test_lazy_package_names():
    assert quorvel.ForceConstants.__module__ == "quorvel.model.force_constants"
    assert quorvel.units.unit_name("thz") == "THz"
    assert {"ForceConstants", "load", "Crystal"} <= set(dir(quorvel))
    with pytest.raises(AttributeError, match="no attribute 'nothing'"):
        quorvel.nothing  # noqa: B018


def test_species_are_symbol_and_mass():
    """One rule for spglib (velocity symmetry) and seekpath (band paths)."""
    c = quorvel.Crystal(np.eye(3) * 4, [[0, 0, 0], [0.5, 0.5, 0.5], [0.5, 0, 0], [0, 0.5, 0]],
                        [22.99, 35.45, 22.99, 23.5], ["Na", "Cl", "Na", "Na"])
    np.testing.assert_array_equal(c.species_numbers, [1, 2, 1, 3])


def test_progress_chunks_grow_from_the_first_and_fill_one_result(nacl, monkeypatch):
    """The one chunk loop: a small first call, later ones sized by time up to CHUNK_SIZE."""
    monkeypatch.setattr(quorvel.engine.phonons, "FIRST_CHUNK", 3)
    monkeypatch.setattr(quorvel.engine.phonons, "CHUNK_SIZE", 40)
    q = np.random.default_rng(5).random((200, 3)) * 3 - 1
    calls = []
    got = nacl.phonons(q, group_velocities=True, progress=lambda d, t: calls.append((d, t)))
    done = [d for d, _ in calls]
    steps = np.diff([0, *done])
    assert done[0] == 3 and done[-1] == 200 and {t for _, t in calls} == {200}
    assert steps.max() == 40 and np.all(steps[:-1] >= 3)
    whole = nacl.phonons(q, group_velocities=True)
    for name in ("frequencies", "eigenvectors", "group_velocities"):
        np.testing.assert_array_equal(getattr(got, name), getattr(whole, name))
