"""Thermal properties: phonopy's numbers on the bundled crystals, thermodynamic
identities, the cut-off rules, the irreducible mesh, the cluster reduction and
the command line."""

from __future__ import annotations

import csv
import json
import math
import pathlib

import numpy as np
import pytest
from scipy import constants as sc

import quorvel
from quorvel.cli import main
from quorvel.core.units import THZ_PER_SQRT_EV_ANGSTROM2_AMU
from quorvel.properties import thermal
from quorvel.sampling.mesh import QMesh
from quorvel.sampling.mesh_symmetry import irreducible_mesh

REF = np.load(pathlib.Path(__file__).parents[1] / "thermal_reference.npz")
#: phonopy's THz are larger than quorvel's by this factor (its older constants).
TO_PHONOPY_THZ = float(REF["thz_factor"]) / THZ_PER_SQRT_EV_ANGSTROM2_AMU
CASES = ["nacl_nac", "nacl_nonac", "si", "si_mp"]


@pytest.fixture(scope="module")
def models():
    return {name: quorvel.load(quorvel.example_path(name)) for name in ("NaCl", "Si")}


def _model(models, case):
    return models["NaCl" if case.startswith("nacl") else "Si"]


def _close(a, b, rtol):
    """Agreement relative to the largest magnitude of the reference (F crosses zero)."""
    a, b = np.asarray(a), np.asarray(b)
    assert np.max(np.abs(a - b)) <= rtol * np.max(np.abs(b)), np.max(np.abs(a - b))


@pytest.mark.parametrize("case", CASES)
def test_agrees_with_phonopy(models, case):
    """Same mesh and constants: the whole pipeline to 1e-6, and the sums themselves,
    fed the same frequencies in phonopy's THz, to rounding."""
    m = _model(models, case)
    mesh, shift = tuple(REF[f"tp_{case}_mesh"]), tuple(REF[f"tp_{case}_shift"])
    t = REF[f"tp_{case}_temperatures"]
    dipole = bool(REF[f"tp_{case}_nac"])
    ref = {k: REF[f"tp_{case}_{k}"] for k in ("free_energy", "entropy", "heat_capacity")}
    ref["internal_energy"] = ref["free_energy"] + t * ref["entropy"] / 1000.0
    r = m.thermal_properties(mesh, t, shift=shift, dipole=dipole,
                             constants=thermal.PHONOPY_CONSTANTS)
    for key, value in ref.items():
        _close(getattr(r, key), value, 1e-6)
    assert r.zero_point_energy == pytest.approx(float(REF[f"tp_{case}_zero_point_energy"]),
                                                rel=1e-6)

    freqs, weights, gamma, _ = thermal.mesh_frequencies(m, QMesh(mesh, shift), dipole=dipole)
    exact = thermal.finish(thermal.thermal_sums(freqs * TO_PHONOPY_THZ, weights, t,
                                                gamma_row=gamma,
                                                constants=thermal.PHONOPY_CONSTANTS),
                           constants=thermal.PHONOPY_CONSTANTS)
    tol = 1e-6 if dipole else 1e-10  # phonopy's dipole sum is not quorvel's Ewald sum
    for key, value in ref.items():
        _close(getattr(exact, key), value, tol)


def test_codata_differs_from_phonopy_by_its_constants(models):
    """With quorvel's CODATA 2018 constants the results move by a few parts in 10^6."""
    m = models["Si"]
    t = REF["tp_si_temperatures"]
    r = m.thermal_properties((12, 12, 12), t)
    rel = np.abs(r.heat_capacity[1:] / REF["tp_si_heat_capacity"][1:] - 1)
    assert 1e-7 < rel.max() < 1e-5


def _einstein(nu_thz, t):
    """Per mode, in eV and eV/K: F, E, S, C_V of one oscillator (textbook forms)."""
    h_nu = sc.h * nu_thz * 1e12 / sc.e
    kt = sc.k * t / sc.e
    x = h_nu / kt
    f = h_nu / 2 + kt * np.log1p(-np.exp(-x))
    e = h_nu / 2 + h_nu / np.expm1(x)
    s = sc.k / sc.e * (x / np.expm1(x) - np.log1p(-np.exp(-x)))
    cv = sc.k / sc.e * x**2 * np.exp(x) / np.expm1(x) ** 2
    return f, e, s, cv


def test_einstein_solid_and_identities():
    """Modes of one frequency: the textbook oscillator; and F = E − TS, S = −dF/dT,
    C_V = dE/dT, the classical limit 3R per atom, for a spread of frequencies."""
    t = np.array([0.0, 5.0, 50.0, 300.0, 3000.0])
    s = thermal.thermal_sums(np.full((4, 6), 5.0), None, t)
    r = thermal.finish(s)
    mol = sc.e * sc.N_A
    f, e, ent, cv = _einstein(5.0, t[1:])
    np.testing.assert_allclose(r.free_energy[1:], 6 * f * mol / 1000, rtol=1e-12)
    np.testing.assert_allclose(r.internal_energy[1:], 6 * e * mol / 1000, rtol=1e-12)
    np.testing.assert_allclose(r.entropy[1:], 6 * ent * mol, rtol=1e-11)
    np.testing.assert_allclose(r.heat_capacity[1:], 6 * cv * mol, rtol=1e-11)
    assert r.free_energy[0] == r.internal_energy[0] == pytest.approx(r.zero_point_energy)
    assert r.entropy[0] == r.heat_capacity[0] == 0.0

    rng = np.random.default_rng(3)
    freqs = rng.uniform(0.5, 12.0, size=(50, 6))
    temps = np.linspace(20.0, 800.0, 40)
    dt = 1e-3
    props = [thermal.finish(thermal.thermal_sums(freqs, None, temps + d)) for d in (-dt, 0, dt)]
    lo, mid, hi = props
    np.testing.assert_allclose(mid.free_energy, mid.internal_energy - temps * mid.entropy / 1000,
                               rtol=1e-11, atol=1e-12)
    np.testing.assert_allclose(-(hi.free_energy - lo.free_energy) / (2 * dt) * 1000,
                               mid.entropy, rtol=1e-6)
    np.testing.assert_allclose((hi.internal_energy - lo.internal_energy) / (2 * dt) * 1000,
                               mid.heat_capacity, rtol=1e-6)
    hot = thermal.finish(thermal.thermal_sums(freqs, None, [1e6]))
    assert hot.heat_capacity[0] == pytest.approx(6 * sc.R, rel=1e-6)


def test_cutoff_imaginary_modes_and_gamma():
    """Modes at or below the cutoff (and imaginary ones) are left out of everything
    but the positive-mode zero-point energy; Γ's three smallest |ν| go when asked."""
    f = np.array([[-1e-7, 2e-8, 3e-7, 4.0, 5.0, 6.0], [-0.5, 1.0, 2.0, 3.0, 4.0, 5.0]])
    t = [0.0, 100.0, 500.0]
    keep = thermal.thermal_sums(f, [1.0, 2.0], t)
    drop = thermal.thermal_sums(f, [1.0, 2.0], t, gamma_row=0)
    # The near-zero acoustic modes add k T ln(hν/kT)-sized terms to F when they count.
    assert abs(keep.free_energy[2] - drop.free_energy[2]) > 1e-3
    # Without them (and without the imaginary mode of row 1) the sums are those of
    # the remaining modes alone.
    gamma_rest = thermal.thermal_sums(f[:1, 3:], [1.0], t)
    other_rest = thermal.thermal_sums(f[1:, 1:], [2.0], t)
    for name in ("free_energy", "internal_energy", "entropy", "heat_capacity"):
        np.testing.assert_allclose(getattr(drop, name),
                                   getattr(gamma_rest, name) + getattr(other_rest, name),
                                   rtol=1e-14)
    assert drop.integrated_modes == 3 + 2 * 5
    assert keep.integrated_modes == 5 + 2 * 5  # the positive 2e-8 and 3e-7 THz count
    with pytest.warns(RuntimeWarning, match="acoustic sum rule"):
        thermal.thermal_sums(f + [[0.5, 0, 0, 0, 0, 0], [0] * 6], None, t, gamma_row=0)
    cut = thermal.thermal_sums(f, [1.0, 2.0], t, cutoff_frequency=2.5)
    assert cut.integrated_modes == 3 + 2 * 3
    assert cut.zero_point == pytest.approx(keep.zero_point)  # positive modes, as phonopy


def test_symmetry_reduction_matches_pairing(models):
    """One point per star (weighted) gives the sums over q/−q pairs, Γ-centred and
    shifted; and each star's members have its representative's frequencies."""
    for m in models.values():
        for mesh, shift in (((9, 9, 9), (0, 0, 0)), ((6, 6, 8), (0.5, 0.5, 0.5)),
                            ((4, 5, 6), (0, 0.5, 0))):
            a = m.thermal_properties(mesh, [0.0, 50.0, 300.0], shift=shift)
            b = m.thermal_properties(mesh, [0.0, 50.0, 300.0], shift=shift, symmetry=False)
            for name in ("free_energy", "internal_energy", "entropy", "heat_capacity"):
                _close(getattr(a, name), getattr(b, name), 1e-11)
            assert a.n_integrated_modes == b.n_integrated_modes
    m = models["NaCl"]
    points, counts, star = irreducible_mesh(m.crystal, (6, 6, 9))
    qm = QMesh((6, 6, 9))
    assert counts.sum() == qm.n_points and np.all(star[points] == np.arange(len(points)))
    f = m.phonons(qm.points(np.arange(qm.n_points)), eigenvectors=False).frequencies
    np.testing.assert_allclose(f, f[points][star], rtol=0, atol=1e-10)


def test_threads_and_blocks_do_not_change_the_sums(monkeypatch):
    rng = np.random.default_rng(1)
    f = rng.uniform(0.1, 10.0, size=(300, 12))
    t = np.linspace(0, 1000, 101)
    one = thermal.thermal_sums(f, None, t, threads=1)
    monkeypatch.setattr(thermal, "_BLOCK", 1000)
    monkeypatch.setattr(thermal, "_MIN_TASK", 1000)
    many = thermal.thermal_sums(f, None, t, threads=7)
    for name in ("free_energy", "internal_energy", "entropy", "heat_capacity"):
        np.testing.assert_allclose(getattr(many, name), getattr(one, name), rtol=1e-13)


def test_dask_equals_in_memory(models):
    pytest.importorskip("dask")
    from quorvel.distributed import thermal_dask

    m = models["NaCl"]
    t = [0.0, 10.0, 300.0, 1000.0]
    for qmesh in (QMesh((7, 7, 7)), QMesh((6, 6, 6), (0.5, 0.5, 0.5))):
        a = thermal_dask(m, qmesh, t, chunk_size=53, threads_per_worker=1)
        b = thermal.thermal_properties(m, qmesh, t, symmetry=False)
        for name in ("free_energy", "internal_energy", "entropy", "heat_capacity"):
            _close(getattr(a, name), getattr(b, name), 1e-13)
        assert (a.zero_point_energy, a.n_modes, a.n_integrated_modes) == pytest.approx(
            (b.zero_point_energy, b.n_modes, b.n_integrated_modes), rel=1e-13)


@pytest.mark.parametrize("kwargs, error", [
    ({"temperatures": [-1.0]}, ValueError),
    ({"temperatures": [math.nan]}, ValueError),
    ({"temperatures": [[1.0, 2.0]]}, ValueError),
    ({"cutoff_frequency": -0.1}, ValueError),
    ({"cutoff_frequency": "low"}, TypeError),
    ({"exclude_gamma_acoustic": "yes"}, ValueError),
    ({"symmetry": 1}, ValueError),
    ({"shift": (0.25, 0, 0)}, ValueError),
    ({"constants": 1.0}, TypeError),
])
def test_bad_arguments(models, kwargs, error):
    with pytest.raises(error):
        thermal.thermal_properties(models["Si"], (4, 4, 4), **kwargs)


def test_bad_meshes(models):
    for mesh in ((0, 4, 4), (4, 4), (4.5, 4, 4)):
        with pytest.raises(ValueError, match="mesh"):
            models["Si"].thermal_properties(mesh)
    with pytest.raises(ValueError, match="tstep"):
        thermal.temperature_range(0, 100, 0)


def test_formula_units():
    assert thermal.formula_units(["Na", "Cl"]) == 1
    assert thermal.formula_units(["Si", "Si"]) == 2
    assert thermal.formula_units(["Fe"] * 4 + ["O"] * 6) == 2


def test_cli_table_formats_and_plot(tmp_path, models, capsys):
    args = ["thermal", "-q", "--example", "Si", "--mesh", "6", "6", "6", "--tmax", "300",
            "--tstep", "50"]
    assert main([*args, "-o", str(tmp_path / "t.csv")]) == 0
    rows = list(csv.reader(open(tmp_path / "t.csv")))
    assert rows[0] == ["temperature_K", "free_energy_kJ_per_mol", "internal_energy_kJ_per_mol",
                       "entropy_J_per_K_mol", "heat_capacity_J_per_K_mol"]
    table = np.array(rows[1:], dtype=float)
    r = models["Si"].thermal_properties((6, 6, 6), np.arange(0, 301, 50.0))
    np.testing.assert_allclose(table, np.column_stack(
        [r.temperatures, r.free_energy, r.internal_energy, r.entropy, r.heat_capacity]),
        rtol=1e-13, atol=1e-13)
    assert main([*args, "-o", str(tmp_path / "t.json")]) == 0
    doc = json.load(open(tmp_path / "t.json"))
    assert doc["kind"] == "thermal" and doc["formula_units"] == 2
    assert main([*args, "-o", str(tmp_path / "t.npz"), "--plot", str(tmp_path / "t.png")]) == 0
    np.testing.assert_allclose(np.load(tmp_path / "t.npz")["heat_capacity_J_per_K_mol"],
                               r.heat_capacity, rtol=1e-13)
    assert (tmp_path / "t.png").stat().st_size > 10_000
    capsys.readouterr()
    assert main(args) == 0
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 2 + 7 and "zero-point energy" in out[0]


@pytest.mark.parametrize("extra, message", [
    (["--shift", "0.3", "0", "0"], "half step"),
    (["--tmin", "500", "--tmax", "100"], "tmax"),
    (["--tmin", "-5"], "negative"),
    (["--cutoff-frequency", "-1"], "negative"),
    (["--no-velocity-symmetry"], "unrecognized"),
])
def test_cli_errors(extra, message, capsys):
    assert main(["thermal", "-q", "--mesh", "4", "4", "4", *extra]) == 2
    assert message in capsys.readouterr().err
