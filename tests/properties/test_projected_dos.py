"""Projected densities of states: they add up to the total, equivalent atoms get equal
shares, degenerate modes do not depend on the eigen-solver's basis; the command."""

from __future__ import annotations

import csv
import json

import numpy as np
import pytest

import quorvel
from quorvel.cli import main
from quorvel.properties import dos, projected


@pytest.fixture(scope="module")
def models():
    return {name: quorvel.load(quorvel.example_path(name)) for name in ("NaCl", "Si")}


def _gaussian(model, mesh, width=0.15):
    q, w = dos.monkhorst_pack(mesh)
    modes = model.phonons(q)
    edges = dos.frequency_bins(modes.frequencies, width, 300)
    proj = projected.mode_projections(modes.frequencies, modes.eigenvectors)
    total = dos.gaussian_dos(modes.frequencies, edges, width, w)
    return edges, total, projected.gaussian_projected_dos(modes.frequencies, edges, width,
                                                          proj, w)


@pytest.mark.parametrize("name", ["NaCl", "Si"])
def test_gaussian_projections_add_up(models, name):
    edges, total, pdos = _gaussian(models[name], (8, 8, 8))
    np.testing.assert_allclose(pdos.sum(axis=1), total, rtol=1e-12, atol=1e-14 * total.max())
    if name == "Si":  # the two atoms are equivalent
        np.testing.assert_allclose(pdos[:, 0], pdos[:, 1], rtol=0, atol=1e-12 * total.max())
    else:  # the heavier Cl dominates the acoustic branches, the lighter Na the optical top
        assert pdos[:30, 1].sum() > pdos[:30, 0].sum()
        assert pdos[-60:, 0].sum() > pdos[-60:, 1].sum()


def test_adaptive_widths_are_per_mode(models):
    """Per-mode widths go with their modes, as for the total."""
    m = models["NaCl"]
    q, w = dos.monkhorst_pack((6, 6, 6))
    modes = m.phonons(q, group_velocities=True)
    widths = dos.adaptive_widths(modes.group_velocities, dos.mesh_spacing(m.crystal.cell,
                                                                          (6, 6, 6)))
    edges = dos.frequency_bins(modes.frequencies, widths, 200)
    total = dos.gaussian_dos(modes.frequencies, edges, widths, w)
    proj = projected.atom_weights(modes.eigenvectors)
    pdos = projected.gaussian_projected_dos(modes.frequencies, edges, widths, proj, w,
                                            max_elements=5000)
    np.testing.assert_allclose(pdos.sum(axis=1), total, rtol=1e-11, atol=1e-13 * total.max())


def test_degenerate_sets_do_not_depend_on_the_basis(models):
    """Rotating the eigenvectors inside each degenerate set by a random unitary matrix
    changes the per-mode weights but not their averages."""
    m = models["Si"]
    q = np.array([[0.0, 0.0, 0.0], [0.5, 0.0, 0.5], [0.5, 0.5, 0.5], [0.1, 0.1, 0.1]])
    modes = m.phonons(q)
    f, e = modes.frequencies, modes.eigenvectors.copy()
    rng = np.random.default_rng(2)
    for k in range(len(q)):
        sets = np.split(np.arange(6), np.flatnonzero(np.diff(f[k]) > 1e-4) + 1)
        for s in sets:
            if len(s) > 1:
                z = rng.normal(size=(len(s), len(s))) + 1j * rng.normal(size=(len(s), len(s)))
                u, _ = np.linalg.qr(z)
                e[k, s] = np.einsum("ab,bjc->ajc", u.T, e[k, s])
    a = projected.mode_projections(f, modes.eigenvectors)
    b = projected.mode_projections(f, e)
    np.testing.assert_allclose(a, b, rtol=0, atol=1e-12)
    np.testing.assert_allclose(a.sum(axis=2), 1.0, rtol=1e-12)
    assert not np.allclose(projected.atom_weights(e), projected.atom_weights(modes.eigenvectors))


def test_by_element_and_names():
    pdos = np.arange(12.0).reshape(3, 4)
    names, per = projected.by_element(pdos, ["O", "Ti", "O", "Ti"])
    assert names == ["O", "Ti"]
    np.testing.assert_array_equal(per, pdos[:, [0, 1]] + pdos[:, [2, 3]])
    atoms, elements = projected.column_names(["Na", "Cl"], "meV")
    assert atoms == ["pdos_1Na_per_meV", "pdos_2Cl_per_meV"]
    assert elements == ["pdos_Na_per_meV", "pdos_Cl_per_meV"]
    with pytest.raises(ValueError, match="symbols"):
        projected.by_element(pdos, ["O"])
    with pytest.raises(ValueError, match="eigenvectors"):
        projected.atom_weights(np.ones((2, 6, 2)))


@pytest.mark.parametrize("method", ["gaussian", "tetrahedron"])
def test_cli_columns_add_up(tmp_path, method):
    out = tmp_path / "p.csv"
    assert main(["dos", "-q", "--mesh", "6", "6", "6", "--bins", "40", "--projected",
                 "--method", method, "-o", str(out), "--plot", str(tmp_path / "p.png")]) == 0
    rows = list(csv.reader(open(out)))
    assert rows[0] == ["frequency_THz", "dos_per_THz", "pdos_1Na_per_THz", "pdos_2Cl_per_THz",
                       "pdos_Na_per_THz", "pdos_Cl_per_THz"]
    t = np.array(rows[1:], dtype=float)
    np.testing.assert_allclose(t[:, 2] + t[:, 3], t[:, 1], rtol=1e-12, atol=1e-14)
    np.testing.assert_array_equal(t[:, 2:4], t[:, 4:6])
    assert (tmp_path / "p.png").stat().st_size > 10_000
    assert main(["dos", "-q", "--mesh", "6", "6", "6", "--bins", "40", "--projected",
                 "--method", method, "-o", str(tmp_path / "p.json")]) == 0
    doc = json.load(open(tmp_path / "p.json"))
    np.testing.assert_allclose(np.array(doc["projected_dos"]), t[:, 2:4], rtol=1e-14)
    assert doc["elements"] == ["Na", "Cl"]


def test_cli_text(capsys):
    assert main(["dos", "-q", "--example", "Si", "--mesh", "4", "4", "4", "--bins", "5",
                 "--projected"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert "pdos_1Si_per_THz" in lines[0] and "pdos_Si_per_THz" in lines[0]
    assert len(lines) == 6
