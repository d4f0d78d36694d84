"""``quorvel gruneisen`` on three phonopy files of Si at three volumes, and
``quorvel bands --connect``."""

from __future__ import annotations

import numpy as np
import pytest
import yaml

import quorvel
from quorvel import cli

STRAIN = 0.02
#: Force constants scaled by 1 − K·s at volume V(1 + s): γ = K/2 for every mode.
K = 3.0


@pytest.fixture(scope="module")
def si_files(tmp_path_factory):
    """Si at volumes V(1 − s), V, V(1 + s), force constants times 1 − K·s."""
    folder = tmp_path_factory.mktemp("gruneisen")
    doc = yaml.safe_load(quorvel.example_path("Si").read_text())
    files = []
    for name, s in (("minus", -STRAIN), ("mid", 0.0), ("plus", STRAIN)):
        d = yaml.safe_load(yaml.safe_dump(doc))
        a = (1 + s) ** (1 / 3)
        for cell in ("primitive_cell", "unit_cell", "supercell"):
            d[cell]["lattice"] = (np.asarray(d[cell]["lattice"]) * a).tolist()
        if "reciprocal_lattice" in d["primitive_cell"]:
            d["primitive_cell"]["reciprocal_lattice"] = (
                np.asarray(d["primitive_cell"]["reciprocal_lattice"]) / a).tolist()
        d["force_constants"]["elements"] = (
            np.asarray(d["force_constants"]["elements"]) * (1 - K * s)).tolist()
        path = folder / f"{name}.yaml"
        path.write_text(yaml.safe_dump(d))
        files.append(str(path))
    return files


def test_mesh_and_path_tables(si_files, tmp_path, capsys):
    out = tmp_path / "mesh.npz"
    assert cli.main(["gruneisen", *si_files, "--mesh", "6", "6", "6", "-o", str(out), "-q",
                     "--temperatures", "50", "300"]) == 0
    assert capsys.readouterr().err.count("heat-capacity weighted") == 2
    mesh = np.load(out)
    finite = np.isfinite(mesh["gamma"])
    assert (~finite).sum() == 3  # the acoustic modes at Γ
    np.testing.assert_allclose(mesh["gamma"][finite], K / 2, atol=1e-9)
    assert mesh["weights"].sum() == 216
    np.testing.assert_array_equal(mesh["temperatures"], [50.0, 300.0])
    np.testing.assert_allclose(mesh["average_gamma"], K / 2, atol=1e-9)
    np.testing.assert_allclose(mesh["volumes"], mesh["volumes"][1] * np.array(
        [1 - STRAIN, 1, 1 + STRAIN]), rtol=1e-12)

    csv_file = tmp_path / "path.csv"
    assert cli.main(["gruneisen", *si_files, "--path", "G X W", "--points", "30",
                     "--unit", "meV", "-o", str(csv_file), "-q"]) == 0
    table = np.genfromtxt(csv_file, delimiter=",", names=True, dtype=None, encoding="utf-8")
    assert len(table) >= 30
    assert "freq_6_meV" in table.dtype.names
    np.testing.assert_allclose(table["gamma_4"], K / 2, atol=1e-9)


def test_text_and_plot(si_files, tmp_path, capsys):
    assert cli.main(["gruneisen", *si_files, "--mesh", "2", "2", "2", "-q"]) == 0
    out = capsys.readouterr().out
    assert "mean γ over the mesh's modes: 1.500000" in out
    pytest.importorskip("matplotlib")
    plot = tmp_path / "g.png"
    assert cli.main(["gruneisen", *si_files, "--path", "--points", "40", "--plot", str(plot),
                     "-q"]) == 0
    assert plot.stat().st_size > 0


@pytest.mark.parametrize("argv, code, message", [
    (["--mesh", "2", "2", "2", "--path", "G X"], 2, "not allowed with"),
    ([], 2, "one of the arguments --mesh --path is required"),
    (["--path", "G X", "--temperatures", "300"], 2, "--temperatures needs --mesh"),
    (["--mesh", "2", "2", "2", "--cutoff-frequency", "-1"], 2, "must not be negative"),
])
def test_usage_errors(si_files, capsys, argv, code, message):
    assert cli.main(["gruneisen", *si_files, *argv]) == code
    err = capsys.readouterr().err
    assert message in err and "Traceback" not in err


def test_models_that_do_not_match(si_files, capsys):
    same = [si_files[1]] * 3
    assert cli.main(["gruneisen", *same, "--mesh", "2", "2", "2", "-q"]) == 1
    assert "same volume" in capsys.readouterr().err
    nacl = str(quorvel.example_path("NaCl"))
    assert cli.main(["gruneisen", nacl, *si_files[1:], "--mesh", "2", "2", "2", "-q"]) == 1
    assert "same atoms" in capsys.readouterr().err


def test_bands_connect_permutes_rows(tmp_path):
    """Default rows stay ascending; --connect gives the same values at each q-point in
    branch order, which differs somewhere (NaCl's bands cross)."""
    plain, connected = tmp_path / "plain.npz", tmp_path / "connected.npz"
    assert cli.main(["bands", "--points", "80", "-o", str(plain), "-q"]) == 0
    assert cli.main(["bands", "--points", "80", "--connect", "-o", str(connected), "-q"]) == 0
    f = np.load(plain)["frequencies"]
    g = np.load(connected)["frequencies"]
    assert (np.diff(f, axis=1) >= 0).all()
    np.testing.assert_allclose(np.sort(g, axis=1), f, atol=1e-6)
    assert (np.abs(g - f) > 0.1).any()
