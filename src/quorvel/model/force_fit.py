"""Force constants fitted to the forces of displaced supercells.

A displacement dataset is what a phonopy calculation keeps: supercells with
one atom displaced (type 1, ``phonopy_disp.yaml`` + ``FORCE_SETS``) or with
every atom displaced (type 2, random displacements), and the forces computed
in each. No file is read here: :mod:`quorvel.io` parses the files into a
:class:`DisplacementDataset`.
"""

from __future__ import annotations

import warnings
from collections.abc import Mapping
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from ..core.errors import ModelFileError
from ..core.images import cell_keys, commensurate_qpoints, supercell_cells
from .fc_symmetrize import symmetrize_compact
from .supercell import check_representatives, species_numbers, supercell_sites

__all__ = ["FC_METHODS", "DisplacementDataset", "check_fit_options", "fit_force_constants"]

#: The ways force constants are fitted: ``"traditional"`` (least squares over the
#: displacements and their images under the space group, then phonopy's
#: symmetrisation), ``"symfc"`` (the symfc library, an optional extra).
FC_METHODS = ("traditional", "symfc")


class DisplacementDataset(NamedTuple):
    """Displacements and the forces they cause, in one supercell's atom order.

    Attributes
    ----------
    displacements : ndarray
        Type 1: shape (n, 3), the displacement of atom ``atoms[k]`` in
        supercell ``k``; type 2: shape (n, n_sc, 3), every atom's. Cartesian,
        in the length unit of the supercell lattice.
    forces : ndarray, shape (n, n_sc, 3)
        The force on each atom of each displaced supercell, in the force unit
        whose ratio to the length unit is the unit of the fitted constants.
    atoms : ndarray of int64, shape (n,), or None
        Type 1: the displaced atom of each supercell, 0-based; None: type 2.
    source : str or None
        The file the dataset came from, for messages.
    """

    displacements: NDArray[np.float64]
    forces: NDArray[np.float64]
    atoms: NDArray[np.int64] | None
    source: str | None = None


#: Relative size of the smallest eigenvalue of a q-point's normal matrix below which
#: the displacements are taken not to determine the force constants there.
SINGULAR_RTOL = 1e-10
#: q-points whose Fourier sums are formed at once (bounds the phase matrix).
Q_CHUNK = 256


def check_fit_options(method: str, symprec: Any, name: str = "method") -> float:
    """``symprec`` as a float, after checking it is positive and finite and that
    ``method`` (the argument ``name``) is one of :data:`FC_METHODS`; else ValueError."""
    if method not in FC_METHODS:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, FC_METHODS))}, "
                         f"got {method!r}")
    try:
        tol = float(symprec)
    except (TypeError, ValueError):
        tol = float("nan")
    if not (np.isfinite(tol) and tol > 0):
        raise ValueError(f"symprec must be a positive number, got {symprec!r}")
    return tol


class _Operations(NamedTuple):
    """The space group of the crystal that the supercell keeps, one operation per
    coset of the primitive translations: x -> R x + t in primitive fractional
    coordinates takes atom p of cell L to atom perm[p] of cell R L + shift[p]."""

    rotations: NDArray[np.int64]  # (n_ops, 3, 3), fractional
    cartesian: NDArray[np.float64]  # (n_ops, 3, 3)
    perm: NDArray[np.int64]  # (n_ops, n_prim)
    shift: NDArray[np.int64]  # (n_ops, n_prim, 3)


def fit_force_constants(
    prim: Mapping[str, Any],
    sc: Mapping[str, Any],
    dataset: DisplacementDataset,
    representatives: NDArray[np.integer] | None = None,
    *,
    method: str = "traditional",
    symprec: float = 1e-5,
) -> tuple[NDArray[np.float64], NDArray[np.int64]]:
    """Force constants of the supercell from a displacement dataset.

    The ``"traditional"`` fit is the least-squares solution over the dataset
    and all its images under the space group of the crystal that the
    supercell keeps (its rotations and translations). For a dataset of one
    displaced atom per supercell (type 1) this is the solution phonopy's
    default finds atom by atom (each displaced atom's displacements with
    their site-symmetry images, the rows distributed by the space group);
    here the problem is solved at once for every q-point of the supercell,
    where it decouples, so type 2 (every atom displaced) is fitted the same
    way, with the symmetry as a constraint. The result is then projected
    onto the constants that obey the sum rules (every row and column sums to
    zero) and the exchange of the two atoms, the orthogonal projection
    ``phonopy.load`` makes by default (with symfc's projector, which also
    imposes the space group the fit already has): subtract the drift of each
    column, then of each row, average with the transpose, and set each
    self-term to minus the rest of its row. phonopy's other path, the same
    steps on its compact layout (``symmetrize_force_constants()`` without
    the projector), leaves the pairs of an atom with its own image half a
    supercell away untransposed; it differs where those blocks are not
    symmetric by themselves (sites without inversion in supercells of even
    size).

    Parameters
    ----------
    prim, sc : mapping
        The primitive cell and the supercell: ``lattice`` (rows), fractional
        ``positions``, ``masses``, ``symbols`` (the readers' cell blocks).
    dataset : DisplacementDataset
        Displacements and forces in the supercell's atom order.
    representatives : ndarray of int, shape (n_prim,), optional
        The supercell atom behind each compact row (phonopy's ``p2s_map``);
        default: the first supercell atom of each primitive atom.
    method : {"traditional", "symfc"}
        See :data:`FC_METHODS`.
    symprec : float
        Distance tolerance of the symmetry search, in the lattice's unit.

    Returns
    -------
    fc : ndarray, shape (n_prim, n_sc, 3, 3)
        Compact force constants in the dataset's force/length unit: row p is
        the supercell atom ``representatives[p]`` (phonopy's order of
        indices: displaced atom, atom the force acts on, their directions).
    representatives : ndarray of int64, shape (n_prim,)
        The supercell atom of each row, in primitive-atom order.

    Raises
    ------
    ModelFileError
        If the dataset does not fit the supercell or does not determine the
        force constants (naming ``dataset.source`` and the displacement).
    ValueError
        If ``method`` is not one of :data:`FC_METHODS`.
    """
    symprec = check_fit_options(method, symprec)
    src = dataset.source
    prim_cell = np.asarray(prim["lattice"], dtype=float)
    prim_pos = np.asarray(prim["positions"], dtype=float)
    sc_cell = np.asarray(sc["lattice"], dtype=float)
    sc_pos = np.asarray(sc["positions"], dtype=float)
    m, atom_of, cell_of = supercell_sites(prim_cell, prim_pos, sc_cell, sc_pos, src)
    n_prim, n_sc = len(prim_pos), len(sc_pos)
    u, f = _displacement_fields(dataset, n_sc)
    given = check_representatives(representatives, atom_of, n_prim, src)
    reps = np.empty(n_prim, dtype=np.int64)
    reps[atom_of[given]] = given  # in primitive-atom order
    if method == "symfc":
        from .force_fit_symfc import fit_symfc

        return fit_symfc(prim, sc, dataset, reps, symprec), reps

    ops = _operations(prim_cell, prim_pos, species_numbers(prim), m, symprec)
    if dataset.atoms is not None:
        _check_type1(dataset, atom_of, ops, list(sc.get("symbols") or []), src)
    cells = supercell_cells(m, prim_cell)
    n_cells = len(cells)
    keys = cell_keys(cells, m)
    order = np.argsort(keys)

    def cell_index(r: NDArray[np.int64]) -> NDArray[np.int64]:
        return order[np.searchsorted(keys[order], cell_keys(r, m))]

    slot = cell_index(cell_of) * n_prim + atom_of  # supercell atom -> (cell, atom)
    qpts = commensurate_qpoints(m)
    ctilde = _solve_in_q(u, f, slot, cells, qpts, ops, n_prim, src, dataset)
    # Back to the lattice: C[c, p, p'] couples atom p of cell 0 (the force) with
    # atom p' of cell c (the displacement).
    c = _to_cells(ctilde, qpts, cells).reshape(n_cells, n_prim, 3, n_prim, 3)
    c = c.transpose(1, 3, 0, 2, 4)  # (p, p', cell, force dir, displacement dir)
    # phonopy's order: displaced atom first. Transposing the real-space pair
    # (p, 0)-(p', R) gives (p', 0)-(p, -R).
    neg = cell_index(-cells)
    phi = np.ascontiguousarray(c.transpose(1, 0, 2, 4, 3)[:, :, neg])
    phi = symmetrize_compact(phi, neg)
    # Rows at the representatives: pair (reps[p], j) is (p, atom_of[j]) at the
    # cell of j relative to that of reps[p].
    out = np.empty((n_prim, n_sc, 3, 3))
    for p in range(n_prim):
        rel = cell_index(cell_of - cell_of[reps[p]])
        out[p] = phi[p, atom_of, rel]
    return out, reps


def _displacement_fields(dataset: DisplacementDataset, n_sc: int
                         ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Displacements and forces of every atom, shape (n, n_sc, 3) each."""
    src = dataset.source
    f = np.asarray(dataset.forces, dtype=float)
    d = np.asarray(dataset.displacements, dtype=float)
    if f.ndim != 3 or f.shape[1:] != (n_sc, 3) or len(f) == 0:
        raise ModelFileError(src, f"forces of shape {f.shape}, expected (n, {n_sc}, 3): one "
                             f"force on each of the supercell's {n_sc} atoms per displacement")
    n = len(f)
    atoms = None if dataset.atoms is None else np.asarray(dataset.atoms)
    if atoms is None and d.shape != (n, n_sc, 3):
        raise ModelFileError(src, f"displacements of shape {d.shape}, expected "
                             f"({n}, {n_sc}, 3) for {n} supercells of {n_sc} atoms")
    if atoms is not None and (d.shape != (n, 3) or atoms.shape != (n,)):
        raise ModelFileError(src, f"{len(atoms)} displaced atoms and displacements of shape "
                             f"{d.shape} for {n} sets of forces")
    finite = np.isfinite(f).all(axis=(1, 2)) & np.isfinite(d.reshape(n, -1)).all(axis=1)
    if not np.all(finite):
        k = int(np.flatnonzero(~finite)[0])
        raise ModelFileError(src, f"displacement {k + 1} holds non-finite values")
    if atoms is None:
        return d, f
    bad = np.flatnonzero((atoms < 0) | (atoms >= n_sc))
    if bad.size:
        raise ModelFileError(src, f"displacement {bad[0] + 1} moves atom {atoms[bad[0]] + 1}, "
                             f"but the supercell has atoms 1..{n_sc}")
    u = np.zeros((n, n_sc, 3))
    u[np.arange(n), atoms] = d
    return u, f


def _operations(cell: NDArray[np.float64], pos: NDArray[np.float64], numbers: list[int],
                m: NDArray[np.int64], symprec: float) -> _Operations:
    """spglib's operations of the primitive cell that map the supercell lattice onto itself."""
    import spglib

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # spglib 2.5+ on its error mode
        found = spglib.get_symmetry((cell, pos, numbers), symprec=symprec)
    if found is None:  # pragma: no cover - spglib finds at least the identity
        rot, trans = np.eye(3, dtype=np.int64)[None], np.zeros((1, 3))
    else:
        rot = np.asarray(found["rotations"], dtype=np.int64)
        trans = np.asarray(found["translations"], dtype=float)
    # Keep the rotations that take the supercell lattice (columns of mᵀ) onto itself.
    mt = m.T.astype(float)
    inner = np.linalg.solve(mt, rot @ mt)
    keep = np.all(np.abs(inner - np.rint(inner)) < 1e-8, axis=(1, 2))
    # One operation per coset of the primitive translations (spglib repeats a
    # rotation with translations differing by a lattice vector in a non-primitive cell).
    rot, trans = rot[keep], trans[keep]
    moved = np.einsum("oab,pb->opa", rot, pos) + trans[:, None, :]
    diff = moved[:, :, None, :] - pos[None, None, :, :]
    dist = np.linalg.norm((diff - np.rint(diff)) @ cell, axis=-1)  # (ops, p, p')
    perm = np.argmin(dist, axis=2)
    same = np.array(numbers)[perm] == np.array(numbers)[None, :]
    if np.any(np.take_along_axis(dist, perm[..., None], 2)[..., 0] > 10 * symprec) \
            or not np.all(same):  # pragma: no cover - spglib's operations map atoms
        raise AssertionError("a symmetry operation maps no atom onto an atom")
    n_ops, n_prim = perm.shape
    shift = np.rint(moved - pos[perm]).astype(np.int64)
    cart = cell.T @ rot @ np.linalg.inv(cell.T)
    return _Operations(rot, cart, perm.astype(np.int64), shift.reshape(n_ops, n_prim, 3))


def _check_type1(dataset: DisplacementDataset, atom_of: NDArray[np.int64], ops: _Operations,
                 symbols: list[str], src: str | None) -> None:
    """Every atom's displacements, with those of the atoms equivalent to it and
    their images under its site symmetry, must span all three directions."""
    atoms = np.asarray(dataset.atoms)
    disp = np.asarray(dataset.displacements, dtype=float)
    n_prim = ops.perm.shape[1]
    for p in range(n_prim):
        name = f" ({symbols[int(np.flatnonzero(atom_of == p)[0])]})" if symbols else ""
        # Operations that take atom p to atom b: displacements of b seen from p.
        seen = []
        for k, a in enumerate(atoms):
            b = atom_of[a]
            for g in np.flatnonzero(ops.perm[:, p] == b):
                seen.append(ops.cartesian[g].T @ disp[k])
        if not seen:
            raise ModelFileError(src, f"no displacement moves primitive atom {p + 1}{name} "
                                 "or an atom equivalent to it: its force constants are not "
                                 "determined")
        site = np.flatnonzero(ops.perm[:, p] == p)
        images = np.einsum("oab,kb->oka", ops.cartesian[site], np.array(seen)).reshape(-1, 3)
        sv = np.linalg.svd(images, compute_uv=False)
        rank = int(np.sum(sv > 1e-6 * sv[0])) if sv[0] > 0 else 0
        if rank < 3:
            used = [k for k, a in enumerate(atoms)
                    if np.any(ops.perm[:, p] == atom_of[a])]
            listed = ", ".join(f"{k + 1} (atom {atoms[k] + 1}, "
                               f"[{', '.join(f'{x:.4g}' for x in disp[k])}])" for k in used)
            raise ModelFileError(src, f"the displacements of primitive atom {p + 1}{name} and "
                                 f"the atoms equivalent to it (displacements {listed}) span only "
                                 f"{rank} of 3 directions with their images under its site "
                                 "symmetry: a singular displacement set, the force constants "
                                 "are not determined")


def _phase(qpts: NDArray[np.float64], cells: NDArray[np.int64]) -> NDArray[np.complex128]:
    """exp(-2πi q·L), shape (n_q, n_cells)."""
    return np.exp(-2j * np.pi * (qpts @ cells.T.astype(float)))


def _solve_in_q(u: NDArray[np.float64], f: NDArray[np.float64], slot: NDArray[np.int64],
                cells: NDArray[np.int64], qpts: NDArray[np.float64], ops: _Operations,
                n_prim: int, src: str | None, dataset: DisplacementDataset
                ) -> NDArray[np.complex128]:
    """The least-squares C(q) (n_q, 3N, 3N) with F(q) = -C(q) u(q) over the dataset
    and its images: at q the image of a displacement field under x -> R x + t is
    u'_{perm p}(q) = R_c exp(-2πi q·shift_p) u_p(Rᵀ q)."""
    n, n_sc, _ = u.shape
    n_cells, n3 = len(cells), 3 * n_prim
    # Fields as (cell, n, atom, 3), Fourier-summed over the cells.
    grid = np.zeros((2, n_cells * n_prim, n, 3))
    grid[0, slot] = u.transpose(1, 0, 2)
    grid[1, slot] = f.transpose(1, 0, 2)
    grid = grid.reshape(2, n_cells, n_prim * n * 3).transpose(1, 0, 2).reshape(n_cells, -1)
    fields = np.empty((len(qpts), grid.shape[1]), dtype=complex)
    for lo in range(0, len(qpts), Q_CHUNK):
        fields[lo:lo + Q_CHUNK] = _phase(qpts[lo:lo + Q_CHUNK], cells) @ grid
    # (q, which, atom·dir, sample): u and F as columns, one per displaced supercell.
    fields = fields.reshape(len(qpts), 2, n_prim, n, 3).transpose(0, 1, 2, 4, 3)
    fields = fields.reshape(len(qpts), 2, n3, n)
    # Per q, F = -C u for every sample, so Σ F u^H = -C Σ u u^H. An operation
    # moves the sums of Rᵀq to q as D Σ D^H, D the rotation of each atom's
    # block, placed at its image and phased: the images cost (3N)³ per q and
    # operation, whatever the number of samples.
    u_hat = fields[:, 0]
    base_n = u_hat @ np.conj(u_hat).transpose(0, 2, 1)
    base_x = fields[:, 1] @ np.conj(u_hat).transpose(0, 2, 1)
    den = n_cells  # the commensurate q-points are integer vectors over n_cells
    code = _qcode(qpts, den)
    where = np.argsort(code)
    normal = np.zeros((len(qpts), n3, n3), dtype=complex)
    cross = np.zeros((len(qpts), n3, n3), dtype=complex)
    rows = (3 * np.arange(n_prim)[:, None] + np.arange(3)[None, :])  # (atom, dir)
    for rot, cart, perm, shift in zip(*ops, strict=True):
        rq = np.mod(qpts @ rot, 1.0)  # Rᵀ q as a row vector
        src_q = where[np.searchsorted(code[where], _qcode(rq, den))]
        phase = np.exp(-2j * np.pi * (qpts @ shift.T.astype(float)))  # (n_q, n_prim)
        d = np.zeros((len(qpts), n3, n3), dtype=complex)
        for p in range(n_prim):
            d[:, rows[perm[p]][:, None], rows[p][None, :]] = cart[None] * phase[:, p, None, None]
        dh = np.conj(d).transpose(0, 2, 1)
        normal += d @ base_n[src_q] @ dh
        cross += d @ base_x[src_q] @ dh
    lam = np.linalg.eigvalsh(normal)
    bad = lam[:, 0] <= SINGULAR_RTOL * np.maximum(lam[:, -1], 1e-300)
    if np.any(bad):
        k = int(np.flatnonzero(bad)[0])
        kind = "displaced supercells" if dataset.atoms is None else "displacements"
        raise ModelFileError(src, f"the {n} {kind} do not determine the force constants: "
                             "the least-squares problem is singular at q = "
                             f"[{', '.join(f'{x:.4g}' for x in qpts[k])}] (a singular "
                             "displacement set); add supercells with other displacements")
    # C N = -X with N Hermitian: N C^H = -X^H.
    return -np.conj(np.linalg.solve(normal, np.conj(cross).transpose(0, 2, 1))).transpose(0, 2, 1)


def _qcode(q: NDArray[np.float64], den: int) -> NDArray[np.int64]:
    k = np.mod(np.rint(q * den).astype(np.int64), den)
    return (k[:, 0] * den + k[:, 1]) * den + k[:, 2]


def _to_cells(ctilde: NDArray[np.complex128], qpts: NDArray[np.float64],
              cells: NDArray[np.int64]) -> NDArray[np.float64]:
    """C(L) = (1/n_q) Σ_q C(q) exp(-2πi q·L), real, shape (n_cells, 3N, 3N)."""
    n_q, n3, _ = ctilde.shape
    flat = ctilde.reshape(n_q, -1)
    out = np.zeros((len(cells), n3 * n3))
    for lo in range(0, n_q, Q_CHUNK):
        out += (_phase(qpts[lo:lo + Q_CHUNK], cells).T @ flat[lo:lo + Q_CHUNK]).real
    return (out / n_q).reshape(len(cells), n3, n3)
