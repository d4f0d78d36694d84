"""The module's entry point: parsing, attribute reads, lookup, input checks, references."""

from __future__ import annotations

import inspect
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import numpy as np
import pytest

from quorvel import _quorvel

N = 2
N3 = 3 * N


def make_call(n_qpts: int = 3, dipole: bool = False, splitting: bool = False, grads: bool = True):
    """A small valid call: (fc_obj, list of the 17 arguments)."""
    rng = np.random.default_rng(7)
    n_cells, max_images = 2, 2
    crystal = SimpleNamespace(n_atoms=N, atom_r=np.array([[0.0, 0, 0], [0.5, 0.5, 0.5]]))
    fc_obj = SimpleNamespace(
        crystal=crystal,
        _n_sc_images=np.full((n_cells, N, N), 2, np.int32),
        _sc_image_i=rng.integers(0, 4, (n_cells, N, N, max_images)).astype(np.int32),
        cell_origins=np.array([[0, 0, 0], [1, 0, 0]], np.int32),
    )
    if dipole or splitting:
        fc_obj._born = np.tile(np.eye(3), (N, 1, 1))
        fc_obj._dielectric = 2.0 * np.eye(3)
        fc_obj._dipole_init_data = {
            "lambda": 0.7,
            "H_ab": rng.normal(size=(3, N * (N + 1) // 2, 3, 3)),
            "cells": rng.integers(-1, 2, (3, 3)).astype(float),
            "gvec_phases": np.exp(1j * rng.normal(size=(4, N))),
            "gvecs_cart": np.vstack([np.zeros(3), rng.normal(size=(3, 3))]),
            "dipole_q0": np.zeros((N, 3, 3), complex),
        }
    fc = rng.normal(size=(n_cells, N3, N3))
    fc[0] += 20 * np.eye(N3)
    qpts = rng.uniform(-0.5, 0.5, (n_qpts, 3))
    if n_qpts:
        qpts[0] = 0.0
    args = [
        fc_obj,
        np.eye(3),
        2 * np.pi * np.eye(3),
        qpts,
        np.zeros(1 if n_qpts else 0, np.int32),
        np.array([[1.0, 0, 0]] if n_qpts else np.zeros((0, 3))),
        fc,
        rng.integers(-1, 2, (4, 3)).astype(np.int32),
        np.zeros((0, N3, N3), complex),
        np.ones((N3, N3)),
        int(dipole),
        int(splitting),
        np.zeros((n_qpts, N3)),
        np.zeros((n_qpts, N3, N3), complex),
        np.zeros((n_qpts if grads else 0, N3, 3), complex),
        rng.normal(size=(n_cells, N, N, max_images, 3)),
        2,
    ]
    return fc_obj, args


OUT = (12, 13, 14)  # indices of the three outputs


def outputs(args):
    return [args[k].copy() for k in OUT]


def assert_untouched(args, before):
    for k, b in zip(OUT, before):
        assert np.array_equal(args[k], b, equal_nan=True)


def test_valid_call_returns_none_and_fills_outputs():
    _, args = make_call(dipole=True, splitting=True)
    assert _quorvel.calculate_phonons(*args) is None
    assert np.all(args[12] != 0)
    assert np.any(args[14] != 0)


@pytest.mark.parametrize(
    "mutate, exc",
    [
        (lambda a: a.pop(), TypeError),  # 16 arguments: n_threads is required
        (lambda a: a.append(1), TypeError),
        (lambda a: a.__setitem__(3, [[0.0, 0.0, 0.0]]), TypeError),  # a list, not an array
        (lambda a: a.__setitem__(16, "2"), TypeError),
        (lambda a: a.__setitem__(10, None), TypeError),
    ],
)
def test_parsing_errors(mutate, exc):
    _, args = make_call()
    mutate(args)
    with pytest.raises(exc):
        _quorvel.calculate_phonons(*args)


def test_keywords_are_refused():
    _, args = make_call()
    with pytest.raises(TypeError):
        _quorvel.calculate_phonons(*args[:-1], n_threads=1)


def test_docstrings():
    """calculate_phonons and the module carry none, as their contract has it; the
    signature line of tetrahedron_dos's is what help() and inspect show, so a
    parameter added to the parser but not to the docstring would mislead."""
    assert _quorvel.calculate_phonons.__doc__ is None
    assert _quorvel.__doc__ is None
    params = list(inspect.signature(_quorvel.tetrahedron_dos).parameters)
    assert len(params) == 10 and params[-1] == "n_threads"
    assert "Raises" in _quorvel.tetrahedron_dos.__doc__


def _drop(obj, name):
    delattr(obj, name)


@pytest.mark.parametrize(
    "dipole, mutate, line, message",
    [
        (0, lambda f: _drop(f, "crystal"), "Object has no attr crystal",
         "Failed to read attributes from object\n"),
        (0, lambda f: _drop(f, "_sc_image_i"), "Object has no attr _sc_image_i",
         "Failed to read attributes from object\n"),
        (0, lambda f: _drop(f, "cell_origins"), "Object has no attr cell_origins",
         "Failed to read attributes from object\n"),
        (1, lambda f: _drop(f, "_dipole_init_data"), "Object has no attr _dipole_init_data",
         "Failed to read dipole init data from object\n"),
        (1, lambda f: _drop(f, "_dielectric"), "Object has no attr _dielectric",
         "Failed to read dipole attributes from object\n"),
        (1, lambda f: f._dipole_init_data.pop("gvecs_cart"),
         "Couldn't retrieve gvecs_cart from dict",
         "Failed to read dipole attributes from object\n"),
        (1, lambda f: f._dipole_init_data.__setitem__("lambda", 1), "Incorrect type for lambda",
         "Failed to read dipole attributes from object\n"),
        (0, lambda f: _drop(f.crystal, "atom_r"), "Object has no attr atom_r",
         "Failed to read attributes from Crystal object\n"),
        (0, lambda f: setattr(f.crystal, "n_atoms", 2.0), "Incorrect type for n_atoms",
         "Failed to read attributes from Crystal object\n"),
        (0, lambda f: setattr(f.crystal, "n_atoms", np.int64(2)), "Incorrect type for n_atoms",
         "Failed to read attributes from Crystal object\n"),
    ],
)
def test_read_failures(capfd, dipole, mutate, line, message):
    fc_obj, args = make_call(dipole=bool(dipole))
    mutate(fc_obj)
    before = outputs(args)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as err:
        _quorvel.calculate_phonons(*args)
    assert str(err.value) == message
    assert capfd.readouterr().out == line + "\n"
    assert_untouched(args, before)


def test_without_dipole_the_polar_attributes_are_not_needed():
    _, args = make_call(dipole=False)
    assert _quorvel.calculate_phonons(*args) is None


def test_accepted_scalar_types():
    fc_obj, args = make_call(dipole=True)
    fc_obj._dipole_init_data["lambda"] = np.float64(0.7)  # a float subtype
    _quorvel.calculate_phonons(*args)
    ref = args[12].copy()
    fc_obj.crystal = SimpleNamespace(n_atoms=True, atom_r=np.zeros((1, 3)))  # bool is an int
    with pytest.raises(ValueError, match="fc_mats"):  # but now N = 1 disagrees with fc_mats
        _quorvel.calculate_phonons(*args)
    assert np.array_equal(args[12], ref)


def test_attribute_whose_lookup_raises_counts_as_absent(capfd):
    class Exploding(SimpleNamespace):
        @property
        def cell_origins(self):
            raise KeyError("boom")

    fc_obj, args = make_call()
    args[0] = Exploding(**{k: v for k, v in vars(fc_obj).items() if k != "cell_origins"})
    with pytest.raises(RuntimeError, match="Failed to read attributes from object"):
        _quorvel.calculate_phonons(*args)
    assert capfd.readouterr().out == "Object has no attr cell_origins\n"


def test_zheevd_lookup_retries_after_failure():
    script = textwrap.dedent(
        """
        import sys
        import numpy as np
        sys.modules["scipy.linalg.cython_lapack"] = None  # import fails
        sys.path.insert(0, {tests!r})
        from test_entry import make_call
        from quorvel import _quorvel
        _, args = make_call()
        for _ in range(2):
            try:
                _quorvel.calculate_phonons(*args)
            except RuntimeError as err:
                print("|" + str(err), end="")
        sys.stdout.flush()
        del sys.modules["scipy.linalg.cython_lapack"]
        _quorvel.calculate_phonons(*args)
        print("|ok", args[12][0, 0] != 0)
        """
    ).format(tests=str(__import__("pathlib").Path(__file__).parent))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    line = "Error: could not load the scipy.linalg module."
    assert out.stdout == (
        f"{line}|Could not load zheevd function\n{line}|Could not load zheevd function\n|ok True\n"
    )


def _refcounts(fc_obj, args):
    objs = [fc_obj, *vars(fc_obj).values(), *vars(fc_obj.crystal).values(), *args]
    if hasattr(fc_obj, "_dipole_init_data"):
        objs += list(fc_obj._dipole_init_data.values())
    # Small ints and floats are shared interpreter-wide; only the call's own objects count.
    return [sys.getrefcount(o) for o in objs if isinstance(o, (np.ndarray, dict, SimpleNamespace))]


@pytest.mark.parametrize(
    "mutate",
    [
        None,
        lambda f, a: _drop(f, "cell_origins"),
        lambda f, a: _drop(f.crystal, "atom_r"),
        lambda f, a: f._dipole_init_data.pop("dipole_q0"),
        lambda f, a: setattr(f, "_born", np.zeros((3, 3, 3))),
        lambda f, a: a.__setitem__(12, np.zeros((3, 5))),
        # the optional attributes: the own solver, the gauge phases, and each refused
        lambda f, a: setattr(f, "_eigen_solver", np.array("native")),
        lambda f, a: (setattr(f, "_eigen_solver", "native"),
                      setattr(f, "_gauge_positions", np.zeros((f.crystal.n_atoms, 3)))),
        lambda f, a: setattr(f, "_gauge_positions", np.zeros((1, 3))),
        lambda f, a: setattr(f, "_dipole_kernel", "per_qpoint"),
        lambda f, a: setattr(f, "_dipole_kernel", np.array("per_qpoint")),
    ],
)
def test_references_released_on_every_path(mutate):
    fc_obj, args = make_call(dipole=True, splitting=True)
    if mutate is not None:
        mutate(fc_obj, args)
    for _ in range(3):  # warm up caches (the solver lookup)
        try:
            _quorvel.calculate_phonons(*args)
        except (RuntimeError, ValueError):
            pass
    before = _refcounts(fc_obj, args)
    for _ in range(200):
        try:
            _quorvel.calculate_phonons(*args)
        except (RuntimeError, ValueError):
            pass
    assert _refcounts(fc_obj, args) == before


def _set(index, value):
    return lambda f, a: a.__setitem__(index, value)


def _set_attr(name, value):
    return lambda f, a: setattr(f, name, value)


def _set_entry(key, value):
    return lambda f, a: f._dipole_init_data.__setitem__(key, value)


MALFORMED = [
    # (case, mutation, exception, words the message must contain)
    ("qpts shape", _set(3, np.zeros((4, 2))), ValueError,
     "qpts must have shape (n_qpts, 3), got (4, 2)"),
    ("qpts dtype", _set(3, np.zeros((3, 3), np.float32)), TypeError,
     "qpts must have dtype float64"),
    ("qpts Fortran", _set(3, np.asfortranarray(np.zeros((3, 3)) + 0.1)), ValueError,
     "qpts must be C-contiguous"),
    ("qpts strided", _set(3, np.zeros((3, 6))[:, ::2]), ValueError, "qpts must be C-contiguous"),
    ("qpts 0-d", _set(3, np.array(1.0)), ValueError, "qpts must have shape"),
    ("qpts byte order", _set(3, np.zeros((3, 3), ">f8")), TypeError, "native byte order"),
    ("cell_vectors", _set(1, np.eye(2)), ValueError, "cell_vectors must have shape (3, 3)"),
    ("recip dtype", _set(2, np.eye(3, dtype=int)), TypeError, "recip_vectors must have dtype"),
    ("fc_mats", _set(6, np.zeros((2, 6, 5))), ValueError,
     "fc_mats must have shape (n_cells, 6, 6)"),
    ("image_origins", _set(7, np.zeros((4, 3))), TypeError, "image_origins must have dtype int32"),
    ("offset shape", _set(8, np.zeros((5, 6), complex)), ValueError, "dyn_mat_offset"),
    ("offset 0-d", _set(8, np.array(0j)), ValueError, "dyn_mat_offset must have at least one"),
    ("offset dtype", _set(8, np.zeros((6, 6))), TypeError, "dyn_mat_offset must have dtype"),
    ("mass_weights", _set(9, np.ones((6, 5))), ValueError, "mass_weights must have shape (6, 6)"),
    ("freqs shape", _set(12, np.zeros((3, 5))), ValueError, "freqs_out must have shape (3, 6)"),
    ("freqs read-only", _set(12, np.zeros((3, 6)).view()), None, None),
    ("evecs shape", _set(13, np.zeros((3, 6, 5), complex)), ValueError, "evecs_out"),
    ("evecs dtype", _set(13, np.zeros((3, 6, 6), np.complex64)), TypeError, "complex128"),
    ("grads shape", _set(14, np.zeros((3, 6, 2), complex)), ValueError, "grads_out"),
    ("image_vecs", _set(15, np.zeros((2, 2, 2, 2))), ValueError, "image_vecs_cart must have shape"),
    ("n_threads 0", _set(16, 0), ValueError, "n_threads must be at least 1, got 0"),
    ("n_threads negative", _set(16, -3), ValueError, "n_threads must be at least 1"),
    ("n_sc_images list", _set_attr("_n_sc_images", [[[1]]]), TypeError,
     "_n_sc_images must be a numpy.ndarray, got list"),
    ("n_sc_images shape", _set_attr("_n_sc_images", np.ones((2, 2, 3), np.int32)), ValueError,
     "_n_sc_images must have shape (2, 2, 2)"),
    ("count above max_images", _set_attr("_n_sc_images", np.full((2, 2, 2), 3, np.int32)),
     ValueError, "at most max_images = 2"),
    ("image index too large",
     _set_attr("_sc_image_i", np.full((2, 2, 2, 2), 4, np.int32)), ValueError,
     "_sc_image_i entries must be rows of image_origins (0 to 3), got 4"),
    ("image index negative",
     _set_attr("_sc_image_i", np.full((2, 2, 2, 2), -1, np.int32)), ValueError, "got -1"),
    ("cell_origins", _set_attr("cell_origins", np.zeros((2, 3))), TypeError, "cell_origins"),
    ("born shape", _set_attr("_born", np.zeros((3, 3, 3))), ValueError, "_born must have shape"),
    ("dielectric None", _set_attr("_dielectric", None), TypeError, "_dielectric must be a numpy"),
    ("dict not a dict", _set_attr("_dipole_init_data", [1]), TypeError,
     "_dipole_init_data must be a dict"),
    ("H_ab shape", _set_entry("H_ab", np.zeros((3, 2, 3, 3))), ValueError, "H_ab"),
    ("cells None", _set_entry("cells", None), TypeError, "cells"),
    ("gvec_phases dtype", _set_entry("gvec_phases", np.zeros((4, 2))), TypeError, "gvec_phases"),
    ("gvecs_cart rows", _set_entry("gvecs_cart", np.zeros((3, 3))), ValueError,
     "gvecs_cart'] must have shape (4, 3)"),
    ("dipole_q0", _set_entry("dipole_q0", np.zeros((2, 3, 3))), TypeError, "dipole_q0"),
    ("atom_r shape", lambda f, a: setattr(f.crystal, "atom_r", np.zeros((3, 3))), ValueError,
     "atom_r must have shape (2, 3)"),
    ("n_atoms negative", lambda f, a: setattr(f.crystal, "n_atoms", -1), ValueError,
     "n_atoms must be at least 0"),
    ("n_atoms huge", lambda f, a: setattr(f.crystal, "n_atoms", 2**40), ValueError,
     "n_atoms must fit in a 32-bit"),
    ("n_atoms too large for the solver", lambda f, a: setattr(f.crystal, "n_atoms", 20000),
     ValueError, "n_atoms must be at most"),
    ("split_dirs rows", _set(5, np.zeros((2, 3))), ValueError, "split_dirs must have shape (1, 3)"),
    ("gamma point without direction", _set(4, np.array([2], np.int32)), ValueError,
     "qpts row 0 is Gamma-equivalent"),
]


@pytest.mark.parametrize("case, mutate, exc, words", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_input_raises_and_leaves_outputs_untouched(case, mutate, exc, words):
    fc_obj, args = make_call(dipole=True, splitting=True)
    if case == "freqs read-only":
        args[12].flags.writeable = False
        exc, words = ValueError, "freqs_out must be writeable"
    else:
        mutate(fc_obj, args)
    before = outputs(args)
    with pytest.raises(exc) as err:
        _quorvel.calculate_phonons(*args)
    assert words in str(err.value)
    assert_untouched(args, before)


def test_unread_inputs_are_not_checked():
    fc_obj, args = make_call(dipole=False, splitting=False, grads=False)
    args[15] = np.zeros(0)  # image_vecs_cart is unread without gradients
    args[4] = np.zeros((7, 7))  # split arrays are unread without splitting
    args[5] = np.zeros(0)
    args[8] = np.zeros((0, 1))  # an empty offset of any shape
    args[13] = np.zeros((0,), complex)  # no eigenvectors
    fc_obj._born = "unused"
    _quorvel.calculate_phonons(*args)
    assert np.all(args[12] != 0)


def test_empty_inputs_write_nothing():
    _, args = make_call(n_qpts=0)
    _quorvel.calculate_phonons(*args)
    fc_obj, args = make_call()
    fc_obj.crystal = SimpleNamespace(n_atoms=0, atom_r=np.zeros((0, 3)))
    args[6] = np.zeros((2, 0, 0))
    args[9] = np.zeros((0, 0))
    fc_obj._n_sc_images = np.zeros((2, 0, 0), np.int32)
    fc_obj._sc_image_i = np.zeros((2, 0, 0, 2), np.int32)
    args[12] = np.zeros((3, 0))
    args[13] = np.zeros((3, 0, 0), complex)
    args[14] = np.zeros((3, 0, 3), complex)
    args[15] = np.zeros((2, 0, 0, 2, 3))
    assert _quorvel.calculate_phonons(*args) is None


def test_ndarray_subclass_is_accepted():
    _, args = make_call()
    ref = make_call()[1]
    args[3] = args[3].view(type("Sub", (np.ndarray,), {}))
    _quorvel.calculate_phonons(*args)
    _quorvel.calculate_phonons(*ref)
    assert np.array_equal(args[12], ref[12])
