"""``quorvel displacements`` on the bundled examples, run in-process through main(argv)."""

from __future__ import annotations

import csv

import pytest

import quorvel
from quorvel import cli


def run(argv, capsys):
    code = cli.main(argv)
    out, err = capsys.readouterr()
    return code, out, err


@pytest.fixture(scope="module")
def nacl():
    return quorvel.load(quorvel.example_path("NaCl"))


def test_table_matches_the_library(nacl, tmp_path, capsys):
    """The CSV holds the library's numbers, with the cutoff read in --unit and the
    projection on --direction; without -o an aligned table goes to stdout."""
    path = tmp_path / "d.csv"
    code, _, err = run(["displacements", "--mesh", "4", "4", "4", "--temperatures", "0", "300",
                        "--unit", "meV", "--cutoff-frequency", "8", "--direction", "1 2 0",
                        "-o", str(path)], capsys)
    assert code == 0 and "wrote" in err
    ref = nacl.thermal_displacements((4, 4, 4), [0.0, 300.0], direction=[1, 2, 0],
                                     cutoff_frequency=8 / quorvel.units.FREQUENCY_UNITS["meV"])
    with open(path, newline="") as fh:
        rows = list(csv.DictReader(fh))
    assert [float(r["u_xx_A2"]) for r in rows] == ref.matrices[:, :, 0, 0].ravel().tolist()
    assert [float(r["u_direction_A2"]) for r in rows] == ref.mean_square.ravel().tolist()
    code, out, _ = run(["displacements", "--mesh", "4", "4", "4", "--temperatures", "300",
                        "-q"], capsys)
    lines = [ln for ln in out.splitlines() if not ln.startswith("#")]
    assert code == 0 and len(lines) == 2 and lines[1].split()[1] == "2Cl"


def test_cif_at_the_chosen_temperature(tmp_path, capsys):
    path = tmp_path / "si.cif"
    code, _, err = run(["displacements", "--example", "Si", "--mesh", "4", "4", "4",
                        "--tmax", "500", "--tstep", "100", "--cif-temperature", "300",
                        "-o", str(path)], capsys)
    assert code == 0 and "at 300 K" in err
    text = path.read_text()
    assert "_diffrn_ambient_temperature 300.0000" in text
    assert text.count("_atom_site_aniso_U_") == 6


@pytest.mark.parametrize("argv,message", [
    (["-o", "x.txt"], "must end in .csv, .json, .npz, .cif"),
    (["--cif-temperature", "300", "-o", "x.csv"], "goes with an --output ending in .cif"),
    (["--tmax", "100", "--cif-temperature", "150", "-o", "x.cif"], "not one of the"),
    (["--direction", "0 0 0"], "zero vector"),
    (["--direction", "1 1"], "three numbers"),
    (["--cutoff-frequency", "-1"], "must not be negative"),
    (["--shift", "0.3", "0", "0"], "whole or half step"),
    (["--temperatures", "-5"], "negative"),
])
def test_usage_errors(argv, message, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    code, out, err = run(["displacements", "--mesh", "2", "2", "2", *argv], capsys)
    assert code == 2 and message in err and "Traceback" not in err
    assert not any(tmp_path.iterdir())
