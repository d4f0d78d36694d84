"""The kernels' instruction-set builds: one choice per process, refusals, and agreement.

The eigen-solver, the blocked dipole sums and the mode-gradient products are
compiled for several instruction sets; ``QUORVEL_ISA`` picks one for the whole
process (the choice is made once, so each build runs in a child process here).
Within a build results are identical for any thread count (the thread tests of
the other files, which CI runs under every build the host has); across builds
they agree to rounding, to the bounds below.
"""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

_quorvel = pytest.importorskip("quorvel._quorvel")

import quorvel  # noqa: E402
from quorvel.core import build_info  # noqa: E402

BUILDS = ("generic", "avx2", "avx512")
TESTS = pathlib.Path(__file__).parent

#: Cross-build bounds. The builds differ in fused multiply-adds and in the order of
#: vectorised sums, so their matrices differ by a few ulps of the largest element ε‖D‖:
#: eigenvalues f|f| by as much (relative to the largest), the projector of a mode by
#: about ε‖D‖/(its gap to the next eigenvalue), i.e. ε·max|f|/gap in frequency terms
#: (modes closer than 1e-4 of the scale are left out: degenerate ones have no projector
#: of their own), the velocities by a few ulps of the largest. Measured on AMD EPYC
#: (AVX2; generic vs avx2): eigenvalues 1.4e-15, projectors 1e-16·max|f|/gap at most,
#: velocities 2.8e-13 of their maxima (modes of zero frequency left out).
EIGENVALUE_BOUND = 1e-14
PROJECTOR_BOUND = 1e-14
VELOCITY_BOUND = 1e-11


def _env(build: str | None) -> dict[str, str]:
    env = dict(os.environ)
    env.pop("QUORVEL_ISA", None)
    if build is not None:
        env["QUORVEL_ISA"] = build
    return env


def _child(code: str, build: str | None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], env=_env(build), capture_output=True,
                          text=True, timeout=600)


def _qpoints() -> np.ndarray:
    """General points, Γ and Γ-equivalent ones, symmetry lines, and points far outside."""
    rng = np.random.default_rng(5)
    q = rng.uniform(-0.5, 0.5, (60, 3))
    q[:4] = [(0, 0, 0), (1, -1, 2), (0.5, 0.5, 0), (0.25, 0.25, 0.25)]
    q[4:14, 1] = q[4:14, 0]
    q[14:20] += rng.integers(-40, 40, (6, 3))
    return q


def results() -> dict[str, np.ndarray]:
    """Frequencies, eigenvector projectors and velocities of the shipped models, with
    both solvers and with and without the dipole correction, on three threads; the
    batched solver's eigenvalues (as signed square roots) and projectors of some
    matrices of the solver table."""
    out = {}
    q = _qpoints()
    for name in ("NaCl", "Si"):
        model = quorvel.load(quorvel.example_path(name))
        for solver in ("native", "lapack"):
            for dipole in {False, model.has_dipole}:
                m = model.phonons(q, eigenvectors=True, group_velocities=True, dipole=dipole,
                                  solver=solver, threads=3)
                key = f"{name}-{solver}-{'dipole' if dipole else 'plain'}"
                e = m.eigenvectors.reshape(len(q), m.frequencies.shape[1], -1)
                out[f"{key}-f"] = m.frequencies
                # |e_m><e_m|: the same for any phase of a non-degenerate mode
                out[f"{key}-p"] = np.einsum("qma,qmb->qmab", e, e.conj())
                out[f"{key}-v"] = m.group_velocities
    # the batched solver on its own, at orders the shipped models do not reach, each
    # matrix beside a companion of another scale
    from test_eigen_solver import MATRICES

    for name in ("random 18", "acoustic beside 1e4 18", "clusters 1e-12 apart 18", "random 48"):
        h = MATRICES[name]
        a = np.array([h, 1e-200 * h.T])
        w = np.zeros(a.shape[:2])
        _quorvel._hermitian_batch(a, w, np.zeros(2, np.int32), True)
        out[f"batch {name}-f"] = np.copysign(np.sqrt(np.abs(w[:1])), w[:1])
        out[f"batch {name}-p"] = np.einsum("qma,qmb->qmab", a[:1].conj(), a[:1])
    # Orders of the divide-and-conquer path: a general matrix and one whose merges
    # deflate (triples of eigenvalues 1e-9 apart beside single ones), each as the
    # offset of an empty model.
    from kernel_reference import empty_fc
    from threadpoolctl import threadpool_limits

    rng = np.random.default_rng(7)
    a = rng.normal(size=(96, 96)) + 1j * rng.normal(size=(96, 96))
    with threadpool_limits(1, user_api="blas"):  # the same matrix in every process
        u, _ = np.linalg.qr(rng.normal(size=(120, 120)) + 1j * rng.normal(size=(120, 120)))
        w = np.r_[np.repeat(rng.normal(size=30), 3) + 1e-9 * rng.normal(size=90),
                  rng.normal(size=30)]
        clusters = (u * w) @ u.conj().T
    for name, h in (("random96", a + a.conj().T), ("clusters120", clusters)):
        p = empty_fc(rng, len(h) // 3, 2)
        p.offset = np.ascontiguousarray(0.5 * (h + h.conj().T))
        p.solver = "native"
        f, e, _ = p.run(_quorvel.calculate_phonons, n_threads=3)
        out[f"{name}-native-f"] = f
        out[f"{name}-native-p"] = np.einsum("qma,qmb->qmab", e, e.conj())
    out["isa"] = np.array(build_info.kernel_isa())
    return out


_CHILD = f"""
import sys
sys.path.insert(0, {str(TESTS)!r})
import numpy as np
from test_kernel_builds import results
np.savez(sys.argv[1] if len(sys.argv) > 1 else {{path!r}}, **results())
"""


@pytest.fixture(scope="module")
def per_build(tmp_path_factory) -> dict[str, dict[str, np.ndarray]]:
    """Each build's results, computed in a child process of its own."""
    out = {}
    for build in build_info.available_isas():
        path = tmp_path_factory.mktemp(build) / "r.npz"
        res = _child(_CHILD.format(path=str(path)), build)
        assert res.returncode == 0, res.stdout + res.stderr
        with np.load(path) as data:
            out[build] = {k: data[k] for k in data.files}
    return out


def test_default_is_the_widest_build_and_named_in_the_version_line():
    """Unset, the widest build the processor runs is taken, and ``quorvel --version``
    names it."""
    code = "import quorvel._quorvel as m; print(m.kernel_isa, ' '.join(m.available_isas))"
    res = _child(code, None)
    assert res.returncode == 0, res.stderr
    isa, available = res.stdout.split(maxsplit=1)
    available = available.split()
    assert available[0] == "generic" and set(available) <= set(BUILDS)
    assert available == [b for b in BUILDS if b in available]  # narrowest first
    assert isa == available[-1]
    exe = pathlib.Path(sys.executable).with_name("quorvel")
    line = subprocess.run([str(exe), "--version"], env=_env("generic"), capture_output=True,
                          text=True, timeout=120).stdout
    assert line == f"quorvel {quorvel.__version__} (kernels: generic)\n"


@pytest.mark.parametrize("build", BUILDS)
def test_each_build_the_processor_runs_is_taken(build):
    res = _child("import quorvel._quorvel as m; print(m.kernel_isa)", build)
    if build in build_info.available_isas():
        assert res.returncode == 0 and res.stdout.strip() == build, res.stderr
    else:
        assert res.returncode != 0
        assert (f"ImportError: QUORVEL_ISA={build} asks for kernels this processor cannot "
                "run (it runs: " + ", ".join(build_info.available_isas())) in res.stderr


@pytest.mark.parametrize("value", ["AVX2", "sse2", "avx2 ", "native"])
def test_unknown_names_are_refused_by_the_import_and_the_commands(value):
    res = _child("import quorvel._quorvel", value)
    assert res.returncode != 0
    assert ("ImportError: QUORVEL_ISA must be generic, avx2 or avx512 (or unset for the "
            f"widest this processor runs: {', '.join(build_info.available_isas())}), got "
            f"'{value}'") in res.stderr
    exe = pathlib.Path(sys.executable).with_name("quorvel")
    cli = subprocess.run([str(exe), "qpoints", "--q", "0 0 0", "--quiet"], env=_env(value),
                         capture_output=True, text=True, timeout=120)
    assert cli.returncode == 1
    assert "quorvel: error: QUORVEL_ISA must be generic" in cli.stderr
    assert "Traceback" not in cli.stderr
    version = subprocess.run([str(exe), "--version"], env=_env(value), capture_output=True,
                             text=True, timeout=120)
    assert version.returncode == 0
    assert version.stdout.startswith(f"quorvel {quorvel.__version__} (kernels: not loaded: "
                                     "QUORVEL_ISA must be")


def test_a_build_gives_this_process_its_results_exactly(per_build):
    """The child of this process's build reproduces this process bit for bit (so the
    children's results stand for what each build gives)."""
    here = results()
    mine = per_build[build_info.kernel_isa()]
    assert str(mine["isa"]) == build_info.kernel_isa()
    for key, value in here.items():
        np.testing.assert_array_equal(mine[key], value, err_msg=key)


def test_builds_agree_to_rounding(per_build):
    builds = list(per_build)
    if len(builds) < 2:
        pytest.skip("this processor runs one build only")
    ref = per_build[builds[0]]
    for build in builds[1:]:
        other = per_build[build]
        assert str(other["isa"]) == build
        for key in ref:
            if key == "isa":
                continue
            a, b = ref[key], other[key]
            if key.endswith("-f"):
                # f = sign·sqrt|λ|: the acoustic modes at Γ are square roots of rounding
                a, b = a * np.abs(a), b * np.abs(b)
                bound = EIGENVALUE_BOUND * np.abs(a).max()
            elif key.endswith("-v"):
                # modes of (nearly) zero frequency, the acoustic ones at Γ, have no
                # velocity to compare: their gradient over a frequency of rounding
                # size is noise, or NaN where the frequency came out as exactly 0
                f = np.abs(ref[key[:-2] + "-f"])
                moving = f > 1e-6 * f.max()
                a, b = a[moving], b[moving]
                bound = VELOCITY_BOUND * np.abs(a).max()
            else:
                f = ref[key[:-2] + "-f"]
                gap = np.minimum(np.abs(np.diff(f, axis=1, prepend=-np.inf)),
                                 np.abs(np.diff(f, axis=1, append=np.inf)))
                scale = np.abs(f).max()
                alone = gap > 1e-4 * scale
                bound = (PROJECTOR_BOUND * scale / gap[alone])[:, None, None]
                excess = np.abs(b[alone] - a[alone]) - bound
                assert excess.max() <= 0, f"{build}: {key}: projectors beyond the bound"
                continue
            np.testing.assert_allclose(b, a, rtol=0, atol=bound, err_msg=f"{build}: {key}")
