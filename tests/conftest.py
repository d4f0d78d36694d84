"""Shared fixtures of the kernel tests, and the hypothesis profiles of the fuzz tests."""

import pytest
from hypothesis import settings

# "ci" (the default): a few hundred examples over the whole suite, well under a minute.
# "long": select with --hypothesis-profile=long for a thorough run.
settings.register_profile("ci", max_examples=150, deadline=None, print_blob=True)
settings.register_profile("long", max_examples=10_000, deadline=None, print_blob=True)
settings.load_profile("ci")


@pytest.fixture(scope="session")
def calc():
    """The module's entry point; the tests skip when the extension is not built."""
    module = pytest.importorskip("quorvel._quorvel")
    return module.calculate_phonons


@pytest.fixture(params=["module", "numpy"])
def backend(request, monkeypatch):
    """Run through the compiled module, and through the NumPy stand-in written from
    its contract."""
    import _numpy_phonons

    import quorvel.engine.phonons

    if request.param == "module":
        pytest.importorskip("quorvel._quorvel")
    else:
        monkeypatch.setattr(quorvel.engine.phonons, "_module", lambda: _numpy_phonons)
    return request.param


@pytest.fixture(params=[None, "per_qpoint"], ids=["blocked", "per_qpoint"])
def dipole_kernel(request):
    """The module's two dipole kernels, as the force-constants object's ``_dipole_kernel``:
    absent (the sums for blocks of q-points), and the per-q-point kernel."""
    return request.param
