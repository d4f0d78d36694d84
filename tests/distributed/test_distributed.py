"""Phonons and densities of states on a Dask cluster of two worker processes.

The distributed results are checked against the same calculation in this
process (frequencies bit for bit, whatever the chunks and thread counts) and
against the in-memory density of states of ``quorvel.dos``.
"""

from __future__ import annotations

import logging
import os
import pickle
import signal
import sys
import time
from collections import Counter

import numpy as np
import pytest

pytest.importorskip("dask.distributed")

import dask  # noqa: E402
import dask.array as da  # noqa: E402
from dask.distributed import Client, LocalCluster, wait  # noqa: E402

import quorvel  # noqa: E402
from quorvel.distributed import QMesh, dos_dask, phonons_dask  # noqa: E402
from quorvel.properties import dos  # noqa: E402

TIMEOUT = 60  # seconds; a hang fails instead of blocking the run


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                      dashboard_address=":0", silence_logs=logging.ERROR) as cluster, \
            Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def models():
    return {name: quorvel.load(quorvel.example_path(name)) for name in ("NaCl", "Si")}


def _folded_mesh(mesh, shift):
    """Mesh points (i + shift)/mesh in C order, folded into (-1/2, 1/2], written out plainly."""
    pts = [[(i + shift[0]) / mesh[0], (j + shift[1]) / mesh[1], (k + shift[2]) / mesh[2]]
           for i in range(mesh[0]) for j in range(mesh[1]) for k in range(mesh[2])]
    q = np.array(pts)
    return np.where(q > 0.5, q - 1.0, q)


def _random_qpts(n, seed):
    q = np.random.default_rng(seed).uniform(-1.5, 1.5, (n, 3))
    q[::97] = np.rint(q[::97])  # Γ-equivalent points among them
    return q


CASES = {
    # name: (model, q-point source, chunk_size, options)
    "NaCl-numpy-polar-split": ("NaCl", "numpy", 700,
                               dict(eigenvectors=True, group_velocities=True,
                                    gamma_direction=[1.0, 0.5, 0.0], unit="meV")),
    "Si-dask-uneven-chunks": ("Si", "dask", None,
                              dict(eigenvectors=True, group_velocities=True)),
    "NaCl-mesh-no-dipole-lapack": ("NaCl", "mesh", 37,
                                   dict(dipole=False, unit="cm-1", solver="lapack")),
    "Si-shifted-mesh": ("Si", "shifted-mesh", 50, dict(group_velocities=True)),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_results_equal_one_process_exactly(client, models, case):
    name, source, chunk_size, options = case
    model = models[name]
    if source == "numpy":
        q_ref = _random_qpts(3001, 1)
        qpts, kw = q_ref, {}
    elif source == "dask":
        q_ref = _random_qpts(1234, 2)
        qpts, kw = da.from_array(q_ref, chunks=((100, 1, 533, 600), (2, 1))), {}
    elif source == "mesh":
        q_ref = dos.monkhorst_pack((6, 5, 4), time_reversal=False)[0]
        qpts, kw = None, {"mesh": (6, 5, 4)}
    else:
        q_ref = _folded_mesh((4, 3, 5), (0.5, 0.0, 0.5))
        qpts, kw = QMesh((4, 3, 5), shift=(0.5, 0.0, 0.5)), {}

    res = phonons_dask(model, qpts, chunk_size=chunk_size, **kw, **options)
    if chunk_size is not None:
        assert res.frequencies.chunks[0][0] == chunk_size
    ref = model.phonons(q_ref, **{"eigenvectors": False, **options})  # all cores here
    wanted = ["frequencies", "eigenvectors", "group_velocities"]
    lazy = [getattr(res, k) for k in wanted]
    got = client.gather(client.compute([res.qpts] + [x for x in lazy if x is not None]))
    np.testing.assert_array_equal(got[0], q_ref)
    for key, value in zip([k for k, x in zip(wanted, lazy) if x is not None], got[1:]):
        np.testing.assert_array_equal(value, getattr(ref, key), err_msg=key)
    for key, x in zip(wanted, lazy):
        assert (x is None) == (getattr(ref, key) is None), key
    assert res.unit == ref.unit


def _in_memory_dos(model, mesh, *, width=0.1, adaptive=False, fmin=None, fmax=None,
                   unit="THz", bins=1000, qpts_weights=None, symmetrize_velocities=True):
    """The density of states as ``quorvel dos`` computes it, all in this process."""
    q, w = dos.monkhorst_pack(mesh) if qpts_weights is None else qpts_weights
    modes = model.phonons(q, eigenvectors=False, group_velocities=adaptive, unit=unit,
                          symmetrize_velocities=symmetrize_velocities)
    if adaptive:
        widths = dos.adaptive_widths(modes.group_velocities, dos.mesh_spacing(
            model.crystal.cell, mesh), unit=unit, min_width=0.01 * dos.unit_factor(unit))
    else:
        widths = width
    edges = dos.frequency_bins(modes.frequencies, widths, bins, fmin=fmin, fmax=fmax)
    return edges, dos.gaussian_dos(modes.frequencies, edges, widths, w)


DOS_CASES = {
    # name: (model, mesh, dos_dask arguments, reference arguments, relative tolerance)
    # with the range found on the cluster, the bin edges are the same numbers
    "NaCl-auto-range": ("NaCl", (10, 9, 8), dict(chunk_size=97), {}, 1e-12),
    # zheevd on the cluster, the own solver in memory: equal up to rounding, which moves
    # the acoustic frequencies at Γ (square roots of rounding noise) by ~1e-7 THz
    "NaCl-lapack": ("NaCl", (6, 6, 6), dict(chunk_size=50, solver="lapack", fmin=-1.0, fmax=8.0),
                    dict(fmin=-1.0, fmax=8.0), 1e-7),
    "Si-adaptive-meV": ("Si", (8, 8, 8), dict(adaptive=True, unit="meV", fmin=-1.0, fmax=70.0,
                                               chunk_size=50, bins=300),
                        dict(adaptive=True, unit="meV", fmin=-1.0, fmax=70.0, bins=300), 1e-12),
    # unaveraged velocities of degenerate modes give other widths on the mesh's lines
    "NaCl-adaptive-unaveraged": ("NaCl", (6, 6, 6),
                                 dict(adaptive=True, symmetrize_velocities=False, fmin=-1.0,
                                      fmax=8.0, chunk_size=40),
                                 dict(adaptive=True, symmetrize_velocities=False, fmin=-1.0,
                                      fmax=8.0), 1e-12),
    "NaCl-no-pairing": ("NaCl", (5, 6, 7), dict(time_reversal=False, width=0.2, fmax=8.0),
                        dict(width=0.2, fmax=8.0,
                             qpts_weights=(dos.monkhorst_pack((5, 6, 7), time_reversal=False))),
                        1e-12),
    # -q on a half-step mesh is a different point of the mesh: pairing against the full mesh
    "Si-half-step-pairs": ("Si", QMesh((6, 6, 6), shift=(0.5, 0.5, 0.5)),
                           dict(chunk_size=40, fmin=-1.0, fmax=17.0),
                           dict(fmin=-1.0, fmax=17.0, qpts_weights=(
                               _folded_mesh((6, 6, 6), (0.5, 0.5, 0.5)), np.ones(216))),
                           1e-9),
}


@pytest.mark.parametrize("case", DOS_CASES.values(), ids=DOS_CASES.keys())
def test_dos_equals_the_in_memory_dos(client, models, case):
    name, mesh, kwargs, ref_kwargs, rtol = case
    model = models[name]
    grid = mesh.mesh if isinstance(mesh, QMesh) else mesh
    edges, g = dos_dask(model, mesh, client=client, **kwargs)
    ref_edges, ref = _in_memory_dos(model, grid, **ref_kwargs)
    np.testing.assert_array_equal(edges, ref_edges)
    assert np.abs(g - ref).max() <= rtol * ref.max()


def test_each_chunk_is_computed_once_and_the_model_is_in_the_graph_once(models, monkeypatch):
    model = models["Si"]
    calls = []
    original = type(model).phonons

    def counting(self, qpts, **kwargs):
        calls.append(len(qpts))
        return original(self, qpts, **kwargs)

    res = phonons_dask(model, mesh=(8, 8, 8), chunk_size=64, eigenvectors=True,
                       group_velocities=True)
    monkeypatch.setattr(type(model), "phonons", counting)
    dask.compute(res.frequencies, res.eigenvectors, res.group_velocities.sum(),
                 scheduler="sync")
    assert calls == [64] * 8

    big = models["NaCl"]  # 140 kB pickled, far more than the tasks of a chunk

    def graph_bytes(chunk_size):
        arr = phonons_dask(big, mesh=(8, 8, 8), chunk_size=chunk_size).frequencies
        return len(pickle.dumps(dict(arr.__dask_graph__())))

    # 64 chunks instead of 2 must not carry 62 more copies of the model
    assert graph_bytes(8) - graph_bytes(256) < 0.5 * len(pickle.dumps(big))


@pytest.mark.parametrize(
    ("kwargs", "error", "match"),
    [
        (dict(), TypeError, "either qpts or mesh"),
        (dict(qpts=np.zeros((4, 3)), mesh=(2, 2, 2)), TypeError, "either qpts or mesh"),
        (dict(qpts=np.zeros((4, 2))), ValueError, "shape"),
        (dict(qpts=da.zeros((4, 4), chunks=2)), ValueError, "shape"),
        (dict(mesh=(4, 0, 4)), ValueError, "three positive"),
        (dict(mesh=(2, 2, 2), chunk_size=0), ValueError, "chunk_size"),
        (dict(mesh=(2, 2, 2), threads=2), TypeError, "threads_per_worker"),
        (dict(mesh=(2, 2, 2), threads_per_worker=0), ValueError, "threads_per_worker"),
        (dict(mesh=(2, 2, 2), unit="GHz"), ValueError, "unit"),
        (dict(mesh=(2, 2, 2), solver="eigh"), ValueError, "solver"),
        (dict(mesh=(2, 2, 2), eigenvectors="yes"), ValueError, "eigenvectors"),
        (dict(mesh=(2, 2, 2), gamma_direction=np.ones((8, 3))), ValueError, "gamma_direction"),
    ],
)
def test_bad_arguments_are_refused_before_any_task(models, kwargs, error, match):
    with pytest.raises(error, match=match):
        phonons_dask(models["NaCl"], **kwargs)


@pytest.mark.parametrize(
    ("kwargs", "match"),
    [
        (dict(mesh=QMesh((4, 4, 4), shift=(0.25, 0, 0))), "half mesh steps"),
        (dict(mesh=(4, 4, 4), fmin=3.0, fmax=1.0), "empty frequency range"),
        (dict(mesh=(4, 4, 4), bins=0), "bins"),
        (dict(mesh=(4, 4, 4), width=-0.1), "positive"),
        (dict(mesh=(4, 4, 4), solver="jacobi"), "solver"),
    ],
)
def test_bad_dos_arguments_are_refused(models, kwargs, match):
    with pytest.raises(ValueError, match=match):
        dos_dask(models["Si"], **kwargs)


def test_missing_dask_is_reported_with_the_extra_to_install(models, monkeypatch):
    for name in ("dask", "dask.array"):
        monkeypatch.setitem(sys.modules, name, None)  # makes "import dask" fail
    with pytest.raises(ImportError, match=r'pip install "quorvel\[distributed\]"'):
        phonons_dask(models["Si"], mesh=(2, 2, 2))


def test_a_killed_worker_costs_time_not_results(client, models):
    """Kill the worker holding the most finished chunks mid-run; all chunks still come back."""
    model = models["NaCl"]
    q = _random_qpts(40 * 1500, 3)
    res = phonons_dask(model, q, chunk_size=1500)
    futures = client.compute(res.frequencies.to_delayed().ravel().tolist())
    deadline = time.monotonic() + TIMEOUT
    while sum(f.done() for f in futures) < 8:
        assert time.monotonic() < deadline, "no chunk finished in time"
        time.sleep(0.01)
    assert not all(f.done() for f in futures), "the run ended before the kill"
    holders = Counter(w for ws in client.who_has(futures).values() for w in ws)
    victim, held = holders.most_common(1)[0]
    pids = client.run(os.getpid)
    os.kill(pids[victim], signal.SIGKILL)

    wait(futures, timeout=TIMEOUT)
    got = np.concatenate(client.gather(futures))
    np.testing.assert_array_equal(got, model.phonons(q, eigenvectors=False).frequencies)
    assert held > 0
    client.wait_for_workers(2, timeout=TIMEOUT)
    assert pids[victim] not in client.run(os.getpid).values()
