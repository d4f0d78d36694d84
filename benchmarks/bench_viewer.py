"""Size and opening time of the phonon page (``quorvel view``), in headless Chromium.

Pages: NaCl (2 atoms, 6 modes) and NaCl with a 54-atom primitive cell (162
modes, ``_large_cells``; needs phonopy), both with 200 path points and a
20 x 20 x 20 DOS mesh; and, as the baseline measured side by side, a page that
holds only Plotly's bundled JavaScript and draws one empty plot.

Times come from the browser's own performance timing (``performance.now()``,
from the start of the navigation): until the bands and DOS are drawn
(``window.quorvelReady``), and until the displacement patterns are inflated
(``window.quorvelPatternsReady``). Each page is loaded ``--repeat`` times,
interleaved, in one browser; the first (cold) load of each is reported apart.

    python benchmarks/bench_viewer.py
    python benchmarks/bench_viewer.py --repeat 9 --cache /tmp/nacl54.npz
    python benchmarks/bench_viewer.py --screenshot docs/nacl-viewer.png --repeat 0

``--screenshot`` also saves the NaCl page after a click on its highest band
halfway from Γ to X, coloured by the share on Na (the picture in README.md).
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(__file__))

from _machine import machine_line  # noqa: E402

import quorvel  # noqa: E402  (imported before machine_line() runs: it finds the build through it)

#: The 54-atom cell is 3 x 3 x 3 FCC primitive cells, an FCC lattice itself: the
#: FCC points of its own (3 times smaller) zone.
PATH_54 = "0 0 0 Γ; 1/2 0 1/2 X; 1/2 1/4 3/4 W; 3/8 3/8 3/4 K; 0 0 0 Γ; 1/2 1/2 1/2 L"

BASELINE = """<!DOCTYPE html><html><head><meta charset="utf-8"><link rel="icon" href="data:,">
</head><body><div id="p" style="width:900px;height:600px"></div><script>{js}</script><script>
Plotly.newPlot('p', [{{x: [0, 1], y: [0, 1], type: 'scatter'}}]).then(() => {{
  window.quorvelReady = performance.now(); window.quorvelPatternsReady = performance.now(); }});
</script></body></html>"""


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or shutil.which("chromium-browser")
    for arg in ("--headless=new", "--no-sandbox", "--window-size=1400,900",
                "--disable-dev-shm-usage"):
        options.add_argument(arg)
    driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(service=Service(executable_path=driver), options=options)


def open_time(driver, path: Path) -> tuple[float, float]:
    """(ms until drawn, ms until the patterns are ready) of one load."""
    driver.get(path.as_uri())
    end = time.monotonic() + 60
    while time.monotonic() < end:
        t = driver.execute_script("return [window.quorvelReady, window.quorvelPatternsReady]")
        if t[0] and t[1]:
            return float(t[0]), float(t[1])
        time.sleep(0.02)
    raise RuntimeError(f"{path.name} did not finish loading")


def screenshot(driver, path: Path, png: str) -> None:
    """The page coloured by the share on Na, after a click halfway along Γ-X."""
    from selenium.webdriver.common.actions.action_builder import ActionBuilder

    open_time(driver, path)
    driver.execute_script("const s = document.getElementById('colour-by');"
                          "s.value = 'element:Na'; s.dispatchEvent(new Event('change'));")
    time.sleep(0.5)
    x, y = driver.execute_script("""
        const gd = document.getElementById('bands'), L = gd._fullLayout, t = gd.data[0];
        const k = quorvelView.pointOf(12, 5), box = gd.getBoundingClientRect();
        return [box.left + L._size.l + L.xaxis.l2p(t.x[k]),
                box.top + L._size.t + L.yaxis.l2p(t.y[k])];""")
    actions = ActionBuilder(driver)
    actions.pointer_action.move_to_location(int(x), int(y))
    actions.pointer_action.click()
    actions.perform()
    time.sleep(0.9)
    driver.save_screenshot(png)
    print(f"saved {png}")


def pages(folder: Path, cache: str | None, large: bool = True) -> dict[str, Path]:
    from quorvel.viewer.page import plotly_js

    out = {}
    base = folder / "plotly-only.html"
    base.write_text(BASELINE.format(js=plotly_js()), encoding="utf-8")
    out["Plotly alone"] = base
    nacl = quorvel.load(quorvel.example_path("NaCl"))
    t = time.perf_counter()
    out["NaCl, 6 modes"] = quorvel.view(nacl).write(folder / "nacl.html")
    print(f"built the NaCl page in {time.perf_counter() - t:.1f} s")
    if not large:
        return out
    try:
        from _large_cells import expanded_phonopy

        big = quorvel.ForceConstants.from_phonopy(expanded_phonopy(54, cache))
    except ImportError as exc:
        print(f"no 54-atom page: {exc} (pip install phonopy)")
        return out
    t = time.perf_counter()
    out["54 atoms, 162 modes"] = quorvel.view(big, PATH_54).write(folder / "nacl54.html")
    print(f"built the 54-atom page in {time.perf_counter() - t:.1f} s")
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--cache", help=".npz cache of the 54-atom force constants")
    parser.add_argument("--screenshot", metavar="PNG", help="save a picture of the NaCl page")
    args = parser.parse_args()
    print(machine_line())
    with tempfile.TemporaryDirectory() as tmp:
        found = pages(Path(tmp), args.cache, large=args.repeat > 0)
        driver = browser()
        try:
            print(f"browser: {driver.capabilities.get('browserVersion')}")
            cold = {name: open_time(driver, path) for name, path in found.items()}
            if args.screenshot:
                screenshot(driver, found["NaCl, 6 modes"], args.screenshot)
            times = {name: [] for name in found}
            for _ in range(args.repeat):
                for name, path in found.items():
                    times[name].append(open_time(driver, path))
        finally:
            driver.quit()
        if not args.repeat:
            return
        base = statistics.median(t[0] for t in times["Plotly alone"])
        print(f"\n{'page':22} {'file MB':>8} {'cold ms':>8} {'drawn ms':>9} {'best':>6} "
              f"{'modes ms':>9} {'/ Plotly':>9}   (medians of {args.repeat})")
        for name, path in found.items():
            drawn = statistics.median(t[0] for t in times[name])
            ready = statistics.median(t[1] for t in times[name])
            print(f"{name:22} {path.stat().st_size / 1e6:8.2f} {cold[name][0]:8.0f} "
                  f"{drawn:9.0f} {min(t[0] for t in times[name]):6.0f} {ready:9.0f} "
                  f"{drawn / base:9.2f}")


if __name__ == "__main__":
    main()
