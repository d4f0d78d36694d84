"""The phonon page in headless Chromium: it loads cleanly and offline, hover and
click show the computed values, and the atoms move along the mode."""

from __future__ import annotations

import json
import re
import time

import numpy as np
import pytest


def wait_for(driver, script: str, timeout: float = 30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = driver.execute_script(script)
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for: {script}")


@pytest.fixture(scope="module")
def opened(browser, nacl_page):
    """The NaCl page, loaded; the browser's logs from the load."""
    browser.get_log("browser")
    browser.get_log("performance")
    browser.get(nacl_page[2].as_uri())
    wait_for(browser, "return document.body.dataset.ready === '1'")
    time.sleep(0.3)  # the patterns are inflated after the plot is drawn
    return browser, browser.get_log("browser"), browser.get_log("performance")


@pytest.fixture(scope="module")
def lone_mode(nacl, nacl_page):
    """A path row and mode at a general q (not on a high-symmetry end), non-degenerate,
    on which both atoms move: the computed frequency, q and eigenvector."""
    _, band, _ = nacl_page
    modes = nacl.phonons(band.qpts, gamma_direction=band.gamma_directions)
    f = modes.frequencies
    for i in range(len(f)):
        if band.labels[i] or np.abs(band.qpts[i]).min() < 0.05:
            continue
        for m in range(3, 6):
            gaps = np.abs(np.delete(f[i], m) - f[i, m])
            share = (np.abs(modes.eigenvectors[i, m]) ** 2).sum(axis=1)
            if gaps.min() > 0.3 and share.min() > 0.1:
                return i, m, f[i, m], band.qpts[i], modes.eigenvectors[i, m]
    raise AssertionError("no general, non-degenerate mode on the path")


def point_pixel(driver, iq: int, m: int) -> tuple[float, float]:
    """Viewport coordinates of the point (path row iq, mode m) of the band plot."""
    return driver.execute_script("""
        const gd = document.getElementById('bands'), L = gd._fullLayout;
        const k = quorvelView.pointOf(arguments[0], arguments[1]);
        const t = gd.data[0], box = gd.getBoundingClientRect();
        return [box.left + L._size.l + L.xaxis.l2p(t.x[k]),
                box.top + L._size.t + L.yaxis.l2p(t.y[k])];""", iq, m)


def pointer(driver, x: float, y: float, click: bool = False) -> None:
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.actions.action_builder import ActionBuilder

    actions = ActionChains(driver)
    builder = ActionBuilder(driver)
    builder.pointer_action.move_to_location(int(round(x)) - 1, int(round(y)))
    builder.pointer_action.move_to_location(int(round(x)), int(round(y)))
    if click:
        builder.pointer_action.click()
    builder.perform()
    actions.reset_actions()


def test_loads_without_console_errors_or_network(opened):
    _, console, performance = opened
    assert [e for e in console if e["level"] in ("SEVERE", "WARNING")] == []
    urls = []
    for entry in performance:
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    page = [u for u in urls if u.startswith("file://")]
    assert len(page) == 1 and page[0].endswith("nacl.html")
    assert [u for u in urls if not u.startswith(("file://", "data:"))] == []


def test_hover_shows_the_computed_frequency(opened, lone_mode):
    driver = opened[0]
    iq, m, freq, q, _ = lone_mode
    pointer(driver, *point_pixel(driver, iq, m))
    text = wait_for(driver, "const h = document.querySelector('.hoverlayer .hovertext');"
                            "return h && h.textContent")
    found = re.search(r"mode (\d+): (-?[\d.]+) THz", text)
    assert found, text
    assert int(found.group(1)) == m + 1
    assert float(found.group(2)) == pytest.approx(freq, abs=6e-5)  # shown to 4 decimals
    shown_q = [float(x) for x in re.search(r"q = \(([^)]*)\)", text).group(1).split(",")]
    np.testing.assert_allclose(shown_q, q, atol=6e-5)
    assert re.search(r"\|v\| = \d+ m/s", text)


def test_click_animates_the_mode_along_its_pattern(opened, lone_mode, nacl):
    """A click on a band point shows its frequency and q and starts the animation;
    between two frames every atom moves along Re[c·exp(−iφ)], c = e/√m·exp(2πi q·(n+τ))."""
    driver = opened[0]
    iq, m, freq, q, e = lone_mode
    pointer(driver, *point_pixel(driver, iq, m), click=True)
    wait_for(driver, "return document.getElementById('mode-info').dataset.animating === '1'")
    info = driver.execute_script("return Object.assign({}, "
                                 "document.getElementById('mode-info').dataset)")
    assert (int(info["iq"]), int(info["mode"])) == (iq, m)
    assert float(info["frequency"]) == pytest.approx(freq, rel=1e-6)
    np.testing.assert_allclose([float(x) for x in info["q"].split()], q, atol=1e-7)
    shown = driver.execute_script("return document.getElementById('mode-frequency').textContent")
    assert float(shown) == pytest.approx(freq, abs=6e-5)

    atoms = np.array(driver.execute_script("return quorvelView.atoms()"))
    r0 = np.array(driver.execute_script("return quorvelView.equilibrium()")).reshape(-1, 3)
    crystal = nacl.crystal
    frac = atoms[:, :3] + np.asarray(crystal.positions)[atoms[:, 3]]
    np.testing.assert_allclose(r0, frac @ np.asarray(crystal.cell), atol=1e-9)
    c = (e / np.sqrt(np.asarray(crystal.masses))[:, None])[atoms[:, 3]] \
        * np.exp(2j * np.pi * frac @ q)[:, None]
    basis = np.stack([c.real.ravel(), c.imag.ravel()], axis=1)

    frames = []
    for _ in range(2):
        time.sleep(0.25)
        where, state = driver.execute_script(
            "return [quorvelView.positions(), quorvelView.state()]")
        frames.append((np.array(where), state))
    (p1, s1), (p2, s2) = frames
    assert s2["frame"] > s1["frame"] and s1["running"]
    step = p2 - p1
    assert np.linalg.norm(step) > 1e-3
    angles = []
    for u in (p1 - r0.ravel(), step, p2 - r0.ravel()):
        (a, b), *_ = np.linalg.lstsq(basis, u, rcond=None)
        assert np.linalg.norm(basis @ (a, b) - u) <= 0.02 * np.linalg.norm(u)
        angles.append(np.arctan2(-b, a))  # u ∝ Re[c·exp(i(α − φ))]: the angle is α − φ
    # the wave runs the right way: α − φ falls by the phase advanced between the frames
    turned = np.angle(np.exp(1j * (angles[0] - angles[2])))
    assert turned == pytest.approx(np.angle(np.exp(1j * (s2["phase"] - s1["phase"]))), abs=0.03)
    # the atom that moves most moves by the amplitude at most
    moved = np.linalg.norm((p1 - r0.ravel()).reshape(-1, 3), axis=1)
    assert moved.max() <= s1["amplitude"] * 1.001


def test_the_notebook_frame_runs_the_page(browser, nacl_page, tmp_path):
    """``_repr_html_`` as a notebook puts it in its output: the page inside runs (its
    sandbox lets scripts run) and inflates the patterns."""
    host = tmp_path / "notebook.html"
    host.write_text("<!DOCTYPE html><html><head><meta charset='utf-8'>"
                    "<link rel='icon' href='data:,'></head><body>"
                    + nacl_page[0]._repr_html_() + "</body></html>", encoding="utf-8")
    first = browser.current_window_handle
    browser.switch_to.new_window("tab")  # the other tests' page stays open in its own
    try:
        browser.get(host.as_uri())
        browser.switch_to.frame(browser.find_element("tag name", "iframe"))
        wait_for(browser, "return window.quorvelPatternsReady")
        browser.execute_script("quorvelView.showMode(5, 5)")
        wait_for(browser, "return document.getElementById('mode-info').dataset.animating")
        assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
    finally:
        browser.close()
        browser.switch_to.window(first)


@pytest.mark.parametrize("colour", ["velocity", "element:Na", "element:Cl"])
def test_colouring_shows_the_computed_values(opened, lone_mode, nacl, nacl_page, colour):
    """The colour of a point is |v| or the mode's share on the element, as computed."""
    driver = opened[0]
    iq, m, *_ = lone_mode
    band = nacl_page[1]
    value = driver.execute_script("""
        const s = document.getElementById('colour-by');
        s.value = arguments[0]; s.dispatchEvent(new Event('change'));
        const gd = document.getElementById('bands');
        const dots = gd.data.find(t => t.meta === 'dots');
        return dots.marker.color[arguments[2] * quorvelView.nq + arguments[1]];""",
                                  colour, iq, m)
    modes = nacl.phonons(band.qpts[iq:iq + 1], group_velocities=True,
                         gamma_direction=band.gamma_directions[iq:iq + 1])
    if colour == "velocity":
        assert value == pytest.approx(np.linalg.norm(modes.group_velocities[0, m]), rel=1e-5)
    else:
        atom = nacl.crystal.symbols.index(colour.split(":")[1])
        share = (np.abs(modes.eigenvectors[0, m, atom]) ** 2).sum()
        assert value == pytest.approx(share, abs=0.5 / 255 + 1e-6)


def test_repeats_rebuild_the_supercell(opened, lone_mode):
    driver = opened[0]
    iq, m, *_ = lone_mode
    atoms = driver.execute_script("""
        quorvelView.showMode(arguments[0], arguments[1]);
        ['rep-a', 'rep-b', 'rep-c'].forEach((id, c) => {
            const el = document.getElementById(id);
            el.value = [1, 2, 3][c]; el.dispatchEvent(new Event('change')); });
        return quorvelView.atoms();""", iq, m)
    assert len(atoms) == 1 * 2 * 3 * 2
    assert {tuple(a[:3]) for a in atoms} == {(0, b, c) for b in range(2) for c in range(3)}
