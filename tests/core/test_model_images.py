"""Supercell images (Wigner–Seitz rule) and building models from arrays."""

from __future__ import annotations

import itertools

import numpy as np
import pytest

import quorvel
from quorvel.core.images import cell_keys, commensurate_qpoints, find_images, supercell_cells

# A triclinic three-atom cell and a skewed supercell of it.
CELL = np.array([[3.1, 0.0, 0.0], [0.7, 2.9, 0.0], [-0.4, 0.5, 3.4]])
TAU = np.array([[0.0, 0.0, 0.0], [0.31, 0.62, 0.17], [0.77, 0.12, 0.55]])
SKEW = np.array([[2, 1, 0], [0, 2, 1], [1, 0, 2]])  # det 9


def _brute_force(cell, tau, origins, m, width=4):
    """Shortest (R_c + L + τ_j − τ_i) over a wide window of supercell vectors L = n @ m."""
    win = np.array(list(itertools.product(range(-width, width + 1), repeat=3))) @ m
    out = {}
    for c, r in enumerate(origins):
        for i, j in itertools.product(range(len(tau)), repeat=2):
            vec = (r + win + tau[j] - tau[i]) @ cell
            length = np.linalg.norm(vec, axis=1)
            best = length.min()
            out[c, i, j] = {tuple(x) for x in win[length <= best * (1 + 1e-5) + 1e-12]}
    return out


@pytest.mark.parametrize("cell,tau,m", [
    (CELL, TAU, SKEW),
    (CELL, TAU, np.diag([2, 3, 1])),
    # fcc with its conventional 2x2x2 supercell: many ties on the supercell faces
    (2.845 * (np.ones((3, 3)) - np.eye(3)), np.array([[0, 0, 0], [0.5, 0.5, 0.5]]),
     np.array([[-2, 2, 2], [2, -2, 2], [2, 2, -2]])),
])
def test_images_are_all_nearest_translations(cell, tau, m):
    origins = supercell_cells(m, cell)
    assert len(origins) == abs(round(np.linalg.det(m)))
    assert np.all(origins[0] == 0)
    img = find_images(cell, tau, origins, m)
    expect = _brute_force(cell, tau, origins, m)
    for (c, i, j), want in expect.items():
        k = img.n_images[c, i, j]
        got = {tuple(x) for x in img.image_origins[img.image_index[c, i, j, :k]]}
        assert got == want, (c, i, j)
        vec = (origins[c] + img.image_origins[img.image_index[c, i, j, :k]]) @ cell
        np.testing.assert_allclose(img.image_vecs_cart[c, i, j, :k], vec, rtol=0, atol=1e-12)
        assert np.all(img.image_vecs_cart[c, i, j, k:] == 0)
    for arr in (img.n_images, img.image_index, img.image_origins):
        assert arr.dtype == np.int32 and arr.flags.c_contiguous
    # every image vector is a supercell translation
    coef = img.image_origins @ np.linalg.inv(m)
    np.testing.assert_allclose(coef, np.rint(coef), rtol=0, atol=1e-12)


def test_commensurate_qpoints_of_a_skewed_supercell():
    q = commensurate_qpoints(SKEW)
    assert q.shape == (9, 3) and np.all(q[0] == 0)
    mq = q @ SKEW.T
    np.testing.assert_allclose(mq, np.rint(mq), rtol=0, atol=1e-12)
    assert len({tuple(np.rint(x * 9).astype(int) % 9) for x in q}) == 9


@pytest.fixture(scope="module")
def skewed_model():
    rng = np.random.default_rng(7)
    crystal = quorvel.Crystal(CELL, TAU, [12.0, 16.0, 28.1], ["C", "O", "Si"])
    origins = supercell_cells(SKEW, CELL)
    n3 = 9
    fc = rng.normal(size=(len(origins), n3, n3))
    # Φ_ji(−R) = Φ_ij(R)ᵀ, so that the dynamical matrix is Hermitian.
    keys = cell_keys(origins, SKEW)
    neg = np.array([np.flatnonzero(keys == k)[0] for k in cell_keys(-origins, SKEW)])
    fc = 0.5 * (fc + fc[neg].transpose(0, 2, 1))
    fc[0] += 30 * np.eye(n3)
    return quorvel.ForceConstants(crystal=crystal, supercell_matrix=SKEW, fc_mats=fc,
                                  cell_origins=origins)


def test_skewed_supercell_interpolation_is_exact_at_its_qpoints(skewed_model):
    pytest.importorskip("quorvel._quorvel")
    m = skewed_model
    qk = m.commensurate_qpoints() + np.array([0, 1, -1])
    got = m.phonons(qk, eigenvectors=False).frequencies
    ph = np.exp(-2j * np.pi * qk @ m.cell_origins.T)
    d = np.einsum("qc,cxy->qxy", ph, m.fc_mats) * m.mass_weights
    lam = np.linalg.eigvalsh(0.5 * (d + np.conj(d.transpose(0, 2, 1))))
    f = np.sign(lam) * np.sqrt(np.abs(lam)) * quorvel.units.THZ_PER_SQRT_EV_ANGSTROM2_AMU
    np.testing.assert_allclose(got, f, rtol=1e-10, atol=1e-9)


def test_velocities_are_derivatives_in_cartesian_k(skewed_model):
    """Central differences of the frequencies along Cartesian k (non-degenerate point)."""
    pytest.importorskip("quorvel._quorvel")
    m = skewed_model
    q = np.array([[0.13, -0.27, 0.21]])
    gv = m.phonons(q, group_velocities=True, eigenvectors=False).group_velocities[0]
    h = 1e-6  # 1/Å, k with 2π
    fd = []
    for x in range(3):
        dq = np.eye(3)[x] * h @ CELL.T / (2 * np.pi)
        fp = m.phonons(q + dq, eigenvectors=False).frequencies[0]
        fm = m.phonons(q - dq, eigenvectors=False).frequencies[0]
        fd.append((fp - fm) / (2 * h))  # THz·Å / (2π) per 1/Å of k
    fd = np.array(fd).T * 2 * np.pi * 100.0  # dω/dk in m/s
    np.testing.assert_allclose(gv, fd, rtol=1e-5, atol=1e-3)


def _args(**change):
    base = quorvel.load(quorvel.example_path("Si"))
    args = dict(crystal=base.crystal, supercell_matrix=base.supercell_matrix,
                fc_mats=base.fc_mats, cell_origins=base.cell_origins)
    args.update(change)
    return args


@pytest.mark.parametrize("change,message", [
    (dict(fc_mats=np.zeros((7, 6, 6))), "fc_mats must have shape"),
    (dict(fc_mats=np.full((8, 6, 6), np.nan)), "non-finite"),
    (dict(cell_origins=np.zeros((8, 3), int)), "one vector per cell"),
    (dict(cell_origins=np.zeros((8, 2), int)), "cell_origins"),
    (dict(supercell_matrix=np.diag([2.0, 2.5, 2.0])), "integer"),
    (dict(born=np.zeros((2, 3, 3))), "go together"),
    (dict(crystal="Si"), "Crystal"),
])
def test_force_constants_argument_checks(change, message):
    with pytest.raises((ValueError, TypeError), match=message):
        quorvel.ForceConstants(**_args(**change))


@pytest.mark.parametrize("args,message", [
    ((np.eye(3), [[0, 0, 0]], [0.0]), "positive"),
    ((np.eye(3), [[0, 0, 0]], [1.0, 2.0]), "masses must have shape"),
    ((np.ones((3, 3)), [[0, 0, 0]], [1.0]), "linearly dependent"),
    ((np.eye(3), [[0, 0, np.inf]], [1.0]), "non-finite"),
    ((np.eye(3), [[0, 0, 0]], [1.0], ["A", "B"]), "symbols"),
])
def test_crystal_argument_checks(args, message):
    with pytest.raises(ValueError, match=message):
        quorvel.Crystal(*args)


def test_crystal_reads_as_the_module_expects():
    c = quorvel.Crystal(CELL.tolist(), TAU.tolist(), [1, 2, 3])
    assert type(c.n_atoms) is int and c.n_atoms == 3
    assert c.atom_r.dtype == np.float64 and c.atom_r.flags.c_contiguous
    np.testing.assert_allclose(c.reciprocal @ CELL.T, 2 * np.pi * np.eye(3), rtol=0, atol=1e-12)
    assert c.volume == pytest.approx(abs(np.linalg.det(CELL)))
