"""A rutile-type oxide (TiO2, P4_2/mnm, 6 atoms) with Born charges: central springs in
a 3 x 3 x 3 supercell, as the in-memory phonopy object ``ForceConstants.from_phonopy``
reads (duck-typed), for tests of polar crystals of low site symmetry.

The Born charges and ε∞ have the form the sites' symmetry allows (Ti on mmm,
O on m.mm; off-diagonal xy elements that change sign under the 4₂ screw axis)
and sum to zero; magnitudes are those of rutile TiO2. ``make_displacement_reference.py``
feeds the same arrays to phonopy. ``quartz_phonopy_like`` builds the same kind
of spring model for α-quartz (P3₁21, O on general positions) with the Born
charges of ``data_phonopy_files/quartz_born.npz``.
"""

from __future__ import annotations

import itertools
from types import SimpleNamespace

import numpy as np

A, C, U = 4.594, 2.959, 0.3048
CELL = np.diag([A, A, C])
FRAC = np.array([[0, 0, 0], [0.5, 0.5, 0.5], [U, U, 0], [1 - U, 1 - U, 0],
                 [0.5 + U, 0.5 - U, 0.5], [0.5 - U, 0.5 + U, 0.5]])
SYMBOLS = ["Ti", "Ti", "O", "O", "O", "O"]
MASSES = np.array([47.867, 47.867, 15.999, 15.999, 15.999, 15.999])
REPS = 3
CUTOFF = 3.7  # Å: Ti-O, O-O, Ti-Ti neighbours up to the second Ti-Ti shell


def born_charges() -> np.ndarray:
    def z(xx: float, xy: float, zz: float) -> np.ndarray:
        return np.array([[xx, xy, 0.0], [xy, xx, 0.0], [0.0, 0.0, zz]])

    ti, o = (6.3, 1.0, 7.5), (-3.15, -1.6, -3.75)
    return np.array([z(*ti), z(ti[0], -ti[1], ti[2]), z(*o), z(*o),
                     z(o[0], -o[1], o[2]), z(o[0], -o[1], o[2])])


DIELECTRIC = np.diag([6.3, 6.3, 8.4])


def spring(d: float) -> float:
    """Spring constant (eV/Å²) of a pair at distance d (Å)."""
    return 12.0 * np.exp(-2.0 * (d - 1.9))


def spring_force_constants(lattice: np.ndarray, frac: np.ndarray,
                           cutoff: float = CUTOFF) -> np.ndarray:
    """Full supercell force constants (n, n, 3, 3) of central springs within ``cutoff``
    (any atom order): Φ_ij = −k r̂r̂ᵀ, Φ_ii = −Σ_j Φ_ij."""
    n = len(frac)
    fc = np.zeros((n, n, 3, 3))
    diff = frac[None, :, :] - frac[:, None, :]
    diff -= np.rint(diff)
    for shift in itertools.product((-1, 0, 1), repeat=3):
        r = (diff + np.array(shift)) @ lattice
        d = np.linalg.norm(r, axis=2)
        i, j = np.nonzero((d > 1e-8) & (d <= cutoff))
        rhat = r[i, j] / d[i, j, None]
        k = spring(d[i, j])
        np.add.at(fc, (i, j), -k[:, None, None] * rhat[:, :, None] * rhat[:, None, :])
    idx = np.arange(n)
    fc[idx, idx] = -fc.sum(axis=1)
    return fc


def supercell_of(cell: np.ndarray, frac: np.ndarray, masses: np.ndarray, symbols: list[str],
                 reps: int = REPS) -> tuple[np.ndarray, np.ndarray, np.ndarray, list[str]]:
    """A reps x reps x reps supercell: lattice (rows), fractional positions, masses,
    symbols; cell by cell, the atoms of each in the primitive order."""
    origins = np.array(list(itertools.product(range(reps), repeat=3)), dtype=float)
    sc_frac = ((origins[:, None, :] + frac[None, :, :]) / reps).reshape(-1, 3)
    return cell * reps, sc_frac, np.tile(masses, len(origins)), list(symbols) * len(origins)


def spring_phonopy_like(cell: np.ndarray, frac: np.ndarray, masses: np.ndarray,
                        symbols: list[str], cutoff: float, nac_params: dict | None
                        ) -> SimpleNamespace:
    """What ``quorvel.ForceConstants.from_phonopy`` reads, for central springs within
    ``cutoff`` in a 3 x 3 x 3 supercell."""
    lattice, sc_frac, sc_masses, sc_symbols = supercell_of(cell, frac, masses, symbols)
    prim = SimpleNamespace(cell=cell, scaled_positions=frac, masses=masses, symbols=symbols,
                           p2s_map=np.arange(len(frac)))
    sc = SimpleNamespace(cell=lattice, scaled_positions=sc_frac, masses=sc_masses,
                         symbols=sc_symbols)
    return SimpleNamespace(primitive=prim, supercell=sc,
                           force_constants=spring_force_constants(lattice, sc_frac, cutoff),
                           nac_params=nac_params)


def phonopy_like() -> SimpleNamespace:
    """What ``quorvel.ForceConstants.from_phonopy`` reads, for the rutile model."""
    return spring_phonopy_like(CELL, FRAC, MASSES, SYMBOLS, CUTOFF,
                               {"born": born_charges(), "dielectric": DIELECTRIC,
                                "factor": 14.399645})


def quartz_phonopy_like(data: dict) -> SimpleNamespace:
    """α-quartz (P3₁21, 9 atoms; O on general positions) with central springs up to
    3.3 Å and the Born charges of ``data`` (tests/data_phonopy_files/quartz_born.npz)."""
    masses = np.array([28.0855 if s == "Si" else 15.999 for s in data["symbols"]])
    # The positions rebuilt from the Wyckoff parameters (the file's are rounded to
    # 8 decimals, which breaks the symmetry of the springs at 1e-10)
    u, (x, y, z) = 0.4697, (0.4135, 0.2669, 0.1191)
    frac = np.array([[u, 0, 1 / 3], [0, u, 2 / 3], [1 - u, 1 - u, 0], [x, y, z],
                     [1 - y, x - y, z + 1 / 3], [1 - x + y, 1 - x, z + 2 / 3], [y, x, 1 - z],
                     [x - y, 1 - y, 2 / 3 - z], [1 - x, 1 - x + y, 1 / 3 - z]])
    assert np.abs(frac - data["positions"]).max() < 1e-7
    return spring_phonopy_like(np.asarray(data["cell"]), frac, masses,
                               [str(s) for s in data["symbols"]], 3.3,
                               {"born": data["born"], "dielectric": data["dielectric"]})
