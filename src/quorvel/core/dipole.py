"""Long-range dipole–dipole interaction of polar crystals (Ewald sum, Gonze–Lee).

All matrices here are in force-constant units (eV/Å², before mass weighting)
and in the cell-origin gauge of the extension module, with phases
exp(−2πi q·R). Born charges are given as phonopy stores them, Z[i][a][b] with
a the electric-field index and b the displacement index; the module wants
each tensor transposed and multiplied by √f, where f = e²/(4πε₀) in eV·Å
(:func:`module_born`).

The full correction at q is, per block (i, j) and with K = 2π(q + G)·inv(cell)ᵀ,

* reciprocal part ``(4π/V) Σ_{K≠0} (ZᵢᵀK)(ZⱼᵀK)ᵀ exp(−KεK/4λ²)/(KεK) exp(iK·(τⱼ−τᵢ))``,
* real-space part ``−λ³ det(ε)^(−1/2) Σ_R Zᵢᵀ H(d) Zⱼ exp(−2πi q·R)`` with
  d = (R + τⱼ − τᵢ)·cell, leaving out R = 0 for i = j,
* the limit term ``−4/(3√π) λ³ det(ε)^(−1/2) Zᵢᵀ ε⁻¹ Zᵢ`` on diagonal blocks,
* minus, on diagonal blocks, the sum over j of all of the above at q = 0,

all times f. The sum does not depend on the Ewald parameter λ.
:func:`dipole_init_data` prepares the q-independent tables the module reads;
:func:`dipole_correction` evaluates the same sum with NumPy.
"""

from __future__ import annotations

import math

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .crystal import Crystal
from .lattice import is_gamma

__all__ = [
    "DEFAULT_DIPOLE_TOL",
    "balanced_lambda",
    "default_lambda",
    "dipole_correction",
    "dipole_correction_gradient",
    "dipole_init_data",
    "gamma_direction_correction",
    "module_born",
    "real_space_tensor",
]

#: Default truncation tolerance of the two Ewald sums: terms whose Gaussian
#: or error-function factor is below it are left out.
DEFAULT_DIPOLE_TOL = 1e-16

_TWO_PI = 2.0 * math.pi

#: Cost of one real-space cell and of one G-vector in the module's blocked sums,
#: in ns per q-point at one thread, as (constant, per atom pair): fitted to
#: processor times of NaCl with 2 and 16 atoms at Ewald parameters from 0.6 to
#: 1.7 times :func:`default_lambda` (a cell costs its N(N+1)/2 tensors'
#: multiply-adds and one phase per q-point, a G-vector an exponential and a
#: complex product per pair), with the AVX-512 build of the sums.
_CELL_COST = (1.9, 0.73)
_GVEC_COST = (2.9, 1.05)
#: Ewald parameters tried by :func:`balanced_lambda`, as factors of the default.
_LAMBDA_FACTORS = 2.0 ** (np.arange(-4, 7) / 8.0)


def default_lambda(cell: ArrayLike, dielectric: ArrayLike) -> float:
    """Ewald parameter that balances the real- and reciprocal-space sums.

    Parameters
    ----------
    cell : array_like, shape (3, 3)
        Lattice vectors as rows, Å.
    dielectric : array_like, shape (3, 3)
        High-frequency dielectric tensor ε∞.

    Returns
    -------
    float
        λ = √π·det(ε)^(1/6)/V^(1/3), in 1/Å (2π convention).
    """
    volume = abs(float(np.linalg.det(np.asarray(cell, dtype=float))))
    det_eps = float(np.linalg.det(np.asarray(dielectric, dtype=float)))
    return math.sqrt(math.pi) * det_eps ** (1.0 / 6.0) / volume ** (1.0 / 3.0)


def balanced_lambda(crystal: Crystal, dielectric: ArrayLike,
                    tol: float = DEFAULT_DIPOLE_TOL) -> float:
    """Ewald parameter for which the two sums cost the least at tolerance ``tol``.

    The sum of the two parts does not depend on λ, and the cut-offs of
    :func:`dipole_init_data` keep every term above ``tol`` for any λ, so λ only
    moves work between them: a larger λ needs fewer real-space cells and more
    G-vectors. For each λ = 2^(k/8)·:func:`default_lambda`, k = −4 … 6, the cells
    and G-vectors that :func:`dipole_init_data` would keep are counted, and the
    λ of the least modelled cost (``_CELL_COST``, ``_GVEC_COST``: per cell and
    per G-vector, a constant plus a part per atom pair) is returned when it
    saves at least 5 % over :func:`default_lambda`, which is kept otherwise
    (the model is good to a few per cent).

    Parameters
    ----------
    crystal : Crystal
        The primitive crystal.
    dielectric : array_like, shape (3, 3)
        ε∞ (symmetric, positive definite).
    tol : float
        The truncation tolerance of :func:`dipole_init_data`.

    Returns
    -------
    float
        λ in 1/Å (2π convention).
    """
    eps = np.asarray(dielectric, dtype=float)
    lam0 = default_lambda(crystal.cell, eps)
    lams = lam0 * _LAMBDA_FACTORS
    n_cells, n_gvecs = _term_counts(crystal, eps, lams, tol)
    n_pairs = crystal.n_atoms * (crystal.n_atoms + 1) // 2
    cost = (n_cells * (_CELL_COST[0] + _CELL_COST[1] * n_pairs)
            + n_gvecs * (_GVEC_COST[0] + _GVEC_COST[1] * n_pairs))
    best = int(np.argmin(cost))
    at_default = int(np.argmin(np.abs(_LAMBDA_FACTORS - 1.0)))
    return float(lams[best] if cost[best] < 0.95 * cost[at_default] else lam0)


def _term_counts(crystal: Crystal, eps: NDArray[np.float64], lams: NDArray[np.float64],
                 tol: float) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """Real-space cells and G-vectors that :func:`dipole_init_data` keeps for each λ."""
    eig = np.linalg.eigvalsh(eps)
    ln_tol = -math.log(tol)
    y_max = math.sqrt(ln_tol)
    cell, tau = crystal.cell, crystal.positions
    pi_, pj_ = _pairs(crystal.n_atoms)
    sep = (tau[pj_] - tau[pi_]) @ cell
    radius = y_max / lams.min() * math.sqrt(eig.max()) + float(np.linalg.norm(sep, axis=1).max())
    box = _lattice_box(radius, cell)
    eps_inv = np.linalg.inv(eps)
    # the shortest metric distance D of any pair in each cell, in chunks of the box
    d_min = np.empty(len(box))
    step = max(1, 2_000_000 // max(1, len(sep)))
    for lo in range(0, len(box), step):
        d = box[lo:lo + step, None, :] @ cell + sep[None, :, :]
        d_min[lo:lo + step] = np.sqrt(np.einsum("cpa,ab,cpb->cp", d, eps_inv, d).min(axis=1))
    origin = np.all(box == 0, axis=1)
    n_cells = np.array([int(np.count_nonzero((lam * d_min <= y_max) | origin)) for lam in lams])
    recip = crystal.reciprocal
    corners = np.array([[a, b, c] for a in (-0.5, 0.5) for b in (-0.5, 0.5) for c in (-0.5, 0.5)])
    q_max = float(np.linalg.norm(corners @ recip, axis=1).max())
    k_max = 2.0 * lams * math.sqrt(ln_tol / eig.min()) + q_max
    g_len = np.linalg.norm(_lattice_box(float(k_max.max()), recip) @ recip, axis=1)
    n_gvecs = np.array([int(np.count_nonzero(g_len <= k)) for k in k_max])
    return n_cells, n_gvecs


def module_born(born: ArrayLike, factor: float) -> NDArray[np.float64]:
    """Born charges in the layout of the module: √f·Zᵢᵀ for each atom.

    Parameters
    ----------
    born : array_like, shape (N, 3, 3)
        Z[i][a][b] in units of e, a the field index, b the displacement index.
    factor : float
        f = e²/(4πε₀) in eV·Å.

    Returns
    -------
    ndarray, float64, shape (N, 3, 3), C-contiguous
    """
    z = np.asarray(born, dtype=float)
    return np.ascontiguousarray(math.sqrt(factor) * z.transpose(0, 2, 1))


def real_space_tensor(d: ArrayLike, dielectric: ArrayLike, lam: float) -> NDArray[np.float64]:
    """The real-space Ewald tensor H(d) for separations d.

    Parameters
    ----------
    d : array_like, shape (..., 3)
        Separations in Cartesian Å (non-zero).
    dielectric : array_like, shape (3, 3)
        ε∞.
    lam : float
        Ewald parameter λ, 1/Å.

    Returns
    -------
    ndarray, shape (..., 3, 3)
        H_ab = Δ_aΔ_b/D²·[3 erfc(y)/y³ + (2/√π)e^(−y²)(3/y² + 2)]
        − (ε⁻¹)_ab·[erfc(y)/y³ + (2/√π)e^(−y²)/y²], with Δ = ε⁻¹d,
        D = √(d·ε⁻¹·d) and y = λD (dimensionless).
    """
    from scipy.special import erfc

    d = np.asarray(d, dtype=float)
    eps_inv = np.linalg.inv(np.asarray(dielectric, dtype=float))
    delta = d @ eps_inv.T
    dd = np.einsum("...a,...a->...", d, delta)
    y = lam * np.sqrt(dd)
    y2 = y * y
    gauss = 2.0 / math.sqrt(math.pi) * np.exp(-y2)
    ec = erfc(y) / (y2 * y)
    radial = (3.0 * ec + gauss * (3.0 / y2 + 2.0)) / dd
    iso = ec + gauss / y2
    return (radial[..., None, None] * delta[..., :, None] * delta[..., None, :]
            - iso[..., None, None] * eps_inv)


def _lattice_box(radius: float, basis: NDArray[np.float64]) -> NDArray[np.int64]:
    """Integer vectors n with |n @ basis| possibly ≤ radius (a box that covers the sphere)."""
    heights = np.linalg.norm(np.linalg.inv(basis), axis=0)  # 1 / plane spacings
    ext = np.ceil(radius * heights).astype(int) + 1
    axes = [np.arange(-e, e + 1) for e in ext]
    return np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3)


def _pairs(n: int) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """Atom pairs (i, j), j ≥ i, in the packed order of the module."""
    i, j = np.triu_indices(n)
    return i, j


def dipole_init_data(
    crystal: Crystal,
    born: ArrayLike,
    dielectric: ArrayLike,
    factor: float,
    lam: float | None = None,
    tol: float = DEFAULT_DIPOLE_TOL,
) -> dict[str, object]:
    """q-independent tables of the dipole correction, as the module reads them.

    Parameters
    ----------
    crystal : Crystal
        The primitive crystal.
    born : array_like, shape (N, 3, 3)
        Born charges in phonopy's index order (field, displacement), e.
    dielectric : array_like, shape (3, 3)
        ε∞ (symmetric, positive definite).
    factor : float
        f = e²/(4πε₀) in eV·Å.
    lam : float, optional
        Ewald parameter λ in 1/Å; :func:`balanced_lambda` (the least work
        at this tolerance) when None.
    tol : float
        Terms whose factor exp(−KεK/4λ²) or exp(−λ²D²) is below ``tol`` are
        dropped. The G list covers every K = 2π(q + G)·inv(cell)ᵀ needed for
        any q reduced into [−½, ½]³.

    Returns
    -------
    dict
        ``lambda`` (float, 1/Å); ``H_ab`` float64 (n_dcells, N(N+1)/2, 3, 3),
        H(d) for d = (R_c + τ_j − τ_i)·cell, pairs j ≥ i in row-major packed
        order, with +4/(3√π)·ε⁻¹ for i = j at R = 0; ``cells`` float64
        (n_dcells, 3), the R_c in lattice units; ``gvecs_cart`` float64
        (n_gvecs, 3), 2π·G·inv(cell)ᵀ in 1/Å with row 0 the zero vector;
        ``gvec_phases`` complex128 (n_gvecs, N), exp(+2πi G·τ_i);
        ``dipole_q0`` complex128 (N, 3, 3), the acoustic-sum-rule term.

    Raises
    ------
    ValueError
        If ε is not symmetric positive definite or λ, ``tol`` are out of range.
    """
    eps = np.asarray(dielectric, dtype=float)
    if eps.shape != (3, 3) or not np.allclose(eps, eps.T, rtol=0, atol=1e-8 * np.abs(eps).max()):
        raise ValueError("the dielectric tensor must be a symmetric 3x3 matrix")
    eig = np.linalg.eigvalsh(eps)
    if eig.min() <= 0:
        raise ValueError("the dielectric tensor must be positive definite")
    if not 0.0 < tol < 1.0:
        raise ValueError("the dipole tolerance must lie between 0 and 1")
    if lam is None:
        lam = balanced_lambda(crystal, eps, tol)
    lam = float(lam)
    if not (math.isfinite(lam) and lam > 0):
        raise ValueError("the Ewald parameter must be positive and finite")
    cell = crystal.cell
    tau = crystal.positions
    n = crystal.n_atoms
    ln_tol = -math.log(tol)

    # Real-space cells: keep R where λD ≤ √(−ln tol) for some pair.
    pi_, pj_ = _pairs(n)
    sep = (tau[pj_] - tau[pi_]) @ cell  # (n_pairs, 3)
    y_max = math.sqrt(ln_tol)
    radius = y_max / lam * math.sqrt(eig.max()) + float(np.linalg.norm(sep, axis=1).max())
    box = _lattice_box(radius, cell)
    d = box[:, None, :] @ cell + sep[None, :, :]  # (n_box, n_pairs, 3)
    eps_inv = np.linalg.inv(eps)
    dist = np.sqrt(np.einsum("cpa,ab,cpb->cp", d, eps_inv, d))
    keep = (lam * dist <= y_max).any(axis=1) | np.all(box == 0, axis=1)
    cells = box[keep]
    d = d[keep]
    zero_self = np.zeros(d.shape[:2], dtype=bool)
    zero_self[np.all(cells == 0, axis=1)[:, None] & (pi_ == pj_)[None, :]] = True
    d_safe = np.where(zero_self[..., None], 1.0, d)
    h_ab = real_space_tensor(d_safe, eps, lam)
    h_ab[zero_self] = 4.0 / (3.0 * math.sqrt(math.pi)) * eps_inv

    # G vectors: |K| ≤ 2λ√(−ln tol/ε_min) for some q in [−½, ½]³.
    recip = crystal.reciprocal
    corners = np.array([[a, b, c] for a in (-0.5, 0.5) for b in (-0.5, 0.5) for c in (-0.5, 0.5)])
    q_max = float(np.linalg.norm(corners @ recip, axis=1).max())
    k_max = 2.0 * lam * math.sqrt(ln_tol / eig.min())
    gbox = _lattice_box(k_max + q_max, recip)
    g_len = np.linalg.norm(gbox @ recip, axis=1)
    gsel = gbox[g_len <= k_max + q_max]
    order = np.lexsort((*gsel.T[::-1], np.round(np.linalg.norm(gsel @ recip, axis=1), 10)))
    gsel = gsel[order]
    assert np.all(gsel[0] == 0)
    gvecs_cart = np.ascontiguousarray(gsel @ recip)
    gvec_phases = np.ascontiguousarray(np.exp(1j * _TWO_PI * (gsel @ tau.T)))

    data: dict[str, object] = {
        "lambda": lam,
        "H_ab": np.ascontiguousarray(h_ab),
        "cells": np.ascontiguousarray(cells, dtype=np.float64),
        "gvec_phases": gvec_phases,
        "gvecs_cart": gvecs_cart,
        "dipole_q0": np.zeros((n, 3, 3), dtype=np.complex128),
    }
    zb = module_born(born, factor)
    at_gamma = dipole_correction(np.zeros((1, 3)), crystal, zb, eps, data, subtract_q0=False)[0]
    q0 = at_gamma.reshape(n, 3, n, 3).sum(axis=2)
    data["dipole_q0"] = np.ascontiguousarray(q0, dtype=np.complex128)
    return data


def _reduce(q: NDArray[np.float64]) -> NDArray[np.float64]:
    """q − round(q), halves rounded away from zero (as the module does)."""
    return q - np.trunc(q + np.copysign(0.5, q))


def dipole_correction(
    qpts: ArrayLike,
    crystal: Crystal,
    born_module: NDArray[np.float64],
    dielectric: ArrayLike,
    data: dict[str, object],
    subtract_q0: bool = True,
) -> NDArray[np.complex128]:
    """The dipole correction at many q-points, with NumPy.

    Evaluates the same tables and formulas as the module's kernel and returns
    the whole Hermitian matrix.

    Parameters
    ----------
    qpts : array_like, shape (n_q, 3)
        Fractional reciprocal coordinates (reduced into [−½, ½] internally).
    crystal : Crystal
        The primitive crystal.
    born_module : ndarray, shape (N, 3, 3)
        √f·Zᵢᵀ, as from :func:`module_born`.
    dielectric : array_like, shape (3, 3)
        ε∞.
    data : dict
        Tables from :func:`dipole_init_data`.
    subtract_q0 : bool
        Subtract ``data["dipole_q0"]`` from the diagonal blocks.

    Returns
    -------
    ndarray, complex128, shape (n_q, 3N, 3N)
        Correction in eV/Å², cell-origin gauge (not mass-weighted). At
        Γ-equivalent q the K = 0 term is left out.
    """
    return _ewald(qpts, crystal, born_module, dielectric, data, subtract_q0, gradient=False)


def dipole_correction_gradient(
    qpts: ArrayLike,
    crystal: Crystal,
    born_module: NDArray[np.float64],
    dielectric: ArrayLike,
    data: dict[str, object],
) -> NDArray[np.complex128]:
    """Derivative of :func:`dipole_correction` with respect to Cartesian k.

    Parameters
    ----------
    qpts, crystal, born_module, dielectric, data
        As for :func:`dipole_correction`.

    Returns
    -------
    ndarray, complex128, shape (n_q, 3, 3N, 3N)
        ∂C/∂k_x, ∂C/∂k_y, ∂C/∂k_z in eV/Å² · Å, with k = 2π·q·inv(cell)ᵀ in
        1/Å (including 2π).
    """
    return _ewald(qpts, crystal, born_module, dielectric, data, False, gradient=True)


def _ewald(qpts: ArrayLike, crystal: Crystal, born_module: NDArray[np.float64],
           dielectric: ArrayLike, data: dict[str, object], subtract_q0: bool,
           gradient: bool) -> NDArray[np.complex128]:
    q = _reduce(np.asarray(qpts, dtype=float).reshape(-1, 3))
    n = crystal.n_atoms
    n_q = len(q)
    eps = np.asarray(dielectric, dtype=float)
    lam = float(data["lambda"])  # type: ignore[arg-type]
    h_ab = np.asarray(data["H_ab"])
    cells = np.asarray(data["cells"])
    gvecs = np.asarray(data["gvecs_cart"])
    bphase = np.asarray(data["gvec_phases"])
    recip = crystal.reciprocal
    volume = crystal.volume
    n_pairs = n * (n + 1) // 2
    pi_, pj_ = _pairs(n)
    n_g = len(gvecs)
    # Leading axis "x" holds the value (gradient=False) or the 3 derivatives.
    n_x = 3 if gradient else 1

    # Real-space sum, upper pairs: -s Σ_c H_c exp(-iφ_c), φ_c = k·R_c.
    scale = lam**3 / math.sqrt(np.linalg.det(eps))
    phase_r = np.exp(-1j * _TWO_PI * (q @ cells.T))  # (n_q, n_dcells)
    h_flat = h_ab.reshape(len(cells), n_pairs * 9)
    if gradient:
        r_cart = cells @ crystal.cell  # (n_dcells, 3)
        real = np.stack([(-1j * phase_r * r_cart[:, x]) @ h_flat for x in range(3)], axis=1)
    else:
        real = (phase_r @ h_flat)[:, None]
    real = -scale * real.reshape(n_q, n_x, n_pairs, 3, 3)

    # Reciprocal sum, all pairs: (π/(Vλ²)) Σ_g t_i conj(t_j) k_a k_b exp(-x)/x.
    eps4 = eps / (4.0 * lam * lam)
    pref = math.pi / (volume * lam * lam)
    qcart = q @ recip
    tau_cart = crystal.positions @ crystal.cell
    a_ph = np.exp(-1j * _TWO_PI * (q @ crystal.positions.T))  # (n_q, N)
    gamma = is_gamma(q)
    out = np.zeros((n_q, n_x, n, n, 3, 3), dtype=np.complex128)
    chunk = max(1, 2_000_000 // max(1, n_g * 9 * n * n_x))
    eye = np.eye(3)
    for lo in range(0, n_q, chunk):
        sl = slice(lo, lo + chunk)
        nq = len(q[sl])
        k = qcart[sl, None, :] + gvecs[None, :, :]  # (nq, ng, 3)
        ek = k @ eps4.T
        x = np.einsum("qga,qga->qg", k, ek)
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            f = np.exp(-x) / x
        f[gamma[sl], 0] = 0.0
        kk = k[..., :, None] * k[..., None, :]
        t = a_ph[sl, None, :] * np.conj(bphase)[None, :, :]  # (nq, ng, N)
        if gradient:
            with np.errstate(divide="ignore", invalid="ignore"):
                fp = -f * (1.0 + 1.0 / x)  # df/dx
            fp[gamma[sl], 0] = 0.0
            # d(k_a k_b f)/dk_x, shape (nq, ng, 3[x], 3, 3)
            dk = (eye[None, None, :, :, None] * k[:, :, None, None, :]
                  + k[:, :, None, :, None] * eye[None, None, :, None, :]) * f[..., None, None, None]
            dk += kk[:, :, None] * (2.0 * ek * fp[..., None])[..., None, None]
            terms = [(dk[:, :, xx] * pref).reshape(nq, n_g, 9) for xx in range(3)]
        else:
            terms = [(kk * (pref * f)[..., None, None]).reshape(nq, n_g, 9)]
        for xx, term in enumerate(terms):
            y = (t[:, :, :, None] * term[:, :, None, :]).transpose(0, 2, 3, 1)
            rec = np.matmul(y.reshape(nq, n * 9, n_g), np.conj(t))
            out[sl, xx] = rec.reshape(nq, n, 3, 3, n).transpose(0, 1, 4, 2, 3)
        if gradient:
            # the phases t_i conj(t_j) carry exp(-i k·(τ_i − τ_j)) besides the G part
            val = np.matmul(
                (t[:, :, :, None] * (kk * (pref * f)[..., None, None]).reshape(nq, n_g, 1, 9)
                 ).transpose(0, 2, 3, 1).reshape(nq, n * 9, n_g), np.conj(t))
            val = val.reshape(nq, n, 3, 3, n).transpose(0, 1, 4, 2, 3)
            dtau = tau_cart[None, :, :] - tau_cart[:, None, :]  # τ_j − τ_i, (N, N, 3)
            out[sl] += (1j * dtau.transpose(2, 0, 1)[None, :, :, :, None, None]
                        * val[:, None])
    out[:, :, pi_, pj_] += real

    # Born charges: Z'_i M Z'_jᵀ on the upper pairs, Hermitian completion below.
    zb = np.asarray(born_module, dtype=float)
    upper = np.einsum("iac,qxijcd,jbd->qxijab", zb, out, zb)
    full = np.zeros_like(upper)
    full[:, :, pi_, pj_] = upper[:, :, pi_, pj_]
    low = pi_ != pj_
    full[:, :, pj_[low], pi_[low]] = np.conj(
        upper[:, :, pi_[low], pj_[low]].transpose(0, 1, 2, 4, 3))
    if subtract_q0:
        diag = np.arange(n)
        full[:, 0, diag, diag] -= np.asarray(data["dipole_q0"])[None]
    full = full.transpose(0, 1, 2, 4, 3, 5).reshape(n_q, n_x, 3 * n, 3 * n)
    return full if gradient else full[:, 0]


def gamma_direction_correction(
    direction: ArrayLike,
    crystal: Crystal,
    born_module: NDArray[np.float64],
    dielectric: ArrayLike,
) -> NDArray[np.float64]:
    """The non-analytic term at Γ approached along a direction.

    Parameters
    ----------
    direction : array_like, shape (3,)
        Fractional reciprocal coordinates (only the orientation matters).
    crystal : Crystal
        The primitive crystal.
    born_module : ndarray, shape (N, 3, 3)
        √f·Zᵢᵀ.
    dielectric : array_like, shape (3, 3)
        ε∞.

    Returns
    -------
    ndarray, shape (3N, 3N)
        (4π/V)·f·(Zᵢᵀd)(Zⱼᵀd)ᵀ/(d·ε·d) in eV/Å², d Cartesian.
    """
    d = np.asarray(direction, dtype=float) @ crystal.reciprocal
    v = np.asarray(born_module) @ d  # (N, 3)
    denom = float(d @ np.asarray(dielectric, dtype=float) @ d)
    n = crystal.n_atoms
    return 4.0 * math.pi / (crystal.volume * denom) * np.outer(v.reshape(3 * n), v.reshape(3 * n))
