"""10,000 calls of every kind leave memory and reference counts where they were.

Each kind (a success for every combination of the five switches, and each way a
call can fail) runs a tiny call (N = 1, two q-points) 10,000 times after a warm-up
and compares, before and after:

* ``sys.getallocatedblocks()``: the interpreter's own allocations (objects, strings);
* the reference count of every argument, attribute, dictionary entry and value
  object of the call (excluding small ints and bools, which the interpreter shares);
* the C heap in use (glibc's ``mallinfo2``), which sees a leak of a few bytes
  per call: 10,000 calls turn 16 bytes into 160 kB;
* the resident set size from /proc/self/statm, the coarse figure that sees
  everything else (mmap'd buffers, arenas).

The measured figures and the tolerances derived from them are given below.
"""

from __future__ import annotations

import ctypes
import gc
import itertools
import os
import sys
import warnings

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from kernel_reference import add_born, add_dipole, random_system  # noqa: E402

CALLS = 10_000
WARM_UP = 500
# Tolerances, from the figures measured over all kinds on the development machine:
# interpreter blocks moved by 7 to 74 (the measurement's own lists and free-list
# growth), the C heap by 0 or 80 bytes, resident memory by 0 or one 4 kB page.
# A leak of one object per call would move the blocks by 10,000, of one smallest
# heap chunk (32 bytes) per call the heap by 320 kB, of one thread's buffers per
# call (about 1 kB here) resident memory by 10 MB.
BLOCKS_TOL = 250
HEAP_TOL = 16 * 1024
RSS_TOL = 1024 * 1024


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                     "uordblks", "fordblks", "keepcost")
    ]  # fmt: skip


def _libc():
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        return None
    libc.mallinfo2.restype = _MallInfo2
    return libc


LIBC = _libc()
# Under AddressSanitizer freed memory goes to a quarantine and the heap figures
# mean nothing; its leak checker watches the C heap there instead.
UNDER_ASAN = hasattr(ctypes.CDLL(None), "__asan_init")


def heap_in_use() -> int | None:
    if LIBC is None or UNDER_ASAN:
        return None
    info = LIBC.mallinfo2()
    return info.uordblks + info.hblkhd


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _objects(args):
    """Every object the call can reach, except interpreter-shared small values."""
    fc_obj = args[0]
    found = [*args, fc_obj.crystal, *vars(fc_obj).values(), *vars(fc_obj.crystal).values()]
    d = getattr(fc_obj, "_dipole_init_data", None)
    if isinstance(d, dict):
        found += list(d.values())
    return [o for o in found if not (isinstance(o, int) and -5 <= o <= 256)]


def build(dipole=0, splitting=0, evecs=1, grads=1, offset=1, n_threads=1, solver=None):
    """With solver "native": the own solver, and the gauge phases when eigenvectors are out."""
    rng = np.random.default_rng(3)
    p = random_system(rng, 1, 2, 2, n_qpts=2, offset=bool(offset))
    p.mass_weights[:] = 1.0
    p.fc_mats[0] += 10 * np.eye(3)
    if dipole:
        add_dipole(p, rng, 3, 3)
    if splitting:
        if p.born is None:
            add_born(p, rng)
        p.use_splitting = 1
        p.qpts[0] = 0.0
        p.split_indices = np.array([0], np.int32)
        p.split_dirs = np.array([[1.0, 0.5, 0.0]])
    args = list(p.args(evecs=bool(evecs), grads=bool(grads), n_threads=n_threads))
    if solver is not None:
        args[0]._eigen_solver = solver
        args[0]._gauge_positions = np.full((1, 3), 0.25)
    return args


def _tabled(args):
    """The arguments with the model's phase tables set on the force-constants object."""
    from quorvel.core.phase_tables import phase_tables

    obj = args[0]
    obj._phase_index, obj._phase_lattice = phase_tables(
        obj._n_sc_images, obj._sc_image_i, obj.cell_origins, args[7])
    return args


def _drop(obj, name):
    delattr(obj, name)
    return obj


def _failing(mutate, **kw):
    args = build(**kw)
    mutate(args)
    return args


FAILURES = {
    # A read failure before any reference is held, and after several are.
    "missing attribute": (lambda a: _drop(a[0], "cell_origins"), {}, RuntimeError),
    "missing dict entry": (lambda a: a[0]._dipole_init_data.pop("dipole_q0"),
                           {"dipole": 1, "splitting": 1}, RuntimeError),
    "missing crystal attribute": (lambda a: _drop(a[0].crystal, "atom_r"), {"dipole": 1},
                                  RuntimeError),
    "dict of the wrong type": (lambda a: setattr(a[0], "_dipole_init_data", [1]), {"dipole": 1},
                               TypeError),
    "array of the wrong dtype": (lambda a: a.__setitem__(3, a[3].astype(np.float32)), {},
                                 TypeError),
    "array of the wrong shape": (lambda a: a.__setitem__(12, np.zeros((2, 4))), {"dipole": 1},
                                 ValueError),
    "image index out of range": (lambda a: a[0]._sc_image_i.fill(10**6), {"dipole": 1},
                                 ValueError),
    "n_threads 0": (lambda a: a.__setitem__(16, 0), {}, ValueError),
    "n_threads too large": (lambda a: a.__setitem__(16, 2**40), {}, ValueError),
    "unknown solver": (lambda a: setattr(a[0], "_eigen_solver", "jacobi"), {}, ValueError),
    "unknown dipole kernel": (lambda a: setattr(a[0], "_dipole_kernel", "ewald"), {"dipole": 1},
                              ValueError),
    "gauge of the wrong shape": (lambda a: setattr(a[0], "_gauge_positions", np.zeros((2, 3))),
                                 {"solver": "native"}, ValueError),
    "gauge turns of the wrong shape": (lambda a: setattr(a[0], "_gauge_turns", np.ones((9, 1))),
                                       {"solver": "native"}, ValueError),
    "phase index out of range": (lambda a: _tabled(a)[0]._phase_index.fill(10**6), {"dipole": 1},
                                 ValueError),
    "phase lattice missing": (lambda a: _drop(_tabled(a)[0], "_phase_lattice"), {},
                              ValueError),
    # the solver fails at a q-point: one warning per call, turned into an error here
    "solver failure": (lambda a: a[3].__setitem__(0, np.nan), {"solver": "native"},
                       RuntimeWarning),
}  # fmt: skip

SWITCHES = ("dipole", "splitting", "evecs", "grads", "offset")
SUCCESSES = [dict(zip(SWITCHES, bits)) for bits in itertools.product((0, 1), repeat=5)]


def _figures(args):
    gc.collect()
    return {
        "blocks": sys.getallocatedblocks(),
        "refs": [sys.getrefcount(o) for o in _objects(args)],
        "heap": heap_in_use(),
        "rss": rss_bytes(),
    }


def _run(calc, args, exc):
    if exc is None:
        for _ in range(CALLS):
            calc(*args)
        return
    for _ in range(CALLS):
        try:
            calc(*args)
        except exc:
            pass
        else:
            raise AssertionError(f"expected {exc.__name__}")


def _assert_flat(calc, args, exc=None):
    capture = os.dup(1)  # the read failures print a line per call
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)  # a failed diagonalisation raises
            for _ in range(WARM_UP):
                try:
                    calc(*args)
                except (RuntimeError, TypeError, ValueError, RuntimeWarning):
                    pass
            before = _figures(args)
            _run(calc, args, exc)
            after = _figures(args)
    finally:
        sys.stdout.flush()
        os.dup2(capture, 1)
        os.close(devnull)
        os.close(capture)
    delta = {k: after[k] - before[k] for k in ("blocks", "heap", "rss") if before[k] is not None}
    assert after["refs"] == before["refs"], "reference counts changed"
    assert abs(delta["blocks"]) <= BLOCKS_TOL, f"interpreter blocks moved: {delta}"
    if "heap" in delta:
        assert abs(delta["heap"]) <= HEAP_TOL, f"C heap moved: {delta}"
    if not UNDER_ASAN:
        assert delta["rss"] <= RSS_TOL, f"resident memory grew: {delta}"


@pytest.mark.parametrize("solver", [None, "native"], ids=["zheevd", "native"])
@pytest.mark.parametrize(
    "switches", SUCCESSES, ids=["-".join(f"{k}{v}" for k, v in s.items()) for s in SUCCESSES]
)
def test_successful_calls_do_not_leak(calc, switches, solver):
    args = build(**switches, n_threads=2, solver=solver)
    _assert_flat(calc, args)
    assert np.all(np.isfinite(args[12]))


def test_successful_calls_with_phase_tables_do_not_leak(calc):
    args = _tabled(build(dipole=1, splitting=1, n_threads=2))
    _assert_flat(calc, args)
    assert np.all(np.isfinite(args[12]))


@pytest.mark.parametrize("grads", [0, 1])
def test_successful_calls_with_the_per_qpoint_dipole_kernel_do_not_leak(calc, grads):
    args = build(dipole=1, splitting=1, grads=grads, n_threads=2)
    args[0]._dipole_kernel = "per_qpoint"
    _assert_flat(calc, args)
    assert np.all(np.isfinite(args[12]))


@pytest.mark.parametrize("kind", sorted(FAILURES))
def test_failing_calls_do_not_leak(calc, kind):
    mutate, kw, exc = FAILURES[kind]
    args = _failing(mutate, **kw)
    before = [args[k].copy() for k in (12, 13, 14)]
    _assert_flat(calc, args, exc)
    if exc is RuntimeWarning:  # raised after the run: the outputs are written
        return
    for k, b in zip((12, 13, 14), before):
        assert np.array_equal(args[k], b, equal_nan=True)


@pytest.mark.parametrize(
    "leak, figure",
    [("reference", "reference counts"), ("object", "interpreter blocks"), ("C heap", "C heap")],
)
def test_the_figures_see_a_leak(leak, figure):
    """The measurement itself: a reference, an object or 64 bytes of C heap kept per call."""
    if leak == "C heap" and heap_in_use() is None:
        pytest.skip("no heap figure (not glibc, or under AddressSanitizer)")
    kept = []
    args = build()
    target = args[3]
    if leak == "C heap":
        LIBC.malloc.restype = ctypes.c_void_p
        LIBC.malloc.argtypes = [ctypes.c_size_t]

    def leaky(*a):
        if leak == "reference":
            kept.append(target)
        elif leak == "object":
            kept.append(object())
        else:
            LIBC.malloc(64)  # lost: 640 kB over the run

    with pytest.raises(AssertionError, match=figure):
        _assert_flat(leaky, args)
