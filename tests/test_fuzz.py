"""Property-based fuzzing of calculate_phonons: no input may crash, corrupt or pass silently.

Every example is a small valid call (random system, random switches) that is then
broken in exactly one way, or only fed non-finite values. The calls run in a
separate spawned worker process, so a crash (a signal, an abort from a sanitizer,
a hang) fails the example that caused it instead of the test session; the worker
is restarted for the next example. The worker builds each call itself from a
plain description, because views, strides, alignment and flags do not survive
pickling.

For each call the worker checks, independently of the module's code:

* the outcome is None or one of TypeError, ValueError, RuntimeError, MemoryError;
* a call built to be invalid raises, and one built to be valid does not;
* when it raises, every output buffer is bit-for-bit unchanged;
* no input array is ever written;
* the outputs are surrounded by guard elements that must stay intact;
* a valid call with finite inputs gives finite ascending frequencies, orthonormal
  eigenvector rows, and the same results on one thread as on many.
"""

from __future__ import annotations

import collections
import multiprocessing
import os
import pathlib
import re
import sys
import traceback
import types

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from kernel_reference import add_born, add_dipole, is_gamma, random_system  # noqa: E402

ALLOWED = (TypeError, ValueError, RuntimeError, MemoryError)
CALL_TIMEOUT = 60.0  # seconds; a call that takes longer is a hang

# Positions of the 17 arguments.
POS = {
    name: k
    for k, name in enumerate(
        "fc_obj cell_vectors recip_vectors qpts split_indices split_dirs fc_mats "
        "image_origins dyn_mat_offset mass_weights use_dipole use_splitting freqs_out "
        "evecs_out grads_out image_vecs_cart n_threads".split()
    )
}
OUTPUTS = ("freqs_out", "evecs_out", "grads_out")
FC_ATTRS = ("_n_sc_images", "_sc_image_i", "cell_origins", "_born", "_dielectric")
ENTRIES = ("H_ab", "cells", "gvec_phases", "gvecs_cart", "dipole_q0")
F8, I4, C16 = np.dtype(np.float64), np.dtype(np.int32), np.dtype(np.complex128)
DTYPES = {
    "cell_vectors": F8, "recip_vectors": F8, "qpts": F8, "split_indices": I4,
    "split_dirs": F8, "fc_mats": F8, "image_origins": I4, "dyn_mat_offset": C16,
    "mass_weights": F8, "freqs_out": F8, "evecs_out": C16, "grads_out": C16,
    "image_vecs_cart": F8, "_n_sc_images": I4, "_sc_image_i": I4, "cell_origins": I4,
    "_born": F8, "_dielectric": F8, "atom_r": F8, "H_ab": F8, "cells": F8,
    "gvec_phases": C16, "gvecs_cart": F8, "dipole_q0": C16,
}  # fmt: skip
ARRAYS = tuple(DTYPES)
FLOATING = tuple(n for n, d in DTYPES.items() if d != I4 and n not in OUTPUTS)
# Outputs whose first dimension 0 switches their feature off.
SWITCHED = ("dyn_mat_offset", "evecs_out", "grads_out")

FREQ_FILL, EVEC_FILL, GRAD_FILL = 777.0, 777.0 - 777.0j, 0.5 + 0.25j
GUARD = 4  # guard elements on each side of an output


class SubArray(np.ndarray):
    """A trivial ndarray subclass."""


class Raising:
    """An object whose every attribute lookup raises the given exception."""

    def __init__(self, exc):
        object.__setattr__(self, "_exc", exc)

    def __getattr__(self, name):
        raise object.__getattribute__(self, "_exc")("lookup of " + name)


FOREIGN = {
    "None": lambda: None,
    "list": lambda: [[0.0, 0.0, 0.0]],
    "float": lambda: 1.5,
    "int": lambda: 3,
    "str": lambda: "array",
    "dict": lambda: {"a": 1},
    "scalar": lambda: np.float64(1.0),
    "object": object,
    "namespace": types.SimpleNamespace,
}


# ---------------------------------------------------------------------------
# Building a call from its description (runs in the worker)
# ---------------------------------------------------------------------------


def _guarded(shape, dtype, fill, rng):
    """(buffer, view): a C-contiguous view with GUARD random elements on each side."""
    size = int(np.prod(shape))
    buf = np.empty(size + 2 * GUARD, dtype)
    buf[:] = rng.normal(size=buf.shape) * (1 + 1j if dtype == C16 else 1)
    view = buf[GUARD : GUARD + size].reshape(shape)
    view[...] = fill
    return buf, view


def _split_lists(qpts, rng):
    """Every Gamma-equivalent row with a direction, unsorted, plus one stray entry."""
    with np.errstate(invalid="ignore"):  # infinite rows
        rows = [i for i in range(len(qpts)) if is_gamma(qpts[i])]
    return np.array(rows[::-1] + [len(qpts) + 5], np.int32), rng.normal(size=(len(rows) + 1, 3))


class Call:
    """One call's arguments and the bookkeeping of its checks."""

    def __init__(self, case: dict):
        rng = np.random.default_rng(case["seed"])
        self.rng = rng
        n, nq = case["n_atoms"], case["n_qpts"]
        p = random_system(rng, n, case["n_cells"], case["max_images"], nq, offset=case["offset"])
        if case["dipole"]:
            add_dipole(p, rng, n_dcells=case["n_cells"] + 1, n_gvecs=3)
        if case["splitting"]:
            if p.born is None:
                add_born(p, rng)
            p.use_splitting = 1
            if nq:
                p.qpts[0] = (1.0, 0.0, -1.0)  # a Gamma-equivalent row
            p.split_indices, p.split_dirs = _split_lists(p.qpts, rng)
        self.p = p
        self.n, self.nq = n, nq
        self.flags = {
            "dipole": bool(case["dipole"]),
            "splitting": bool(case["splitting"]),
            "grads": bool(case["grads"]) and nq > 0,  # an empty grads_out switches them off
            "evecs": bool(case["evecs"]) and nq > 0,
        }
        args = list(p.args(evecs=case["evecs"], grads=case["grads"], n_threads=case["n_threads"]))
        nm = 3 * n
        shapes = {
            "freqs_out": ((nq, nm), F8, FREQ_FILL),
            "evecs_out": ((nq if case["evecs"] else 0, nm, nm), C16, EVEC_FILL),
            "grads_out": ((nq if case["grads"] else 0, nm, 3), C16, GRAD_FILL),
        }
        self.guards = {}
        for name, (shape, dtype, fill) in shapes.items():
            self.guards[name], args[POS[name]] = _guarded(shape, dtype, fill, rng)
        self.args = args
        self.expected = {name: self.get(name).shape for name in ARRAYS if self.present(name)}
        self.expected["dyn_mat_offset"] = (nm, nm)
        self.expected["evecs_out"] = (nq, nm, nm)
        self.expected["grads_out"] = (nq, nm, 3)
        self.poisoned = False

    # Access by name to arguments, attributes and dictionary entries.
    def get(self, name):
        if name in POS:
            return self.args[POS[name]] if len(self.args) > POS[name] else None
        fc_obj = self.args[0]
        if name in FC_ATTRS:
            return _attr(fc_obj, name)
        if name == "atom_r":
            return _attr(_attr(fc_obj, "crystal"), "atom_r")
        d = _attr(fc_obj, "_dipole_init_data")
        return d.get(name) if isinstance(d, dict) else None

    def set(self, name, value):
        if name in POS:
            self.args[POS[name]] = value
        elif name in FC_ATTRS:
            setattr(self.args[0], name, value)
        elif name == "atom_r":
            self.args[0].crystal.atom_r = value
        else:
            self.args[0]._dipole_init_data[name] = value

    def present(self, name):
        """The array exists in this call (dipole data only with the dipole switch)."""
        if name in ENTRIES:
            return self.flags["dipole"]
        if name in ("_born", "_dielectric"):
            return self.flags["dipole"] or self.flags["splitting"]
        return True

    def read(self, name):
        """The module uses this array for the call's switches."""
        f = self.flags
        if name in ("split_indices", "split_dirs"):
            return f["splitting"]
        if name in ("_born", "_dielectric"):
            return f["dipole"] or f["splitting"]
        if name in ENTRIES or name == "atom_r":
            return f["dipole"]
        if name == "image_vecs_cart":
            return f["grads"]
        return True

    def array_verdict(self, name):
        """'valid', 'invalid' or 'either' for the array now stored under ``name``."""
        arr = self.get(name)
        if name in POS and not isinstance(arr, np.ndarray):
            return "invalid"  # positional arrays are type-tested by the parser
        if not self.read(name):
            return "either"
        if not isinstance(arr, np.ndarray):
            return "invalid"
        if name in SWITCHED:
            if arr.ndim == 0:
                return "invalid"
            if arr.shape[0] == 0:
                return "either"
        exp = self.expected[name]
        free = {"image_origins": (0,), "_sc_image_i": () if self.flags["grads"] else (3,)}
        axes = free.get(name, ())
        if arr.ndim == len(exp) and any(arr.shape[a] != exp[a] for a in axes):
            return "either"  # a size that only has to agree with index values
        ok = (
            arr.dtype == DTYPES[name]
            and arr.dtype.isnative
            and arr.shape == exp
            and arr.flags.c_contiguous
            and arr.flags.aligned
            and (arr.flags.writeable or name not in OUTPUTS)
        )
        return "valid" if ok else "invalid"

    # Snapshots for the checks.
    def input_arrays(self):
        found = {}
        for name in ARRAYS:
            if name in OUTPUTS or not self.present(name):
                continue
            arr = self.get(name)
            if isinstance(arr, np.ndarray):
                found[name] = arr
        return found

    def output_buffers(self):
        bufs = {}
        for name in OUTPUTS:
            arr = self.args[POS[name]] if len(self.args) > POS[name] else None
            if isinstance(arr, np.ndarray):
                guard = self.guards[name]
                bufs[name] = guard if arr.base is guard else arr
        return bufs


def _attr(obj, name):
    try:
        return getattr(obj, name, None)
    except Exception:  # noqa: BLE001 - the Raising objects
        return None


def _copy(arr):
    return np.array(arr, copy=True, subok=False)


def _same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def _pick_flat(call, rng, want_used):
    """A flat (pair, slot) of _sc_image_i whose slot is inside (or outside) the pair's count."""
    counts = np.asarray(call.p.n_sc_images).reshape(-1)
    max_images = call.p.sc_image_i.shape[-1]
    slots = [
        (pair, k)
        for pair in range(counts.size)
        for k in range(max_images)
        if (k < counts[pair]) == want_used
    ]
    if not slots:
        return None
    return slots[int(rng.integers(len(slots)))]


def _strided(arr, axis):
    """A non-contiguous view with the same values: every other element along ``axis``."""
    shape = list(arr.shape)
    shape[axis] *= 2
    big = np.zeros(shape, arr.dtype)
    index = [slice(None)] * arr.ndim
    index[axis] = slice(None, None, 2)
    big[tuple(index)] = arr
    return big[tuple(index)]


def _misaligned(arr):
    raw = np.zeros(arr.nbytes + 1, np.uint8)
    out = raw[1:].view(arr.dtype).reshape(arr.shape)
    out[...] = arr
    return out


def _resized(arr, axis, size, rng):
    shape = list(arr.shape)
    shape[axis] = size
    out = np.zeros(shape, arr.dtype)
    if np.issubdtype(arr.dtype, np.integer):
        out[...] = rng.integers(0, 2, shape)
    else:
        out[...] = rng.normal(size=shape)
    return out


def apply_mutation(call: Call, mutation) -> str:
    """Break the call in one way; return the verdict 'valid', 'invalid' or 'either'."""
    kind, target, param = mutation
    rng = call.rng
    if kind in ("dtype", "ndim", "shape", "fortran", "strided", "misaligned", "readonly",
                "subclass", "foreign"):  # fmt: skip
        if not call.present(target):
            return "either"
        arr = call.get(target)
        if kind == "dtype":
            new = arr.astype(np.dtype(param)) if param != "object" else arr.astype(object)
        elif kind == "ndim":
            new = arr.reshape(-1) if param == "flat" else arr[None]
        elif kind == "shape":
            if arr.ndim == 0:
                return "either"
            axis = param[0] % arr.ndim
            size = {"zero": 0, "one": 1, "plus": arr.shape[axis] + 1,
                    "minus": max(arr.shape[axis] - 1, 0), "seven": 7}[param[1]]  # fmt: skip
            new = _resized(arr, axis, size, rng)
        elif kind == "fortran":
            new = np.asfortranarray(arr)
        elif kind == "strided":
            new = _strided(arr, param % arr.ndim) if arr.ndim else arr
        elif kind == "misaligned":
            new = _misaligned(arr)
        elif kind == "readonly":
            new = arr.view()
            new.flags.writeable = False
        elif kind == "subclass":
            if param == "masked":
                new = np.ma.MaskedArray(arr)
            elif param == "matrix" and arr.ndim == 2:
                new = arr.view(np.matrix)
            else:
                new = arr.view(SubArray)
        else:
            new = FOREIGN[param]()
        call.set(target, new)
        return call.array_verdict(target)

    fc_obj = call.args[0]
    if kind == "delete":
        if target in ENTRIES + ("lambda",):
            if not call.flags["dipole"]:
                return "either"
            del fc_obj._dipole_init_data[target]
            return "invalid"
        if not call.present(target) and target in FC_ATTRS:
            return "either"
        owner = fc_obj.crystal if target in ("atom_r", "n_atoms") else fc_obj
        if hasattr(owner, target):
            delattr(owner, target)
        fetched = target in ("crystal", "atom_r", "n_atoms") or call.read(target)
        if target == "_dipole_init_data":
            fetched = call.flags["dipole"]
        return "invalid" if fetched else "either"
    if kind == "raising":  # an attribute whose lookup raises
        exc = {"attribute": AttributeError, "value": ValueError, "key": KeyError}[param]
        if target == "fc_obj":
            call.args[0] = Raising(exc)
        else:
            fc_obj.crystal = Raising(exc)
        return "invalid"
    if kind == "replace":  # fc_obj or crystal replaced by a foreign object
        if target == "fc_obj":
            call.args[0] = FOREIGN[param]()
        else:
            fc_obj.crystal = FOREIGN[param]()
        return "invalid"
    if kind == "dict":
        if not call.flags["dipole"]:
            return "either"
        d = fc_obj._dipole_init_data
        new = {
            "list": lambda: list(d.items()),
            "None": lambda: None,
            "mappingproxy": lambda: types.MappingProxyType(d),
            "namespace": lambda: types.SimpleNamespace(**d),
            "ordered": lambda: collections.OrderedDict(d),
            "subclass": lambda: type("D", (dict,), {})(d),
        }[param]()
        fc_obj._dipole_init_data = new
        return "valid" if isinstance(new, dict) else "invalid"
    if kind == "lambda":
        if not call.flags["dipole"]:
            return "either"
        value = {"zero": 0.0, "negative": -0.9, "nan": np.nan, "inf": np.inf, "huge": 1e300,
                 "tiny": 1e-300, "np64": np.float64(0.5), "int": 1, "None": None,
                 "str": "0.9", "complex": 1j}[param]  # fmt: skip
        fc_obj._dipole_init_data["lambda"] = value
        if isinstance(value, float):
            call.poisoned = True  # the results may be non-finite
            return "valid"
        return "invalid"
    if kind == "n_atoms":
        n = call.n
        value = {"minus1": -1, "zero": 0, "plus1": n + 1, "int32max": 2**31 - 1,
                 "2^31": 2**31, "-2^31-1": -(2**31) - 1, "2^63": 2**63, "2^80": 2**80,
                 "float": float(n), "None": None, "str": str(n), "true": True,
                 "np32": np.int32(n), "max_atoms": 10922, "big": 20000}[param]  # fmt: skip
        fc_obj.crystal.n_atoms = value
        return "valid" if (type(value) in (int, bool) and value == n) else "invalid"
    if kind in ("n_threads", "use_dipole", "use_splitting"):
        value = {"zero": 0, "minus1": -1, "int32min": -(2**31), "int32max": 2**31 - 1,
                 "2^31": 2**31, "2^40": 2**40, "many": 4 * (os.cpu_count() or 1) + 3,
                 "million": 10**6, "np64": np.int64(3), "true": True, "false": False,
                 "float": 2.0, "None": None, "str": "2"}[param]  # fmt: skip
        call.args[POS[kind]] = value
        is_int = isinstance(value, (int, np.integer)) and not isinstance(value, float)
        if not is_int or not -(2**31) <= int(value) < 2**31:
            return "invalid"
        if kind == "n_threads":
            return "valid" if value >= 1 else "invalid"
        if bool(value) == call.flags[kind[4:] if kind == "use_dipole" else "splitting"]:
            return "valid"
        return "either"  # the switch changes which inputs are read
    if kind == "arity":
        if param == "drop":
            call.args.pop()
        elif param == "extra":
            call.args.append(1)
        else:
            call.args = call.args[:-1] + [("kw", call.args[-1])]
        return "invalid"
    if kind == "image_index":
        slot = _pick_flat(call, rng, want_used=True)
        if slot is None:
            return "valid"
        n_images = call.p.image_origins.shape[0]
        value = {"n_images": n_images, "minus1": -1, "int32max": 2**31 - 1,
                 "int32min": -(2**31), "last": n_images - 1}[param]  # fmt: skip
        call.p.sc_image_i.reshape(-1, call.p.sc_image_i.shape[-1])[slot] = value
        return "valid" if 0 <= value < n_images else "invalid"
    if kind == "image_count":
        counts = call.p.n_sc_images.reshape(-1)
        if counts.size == 0:
            return "valid"
        max_images = call.p.sc_image_i.shape[-1]
        value = {"above": max_images + 1, "int32max": 2**31 - 1, "minus1": -1,
                 "int32min": -(2**31), "zero": 0, "max": max_images}[param]  # fmt: skip
        counts[int(rng.integers(counts.size))] = value
        if value > max_images:
            return "invalid"
        return "valid" if value >= 0 else "either"
    if kind == "unused_slot":
        slot = _pick_flat(call, rng, want_used=False)
        if slot is not None:
            call.p.sc_image_i.reshape(-1, call.p.sc_image_i.shape[-1])[slot] = param
        return "valid"
    if kind == "split_index":
        if not call.flags["splitting"]:
            return "either"
        idx = call.args[POS["split_indices"]]
        idx[int(rng.integers(idx.size))] = {"minus1": -1, "n_qpts": call.nq,
                                             "int32max": 2**31 - 1, "zero": 0}[param]  # fmt: skip
        return "either"  # a Gamma row may lose its direction
    raise AssertionError(f"unknown mutation {mutation!r}")


def apply_poison(call: Call, poison) -> None:
    """Non-finite or extreme values in one floating input: valid, the results may be anything."""
    target, where, value = poison
    if not call.present(target):
        return
    arr = call.get(target)
    if arr.size == 0:
        return
    value = {"nan": np.nan, "inf": np.inf, "-inf": -np.inf, "huge": 1e308, "denormal": 5e-324,
             "nan-complex": complex(0.0, np.nan)}[value]  # fmt: skip
    if arr.dtype != C16:
        value = np.nan if isinstance(value, complex) else value
    if where == "all":
        arr[...] = value
    else:
        arr.reshape(-1)[int(call.rng.integers(arr.size))] = value
    call.poisoned = True


def prepare(case: dict):
    """(call, verdict): the described call, poisoned and broken as described."""
    call = Call(case)
    for poison in case["poisons"]:
        apply_poison(call, poison)
    if call.flags["splitting"]:
        # Extreme q-point values can make rows Gamma-equivalent; list them too.
        indices, dirs = _split_lists(call.args[POS["qpts"]], call.rng)
        if not np.array_equal(indices, call.args[POS["split_indices"]]):
            for name, arr in (("split_indices", indices), ("split_dirs", dirs)):
                call.args[POS[name]] = arr
                call.expected[name] = arr.shape
    verdict = "valid" if case["mutation"] is None else apply_mutation(call, case["mutation"])
    return call, verdict


def run_case(calc, case: dict) -> dict:
    """Build, break, call and check one example; returns a report of what went wrong."""
    call, verdict = prepare(case)
    inputs = call.input_arrays()
    before_in = {name: _copy(a) for name, a in inputs.items()}
    before_out = {name: _copy(b) for name, b in call.output_buffers().items()}
    args, kwargs = call.args, {}
    if args and isinstance(args[-1], tuple) and args[-1][:1] == ("kw",):
        args, kwargs = args[:-1], {"n_threads": args[-1][1]}
    problems = []
    error = None
    try:
        result = calc(*args, **kwargs)
    except ALLOWED as exc:
        error = exc
    except BaseException as exc:  # noqa: BLE001 - any other exception is a finding
        return {"outcome": "raised", "verdict": verdict,
                "problems": [f"raised {type(exc).__name__}: {exc}"]}  # fmt: skip
    for name, a in inputs.items():
        if not _same(a, before_in[name]):
            problems.append(f"input {name} was written")
    outs = call.output_buffers()
    if error is not None:
        outcome = f"{type(error).__name__}: {error}"
        if verdict == "valid":
            problems.append("a valid call was refused")
        for name, buf in outs.items():
            if not _same(buf, before_out[name]):
                problems.append(f"output {name} changed although the call raised")
        return {"outcome": outcome, "verdict": verdict, "problems": problems}
    if result is not None:
        problems.append(f"returned {result!r} instead of None")
    if verdict == "invalid":
        problems.append("an invalid call was accepted")
    for name, buf in outs.items():
        if name in call.guards and buf is call.guards[name]:
            edge = np.r_[buf[:GUARD], buf[-GUARD:]]
            old = np.r_[before_out[name][:GUARD], before_out[name][-GUARD:]]
            if not _same(edge, old):
                problems.append(f"written outside {name}")
    if verdict == "valid" and not call.poisoned and call.n and call.nq:
        problems += _check_results(calc, call, case)
    return {"outcome": "ok", "verdict": verdict, "problems": problems}


def _check_results(calc, call: Call, case: dict) -> list:
    """Finite inputs: finite ascending frequencies, orthonormal rows, thread-count invariance."""
    problems = []
    freqs = call.args[POS["freqs_out"]]
    if not np.all(np.isfinite(freqs)) or np.any(np.diff(freqs, axis=1) < 0):
        problems.append("frequencies not finite and ascending")
    evecs = call.args[POS["evecs_out"]]
    if isinstance(evecs, np.ndarray) and evecs.ndim == 3 and evecs.shape[0]:
        gram = evecs @ np.conj(np.swapaxes(evecs, 1, 2))
        if not np.allclose(gram, np.eye(3 * call.n), atol=1e-10):
            problems.append("eigenvector rows not orthonormal")
    threads = call.args[POS["n_threads"]]
    if isinstance(threads, (int, np.integer)) and threads > 1:
        again, _ = prepare(case)  # the same call again, on one thread
        again.args[POS["n_threads"]] = 1
        calc(*again.args)
        for name in OUTPUTS:
            a, b = call.args[POS[name]], again.args[POS[name]]
            if not np.allclose(a, b, rtol=1e-12, atol=1e-12, equal_nan=True):
                problems.append(f"{name} depends on the thread count")
    return problems


# ---------------------------------------------------------------------------
# The worker process
# ---------------------------------------------------------------------------


def _worker_main(conn, tests_dir):
    """Runs cases sent over ``conn`` until it receives None; stdout goes to /dev/null."""
    sys.path.insert(0, tests_dir)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    from quorvel._quorvel import calculate_phonons

    while True:
        case = conn.recv()
        if case is None:
            break
        if case == "abort":  # the harness's own test
            os.abort()
        try:
            report = run_case(calculate_phonons, case)
        except Exception:  # noqa: BLE001 - a fault of the harness, reported as such
            report = {"outcome": "harness", "verdict": "?", "problems": [traceback.format_exc()]}
        conn.send(report)
    conn.close()


class Worker:
    """A spawned process that runs cases; restarted after it dies."""

    def __init__(self):
        self.ctx = multiprocessing.get_context("spawn")
        self.proc = None

    def start(self):
        self.conn, child = self.ctx.Pipe()
        self.proc = self.ctx.Process(
            target=_worker_main, args=(child, str(pathlib.Path(__file__).parent)), daemon=True
        )
        self.proc.start()
        child.close()

    def run(self, case: dict) -> dict:
        if self.proc is None or not self.proc.is_alive():
            self.start()
        self.conn.send(case)
        if not self.conn.poll(CALL_TIMEOUT):
            self.proc.kill()
            self.proc.join()
            self.proc = None
            raise AssertionError(f"the call hung for more than {CALL_TIMEOUT} s: {case!r}")
        try:
            return self.conn.recv()
        except EOFError:
            self.proc.join()
            code = self.proc.exitcode
            self.proc = None
            how = f"signal {-code}" if code is not None and code < 0 else f"exit code {code}"
            raise AssertionError(f"the worker died ({how}) on {case!r}") from None

    def stop(self) -> int | None:
        if self.proc is None:
            return 0
        self.conn.send(None)
        self.proc.join(CALL_TIMEOUT)
        if self.proc.is_alive():
            self.proc.kill()
            self.proc.join()
        return self.proc.exitcode


@pytest.fixture(scope="module")
def worker():
    pytest.importorskip("quorvel._quorvel")
    w = Worker()
    w.start()
    yield w
    # A clean exit matters too: under a leak checker a leak changes the exit code.
    assert w.stop() == 0


# ---------------------------------------------------------------------------
# Strategies
# ---------------------------------------------------------------------------

bases = st.fixed_dictionaries(
    {
        "seed": st.integers(0, 2**32 - 1),
        "n_atoms": st.sampled_from([1, 2]),
        "n_qpts": st.sampled_from([0, 1, 2, 3, 5]),
        "n_cells": st.sampled_from([0, 1, 2]),
        "max_images": st.sampled_from([0, 1, 2]),
        "dipole": st.booleans(),
        "splitting": st.booleans(),
        "grads": st.booleans(),
        "evecs": st.booleans(),
        "offset": st.booleans(),
        "n_threads": st.sampled_from([1, 2, 3, 8]),
    }
)

arrays = st.sampled_from(ARRAYS)
array_mutations = st.one_of(
    st.tuples(st.just("dtype"), arrays,
              st.sampled_from(["float32", "float64", "int32", "int64", "complex64", "complex128",
                               "bool", "object", ">f8", ">i4", ">c16", "uint8"])),
    st.tuples(st.just("ndim"), arrays, st.sampled_from(["flat", "extra"])),
    st.tuples(st.just("shape"), arrays,
              st.tuples(st.integers(0, 4),
                        st.sampled_from(["zero", "one", "plus", "minus", "seven"]))),
    st.tuples(st.just("fortran"), arrays, st.none()),
    st.tuples(st.just("strided"), arrays, st.integers(0, 4)),
    st.tuples(st.just("misaligned"), arrays, st.none()),
    st.tuples(st.just("readonly"), arrays, st.none()),
    st.tuples(st.just("subclass"), arrays, st.sampled_from(["sub", "masked", "matrix"])),
    st.tuples(st.just("foreign"), arrays, st.sampled_from(sorted(FOREIGN))),
)  # fmt: skip
object_mutations = st.one_of(
    st.tuples(st.just("delete"),
              st.sampled_from(("crystal", "_dipole_init_data", "atom_r", "n_atoms", "lambda")
                              + FC_ATTRS + ENTRIES), st.none()),
    st.tuples(st.just("raising"), st.sampled_from(["fc_obj", "crystal"]),
              st.sampled_from(["attribute", "value", "key"])),
    st.tuples(st.just("replace"), st.sampled_from(["fc_obj", "crystal"]),
              st.sampled_from(sorted(FOREIGN))),
    st.tuples(st.just("dict"), st.none(),
              st.sampled_from(["list", "None", "mappingproxy", "namespace", "ordered",
                               "subclass"])),
    st.tuples(st.just("lambda"), st.none(),
              st.sampled_from(["zero", "negative", "nan", "inf", "huge", "tiny", "np64", "int",
                               "None", "str", "complex"])),
    st.tuples(st.just("n_atoms"), st.none(),
              st.sampled_from(["minus1", "zero", "plus1", "int32max", "2^31", "-2^31-1", "2^63",
                               "2^80", "float", "None", "str", "true", "np32", "max_atoms",
                               "big"])),
    st.tuples(st.sampled_from(["n_threads", "use_dipole", "use_splitting"]), st.none(),
              st.sampled_from(["zero", "minus1", "int32min", "int32max", "2^31", "2^40", "many",
                               "million", "np64", "true", "false", "float", "None", "str"])),
    st.tuples(st.just("arity"), st.none(), st.sampled_from(["drop", "extra", "keyword"])),
    st.tuples(st.just("image_index"), st.none(),
              st.sampled_from(["n_images", "minus1", "int32max", "int32min", "last"])),
    st.tuples(st.just("image_count"), st.none(),
              st.sampled_from(["above", "int32max", "minus1", "int32min", "zero", "max"])),
    st.tuples(st.just("unused_slot"), st.none(),
              st.sampled_from([-(2**31), -1, 2**31 - 1, 99])),
    st.tuples(st.just("split_index"), st.none(),
              st.sampled_from(["minus1", "n_qpts", "int32max", "zero"])),
)  # fmt: skip
poisons = st.lists(
    st.tuples(st.sampled_from(FLOATING), st.sampled_from(["one", "all"]),
              st.sampled_from(["nan", "inf", "-inf", "huge", "denormal", "nan-complex"])),
    max_size=2,
)  # fmt: skip

FUZZ = settings(deadline=None, suppress_health_check=[HealthCheck.too_slow])


def _check(worker, case):
    report = worker.run(case)
    event(f"built {report['verdict']}, outcome {report['outcome'].split(':')[0]}")
    assert not report["problems"], "\n".join(
        [f"outcome {report['outcome']} (call built to be {report['verdict']})", *report["problems"]]
    )


def test_a_crash_fails_the_example_and_the_worker_restarts(worker):
    with pytest.raises(AssertionError, match=r"the worker died \(signal 6\) on 'abort'"):
        worker.run("abort")
    base = {"seed": 1, "n_atoms": 2, "n_qpts": 3, "n_cells": 2, "max_images": 2, "dipole": 1,
            "splitting": 1, "grads": 1, "evecs": 1, "offset": 1, "n_threads": 2}  # fmt: skip
    assert worker.run({**base, "poisons": [], "mutation": None}) == {
        "outcome": "ok", "verdict": "valid", "problems": []
    }


@FUZZ
@given(base=bases, poison=poisons)
def test_valid_calls_with_any_values(worker, base, poison):
    """Valid calls, some with NaN, infinite or extreme values: they succeed and stay in bounds."""
    _check(worker, {**base, "poisons": poison, "mutation": None})


@FUZZ
@given(base=bases, mutation=st.one_of(array_mutations, object_mutations),
       poison=poisons)  # fmt: skip
def test_calls_broken_in_one_way(worker, base, mutation, poison):
    """One argument, attribute or entry broken: a clean exception or, where harmless, success."""
    _check(worker, {**base, "poisons": poison, "mutation": mutation})


# ---------------------------------------------------------------------------
# A failing eigen-solver
# ---------------------------------------------------------------------------

SOLVER_LINES = {
    None: r"INFO: Zheevd diagonalisation failed with info (-?\d+) at q-point "
    r"(\S+) 0\.250000 -0\.125000\n",
    "native": r"INFO: Eigen-solver failed with info (-?\d+) at q-point (\S+) 0\.250000 "
    r"-0\.125000\n",
}


@pytest.mark.parametrize("solver", [None, "native"], ids=["zheevd", "native"])
@pytest.mark.parametrize("bad, shown", [(np.nan, "nan"), (np.inf, "inf"), (-np.inf, "-inf")])
@pytest.mark.parametrize("n_threads", [1, 3])
def test_solver_failure_at_one_qpoint(calc, capfd, bad, shown, n_threads, solver):
    """A non-finite q-point makes every phase, so its whole matrix, NaN: the solver fails there.

    Either solver reports the failure (SciPy's LAPACK with a positive INFO, the own
    solver with -1, a matrix with a NaN or an infinity) rather than returning garbage:
    one line on standard output and, after the run, one RuntimeWarning naming the
    count and the first failed row. The q-point's frequencies, eigenvectors and
    gradients are then NaN, and every other q-point's results are those of a call
    without the bad row.
    """
    rng = np.random.default_rng(21)
    p = random_system(rng, 2, 2, 2, n_qpts=5, offset=True)
    p.solver = solver
    add_dipole(p, rng, 3, 3)
    good = p.run(calc, grads=True, n_threads=n_threads)
    capfd.readouterr()
    p.qpts[2] = (bad, 0.25, -0.125)
    with pytest.warns(RuntimeWarning, match=r"failed at 1 of 5 q-points, first at row 2 ") as rec:
        freqs, evecs, grads = p.run(calc, grads=True, n_threads=n_threads)
    assert len(rec) == 1
    out = capfd.readouterr().out
    match = re.fullmatch(SOLVER_LINES[solver], out)
    assert match is not None, out
    assert int(match.group(1)) != 0 and match.group(2) == shown
    rest = [0, 1, 3, 4]
    for got, ref in zip((freqs, evecs, grads), good):
        assert np.array_equal(got[rest], ref[rest])
        assert np.all(np.isnan(got[2]))
