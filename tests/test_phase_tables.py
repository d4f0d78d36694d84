"""Phase tables built once with the model (_phase_index, _phase_lattice).

The tables are checked against their definition (every entry read names the row
holding cell_origins[c] + image_origins[m]), calls with them must give exactly
what calls that build the tables themselves give, and unusable tables are
refused with a message that names the attribute, before anything is written.
"""

from __future__ import annotations

import dataclasses
import os
import sys

import numpy as np
import pytest

import quorvel
from quorvel.core.phase_tables import phase_tables

sys.path.insert(0, os.path.dirname(__file__))
from kernel_reference import add_dipole, random_system  # noqa: E402


def _read_entries(counts, n_cells, n, max_images):
    """(c, i, j, k) of every image entry the interpolation reads: j >= i, k below the count."""
    return [(c, i, j, k) for c in range(n_cells) for i in range(n) for j in range(i, n)
            for k in range(counts[c, i, j])]


@pytest.fixture(scope="module")
def nacl():
    return quorvel.load(quorvel.example_path("NaCl"))


def test_tables_hold_each_entrys_lattice_vector(nacl):
    rng = np.random.default_rng(5)
    p = random_system(rng, 3, 4, 3)
    cases = [(nacl._n_sc_images, nacl._sc_image_i, nacl.cell_origins, nacl.image_origins),
             (p.n_sc_images, p.sc_image_i, p.cell_origins, p.image_origins)]
    for counts, idx, origins, images in cases:
        index, lattice = phase_tables(counts, idx, origins, images)
        assert index.dtype == np.int32 and index.shape == idx.shape
        assert lattice.dtype == np.float64 and lattice.flags.c_contiguous
        read = _read_entries(counts, *idx.shape[:2], idx.shape[3])
        wanted = {tuple(origins[c] + images[idx[c, i, j, k]]) for c, i, j, k in read}
        # one row per distinct vector, each used, none missing
        assert len(lattice) == len(wanted) == len({tuple(r) for r in lattice})
        for c, i, j, k in read:
            assert tuple(lattice[index[c, i, j, k]]) == tuple(origins[c] + images[idx[c, i, j, k]])
        unread = np.ones(idx.shape, bool)
        unread[tuple(np.array(read).T)] = False
        assert np.all(index[unread] == -1)


def test_no_image_entry_read():
    index, lattice = phase_tables(np.zeros((2, 2, 2), np.int32), np.zeros((2, 2, 2, 3), np.int32),
                                  np.zeros((2, 3), np.int32), np.zeros((1, 3), np.int32))
    assert lattice.shape == (0, 3) and np.all(index == -1)


def _with_tables(p):
    """The call's arguments with the tables set on the force-constants object."""
    return phase_tables(p.n_sc_images, p.sc_image_i, p.cell_origins, p.image_origins)


CASES = {
    "plain": {},
    "gradients": {"grads": True},
    "no eigenvectors": {"evecs": False},
    "dipole, gradients, 3 threads": {"dipole": True, "grads": True, "n_threads": 3},
    "native solver": {"solver": "native", "grads": True},
}


@pytest.mark.parametrize("case", CASES)
def test_calls_with_tables_equal_calls_without(calc, case):
    kw = dict(CASES[case])
    rng = np.random.default_rng(11)
    p = random_system(rng, 3, 5, 4, n_qpts=7)
    if kw.pop("dipole", False):
        add_dipole(p, rng, 5, 4)
    p.solver = kw.pop("solver", None)
    index, lattice = _with_tables(p)
    plain = p.args(**kw)
    tabled = p.args(**kw)
    tabled[0]._phase_index, tabled[0]._phase_lattice = index, lattice
    calc(*plain)
    calc(*tabled)
    for k in (12, 13, 14):
        np.testing.assert_array_equal(tabled[k], plain[k])
    assert np.all(np.isfinite(plain[12]))


def test_model_carries_the_tables_and_phonons_do_not_depend_on_them(nacl):
    """Bit for bit: the module forms the same phases from either table."""
    q = np.random.default_rng(2).uniform(-1, 1, (300, 3))
    q[0] = 0.0
    kw = dict(group_velocities=True, gamma_direction=[1.0, 0.0, 0.0], threads=2)
    with_tables = nacl.phonons(q, **kw)
    assert nacl._phase_index is not None and nacl._phase_lattice is not None
    # The model is frozen: a second one whose tables leave the phases to the module.
    bare = quorvel.load(quorvel.example_path("NaCl"))
    object.__setattr__(bare, "module_tables", dataclasses.replace(
        bare.module_tables, phase_index=None, phase_lattice=None))
    without = bare.phonons(q, **kw)
    for name in ("frequencies", "eigenvectors", "group_velocities"):
        np.testing.assert_array_equal(getattr(with_tables, name), getattr(without, name))


def test_spread_out_lattice_agrees_to_rounding(calc):
    """Lattice vectors spanning more than the module's own grid (2^22 points): the
    module then evaluates one phase per image, the tables one per distinct vector."""
    rng = np.random.default_rng(8)
    p = random_system(rng, 2, 3, 3, n_qpts=5)
    p.image_origins = rng.integers(-300, 301, p.image_origins.shape).astype(np.int32)
    plain = p.args()
    tabled = p.args()
    tabled[0]._phase_index, tabled[0]._phase_lattice = _with_tables(p)
    calc(*plain)
    calc(*tabled)
    evals = [np.sign(f) * f**2 for f in (tabled[12], plain[12])]
    np.testing.assert_allclose(evals[0], evals[1], rtol=0, atol=1e-12 * abs(evals[1]).max())


def test_entries_not_read_may_hold_anything(calc):
    rng = np.random.default_rng(4)
    p = random_system(rng, 2, 3, 4)
    index, lattice = _with_tables(p)
    index[index < 0] = 10**9
    plain, tabled = p.args(), p.args()
    tabled[0]._phase_index, tabled[0]._phase_lattice = index, lattice
    calc(*plain)
    calc(*tabled)
    np.testing.assert_array_equal(tabled[12], plain[12])


def _first_read(p):
    c, i, j, k = _read_entries(p.n_sc_images, *p.sc_image_i.shape[:2], p.sc_image_i.shape[3])[0]
    return c, i, j, k


def _break(what):
    """A mutation of (index, lattice, problem) that makes the tables unusable."""
    def mutate(index, lattice, p):
        entry = _first_read(p)
        if what == "index out of range":
            index[entry] = len(lattice)
        elif what == "index negative":
            index[entry] = -1
        elif what == "wrong row":
            index[entry] = (index[entry] + 1) % len(lattice)
        elif what == "half-integer":
            lattice[0, 1] += 0.5
        elif what == "NaN":
            lattice[-1, 2] = np.nan
        elif what == "too large":
            lattice[0, 0] = 2.0**33
        elif what == "index int64":
            index = index.astype(np.int64)
        elif what == "index shape":
            index = index[..., :-1].copy()
        elif what == "lattice shape":
            lattice = lattice[:, :2].copy()
        elif what == "lattice not contiguous":
            lattice = np.asfortranarray(lattice)
        elif what == "lattice a list":
            lattice = lattice.tolist()
        elif what == "index alone":
            lattice = None
        elif what == "lattice alone":
            index = None
        return index, lattice
    return mutate


REFUSALS = [
    ("index out of range", ValueError, r"_phase_index entries must be rows of _phase_lattice, "
                                       r"which has \d+ rows; got \d+ at flat index"),
    ("index negative", ValueError, r"_phase_index entries must be rows .* got -1 at flat index 0"),
    ("wrong row", ValueError, r"_phase_index entry at flat index 0 names row \d+ of "
                              r"_phase_lattice, .* the tables do not belong to these images"),
    ("half-integer", ValueError, r"_phase_lattice must hold whole numbers .* at row 0"),
    ("NaN", ValueError, r"_phase_lattice must hold whole numbers .*got nan"),
    ("too large", ValueError, r"magnitude at most 2\*\*32, got 8589934592 at row 0"),
    ("index int64", TypeError, r"_phase_index must have dtype int32, got int64"),
    ("index shape", ValueError, r"_phase_index must have shape \(3, 2, 2, 4\), got \(3, 2, 2, 3\)"),
    ("lattice shape", ValueError, r"_phase_lattice must have shape \(n_lattice, 3\), got"),
    ("lattice not contiguous", ValueError, r"_phase_lattice must be C-contiguous"),
    ("lattice a list", TypeError, r"_phase_lattice must be a numpy.ndarray, got list"),
    ("index alone", ValueError, r"_phase_index and _phase_lattice go together, got only "
                                r"_phase_index"),
    ("lattice alone", ValueError, r"go together, got only _phase_lattice"),
]  # fmt: skip


@pytest.mark.parametrize("what, exc, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_unusable_tables_are_refused(calc, what, exc, message):
    rng = np.random.default_rng(6)
    p = random_system(rng, 2, 3, 4)  # the first entry read is at flat index 0
    args = p.args(grads=True)
    index, lattice = _break(what)(*_with_tables(p), p)
    args[0]._phase_index, args[0]._phase_lattice = index, lattice
    before = [args[k].copy() for k in (12, 13, 14)]
    with pytest.raises(exc, match=message):
        calc(*args)
    for k, b in zip((12, 13, 14), before):
        np.testing.assert_array_equal(args[k], b)
