"""Force constants fitted to displacement datasets.

The fit is checked against what it must equal, computed independently: the
force constants phonopy built from the shipped datasets; a brute-force least
squares in real space over the dataset and its images under every operation
of the supercell (found by spglib on the supercell itself), followed by the
symmetrisation written plainly on the full matrix; and the spring models the
forces came from, where the forces are exact.
"""

from __future__ import annotations

import sys
import warnings
from pathlib import Path

import numpy as np
import pytest
import yaml

import quorvel
from quorvel.core.errors import ModelFileError
from quorvel.core.images import supercell_cells
from quorvel.model.force_constants import ForceConstants
from quorvel.model.force_fit import DisplacementDataset, fit_force_constants
from quorvel.model.supercell import model_arguments

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import rutile_model as rm  # noqa: E402

QUARTZ = Path(__file__).resolve().parents[1] / "data_phonopy_files" / "quartz_born.npz"


# --------------------------------------------------------------------------- fixtures


def _cell(node) -> dict:
    pts = node["points"]
    return {"lattice": np.array(node["lattice"], dtype=float),
            "positions": np.array([p["coordinates"] for p in pts], dtype=float),
            "masses": np.array([p["mass"] for p in pts], dtype=float),
            "symbols": [p["symbol"] for p in pts]}


def _shipped(name: str):
    doc = yaml.safe_load(open(quorvel.example_path(name), encoding="utf-8"))
    prim, sc = _cell(doc["primitive_cell"]), _cell(doc["supercell"])
    d = doc["displacements"]
    data = DisplacementDataset(np.array([x["displacement"] for x in d]),
                               np.array([x["forces"] for x in d]),
                               np.array([x["atom"] - 1 for x in d]), name)
    n_sc = len(sc["masses"])
    stored = np.array(doc["force_constants"]["elements"]).reshape(-1, n_sc, 3, 3)
    return prim, sc, data, stored


def _supercell(cell, frac, symbols, matrix):
    """Primitive and supercell blocks; the supercell cell by cell."""
    m = np.asarray(matrix, dtype=np.int64)
    cells = supercell_cells(m, cell)
    frac_sc = ((cells[:, None, :] + frac[None]) @ np.linalg.inv(m)).reshape(-1, 3) % 1.0
    masses = np.array([47.867 if s == "Ti" else 28.0855 if s == "Si" else 15.999
                       for s in symbols])
    prim = {"lattice": cell, "positions": frac, "masses": masses, "symbols": symbols}
    sc = {"lattice": m @ cell, "positions": frac_sc, "masses": np.tile(masses, len(cells)),
          "symbols": list(symbols) * len(cells)}
    return prim, sc


def _rutile(matrix):
    return _supercell(rm.CELL, rm.FRAC, rm.SYMBOLS, matrix), rm.CUTOFF


def _quartz(matrix):
    data = np.load(QUARTZ)
    model = rm.quartz_phonopy_like(dict(data))
    return _supercell(np.asarray(data["cell"]), model.primitive.scaled_positions,
                      [str(s) for s in data["symbols"]], matrix), 3.3


def _forces(sc, cutoff, u, noise, seed=7):
    """Spring-model forces of displacement fields u (n, n_sc, 3), plus noise and a
    drift per supercell; and the model's full force constants."""
    fc = rm.spring_force_constants(sc["lattice"], sc["positions"], cutoff)
    rng = np.random.default_rng(seed)
    f = -np.einsum("ijab,nia->njb", fc, u)
    f += noise * (rng.standard_normal(f.shape) + rng.standard_normal((len(u), 1, 3)))
    return f, fc


def _type1(sc, moves):
    n_sc = len(sc["masses"])
    atoms = np.array([a for a, _ in moves])
    disp = np.array([d for _, d in moves], dtype=float)
    u = np.zeros((len(moves), n_sc, 3))
    u[np.arange(len(moves)), atoms] = disp
    return atoms, disp, u


#: Type-1 displacements: (supercell atom, vector) of the symmetry-independent atoms.
RUTILE_MOVES = [(0, [0.01, 0, 0]), (0, [0, 0, 0.01]), (2, [0.01, 0, 0]), (2, [0, 0, 0.01]),
                (2, [0.007, -0.007, 0])]
QUARTZ_MOVES = [(0, [0.01, 0, 0]), (0, [0, 0.01, 0]), (0, [0, 0, 0.01]),
                (3, [0.01, 0, 0]), (3, [0, 0.01, 0]), (3, [0, 0, 0.01]), (3, [-0.01, 0, 0])]


def _brute_force(sc, u, f, reps):
    """Least squares over the dataset and its images under all operations of the
    supercell (spglib on the supercell), in real space, then the symmetrisation
    on the full matrix: column drift, row drift, the average with the
    transpose, self-terms from the rest of the row."""
    import spglib

    lat, pos = sc["lattice"], sc["positions"]
    labels = [f"{s} {m}" for s, m in zip(sc["symbols"], sc.get("magmoms", [0] * len(pos)),
                                         strict=True)]
    kinds = {s: k for k, s in enumerate(dict.fromkeys(labels))}
    numbers = [kinds[s] for s in labels]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        ops = spglib.get_symmetry((lat, pos, numbers), symprec=1e-5)
    n_sc = len(pos)
    rows_u, rows_f = [], []
    for r, t in zip(ops["rotations"], ops["translations"], strict=True):
        moved = pos @ r.T + t
        diff = moved[:, None, :] - pos[None, :, :]
        perm = np.argmin(np.linalg.norm((diff - np.rint(diff)) @ lat, axis=-1), axis=1)
        rc = lat.T @ r @ np.linalg.inv(lat.T)
        uu, ff = np.zeros_like(u), np.zeros_like(f)
        uu[:, perm] = u @ rc.T
        ff[:, perm] = f @ rc.T
        rows_u.append(uu.reshape(len(u), -1))
        rows_f.append(ff.reshape(len(f), -1))
    big_u, big_f = np.concatenate(rows_u), np.concatenate(rows_f)
    # F = -Φ u for each sample: U Φᵀ = -F.
    phi_t = np.linalg.lstsq(big_u, -big_f, rcond=None)[0]  # (3n disp, 3n force)
    fc = phi_t.reshape(n_sc, 3, n_sc, 3).transpose(0, 2, 1, 3)  # [disp, force, a, b]
    fc = fc - fc.mean(axis=0, keepdims=True)
    fc = fc - fc.mean(axis=1, keepdims=True)
    fc = 0.5 * (fc + fc.transpose(1, 0, 3, 2))
    for i in range(n_sc):
        s = fc[i].sum(axis=0) - fc[i, i]
        fc[i, i] = -0.5 * (s + s.T)
    return fc[reps]


# --------------------------------------------------------------------------- tests


@pytest.mark.parametrize("name", ["NaCl", "Si"])
def test_shipped_datasets_give_the_stored_force_constants(name: str) -> None:
    """The datasets in the bundled files, fitted, are the force constants phonopy
    stored beside them (NaCl compact, Si full), and their frequencies agree."""
    prim, sc, data, stored = _shipped(name)
    fc, reps = fit_force_constants(prim, sc, data)
    rows = stored if len(stored) == len(fc) else stored[reps]
    np.testing.assert_allclose(fc, rows, rtol=0, atol=1e-12 * np.abs(rows).max())
    loaded = quorvel.load(quorvel.example_path(name))
    parts = {"prim": prim, "sc": sc, "fc": fc, "layout": "compact", "born": loaded.born,
             "dielectric": loaded.dielectric, "factor": loaded.nac_factor}
    fitted = ForceConstants(**model_arguments(parts, None, reps))
    q = np.random.default_rng(1).random((40, 3))
    a = fitted.phonons(q).frequencies
    b = loaded.phonons(q).frequencies
    np.testing.assert_allclose(a, b, rtol=0, atol=1e-8)


def _case(kind: str):
    if kind.startswith("rutile"):
        (prim, sc), cutoff = _rutile([[1, 1, 0], [-1, 1, 0], [0, 0, 2]] if "skew" in kind
                                     else np.diag([2, 2, 2]))
        moves = RUTILE_MOVES
        if "afm" in kind:  # opposite moments on the two Ti: the screw axis is no symmetry
            prim["magmoms"] = np.array([1.0, -1.0, 0, 0, 0, 0])
            sc["magmoms"] = np.tile(prim["magmoms"], len(sc["masses"]) // 6)
            moves = RUTILE_MOVES + [(1, [0.01, 0, 0]), (1, [0, 0, 0.01]), (1, [0, 0.01, 0]),
                                    (0, [0, 0.01, 0]), (2, [0, 0.01, 0]), (4, [0.01, 0, 0]),
                                    (4, [0, 0.01, 0]), (4, [0, 0, 0.01])]
    else:
        (prim, sc), cutoff = _quartz(np.diag([2, 2, 2]))
        moves = QUARTZ_MOVES
    return prim, sc, cutoff, moves


@pytest.mark.parametrize(("kind", "dataset", "noise"), [
    ("rutile", "type1", 0.0),
    ("rutile", "type1", 2e-3),
    ("rutile skew", "type1", 2e-3),
    ("rutile skew", "type2", 0.0),
    ("rutile", "type2", 2e-3),
    ("rutile afm", "type1", 2e-3),
    ("quartz", "type1", 2e-3),  # no inversion: pairs at half the supercell matter
    ("quartz", "shuffled", 2e-3),  # the supercell's atoms in another order
])
def test_fit_is_the_symmetric_least_squares_solution(kind: str, dataset: str,
                                                     noise: float) -> None:
    prim, sc, cutoff, moves = _case(kind)
    n_sc = len(sc["masses"])
    rng = np.random.default_rng(11)
    if dataset == "type2":
        u = 0.01 * rng.standard_normal((3, n_sc, 3))
        atoms, disp = None, u
    else:
        atoms, disp, u = _type1(sc, moves)
    f, model = _forces(sc, cutoff, u, noise)
    reps = None
    if dataset == "shuffled":
        order = rng.permutation(n_sc)  # new atom k is old atom order[k]
        sc = {**sc, "positions": sc["positions"][order], "masses": sc["masses"][order],
              "symbols": [sc["symbols"][k] for k in order]}
        inverse = np.argsort(order)
        atoms, u, f, model = inverse[atoms], u[:, order], f[:, order], model[np.ix_(order, order)]
        reps = inverse[np.arange(len(prim["masses"]))]
    fc, reps = fit_force_constants(prim, sc, DisplacementDataset(disp, f, atoms, kind), reps)
    want = _brute_force(sc, u, f, reps)
    scale = np.abs(want).max()
    np.testing.assert_allclose(fc, want, rtol=0, atol=1e-11 * scale)
    if noise == 0:
        np.testing.assert_allclose(fc, model[reps], rtol=0, atol=1e-11 * scale)
    else:  # the noise is seen, and symmetrised away: rows sum to zero
        assert np.abs(fc - model[reps]).max() > 1e-3 * scale
        np.testing.assert_allclose(fc.sum(axis=1), 0, atol=1e-11 * scale)


def _damaged(damage: str):
    (prim, sc), cutoff = _rutile(np.diag([2, 2, 2]))
    n_sc = len(sc["masses"])
    moves = RUTILE_MOVES
    if damage == "one direction":
        moves = [(0, [0.01, 0, 0]), (2, [0.01, 0, 0])]
    if damage == "orbit missing":
        moves = [m for m in RUTILE_MOVES if m[0] == 0]
    atoms, disp, u = _type1(sc, moves)
    f, _ = _forces(sc, cutoff, u, 1e-3)
    if damage == "type2 too few":
        u = 0.01 * np.random.default_rng(2).standard_normal((1, n_sc, 3))
        f, _ = _forces(sc, cutoff, u, 1e-3)
        return prim, sc, DisplacementDataset(u, f, None, "FORCE_SETS"), "traditional"
    if damage == "forces of another supercell":
        f = f[:, :-6]
    if damage == "atom out of range":
        atoms = atoms.copy()
        atoms[1] = n_sc
    if damage == "nan force":
        f = f.copy()
        f[2, 5, 1] = np.nan
    if damage == "counts differ":
        atoms = atoms[:-1]
    method = "fancy" if damage == "unknown method" else "traditional"
    return prim, sc, DisplacementDataset(disp, f, atoms, "FORCE_SETS"), method


@pytest.mark.parametrize(("damage", "error", "message"), [
    ("one direction", ModelFileError, "primitive atom 1 (Ti) and the atoms equivalent to it "
     "(displacements 1 (atom 1, [0.01, 0, 0])) span only 2 of 3 directions"),
    ("orbit missing", ModelFileError, "no displacement moves primitive atom 3 (O)"),
    ("type2 too few", ModelFileError, "the 1 displaced supercells do not determine"),
    ("forces of another supercell", ModelFileError, "expected (n, 48, 3)"),
    ("atom out of range", ModelFileError, "displacement 2 moves atom 49, but the supercell "
                                          "has atoms 1..48"),
    ("nan force", ModelFileError, "displacement 3 holds non-finite values"),
    ("counts differ", ModelFileError, "4 displaced atoms"),
    ("unknown method", ValueError, "method must be one of 'traditional', 'symfc'"),
])
def test_datasets_that_do_not_determine_the_force_constants(damage: str, error: type,
                                                           message: str) -> None:
    prim, sc, data, method = _damaged(damage)
    with pytest.raises(error, match=None) as caught:
        fit_force_constants(prim, sc, data, method=method)
    assert message in str(caught.value)
    if error is ModelFileError:
        assert "FORCE_SETS" in str(caught.value)
