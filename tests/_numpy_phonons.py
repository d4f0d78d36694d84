"""A plain NumPy stand-in for the extension module's calculate_phonons.

Written from the module's documented formulas (interpolation over supercell
images, dipole correction, mass weighting, Hermitian eigen-solver, mode
gradients with degenerate sets in the lifted basis), so the package's argument
preparation and conversions can be checked against phonopy's results
independently of the compiled kernels.
"""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np
from kernel_reference import lifted_gradients

from quorvel.core.dipole import (
    dipole_correction,
    dipole_correction_gradient,
    gamma_direction_correction,
)


def dynamical_matrix(model, qpts, fc_mats, use_dipole=False, directions=None, grads=False):
    """Mass-weighted matrices in the cell-origin gauge, and optionally dD/dk."""
    q = np.atleast_2d(np.asarray(qpts, dtype=float))
    n = model.crystal.n_atoms
    counts = model._n_sc_images
    idx = model._sc_image_i
    origins = model.cell_origins.astype(float)
    imgs = model.image_origins.astype(float)
    d = np.zeros((len(q), 3 * n, 3 * n), dtype=complex)
    g = np.zeros((len(q), 3, 3 * n, 3 * n), dtype=complex)
    blocks = fc_mats.reshape(len(fc_mats), n, 3, n, 3)
    for c in range(len(fc_mats)):
        for i in range(n):
            for j in range(n):
                r = origins[c] + imgs[idx[c, i, j, : counts[c, i, j]]]
                ph = np.exp(-2j * np.pi * q @ r.T)  # (nq, n_img)
                d[:, 3 * i : 3 * i + 3, 3 * j : 3 * j + 3] += (
                    ph.sum(1)[:, None, None] * blocks[c, i, :, j, :]
                )
                if grads:
                    v = model.image_vecs_cart[c, i, j, : counts[c, i, j]]
                    # derivative of exp(-i k·R) with respect to Cartesian k
                    dg = np.einsum("qk,kx->qx", -1j * ph, v)
                    g[:, :, 3 * i : 3 * i + 3, 3 * j : 3 * j + 3] += (
                        dg[:, :, None, None] * blocks[c, i, :, j, :]
                    )
    if use_dipole:
        d += dipole_correction(
            q, model.crystal, model._born, model._dielectric, model._dipole_init_data
        )
        if grads:
            g += dipole_correction_gradient(
                q, model.crystal, model._born, model._dielectric, model._dipole_init_data
            )
    if directions is not None:
        for k, dirn in directions.items():
            d[k] += gamma_direction_correction(dirn, model.crystal, model._born, model._dielectric)
    w = model.mass_weights
    return d * w, g * w


def phonons(model, qpts, use_dipole=False, directions=None, grads=False):
    """Raw frequencies √(eV/Å²/amu), eigenvector rows (as the module stores them), dν/dk."""
    d, g = dynamical_matrix(
        model,
        qpts,
        model.module_tables.fc(use_dipole),
        use_dipole,
        directions,
        grads,
    )
    d = 0.5 * (d + np.conj(d.transpose(0, 2, 1)))
    evals, vecs = np.linalg.eigh(d)
    freqs = np.sign(evals) * np.sqrt(np.abs(evals))
    rows = np.conj(vecs.transpose(0, 2, 1))  # row m = conj of eigenvector m
    out = [freqs, rows]
    if grads:
        dw = np.einsum("qam,qxab,qbm->qmx", np.conj(vecs), g, vecs).real
        out.append(dw / (2 * freqs[:, :, None]))
    return out


def calculate_phonons(
    fc_obj,
    cell_vectors,
    recip_vectors,
    qpts,
    split_indices,
    split_dirs,
    fc_mats,
    image_origins,
    dyn_mat_offset,
    mass_weights,
    use_dipole,
    use_splitting,
    freqs_out,
    evecs_out,
    grads_out,
    image_vecs_cart,
    n_threads,
):
    """Same arguments and outputs as the extension module's function (NumPy, slow)."""
    n_q = len(qpts)
    if n_q == 0:
        return None
    directions = None
    if use_splitting:
        gam = np.flatnonzero(np.abs(qpts - np.rint(qpts)).sum(1) < 1e-15)
        directions = {}
        for k in gam:
            hit = np.flatnonzero(split_indices == k)
            if len(hit) == 0:
                raise ValueError("Γ-equivalent q-point without a direction")
            dirn = split_dirs[hit[0]]
            if np.abs(dirn - np.rint(dirn)).sum() >= 1e-15:
                directions[int(k)] = dirn
    want_grads = grads_out.shape[0] > 0
    model = SimpleNamespace(**vars(fc_obj), image_origins=image_origins,
                            image_vecs_cart=image_vecs_cart, mass_weights=mass_weights)
    d, g = dynamical_matrix(model, qpts, fc_mats, bool(use_dipole), directions, want_grads)
    if dyn_mat_offset.shape[0] > 0:
        d = d + dyn_mat_offset * mass_weights
    evals, vecs = np.linalg.eigh(0.5 * (d + np.conj(d.transpose(0, 2, 1))))
    freqs_out[...] = np.sign(evals) * np.sqrt(np.abs(evals))
    rows = np.conj(vecs.transpose(0, 2, 1))
    if evecs_out.shape[0] > 0:
        evecs_out[...] = rows
        tau = getattr(fc_obj, "_gauge_positions", None)
        if tau is not None:  # atom j's components times exp(-2πi q·τ_j)
            turns = qpts @ tau.T
            extra = getattr(fc_obj, "_gauge_turns", None)
            if extra is not None:  # plus the caller's turns, per q-point and atom
                turns = turns + extra
            phase = np.repeat(np.exp(-2j * np.pi * turns), 3, axis=1)
            evecs_out *= phase[:, None, :]
    if want_grads:
        # Rows e_m = conj(eigenvectors) against the gradient of the conjugated matrix,
        # degenerate sets in the module's lifted basis.
        for k in range(n_q):
            grads_out[k] += lifted_gradients(freqs_out[k], vecs[k], np.conj(g[k]))
    return None
