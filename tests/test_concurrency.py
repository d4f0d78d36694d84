"""Calls from several Python threads, from forked and spawned children, and with more
threads than cores, give the results of a plain serial call."""

from __future__ import annotations

import multiprocessing
import os
import pathlib
import subprocess
import sys
import tempfile
import threading

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from kernel_reference import add_dipole, random_system  # noqa: E402

pytest.importorskip("quorvel._quorvel")

CHILD_TIMEOUT = 120.0  # seconds; a child that takes longer has hung


def problem(seed: int, n_qpts: int = 12):
    """A system with every part switched on: dipole, offset, eigenvectors, gradients."""
    rng = np.random.default_rng(seed)
    p = random_system(rng, 2, 3, 2, n_qpts=n_qpts, offset=True)
    add_dipole(p, rng, 3, 4)
    return p


def results(calc, seed: int, n_threads: int, n_qpts: int = 12):
    freqs, evecs, grads = problem(seed, n_qpts).run(calc, grads=True, n_threads=n_threads)
    return freqs, evecs, grads


def assert_same(a, b):
    for x, y in zip(a, b):
        assert np.array_equal(x, y, equal_nan=True)


def test_calls_from_several_python_threads(calc):
    seeds = range(8)
    serial = {s: results(calc, s, 2) for s in seeds}
    start = threading.Barrier(len(seeds))
    found: dict[int, list] = {}
    errors = []

    def work(seed):
        try:
            start.wait()
            found[seed] = [results(calc, seed, 2) for _ in range(25)]
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(s,)) for s in seeds]
    for t in threads:
        t.start()
    for t in threads:
        t.join(CHILD_TIMEOUT)
    assert not errors
    assert not any(t.is_alive() for t in threads)
    for s in seeds:
        assert np.all(np.isfinite(serial[s][0]))
        for res in found[s]:
            assert_same(res, serial[s])


def test_more_threads_than_cores(calc):
    many = 4 * (os.cpu_count() or 1) + 1
    n_qpts = many + 5  # every thread of the team gets a q-point
    assert_same(results(calc, 5, many, n_qpts), results(calc, 5, 1, n_qpts))


def _child(conn, tests_dir, seed, n_threads):
    sys.path.insert(0, tests_dir)
    from quorvel._quorvel import calculate_phonons

    conn.send(results(calculate_phonons, seed, n_threads))
    conn.close()


def _in_child(method: str, seed: int, n_threads: int):
    ctx = multiprocessing.get_context(method)
    parent, child = ctx.Pipe()
    proc = ctx.Process(target=_child, args=(child, str(pathlib.Path(__file__).parent), seed,
                                            n_threads))  # fmt: skip
    proc.start()
    child.close()
    try:
        if not parent.poll(CHILD_TIMEOUT):
            pytest.fail(f"a {method} child did not finish within {CHILD_TIMEOUT} s")
        out = parent.recv()
    finally:
        if proc.is_alive():
            proc.join(10)
        if proc.is_alive():
            proc.kill()
        proc.join()
    assert proc.exitcode == 0
    return out


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_child_process_after_the_parent_used_threads(calc, method):
    """The parent's OpenMP thread pool exists when the child starts; the child must not hang."""
    parent_results = results(calc, 9, 4)
    assert_same(_in_child(method, 9, 4), parent_results)
    assert_same(results(calc, 9, 4), parent_results)  # and the parent still works


def test_fork_before_any_call():
    """A child forked before the parent ever computed, then both compute."""
    code = f"""
import os, sys
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
import numpy as np
from quorvel._quorvel import calculate_phonons
from test_concurrency import results
pid = os.fork()
res = results(calculate_phonons, 4, 3)
if pid == 0:
    np.save(sys.argv[1], res[0]); os._exit(0)
_, status = os.waitpid(pid, 0)
assert status == 0, status
assert np.array_equal(np.load(sys.argv[1]), res[0])
print("ok")
"""
    with tempfile.TemporaryDirectory() as tmp:
        out = subprocess.run(
            [sys.executable, "-c", code, os.path.join(tmp, "child.npy")],
            capture_output=True, text=True, timeout=CHILD_TIMEOUT,
        )  # fmt: skip
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
