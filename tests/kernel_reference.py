"""NumPy references of the module's kernels, and builders of valid inputs.

Everything here is written from the formulas the module implements, independently
of its C++ source: Fourier interpolation over supercell images, the Ewald dipole
correction, the direction-dependent correction at Gamma, mass weighting, the
Hermitian matrix the solver sees, and Hellmann-Feynman mode gradients (with
degenerate sets in the basis that diagonalises one fixed directional gradient).
"""

from __future__ import annotations

import types
from dataclasses import dataclass, field

import numpy as np

TWO_PI = 2.0 * np.pi
FOUR_PI = 4.0 * np.pi


# ---------------------------------------------------------------------------
# Inputs of one call
# ---------------------------------------------------------------------------


@dataclass
class Problem:
    """All inputs of one call of ``calculate_phonons`` (outputs are made by ``run``)."""

    n_atoms: int
    cell: np.ndarray  # (3, 3) rows are lattice vectors
    recip: np.ndarray  # (3, 3) rows are reciprocal vectors
    qpts: np.ndarray  # (n_qpts, 3) fractional
    atom_r: np.ndarray  # (N, 3) fractional
    n_sc_images: np.ndarray  # int32 (n_cells, N, N)
    sc_image_i: np.ndarray  # int32 (n_cells, N, N, max_images)
    cell_origins: np.ndarray  # int32 (n_cells, 3)
    image_origins: np.ndarray  # int32 (n_images, 3)
    fc_mats: np.ndarray  # (n_cells, 3N, 3N)
    image_vecs_cart: np.ndarray  # (n_cells, N, N, max_images, 3)
    mass_weights: np.ndarray  # (3N, 3N)
    offset: np.ndarray | None = None  # complex (3N, 3N) or None
    split_indices: np.ndarray = field(default_factory=lambda: np.zeros(0, np.int32))
    split_dirs: np.ndarray = field(default_factory=lambda: np.zeros((0, 3)))
    born: np.ndarray | None = None  # (N, 3, 3)
    dielectric: np.ndarray | None = None  # (3, 3)
    dipole: dict | None = None  # the _dipole_init_data dictionary
    use_dipole: int = 0
    use_splitting: int = 0
    solver: str | None = None  # the object's _eigen_solver; None: attribute absent (zheevd)
    dipole_kernel: str | None = None  # its _dipole_kernel; None: attribute absent (blocked)

    @property
    def n_qpts(self) -> int:
        return self.qpts.shape[0]

    @property
    def n_modes(self) -> int:
        return 3 * self.n_atoms

    def fc_obj(self) -> types.SimpleNamespace:
        """The force-constants object with exactly the attributes that are set."""
        obj = types.SimpleNamespace(
            crystal=types.SimpleNamespace(n_atoms=self.n_atoms, atom_r=self.atom_r),
            _n_sc_images=self.n_sc_images,
            _sc_image_i=self.sc_image_i,
            cell_origins=self.cell_origins,
        )
        if self.born is not None:
            obj._born = self.born
        if self.dielectric is not None:
            obj._dielectric = self.dielectric
        if self.dipole is not None:
            obj._dipole_init_data = self.dipole
        if self.solver is not None:
            obj._eigen_solver = self.solver
        if self.dipole_kernel is not None:
            obj._dipole_kernel = self.dipole_kernel
        return obj

    def args(
        self,
        *,
        evecs: bool = True,
        grads: bool = False,
        n_threads: int = 1,
        freqs_out: np.ndarray | None = None,
        grads_out: np.ndarray | None = None,
        image_vecs_cart: np.ndarray | None = None,
    ) -> tuple:
        """The 17 positional arguments; outputs are NaN-filled (gradients zero-filled)."""
        n, nm = self.n_qpts, self.n_modes
        if freqs_out is None:
            freqs_out = np.full((n, nm), np.nan)
        evecs_out = np.full((n if evecs else 0, nm, nm), np.nan + 1j * np.nan)
        if grads_out is None:
            grads_out = np.zeros((n if grads else 0, nm, 3), complex)
        offset = self.offset if self.offset is not None else np.zeros((0, nm), complex)
        c = np.ascontiguousarray
        return (
            self.fc_obj(),
            c(self.cell),
            c(self.recip),
            c(self.qpts),
            c(self.split_indices),
            c(self.split_dirs),
            c(self.fc_mats),
            c(self.image_origins),
            c(offset),
            c(self.mass_weights),
            int(self.use_dipole),
            int(self.use_splitting),
            freqs_out,
            evecs_out,
            grads_out,
            self.image_vecs_cart if image_vecs_cart is None else image_vecs_cart,
            n_threads,
        )

    def run(self, calc, **kw) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Call the module; return (freqs, evecs, grads) as filled by it."""
        args = self.args(**kw)
        assert calc(*args) is None
        return args[12], args[13], args[14]


# ---------------------------------------------------------------------------
# Builders of random valid inputs
# ---------------------------------------------------------------------------


def _cell(rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    cell = 3.0 * np.eye(3) + 0.4 * rng.normal(size=(3, 3))
    return cell, np.ascontiguousarray(TWO_PI * np.linalg.inv(cell).T)


def random_system(
    rng: np.random.Generator,
    n_atoms: int,
    n_cells: int,
    max_images: int,
    n_qpts: int = 4,
    *,
    offset: bool = False,
) -> Problem:
    """Arbitrary valid interpolation inputs (no physical symmetry imposed)."""
    n, nm = n_atoms, 3 * n_atoms
    cell, recip = _cell(rng)
    n_images = max(1, 2 * max_images)
    image_origins = rng.integers(-2, 3, (n_images, 3)).astype(np.int32)
    counts = rng.integers(0, max_images + 1, (n_cells, n, n)).astype(np.int32)
    if counts.size and max_images:
        counts.reshape(-1)[0] = max_images  # at least one entry uses every slot
    return Problem(
        n_atoms=n,
        cell=cell,
        recip=recip,
        qpts=rng.uniform(-1.2, 1.2, (n_qpts, 3)),
        atom_r=rng.random((n, 3)),
        n_sc_images=counts,
        sc_image_i=rng.integers(0, n_images, (n_cells, n, n, max_images)).astype(np.int32),
        cell_origins=rng.integers(-2, 3, (n_cells, 3)).astype(np.int32),
        image_origins=image_origins,
        fc_mats=rng.normal(size=(n_cells, nm, nm)),
        image_vecs_cart=rng.normal(size=(n_cells, n, n, max_images, 3)),
        mass_weights=rng.uniform(0.5, 2.0, (nm, nm)),
        offset=(rng.normal(size=(nm, nm)) + 1j * rng.normal(size=(nm, nm))) if offset else None,
    )


def one_atom_cells(cells) -> Problem:
    """One atom, one image per cell: cells are (fc 3x3, image origin, Cartesian image vector),
    unit mass, one q-point to be set by the caller."""
    rng = np.random.default_rng(0)
    n = len(cells)
    p = random_system(rng, 1, n, 1, n_qpts=1)
    p.fc_mats = np.array([c[0] for c in cells], float)
    p.n_sc_images[:] = 1
    p.sc_image_i[:] = np.arange(n).reshape(n, 1, 1, 1)
    p.cell_origins[:] = 0
    p.image_origins = np.array([c[1] for c in cells], np.int32)
    p.image_vecs_cart = np.array([c[2] for c in cells], float).reshape(n, 1, 1, 1, 3)
    p.mass_weights = np.ones((3, 3))
    return p


def empty_fc(rng: np.random.Generator, n_atoms: int, n_qpts: int = 3) -> Problem:
    """No force-constant cells and unit weights: the matrix is the corrections alone."""
    p = random_system(rng, n_atoms, 0, 1, n_qpts)
    p.mass_weights = np.ones_like(p.mass_weights)
    return p


def random_spd(rng: np.random.Generator, shift: float = 2.0) -> np.ndarray:
    a = rng.normal(size=(3, 3))
    return a @ a.T + shift * np.eye(3)


def add_born(p: Problem, rng: np.random.Generator) -> Problem:
    """Non-symmetric Born tensors and a symmetric positive-definite dielectric tensor."""
    p.born = rng.normal(size=(p.n_atoms, 3, 3)) + np.eye(3)
    p.dielectric = random_spd(rng)
    return p


def add_dipole(
    p: Problem,
    rng: np.random.Generator,
    n_dcells: int,
    n_gvecs: int,
    *,
    lam: float = 0.9,
    hermitian: bool = False,
) -> Problem:
    """Random dipole data of valid shapes; ``hermitian`` makes the diagonal blocks Hermitian.

    With ``hermitian`` the real-space cells come as +R/-R pairs (plus R = 0) whose
    diagonal-pair tensors are symmetric and equal, and the q = 0 term is Hermitian,
    so the correction itself is Hermitian as a physical one is.
    """
    n = p.n_atoms
    if p.born is None:
        add_born(p, rng)
    n_pairs = n * (n + 1) // 2
    diag_pair = np.array([i == j for i in range(n) for j in range(i, n)], dtype=bool)
    if hermitian:
        assert n_dcells % 2 == 1, "Hermitian dipole data need R = 0 plus +R/-R pairs"
        half = rng.integers(-2, 3, ((n_dcells - 1) // 2, 3)).astype(float)
        cells = np.concatenate([np.zeros((1, 3)), half, -half])[:n_dcells]
        h = rng.normal(size=(n_dcells, n_pairs, 3, 3))
        h[:, diag_pair] = 0.5 * (h[:, diag_pair] + np.swapaxes(h[:, diag_pair], -1, -2))
        m = len(half)
        h[1 + m : 1 + 2 * m, diag_pair] = h[1 : 1 + m, diag_pair]
        q0 = rng.normal(size=(n, 3, 3)) + 1j * rng.normal(size=(n, 3, 3))
        q0 = 0.5 * (q0 + np.conj(np.swapaxes(q0, -1, -2)))
    else:
        cells = rng.integers(-2, 3, (n_dcells, 3)).astype(float)
        h = rng.normal(size=(n_dcells, n_pairs, 3, 3))
        q0 = rng.normal(size=(n, 3, 3)) + 1j * rng.normal(size=(n, 3, 3))
    gvecs = 1.5 * rng.normal(size=(n_gvecs, 3))
    gvecs[0] = 0.0
    phases = np.exp(1j * TWO_PI * rng.random((n_gvecs, n)))
    phases[0] = 1.0
    p.dipole = {
        "lambda": float(lam),
        "H_ab": np.ascontiguousarray(h),
        "cells": np.ascontiguousarray(cells),
        "gvec_phases": np.ascontiguousarray(phases),
        "gvecs_cart": np.ascontiguousarray(gvecs),
        "dipole_q0": np.ascontiguousarray(q0),
    }
    p.use_dipole = 1
    return p


def consistent_system(
    rng: np.random.Generator, n_atoms: int, n_pairs: int = 2, shift: float = 40.0
) -> Problem:
    """A physically consistent model: Hermitian D(q), image vectors = (R + L) @ cell.

    Cells come as R = 0 plus +R/-R pairs with transposed force constants and negated
    images, so the interpolated matrix is Hermitian, its q-gradient is the true
    derivative with respect to Cartesian q, and ``recip`` = 2 pi inv(cell)^T.
    A constant offset ``shift`` times the identity keeps every eigenvalue positive.
    """
    n, nm = n_atoms, 3 * n_atoms
    cell, recip = _cell(rng)
    half = rng.integers(-2, 3, (n_pairs, 3))
    half[np.all(half == 0, axis=1)] = (1, 0, 0)
    origins = np.concatenate([np.zeros((1, 3), int), half, -half])
    n_cells = len(origins)
    max_images = 2
    images: list[np.ndarray] = []
    counts = np.zeros((n_cells, n, n), np.int32)
    idx = np.zeros((n_cells, n, n, max_images), np.int32)

    def put(c: int, i: int, j: int, vecs: np.ndarray) -> None:
        counts[c, i, j] = len(vecs)
        for k, v in enumerate(vecs):
            idx[c, i, j, k] = len(images)
            images.append(np.asarray(v, int))

    def pick() -> np.ndarray:
        return rng.integers(-1, 2, (int(rng.integers(1, max_images + 1)), 3))

    for i in range(n):
        for j in range(n):
            if i < j:
                vecs = pick()
                put(0, i, j, vecs)
                put(0, j, i, -vecs)
            elif i == j:
                ell = rng.integers(-1, 2, 3)
                put(0, i, i, np.array([ell, -ell]) if rng.random() < 0.5 else np.zeros((1, 3)))
            for c in range(1, 1 + n_pairs):
                vecs = pick()
                put(c, i, j, vecs)
                put(c + n_pairs, j, i, -vecs)
    fc = rng.normal(size=(n_cells, nm, nm))
    fc[0] = 0.5 * (fc[0] + fc[0].T)
    fc[1 + n_pairs :] = np.swapaxes(fc[1 : 1 + n_pairs], 1, 2)
    image_origins = np.array(images, np.int32).reshape(-1, 3)
    vecs_cart = np.zeros((n_cells, n, n, max_images, 3))
    for c in range(n_cells):
        for i in range(n):
            for j in range(n):
                for k in range(counts[c, i, j]):
                    vecs_cart[c, i, j, k] = (origins[c] + image_origins[idx[c, i, j, k]]) @ cell
    masses = rng.uniform(1.0, 3.0, n).repeat(3)
    return Problem(
        n_atoms=n,
        cell=cell,
        recip=recip,
        qpts=np.zeros((1, 3)),
        atom_r=rng.random((n, 3)),
        n_sc_images=counts,
        sc_image_i=idx,
        cell_origins=origins.astype(np.int32),
        image_origins=image_origins,
        fc_mats=fc,
        image_vecs_cart=vecs_cart,
        mass_weights=1.0 / np.sqrt(np.outer(masses, masses)),
        offset=shift * np.eye(nm, dtype=complex),
    )


# ---------------------------------------------------------------------------
# References
# ---------------------------------------------------------------------------


def is_gamma(q: np.ndarray) -> bool:
    """Sum over components of the distance to the nearest integer below 1e-15."""
    q = np.asarray(q, float)
    return bool(np.sum(np.abs(q - np.round(q))) < 1e-15)


def round_half_away(x: np.ndarray) -> np.ndarray:
    """Nearest integer, halfway cases away from zero (C's ``round``)."""
    x = np.asarray(x, float)
    return np.sign(x) * np.floor(np.abs(x) + 0.5)


def upper_blocks_mask(n_atoms: int) -> np.ndarray:
    """True on the blocks (i, j) with j >= i of a 3N x 3N matrix."""
    return np.kron(np.triu(np.ones((n_atoms, n_atoms), bool)), np.ones((3, 3), bool))


def interpolate(p: Problem, q: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Dynamical matrix (upper blocks, lower blocks zero) and its full q-gradient (3, 3N, 3N).

    D_ij = sum_c F_c,ij sum_k exp(-i phi_k), G_d,ij = sum_c F_c,ij sum_k v_k,d i exp(+i phi_k)
    for j >= i, phi_k = 2 pi q . (cell_origin_c + image_origin_k); G_ji = G_ij^H for j > i.
    """
    n, nm = p.n_atoms, p.n_modes
    d = np.zeros((nm, nm), complex)
    g = np.zeros((3, nm, nm), complex)
    for c in range(p.fc_mats.shape[0]):
        for i in range(n):
            for j in range(i, n):
                cnt = max(int(p.n_sc_images[c, i, j]), 0)
                k = p.sc_image_i[c, i, j, :cnt]
                r = (p.cell_origins[c] + p.image_origins[k]).astype(float)
                phi = TWO_PI * (r @ q)
                s = np.sum(np.exp(-1j * phi))
                gv = (p.image_vecs_cart[c, i, j, :cnt] * (1j * np.exp(1j * phi))[:, None]).sum(0)
                f = p.fc_mats[c, 3 * i : 3 * i + 3, 3 * j : 3 * j + 3]
                d[3 * i : 3 * i + 3, 3 * j : 3 * j + 3] += f * s
                g[:, 3 * i : 3 * i + 3, 3 * j : 3 * j + 3] += f[None] * gv[:, None, None]
    lower = ~upper_blocks_mask(n)
    gt = np.conj(np.swapaxes(g, 1, 2))
    g[:, lower] = gt[:, lower]
    return d, g


def dipole_correction(p: Problem, q: np.ndarray) -> np.ndarray:
    """Ewald dipole correction of one q-point (upper blocks; lower blocks exactly zero).

    block(i, j) = Z_i [ -s sum_c H_c,ij e^{-i phi_c} + P sum_g w_g,ij K_g ] Z_j^T
    (minus dipole_q0_i when j = i), with q reduced to q - round(q), s = lam^3/sqrt(det eps),
    P = pi / (|V| lam^2), K_g = k k^T exp(-x)/x, x = k.eps.k / (4 lam^2), k = q_cart + G_g,
    w = e^{-i theta_i} e^{+i theta_j} conj(B_g,i) B_g,j; G = 0 left out at Gamma.
    """
    dd = p.dipole
    assert dd is not None and p.born is not None and p.dielectric is not None
    n = p.n_atoms
    lam = dd["lambda"]
    eps = p.dielectric
    qr = np.asarray(q, float) - round_half_away(q)
    pairs = [(i, j) for i in range(n) for j in range(i, n)]
    blocks = np.zeros((n, n, 3, 3), complex)
    phase_c = np.exp(-1j * TWO_PI * (dd["cells"] @ qr))  # (n_dcells,)
    real = np.einsum("c,cpab->pab", phase_c, dd["H_ab"])  # (n_pairs, 3, 3)
    with np.errstate(divide="ignore", invalid="ignore"):
        s = lam**3 / np.sqrt(np.linalg.det(eps))
    gvecs, bphase = dd["gvecs_cart"], dd["gvec_phases"]
    if is_gamma(qr):
        gvecs, bphase = gvecs[1:], bphase[1:]
    k = qr @ p.recip + gvecs  # (n_g, 3)
    x = np.einsum("ga,ab,gb->g", k, eps, k) / (4.0 * lam * lam)
    kk = np.einsum("ga,gb->gab", k, k) * (np.exp(-x) / x)[:, None, None]
    a = np.exp(-1j * TWO_PI * (p.atom_r @ qr))  # (N,)
    t = a[None, :] * np.conj(bphase)  # (n_g, N)
    pref = np.pi / (abs(np.linalg.det(p.cell)) * lam * lam)
    for pi, (i, j) in enumerate(pairs):
        w = t[:, i] * np.conj(t[:, j])
        m = pref * np.einsum("g,gab->ab", w, kk)
        if len(phase_c):  # only blocks the real-space sum filled are scaled
            m = m - s * real[pi]
        blocks[i, j] = p.born[i] @ m @ p.born[j].T
        if i == j:
            blocks[i, i] -= dd["dipole_q0"][i]
    return blocks.transpose(0, 2, 1, 3).reshape(3 * n, 3 * n)


def gamma_correction(p: Problem, direction: np.ndarray) -> np.ndarray:
    """(4 pi / |V|) (Z_i q)(Z_j q)^T / (q.eps.q) for j >= i, q = direction @ recip.

    Zero when the Cartesian direction has zero or non-finite length.
    """
    assert p.born is not None and p.dielectric is not None
    n = p.n_atoms
    qc = np.asarray(direction, float) @ p.recip
    length = np.sqrt(qc @ qc)
    out = np.zeros((3 * n, 3 * n), complex)
    if not (np.isfinite(length) and length > 0.0):
        return out
    pref = FOUR_PI / (abs(np.linalg.det(p.cell)) * (qc @ p.dielectric @ qc))
    v = (p.born @ qc).reshape(-1)  # (3N,)
    out[:] = pref * np.outer(v, v)
    out[~upper_blocks_mask(n)] = 0.0
    return out


def matrix_as_built(p: Problem, iq: int) -> np.ndarray:
    """The weighted matrix handed to the solver for q-point ``iq`` (both triangles as built)."""
    q = p.qpts[iq]
    d, _ = interpolate(p, q)
    if p.use_dipole:
        d = d + dipole_correction(p, q)
    if p.offset is not None:
        d = d + p.offset
    if p.use_splitting and is_gamma(q):
        rows = np.flatnonzero(p.split_indices == iq)
        d = d + gamma_correction(p, p.split_dirs[rows[0]])
    return p.mass_weights * d


def hermitian_from_upper(m: np.ndarray) -> np.ndarray:
    """The Hermitian matrix the solver sees: upper triangle as given, diagonal taken real."""
    up = np.triu(m, 1)
    return up + np.conj(up.T) + np.diag(np.real(np.diag(m)))


def signed_sqrt(x: np.ndarray) -> np.ndarray:
    return np.copysign(np.sqrt(np.abs(x)), x)


def reference_eig(p: Problem, iq: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(Hermitian matrix, eigenvalues, unit eigenvectors as columns) of q-point ``iq``."""
    h = hermitian_from_upper(matrix_as_built(p, iq))
    w, u = np.linalg.eigh(h)
    return h, w, u


def hf_gradients(freqs: np.ndarray, u: np.ndarray, grad: np.ndarray) -> np.ndarray:
    """(3N, 3): sum_rc conj(e_m[r]) G_d(r, c) e_m[c] / (2 f_m) with e_m = conj(u[:, m])."""
    e = np.conj(u.T)  # rows e_m
    num = np.einsum("mr,drc,mc->md", np.conj(e), grad, e)
    return num / (2.0 * freqs[:, None])


#: The module's lifting direction (Cartesian) and relative degeneracy tolerance.
LIFT_DIRECTION = np.array([1.0, 2.0, 3.0]) / np.sqrt(14.0)
DEGENERACY_TOL = 1e-5


def degenerate_sets(freqs: np.ndarray, rel_tol: float = DEGENERACY_TOL) -> list[np.ndarray]:
    """Runs of ascending frequencies whose neighbours differ by less than rel_tol·max|f|."""
    cuts = np.flatnonzero(~(np.diff(freqs) < rel_tol * np.abs(freqs).max())) + 1
    return np.split(np.arange(len(freqs)), cuts)


def lifted_gradients(freqs: np.ndarray, u: np.ndarray, grad: np.ndarray) -> np.ndarray:
    """hf_gradients, with each degenerate set first rotated (inside the set) to the basis
    that diagonalises the gradient along LIFT_DIRECTION, its eigenvalues ascending."""
    e = np.conj(u.T)  # rows e_m
    out = hf_gradients(freqs, u, grad)
    for s in degenerate_sets(freqs):
        if len(s) < 2:
            continue
        b = np.einsum("ar,drc,bc->dab", np.conj(e[s]), grad, e[s])  # (3, k, k)
        _, v = np.linalg.eigh(np.einsum("d,dab->ab", LIFT_DIRECTION, b))
        out[s] = np.einsum("aj,dab,bj->jd", np.conj(v), b, v) / (2.0 * freqs[s, None])
    return out


def reference_gradients(p: Problem, iq: int) -> np.ndarray:
    """Mode gradients of q-point ``iq`` without dipole (Hellmann-Feynman, weighted gradient)."""
    _, w, u = reference_eig(p, iq)
    _, g = interpolate(p, p.qpts[iq])
    return lifted_gradients(signed_sqrt(w), u, p.mass_weights[None] * g)


# ---------------------------------------------------------------------------
# Checks
# ---------------------------------------------------------------------------


def reconstruct(freqs: np.ndarray, rows: np.ndarray) -> np.ndarray:
    """Hermitian matrix from signed frequencies and rows that are conj of unit eigenvectors."""
    lam = freqs * np.abs(freqs)
    u = np.conj(rows.T)  # columns are eigenvectors
    return (u * lam[None, :]) @ np.conj(u.T)


def assert_decomposition(
    freqs: np.ndarray, rows: np.ndarray | None, h_ref: np.ndarray, rtol: float = 1e-10
) -> None:
    """Frequencies (and eigenvector rows) of one q-point against a reference Hermitian matrix.

    Checks ascending order, signed squares equal to the eigenvalues, orthonormal rows,
    the eigen-equation H conj(row_m) = lam_m conj(row_m), and that the rows rebuild H.
    """
    scale = max(np.linalg.norm(h_ref, 2), 1e-300)
    w_ref = np.linalg.eigvalsh(h_ref)
    lam = freqs * np.abs(freqs)
    assert np.all(np.diff(freqs) >= 0.0), freqs
    np.testing.assert_allclose(lam, w_ref, rtol=0, atol=rtol * scale)
    # Frequencies of eigenvalues at rounding level are square roots of noise: those are
    # checked as eigenvalues above, the others as frequencies to the relative tolerance.
    clear = np.abs(w_ref) > 1e-6 * scale
    np.testing.assert_allclose(freqs[clear], signed_sqrt(w_ref[clear]), rtol=rtol, atol=0)
    if rows is None:
        return
    nm = len(freqs)
    np.testing.assert_allclose(rows @ np.conj(rows.T), np.eye(nm), rtol=0, atol=1e-12)
    u = np.conj(rows.T)
    residual = h_ref @ u - u * lam[None, :]
    assert np.max(np.abs(residual)) <= rtol * scale, np.max(np.abs(residual)) / scale
    np.testing.assert_allclose(reconstruct(freqs, rows), h_ref, rtol=0, atol=rtol * scale)
