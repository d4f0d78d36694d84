"""The symmetry reduction of the tetrahedron DOS changes no result: on lattices whose
cut along the shortest main diagonal is not symmetric under the point group, the
default (phonons on one point per star, unfolded) equals the whole-mesh DOS to rounding,
total and projected, in memory and on the cluster; the star-weighted sum it replaced
does not."""

from __future__ import annotations

import itertools

import numpy as np
import pytest

import quorvel
from quorvel.properties import tetrahedron
from quorvel.sampling import mesh_symmetry
from quorvel.sampling.mesh import QMesh


def _spring_model(cell, frac, masses, cutoff):
    """Central springs k(d) r̂r̂ᵀ between atoms closer than the cutoff (neighbours within
    one cell), in a 3 x 3 x 3 supercell."""
    cell, frac = np.asarray(cell, dtype=float), np.asarray(frac, dtype=float)
    n, reps = len(frac), 3
    origins = np.array(list(itertools.product(range(reps), repeat=3)))
    fc = np.zeros((len(origins), 3 * n, 3 * n))
    for shift in itertools.product(range(-1, 2), repeat=3):
        c = int(np.flatnonzero((origins == np.mod(shift, reps)).all(axis=1))[0])
        for i, j in itertools.product(range(n), repeat=2):
            r = (frac[j] + np.array(shift) - frac[i]) @ cell
            d = np.linalg.norm(r)
            if 0.0 < d <= cutoff:
                fc[c, 3 * i:3 * i + 3, 3 * j:3 * j + 3] -= 20.0 * np.exp(-d) * np.outer(r, r) / d**2
    crystal = quorvel.Crystal(cell, frac, masses)
    return quorvel.ForceConstants(crystal, np.diag([reps] * 3), fc, origins, asr=True)


def _cell(a, b, c, alpha, beta, gamma):
    al, be, ga = np.radians([alpha, beta, gamma])
    cx = c * np.cos(be)
    cy = c * (np.cos(al) - np.cos(be) * np.cos(ga)) / np.sin(ga)
    return np.array([[a, 0, 0], [b * np.cos(ga), b * np.sin(ga), 0],
                     [cx, cy, np.sqrt(c * c - cx * cx - cy * cy)]])


def _bct():
    a, c = 3.0, 4.5
    cell = 0.5 * np.array([[-a, a, c], [a, -a, c], [a, a, -c]])
    # a second atom half-way along c keeps the body-centred lattice (I4/mmm)
    return _spring_model(cell, [[0, 0, 0], [0.5, 0.5, 0.0]], [24.0, 16.0], 3.2)


LATTICES = {
    "body-centred tetragonal": _bct,
    "hexagonal": lambda: _spring_model(_cell(3.0, 3.0, 3.5, 90, 90, 120),
                                       [[0, 0, 0], [1 / 3, 2 / 3, 0.5]], [24.0, 16.0], 3.6),
    "monoclinic": lambda: _spring_model(_cell(3.0, 3.3, 3.6, 90, 103, 90), [[0, 0, 0]],
                                        [24.0], 3.7),
    "triclinic": lambda: _spring_model(_cell(3.0, 3.2, 3.4, 80, 95, 105), [[0, 0, 0]],
                                       [24.0], 3.5),
}


@pytest.fixture(scope="module")
def models():
    return {name: build() for name, build in LATTICES.items()}


@pytest.mark.parametrize("mesh", [(5, 5, 5), (6, 6, 4), (7, 7, 3)])
@pytest.mark.parametrize("lattice", list(LATTICES))
def test_symmetry_reduction_equals_the_whole_mesh(models, lattice, mesh):
    """The default DOS equals the one with phonons on the whole mesh to 1e-10 of the
    maximum. Both, and the projected DOS, match the NumPy kernel on phonons computed
    point by point to 1e-8: there the acoustic modes at Γ (rounding noise of ~1e-8 THz,
    which the DOS just above zero follows) come from another computation; so do they
    when the eigenvectors are computed too."""
    m = models[lattice]
    whole = m.phonons(QMesh(mesh).points(range(int(np.prod(mesh)))), eigenvectors=True)
    points = tetrahedron.default_points(whole.frequencies)
    ref = tetrahedron.tetrahedron_dos(whole.frequencies, m.crystal.cell, mesh, points,
                                      kernel="numpy")
    assert ref.max() > 0
    full = tetrahedron.mesh_dos(m, mesh, points, symmetry=False)["dos"]
    got = tetrahedron.mesh_dos(m, mesh, points)["dos"]
    assert np.max(np.abs(got - full)) <= 1e-10 * full.max()
    assert np.max(np.abs(full - ref)) <= 1e-8 * ref.max()
    from quorvel.properties.projected import mode_projections

    proj = mode_projections(whole.frequencies, whole.eigenvectors)
    pref = tetrahedron.tetrahedron_dos(whole.frequencies, m.crystal.cell, mesh, points,
                                       projections=proj, kernel="numpy")
    r = tetrahedron.mesh_dos(m, mesh, points, projected=True)
    assert np.max(np.abs(r["projected_dos"] - pref)) <= 1e-8 * pref.max()
    assert np.max(np.abs(r["dos"] - full)) <= 1e-8 * full.max()  # eigenvectors: other noise


def test_the_star_weighted_sum_differs_there(models):
    """What the default computed before (the 24 tetrahedra around each star's
    representative, weighted by the star's size, in the compiled kernel's centres mode)
    is off by more than 1e-3 of the maximum on the body-centred tetragonal lattice: the
    test above tells the two apart."""
    module = pytest.importorskip("quorvel._quorvel")
    m, mesh = models["body-centred tetragonal"], (6, 6, 6)
    ir, counts, star = mesh_symmetry.irreducible_mesh(m.crystal, mesh)
    assert len(ir) < np.prod(mesh) / 4  # the reduction does reduce
    f = m.phonons(QMesh(mesh).points(ir), eigenvectors=False).frequencies
    points = tetrahedron.default_points(f)
    tetra = tetrahedron.cell_tetrahedra(m.crystal.cell, mesh).astype(np.int64)
    old = np.empty(len(points))
    module.tetrahedron_dos(f, star.astype(np.int64), np.array(mesh, dtype=np.int64), tetra,
                           points, None, ir.astype(np.int64), counts.astype(float), old, 1)
    old /= 6.0 * np.prod(mesh)
    new = tetrahedron.mesh_dos(m, mesh, points)["dos"]
    full = tetrahedron.mesh_dos(m, mesh, points, symmetry=False)["dos"]
    assert np.max(np.abs(new - full)) <= 1e-10 * full.max()
    assert np.max(np.abs(old - full)) > 1e-3 * full.max()


def test_dask_slabs_equal_the_symmetric_default(models):
    """The cluster's slabs (whole mesh, one-plane halo) give the default DOS."""
    pytest.importorskip("dask")
    from quorvel.distributed import tetrahedron_dos_dask

    m, mesh = models["hexagonal"], (6, 6, 4)
    points = np.linspace(-1.0, 15.0, 120)
    got = tetrahedron_dos_dask(m, mesh, points, planes_per_chunk=2, threads_per_worker=1)
    ref = tetrahedron.mesh_dos(m, mesh, points)["dos"]
    assert np.max(np.abs(got - ref)) <= 1e-10 * ref.max()
