"""phonopy's result files written by the quorvel command (band.yaml, qpoints.yaml,
mesh.yaml, mesh.hdf5, total_dos.dat, projected_dos.dat, thermal_properties.yaml).

Each file is read back with quorvel's reader and compared with what the same
command writes as NPZ/JSON (the API's arrays), with relations the numbers must
satisfy (distances from the q-points and the cell, E = F + TS, weights summing to
the mesh), and, where phonopy is installed, with phonopy's own readers, its
plotting tools and its numbers on the shipped data.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import quorvel
from quorvel import cli
from quorvel.io import phonopy_results as results

NACL_PATH = "G X U | K G L"  # three runs' worth of labels, a break, Γ inside and at ends
NACL_LABELS = [["Γ", "X"], ["X", "U"], ["K", "Γ"], ["Γ", "L"]]


def run(*argv: str) -> None:
    assert cli.main([*argv, "-q"]) == 0


def crystal(name: str):
    return quorvel.load(quorvel.example_path(name)).crystal


@pytest.fixture(scope="module", params=["NaCl", "Si"])
def written(request, tmp_path_factory):
    """Every phonopy file and its NPZ/JSON twin from the same command, for one example."""
    name = request.param
    d = tmp_path_factory.mktemp(name)
    ex = ["--example", name]
    path = ["--path", NACL_PATH, "--points", "40"]
    q = ["--q", "0 0 0", "--q", "0.1 0.2 0.3", "--q", "1/2 0 1/2", "--gamma-direction", "1 0 0"]
    for out in ("band.yaml", "band.npz"):
        run("bands", *ex, *path, "--eigenvectors", "--velocities", "-o", str(d / out))
    for out in ("qpoints.yaml", "qpoints.npz"):
        run("qpoints", *ex, *q, "--eigenvectors", "--velocities", "-o", str(d / out))
    for out in ("mesh.yaml", "mesh.hdf5", "mesh.npz"):
        run("mesh", *ex, "--mesh", "6", "6", "6", "--eigenvectors", "--velocities",
            "-o", str(d / out))
    for out in ("total_dos.dat", "total_dos.npz"):
        run("dos", *ex, "--mesh", "8", "8", "8", "-o", str(d / out))
    for out in ("projected_dos.dat", "projected_dos.npz"):
        run("dos", *ex, "--mesh", "8", "8", "8", "--method", "tetrahedron", "--projected",
            "-o", str(d / out))
    for out in ("thermal_properties.yaml", "thermal.json"):
        run("thermal", *ex, "--mesh", "6", "6", "6", "--tstep", "50", "-o", str(d / out))
    return name, d


# --------------------------------------------------------------------------- round trips


def test_band_yaml_holds_the_path_and_the_computed_phonons(written):
    name, d = written
    got = results.read_band_yaml(d / "band.yaml")
    ref = dict(np.load(d / "band.npz"))
    cell = crystal(name).cell
    assert got["labels"] == NACL_LABELS
    assert got["segment_nqpoint"].sum() == len(ref["qpts"]) == len(got["qpts"])
    assert list(got["segment_nqpoint"]) == list(np.bincount(ref["segment"]))
    np.testing.assert_allclose(got["qpts"], ref["qpts"], atol=5e-8)
    np.testing.assert_allclose(got["frequencies"], ref["frequencies"], atol=6e-11)
    # phonopy's velocity unit is THz·Å = 100 m/s
    np.testing.assert_allclose(got["group_velocities"], ref["group_velocities"] / 100,
                               atol=6e-8)
    np.testing.assert_allclose(got["eigenvectors"], ref["eigenvectors"], atol=1e-14)
    # distance: Cartesian length without 2π, not advancing across the break
    steps = np.linalg.norm(np.diff(ref["qpts"], axis=0) @ np.linalg.inv(cell).T, axis=1)
    steps[np.diff(ref["segment"]) != 0] = 0.0
    np.testing.assert_allclose(got["distance"], np.r_[0.0, np.cumsum(steps)], atol=6e-8)
    np.testing.assert_allclose(got["reciprocal_lattice"] @ np.asarray(cell).T, np.eye(3),
                               atol=1e-7)
    model = crystal(name)
    assert got["symbols"] == list(model.symbols) and got["natom"] == len(model.symbols)
    np.testing.assert_allclose(got["masses"], model.masses, atol=1e-6)
    np.testing.assert_allclose(got["lattice"], model.cell, atol=1e-14)
    np.testing.assert_allclose(got["positions"], model.positions, atol=1e-14)


def test_band_yaml_of_nacl_keeps_the_lo_to_splitting_on_both_sides_of_gamma(tmp_path):
    out = tmp_path / "band.yaml"
    for extra in ([], ["--no-nac"]):
        run("bands", "--path", "K G L", "--points", "30", *extra, "-o", str(out))
        got = results.read_band_yaml(out)
        gamma = np.flatnonzero(np.all(np.abs(got["qpts"]) < 1e-9, axis=1))
        assert len(gamma) == 2  # the end of K-Γ and the start of Γ-L
        top = got["frequencies"][gamma, -1]
        if extra:
            np.testing.assert_allclose(top, got["frequencies"][gamma, 3], atol=1e-8)
        else:  # LO above TO at Γ approached from either side
            assert np.all(top - got["frequencies"][gamma, 3] > 2.0)


def test_qpoints_yaml_holds_the_given_points_and_their_phonons(written):
    name, d = written
    got = results.read_qpoints_yaml(d / "qpoints.yaml")
    ref = dict(np.load(d / "qpoints.npz"))
    np.testing.assert_allclose(got["qpts"], ref["qpts"], atol=5e-8)
    np.testing.assert_allclose(got["frequencies"], ref["frequencies"], atol=6e-11)
    np.testing.assert_allclose(got["group_velocities"], ref["group_velocities"] / 100,
                               atol=6e-8)
    np.testing.assert_allclose(got["eigenvectors"], ref["eigenvectors"], atol=1e-14)
    assert got["natom"] == len(crystal(name).symbols)


def test_mesh_yaml_and_hdf5_hold_the_irreducible_mesh(written):
    name, d = written
    yml = results.read_mesh_yaml(d / "mesh.yaml")
    h5 = results.read_mesh_hdf5(d / "mesh.hdf5")
    ref = dict(np.load(d / "mesh.npz"))
    model = quorvel.load(quorvel.example_path(name))
    for got in (yml, h5):
        assert list(got["mesh"]) == [6, 6, 6] and got["weights"].sum() == 216
        np.testing.assert_array_equal(got["weights"], ref["weights"])
        np.testing.assert_allclose(got["qpts"], ref["qpts"], atol=5e-8)
        np.testing.assert_allclose(got["frequencies"], ref["frequencies"], atol=6e-11)
        np.testing.assert_allclose(got["group_velocities"], ref["group_velocities"] / 100,
                                   atol=6e-8)
        np.testing.assert_allclose(got["eigenvectors"], ref["eigenvectors"], atol=1e-14)
    # independent of the run: the weighted points cover the mesh's 216 points once,
    # and the frequencies are the model's at those points (Γ unsplit, as phonopy's mesh)
    direct = model.phonons(h5["qpts"]).frequencies
    np.testing.assert_allclose(h5["frequencies"], direct, atol=1e-12)
    np.testing.assert_allclose(yml["distance_from_gamma"],
                               np.linalg.norm(h5["qpts"] @ np.linalg.inv(model.crystal.cell).T,
                                              axis=1), atol=6e-10)
    assert h5["frequency_unit"] == "THz"


def test_dos_dat_files_hold_the_computed_densities(written):
    _, d = written
    total = results.read_dos_dat(d / "total_dos.dat")
    ref = dict(np.load(d / "total_dos.npz"))
    assert total["comments"][0] == "Sigma = 0.100000"
    np.testing.assert_allclose(total["frequency"], ref["frequency"], atol=6e-11)
    np.testing.assert_allclose(total["dos"], ref["dos"], atol=6e-11)
    proj = results.read_dos_dat(d / "projected_dos.dat")
    ref = dict(np.load(d / "projected_dos.npz"))
    assert proj["comments"][0] == "Tetrahedron method"
    np.testing.assert_allclose(proj["projected_dos"], ref["projected_dos"], atol=6e-11)
    np.testing.assert_allclose(proj["dos"], ref["dos"], atol=1e-9)  # atoms add up to the total


def test_thermal_yaml_holds_the_computed_properties_in_phonopys_units(written):
    name, d = written
    got = results.read_thermal_yaml(d / "thermal_properties.yaml")
    ref = json.loads((d / "thermal.json").read_text())
    n_atoms = len(crystal(name).symbols)
    np.testing.assert_allclose(got["temperature"], ref["temperature_K"])
    for key, col in (("free_energy", "free_energy_kJ_per_mol"), ("entropy", "entropy_J_per_K_mol"),
                     ("heat_capacity", "heat_capacity_J_per_K_mol"),
                     ("energy", "internal_energy_kJ_per_mol")):
        np.testing.assert_allclose(got[key], ref[col], atol=6e-8)
    # E = F + TS (S in J/K/mol, energies in kJ/mol)
    np.testing.assert_allclose(got["energy"],
                               got["free_energy"] + got["temperature"] * got["entropy"] / 1000,
                               atol=1e-6)
    assert got["natom"] == n_atoms and got["num_modes"] == 216 * 3 * n_atoms
    assert got["num_integrated_modes"] == got["num_modes"] - 3
    assert got["exclude_gamma_acoustic"] is True
    assert got["unit"]["free_energy"] == "kJ/mol"
    assert got["zero_point_energy"] == pytest.approx(got["free_energy"][0], abs=1e-7)


def test_read_phonopy_result_tells_each_kind(written):
    _, d = written
    kinds = {"band.yaml": "band", "qpoints.yaml": "qpoints", "mesh.yaml": "mesh",
             "mesh.hdf5": "mesh", "total_dos.dat": "dos", "thermal_properties.yaml": "thermal"}
    for file, kind in kinds.items():
        assert results.read_phonopy_result(d / file)[0] == kind


def test_other_units_are_written_and_named(tmp_path):
    out = tmp_path / "band.yaml"
    run("bands", "--path", "G X", "--points", "5", "--unit", "cm-1", "--velocities",
        "-o", str(out))
    run("bands", "--path", "G X", "--points", "5", "--velocities", "-o", str(tmp_path / "b.npz"))
    got = results.read_band_yaml(out)
    ref = dict(np.load(tmp_path / "b.npz"))
    cm_per_thz = 33.35640952
    assert "frequencies in cm-1" in out.read_text(encoding="utf-8").splitlines()[0]
    np.testing.assert_allclose(got["frequencies"], ref["frequencies"] * cm_per_thz, atol=1e-6)
    np.testing.assert_allclose(got["group_velocities"],
                               ref["group_velocities"] / 100 * cm_per_thz, atol=1e-5)


@pytest.mark.parametrize("argv, message", [
    (["bands", "--eigenvectors"], "--eigenvectors goes with --output"),
    (["bands", "--velocities", "-o", "{d}/b.csv"], "--velocities goes with --output"),
    (["bands", "-o", "{d}/band.dat"], "must end in"),
    (["dos", "-o", "{d}/projected_dos.dat"], "needs --projected"),
    (["mesh", "-o", "{d}/mesh.csv"], "must end in"),
    (["qpoints", "--q", "0 0 0", "-o", "{d}/q.hdf5"], "must end in"),
])
def test_wrong_outputs_are_refused_before_any_work(argv, message, tmp_path, capsys):
    argv = [a.format(d=tmp_path) for a in argv]
    assert cli.main(argv) == 2
    assert message in capsys.readouterr().err
    assert not any(tmp_path.iterdir())


def test_writers_and_reader_refuse_what_does_not_fit(tmp_path):
    from quorvel.properties import phonopy_formats as pf

    c = crystal("Si")
    with pytest.raises(ValueError, match="whole numbers"):
        pf.write_mesh_yaml(tmp_path / "m.yaml", (2, 2, 2), np.zeros((1, 3)), [0.5], c,
                           np.zeros((1, 6)))
    with pytest.raises(ValueError, match="shape"):
        pf.write_qpoints_yaml(tmp_path / "q.yaml", np.zeros((1, 3)), c, np.zeros((1, 5)))
    assert not any(tmp_path.iterdir())
    (tmp_path / "x.yaml").write_text("a: 1\n")
    with pytest.raises(results.ResultFileError, match="none of phonopy's"):
        results.read_phonopy_result(tmp_path / "x.yaml")


@pytest.mark.parametrize("command", [["bands", "--points", "8", "-o", "band.yaml"],
                                     ["mesh", "--mesh", "2", "2", "2", "-o", "mesh.yaml"]])
def test_a_write_that_fails_midway_leaves_the_old_file(command, tmp_path, monkeypatch):
    from quorvel.properties import phonopy_formats as pf

    target = tmp_path / command[-1]
    target.write_text("old\n")
    written = []

    def failing(*args):  # the second q-point's entry, once the header and one entry are out
        if written:
            raise OSError(28, "No space left on device")
        written.append(1)
        return real(*args)

    real = pf._mode_lines
    monkeypatch.setattr(pf, "_mode_lines", failing)
    assert cli.main([*command[:-1], str(target), "-q"]) == 1
    assert target.read_text() == "old\n"
    assert [p.name for p in tmp_path.iterdir()] == [target.name]


# --------------------------------------------------------------------------- phonopy itself


def _phonopy_tool(name: str) -> str:
    pytest.importorskip("phonopy")
    tool = shutil.which(name) or shutil.which(name, path=str(Path(sys.executable).parent))
    if tool is None:
        pytest.skip(f"{name} not installed")
    return tool


@pytest.mark.parametrize("tool, args", [
    ("phonopy-bandplot", ["band.yaml", "-o", "out.pdf"]),
    ("phonopy-bandplot", ["band.yaml", "--dos", "total_dos.dat", "-o", "out.png"]),
    ("phonopy-pdosplot", ["-i", "1, 2", "projected_dos.dat", "-o", "out.pdf"]),
    ("phonopy-propplot", ["--cv", "thermal_properties.yaml", "-o", "out.pdf"]),
    ("phonopy-propplot", ["--fe", "thermal_properties.yaml", "-o", "out.png"]),
])
def test_phonopys_tools_plot_the_files(tool, args, written, tmp_path):
    exe = _phonopy_tool(tool)
    _, d = written
    for file in ("band.yaml", "total_dos.dat", "projected_dos.dat", "thermal_properties.yaml"):
        shutil.copy(d / file, tmp_path / file)
    env = {**os.environ, "MPLBACKEND": "Agg"}
    done = subprocess.run([exe, *args], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = tmp_path / args[-1]
    assert out.exists() and out.stat().st_size > 1000


def test_phonopys_readers_take_the_files(written):
    pytest.importorskip("phonopy")
    from phonopy.file_IO import read_thermal_properties_yaml

    _, d = written
    t, cv, s, fe, n_modes, n_integrated = read_thermal_properties_yaml(
        [str(d / "thermal_properties.yaml")])
    ours = results.read_thermal_yaml(d / "thermal_properties.yaml")
    np.testing.assert_array_equal(t, ours["temperature"])
    np.testing.assert_array_equal(cv[:, 0], ours["heat_capacity"])
    np.testing.assert_array_equal(fe[:, 0], ours["free_energy"])
    assert n_integrated == [ours["num_integrated_modes"]]
    bandplot = pytest.importorskip("phonopy.cui.phonopy_bandplot_script")
    if not hasattr(bandplot, "_read_band_yaml"):
        pytest.skip("this phonopy's bandplot has no band.yaml reader of that name")
    distances, freqs, qpts, segments, labels = bandplot._read_band_yaml(str(d / "band.yaml"))
    ours = results.read_band_yaml(d / "band.yaml")
    np.testing.assert_array_equal(freqs, ours["frequencies"])
    np.testing.assert_array_equal(segments, ours["segment_nqpoint"])
    assert labels == NACL_LABELS


def _phonopy(name: str):
    phonopy = pytest.importorskip("phonopy")
    return phonopy.load(str(quorvel.example_path(name)))


@pytest.mark.parametrize("name", ["Si", "NaCl"])
def test_band_yaml_agrees_with_phonopys(name, tmp_path):
    """Same path, same layout, same numbers: phonopy's band.yaml against ours (NaCl with
    the LO-TO splitting at each Γ, approached along its segment by both)."""
    ph = _phonopy(name)
    ours_file = tmp_path / "band.yaml"
    run("bands", "--example", name, "--path", "G X U | K G L", "--points", "40", "--velocities",
        "--eigenvectors", "-o", str(ours_file))
    run("bands", "--example", name, "--path", "G X U | K G L", "--points", "40",
        "-o", str(tmp_path / "band.npz"))
    ours = results.read_band_yaml(ours_file)
    bounds = np.cumsum(np.r_[0, ours["segment_nqpoint"]])
    exact = np.load(tmp_path / "band.npz")["qpts"]  # the file's q-points are rounded to 1e-7
    paths = [exact[a:b] for a, b in zip(bounds[:-1], bounds[1:])]
    ph.run_band_structure(paths, path_connections=[True, False, True, False],
                          labels=["G", "X", "U", "K", "G", "L"], with_group_velocities=True,
                          with_eigenvectors=True)
    ph.write_yaml_band_structure(filename=str(tmp_path / "phonopy_band.yaml"))
    theirs = results.read_band_yaml(tmp_path / "phonopy_band.yaml")
    factor = 15.633304228935259 / 15.633302300230191  # quorvel's THz factor / phonopy's
    np.testing.assert_allclose(ours["distance"], theirs["distance"], atol=2e-7)
    # the acoustic modes at Γ are rounding noise of either sum (a few 1e-7 THz)
    np.testing.assert_allclose(ours["frequencies"], theirs["frequencies"] * factor, atol=1e-6)
    # THz·Å; with the dipole term the two programs' Ewald sums differ by a few parts in 10⁶
    np.testing.assert_allclose(ours["group_velocities"], theirs["group_velocities"] * factor,
                               atol=2e-6 if name == "Si" else 1e-4)
    # the same modes where they are not degenerate: |<e_phonopy|e_quorvel>| = 1
    overlap = np.abs(np.einsum("qmjc,qmjc->qm", theirs["eigenvectors"].conj(),
                               ours["eigenvectors"]))
    np.testing.assert_allclose(overlap[_alone(ours["frequencies"])], 1.0, atol=1e-9)
    # line for line the same layout once the numbers are masked (labels: Γ against G)
    def layout(text: str) -> list[str]:
        return [re.sub(r" *-?\d+(\.\d+)?", " N", line) for line in text.splitlines()
                if not line.startswith("#") and "'" not in line]

    assert layout(ours_file.read_text(encoding="utf-8")) == layout(
        (tmp_path / "phonopy_band.yaml").read_text())


def test_thermal_yaml_agrees_with_phonopys_on_the_shipped_data(tmp_path):
    """Units and normalisation: phonopy's thermal properties on the same mesh."""
    for name in ("NaCl", "Si"):
        ph = _phonopy(name)
        ph.run_mesh([8, 8, 8], is_gamma_center=True)
        ph.run_thermal_properties(t_min=0, t_max=600, t_step=50, exclude_gamma_acoustic=True)
        ph.write_yaml_thermal_properties(filename=str(tmp_path / "phonopy.yaml"))
        run("thermal", "--example", name, "--mesh", "8", "8", "8", "--tmax", "600",
            "--tstep", "50", "-o", str(tmp_path / "ours.yaml"))
        ours = results.read_thermal_yaml(tmp_path / "ours.yaml")
        theirs = results.read_thermal_yaml(tmp_path / "phonopy.yaml")
        for key in ("free_energy", "entropy", "heat_capacity", "energy"):
            # CODATA 2018 against phonopy's older constants: a few parts in 10⁶
            np.testing.assert_allclose(ours[key], theirs[key], rtol=0,
                                       atol=1e-5 * np.abs(theirs[key]).max())
        for key in ("natom", "num_modes", "num_integrated_modes", "exclude_gamma_acoustic"):
            assert ours[key] == theirs[key]


def test_mesh_hdf5_agrees_with_phonopys(tmp_path):
    """The same mesh (half-step shift, no point-group reduction): phonopy's mesh.hdf5 against
    ours, point by point, eigenvectors in phonopy's column layout."""
    ph = _phonopy("Si")
    ph.run_mesh([4, 4, 4], is_gamma_center=False, with_eigenvectors=True,
                is_mesh_symmetry=False)
    ph.mesh.write_hdf5(filename=str(tmp_path / "phonopy.hdf5"))
    run("mesh", "--example", "Si", "--mesh", "4", "4", "4", "--shift", "0.5", "0.5", "0.5",
        "--no-symmetry", "--eigenvectors", "-o", str(tmp_path / "ours.hdf5"))
    ours = results.read_mesh_hdf5(tmp_path / "ours.hdf5")
    theirs = results.read_mesh_hdf5(tmp_path / "phonopy.hdf5")
    assert ours["weights"].sum() == theirs["weights"].sum() == 64
    row = {tuple(np.round(q % 1.0, 6) % 1.0): i for i, q in enumerate(theirs["qpts"])}
    factor = 15.633304228935259 / 15.633302300230191
    positions = crystal("Si").positions
    for q, w, f, e in zip(ours["qpts"], ours["weights"], ours["frequencies"],
                          ours["eigenvectors"]):
        same, opposite = (row[tuple(np.round(x % 1.0, 6) % 1.0)] for x in (q, -q))
        assert len({same, opposite}) == w  # each point of the mesh counted once
        np.testing.assert_allclose(f, theirs["frequencies"][same] * factor, atol=1e-8)
        # phonopy may list q + G for our q: e_j(q + G) = exp(-2πi G·τ_j) e_j(q)
        g = np.round(theirs["qpts"][same] - q)
        back = np.exp(2j * np.pi * (positions @ g))[None, :, None]
        overlap = np.abs(np.einsum("mjc,mjc->m", (theirs["eigenvectors"][same] * back).conj(),
                                   e))
        np.testing.assert_allclose(overlap[_alone(f)], 1.0, atol=1e-9)


def _alone(f: np.ndarray) -> np.ndarray:
    """Modes of positive frequency at least 1e-3 THz from their neighbours (...,  3N)."""
    gap = np.diff(f, axis=-1) > 1e-3
    alone = f > 0.1
    alone[..., 1:] &= gap
    alone[..., :-1] &= gap
    return alone
