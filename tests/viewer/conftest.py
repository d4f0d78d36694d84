"""Fixtures of the phonon page's tests: a small NaCl page, and headless Chromium.

The browser is Debian's ``chromium`` with its ``chromedriver``, driven by Selenium
with both paths given, so nothing is downloaded. Without them the browser tests
skip, unless QUORVEL_BROWSER_TESTS=1 (set by CI), where they fail.
"""

from __future__ import annotations

import os
import shutil

import pytest

import quorvel

pytest.importorskip("plotly")

#: A page small enough to build in a second: the standard path, a coarse DOS mesh.
PAGE_OPTIONS = {"points": 80, "mesh": (8, 8, 8)}


@pytest.fixture(scope="session")
def nacl():
    return quorvel.load(quorvel.example_path("NaCl"))


@pytest.fixture(scope="session")
def nacl_page(nacl, tmp_path_factory):
    """(PhononView, BandPath, path of the written page) of NaCl."""
    from quorvel.viewer.view import band_path

    band = band_path(nacl.crystal, None, PAGE_OPTIONS["points"])
    page = quorvel.view(nacl, band, mesh=PAGE_OPTIONS["mesh"])
    path = page.write(tmp_path_factory.mktemp("page") / "nacl.html")
    return page, band, path


def _browser_paths() -> tuple[str, str] | None:
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver") or (
        "/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
    return (browser, driver) if browser and driver else None


def open_browser():
    """Headless Chromium through Selenium, its console and network events logged."""
    paths = _browser_paths()
    required = os.environ.get("QUORVEL_BROWSER_TESTS") == "1"
    if paths is None:
        if required:
            pytest.fail("QUORVEL_BROWSER_TESTS=1 but chromium or chromedriver is missing")
        pytest.skip("no chromium and chromedriver (apt-get install chromium chromium-driver)")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        if required:
            raise
        pytest.skip("selenium is not installed")
    options = webdriver.ChromeOptions()
    options.binary_location = paths[0]
    for arg in ("--headless=new", "--no-sandbox", "--window-size=1400,900",
                "--disable-dev-shm-usage"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    # The browser is no part of what a sanitizer run checks (.ci/sanitize.sh preloads
    # its runtime for the interpreter): start it without that.
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")}
    service = Service(executable_path=paths[1], env=env)
    return webdriver.Chrome(service=service, options=options)


@pytest.fixture(scope="session")
def browser():
    driver = open_browser()
    yield driver
    driver.quit()
