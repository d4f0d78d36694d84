"""``quorvel fc`` and the sub-commands on files with forces instead of force constants
(phonopy's default phonopy_params.yaml; phonopy_disp.yaml + FORCE_SETS), written
here by phonopy from the bundled NaCl example."""

from __future__ import annotations

import re
import shutil

import numpy as np
import pytest

import quorvel
from quorvel import cli

phonopy = pytest.importorskip("phonopy")

NOTE = re.compile(r"^quorvel: force constants fitted to 2 displacements of (\S+) in "
                  r"\d+\.\d\d s \(traditional\)$", re.M)


def run(argv: list[str], capsys) -> tuple[int, str, str]:
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


@pytest.fixture(scope="module")
def calc(tmp_path_factory):
    from phonopy.file_IO import write_FORCE_SETS

    d = tmp_path_factory.mktemp("fc_cli")
    ph = phonopy.load(str(quorvel.example_path("NaCl")))
    ph.save(str(d / "phonopy_params.yaml"))  # default settings: no force constants
    disp = d / "disp"
    disp.mkdir()
    ph.save(str(disp / "phonopy_disp.yaml"), settings={"force_sets": False})
    write_FORCE_SETS(ph.dataset, str(disp / "FORCE_SETS"))
    return d


def _bands(path, capsys, tmp_path, *extra) -> tuple[np.ndarray, str]:
    out = tmp_path / f"bands{len(list(tmp_path.iterdir()))}.csv"
    code, _, err = run(["bands", path, "--points", "7", "-o", out, *extra], capsys)
    assert code == 0, err
    table = np.loadtxt(out, delimiter=",", skiprows=1, usecols=range(6, 12))
    return np.sign(table) * table**2, err


def test_fc_writes_a_file_the_sub_commands_read_without_fitting(calc, tmp_path, capsys):
    out = tmp_path / "phonopy_params.yaml"
    code, stdout, err = run(["fc", calc / "disp" / "phonopy_disp.yaml", "--force-sets",
                             calc / "disp" / "FORCE_SETS", "-o", out], capsys)
    assert code == 0 and stdout == "", err
    assert NOTE.search(err).group(1) == "FORCE_SETS"
    assert "written to" in err
    from_file, err = _bands(out, capsys, tmp_path)
    assert not NOTE.search(err)  # read, not fitted
    # phonopy's default phonopy_params.yaml: fitted on the way, the same bands
    fitted, err = _bands(calc / "phonopy_params.yaml", capsys, tmp_path)
    assert NOTE.search(err).group(1) == "phonopy_params.yaml"
    np.testing.assert_allclose(from_file, fitted, rtol=0, atol=1e-9)
    # a directory with phonopy_disp.yaml and FORCE_SETS; and the file named
    for args in ([calc / "disp"], [calc / "disp" / "phonopy_disp.yaml", "--force-sets",
                                    calc / "disp" / "FORCE_SETS"]):
        again, err = _bands(args[0], capsys, tmp_path, *args[1:])
        assert "forces from" in err  # fitted by `quorvel fc` above: kept in memory
        np.testing.assert_allclose(again, fitted, rtol=0, atol=1e-9)
    assert not (tmp_path / "phonopy_params.yaml.part").exists()


@pytest.mark.parametrize("argv,code,message", [
    (["fc", "{calc}/disp/phonopy_disp.yaml", "-o", "{calc}/disp/phonopy_disp.yaml"], 1,
     "is DATASET itself"),
    (["fc", "{calc}/disp/phonopy_disp.yaml", "-o", "{tmp}/x.csv"], 2, "must end in .yaml"),
    (["fc", "{tmp}/nothing.yaml"], 1, "not found"),
    (["fc", "{tmp}/lone/phonopy_disp.yaml", "-o", "{tmp}/o.yaml"], 1,
     "no FORCE_SETS beside it"),
    (["fc", "{calc}/phonopy_params.yaml", "--fc-method", "alm"], 2, "invalid choice"),
    (["bands", "{calc}/disp", "--force-sets", "{calc}/disp/FORCE_SETS", "--force-constants",
      "{calc}/disp/FORCE_SETS"], 2, "give one of the two"),
    (["bands", "--force-sets", "{calc}/disp/FORCE_SETS"], 2, "need a MODEL"),
], ids=lambda a: a if isinstance(a, str) else None)
def test_fc_errors(calc, tmp_path, capsys, argv, code, message):
    (tmp_path / "lone").mkdir()
    shutil.copy(calc / "disp" / "phonopy_disp.yaml", tmp_path / "lone")
    before = (calc / "disp" / "phonopy_disp.yaml").read_bytes()
    got, out, err = run([a.format(calc=calc, tmp=tmp_path) for a in argv], capsys)
    assert got == code and out == ""
    lines = err.strip().splitlines()
    assert lines[-1].startswith("quorvel: error: ") and message in lines[-1], err
    assert (calc / "disp" / "phonopy_disp.yaml").read_bytes() == before
    assert not (tmp_path / "o.yaml").exists()


def test_mismatched_force_sets_warn_on_one_line(calc, tmp_path, capsys):
    d = tmp_path / "c"
    shutil.copytree(calc / "disp", d)
    lines = (d / "FORCE_SETS").read_text().splitlines()
    lines[4] = "  0.0000000000000000   0.0100000000000000   0.0000000000000000"
    (d / "FORCE_SETS").write_text("\n".join(lines) + "\n")
    for argv in (["fc", d / "phonopy_disp.yaml", "-o", d / "out.yaml"],
                 ["qpoints", d, "--q", "0.1 0.2 0.3"]):
        code, _, err = run(argv, capsys)
        assert code == 0, err
        warned = [x for x in err.splitlines() if x.startswith("quorvel: warning: ")]
        assert len(warned) == 1 and "differ from those in" in warned[0]


@pytest.mark.parametrize("argv", [["qpoints", "{calc}/phonopy_params.yaml", "--q", "0 0 0"],
                                  ["fc", "{calc}/phonopy_params.yaml", "-o", "{tmp}/o.yaml"]])
def test_fc_method_and_symprec_reach_the_fit(calc, tmp_path, capsys, monkeypatch, argv):
    from quorvel.io import displacement_dataset as dd

    seen = []
    real = dd.fit_force_constants

    def spy(*args, method, symprec):
        seen.append((method, symprec))
        return real(*args, method="traditional", symprec=symprec)

    monkeypatch.setattr(dd, "fit_force_constants", spy)
    dd.clear_cache()
    extra = ["--fc-method", "symfc"] + (["--symprec", "2e-5"] if argv[0] == "fc" else [])
    code, _, err = run([a.format(calc=calc, tmp=tmp_path) for a in argv] + extra, capsys)
    assert code == 0, err
    assert seen == [("symfc", 2e-5 if argv[0] == "fc" else 1e-5)]
    assert "(symfc)" in err
