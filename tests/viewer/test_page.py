"""The phonon page's data and packing, checked in Python (no browser)."""

from __future__ import annotations

import base64
import html
import json
import re
import zlib

import numpy as np
import pytest

import quorvel
from quorvel.viewer.data import displacement_patterns
from quorvel.viewer.page import quantised_patterns


def page_json(text: str) -> dict:
    block = re.search(r'<script type="application/json" id="quorvel-data">(.*?)</script>',
                      text, re.S)
    return json.loads(block.group(1))


def f32(text: str) -> np.ndarray:
    return np.frombuffer(base64.b64decode(text), dtype="<f4")


def test_patterns_are_eigenvectors_without_mass_weighting(nacl):
    q = np.array([[0.1, 0.23, 0.37], [0.5, 0.0, 0.5], [0.0, 0.0, 0.0]])
    modes = nacl.phonons(q)
    w = displacement_patterns(modes.eigenvectors, nacl.crystal.masses)
    e_back = w * np.sqrt(np.asarray(nacl.crystal.masses))[None, None, :, None]
    # the same eigenvector up to one phase per mode ...
    overlap = np.einsum("qmjc,qmjc->qm", np.conj(modes.eigenvectors), e_back)
    np.testing.assert_allclose(np.abs(overlap), 1.0, rtol=1e-12)
    np.testing.assert_allclose(e_back, modes.eigenvectors * overlap[:, :, None, None],
                               atol=1e-12)
    # ... chosen so that the largest component is real and positive
    flat = w.reshape(3, 6, -1)
    lead = np.take_along_axis(flat, np.abs(flat).argmax(axis=2)[..., None], axis=2)[..., 0]
    np.testing.assert_allclose(lead.imag, 0.0, atol=1e-15)
    assert np.all(lead.real > 0)
    # the dynamical matrix is real at Γ and X: so are those patterns, once turned
    np.testing.assert_allclose(w[1:].imag, 0.0, atol=1e-12)


def test_packed_arrays_read_back(nacl_page, nacl):
    """What the page's script decodes equals the computed arrays (float32, and int8
    patterns to 1/127 of each mode's largest part)."""
    page, band, _ = nacl_page
    data = page_json(page.html)
    n_q, nb = data["nq"], data["nb"]
    modes = nacl.phonons(band.qpts, group_velocities=True,
                         gamma_direction=band.gamma_directions)
    np.testing.assert_allclose(f32(data["frequencies"]).reshape(n_q, nb), modes.frequencies,
                               rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(f32(data["velocities"]).reshape(n_q, nb, 3),
                               modes.group_velocities, rtol=1e-6, atol=1e-3)
    np.testing.assert_allclose(f32(data["qpts"]).reshape(n_q, 3), band.qpts, atol=1e-7)
    raw = np.frombuffer(zlib.decompress(base64.b64decode(data["patterns"])), dtype=np.int8)
    parts = raw.reshape(n_q, nb, 2, 3, 2).astype(float)
    w = displacement_patterns(modes.eigenvectors, nacl.crystal.masses)
    top = np.abs(np.stack([w.real, w.imag], -1)).reshape(n_q, nb, -1).max(axis=2)
    back = (parts[..., 0] + 1j * parts[..., 1]) * (top / 127)[:, :, None, None]
    # degenerate modes may come out of the solver in another basis: compare the
    # non-degenerate ones
    f = modes.frequencies
    gap = np.minimum(np.diff(f, axis=1, prepend=-np.inf), np.diff(f, axis=1, append=np.inf))
    alone = gap > 1e-3
    err = np.abs(back - w).max(axis=(2, 3))[alone]
    assert np.all(err <= 0.5 / 127 * np.sqrt(2) * top[alone] * 1.0001)
    assert data["labels"][0] == "Γ" and data["breaks"] == [
        s.start for s, p in zip(band.segments[1:], band.segments[:-1])
        if not np.allclose(band.qpts[p.stop - 1], band.qpts[s.start])]


def test_dos_is_normalised_and_split_by_element(nacl_page):
    """3N modes per cell in total; the elements' densities add up to the total."""
    data = page_json(nacl_page[0].html)
    freq, total = f32(data["dos_frequency"]), f32(data["dos_total"])
    per_el = f32(data["dos_elements"]).reshape(len(freq), 2)
    assert data["elements"] == ["Na", "Cl"]
    np.testing.assert_allclose(total.sum() * (freq[1] - freq[0]), 6.0, rtol=1e-3)
    np.testing.assert_allclose(per_el.sum(axis=1), total, rtol=1e-4, atol=1e-5)


def test_lo_to_splitting_at_gamma(nacl_page):
    """Γ is approached along its segment: LO above the two TO modes, which stay
    degenerate, and acoustic zero."""
    page, band, _ = nacl_page
    data = page_json(page.html)
    f = f32(data["frequencies"]).reshape(data["nq"], 6)
    gamma = np.flatnonzero(data["gamma"])
    assert len(gamma) >= 2
    for row in gamma:
        np.testing.assert_allclose(f[row, :3], 0.0, atol=1e-3)
        np.testing.assert_allclose(f[row, 3], f[row, 4], rtol=1e-5)
        assert f[row, 5] > f[row, 4] + 2.0  # NaCl: TO 4.6, LO 7.4 THz


def test_quantised_patterns_scale_each_mode():
    w = np.zeros((1, 2, 1, 3), complex)
    w[0, 0, 0] = [1e-3, -2e-3j, 0.5e-3]
    w[0, 1, 0] = [0, 0, 0]  # a zero pattern stays zero, without NaN
    q = quantised_patterns(w)
    assert q.dtype == np.int8 and q.shape == (1, 2, 1, 3, 2)
    np.testing.assert_array_equal(q[0, 0, 0], [[64, 0], [0, -127], [32, 0]])
    np.testing.assert_array_equal(q[0, 1], 0)


def test_the_page_is_one_closed_document(nacl, tmp_path):
    """A title with markup is escaped; only the page's three scripts are closed; the
    notebook's iframe holds the same document; write() writes it."""
    page = quorvel.view(nacl, "G X", points=5, mesh=(2, 2, 2), title="</script><b>x")
    assert page.html.count("</script>") == 3
    assert "<title>&lt;/script&gt;&lt;b&gt;x phonons" in page.html
    assert page_json(page.html)["title"] == "</script><b>x"
    frame = page._repr_html_()
    assert frame.startswith("<iframe srcdoc=\"")
    assert html.unescape(frame[len('<iframe srcdoc="'):frame.index('" title=')]) == page.html
    assert page.write(tmp_path / "p.html").read_text(encoding="utf-8") == page.html
    assert "http://" not in page.html.split("<script>")[0]  # no stylesheet or icon fetched


@pytest.mark.parametrize(("kwargs", "error", "message"), [
    ({"colour_by": "element:K"}, ValueError, "colour_by must be one of"),
    ({"points": 1}, ValueError, "points must be"),
    ({"mesh": (4, 4)}, ValueError, "mesh must be three"),
    ({"mesh": (4, 0, 4)}, ValueError, "mesh must be three"),
    ({"path": 3}, TypeError, "path must be None, a str or a BandPath"),
    ({"unit": "eV"}, ValueError, "eV"),
])
def test_bad_arguments(nacl, kwargs, error, message):
    args = {"points": 5, "mesh": (2, 2, 2), **kwargs}
    with pytest.raises(error, match=message):
        quorvel.view(nacl, **args)


def test_refuses_a_page_larger_than_the_memory(nacl, monkeypatch):
    from quorvel.core import memory

    monkeypatch.setattr(memory, "available_memory", lambda: 10**6)
    with pytest.raises(memory.RunTooLargeError, match="2001 path points and 6 modes"):
        quorvel.view(nacl, "G X", points=2001, mesh=(2, 2, 2))


def test_animated_displacements_are_normal_modes_of_the_supercell(nacl):
    """The page moves atom j of cell n along w_j·exp(2πi q·(n + τ_j)), w = e/√m. At
    q-points commensurate with the model's supercell that pattern must satisfy the
    supercell's equation of motion Σ Φ u = m ω² u (each force constant block fc[c]
    with all its images, which share one phase there); ω² is the same multiple of
    the frequency squared for every mode."""
    fc = np.asarray(nacl.fc_mats)
    origins = np.asarray(nacl.cell_origins, dtype=float)
    tau = np.asarray(nacl.crystal.positions)
    masses = np.asarray(nacl.crystal.masses)
    qk = nacl.commensurate_qpoints()
    qk = qk[np.abs(qk @ np.array([1.0, 2.0, 3.0])) % 1 > 0.1][:6]  # not Γ, complex phases
    modes = nacl.phonons(qk, dipole=False)
    w = displacement_patterns(modes.eigenvectors, masses)
    ratios = []
    for k, q in enumerate(qk):
        phase = np.exp(2j * np.pi * (origins[:, None, :] + tau[None, :, :]) @ q)  # (c, j)
        for m in range(6):
            u = phase[:, :, None] * w[k, m][None, :, :]  # (c, j, 3)
            force = np.einsum("cxy,cy->x", fc, u.reshape(len(fc), -1)).reshape(2, 3)
            home = masses[:, None] * w[k, m] * np.exp(2j * np.pi * tau @ q)[:, None]
            lam = np.vdot(home, force).real / np.vdot(home, home).real
            np.testing.assert_allclose(force, lam * home, atol=1e-9 * np.abs(force).max()
                                       + 1e-12)
            if modes.frequencies[k, m] > 1.0:
                ratios.append(lam / modes.frequencies[k, m] ** 2)
    assert len(ratios) > 10
    np.testing.assert_allclose(ratios, ratios[0], rtol=1e-8)


def test_mesh_in_chunks_and_progress(nacl, monkeypatch):
    """The mesh's eigenvectors taken a chunk at a time give the same DOS; progress
    counts every q-point of the path and the mesh once, in order."""
    from quorvel.sampling.mesh import monkhorst_pack
    from quorvel.viewer import data
    from quorvel.viewer.view import band_path

    band = band_path(nacl.crystal, "G X", 7)
    whole = data.page_data(nacl, band, (4, 4, 4))
    monkeypatch.setattr(data, "EIGENVECTOR_CHUNK", 36 * 5)  # 5 q-points a chunk
    calls = []
    parts = data.page_data(nacl, band, (4, 4, 4), progress=lambda d, t: calls.append((d, t)))
    np.testing.assert_allclose(parts.dos_total, whole.dos_total, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(parts.dos_elements, whole.dos_elements, rtol=1e-12, atol=1e-14)
    total = len(band.qpts) + len(monkhorst_pack((4, 4, 4))[0])
    done = [d for d, t in calls]
    assert {t for _, t in calls} == {total} and done[-1] == total
    assert done == sorted(done) and len(calls) > 5
