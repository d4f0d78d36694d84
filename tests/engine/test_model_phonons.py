"""ForceConstants.phonons against phonopy's results on the shipped examples."""

from __future__ import annotations

from fractions import Fraction

import numpy as np
import pytest

import quorvel
import quorvel.core.build_info
import quorvel.engine.phonons

THZ_IN_MEV = 4.135667696  # CODATA, 1 THz · h in meV
THZ_IN_CM1 = 33.35640952


@pytest.fixture(scope="module")
def models():
    return {name: quorvel.load(quorvel.example_path(name)) for name in ("NaCl", "Si")}


@pytest.fixture(scope="module")
def refs():
    return {name: np.load(quorvel.example_path(name).with_name("reference.npz"))
            for name in ("NaCl", "Si")}


def _overlaps(ref_cols, evecs):
    """|<e_ref|e>| per mode; evecs as returned, (n_q, 3N, N, 3)."""
    e = evecs.reshape(evecs.shape[0], evecs.shape[1], -1)
    return np.abs(np.einsum("qam,qma->qm", np.conj(ref_cols), e))


@pytest.mark.parametrize("name", ["NaCl", "Si"])
def test_uncorrected_phonons_agree_with_phonopy(backend, models, refs, name):
    ref = refs[name]
    modes = models[name].phonons(ref["qpts"], group_velocities=True, dipole=False)
    f_ref = ref["freqs_thz_nonac"]
    assert modes.unit == "THz" and modes.frequencies.shape == f_ref.shape
    assert np.all(np.abs(modes.frequencies - f_ref) <= 2e-7 * np.abs(f_ref) + 1e-6)

    rnd = ref["idx_random"]
    assert not ref["gv_degenerate"].any()
    ov = _overlaps(ref["evecs_nonac"], modes.eigenvectors[rnd])
    np.testing.assert_allclose(ov, 1.0, rtol=0, atol=1e-8)
    norms = np.linalg.norm(modes.eigenvectors.reshape(len(f_ref), 6, 6), axis=-1)
    np.testing.assert_allclose(norms, 1.0, rtol=0, atol=1e-12)

    gv_ref = ref["gv_nonac"] * 100.0  # THz·Å -> m/s
    gv = modes.group_velocities[rnd]
    assert np.all(np.abs(gv - gv_ref) <= 1e-4 + 2e-7 * np.abs(gv_ref))


def test_corrected_phonons_agree_with_phonopy(backend, models, refs):
    ref = refs["NaCl"]
    model = models["NaCl"]
    modes = model.phonons(ref["qpts"], group_velocities=True)  # dipole on by default
    np.testing.assert_allclose(modes.frequencies, ref["freqs_thz_nac"], rtol=0, atol=1e-5)
    rnd = ref["idx_random"]
    # phonopy's default correction (reciprocal sum, its own Ewald parameter) against the
    # converged full sum: 3e-7 THz in frequency, 1.3e-3 m/s at most in these velocities.
    np.testing.assert_allclose(modes.group_velocities[rnd], ref["gv_nac"] * 100.0,
                               rtol=0, atol=3e-3)
    # Eigenvectors against phonopy's corrected matrices: D e = ω² e in its gauge.
    e = modes.eigenvectors[rnd].reshape(len(rnd), 6, 6)
    lam = (modes.frequencies[rnd] / ref["thz_factor"]) ** 2 * np.sign(modes.frequencies[rnd])
    resid = np.einsum("qab,qmb->qma", ref["dynmat_nac"], e) - lam[..., None] * e
    assert np.abs(resid).max() < 1e-6 * np.abs(ref["evals_nac"]).max()


def test_gamma_directions(backend, models, refs):
    ref = refs["NaCl"]
    model = models["NaCl"]
    dirs = ref["gamma_dirs"]
    per_row = model.phonons(np.zeros((len(dirs), 3)), gamma_direction=dirs)
    np.testing.assert_allclose(per_row.frequencies, ref["freqs_thz_gamma_dir"], rtol=0, atol=1e-5)
    # One direction for every Γ-equivalent point; other points are not affected.
    q = ref["qpts"]
    one = model.phonons(q, gamma_direction=dirs[6], eigenvectors=False)
    gam = ref["is_gamma_equiv"]
    np.testing.assert_allclose(one.frequencies[gam],
                               np.broadcast_to(ref["freqs_thz_gamma_dir"][6], (gam.sum(), 6)),
                               rtol=0, atol=1e-5)
    plain = model.phonons(q, eigenvectors=False)
    np.testing.assert_array_equal(one.frequencies[~gam], plain.frequencies[~gam])
    # Without a direction Γ is unsplit, as phonopy gives it.
    np.testing.assert_allclose(plain.frequencies[gam], ref["freqs_thz_nac"][gam], rtol=0, atol=1e-5)
    # Without the correction a direction has nothing to split.
    off = model.phonons(q[gam], gamma_direction=dirs[0], dipole=False, eigenvectors=False)
    np.testing.assert_allclose(off.frequencies, ref["freqs_thz_nonac"][gam], rtol=0, atol=1e-5)


def test_commensurate_points_unchanged_by_the_correction(backend, models, refs):
    model = models["NaCl"]
    qk = model.commensurate_qpoints() + np.array([1.0, -2.0, 0.0])
    with_c = model.phonons(qk, eigenvectors=False).frequencies
    without = model.phonons(qk, eigenvectors=False, dipole=False).frequencies
    # Acoustic modes at Γ are the square root of rounding noise: compare ν² there.
    np.testing.assert_allclose(with_c * np.abs(with_c), without * np.abs(without),
                               rtol=0, atol=1e-10)
    # and both are the supercell's own frequencies
    ph = np.exp(-2j * np.pi * qk @ model.cell_origins.T)
    d = np.einsum("qc,cxy->qxy", ph, model.fc_mats) * model.mass_weights
    lam = np.linalg.eigvalsh(0.5 * (d + np.conj(d.transpose(0, 2, 1))))
    f = np.sign(lam) * np.sqrt(np.abs(lam)) * quorvel.units.THZ_PER_SQRT_EV_ANGSTROM2_AMU
    np.testing.assert_allclose(without * np.abs(without), f * np.abs(f), rtol=0, atol=1e-10)


def test_acoustic_sum_rule(backend, models):
    base = models["NaCl"]
    broken = base.fc_mats.copy()
    broken[0, :3, :3] += np.diag([0.02, 0.03, 0.01])  # a self-term off by a little
    kwargs = dict(crystal=base.crystal, supercell_matrix=base.supercell_matrix,
                  cell_origins=base.cell_origins, born=base.born, dielectric=base.dielectric,
                  nac_factor=base.nac_factor)
    gamma = np.zeros((1, 3))
    bad = quorvel.ForceConstants(fc_mats=broken, **kwargs)
    assert np.abs(bad.phonons(gamma).frequencies[0, :3]).min() > 0.1
    fixed = quorvel.ForceConstants(fc_mats=broken, asr=True, **kwargs)
    for dipole in (True, False):
        f = fixed.phonons(gamma, dipole=dipole, gamma_direction=[0.1, 0.2, 0.3]).frequencies
        assert np.abs(f[0, :3]).max() < 1e-5
    # On data that already obey the rule it changes nothing that matters.
    q = np.array([[0.1, 0.2, 0.3], [0.5, 0.0, 0.5]])
    np.testing.assert_allclose(quorvel.load(quorvel.example_path("NaCl"), asr=True)
                               .phonons(q).frequencies, base.phonons(q).frequencies,
                               rtol=0, atol=1e-6)


def test_velocities_over_many_blocks(models, monkeypatch):
    """More q-points than the gradients' block holds: each chunk's velocities are
    finished while the next chunk is computed, in two halves of the block used in
    turn; a race between the two would change rows against one call that fits."""
    model = models["NaCl"]
    q = np.random.default_rng(7).uniform(-0.5, 0.5, (203, 3))
    q[[5, 77, 150]] = [[0.0, 0.0, 0.0], [0.5, 0.5, 0.0], [0.25, 0.0, 0.25]]  # symmetric points
    whole = model.phonons(q, threads=2, group_velocities=True)
    monkeypatch.setattr(quorvel.engine.phonons, "_GRAD_BLOCK", 5)  # 5 rows per thread
    for threads in (1, quorvel.engine.phonons._OVERLAP_MIN_THREADS):
        split = model.phonons(q, threads=threads, group_velocities=True)
        np.testing.assert_array_equal(split.frequencies, whole.frequencies)
        np.testing.assert_array_equal(split.eigenvectors, whole.eigenvectors)
        np.testing.assert_array_equal(split.group_velocities, whole.group_velocities)


def test_units_threads_and_chunks(backend, models, refs, monkeypatch):
    model = models["NaCl"]
    q = refs["NaCl"]["qpts"]
    thz = model.phonons(q, threads=1, group_velocities=True)
    mev = model.phonons(q, unit="meV", eigenvectors=False)
    cm1 = model.phonons(q, unit="cm-1", eigenvectors=False)
    # Without eigenvectors the frequencies come from another iteration: equal to rounding,
    # which at Γ moves the acoustic modes (square roots of rounding noise): compare ν|ν|.
    for got, factor in ((mev, THZ_IN_MEV), (cm1, THZ_IN_CM1)):
        want = thz.frequencies * factor
        np.testing.assert_allclose(got.frequencies * np.abs(got.frequencies),
                                   want * np.abs(want), rtol=1e-9, atol=1e-10 * factor ** 2)
    assert mev.eigenvectors is None and mev.group_velocities is None and mev.unit == "meV"

    calls = []
    monkeypatch.setattr(quorvel.engine.phonons, "CHUNK_SIZE", 10)
    chunked = model.phonons(q, threads=3, group_velocities=True, gamma_direction=[1, 0, 0],
                            progress=lambda done, total: calls.append((done, total)))
    assert calls == [(min(k + 10, len(q)), len(q)) for k in range(0, len(q), 10)]
    whole = model.phonons(q, threads=3, group_velocities=True, gamma_direction=[1, 0, 0])
    np.testing.assert_array_equal(chunked.frequencies, whole.frequencies)
    np.testing.assert_array_equal(chunked.group_velocities, whole.group_velocities)
    gam = refs["NaCl"]["is_gamma_equiv"]
    np.testing.assert_allclose(thz.frequencies[~gam], whole.frequencies[~gam], rtol=0, atol=1e-12)
    np.testing.assert_allclose(thz.group_velocities[~gam], whole.group_velocities[~gam],
                               rtol=0, atol=1e-8)


def test_single_qpoint_and_empty_list(backend, models):
    model = models["Si"]
    one = model.phonons([0.1, 0.2, 0.3])
    assert one.frequencies.shape == (1, 6) and one.eigenvectors.shape == (1, 6, 2, 3)
    none = model.phonons(np.zeros((0, 3)), group_velocities=True)
    assert none.frequencies.shape == (0, 6) and none.group_velocities.shape == (0, 6, 3)


@pytest.mark.parametrize("kwargs,message", [
    (dict(qpts=[[0.1, 0.2]]), "shape"),
    (dict(qpts=[[0.1, np.nan, 0.0]]), "non-finite"),
    (dict(qpts=[["a", 0, 0]]), "numeric"),
    (dict(unit="Hz"), "unknown frequency unit"),
    (dict(threads=0), "threads"),
    (dict(threads=2.5), "threads"),
    (dict(gamma_direction=[[1, 0, 0], [0, 1, 0]]), "gamma_direction"),
    (dict(gamma_direction=[np.inf, 0, 0], qpts=[[0, 0, 0]]), "non-finite"),
    (dict(progress=True), "progress"),
    (dict(solver="eigh"), "solver"),
    (dict(solver=None), "solver"),
    (dict(qpts=[[0.1 + 0.5j, 0, 0]]), "real"),
    (dict(qpts=np.array([[0.1, 0, 0]], dtype=complex)), "real"),
    (dict(qpts=np.array([[0.1 + 1e-9j, 0, 0]], dtype=object)), "real"),
    (dict(gamma_direction=[1j, 0, 0], qpts=[[0, 0, 0]]), "gamma_direction must be real"),
    (dict(dipole="no"), "dipole must be True, False or None, got 'no'"),
    (dict(dipole=0), "dipole must be"),
    (dict(eigenvectors="False"), "eigenvectors must be True or False"),
    (dict(eigenvectors=None), "eigenvectors must be True or False"),
    (dict(group_velocities=1), "group_velocities must be"),
    (dict(symmetrize_velocities=np.array([True, False])), "symmetrize_velocities must be"),
    (dict(progress=np.True_), "progress"),
])
def test_bad_arguments(models, kwargs, message):
    args = dict(qpts=[[0.1, 0.2, 0.3]])
    args.update(kwargs)
    q = args.pop("qpts")
    with pytest.raises(ValueError, match=message):
        models["NaCl"].phonons(q, **args)


def test_numpy_bools_and_unit_spellings_are_accepted(models):
    model = models["NaCl"]
    q = [[0.1, 0.2, 0.3]]
    ref = model.phonons(q, dipole=False, group_velocities=True)
    got = model.phonons(q, dipole=np.False_, group_velocities=np.bool_(True),
                        eigenvectors=np.True_, symmetrize_velocities=np.True_)
    np.testing.assert_array_equal(got.frequencies, ref.frequencies)
    for spelling, unit, factor in [("thz", "THz", 1.0), (" MEV ", "meV", THZ_IN_MEV),
                                   ("CM^-1", "cm-1", THZ_IN_CM1), ("1/cm", "cm-1", THZ_IN_CM1)]:
        modes = model.phonons(q, dipole=False, unit=spelling)
        assert modes.unit == unit
        np.testing.assert_allclose(modes.frequencies, ref.frequencies * factor, rtol=1e-9)


def test_asr_must_be_a_bool():
    with pytest.raises(ValueError, match="asr must be True or False"):
        quorvel.load(quorvel.example_path("Si"), asr="yes")


def test_dipole_needs_born_charges(models):
    with pytest.raises(ValueError, match="Born"):
        models["Si"].phonons([[0.1, 0.2, 0.3]], dipole=True)


def test_eigenvector_phases_follow_the_shift_of_q(backend, models, refs):
    """phonopy's gauge: e_j(q + G) = exp(−2πi G·τ_j)·e_j(q), up to one phase per mode."""
    model = models["Si"]  # τ = ±(1/8, 1/8, 1/8): the per-atom phases matter
    q = refs["Si"]["qpts"][:5]
    shift = np.array([1.0, -2.0, 0.0])
    a = model.phonons(q).eigenvectors
    b = model.phonons(q + shift).eigenvectors
    expect = a * np.exp(-2j * np.pi * model.crystal.positions @ shift)[None, None, :, None]
    ov = np.abs(np.einsum("qmja,qmja->qm", np.conj(expect), b))
    np.testing.assert_allclose(ov, 1.0, rtol=0, atol=1e-10)
    plain = np.abs(np.einsum("qmja,qmja->qm", np.conj(a), b))
    assert plain.min() < 0.9  # the phase factor is not trivial here


def _exact_phases(shift, positions):
    """exp(−2πi G·τ_j) with G·τ_j reduced modulo 1 in exact rational arithmetic."""
    out = []
    for tau in positions:
        total = sum(Fraction(int(g)) * Fraction(float(t)) for g, t in zip(shift, tau))
        out.append(np.exp(-2j * np.pi * float(total % 1)))
    return np.array(out)


@pytest.mark.parametrize("shift", [(1, -2, 0), (12345, 0, -3), (2**40 + 1, -7, 3),
                                   (-(2**44), 2**30, 1)])
def test_large_shifts_of_q_keep_frequencies_and_the_gauge(backend, models, shift, monkeypatch):
    """q and q + G: equal frequencies and velocities, e_j(q + G) = exp(−2πi G·τ_j)·e_j(q),
    for G far beyond what the phases exp(2πi q·R) of q + G could resolve."""
    model = models["NaCl"]
    q = np.array([[0.125, 0.25, -0.375], [0.5, 0.0, 0.25], [0.0625, -0.1875, 0.4375]])
    shifted = q + np.array(shift, dtype=float)
    assert np.array_equal(shifted - np.array(shift, dtype=float), q)  # q + G is exact
    a = model.phonons(q, group_velocities=True)
    b = model.phonons(shifted, group_velocities=True)
    np.testing.assert_allclose(b.frequencies, a.frequencies, rtol=1e-12, atol=1e-10)
    np.testing.assert_allclose(b.group_velocities, a.group_velocities, rtol=1e-9, atol=1e-6)
    assert np.array_equal(b.qpts, shifted)
    if shift[0] == 1:  # one module call per row: the factors follow their rows
        monkeypatch.setattr(quorvel.engine.phonons, "_GRAD_BLOCK", 1)
        b = model.phonons(shifted, group_velocities=True, threads=1)
    expect = a.eigenvectors * _exact_phases(shift, model.crystal.positions)[None, None, :, None]
    ov = np.abs(np.einsum("qmja,qmja->qm", np.conj(expect), b.eigenvectors))
    np.testing.assert_allclose(ov, 1.0, rtol=0, atol=1e-10)


def test_gamma_equivalent_points_of_any_size(backend, models, refs):
    """(1e20, 0, 0) and its kin are Γ: the frequencies are phonopy's at Γ."""
    model = models["NaCl"]
    labels = list(refs["NaCl"]["q_label"])
    at_gamma = refs["NaCl"]["freqs_thz_nac"][labels.index("G")]
    q = np.array([[1e20, 0, 0], [0, -3e19, 1e20], [2.0**60, 1, -(2.0**70)], [7, 0, 0]])
    modes = model.phonons(q)
    np.testing.assert_allclose(modes.frequencies, np.tile(at_gamma, (4, 1)), rtol=0, atol=2e-6)


def test_shift_phases_against_exact_arithmetic():
    """The phases of the integer part of q for τ that are not short binary fractions."""
    rng = np.random.default_rng(5)
    tau = rng.random((4, 3))
    shifts = np.array([[1, 0, -1], [3**20, -(7**15), 11], [2.0**26 - 1, 2.0**26, 5],
                       [1e20, -3e19, 12345], [-(2.0**80), 0, 1]], dtype=float)
    got = np.exp(-2j * np.pi * quorvel.engine.phonons._shift_turns(shifts, tau))
    want = np.array([_exact_phases(g, tau) for g in shifts])
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)


# τ with full mantissas: in [0, 1), negative, and of mixed signs (|τ| < 1).
_GENERIC_TAU = np.vstack([np.random.default_rng(17).random((4, 3)),
                          -np.random.default_rng(18).random((2, 3)),
                          np.random.default_rng(19).uniform(-1, 1, (2, 3))])


def _circular_error(turns, shift, tau):
    """Largest distance on the circle between ``turns`` (n_atoms) and G·τ_j, exactly."""
    worst = Fraction(0)
    for got, t in zip(turns, tau):
        exact = sum(Fraction(int(g)) * Fraction(float(x)) for g, x in zip(shift, t))
        d = (Fraction(float(got)) - exact) % 1
        worst = max(worst, min(d, 1 - d))
    return float(worst)


@pytest.mark.parametrize("shift", [
    (1, 0, -1), (-3, -7, -1), (1023, -1024, 517), (-(2**20), 3, 2**20 + 1),
    (2**25 + 3, -(2**25 - 7), 12345), (-(2**26 - 1), 2**26 - 1, 2**26 - 2),  # below 2^26
    (2**26, 1, -1), (2**26 + 1, -3, 0), (-(2**26), -(2**26), 2**26),  # at and above it
    (2**44 + 5, -(2**43 + 1), 7), (-(2**44), 2**30, -1),
], ids=str)
def test_shift_turns_are_exact_modulo_one(shift):
    """G·τ_j modulo 1 against exact rational arithmetic, for generic τ."""
    tau = _GENERIC_TAU
    assert np.all(tau != tau.astype(np.float32))  # low bits that 26-bit parts do not hold
    turns = quorvel.engine.phonons._shift_turns(np.array([shift], dtype=float), tau)[0]
    if max(abs(g) for g in shift) < 2**26:
        # Three exact fractional parts in [0, 1) of G_k·hi_k, plus G·lo with
        # |lo_k| ≤ 2^-27·|τ_k|, so |G·lo| < 1.5: five additions with partial sums below
        # 4.5, each rounded by at most half an ulp of 4.5 (2^-51).
        bound = 5 * 2.0**-51
    else:
        bound = 2.0**-54  # the exact value in [0, 1), rounded once
    assert _circular_error(turns, shift, tau) <= bound


def test_shifted_eigenvectors_of_generic_positions(backend, models):
    """e_j(q + G) = exp(−2πi G·τ_j)·e_j(q) component by component, G·τ_j exact, on
    NaCl with its atoms moved to positions with full mantissas (one negative)."""
    nacl = models["NaCl"]
    c = nacl.crystal
    tau = c.positions + np.array([[-0.0371, 0.0213, -0.0117], [0.0459, -0.0283, 0.0301]])
    tau += np.random.default_rng(23).uniform(-1e-3, 1e-3, tau.shape)
    model = quorvel.ForceConstants(quorvel.Crystal(c.cell, tau, c.masses, c.symbols),
                                   nacl.supercell_matrix, nacl.fc_mats, nacl.cell_origins,
                                   born=nacl.born, dielectric=nacl.dielectric,
                                   nac_factor=nacl.nac_factor)
    shifts = np.array([(1, 0, -1), (-3, 1024, 7), (2**25 + 3, -(2**25 - 7), 12345),
                       (2**26 - 1, 5, -(2**26 - 1)), (2**26 + 1, 0, -1),
                       (2**44, -3, 5)], dtype=float)
    q = np.random.default_rng(29).uniform(-0.45, 0.45, (len(shifts), 3))
    x = q + shifts
    reduced = x - np.rint(x)  # what q + G is reduced to: the same G
    a = model.phonons(reduced).eigenvectors
    b = model.phonons(x).eigenvectors
    # The phase's argument 2π(q·τ_j + G·τ_j mod 1), below 2π·6 in size, carries the
    # turns' 2.2e-15 (above) and a few roundings of at most 2^-51 turns each: under
    # 3e-14 rad in all, on components of at most 1 (measured: 1.1e-15).
    for i, g in enumerate(shifts):
        expect = a[i] * _exact_phases(g, tau)[None, :, None]
        np.testing.assert_allclose(b[i], expect, rtol=0, atol=3e-14, err_msg=str(g))


def test_gamma_direction_is_the_limit_along_that_direction(backend, models, refs):
    """LO–TO splitting at Γ equals the corrected frequencies just off Γ along d."""
    model = models["NaCl"]
    dirs = refs["NaCl"]["gamma_dirs"]
    at_gamma = model.phonons(np.zeros((len(dirs), 3)), gamma_direction=dirs).frequencies
    near = model.phonons(1e-7 * dirs, eigenvectors=False).frequencies
    np.testing.assert_allclose(near[:, 3:], at_gamma[:, 3:], rtol=0, atol=1e-6)
    assert np.abs(near[:, :3]).max() < 1e-4


def _projectors(freqs, evecs, gap):
    """Per q-point, the projector onto each set of modes closer than ``gap`` (THz)."""
    e = evecs.reshape(evecs.shape[0], evecs.shape[1], -1)
    out = []
    for f, v in zip(freqs, e):
        cuts = np.flatnonzero(np.diff(f) > gap) + 1
        out.append([np.conj(v[idx]).T @ v[idx] for idx in np.split(np.arange(len(f)), cuts)])
    return out


@pytest.mark.parametrize("name,dipole", [("NaCl", True), ("NaCl", False), ("Si", False)])
def test_own_solver_agrees_with_lapack(models, refs, name, dipole):
    """Default (own) solver against zheevd on phonopy's q-points and along symmetry lines,
    where modes are degenerate: equal frequencies, equal eigenspaces, equal velocities."""
    model = models[name]
    t = np.linspace(0.0, 0.5, 11)[1:, None]
    lines = np.vstack([t * [1.0, 0.0, 1.0], t * [0.5, 0.5, 0.5], t * [0.5, 0.25, 0.75]])
    q = np.vstack([refs[name]["qpts"], lines])
    kw = dict(group_velocities=True, dipole=dipole, gamma_direction=[1.0, 0.0, 0.0])
    own = model.phonons(q, **kw)
    assert np.array_equal(model.phonons(q, solver="native", **kw).frequencies, own.frequencies)
    lap = model.phonons(q, solver="lapack", **kw)
    scale = np.abs(lap.frequencies).max()
    np.testing.assert_allclose(own.frequencies ** 2, lap.frequencies ** 2, rtol=0,
                               atol=1e-13 * scale ** 2)
    for a, b in zip(_projectors(lap.frequencies, own.eigenvectors, 1e-6),
                    _projectors(lap.frequencies, lap.eigenvectors, 1e-6)):
        for pa, pb in zip(a, b):
            assert np.abs(pa - pb).max() < 1e-7
    # Degenerate modes too: both solvers' bases are rotated to the same one.
    moving = np.abs(lap.frequencies) > 1e-3  # acoustic modes at Γ: 0/0
    np.testing.assert_allclose(own.group_velocities[moving], lap.group_velocities[moving],
                               rtol=1e-7, atol=1e-6)


@pytest.mark.parametrize("isa,solver,n_modes,threads,want", [
    ("avx2", "auto", 6, 1, "native"), ("avx2", "auto", 192, 1, "native"),
    ("avx512", "auto", 324, 1, "native"), ("avx2", "auto", 3000, 15, "native"),
    ("generic", "auto", 63, 1, "native"), ("generic", "auto", 66, 3, None),
    ("generic", "auto", 324, 4, "native"), ("generic", "native", 324, 1, "native"),
    ("avx2", "native", 3000, 1, "native"), ("avx2", "lapack", 6, 15, None),
    ("generic", "lapack", 6, 15, None), ("avx2", "lapack", 324, 1, None),
])
def test_auto_solver_rule(monkeypatch, isa, solver, n_modes, threads, want):
    """The own solver, measured faster at every order and thread count, but for the
    plain x86-64 build's large orders on few threads; zheevd on request."""
    monkeypatch.setattr(quorvel.core.build_info, "kernel_isa", lambda: isa)
    assert quorvel.engine.phonons.module_solver(solver, n_modes, threads) == want


@pytest.mark.parametrize("threads", [1, 3])
def test_velocities_in_blocks_equal_one_call(models, monkeypatch, threads):
    """Velocities computed over several blocks of q-points (the last one short) are
    the ones of a single call."""
    q = np.random.default_rng(11).uniform(-1, 1, (23, 3))
    whole = models["NaCl"].phonons(q, group_velocities=True, dipole=True, threads=threads)
    monkeypatch.setattr(quorvel.engine.phonons, "_GRAD_BLOCK", 2)
    blocks = models["NaCl"].phonons(q, group_velocities=True, dipole=True, threads=threads)
    np.testing.assert_array_equal(blocks.group_velocities, whole.group_velocities)
    np.testing.assert_array_equal(blocks.frequencies, whole.frequencies)


def test_velocities_finished_in_threads_equal_one_thread(models, monkeypatch):
    """Scaling and little-group averaging on slices in threads change no bit; q on the
    symmetry planes of NaCl, so the averaging does something."""
    rng = np.random.default_rng(12)
    q = rng.uniform(-1, 1, (40, 3))
    q[::2, 1] = q[::2, 0]  # on a mirror plane
    q[::4, 2] = 0.0
    one = models["NaCl"].phonons(q, group_velocities=True, threads=1)
    monkeypatch.setattr(quorvel.engine.phonons, "_FINISH_MIN_ROWS", 3)
    many = models["NaCl"].phonons(q, group_velocities=True, threads=4)
    np.testing.assert_array_equal(many.group_velocities, one.group_velocities)


def test_imaginary_mode_velocity_is_the_slope_of_its_magnitude():
    """With the force constants negated every mode is imaginary (ν → −ν): the velocity
    is ∂|ν|/∂k (finite differences), not phonopy's 0 (docs/cli.md)."""
    from quorvel.model.force_constants import ForceConstants

    fc = quorvel.load(quorvel.example_path("NaCl"))
    neg = ForceConstants(fc.crystal, fc.supercell_matrix, -fc.fc_mats, fc.cell_origins)
    q = np.array([[0.11, 0.23, 0.31]])
    modes = neg.phonons(q, group_velocities=True, symmetrize_velocities=False)
    assert np.all(modes.frequencies < 0)
    cell = np.asarray(fc.crystal.cell, dtype=float)
    h = 1e-6  # Cartesian step of q (1/Å, without 2π): v = ∂ω/∂k = ∂ν/∂q
    for axis in range(3):
        dq = cell[:, axis] * h
        up, down = (np.abs(neg.phonons(q + s * dq).frequencies[0]) for s in (1, -1))
        slope = (up - down) / (2 * h) * 100  # THz·Å → m/s
        np.testing.assert_allclose(modes.group_velocities[0, :, axis], slope,
                                   rtol=1e-6, atol=1e-4)
