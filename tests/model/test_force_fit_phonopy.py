"""The traditional fit against phonopy on a polar crystal of low site symmetry: the
rutile TiO2 type-1 dataset with noisy forces and a drift per supercell that phonopy
wrote (``tests/make_fc_fit_reference.py``), and what phonopy 4.13 built from it."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest
from test_force_fit_symfc import cells, dataset

import quorvel
from quorvel.model.force_fit import fit_force_constants

DATA = Path(__file__).resolve().parents[1] / "data_phonopy_files" / "fc_fit"


@pytest.fixture(scope="module")
def ref():
    return dict(np.load(DATA / "reference.npz"))


@pytest.mark.parametrize("variant", ["default", "traditional"])
def test_rutile_fit_is_phonopys(ref, variant):
    """``phonopy.load``'s default (the fit, then symfc's projector) and
    ``fc_calculator="traditional"`` (the fit, then the successive symmetrisation):
    on this crystal both are the fit here, to rounding; the noise is seen."""
    prim, sc = cells(ref, "type1")
    fc, reps = fit_force_constants(prim, sc, dataset(ref, "type1"), ref["type1_p2s_map"])
    want = ref[f"type1_fc_{variant}"]
    np.testing.assert_allclose(fc, want, rtol=0, atol=1e-12 * np.abs(want).max())
    assert np.abs(want - ref["type1_fc_raw"]).max() > 1e-3  # the symmetrisation mattered
    assert np.abs(fc - ref["model_fc"]).max() > 1e-3


def test_rutile_from_phonopys_files(ref):
    """phonopy_disp.yaml with FORCE_SETS and BORN beside it, the default way, to the
    polar frequencies phonopy.load gives."""
    model = quorvel.load_phonopy_files(DATA / "type1" / "phonopy_disp.yaml")
    assert model.has_dipole
    got = model.phonons(ref["qpoints"]).frequencies * (
        float(ref["thz_factor"]) / quorvel.units.THZ_PER_SQRT_EV_ANGSTROM2_AMU)
    want = ref["type1_freq_default_nac"]
    np.testing.assert_allclose(got[1:], want[1:], rtol=0, atol=1e-9)
    np.testing.assert_allclose(got[0, 3:], want[0, 3:], rtol=0, atol=1e-9)
    assert np.abs(got[0, :3]).max() < 1e-5  # acoustic at Γ: the square root of rounding
