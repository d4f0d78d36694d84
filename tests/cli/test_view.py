"""``quorvel view``: the page written, its options and its errors."""

from __future__ import annotations

import base64
import json
import re

import numpy as np
import pytest

from quorvel import cli

pytest.importorskip("plotly")

SMALL = ["--points", "20", "--mesh", "4", "4", "4", "-q"]


def page_json(path) -> dict:
    text = path.read_text(encoding="utf-8")
    block = re.search(r'id="quorvel-data">(.*?)</script>', text, re.S)
    return json.loads(block.group(1))


def test_writes_the_page_with_the_options(tmp_path, capsys):
    out = tmp_path / "si.html"
    code = cli.main(["view", "--example", "Si", "--path", "G X", "--unit", "meV",
                     "--colour", "velocity", "--title", "silicon", "-o", str(out), *SMALL])
    assert code == 0, capsys.readouterr().err
    data = page_json(out)
    assert (data["title"], data["unit"], data["colour_by"]) == ("silicon", "meV", "velocity")
    assert data["tick_labels"] == ["Γ", "X"] and data["mesh"] == [4, 4, 4]
    f = np.frombuffer(base64.b64decode(data["frequencies"]), "<f4").reshape(data["nq"], 6)
    assert f.max() == pytest.approx(15.5 * 4.135667696, rel=0.03)  # Si: Γ optical ≈ 15.5 THz


def test_no_nac_removes_the_splitting(tmp_path):
    out = tmp_path / "p.html"
    assert cli.main(["view", "--path", "G X", "--no-nac", "-o", str(out), *SMALL]) == 0
    data = page_json(out)
    f = np.frombuffer(base64.b64decode(data["frequencies"]), "<f4").reshape(data["nq"], 6)
    np.testing.assert_allclose(f[0, 3:], f[0, 5], rtol=1e-5)  # Γ: LO = TO without it


@pytest.mark.parametrize(("argv", "code", "message"), [
    (["-o", "page.txt"], 2, "must end in .html"),
    (["-o", "missing/page.html"], 1, "does not exist"),
    (["--colour", "K"], 2, "choose none, velocity or an element of the crystal (Na, Cl)"),
    (["--path", "G Q"], 2, "Q"),
    (["--points", "1"], 2, "at least 2"),
])
def test_errors(argv, code, message, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    assert cli.main(["view", *SMALL, *argv]) == code
    err = capsys.readouterr().err
    assert message in err and "Traceback" not in err
    assert not list(tmp_path.glob("*.html"))


def test_without_plotly(monkeypatch, tmp_path, capsys):
    import sys

    monkeypatch.setitem(sys.modules, "plotly.offline", None)
    assert cli.main(["view", "-o", str(tmp_path / "p.html"), *SMALL]) == 1
    assert 'pip install "quorvel[view]"' in capsys.readouterr().err
