"""Quasi-harmonic properties: the equations of state, the fits against phonopy's
PhonopyQHA (stored in tests/qha_reference.npz by tests/make_qha_reference.py, and
live when phonopy is installed), and the thermodynamics of a crystal whose modes
all have one Grüneisen parameter."""

from __future__ import annotations

import json
import warnings

import numpy as np
import pytest
from qha_models import CASES, QHA_RUNS, TEMPERATURES, case_models

import quorvel
from quorvel.properties import eos, qha
from quorvel.properties.thermal import PHONOPY_CONSTANTS, ThermalProperties

REFERENCE = np.load(__import__("pathlib").Path(__file__).parents[1] / "qha_reference.npz")

EOS_PARAMETERS = [(-10.8, 0.55, 4.2, 40.0), (3.0, 0.05, 6.5, 180.0), (-0.2, 1.4, 3.1, 11.0)]


@pytest.fixture(scope="module")
def si():
    return case_models("si")


@pytest.fixture(scope="module")
def si_result(si):
    models, energies = si
    return quorvel.qha(models, energies, mesh=CASES["si"][3], temperatures=TEMPERATURES)


# -- equations of state ---------------------------------------------------------------------


@pytest.mark.parametrize("name", eos.EOS_NAMES)
@pytest.mark.parametrize("p", EOS_PARAMETERS)
def test_eos_minimum_curvature_and_fit(name, p):
    """Each equation has its minimum at V0 with energy E0 and V E'' = B0 there (finite
    differences), and a fit to its own values over ±8 % recovers the parameters."""
    v0, h = p[3], 1e-4 * p[3]
    e = [float(eos.energy(name, [v0 + k * h], p)[0]) for k in (-1, 0, 1)]
    assert e[1] == pytest.approx(p[0], abs=1e-14 * max(1.0, abs(p[0])))
    # the slope vanishes: against the curvature's change over one step, B0 h / V0
    assert (e[2] - e[0]) / (2 * h) == pytest.approx(0.0, abs=1e-3 * p[1] * h / v0)
    assert v0 * (e[2] - 2 * e[1] + e[0]) / h**2 == pytest.approx(p[1], rel=1e-6)
    v = v0 * np.linspace(0.92, 1.08, 9)
    fit = eos.fit_eos(name, v, eos.energy(name, v, p))
    np.testing.assert_allclose(fit, p, rtol=1e-9, atol=1e-12)
    # a far-off start converges to the same minimum
    np.testing.assert_allclose(eos.fit_eos(name, v, eos.energy(name, v, p),
                                           start=[p[0] + 0.1, 2 * p[1], 4.0, 1.03 * v0]),
                               p, rtol=1e-9, atol=1e-12)


def test_eos_formulas_agree_with_phonopy():
    phonopy_eos = pytest.importorskip("phonopy.qha.eos")
    v = np.linspace(35.0, 46.0, 7)
    for name in eos.EOS_NAMES:
        for p in EOS_PARAMETERS:
            np.testing.assert_allclose(eos.energy(name, v, p),
                                       phonopy_eos.get_eos(name)(v, np.array(p)), rtol=1e-13)


@pytest.mark.parametrize("volumes, energies, message", [
    ([1.0, 2.0, 3.0], [0.0, -1.0, 0.0], "at least 4 volumes"),
    ([1.0, 2.0, 3.0, 4.0], [0.0, -1.0, -2.0, -3.0], "no minimum"),
    ([1.0, 1.0, 3.0, 4.0], [0.0, -1.0, -1.0, 0.0], "all different"),
    ([1.0, 2.0, np.nan, 4.0], [0.0, -1.0, -1.0, 0.0], "finite"),
])
def test_eos_fit_refuses_bad_data(volumes, energies, message):
    with pytest.raises(ValueError, match=message):
        eos.fit_eos("vinet", volumes, energies)


def test_unknown_eos_is_named():
    with pytest.raises(ValueError, match="vinet, birch_murnaghan, murnaghan"):
        eos.check_eos("birch")
    assert eos.check_eos("Birch-Murnaghan") == "birch_murnaghan"


# -- against phonopy ------------------------------------------------------------------------


def _stored_thermal(case: str) -> list[ThermalProperties]:
    t = REFERENCE["temperatures"]
    f, s, cv = (REFERENCE[f"{case}_{k}"] for k in ("free_energy", "entropy", "heat_capacity"))
    return [ThermalProperties(t, f[:, i], f[:, i] + t * s[:, i] / 1000.0, s[:, i], cv[:, i],
                              0.0, n_atoms=int(REFERENCE[f"{case}_n_atoms"]),
                              constants=PHONOPY_CONSTANTS) for i in range(f.shape[1])]


def _compare_with_phonopy(r: qha.QHAResult, ref: dict[str, np.ndarray]) -> None:
    """Where the methods agree: phonopy returns one temperature fewer and writes 0 for α,
    C_p and γ at the first; every derivative is the same central difference inside."""
    n = len(ref["volume"])
    assert n == len(r.temperatures) - 1
    # phonopy's leastsq stops at its default tolerances (1.5e-8), quorvel's far
    # tighter: that sets the agreement of the fitted V, G and B, and of their
    # differences over 10 K, α and C_p, most where they are small.
    np.testing.assert_allclose(r.volume[:n], ref["volume"], rtol=1e-8)
    np.testing.assert_allclose(r.gibbs_free_energy[:n], ref["gibbs"], rtol=1e-10)
    np.testing.assert_allclose(r.bulk_modulus[:n], ref["bulk_modulus"], rtol=2e-7)
    alpha = ref["thermal_expansion"]
    np.testing.assert_allclose(r.thermal_expansion[1:n], alpha[1:], rtol=0,
                               atol=2e-5 * alpha.max())
    cp = ref["cp_numerical"]
    np.testing.assert_allclose(r.heat_capacity_p[1:n], cp[1:], rtol=0, atol=2e-5 * cp.max())
    cpf = ref["cp_polyfit"]
    np.testing.assert_allclose(r.heat_capacity_p_polyfit[1:n], cpf[1:], rtol=1e-6,
                               atol=1e-6 * cpf.max())
    g = ref["gruneisen"]
    warm = r.temperatures[1:n] >= 100.0  # below, γ is a ratio of two small numbers
    np.testing.assert_allclose(r.gruneisen[1:n][warm], g[1:][warm], rtol=3e-5)
    assert r.thermal_expansion[0] == 0.0 and np.isnan(r.gruneisen[0])


@pytest.mark.parametrize("run", sorted(QHA_RUNS))
def test_fits_match_phonopy_reference(run):
    """phonopy's PhonopyQHA on the same thermal arrays and E(V), stored."""
    case, name, pressure = QHA_RUNS[run]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the volumes bracket every minimum
        r = qha.fit_qha(REFERENCE[f"{case}_volumes"], REFERENCE[f"{case}_energies"],
                        _stored_thermal(case), eos=name, pressure=pressure)
    ref = {k: REFERENCE[f"{run}_{k}"] for k in (
        "volume", "gibbs", "bulk_modulus", "thermal_expansion", "cp_numerical", "cp_polyfit",
        "gruneisen")}
    _compare_with_phonopy(r, ref)
    assert r.static_parameters[1] == pytest.approx(float(REFERENCE[f"{run}_static_bulk_modulus"]),
                                                   rel=1e-7)


def test_stored_inputs_are_todays_thermal_properties(si):
    """The reference's inputs are what quorvel computes now for the models (else the
    reference belongs to other models and must be made again)."""
    models, energies = si
    np.testing.assert_allclose(energies, REFERENCE["si_energies"], rtol=1e-13)
    t = REFERENCE["temperatures"]
    for i in (0, len(models) - 1):
        th = models[i].thermal_properties(CASES["si"][3], t, constants=PHONOPY_CONSTANTS)
        np.testing.assert_allclose(th.free_energy, REFERENCE["si_free_energy"][:, i],
                                   rtol=1e-10)
        np.testing.assert_allclose(th.heat_capacity, REFERENCE["si_heat_capacity"][:, i],
                                   rtol=1e-9, atol=1e-12)


def test_against_phonopy_live(si):
    """quorvel.qha on the models against PhonopyQHA fed quorvel's thermal arrays."""
    phonopy = pytest.importorskip("phonopy")
    models, energies = si
    mesh = CASES["si"][3]
    r = quorvel.qha(models, energies, mesh=mesh, temperatures=TEMPERATURES,
                    eos="birch_murnaghan", pressure=1.5, constants=PHONOPY_CONSTANTS)
    th = [m.thermal_properties(mesh, TEMPERATURES, constants=PHONOPY_CONSTANTS) for m in models]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        q = phonopy.PhonopyQHA(
            r.volumes, energies, temperatures=TEMPERATURES, pressure=1.5, eos="birch_murnaghan",
            free_energy=np.stack([x.free_energy for x in th], axis=1),
            cv=np.stack([x.heat_capacity for x in th], axis=1),
            entropy=np.stack([x.entropy for x in th], axis=1))
    _compare_with_phonopy(r, {
        "volume": q.volume_temperature, "gibbs": q.gibbs_temperature,
        "bulk_modulus": q.bulk_modulus_temperature, "thermal_expansion": q.thermal_expansion,
        "cp_numerical": q.heat_capacity_P_numerical, "cp_polyfit": q.heat_capacity_P_polyfit,
        "gruneisen": q.gruneisen_temperature})


# -- thermodynamics -------------------------------------------------------------------------


def test_one_mode_gruneisen_parameter_is_the_crystals(si_result):
    """Every frequency goes as V^-γ (γ = 1.3): then (∂S/∂V)_T = γ C_V / V exactly, so
    α_S B V / C_V = γ at every temperature, and the finite-difference γ(T) reaches it once
    V(T) is smooth on the 10 K step. C_p − C_V = α² B V T (both C_p, both ways)."""
    r, gamma = si_result, CASES["si"][2]
    c = r.constants
    cv = r.heat_capacity_v / 1000.0 / c.ev_kj_mol  # eV/K per cell
    b = r.bulk_modulus / c.ev_a3_gpa  # eV/Å³
    warm = r.temperatures > 0
    np.testing.assert_allclose(r.thermal_expansion_dsdv[warm] * b[warm] * r.volume[warm]
                               / cv[warm], gamma, rtol=2e-5)
    hot = r.temperatures >= 150
    np.testing.assert_allclose(r.gruneisen[hot], gamma, rtol=5e-3)
    difference = r.thermal_expansion_dsdv**2 * b * r.volume * r.temperatures
    np.testing.assert_allclose((r.heat_capacity_p_polyfit - r.heat_capacity_v)[hot],
                               difference[hot] * 1000.0 * c.ev_kj_mol, rtol=1e-2)
    # the two C_p agree, the last temperature's (one-sided differences) included
    np.testing.assert_allclose(r.heat_capacity_p[hot], r.heat_capacity_p_polyfit[hot],
                               rtol=2e-3)
    # the crystal expands and softens as it warms; V(0) lies above the static minimum
    assert np.all(np.diff(r.volume) >= 0) and np.all(np.diff(r.bulk_modulus) <= 0)
    assert r.volume[0] > r.static_parameters[3]


def test_pressure_compresses_and_stiffens(si):
    models, energies = si
    mesh, t = CASES["si"][3], [0.0, 300.0, 600.0]
    r0 = quorvel.qha(models, energies, mesh=mesh, temperatures=t)
    r1 = quorvel.qha(models, energies, mesh=mesh, temperatures=t, pressure=2.0)
    assert np.all(r1.volume < r0.volume) and np.all(r1.bulk_modulus > r0.bulk_modulus)
    # G(p) − G(0) = ∫ V dp ≈ 2 GPa × the mean of the two volumes
    mean_v = 0.5 * (r0.volume + r1.volume)
    np.testing.assert_allclose(r1.gibbs_free_energy - r0.gibbs_free_energy,
                               2.0 / r0.constants.ev_a3_gpa * mean_v, rtol=1e-3)


def test_order_of_the_models_does_not_matter(si):
    models, energies = si
    t = [0.0, 200.0, 400.0]
    a = quorvel.qha(models, energies, mesh=(4, 4, 4), temperatures=t)
    b = quorvel.qha(models[::-1], energies[::-1], mesh=(4, 4, 4), temperatures=t)
    np.testing.assert_allclose(b.parameters, a.parameters, rtol=1e-12, atol=1e-14)
    np.testing.assert_array_equal(b.volumes, a.volumes)


def test_minimum_outside_the_volumes_warns_and_is_flagged(si):
    models, energies = si
    v = np.array([m.crystal.volume for m in models])
    shifted = eos.energy("vinet", v, [-10.8, 0.55, 4.2, 1.01 * v[-1]])
    with pytest.warns(RuntimeWarning, match="outside the volumes"):
        r = quorvel.qha(models, shifted, mesh=(4, 4, 4), temperatures=[0.0, 100.0, 200.0])
    assert not np.any(r.in_volume_range)


# -- inputs ---------------------------------------------------------------------------------


def test_bad_inputs_are_named(si):
    models, energies = si
    v = np.array([m.crystal.volume for m in models])
    cases = [
        (dict(energies=energies[:-1]), ValueError, "one value per model"),
        (dict(models=models[:3], energies=energies[:3]), ValueError, "at least 4 volumes"),
        (dict(volumes=4 * v), ValueError, "same cell"),
        (dict(temperatures=[0.0, 10.0]), ValueError, "at least 3 increasing"),
        (dict(temperatures=[0.0, 20.0, 10.0]), ValueError, "at least 3 increasing"),
        (dict(eos="spline"), ValueError, "eos must be one of"),
        (dict(pressure=float("nan")), ValueError, "pressure"),
        (dict(models=models[0]), TypeError, "sequence"),
        (dict(models=[*models[:-1], quorvel.load(quorvel.example_path("NaCl"))]), ValueError,
         "atoms differ"),
    ]
    for change, error, message in cases:
        kwargs = dict(models=models, energies=energies, mesh=(2, 2, 2),
                      temperatures=[0.0, 10.0, 20.0]) | change
        with pytest.raises(error, match=message):
            quorvel.qha(**kwargs)


def test_given_volumes_within_rounding_are_used(si):
    models, energies = si
    v = np.round([m.crystal.volume for m in models], 4)  # as an e-v.dat prints them
    r = quorvel.qha(models, energies, v, mesh=(2, 2, 2), temperatures=[0.0, 10.0, 20.0])
    np.testing.assert_array_equal(r.volumes, np.sort(v))


@pytest.mark.parametrize("text, message", [
    ("# V E\n40.0 -10.0\n41.0\n", "line 3: expected two numbers"),
    ("40.0 -10.0 x\n", "line 1: expected two numbers"),
    ("# only comments\n\n", "no volume-energy lines"),
])
def test_e_v_file_errors_name_the_line(tmp_path, text, message):
    path = tmp_path / "e-v.dat"
    path.write_text(text)
    with pytest.raises(ValueError, match=message):
        qha.read_e_v(str(path))


def test_e_v_file_comments_and_blank_lines(tmp_path):
    path = tmp_path / "e-v.dat"
    path.write_text("# volume energy\n\n 40.5  -10.1  # first\n41.5 -10.2\n")
    v, e = qha.read_e_v(str(path))
    np.testing.assert_array_equal(v, [40.5, 41.5])
    np.testing.assert_array_equal(e, [-10.1, -10.2])


# -- outputs --------------------------------------------------------------------------------


def test_tables_hold_the_result(si_result, tmp_path):
    r = si_result
    csv = r.write(str(tmp_path / "q.csv"))
    head, *rows = open(csv).read().splitlines()
    assert tuple(head.split(",")) == qha.COLUMNS and len(rows) == len(r.temperatures)
    table = np.genfromtxt(csv, delimiter=",", skip_header=1, usecols=range(len(qha.COLUMNS) - 1))
    np.testing.assert_array_equal(table[:, 1], r.volume)
    np.testing.assert_array_equal(table[:, qha.COLUMNS.index("gruneisen")], r.gruneisen)
    with np.load(r.write(str(tmp_path / "q.npz"))) as z:
        np.testing.assert_array_equal(z["free_energy_eV"], r.free_energy)
        assert str(z["eos"]) == "vinet"
    doc = json.loads(open(r.write(str(tmp_path / "q.json"))).read())
    assert doc["kind"] == "qha"
    np.testing.assert_array_equal(doc["bulk_modulus_GPa"], r.bulk_modulus)


def test_plot_is_written(si_result, tmp_path):
    pytest.importorskip("matplotlib")
    path = si_result.plot(str(tmp_path / "q.png"), title="Si")
    assert path.stat().st_size > 10_000


def test_pooled_sums_equal_each_models_thermal_properties(si):
    """qha's sums run in a pool of threads beside the next volume's phonons: the result is
    the fit of each model's own thermal_properties, bit for bit, whatever the threads."""
    models, energies = si
    t = np.arange(0.0, 301.0, 50.0)
    th = [m.thermal_properties((5, 5, 5), t) for m in models]
    expected = qha.fit_qha([m.crystal.volume for m in models], energies, th).arrays()
    for threads in (1, 3):
        got = quorvel.qha(models, energies, mesh=(5, 5, 5), temperatures=t,
                          threads=threads).arrays()
        for key, value in expected.items():
            np.testing.assert_array_equal(got[key], value, err_msg=key)


def test_batched_fits_equal_single_fits():
    """Rows of different equations' data fitted at once give each row's own minimum."""
    v = np.linspace(36.0, 46.0, 7)
    rows = np.array([eos.energy("birch_murnaghan", v, p) for p in EOS_PARAMETERS[:1]]
                    + [eos.energy("birch_murnaghan", v, [-10.8, b, bp, v0])
                       for b, bp, v0 in ((0.4, 3.5, 39.0), (0.8, 5.5, 43.0), (0.2, 4.0, 47.0))])
    rows[1] += 1e-4 * np.sin(v)  # not exactly of the form
    together = eos.fit_eos_rows("vinet", v, rows)
    for row, p in zip(rows, together):
        np.testing.assert_allclose(p, eos.fit_eos("vinet", v, row), rtol=1e-7)
    with pytest.raises(ValueError, match="no minimum"):
        eos.fit_eos_rows("vinet", v, np.vstack([rows, -v]))


def test_end_to_end_against_phonopy_objects():
    """phonopy computing its own thermal properties (Phonopy objects of the same scaled
    cells and force constants, run_mesh + run_thermal_properties without the acoustic
    modes at Γ) and then PhonopyQHA, against quorvel.qha on models made from them."""
    phonopy = pytest.importorskip("phonopy")
    from phonopy.structure.atoms import PhonopyAtoms

    base = phonopy.load(str(quorvel.example_path("Si")))
    _, scales, gamma, mesh, _ = CASES["si"]
    objects = []
    for s in scales:
        u = base.unitcell
        ph = phonopy.Phonopy(PhonopyAtoms(symbols=u.symbols, cell=u.cell * s, masses=u.masses,
                                          scaled_positions=u.scaled_positions),
                             supercell_matrix=base.supercell_matrix,
                             primitive_matrix=base.primitive_matrix)
        ph.force_constants = base.force_constants * s ** (-6.0 * gamma)
        objects.append(ph)
    models = [quorvel.ForceConstants.from_phonopy(ph) for ph in objects]
    v = np.array([m.crystal.volume for m in models])
    e = eos.energy("vinet", v, [-10.8, 0.55, 4.2, v[1]])
    tables = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # the dict and PhonopyQHA
        for ph in objects:
            ph.run_mesh(list(mesh), is_gamma_center=True)
            ph.run_thermal_properties(t_min=0, t_max=600, t_step=20, exclude_gamma_acoustic=True)
            tables.append(ph.get_thermal_properties_dict())
        q = phonopy.PhonopyQHA(v, e, temperatures=tables[0]["temperatures"], eos="vinet",
                               **{k: np.stack([d[key] for d in tables], axis=1) for k, key in (
                                   ("free_energy", "free_energy"), ("cv", "heat_capacity"),
                                   ("entropy", "entropy"))})
    r = quorvel.qha(models, e, mesh=mesh, temperatures=tables[0]["temperatures"],
                    constants=PHONOPY_CONSTANTS)
    n = len(q.volume_temperature)
    # phonopy's frequencies carry its THz factor (1.2e-7 from CODATA's) besides the fits
    np.testing.assert_allclose(r.volume[:n], q.volume_temperature, rtol=1e-8)
    np.testing.assert_allclose(r.bulk_modulus[:n], q.bulk_modulus_temperature, rtol=1e-6)
    alpha = np.asarray(q.thermal_expansion)
    np.testing.assert_allclose(r.thermal_expansion[1:n], alpha[1:], atol=1e-4 * alpha.max())
