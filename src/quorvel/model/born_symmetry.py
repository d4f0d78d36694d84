"""Born charges against the crystal's symmetry.

Every operation {R|t} of the space group takes atom j to an atom σ(j) and with
it the charge tensor: Z_σ(j) = R Z_j Rᵀ, R the Cartesian rotation (Z is
Z[field][displacement], both indices turn with the crystal). The symmetrised
charges are the average over the group,

    Z_sym[σ(j)] = (1/|G|) Σ_{ops} R Z_j Rᵀ,

which is also the average of each atom's tensor over its site-symmetry
operations once the equivalent atoms agree. Charges that differ from it break
the crystal's symmetry (e.g. an antisymmetric part a site forbids): the
dipole correction then has less symmetry than the force constants, and
frequencies that should be degenerate split.

:func:`check_born_symmetry` warns (:class:`BornSymmetryWarning`) naming the
worst atom and max |Z − Z_sym| when it exceeds ``BORN_SYMMETRY_TOLERANCE`` of
max |Z|; :func:`symmetrize_born` returns Z_sym. phonopy symmetrises the Born
charges this way (and the dielectric tensor over the point group) whenever it
builds a dynamical matrix with symmetry on, silently unless a component
changes by more than 0.1 e: so it and quorvel differ on such charges unless
they are symmetrised (``ForceConstants(..., symmetrize_born=True)``).
"""

from __future__ import annotations

import warnings

import numpy as np
from numpy.typing import NDArray

from ..core.crystal import Crystal

__all__ = ["BORN_SYMMETRY_TOLERANCE", "BornSymmetryWarning", "born_symmetry_error",
           "check_born_symmetry", "symmetrize_born"]

#: Largest max |Z − Z_sym| accepted without a warning, relative to max |Z|.
#: Charges from a DFPT code are symmetric to its convergence, about 1e-5..1e-4
#: relative, and files print 4 to 6 decimals; 1e-3 clears both, while a broken
#: part this size already moves polar frequencies by ~1e-3 of the LO–TO split.
BORN_SYMMETRY_TOLERANCE = 1e-3

#: Distance tolerance (Å) of the symmetry search, spglib's symprec, as phonopy's default.
SYMPREC = 1e-5


class BornSymmetryWarning(UserWarning):
    """Born charges that break the site symmetry of the crystal."""


def _operations(crystal: Crystal, symprec: float) -> tuple[NDArray, NDArray]:
    """Cartesian rotations (n_ops, 3, 3) and atom maps σ (n_ops, N) of the space group."""
    import spglib

    cell = np.asarray(crystal.cell, dtype=float)
    pos = np.asarray(crystal.positions, dtype=float)
    numbers = np.asarray(crystal.species_numbers).tolist()
    with warnings.catch_warnings():
        # spglib 2.5+ warns about its error-handling mode on every call
        warnings.simplefilter("ignore", DeprecationWarning)
        found = spglib.get_symmetry((cell, pos, numbers), symprec=symprec)
    if found is None:  # pragma: no cover - spglib finds at least the identity
        return np.eye(3)[None], np.arange(len(pos))[None]
    rot = np.asarray(found["rotations"], dtype=float)
    trans = np.asarray(found["translations"], dtype=float)
    # Cartesian column vectors x = Lᵀ f (L: lattice vectors as rows): R_c = Lᵀ R (Lᵀ)⁻¹.
    cart = cell.T @ rot @ np.linalg.inv(cell.T)
    moved = np.einsum("oab,jb->oja", rot, pos) + trans[:, None, :]  # (ops, j, 3)
    diff = moved[:, :, None, :] - pos[None, None, :, :]
    diff -= np.rint(diff)
    dist = np.linalg.norm(diff @ cell, axis=-1)  # (ops, j, k) in Å
    perm = np.argmin(dist, axis=2)
    return cart, perm


def symmetrize_born(crystal: Crystal, born: NDArray[np.float64],
                    symprec: float = SYMPREC) -> NDArray[np.float64]:
    """The Born charges averaged over the space group: Z_sym above, shape (N, 3, 3)."""
    z = np.asarray(born, dtype=float)
    cart, perm = _operations(crystal, symprec)
    out = np.zeros_like(z)
    for r, sigma in zip(cart, perm, strict=True):
        np.add.at(out, sigma, r @ z @ r.T)
    return out / len(cart)


def born_symmetry_error(crystal: Crystal, born: NDArray[np.float64],
                        symprec: float = SYMPREC) -> NDArray[np.float64]:
    """max |Z − Z_sym| of each atom (N,), in e."""
    z = np.asarray(born, dtype=float)
    return np.abs(z - symmetrize_born(crystal, z, symprec)).max(axis=(1, 2))


def check_born_symmetry(crystal: Crystal, born: NDArray[np.float64],
                        tolerance: float = BORN_SYMMETRY_TOLERANCE,
                        symprec: float = SYMPREC, stacklevel: int = 2) -> float:
    """Warn if the charges break the crystal's symmetry; return max |Z − Z_sym| (e)."""
    z = np.asarray(born, dtype=float)
    error = born_symmetry_error(crystal, z, symprec)
    scale = float(np.abs(z).max()) if z.size else 0.0
    worst = int(np.argmax(error)) if error.size else 0
    if error.size and error[worst] > tolerance * max(scale, 1e-300):
        symbols = list(crystal.symbols)
        broken = ", ".join(f"{j + 1} ({symbols[j]}) {error[j]:.3g}"
                           for j in np.flatnonzero(error > tolerance * scale))
        warnings.warn(
            f"the Born charges break the crystal's symmetry: max |Z - Z_sym| = "
            f"{error[worst]:.3g} e at atom {worst + 1} ({symbols[worst]}), "
            f"{error[worst] / scale:.2g} of max |Z| (tolerance {tolerance:g}); atoms: "
            f"{broken}. phonopy averages them over the space group before use; "
            "symmetrize_born=True (--symmetrize-born) does the same here",
            BornSymmetryWarning, stacklevel=stacklevel)
    return float(error.max()) if error.size else 0.0
