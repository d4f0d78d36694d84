"""Born charges checked against the crystal's symmetry: a warning naming the atom and
the size of the part that breaks it, and phonopy's symmetrisation on request."""

from __future__ import annotations

import warnings
from pathlib import Path

import numpy as np
import pytest

import quorvel
from quorvel.core.crystal import Crystal
from quorvel.model.born_symmetry import (
    BornSymmetryWarning,
    born_symmetry_error,
    check_born_symmetry,
    symmetrize_born,
)
from quorvel.model.force_constants import ForceConstants

DATA = Path(__file__).parents[1] / "data_phonopy_files"


@pytest.fixture(scope="module")
def nacl():
    return quorvel.load(quorvel.example_path("NaCl"))


@pytest.fixture(scope="module")
def quartz():
    ref = np.load(DATA / "quartz_born.npz")
    symbols = [str(s) for s in ref["symbols"]]
    masses = [28.0855 if s == "Si" else 15.999 for s in symbols]
    return Crystal(ref["cell"], ref["positions"], masses, symbols), ref["born"]


def _model(fc, born, **kw):
    return ForceConstants(fc.crystal, fc.supercell_matrix, fc.fc_mats, fc.cell_origins,
                          born=born, dielectric=fc.dielectric, nac_factor=fc.nac_factor, **kw)


def test_cubic_sites_keep_only_the_isotropic_part(nacl):
    """Both NaCl sites are m-3m: the group average of R Z Rᵀ is tr(Z)/3 · 1."""
    rng = np.random.default_rng(7)
    z = nacl.born + 0.3 * rng.standard_normal(nacl.born.shape)
    want = np.trace(z, axis1=1, axis2=2)[:, None, None] / 3 * np.eye(3)
    np.testing.assert_allclose(symmetrize_born(nacl.crystal, z), want, atol=1e-12)


def test_symmetric_charges_pass_silently(nacl, quartz):
    crystal, born = quartz  # phonopy's charges of α-quartz, two independent atoms
    with warnings.catch_warnings():
        warnings.simplefilter("error", BornSymmetryWarning)
        assert check_born_symmetry(nacl.crystal, nacl.born) < 1e-12
        assert check_born_symmetry(crystal, born) < 1e-6 * np.abs(born).max()
        _model(nacl, nacl.born)


def test_quartz_symmetrised_charges_obey_every_operation(quartz):
    """Z_sym[σ(j)] = R Z_sym[j] Rᵀ for each operation of P3₁21, from spglib's dataset."""
    import spglib

    crystal, born = quartz
    rng = np.random.default_rng(3)
    z = symmetrize_born(crystal, born + 0.2 * rng.standard_normal(born.shape))
    cell, pos = np.asarray(crystal.cell), np.asarray(crystal.positions)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        data = spglib.get_symmetry_dataset((cell, pos, crystal.species_numbers.tolist()))
    assert len(data.rotations) == 6
    for rot, t in zip(data.rotations, data.translations):
        r = cell.T @ rot @ np.linalg.inv(cell.T)
        for j in range(len(pos)):
            d = (rot @ pos[j] + t) - pos
            k = int(np.argmin(np.abs(d - np.rint(d)).sum(axis=1)))
            np.testing.assert_allclose(z[k], r @ z[j] @ r.T, atol=1e-12)
    np.testing.assert_allclose(symmetrize_born(crystal, z), z, atol=1e-12)


def test_broken_charge_is_named_and_measured(nacl, quartz):
    crystal, born = quartz
    bad = born.copy()
    bad[4] += np.array([[0, 0.05, 0], [-0.05, 0, 0], [0, 0, 0]])  # an antisymmetric part
    error = born_symmetry_error(crystal, bad)
    assert np.argmax(error) == 4
    with pytest.warns(BornSymmetryWarning) as caught:
        size = check_born_symmetry(crystal, bad)
    assert size == pytest.approx(error[4], rel=1e-12)
    message = str(caught[0].message)
    assert f"{error[4]:.3g} e at atom 5 (O)" in message
    # below the tolerance (1e-3 of max |Z|): silent
    tiny = born.copy()
    tiny[4] += 1e-4 * np.abs(born).max() * np.eye(3)[[1, 0, 2]]
    with warnings.catch_warnings():
        warnings.simplefilter("error", BornSymmetryWarning)
        check_born_symmetry(crystal, tiny)


def test_model_warns_or_symmetrises_as_phonopy(nacl):
    bad = nacl.born.copy()
    bad[0, 0, 1] += 0.2
    with pytest.warns(BornSymmetryWarning, match=r"atom 1 \(Na\)"):
        plain = _model(nacl, bad)
    with warnings.catch_warnings():
        warnings.simplefilter("error", BornSymmetryWarning)
        fixed = _model(nacl, bad, symmetrize_born=True)
    np.testing.assert_allclose(fixed.born, symmetrize_born(nacl.crystal, bad), atol=1e-14)
    np.testing.assert_allclose(fixed.born, nacl.born, atol=1e-14)  # off-diagonal only
    q = np.array([[0.1, 0.0, 0.0]])  # Γ–X: the two TO modes stay degenerate once fixed
    f_plain, f_fixed = plain.phonons(q).frequencies[0], fixed.phonons(q).frequencies[0]
    np.testing.assert_allclose(f_fixed, nacl.phonons(q).frequencies[0], rtol=1e-12)
    assert abs(f_plain[3] - f_plain[4]) > 1e-3 > abs(f_fixed[3] - f_fixed[4])


def test_command_line_warns_in_one_line_or_symmetrises(tmp_path, capsys):
    import shutil

    from quorvel import cli

    for name in ("phonopy_disp.yaml", "FORCE_CONSTANTS"):
        shutil.copy(DATA / "NaCl" / name, tmp_path / name)
    lines = (DATA / "NaCl" / "BORN").read_text().splitlines()
    good = lines[2].split()
    broken = good[:1] + ["0.3"] + good[2:]  # Z_xy of Na: not allowed at an m-3m site
    (tmp_path / "BORN").write_text("\n".join([lines[0], lines[1], " ".join(broken),
                                              *lines[3:]]) + "\n")
    argv = ["qpoints", str(tmp_path / "phonopy_disp.yaml"), "--q", "0.1 0 0", "--quiet"]
    assert cli.main(argv) == 0
    out_plain, err = capsys.readouterr()
    warned = [line for line in err.splitlines() if "warning" in line]
    assert len(warned) == 1 and warned[0].startswith("quorvel: warning: the Born charges break")
    assert "max |Z - Z_sym| = 0.3 e at atom 1 (Na)" in warned[0]
    assert cli.main(argv + ["--symmetrize-born"]) == 0
    out_fixed, err = capsys.readouterr()
    assert "warning" not in err
    (tmp_path / "BORN").write_text("\n".join(lines) + "\n")
    assert cli.main(argv) == 0
    out_good, err = capsys.readouterr()
    assert out_fixed == out_good != out_plain and "warning" not in err
