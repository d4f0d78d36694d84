"""``quorvel qha`` on phonopy YAMLs of Si at five volumes and an e-v.dat."""

from __future__ import annotations

import numpy as np
import pytest
from qha_models import CASES, write_scaled_yaml

import quorvel
from quorvel import cli
from quorvel.properties import eos

SCALES = np.linspace(0.985, 1.02, 5)
GAMMA = CASES["si"][2]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Five model files, their e-v.dat (with a comment and a blank line) and the models."""
    d = tmp_path_factory.mktemp("qha")
    paths = [write_scaled_yaml("Si", s, GAMMA, d / f"si_{i}.yaml") for i, s in enumerate(SCALES)]
    models = [quorvel.load(p) for p in paths]
    v = np.array([m.crystal.volume for m in models])
    e = eos.energy("vinet", v, [-10.8, 0.55, 4.2, v[1]])
    text = "# V (A^3)  E (eV)\n\n" + "".join(f"{a:.8f} {b:.10f}  # {i}\n"
                                              for i, (a, b) in enumerate(zip(v, e)))
    (d / "e-v.dat").write_text(text)
    return d, [str(p) for p in paths], models, e


def test_table_equals_the_library(files, capsys):
    d, paths, models, e = files
    out = d / "q.npz"
    argv = ["qha", *paths, "--e-v", str(d / "e-v.dat"), "--mesh", "6", "6", "6", "--tmax", "500",
            "--tstep", "25", "--eos", "murnaghan", "--pressure", "1", "-o", str(out), "-q"]
    assert cli.main(argv) == 0
    v = np.round([m.crystal.volume for m in models], 8)
    r = quorvel.qha(models, np.round(e, 10), v, mesh=(6, 6, 6), eos="murnaghan", pressure=1.0,
                    temperatures=np.arange(0.0, 501.0, 25.0))
    with np.load(out) as z:
        for key, value in r.arrays().items():
            np.testing.assert_array_equal(z[key], value, err_msg=key)
    code = cli.main([*argv[:-3], "-q"])  # no -o: the text table
    text = capsys.readouterr().out.splitlines()
    assert code == 0 and len([x for x in text if not x.startswith("#")]) == 21


@pytest.mark.parametrize("change, code, message", [
    (lambda p, ev: (p[:-1], ev), 2, "5 volume-energy lines for 4 MODELs"),
    (lambda p, ev: (p[:3], ev), 2, "5 volume-energy lines for 3 MODELs"),
    (lambda p, ev: (p[::-1], ev), 1, "same cell"),
    (lambda p, ev: (p, ev + ".missing"), 1, "file not found"),
])
def test_mismatched_inputs_are_refused(files, capsys, change, code, message):
    d, paths, _, _ = files
    p, ev = change(paths, str(d / "e-v.dat"))
    assert cli.main(["qha", *p, "--e-v", ev, "--mesh", "2", "2", "2", "-q"]) == code
    err = capsys.readouterr().err
    assert err.startswith("quorvel: error:") and message in err


def test_too_few_temperatures_and_a_bad_line(files, tmp_path, capsys):
    d, paths, _, _ = files
    base = ["qha", *paths, "--mesh", "2", "2", "2", "-q"]
    assert cli.main([*base, "--e-v", str(d / "e-v.dat"), "--tmax", "10"]) == 2
    assert "at least 3 temperatures" in capsys.readouterr().err
    bad = tmp_path / "e-v.dat"
    bad.write_text("40.0 -10.0\n41.0 oops\n")
    assert cli.main([*base, "--e-v", str(bad)]) == 1
    assert "line 2" in capsys.readouterr().err
