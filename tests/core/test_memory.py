"""Runs sized to the machine: a mesh run that cannot fit is refused in one line, before
any phonons are computed, by the library and by every sub-command that builds
mesh-sized arrays; one that fits computes the same as before, chunk by chunk."""

from __future__ import annotations

import time

import numpy as np
import pytest

import quorvel
from quorvel.cli import main
from quorvel.core import memory
from quorvel.properties import tetrahedron, thermal


@pytest.fixture
def small_machine(monkeypatch):
    """A machine with 1 GiB available, and phonons that fail if ever asked for."""
    monkeypatch.setattr(memory, "available_memory", lambda: 1 << 30)

    def no_phonons(*args, **kwargs):
        raise AssertionError("phonons computed before the memory check")

    monkeypatch.setattr(quorvel.ForceConstants, "phonons", no_phonons)


@pytest.mark.parametrize("argv, needs", [
    (["dos", "--mesh", "360", "360", "360", "--method", "tetrahedron", "--projected"],
     "projected tetrahedron DOS"),
    (["dos", "--mesh", "360", "360", "360", "--method", "tetrahedron"], "tetrahedron DOS"),
    (["dos", "--mesh", "300", "300", "300", "--method", "tetrahedron", "--no-symmetry"],
     "tetrahedron DOS"),
    (["dos", "--mesh", "360", "360", "360", "--projected"], "projected DOS"),
    (["dos", "--mesh", "300", "300", "300", "--adaptive"], "the DOS"),
    (["thermal", "--mesh", "360", "360", "360"], "thermal properties"),
])
def test_cli_refuses_a_run_that_cannot_fit(small_machine, capsys, argv, needs):
    start = time.perf_counter()
    assert main([*argv, "-q", "--example", "NaCl"]) == 1
    assert time.perf_counter() - start < 1.0
    lines = capsys.readouterr().err.splitlines()
    assert "Traceback" not in "\n".join(lines)
    err = lines[-1]  # after the note on the bundled example
    assert err.startswith("quorvel: error: ")
    assert needs in err and "GiB" in err and "1 GiB available" in err and "smaller" in err


def test_library_refuses_with_a_memory_error(small_machine):
    m = quorvel.load(quorvel.example_path("Si"))
    with pytest.raises(memory.RunTooLargeError, match="projected tetrahedron DOS on mesh 360"):
        tetrahedron.mesh_dos(m, (360, 360, 360), projected=True)
    with pytest.raises(MemoryError, match="thermal properties on mesh 400"):
        thermal.thermal_properties(m, (400, 400, 400))
    with pytest.raises(MemoryError, match="symmetry reduction"):
        thermal.thermal_properties(m, (300, 300, 300), symmetry=False)


def test_estimate_grows_with_what_is_kept():
    """The projected DOS keeps |e|² per atom: N times the frequencies; the whole mesh of
    an 18-mode crystal at 360³ needs more than 24 GB that way, and a few GB without."""
    n = 360 ** 3
    projected = tetrahedron.mesh_memory(n, 6, projected=True, symmetry=True)
    pairs = tetrahedron.mesh_memory(n, 6, projected=False, symmetry=False)
    stars = tetrahedron.mesh_memory(n, 6, projected=False, symmetry=True)
    assert stars < pairs < projected
    assert projected > 24e9 > pairs
    assert memory.format_bytes(1.5 * (1 << 30)) == "1.5 GiB"


def test_available_memory_reads_the_machine():
    have = memory.available_memory()
    assert have is None or 0 < have


@pytest.mark.parametrize("method", ["tetrahedron", "gaussian"])
def test_chunks_give_the_same_projected_dos(monkeypatch, tmp_path, method):
    """Eigenvectors of a few q-points at a time (chunks of 7 for NaCl's 6 modes) give the
    projected DOS computed from all the eigenvectors at once, to rounding."""
    m = quorvel.load(quorvel.example_path("NaCl"))
    mesh = (6, 6, 5)
    if method == "tetrahedron":
        ref = tetrahedron.mesh_dos(m, mesh, projected=True)
        monkeypatch.setattr(memory, "EIGENVECTOR_CHUNK", 7 * 36)
        got = tetrahedron.mesh_dos(m, mesh, ref["points"], projected=True)
        scale = ref["projected_dos"].max()
        assert np.max(np.abs(got["projected_dos"] - ref["projected_dos"])) <= 1e-12 * scale
        return
    from quorvel.properties import dos, projected
    from quorvel.sampling.mesh import monkhorst_pack

    out = tmp_path / "p.npz"
    monkeypatch.setattr(memory, "EIGENVECTOR_CHUNK", 7 * 36)
    assert main(["dos", "-q", "--example", "NaCl", "--mesh", *map(str, mesh), "--projected",
                 "--bins", "60", "-o", str(out)]) == 0
    table = np.load(out)
    q, w = monkhorst_pack(mesh)
    modes = m.phonons(q, eigenvectors=True)
    proj = projected.mode_projections(modes.frequencies, modes.eigenvectors)
    ref = projected.gaussian_projected_dos(modes.frequencies, table["bin_edges"],
                                           float(table["width"]), proj, w)
    # the unweighted sum of the per-mode Gaussians is the total
    total = dos.gaussian_dos(modes.frequencies, table["bin_edges"], float(table["width"]), w)
    np.testing.assert_allclose(ref.sum(axis=1), total, rtol=0, atol=1e-12 * total.max())
    np.testing.assert_allclose(table["projected_dos"], ref, rtol=0, atol=1e-12 * ref.max())
