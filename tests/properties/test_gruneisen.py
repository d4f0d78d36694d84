"""Mode Grüneisen parameters: phonopy's numbers on models at three volumes (stored
by tests/make_gruneisen_reference.py, and live when phonopy is installed), a
closed form for force constants scaled with the volume, degenerate subspaces,
and the checks of the three models."""

from __future__ import annotations

import dataclasses
import pathlib

import numpy as np
import pytest

import quorvel
from quorvel import Crystal, ForceConstants
from quorvel.properties.gruneisen import mode_gruneisen
from quorvel.sampling.bandpath import sample_path

REF_PATH = pathlib.Path(__file__).parents[1] / "gruneisen_reference.npz"
REF = np.load(REF_PATH)
CASES = ("si", "nacl", "nacl_nonac")
#: phonopy's dipole sum is not quorvel's Ewald sum (3e-7 THz on NaCl): γ agrees to 1e-6.
TOL = {"si": 1e-9, "nacl": 2e-6, "nacl_nonac": 1e-9}


def stored_models(case: str) -> list[ForceConstants]:
    """The three models of a case, rebuilt from the stored arguments."""
    out = []
    for k in range(3):
        def get(key, k=k):
            name = f"{case}_model{k}_{key}"
            return REF[name] if name in REF else None
        crystal = Crystal(get("cell"), get("positions"), get("masses"),
                          [str(s) for s in get("symbols")])
        nac = get("nac_factor")
        out.append(ForceConstants(crystal, get("supercell_matrix"), get("fc_mats"),
                                  get("cell_origins"), born=get("born"),
                                  dielectric=get("dielectric"),
                                  nac_factor=None if nac is None else float(nac)))
    return out


@pytest.fixture(scope="module", params=CASES)
def case(request):
    return request.param, stored_models(request.param)


def at_qpoints(models, qpts, directions=None):
    """γ of the three models at given q-points through the public pieces."""
    extra = {} if directions is None else {"gamma_direction": directions}
    runs = [m.phonons(qpts, **extra) for m in models]
    volumes = [m.crystal.volume for m in models]
    gamma, _ = mode_gruneisen(runs[1].frequencies, runs[1].eigenvectors,
                              (runs[0].frequencies, runs[0].eigenvectors),
                              (runs[2].frequencies, runs[2].eigenvectors), volumes)
    return runs[1].frequencies, gamma


def canonical(freqs, gamma):
    """Each row ordered by frequency (to 1e-3 THz), then γ: the order of a band
    connection and of equal frequencies drops out."""
    f, g = np.empty_like(freqs), np.empty_like(gamma)
    for k in range(len(freqs)):
        o = np.lexsort((np.nan_to_num(gamma[k], nan=-np.inf), np.round(freqs[k], 3)))
        f[k], g[k] = freqs[k, o], gamma[k, o]
    return f, g


def phonopy_lumped(freqs, thz_factor):
    """Modes in sets phonopy treats as degenerate (gaps in ω² below 1e-4 eV/Å²/amu)
    that hold more than one of quorvel's (gaps in ν below 1e-4 THz): the acoustic
    modes next to Γ, split pairs near X. There the two differ by design."""
    lam = np.sign(freqs) * (freqs / thz_factor) ** 2
    out = np.zeros(freqs.shape, dtype=bool)
    for k in range(len(freqs)):
        o = np.argsort(lam[k])
        ends = np.flatnonzero(np.diff(lam[k, o]) >= 1e-4) + 1
        for members in np.split(o, ends):
            if np.any(np.diff(np.sort(freqs[k, members])) >= 1e-4):
                out[k, members] = True
    return out


def test_mesh_agrees_with_phonopy(case):
    """At phonopy's irreducible points γ agrees to rounding; the public mesh call has
    the same weights and the same mean."""
    name, models = case
    qpts = REF[f"{name}_mesh_qpts"]
    freqs, gamma = at_qpoints(models, qpts)
    ref = REF[f"{name}_mesh_gamma"]
    finite = np.isfinite(gamma)
    assert (~finite).sum() == 3  # the acoustic modes at Γ
    np.testing.assert_allclose(gamma[finite], ref[finite], rtol=0, atol=TOL[name])
    np.testing.assert_allclose(freqs, REF[f"{name}_mesh_frequencies"], rtol=2e-7, atol=1e-6)

    result = quorvel.gruneisen(*models, mesh=tuple(REF["mesh"]))
    assert sorted(result.weights) == sorted(REF[f"{name}_mesh_weights"])
    w = np.broadcast_to(REF[f"{name}_mesh_weights"][:, None], ref.shape)
    mean = np.sum((w * ref)[finite]) / np.sum(w[finite])
    assert result.mean == pytest.approx(mean, rel=0, abs=TOL[name])


def test_band_agrees_with_phonopy(case):
    """Along Γ–X, X–W and Γ–L (phonopy connects the bands in each) the same values at
    each point, apart from modes phonopy lumps as degenerate and quorvel does not."""
    name, models = case
    cell = models[1].crystal.cell
    qpts = REF[f"{name}_band_qpts"]
    n = len(qpts) // 3
    freqs, gamma = [], []
    for k in range(3):
        seg = qpts[k * n:(k + 1) * n]
        band = sample_path([[("A", seg[0]), ("B", seg[-1])]], cell, n)
        assert np.allclose(band.qpts, seg, atol=1e-12)
        r = quorvel.gruneisen(*models, path=band)
        assert r.connected
        freqs.append(r.frequencies)
        gamma.append(r.gamma)
    f, g = canonical(np.concatenate(freqs), np.concatenate(gamma))
    rf, rg = canonical(REF[f"{name}_band_frequencies"],
                       np.where(np.isfinite(np.concatenate(gamma)), REF[f"{name}_band_gamma"],
                                np.nan))
    np.testing.assert_allclose(f, rf, rtol=2e-7, atol=1e-6)
    lumped = phonopy_lumped(rf, float(REF["thz_factor"]))
    compare = np.isfinite(g) & ~lumped
    assert compare.mean() > 0.9
    np.testing.assert_allclose(g[compare], rg[compare], rtol=0, atol=TOL[name])


@pytest.mark.parametrize("name", CASES)
def test_live_phonopy(name):
    """phonopy as installed now, on models built here from its own objects (skipped
    without phonopy)."""
    pytest.importorskip("phonopy")
    import make_gruneisen_reference as make

    example, nac = make.CASES[name]
    phs = make.phonopy_models(example, nac)
    live = make.phonopy_gruneisen(phs)
    models = [ForceConstants.from_phonopy(p) for p in phs]
    _, gamma = at_qpoints(models, live["mesh_qpts"])
    ok = np.isfinite(gamma)
    np.testing.assert_allclose(gamma[ok], live["mesh_gamma"][ok], rtol=0, atol=TOL[name])


def scaled(model: ForceConstants, volume_ratio: float, fc_factor: float) -> ForceConstants:
    c = model.crystal
    crystal = Crystal(np.asarray(c.cell) * volume_ratio ** (1 / 3), c.positions, c.masses,
                      list(c.symbols))
    return dataclasses.replace(model, crystal=crystal, fc_mats=model.fc_mats * fc_factor)


@pytest.mark.parametrize("law", [
    pytest.param(lambda r: 1.0, id="constant"),
    pytest.param(lambda r: r ** -3.0, id="power"),
    pytest.param(lambda r: np.exp(-2.5 * (r - 1.0)), id="exponential"),
])
def test_force_constants_scaled_with_volume(law):
    """Φ(V) = f(V)·Φ₀ scales every ω² by f: γ = −V f′/(2f), here the central difference
    −V (f₊ − f₋)/(2 f (V₊ − V₋)) for every mode, degenerate or not, mesh and path."""
    base = quorvel.load(quorvel.example_path("Si"))
    s = 0.03
    models = [scaled(base, 1 + x, law(1 + x)) for x in (-s, 0.0, s)]
    expected = -(law(1 + s) - law(1 - s)) / (2 * law(1.0) * 2 * s)
    mesh = quorvel.gruneisen(*models, mesh=(6, 6, 6))
    path = quorvel.gruneisen(*models, path="G X W L G")
    for r in (mesh, path):
        g = r.gamma[np.isfinite(r.gamma)]
        assert g.size > 0.95 * r.gamma.size
        np.testing.assert_allclose(g, expected, rtol=0, atol=1e-9)
    assert mesh.mean == pytest.approx(expected, abs=1e-9)
    np.testing.assert_allclose(mesh.average([10.0, 300.0]), expected, atol=1e-9)


def test_degenerate_modes_split_by_an_anisotropic_change():
    """Force constants Φ± = S± Φ S± with S± = 1 ± s·P (P the projector on z, every
    atom) and volumes V(1 ± ε): the central difference is exactly 2s(PD + DP), so
    γ = −(s/ε)·(the eigenvalues of P in each degenerate subspace): 0 and 1 for a
    transverse pair polarised along z and across it. Diagonal elements in an
    arbitrary basis of the pair would give anything between; rotating the basis
    the eigenvectors come in must change nothing."""
    base = quorvel.load(quorvel.example_path("Si"))
    s, eps = 0.01, 0.02
    models = []
    for t, v in ((-1, 1 - eps), (0, 1.0), (1, 1 + eps)):
        squeeze = np.tile([1.0, 1.0, 1.0 + t * s], base.crystal.n_atoms)
        model = scaled(base, v, 1.0)
        models.append(dataclasses.replace(model, fc_mats=model.fc_mats * squeeze[:, None]
                                          * squeeze[None, :]))
    qpts = np.array([[0.5, 0.0, 0.5], [0.5, 0.5, 0.0], [0.0, 0.5, 0.5], [0.2, 0.0, 0.2],
                     [0.5, 0.5, 0.5], [0.1, 0.2, 0.35]])
    runs = [m.phonons(qpts) for m in models]
    f = runs[1].frequencies
    e = runs[1].eigenvectors.reshape(len(qpts), 6, 6)
    volumes = [m.crystal.volume for m in models]
    args = ((runs[0].frequencies, runs[0].eigenvectors),
            (runs[2].frequencies, runs[2].eigenvectors), volumes)
    gamma, _ = mode_gruneisen(f, e, *args)
    # the NumPy reference: eigenvalues of P within each set of equal frequencies
    expected = np.empty_like(f)
    pz = np.tile([0.0, 0.0, 1.0], 2)
    for k in range(len(qpts)):
        bounds = np.flatnonzero(np.diff(f[k]) > 1e-6) + 1
        for members in np.split(np.arange(6), bounds):
            block = (e[k, members].conj() * pz) @ e[k, members].T
            expected[k, members] = -(s / eps) * np.linalg.eigvalsh(block)
    np.testing.assert_allclose(gamma, expected, atol=1e-9)
    # a pair split into 0 and −s/ε: polarised along z and across it
    assert np.any(np.isclose(gamma, 0.0, atol=1e-9) & np.roll(
        np.isclose(gamma, -s / eps, atol=1e-9), 1, axis=1))
    rng = np.random.default_rng(7)
    rotated = e.copy()
    for k in range(len(qpts)):
        for start in np.flatnonzero(np.diff(f[k]) < 1e-6):
            z = rng.normal(size=(2, 2)) + 1j * rng.normal(size=(2, 2))
            rotated[k, start:start + 2] = np.linalg.qr(z)[0] @ rotated[k, start:start + 2]
    again, _ = mode_gruneisen(f, rotated, *args)
    np.testing.assert_allclose(again, gamma, atol=1e-9)


def test_mesh_reduced_by_the_symmetry_all_three_keep():
    """V₋ and V₊ strained along z (tetragonal) around a cubic NaCl: γ is equal only over
    the stars of the tetragonal group (the dipole sum sees the Cartesian strain), so
    the reduced mesh must give what the whole mesh gives, not the cubic reduction."""
    base = quorvel.load(quorvel.example_path("NaCl"))

    def stretched(s):
        c = base.crystal
        crystal = Crystal(np.asarray(c.cell) @ np.diag([1.0, 1.0, 1.0 + s]), c.positions,
                          c.masses, list(c.symbols))
        return dataclasses.replace(base, crystal=crystal)

    models = [stretched(-0.01), base, stretched(0.01)]
    reduced = quorvel.gruneisen(*models, mesh=(6, 6, 6))
    whole = quorvel.gruneisen(*models, mesh=(6, 6, 6), symmetry=False)
    from quorvel.sampling.mesh_symmetry import irreducible_mesh

    cubic = irreducible_mesh(base.crystal, (6, 6, 6))[0]
    assert len(cubic) < len(reduced.qpts) < len(whole.qpts)
    assert reduced.mean == pytest.approx(whole.mean, rel=1e-9)
    assert abs(whole.mean) > 1e-3


def test_invariances():
    """γ(q + G) = γ(q) (the eigenvectors' gauge changes alike in all three models), and
    the thread count changes no bit."""
    models = stored_models("nacl")
    cell = models[1].crystal.cell
    a, b = np.array([0.1, 0.0, 0.1]), np.array([0.4, 0.15, 0.55])
    g = np.array([1.0, -2.0, 3.0])
    here = quorvel.gruneisen(*models, path=sample_path([[("A", a), ("B", b)]], cell, 12))
    there = quorvel.gruneisen(*models, path=sample_path([[("A", a + g), ("B", b + g)]], cell, 12))
    np.testing.assert_allclose(there.gamma, here.gamma, rtol=0, atol=1e-9)
    one = quorvel.gruneisen(*models, mesh=(5, 5, 5), threads=1)
    three = quorvel.gruneisen(*models, mesh=(5, 5, 5), threads=3)
    np.testing.assert_array_equal(one.gamma, three.gamma)


def test_outputs(tmp_path):
    """CSV, JSON and NPZ tables hold the same numbers; the plot is written."""
    models = stored_models("si")
    r = quorvel.gruneisen(*models, path="G X")
    r.write(tmp_path / "g.npz")
    r.write(tmp_path / "g.csv")
    stored = np.load(tmp_path / "g.npz")
    np.testing.assert_array_equal(stored["gamma"], r.gamma)
    assert str(stored["kind"]) == "gruneisen_bands"
    table = np.genfromtxt(tmp_path / "g.csv", delimiter=",", names=True)
    np.testing.assert_array_equal(table["gamma_3"], r.gamma[:, 2])
    m = quorvel.gruneisen(*models, mesh=(4, 4, 4), unit="meV")
    m.write(tmp_path / "m.json")
    import json

    doc = json.loads((tmp_path / "m.json").read_text())
    assert doc["mean_gamma"] == pytest.approx(m.mean)
    assert np.asarray(doc["weights"]).sum() == 64
    pytest.importorskip("matplotlib")
    assert r.plot(tmp_path / "g.png").stat().st_size > 0
    assert m.plot(tmp_path / "m.svg").stat().st_size > 0


@pytest.mark.parametrize("change, message", [
    ("other_crystal", "same atoms"),
    ("same_volume", "same volume"),
    ("mixed_dipole", "Born charges"),
    ("both", "exactly one"),
    ("neither", "exactly one"),
    ("not_a_model", "phonon model"),
])
def test_bad_models_and_arguments(change, message):
    nacl = stored_models("nacl")
    si = stored_models("si")
    models, kwargs = list(nacl), {"mesh": (2, 2, 2)}
    if change == "other_crystal":
        models[0] = si[0]
    elif change == "same_volume":
        models[2] = models[0]
    elif change == "mixed_dipole":
        models[2] = dataclasses.replace(models[2], born=None, dielectric=None)
    elif change == "both":
        kwargs["path"] = "G X"
    elif change == "neither":
        kwargs = {}
    else:
        models[1] = "model.yaml"
    with pytest.raises((ValueError, TypeError), match=message):
        quorvel.gruneisen(*models, **kwargs)
