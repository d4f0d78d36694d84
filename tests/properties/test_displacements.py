"""Thermal displacements: phonopy's numbers (stored, and live when phonopy is installed),
the formula in NumPy on the whole mesh, the symmetry of the sites, a polar rutile-type
oxide with the dipole correction, the files and the errors."""

from __future__ import annotations

import csv
import dataclasses
import json
import math
import pathlib
import re

import numpy as np
import pytest
from scipy import constants as sc

import quorvel
from quorvel.properties import displacements as disp
from quorvel.sampling.mesh import QMesh

TESTS = pathlib.Path(__file__).parents[1]
REF = np.load(TESTS / "displacement_reference.npz")
CASES = {  # name: model; the inputs are in the reference file
    "nacl_nac": "NaCl", "nacl_nonac": "NaCl", "si": "Si", "si_mp": "Si",
    "si_cutoff": "Si", "rutile_nac_odd": "rutile", "rutile_nac_even": "rutile",
    "rutile_nonac": "rutile",
}


@pytest.fixture(scope="module")
def models():
    import rutile_model

    out = {name: quorvel.load(quorvel.example_path(name)) for name in ("NaCl", "Si")}
    out["rutile"] = quorvel.ForceConstants.from_phonopy(rutile_model.phonopy_like())
    quartz = np.load(TESTS / "data_phonopy_files" / "quartz_born.npz")
    out["quartz"] = dataclasses.replace(quorvel.ForceConstants.from_phonopy(
        rutile_model.quartz_phonopy_like(quartz)), symmetrize_born=True)
    return out


def _inputs(case):
    def g(key):
        return REF[f"{case}_{key}"]

    return dict(mesh=tuple(int(n) for n in g("mesh")), temperatures=g("temperatures"),
                shift=tuple(float(s) for s in g("shift")), dipole=bool(g("nac")),
                cutoff_frequency=float(g("freq_min"))), g("direction")


def _close(a, b, rtol):
    """Agreement relative to the largest magnitude of the reference."""
    a, b = np.asarray(a), np.asarray(b)
    assert a.shape == b.shape
    err = np.max(np.abs(a - b)) / np.max(np.abs(b))
    assert err <= rtol, err


@pytest.mark.parametrize("symmetry", [True, False], ids=["stars", "whole-mesh"])
@pytest.mark.parametrize("case", list(CASES))
def test_agrees_with_phonopy(models, case, symmetry):
    """phonopy's matrices, U_cif, diagonals and projections with its constants, both
    ways over the mesh: to rounding without the dipole correction; with it to 3e-8
    (phonopy's dipole sums are not quorvel's Ewald sums; the rutile reference uses
    three times phonopy's default G cutoff). On rutile with an even mesh phonopy stops
    on its assertion that the matrices are real, so only its diagonals exist."""
    kw, direction = _inputs(case)
    m = models[CASES[case]]
    mesh, t = kw.pop("mesh"), kw.pop("temperatures")
    r = m.thermal_displacement_matrices(mesh, t, symmetry=symmetry,
                                        constants=disp.PHONOPY_CONSTANTS, **kw)
    rd = m.thermal_displacements(mesh, t, direction=direction, symmetry=symmetry,
                                 constants=disp.PHONOPY_CONSTANTS, **kw)
    tol = 3e-8 if kw["dipole"] else 1e-13
    assert bool(REF[f"{case}_assertion"]) == (case == "rutile_nac_even")
    if not REF[f"{case}_assertion"]:
        _close(r.matrices, REF[f"{case}_matrices"], tol)
        _close(r.cif, REF[f"{case}_cif"], tol)
    _close(r.mean_square.reshape(len(t), -1), REF[f"{case}_diagonal"], tol)
    _close(rd.mean_square, REF[f"{case}_projected"], tol)


def test_live_comparison_with_phonopy(models):
    """The same on a mesh not in the reference file, with phonopy run here."""
    phonopy = pytest.importorskip("phonopy")
    import warnings

    warnings.simplefilter("ignore")
    ph = phonopy.load(str(quorvel.example_path("NaCl")), is_nac=True)
    ph.run_mesh([5, 6, 7], is_gamma_center=True, is_mesh_symmetry=False,
                with_eigenvectors=True)
    t = [0.0, 77.0, 300.0]
    ref = ph.run_thermal_displacement_matrices(temperatures=t, freq_min=1.0,
                                               exclude_gamma_acoustic=True)
    r = models["NaCl"].thermal_displacement_matrices((5, 6, 7), t, cutoff_frequency=1.0,
                                                     constants=disp.PHONOPY_CONSTANTS)
    _close(r.matrices, ref.thermal_displacement_matrices, 3e-8)
    _close(r.cif, ref.thermal_displacement_matrices_cif, 3e-8)


def _numpy_reference(model, mesh, t, dipole=None):
    """The formula over every mesh point (no pairing, no symmetry), CODATA constants."""
    q = QMesh(mesh).points(np.arange(math.prod(mesh)))
    modes = model.phonons(q, dipole=dipole)
    f = modes.frequencies.copy()
    f[0, np.argsort(np.abs(f[0]))[:3]] = 0.0  # Γ's acoustic modes
    out = np.zeros((len(t), model.crystal.n_atoms, 3, 3))
    for k, temp in enumerate(t):
        for iq in range(len(q)):
            for mode in np.flatnonzero(f[iq] > 0):
                omega = 2 * np.pi * f[iq, mode] * 1e12
                n = 1 / np.expm1(sc.hbar * omega / (sc.k * temp)) if temp > 0 else 0.0
                e = modes.eigenvectors[iq, mode]  # (N, 3)
                out[k] += (sc.hbar * (n + 0.5) / omega
                           * np.real(e[:, :, None] * e[:, None, :].conj()))
    mass = model.crystal.masses * sc.atomic_mass
    return out / (len(q) * mass[None, :, None, None]) * 1e20


@pytest.mark.parametrize("name,mesh", [("NaCl", (4, 4, 4)), ("rutile", (3, 3, 2))])
def test_formula_on_the_whole_mesh(models, name, mesh):
    """CODATA constants, every mesh point computed: both ways to rounding."""
    t = np.array([0.0, 10.0, 300.0, 2000.0])
    ref = _numpy_reference(models[name], mesh, t)
    for symmetry in (True, False):
        _close(models[name].thermal_displacement_matrices(mesh, t, symmetry=symmetry).matrices,
               ref, 1e-12)


def test_high_temperature_limit(models):
    """Above the highest frequency, n + ½ → k_B T/(hν): U grows linearly in T, and
    U(2T)/U(T) → 2 with the first correction (hν/k_B T)²/12 of ⟨coth⟩."""
    r = models["Si"].thermal_displacement_matrices((6, 6, 6), [5000.0, 10000.0])
    ratio = r.equivalent[1] / r.equivalent[0]
    np.testing.assert_allclose(ratio, 2.0, rtol=2e-3)
    assert np.all(ratio < 2.0)


@pytest.mark.parametrize("shift", [(0, 0, 0), (0.5, 0.5, 0.5)])
@pytest.mark.parametrize("name,mesh", [("rutile", (6, 6, 4)), ("rutile", (5, 5, 3)),
                                       ("quartz", (4, 4, 3)), ("NaCl", (6, 6, 9))])
def test_stars_equal_the_whole_mesh(models, name, mesh, shift):
    """Low site symmetry (rutile's O on m.mm, off-diagonal xy; quartz's O on general
    positions under 3-fold screw axes, polar), shifted meshes and a mesh finer along
    one of the cubic axes (fewer rotations kept): the same sums."""
    m = models[name]
    t = [0.0, 300.0]
    stars = m.thermal_displacement_matrices(mesh, t, shift=shift)
    whole = m.thermal_displacement_matrices(mesh, t, shift=shift, symmetry=False)
    _close(stars.matrices, whole.matrices, 1e-12)


def test_site_symmetry(models):
    """On the whole mesh (no averaging): cubic sites isotropic; rutile's Ti (mmm) has
    U_xx = U_yy, U_xz = U_yz = 0 and U_xy changing sign between the two Ti atoms."""
    for name in ("NaCl", "Si"):
        u = models[name].thermal_displacement_matrices((6, 6, 6), [300.0],
                                                       symmetry=False).matrices[0]
        for j in range(2):
            np.testing.assert_allclose(u[j], np.eye(3) * u[j, 0, 0], atol=1e-14)
    u = models["rutile"].thermal_displacement_matrices((6, 6, 4), [300.0],
                                                       symmetry=False).matrices[0]
    np.testing.assert_allclose(u[:, 0, 0], u[:, 1, 1], rtol=1e-12)
    np.testing.assert_allclose(u[:, 0:2, 2], 0.0, atol=1e-15)
    assert abs(u[0, 0, 1]) > 1e-5
    np.testing.assert_allclose(u[1, 0, 1], -u[0, 0, 1], rtol=1e-12)


@pytest.mark.parametrize("mesh", [(8, 8, 8), (6, 6, 9), (4, 4, 4)])
def test_polar_rutile_with_the_dipole_correction(models, mesh):
    """Where phonopy 4.13 stops (even meshes): finite, symmetric, positive-definite
    matrices, which the correction changes."""
    m = models["rutile"]
    r = m.thermal_displacement_matrices(mesh, [0.0, 300.0, 1000.0])
    assert np.all(np.isfinite(r.matrices))
    np.testing.assert_array_equal(r.matrices, r.matrices.transpose(0, 1, 3, 2))
    assert np.linalg.eigvalsh(r.matrices).min() > 0
    off = m.thermal_displacement_matrices(mesh, [300.0], dipole=False)
    assert np.abs(off.matrices[0] - r.matrices[1]).max() > 1e-3 * np.abs(r.matrices[1]).max()


def test_threads_chunks_and_ewald_parameter_do_not_matter(models, monkeypatch):
    """The same bits on 1 or 3 threads (blocks of modes reduced in several threads);
    eigenvectors in chunks of one q-point or all at once; another Ewald parameter."""
    import rutile_model

    m = models["rutile"]
    t = [0.0, 300.0]
    monkeypatch.setattr(disp, "MODE_BLOCK", 7)
    ref = m.thermal_displacement_matrices((4, 4, 3), t, threads=1, symmetry=False).matrices
    np.testing.assert_array_equal(
        m.thermal_displacement_matrices((4, 4, 3), t, threads=3, symmetry=False).matrices, ref)
    monkeypatch.undo()
    monkeypatch.setattr(disp, "CHUNK_ELEMENTS", 1)
    _close(m.thermal_displacement_matrices((4, 4, 3), t).matrices, ref, 1e-13)
    monkeypatch.undo()
    other = quorvel.ForceConstants.from_phonopy(rutile_model.phonopy_like(), dipole_lambda=0.4)
    _close(other.thermal_displacement_matrices((4, 4, 3), t).matrices, ref, 1e-11)


def test_eigenvectors_are_computed_in_bounded_chunks(models, monkeypatch):
    """Each call of the engine gets at most the chunk's q-points, whatever the mesh."""
    m = models["NaCl"]
    calls = []

    class Counting:  # what the properties read from a model, phonons counted
        crystal, has_dipole, module_tables = m.crystal, m.has_dipole, m.module_tables

        def phonons(self, q, **kw):
            calls.append(len(q))
            return m.phonons(q, **kw)

    t = [0.0, 300.0]
    monkeypatch.setattr(disp, "CHUNK_ELEMENTS", 6 * (18 + 2 + 12) * 10)  # 10 q-points
    r = disp.thermal_displacements(Counting(), (6, 6, 6), t, symmetry=False)
    assert max(calls) == 10 and sum(calls) == 6**3 // 2 + 4  # the q/-q pairs
    _close(r.matrices, m.thermal_displacement_matrices((6, 6, 6), t).matrices, 1e-12)


def test_derived_quantities(models):
    """U* = A⁻¹UA⁻ᵀ is the covariance of fractional coordinates; U_cif of an isotropic
    U is U·cos(angle between reciprocal axes); projections, U_eq; diagonals."""
    r = models["Si"].thermal_displacements((4, 4, 4), [300.0], direction=[1.0, 1.0, 1.0])
    u = r.matrices[0, 0, 0, 0]
    cell = models["Si"].crystal.cell
    recip = np.linalg.inv(cell).T
    rn = recip / np.linalg.norm(recip, axis=1)[:, None]
    np.testing.assert_allclose(r.cif[0, 0], u * rn @ rn.T, rtol=1e-12)
    x = np.random.default_rng(1).normal(size=(200000, 3)) @ np.linalg.cholesky(
        r.matrices[0, 1]).T  # Cartesian displacements with covariance U
    frac = x @ np.linalg.inv(cell)
    np.testing.assert_allclose(r.fractional[0, 1], np.cov(frac.T), rtol=2e-2, atol=1e-5)
    np.testing.assert_allclose(r.mean_square[0], u, rtol=1e-12)  # isotropic: any direction
    np.testing.assert_allclose(r.equivalent[0], u, rtol=1e-12)
    d = np.array([1.0, 2.0, 0.0]) @ models["rutile"].crystal.cell
    rr = models["rutile"].thermal_displacements((3, 3, 2), [300.0], direction=[1, 2, 0])
    d /= np.linalg.norm(d)
    np.testing.assert_allclose(rr.mean_square[0], np.einsum("a,jab,b->j", d, rr.matrices[0], d),
                               rtol=1e-12)
    plain = models["rutile"].thermal_displacements((3, 3, 2), [300.0])
    np.testing.assert_allclose(plain.mean_square[0],
                               np.diagonal(rr.matrices[0], axis1=1, axis2=2), rtol=1e-12)


def _cif_items(text):
    """Tags with one value, and the loops as lists of rows keyed by tag."""
    lines = [ln.strip() for ln in text.splitlines() if ln.strip() and not ln.startswith("#")]
    single, loops, k = {}, [], 0
    while k < len(lines):
        if lines[k] == "loop_":
            tags, k = [], k + 1
            while k < len(lines) and lines[k].startswith("_"):
                tags.append(lines[k])
                k += 1
            rows = []
            while k < len(lines) and not lines[k].startswith(("_", "loop_", "data_")):
                rows.append(dict(zip(tags, re.findall(r"'[^']*'|\S+", lines[k]))))
                k += 1
            loops.append(rows)
        else:
            tag, _, value = lines[k].partition(" ")
            single[tag] = value
            k += 1
    return single, loops


def test_cif_is_valid_on_its_own(models, tmp_path):
    """Rebuild the lattice from the CIF's cell parameters (standard orientation) and the
    Cartesian U from U_cif: the same eigenvalues (frame-free) and U_eq as computed, to
    the 10 decimals printed."""
    m = models["rutile"]
    r = m.thermal_displacement_matrices((4, 4, 3), [100.0, 300.0])
    path = r.write(tmp_path / "rutile.cif", 300.0)
    single, loops = _cif_items(path.read_text())
    a, b, c, al, be, ga = (float(single[f"_cell_{k}"]) for k in (
        "length_a", "length_b", "length_c", "angle_alpha", "angle_beta", "angle_gamma"))
    al, be, ga = np.radians([al, be, ga])
    cy = (np.cos(al) - np.cos(be) * np.cos(ga)) / np.sin(ga)
    lattice = np.array([[a, 0, 0], [b * np.cos(ga), b * np.sin(ga), 0],
                        [c * np.cos(be), c * cy, c * np.sqrt(1 - np.cos(be) ** 2 - cy ** 2)]])
    n = np.diag(np.linalg.norm(np.linalg.inv(lattice), axis=0))
    atoms, aniso = loops[1], loops[2]
    assert [row["_atom_site_label"] for row in atoms] == [row["_atom_site_aniso_label"]
                                                          for row in aniso]
    frac = np.array([[float(row[f"_atom_site_fract_{x}"]) for x in "xyz"] for row in atoms])
    np.testing.assert_allclose(frac, m.crystal.positions, atol=1e-9)
    for j, row in enumerate(aniso):
        v = {k: float(row[f"_atom_site_aniso_U_{k}"]) for k in ("11", "22", "33", "23", "13",
                                                                 "12")}
        ucif = np.array([[v["11"], v["12"], v["13"]], [v["12"], v["22"], v["23"]],
                         [v["13"], v["23"], v["33"]]])
        cart = lattice.T @ n @ ucif @ n @ lattice
        np.testing.assert_allclose(np.linalg.eigvalsh(cart),
                                   np.linalg.eigvalsh(r.matrices[1, j]), rtol=0, atol=3e-10)
        assert float(atoms[j]["_atom_site_U_iso_or_equiv"]) == pytest.approx(
            r.equivalent[1, j], abs=1e-10)  # printed with 10 decimals
    assert float(single["_diffrn_ambient_temperature"]) == 300.0


def test_tables(models, tmp_path):
    """CSV rows per (temperature, atom) hold the matrices; JSON and NPZ every array."""
    r = models["rutile"].thermal_displacements((3, 3, 2), [0.0, 300.0], direction=[0, 0, 1])
    with open(r.write(tmp_path / "d.csv"), newline="") as fh:
        rows = list(csv.DictReader(fh))
    assert len(rows) == 2 * 6
    row = rows[6 + 2]  # 300 K, atom 3 (O)
    assert row["symbol"] == "O" and float(row["temperature_K"]) == 300.0
    assert float(row["u_xy_A2"]) == r.matrices[1, 2, 0, 1]
    assert float(row["U12_cif_A2"]) == r.cif[1, 2, 0, 1]
    assert float(row["u_direction_A2"]) == r.mean_square[1, 2]
    data = np.load(r.write(tmp_path / "d.npz"))
    np.testing.assert_array_equal(data["matrices_cartesian_A2"], r.matrices)
    np.testing.assert_array_equal(data["projected_A2"], r.mean_square)
    doc = json.loads(r.write(tmp_path / "d.json").read_text())
    assert doc["kind"] == "displacements"
    np.testing.assert_array_equal(doc["matrices_cif_A2"], r.cif)


@pytest.mark.parametrize("kwargs,error,match", [
    ({"direction": [0, 0, 0]}, ValueError, "direction"),
    ({"direction": [1, 0]}, ValueError, "direction"),
    ({"direction": [1, np.nan, 0]}, ValueError, "direction"),
    ({"cutoff_frequency": -1.0}, ValueError, "cutoff_frequency"),
    ({"temperatures": [-5.0]}, ValueError, "negative"),
    ({"constants": object()}, TypeError, "constants"),
    ({"symmetry": "yes"}, ValueError, "symmetry"),
    ({"mesh": (0, 4, 4)}, ValueError, "mesh"),
])
def test_bad_arguments(models, kwargs, error, match):
    args = {"mesh": (2, 2, 2), "temperatures": [300.0], **kwargs}
    with pytest.raises(error, match=match):
        disp.thermal_displacements(models["Si"], **args)


def test_bad_files(models, tmp_path):
    r = models["Si"].thermal_displacement_matrices((2, 2, 2), [100.0, 300.0])
    with pytest.raises(ValueError, match="200 K is not one"):
        r.write(tmp_path / "x.cif", 200.0)
    with pytest.raises(quorvel.core.errors.OutputError, match=".cif"):
        r.write(tmp_path / "x.txt")
    assert not any(tmp_path.iterdir())


def test_acoustic_modes_at_gamma(models):
    """Kept (phonopy's default), their near-zero frequencies blow the sums up; left out
    (the default here), a mesh without Γ is unaffected by the switch."""
    m = models["Si"]
    kept = m.thermal_displacement_matrices((4, 4, 4), [300.0], exclude_gamma_acoustic=False)
    left = m.thermal_displacement_matrices((4, 4, 4), [300.0])
    assert not np.allclose(kept.matrices, left.matrices, rtol=1e-3)
    a = m.thermal_displacement_matrices((4, 4, 4), [300.0], shift=(0.5, 0.5, 0.5))
    b = m.thermal_displacement_matrices((4, 4, 4), [300.0], shift=(0.5, 0.5, 0.5),
                                        exclude_gamma_acoustic=False)
    np.testing.assert_array_equal(a.matrices, b.matrices)
