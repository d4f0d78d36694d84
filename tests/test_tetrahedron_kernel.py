"""The compiled tetrahedron kernel against the NumPy one (whole mesh, frequencies
read through a row map, projections; real and degenerate frequencies; any thread
count), its argument checks, and the irreducible mesh against a brute-force orbit search."""

from __future__ import annotations

import numpy as np
import pytest

import quorvel
from quorvel.core.crystal import Crystal
from quorvel.engine.symmetry import point_group
from quorvel.properties import tetrahedron
from quorvel.sampling import mesh_symmetry
from quorvel.sampling.mesh import QMesh

module = pytest.importorskip("quorvel._quorvel")

FORMS = ("whole", "rows", "projected")


@pytest.fixture(scope="module")
def models():
    return {name: quorvel.load(quorvel.example_path(name)) for name in ("NaCl", "Si")}


@pytest.fixture(scope="module")
def mesh_modes(models):
    """Frequencies and per-atom projections on whole meshes, by (model, mesh)."""
    out = {}
    for name, mesh in (("NaCl", (8, 8, 8)), ("NaCl", (6, 6, 9)), ("Si", (7, 5, 6)),
                       ("Si", (1, 2, 5))):
        f, proj = tetrahedron.full_mesh_modes(models[name], QMesh(mesh), eigenvectors=True)
        out[name, mesh] = (models[name].crystal, f, proj)
    return out


def _both(crystal, f, proj, mesh, points, form, threads=(1,)):
    """The NumPy density and the compiled one at each thread count."""
    kw = {}
    if form == "rows":  # every point reads its star's row; the NumPy kernel gets them unfolded
        ir, _, star = mesh_symmetry.irreducible_mesh(crystal, mesh)
        kw["rows"] = star
        ref = tetrahedron.tetrahedron_dos(f[ir][star], crystal.cell, mesh, points,
                                          kernel="numpy")
        f = f[ir]
    else:
        if form == "projected":
            kw["projections"] = proj
        ref = tetrahedron.tetrahedron_dos(f, crystal.cell, mesh, points, kernel="numpy", **kw)
    got = [tetrahedron.tetrahedron_dos(f, crystal.cell, mesh, points, kernel="compiled",
                                       threads=t, **kw) for t in threads]
    return ref, got


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("key", [("NaCl", (8, 8, 8)), ("NaCl", (6, 6, 9)), ("Si", (7, 5, 6)),
                                 ("Si", (1, 2, 5))])
def test_agrees_with_numpy_at_any_thread_count(mesh_modes, key, form):
    """To 1e-12 of the maximum, on phonopy's points and on unsorted random ones reaching
    past both ends; bit for bit the same for 1, 3 and 16 threads."""
    crystal, f, proj = mesh_modes[key]
    rng = np.random.default_rng(3)
    for points in (tetrahedron.default_points(f),
                   rng.uniform(f.min() - 1.0, f.max() + 1.0, 157)):
        ref, got = _both(crystal, f, proj, key[1], points, form, threads=(1, 3, 16))
        assert ref.shape == got[0].shape
        assert np.abs(ref).max() > 0
        assert np.max(np.abs(got[0] - ref)) <= 1e-12 * np.abs(ref).max()
        for other in got[1:]:
            assert np.array_equal(other, got[0])


@pytest.mark.parametrize("form", FORMS)
def test_degenerate_and_guarded_vertices(models, form):
    """Frequencies on a coarse grid of values (exact ties everywhere, flat
    tetrahedra), some moved by less than the 1e-10 guard and some by a little more,
    sampled exactly at the vertex values and between them."""
    mesh = (4, 3, 5)
    n = int(np.prod(mesh))
    rng = np.random.default_rng(11)
    f = 0.5 * rng.integers(0, 5, size=(n, 4)).astype(float)
    f += rng.choice([0.0, 0.0, 3e-11, -4e-11, 3e-10], size=f.shape)
    proj = rng.uniform(0.0, 1.0, size=(n, 4, 3))
    points = np.concatenate([0.5 * np.arange(6), np.linspace(-0.2, 2.3, 41),
                             [1.0 + 3e-11, 1.5 - 4e-11, 1.0 + 3e-10]])
    ref, (got,) = _both(models["Si"].crystal, f, proj, mesh, points, form)
    assert np.abs(ref).max() > 0
    assert np.max(np.abs(got - ref)) <= 1e-12 * np.abs(ref).max()


def test_projections_of_unit_weights_give_the_total(mesh_modes):
    crystal, f, proj = mesh_modes["NaCl", (6, 6, 9)]
    points = tetrahedron.default_points(f)
    total = tetrahedron.tetrahedron_dos(f, crystal.cell, (6, 6, 9), points)
    ones = np.ones(f.shape + (1,))
    got = tetrahedron.tetrahedron_dos(f, crystal.cell, (6, 6, 9), points, projections=ones)
    np.testing.assert_allclose(got[:, 0], total, rtol=0, atol=1e-13 * total.max())


def test_mesh_dos_reads_frequencies_through_the_stars(models):
    """mesh_dos hands the module the stars' frequencies and each point's star; the
    NumPy kernel on the expanded frequencies gives the same density."""
    m = models["NaCl"]
    mesh = (9, 9, 9)
    got = tetrahedron.mesh_dos(m, mesh, threads=2)
    ir, _, star = mesh_symmetry.irreducible_mesh(m.crystal, mesh)
    f = m.phonons(QMesh(mesh).points(ir), eigenvectors=False).frequencies
    ref = tetrahedron.tetrahedron_dos(f[star], m.crystal.cell, mesh, got["points"],
                                      kernel="numpy")
    assert np.max(np.abs(got["dos"] - ref)) <= 1e-12 * ref.max()


def test_concurrent_calls_release_the_lock(mesh_modes):
    """Python threads calling at once (the lock released around the sums) each get
    the single call's result."""
    from concurrent.futures import ThreadPoolExecutor

    crystal, f, proj = mesh_modes["NaCl", (8, 8, 8)]
    points = tetrahedron.default_points(f)

    def run(threads):
        return tetrahedron.tetrahedron_dos(f, crystal.cell, (8, 8, 8), points,
                                           projections=proj, threads=threads)

    alone = run(1)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(run, [1, 2, 3, 4] * 2))
    for r in results:
        assert np.array_equal(r, alone)


# -- the module function's checks --------------------------------------------------------


def _arguments(form="whole"):
    """Valid arguments of the module function on a 3 x 2 x 2 mesh (rows of 5 stars)."""
    rng = np.random.default_rng(0)
    mesh = np.array([3, 2, 2], dtype=np.int64)
    freqs = rng.uniform(0.0, 2.0, size=(5, 3))
    rows = np.arange(12, dtype=np.int64) % 5
    tetra = np.ascontiguousarray(tetrahedron.cell_tetrahedra(np.eye(3), (3, 2, 2)))
    points = np.linspace(0.0, 2.0, 7)
    args = {"frequencies": freqs, "rows": rows, "mesh": mesh, "tetrahedra": tetra,
            "points": points, "projections": None, "centres": None, "centre_weights": None,
            "out": np.full(7, -1.0), "n_threads": 2}
    if form == "projected":
        args["projections"] = rng.uniform(size=(5, 3, 2))
        args["out"] = np.full((7, 2), -1.0)
    elif form == "star":
        args["centres"] = np.array([0, 4, 11], dtype=np.int64)
        args["centre_weights"] = np.array([1.0, 5.0, 6.0])
    return args


def _call(args):
    module.tetrahedron_dos(*args.values())


def test_module_steps_wrap_around():
    """Steps are taken modulo the mesh, and the module's sums are the package's
    density times the tetrahedra and points of the mesh."""
    args = _arguments("projected")
    _call(args)
    first = args["out"].copy()
    args["tetrahedra"] = args["tetrahedra"] - 3 * args["mesh"]
    _call(args)
    np.testing.assert_array_equal(args["out"], first)
    f = args["frequencies"][args["rows"]]
    proj = args["projections"][args["rows"]]
    ref = tetrahedron.tetrahedron_dos(f, np.eye(3), (3, 2, 2), args["points"],
                                      projections=proj, kernel="numpy")
    np.testing.assert_allclose(first / (6 * 12), ref, rtol=1e-12, atol=1e-14)


def _bad(**changes):
    return changes


BAD = [
    ("whole", _bad(frequencies=[[0.0]]), TypeError, "frequencies must be a numpy.ndarray"),
    ("whole", _bad(frequencies=np.zeros((5, 3), np.float32)), TypeError,
     "frequencies must have dtype float64"),
    ("whole", _bad(frequencies=np.zeros((5, 6))[:, ::2]), ValueError, "frequencies must be C"),
    ("whole", _bad(frequencies=np.full((5, 3), np.nan)), ValueError, "frequencies must be fin"),
    ("whole", _bad(rows=None), ValueError, r"frequencies must have shape \(12, n_bands\)"),
    ("whole", _bad(rows=np.arange(11, dtype=np.int64)), ValueError, "rows must have shape"),
    ("whole", _bad(rows=np.arange(12, dtype=np.int32)), TypeError, "rows must have dtype int64"),
    ("whole", _bad(rows=np.arange(12, dtype=np.int64)), ValueError, "rows must hold rows of"),
    ("whole", _bad(mesh=np.array([3, 4], dtype=np.int64)), ValueError, r"mesh must have shape"),
    ("whole", _bad(mesh=np.array([3, 0, 4], dtype=np.int64)), ValueError, "three positive"),
    ("whole", _bad(tetrahedra=np.zeros((6, 3, 3), np.int64)), ValueError, "tetrahedra must"),
    ("whole", _bad(tetrahedra=np.zeros((0, 4, 3), np.int64)), ValueError, "n_tetra >= 1"),
    ("whole", _bad(points=np.array([1.0, 0.0])), ValueError, "increasing order"),
    ("whole", _bad(points=np.array([0.0, np.inf])), ValueError, "points must be finite"),
    ("whole", _bad(out=np.zeros(6)), ValueError, r"out must have shape \(7,\)"),
    ("whole", _bad(out=np.zeros(7, np.float32)), TypeError, "out must have dtype float64"),
    ("whole", _bad(n_threads=0), ValueError, "n_threads must be at least 1"),
    ("whole", _bad(centres=np.zeros(1, np.int64)), ValueError, "go together"),
    ("projected", _bad(projections=np.zeros((5, 2, 2))), ValueError, "projections must have"),
    ("projected", _bad(out=np.zeros(7)), ValueError, r"out must have shape \(7, 2\)"),
    ("projected", _bad(centres=np.zeros(1, np.int64), centre_weights=np.ones(1)), ValueError,
     "projections need the whole mesh"),
    ("star", _bad(centres=np.array([0, 12, 1], dtype=np.int64)), ValueError,
     "centres must hold mesh points"),
    ("star", _bad(centre_weights=np.ones(2)), ValueError, "centre_weights must have shape"),
    ("star", _bad(centre_weights=np.array([1.0, np.nan, 1.0])), ValueError, "must be finite"),
]


@pytest.mark.parametrize("form, changes, error, message", BAD)
def test_module_rejects_bad_arguments(form, changes, error, message):
    """A clear error names the argument, and the output is left as it was."""
    args = _arguments(form)
    args.update(changes)
    before = args["out"].copy()
    with pytest.raises(error, match=message):
        _call(args)
    np.testing.assert_array_equal(args["out"], before)


def test_read_only_output_and_kernel_choice():
    args = _arguments()
    args["out"].flags.writeable = False
    with pytest.raises(ValueError, match="out must be writeable"):
        _call(args)
    with pytest.raises(ValueError, match="kernel must be one of"):
        tetrahedron.tetrahedron_dos(np.zeros((8, 3)), np.eye(3), (2, 2, 2), [0.0],
                                    kernel="fast")


# -- the irreducible mesh -------------------------------------------------------------------


def _brute_force(crystal, mesh, shift):
    """Every point's smallest image over the whole group (doubled coordinates)."""
    n = np.array(mesh)
    s = np.rint(2 * np.array(shift)).astype(int)
    d = 2 * np.stack(np.unravel_index(np.arange(n.prod()), mesh), axis=1) + s
    best = np.arange(n.prod())
    for m in mesh_symmetry.mesh_rotations(point_group(crystal).reciprocal, mesh, shift):
        image = ((d @ m.T) % (2 * n)) // 2
        best = np.minimum(best, np.ravel_multi_index(image.T, mesh))
    return best


def _hexagonal():
    a, c = 3.2, 5.1
    cell = [[a, 0, 0], [-a / 2, a * np.sqrt(3) / 2, 0], [0, 0, c]]
    return Crystal(cell, [[1 / 3, 2 / 3, 0.0], [2 / 3, 1 / 3, 0.5]], [10.0, 10.0])


@pytest.mark.parametrize("which, mesh, shift", [
    ("NaCl", (6, 6, 9), (0.0, 0.0, 0.0)),
    ("NaCl", (8, 8, 8), (0.5, 0.5, 0.5)),
    ("Si", (4, 5, 6), (0.0, 0.5, 0.0)),
    ("hexagonal", (6, 6, 4), (0.0, 0.0, 0.5)),
    ("hexagonal", (9, 9, 5), (0.0, 0.0, 0.0)),
])
def test_irreducible_mesh_against_brute_force(models, which, mesh, shift):
    crystal = _hexagonal() if which == "hexagonal" else models[which].crystal
    best = _brute_force(crystal, mesh, shift)
    points, counts, star = mesh_symmetry.irreducible_mesh(crystal, mesh, shift)
    reps = np.unique(best)
    np.testing.assert_array_equal(points, reps)
    np.testing.assert_array_equal(points[star], best)
    np.testing.assert_array_equal(counts, np.bincount(np.searchsorted(reps, best)))


def test_irreducible_mesh_cache_hands_out_copies(models):
    crystal = _hexagonal()
    first = mesh_symmetry.irreducible_mesh(crystal, (6, 6, 4))
    for array in first:
        assert array.flags.writeable
        array[:] = 0
    again = mesh_symmetry.irreducible_mesh(crystal, (6, 6, 4))
    np.testing.assert_array_equal(again[2], np.searchsorted(again[0],
                                                            _brute_force(crystal, (6, 6, 4),
                                                                         (0, 0, 0))))
    shifted = mesh_symmetry.irreducible_mesh(crystal, (6, 6, 4), (0.0, 0.0, 0.5))
    assert len(shifted[0]) != len(again[0])


@pytest.mark.parametrize("form, changes", [
    ("whole", {"frequencies": np.zeros((5, 0))}),
    ("star", {"centres": np.zeros(0, np.int64), "centre_weights": np.zeros(0)}),
    ("whole", {"points": np.zeros(0), "out": np.zeros(0)}),
    ("projected", {"projections": np.zeros((5, 3, 0)), "out": np.zeros((7, 0))}),
])
def test_module_empty_sums(form, changes):
    """No bands, centres, points or weights: zeros (or nothing) written, no error."""
    args = _arguments(form)
    args.update(changes)
    _call(args)
    assert np.all(args["out"] == 0.0)
