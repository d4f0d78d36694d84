"""The quorvel command on the bundled examples, run in-process through main(argv)."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import threading
import types

import numpy as np
import pytest

import quorvel
from quorvel import cli
from quorvel.properties import writers as output

REF = np.load(quorvel.example_path("NaCl").parent / "reference.npz")
THZ_PER_MEV = 1 / 4.135667696
GAMMA_ROW = list(REF["q_label"]).index("G")


def run(argv: list[str], capsys) -> tuple[int, str, str]:
    code = cli.main(argv)
    out, err = capsys.readouterr()
    return code, out, err


@pytest.fixture(scope="module")
def nacl_bands(tmp_path_factory):
    """Default-path bands of NaCl (seekpath's cF2 path), with and without the correction."""
    d = tmp_path_factory.mktemp("bands")
    results = {}
    for name, extra in (("nac", []), ("nonac", ["--no-nac"])):
        path = d / f"{name}.npz"
        assert cli.main(["bands", "--path-source", "built-in", "-o", str(path), *extra]) == 0
        results[name] = dict(np.load(path))
    return results


def _ends(arrays: dict) -> np.ndarray:
    """Rows of the band arrays that end a straight segment."""
    seg = arrays["segment"]
    first = np.r_[True, seg[1:] != seg[:-1]]
    last = np.r_[seg[1:] != seg[:-1], True]
    return np.flatnonzero(first | last)


def test_bands_run_on_the_bundled_example_and_say_so(capsys):
    code, out, err = run(["bands", "--points", "20", "--path", "G X"], capsys)
    assert code == 0
    notes = [line for line in err.splitlines() if "bundled" in line]
    assert len(notes) == 1 and "NaCl" in notes[0]
    rows = [line for line in out.splitlines() if not line.startswith("#")][1:]
    assert len(rows) == 20
    assert rows[0].split()[4] == "Γ" and rows[-1].split()[4] == "X"


def test_band_path_ends_agree_with_phonopy_and_with_qpoints(nacl_bands, tmp_path, capsys):
    arrays = nacl_bands["nac"]
    ends = _ends(arrays)
    labels = arrays["label"][ends]
    assert set(labels) == {"Γ", "X", "W", "K", "L", "U"}
    ref_label = list(REF["q_label"])
    for row, label in zip(ends, labels):
        if label == "Γ":
            continue  # Γ is split; checked below
        # seekpath's points are the ones phonopy's reference used
        k = ref_label.index(label)
        assert np.allclose(arrays["qpts"][row], REF["qpts"][k])
        assert np.allclose(arrays["frequencies"][row], REF["freqs_thz_nac"][k], atol=2e-6)
    # the same points through `quorvel qpoints --qfile`
    qfile = tmp_path / "q.txt"
    np.savetxt(qfile, arrays["qpts"][ends], header="path ends")
    out = tmp_path / "q.npz"
    assert cli.main(["qpoints", "--qfile", str(qfile), "-o", str(out)]) == 0
    q = np.load(out)
    not_gamma = labels != "Γ"
    assert np.allclose(q["frequencies"][not_gamma], arrays["frequencies"][ends][not_gamma],
                       rtol=0, atol=1e-10)
    capsys.readouterr()


def test_lo_to_splitting_shows_on_both_sides_of_gamma(nacl_bands):
    nac, nonac = nacl_bands["nac"], nacl_bands["nonac"]
    gamma_rows = [r for r in _ends(nac) if nac["label"][r] == "Γ"]
    # Γ opens the path and sits between K and L: three rows, each split like
    # phonopy's Γ approached along a direction (isotropic in cubic NaCl)
    assert len(gamma_rows) == 3
    for r in gamma_rows:
        assert np.allclose(nac["frequencies"][r][3:], REF["freqs_thz_gamma_dir"][0][3:],
                           atol=2e-6)
        assert np.allclose(nonac["frequencies"][r][3:], REF["freqs_thz_nonac"][GAMMA_ROW][3:],
                           atol=1e-6)
        assert np.ptp(nonac["frequencies"][r][3:]) < 1e-6
    # and the bands next to Γ run into the split values, not the unsplit one
    for r in gamma_rows:
        nxt = r + 1 if r + 1 < len(nac["segment"]) and nac["segment"][r + 1] == nac["segment"][r] \
            else r - 1
        assert np.allclose(nac["frequencies"][nxt][3:], nac["frequencies"][r][3:], atol=0.1)


def test_band_outputs_agree_across_formats_and_units(nacl_bands, tmp_path, capsys):
    base = ["bands", "--path-source", "built-in", "--quiet"]
    assert cli.main([*base, "-o", str(tmp_path / "b.csv")]) == 0
    assert cli.main([*base, "-o", str(tmp_path / "b.json")]) == 0
    assert cli.main([*base, "--unit", "meV", "-o", str(tmp_path / "mev.npz")]) == 0
    ref = nacl_bands["nac"]
    table = np.genfromtxt(tmp_path / "b.csv", delimiter=",", names=True, dtype=None,
                          encoding="utf-8")
    csv_freqs = np.column_stack([table[f"freq_{m}_THz"] for m in range(1, 7)])
    assert np.array_equal(csv_freqs, ref["frequencies"])
    assert np.array_equal(table["distance_1A"], ref["distance"])
    doc = json.loads((tmp_path / "b.json").read_text(encoding="utf-8"))
    assert doc["kind"] == "bands" and doc["unit"] == "THz"
    assert np.array_equal(doc["frequencies"], ref["frequencies"])
    assert doc["tick_label"] == ["Γ", "X", "U|K", "Γ", "L", "W", "X"]
    mev = np.load(tmp_path / "mev.npz")
    assert str(mev["unit"]) == "meV"
    assert np.allclose(mev["frequencies"] * THZ_PER_MEV, ref["frequencies"], atol=1e-9)
    capsys.readouterr()


@pytest.mark.parametrize("extra", [[], ["--adaptive"], ["--unit", "cm-1", "--width", "2"]],
                         ids=["gaussian", "adaptive", "cm-1"])
def test_dos_integrates_to_3n(extra, tmp_path):
    out = tmp_path / "dos.npz"
    assert cli.main(["dos", "--mesh", "8", "8", "8", "-o", str(out), "--quiet", *extra]) == 0
    d = np.load(out)
    assert int(d["n_modes"]) == 6
    assert np.sum(d["dos"] * np.diff(d["bin_edges"])) == pytest.approx(6, abs=1e-6)
    # the mean frequency is that of all modes of the full 8x8x8 mesh, in the chosen unit
    per_thz = 33.35640952 if "cm-1" in extra else 1.0
    mean = np.sum(d["frequency"] * d["dos"] * np.diff(d["bin_edges"])) / 6 / per_thz
    q = np.stack(np.meshgrid(*[np.arange(8) / 8] * 3, indexing="ij"), axis=-1).reshape(-1, 3)
    f = quorvel.load(quorvel.example_path()).phonons(q, eigenvectors=False).frequencies
    assert mean == pytest.approx(f.mean(), abs=1e-3)


def test_adaptive_dos_on_a_coarse_mesh_is_closer_to_a_fine_one(tmp_path):
    """Adaptive widths should beat one fixed narrow width on a coarse mesh."""
    def dos(mesh, *extra):
        out = tmp_path / f"{mesh}{'-'.join(extra)}.npz"
        argv = ["dos", "--mesh", *[str(mesh)] * 3, "--fmin", "-1", "--fmax", "8",
                "--bins", "180", "-o", str(out), "--quiet", *extra]
        assert cli.main(argv) == 0
        return np.load(out)["dos"]

    fine = dos(24, "--width", "0.05")
    err_fixed = np.abs(dos(8, "--width", "0.05") - fine).mean()
    err_adaptive = np.abs(dos(8, "--adaptive") - fine).mean()
    assert err_adaptive < 0.7 * err_fixed


@pytest.mark.parametrize("solver", ["auto", "lapack"])
def test_qpoints_text_table_eigenvectors_and_velocities(tmp_path, capsys, solver):
    k = [0, 1, 2]  # random points of the reference, uncorrected phonopy results
    argv = ["qpoints", "--no-nac", "--eigenvectors", "--velocities", "--solver", solver]
    for q in REF["qpts"][k]:
        argv += ["--q", " ".join(repr(float(x)) for x in q)]
    code, out, err = run(argv, capsys)
    assert code == 0
    mode_lines = [line.split() for line in out.splitlines()[1:] if "x:" not in line]
    freqs = np.array([float(parts[-4]) for parts in mode_lines]).reshape(3, 6)
    assert np.allclose(freqs, REF["freqs_thz_nonac"][k], atol=2e-6)
    assert sum("Na x:" in line for line in out.splitlines()) == 18

    npz = tmp_path / "q.npz"
    assert cli.main([*argv, "-o", str(npz)]) == 0
    got = np.load(npz)
    assert got["eigenvectors"].shape == (3, 6, 2, 3)
    assert got["group_velocities"].shape == (3, 6, 3)
    # phonopy's eigenvectors are columns of (3N, 3N); ours are (mode, atom, xyz)
    overlap = np.abs(np.einsum("qmx,qxm->qm", got["eigenvectors"].reshape(3, 6, 6).conj(),
                               REF["evecs_nonac"][k]))
    assert np.allclose(overlap, 1, atol=1e-9)
    assert np.allclose(got["group_velocities"], REF["gv_nonac"][k] * 100, atol=1e-4)  # m/s

    csv = tmp_path / "q.csv"
    assert cli.main([*argv, "-o", str(csv)]) == 0
    table = np.genfromtxt(csv, delimiter=",", names=True)
    assert len(table) == 18
    assert np.allclose(table["e_1Na_x_re"] + 1j * table["e_1Na_x_im"],
                       got["eigenvectors"][:, :, 0, 0].ravel())
    assert np.allclose(table["v_y_ms"], got["group_velocities"][:, :, 1].ravel())
    capsys.readouterr()


@pytest.mark.parametrize("flag", [[], ["--no-velocity-symmetry"]])
def test_qpoints_velocities_averaged_unless_asked_not_to(tmp_path, flag):
    """On Γ–L the averaging changes the degenerate modes; the flag reaches phonons()."""
    out = tmp_path / "v.npz"
    q = [[0.25, 0.25, 0.25], [0.1, 0.2, 0.3]]
    argv = ["qpoints", "--velocities", "-q", "-o", str(out), *flag]
    for row in q:
        argv += ["--q", " ".join(map(str, row))]
    assert cli.main(argv) == 0
    want = quorvel.load(quorvel.example_path("NaCl")).phonons(
        q, group_velocities=True, symmetrize_velocities=not flag).group_velocities
    np.testing.assert_array_equal(np.load(out)["group_velocities"], want)


def test_qpoints_gamma_direction_splits_gamma(capsys):
    code, out, _ = run(["qpoints", "--q", "0 0 0", "--q", "1 0 0", "--gamma-direction",
                        "1 1 0"], capsys)
    assert code == 0
    freqs = np.array([float(line.split()[-1]) for line in out.splitlines()[1:]]).reshape(2, 6)
    assert np.allclose(freqs, REF["freqs_thz_gamma_dir"][3], atol=2e-6)


@pytest.mark.parametrize(("command", "suffix"), [("bands", ".png"), ("bands", ".svg"),
                                                 ("dos", ".pdf"), ("dos", ".png")])
def test_plots_are_written(command, suffix, tmp_path):
    pytest.importorskip("matplotlib")
    out = tmp_path / f"plot{suffix}"
    extra = ["--mesh", "6", "6", "6"] if command == "dos" else ["--points", "60"]
    assert cli.main([command, "--plot", str(out), "--quiet", *extra]) == 0
    data = out.read_bytes()
    magic = {".png": b"\x89PNG", ".svg": b"<?xml", ".pdf": b"%PDF"}[suffix]
    assert data.startswith(magic) and len(data) > 5000


@pytest.mark.parametrize(("path", "labels"), [
    ("0 0 0 G; 1/2 0 1/2 X | 1/2 1/2 1/2 R; 0 0 0 G", ["Γ", "X|R", "Γ"]),
    ("G X | X L", ["Γ", "X", "L"]),
    (None, ["Γ", "X", "U|K", "Γ", "L", "W", "X"]),  # seekpath's cF2 path
])
def test_band_plot_has_one_joined_tick_at_each_break(path, labels, tmp_path, monkeypatch):
    figure = pytest.importorskip("matplotlib.figure")
    drawn = []
    real_savefig = figure.Figure.savefig

    def keep(self, *args, **kwargs):
        drawn.append(self)
        return real_savefig(self, *args, **kwargs)

    monkeypatch.setattr(figure.Figure, "savefig", keep)
    argv = ["bands", "--plot", str(tmp_path / "b.png"), "--quiet", "-o", str(tmp_path / "b.npz")]
    assert cli.main(argv + ([] if path is None else ["--path", path])) == 0
    ax = drawn[0].axes[0]
    assert [t.get_text() for t in ax.get_xticklabels()] == labels
    bands = np.load(tmp_path / "b.npz")
    ticks = ax.get_xticks()
    assert np.all(np.diff(ticks) > 0.05 * ticks[-1])  # no two labels on one spot
    ends = bands["distance"][_ends(bands)]  # every segment end sits on a tick
    assert np.isclose(ends[:, None], ticks[None, :]).any(axis=1).all()
    assert list(bands["tick_label"]) == labels
    assert ax.get_title() == "NaCl"


def test_si_without_born_charges_runs_with_the_default_path(capsys):
    code, out, err = run(["bands", "--example", "Si", "--points", "40"], capsys)
    assert code == 0 and "warning" not in err
    rows = [line.split() for line in out.splitlines()[2:]]
    gamma = [r for r in rows if r[4] == "Γ"]
    assert gamma and all(abs(float(x)) < 1e-3 for x in gamma[0][5:8])


def _write(tmp_path, name, text):
    p = tmp_path / name
    p.write_text(text, encoding="utf-8")
    return str(p)


BAD = [
    (["bands", "{tmp}/missing.yaml"], "not found"),
    (["bands", "{tmp}"], "is a directory"),
    (["bands", "{garbage}"], "cannot read the model"),
    (["bands", "--path", "G X Q"], "unknown label 'Q'"),
    (["bands", "--path", "G X | L"], "fewer than two points"),
    (["bands", "--path", "0 0 0; 1/2 0"], "cannot read point"),
    (["bands", "--points", "0"], "argument --points: '0' must be at least 2"),
    (["bands", "--points", "1"], "argument --points: '1' must be at least 2"),
    (["bands", "--plot", "out.gif"], "must end in .png, .svg, .pdf"),
    (["bands", "--unit", "GHz"], "unknown unit 'GHz'"),
    (["dos", "--mesh", "0", "4", "4"], "must be at least 1"),
    (["dos", "--mesh", "4", "4"], "--mesh"),
    (["dos", "--mesh", "4", "x", "4"], "not a whole number"),
    (["dos", "--width", "-1"], "positive"),
    (["dos", "--mesh", "1000", "1000", "1000"], "more than"),
    (["dos", "--output", "dos.txt"], "must end in .csv, .json, .npz"),
    (["qpoints"], "--q or --qfile"),
    (["qpoints", "--q", "0 0"], "not three numbers"),
    (["qpoints", "--qfile", "{tmp}/none.txt"], "not found"),
    (["qpoints", "--qfile", "{badq}"], "line 2"),
    (["qpoints", "--q", "0 0 0", "--gamma-direction", "0 0 0"], "zero vector"),
    (["phonons"], "invalid choice"),
    ([], "COMMAND (bands, displacements, dos, fc, gruneisen, mesh, qha, qpoints, thermal or "
         "view; see"),
    # numbers beyond a float, infinities and NaN, wherever a number is read
    (["qpoints", "--q", "1e400 0 0"], "'1e400' is too large"),
    (["qpoints", "--q", "0 10" + "0" * 400 + "/3 0"], "too large"),
    (["qpoints", "--q", "0 -inf 0"], "not a finite number"),
    (["qpoints", "--q", "nan 0 0"], "not a finite number"),
    (["qpoints", "--q", "0 0 0", "--gamma-direction", "1 1e999 0"], "too large"),
    (["qpoints", "--qfile", "{hugeq}"], "line 3: '0 0 -1e400': '-1e400' is too large"),
    (["qpoints", "--qfile", "{binq}"], "is not a text file"),
    (["qpoints", "--qfile", "{tmp}"], "is a directory"),
    (["qpoints", "--q", "1" * 500 + "/3 0 0"], "'1111111111111111111111111111111111111...'"),
    (["bands", "--path", "0 0 0; 1e400 0 0"], "--path: '1e400' is too large"),
    (["bands", "--path", "0 0 0; 0 infinity 0 X"], "--path: 'infinity' is not a finite"),
    (["bands", "--path", "0 0 0; 1e300 1e300 0"], "too far apart"),
    (["bands", "--points", "1" + "0" * 30], "too large"),
    (["dos", "--fmin", "1e400"], "--fmin: '1e400' is too large"),
    (["dos", "--fmax", "NaN"], "not a finite number"),
    (["dos", "--fmin=-1e308", "--fmax", "1e308"], "too far apart"),
    (["dos", "--width", "inf"], "not a finite number"),
    (["dos", "--adaptive", "--adaptive-factor", "1e309"], "too large"),
    (["dos", "--mesh", "999999999", "999999999", "999999999"], "more than"),
    (["dos", "--bins", "1000000000"], "--bins 1000000000 is more than"),
    (["dos", "--width", "1e308"], "--width 1e+308 is larger than"),
    (["dos", "--adaptive", "--min-width", "1e200"], "--min-width 1e+200 is larger than"),
    (["dos", "--adaptive", "--adaptive-factor", "1e300"], "--adaptive-factor 1e+300 is larger"),
    (["qpoints", "--q", "0 0 0", "--solver", "eigh"], "invalid choice: 'eigh'"),
]


@pytest.mark.parametrize(("argv", "message"), BAD, ids=[" ".join(a) for a, _ in BAD])
def test_bad_input_gives_one_error_line(argv, message, tmp_path, capsys):
    garbage = _write(tmp_path, "bad.yaml", "phonopy:\n  version: 2.17\nprimitive_cell: [1, 2\n")
    badq = _write(tmp_path, "q.txt", "0 0 0\n0.5 zero 0\n")
    hugeq = _write(tmp_path, "huge.txt", "0 0 0\n# 1e400\n0 0 -1e400\n")
    binq = tmp_path / "bin.txt"
    binq.write_bytes(b"\xff\xfe0 0 0\n")
    argv = [a.format(tmp=tmp_path, garbage=garbage, badq=badq, hugeq=hugeq, binq=binq)
            for a in argv]
    code, out, err = run(argv, capsys)
    assert code in (1, 2)
    lines = [line for line in err.splitlines() if not line.startswith("quorvel: no model")]
    assert len(lines) == 1, err
    assert lines[0].startswith("quorvel: error: ") and message in lines[0]
    assert "Traceback" not in err


@pytest.mark.parametrize("command", ["bands", "dos", "qpoints"])
def test_help_explains_every_option_with_its_default(command, capsys, monkeypatch):
    monkeypatch.setenv("COLUMNS", "1000")  # no wrapping inside a help text
    code, out, _ = run([command, "--help"], capsys)
    assert code == 0
    blocks: dict = {}  # option -> its help text, which may start on the next line
    current = None
    for line in out.splitlines():
        if line.startswith("  -"):
            current = line.split()[0].rstrip(",")
            blocks[current] = line
        elif current is not None and line.startswith("    "):
            blocks[current] += " " + line.strip()
    sub = cli.build_parser()._subparsers._group_actions[0].choices[command]
    for action in sub._actions:
        if not action.option_strings or action.dest == "help":
            continue
        text = blocks[action.option_strings[0]]
        assert len(text.split()) > 3, text
        if action.default not in (None, False):
            assert f"(default: {action.default})" in text, text
        elif action.nargs != 0 and action.dest not in ("plot", "output", "path", "q", "qfile",
                                                       "gamma_direction"):
            assert "(default: " in text, text  # says what happens without it


@pytest.mark.parametrize("argv", [
    ["dos", "--mesh", "100", "100", "100", "-o", "{tmp}/nodir/x.csv"],
    ["dos", "--plot", "{tmp}/nodir/x.png"],
    ["bands", "-o", "{tmp}/b.csv", "--plot", "{file}/x.png"],
    ["bands", "--plot", "{tmp}/folder.svg"],
    ["qpoints", "--q", "0 0 0", "-o", "{tmp}/nodir/q.npz"],
    ["qpoints", "--q", "0 0 0", "-o", "{tmp}/folder.json"],
], ids=lambda a: " ".join(a[:1] + a[-2:]))
def test_unwritable_outputs_fail_before_any_computation(argv, tmp_path, capsys, monkeypatch):
    (tmp_path / "folder.svg").mkdir()
    (tmp_path / "folder.json").mkdir()
    (tmp_path / "file").write_text("")

    def never(*args, **kwargs):
        raise AssertionError("computed before checking the outputs")

    monkeypatch.setattr("quorvel.io.phonopy_params.load", never)
    monkeypatch.setattr(quorvel.ForceConstants, "phonons", never)
    code, out, err = run([a.format(tmp=tmp_path, file=tmp_path / "file") for a in argv], capsys)
    assert code == 1 and out == ""
    assert err.startswith("quorvel: error: ") and len(err.splitlines()) == 1, err
    assert "folder" in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["file", "folder.json", "folder.svg"]


def test_output_check_keeps_existing_files(tmp_path, capsys):
    target = tmp_path / "q.csv"
    target.write_text("old")
    assert run(["qpoints", "--q", "0 0 0", "-o", str(target), "--no-nac"], capsys)[0] == 0
    assert target.read_text().startswith("q_index,")


@pytest.mark.parametrize("command", [["qpoints", "--qfile", "{qfile}", "--eigenvectors",
                                      "--velocities"], ["bands", "--points", "23"],
                                     ["dos", "--mesh", "3", "3", "3", "--bins", "17"]])
def test_tables_written_in_blocks_equal_the_whole(command, tmp_path, monkeypatch):
    """Block boundaries leave no trace: CSV and JSON as written in one piece."""
    qfile = _write(tmp_path, "q.txt", "0 0 0\n1/2 0 1/2\n0.1 0.2 0.3\n-0.25 1/3 0.75\n"
                   "0.125 0.5 0\n")
    argv = [a.format(qfile=qfile) for a in command] + ["--quiet"]
    for suffix in (".csv", ".json"):
        texts = []
        for block in (2, 10**6):
            monkeypatch.setattr(output, "WRITE_BLOCK", block)
            path = tmp_path / f"{block}{suffix}"
            assert cli.main([*argv, "-o", str(path)]) == 0
            texts.append(path.read_text(encoding="utf-8"))
        assert texts[0] == texts[1]
    assert cli.main([*argv, "-o", str(tmp_path / "x.npz")]) == 0
    doc = json.loads(texts[0])
    with np.load(tmp_path / "x.npz") as npz:
        assert sorted(doc) == sorted(npz.files)
        for key in npz.files:
            want = npz[key]
            if np.iscomplexobj(want):
                want = np.stack([want.real, want.imag], axis=-1)
            assert np.array_equal(np.array(doc[key]), want), key


def test_qfile_numbers_and_progress(tmp_path, monkeypatch):
    """Decimals, fractions and exponents read exactly as in --q; progress by lines."""
    path = _write(tmp_path, "q.txt", "# header\n1/3 -2/7 0.5\n\n-1e-3, 1E2 +0.25  # note\n"
                  "7 0 -3/4\n")
    monkeypatch.setattr("quorvel.cli.qpoints.QFILE_PROGRESS_LINES", 2)
    seen = []
    q = cli.read_qfile(path, lambda done, total: seen.append((done, total)))
    assert np.array_equal(q, [[1 / 3, -2 / 7, 0.5], [-1e-3, 100.0, 0.25], [7.0, 0.0, -0.75]])
    assert seen == [(2, 5), (4, 5)]


def test_version(capsys):
    code, out, _ = run(["--version"], capsys)
    isa = quorvel.kernel_isa()
    assert isa in ("generic", "avx2", "avx512")
    assert code == 0 and out == f"quorvel {quorvel.__version__} (kernels: {isa})\n"


def test_ctrl_c_stops_between_chunks(monkeypatch, capsys):
    """Ctrl-C during the second call of the module (the library's chunks) ends the run."""
    import quorvel.engine.phonons

    calls = []
    ext = quorvel.engine.phonons._module()

    def interrupted(*args):
        calls.append(1)
        if len(calls) == 2:
            raise KeyboardInterrupt
        return ext.calculate_phonons(*args)

    monkeypatch.setattr(quorvel.engine.phonons, "_module",
                        lambda: types.SimpleNamespace(calculate_phonons=interrupted))
    code, out, err = run(["dos", "--mesh", "12", "12", "12"], capsys)
    assert code == 130
    assert err.strip().splitlines()[-1] == "quorvel: interrupted"
    assert "Traceback" not in err and out == ""


def test_console_script(tmp_path):
    exe = shutil.which("quorvel")
    if exe is None:
        pytest.skip("the quorvel console script is not installed")
    res = subprocess.run([exe, "qpoints", "--q", "1/2 0 1/2"], capture_output=True, text=True,
                         timeout=120, cwd=tmp_path)
    assert res.returncode == 0, res.stderr
    freqs = [float(line.split()[-1]) for line in res.stdout.splitlines()[1:]]
    assert np.allclose(freqs, REF["freqs_thz_nac"][list(REF["q_label"]).index("X")], atol=2e-6)
    bad = subprocess.run([exe, "dos", "--unit", "GHz"], capture_output=True, text=True,
                         timeout=120, cwd=tmp_path)
    assert bad.returncode == 2 and bad.stderr.startswith("quorvel: error: ")


def test_qfile_from_standard_input_a_pipe_and_a_fifo(tmp_path):
    """``--qfile -`` and non-seekable files (``<(...)`` is /dev/fd/N) read like a file."""
    exe = [sys.executable, "-c", "import sys; from quorvel.cli import main; sys.exit(main())",
           "qpoints", "--no-nac", "--quiet", "--qfile"]
    text = "# X and L\n1/2 0 1/2\n0.5 0.5 0.5\n"
    plain = _write(tmp_path, "q.txt", text)
    want = subprocess.run([*exe, plain], capture_output=True, text=True, timeout=120)
    assert want.returncode == 0, want.stderr
    got = subprocess.run([*exe, "-"], input=text, capture_output=True, text=True, timeout=120)
    assert (got.returncode, got.stdout) == (0, want.stdout), got.stderr
    read_end, write_end = os.pipe()
    os.write(write_end, text.encode())
    os.close(write_end)
    try:
        got = subprocess.run([*exe, f"/dev/fd/{read_end}"], pass_fds=(read_end,),
                             capture_output=True, text=True, timeout=120)
    finally:
        os.close(read_end)
    assert (got.returncode, got.stdout) == (0, want.stdout), got.stderr
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = threading.Thread(target=fifo.write_text, args=(text,))
    writer.start()
    q = cli.read_qfile(str(fifo))
    writer.join(10)
    np.testing.assert_array_equal(q, [[0.5, 0, 0.5], [0.5, 0.5, 0.5]])
    empty = subprocess.run([*exe, "-"], input="# nothing\n", capture_output=True, text=True,
                           timeout=120)
    assert empty.returncode == 1
    assert empty.stderr.strip() == "quorvel: error: q-point file standard input has no q-points"
