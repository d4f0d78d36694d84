"""The crystal: lattice, atoms, masses."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .lattice import reciprocal_basis

__all__ = ["Crystal"]


@dataclass(frozen=True, eq=False)
class Crystal:
    """A periodic crystal.

    Parameters
    ----------
    cell : array_like, shape (3, 3)
        Lattice vectors as rows, in Å.
    positions : array_like, shape (N, 3)
        Atom positions in fractional coordinates of ``cell``.
    masses : array_like, shape (N,)
        Atomic masses in amu.
    symbols : sequence of str, length N
        Chemical symbols (labels only, never used for physics).

    Attributes
    ----------
    n_atoms : int
        N, the number of atoms (a Python int).
    atom_r : numpy.ndarray, float64, shape (N, 3), C-contiguous
        The fractional positions, as the extension module reads them.
    volume : float
        Cell volume in Å³ (positive).
    reciprocal : numpy.ndarray, shape (3, 3)
        Reciprocal lattice vectors as rows, in 1/Å, including 2π:
        ``2π·inv(cell)ᵀ``.

    Raises
    ------
    ValueError
        If shapes disagree, values are not finite, masses are not positive
        or the cell is singular.
    """

    cell: NDArray[np.float64]
    positions: NDArray[np.float64]
    masses: NDArray[np.float64]
    symbols: tuple[str, ...] = field(default=())

    def __init__(
        self,
        cell: ArrayLike,
        positions: ArrayLike,
        masses: ArrayLike,
        symbols: Sequence[str] | None = None,
    ) -> None:
        cell_a = _as_float_array(cell, "cell", (3, 3))
        pos = _as_float_array(positions, "positions", (-1, 3))
        n = pos.shape[0]
        mass = _as_float_array(masses, "masses", (n,))
        if np.any(mass <= 0.0):
            raise ValueError("masses must be positive")
        if symbols is None:
            syms: tuple[str, ...] = tuple(f"X{i + 1}" for i in range(n))
        else:
            syms = tuple(str(s) for s in symbols)
            if len(syms) != n:
                raise ValueError(f"got {len(syms)} symbols for {n} atoms")
        volume = abs(float(np.linalg.det(cell_a)))
        scale = float(np.prod(np.linalg.norm(cell_a, axis=1)))
        if not volume > 1e-10 * scale or scale == 0.0:
            raise ValueError("cell vectors are linearly dependent")
        object.__setattr__(self, "cell", cell_a)
        object.__setattr__(self, "positions", pos)
        object.__setattr__(self, "masses", mass)
        object.__setattr__(self, "symbols", syms)

    @property
    def n_atoms(self) -> int:
        """Number of atoms N (a Python int)."""
        return int(self.positions.shape[0])

    @property
    def atom_r(self) -> NDArray[np.float64]:
        """Fractional positions, float64 (N, 3), C-contiguous."""
        return self.positions

    @property
    def volume(self) -> float:
        """Cell volume in Å³ (positive)."""
        return abs(float(np.linalg.det(self.cell)))

    @property
    def reciprocal(self) -> NDArray[np.float64]:
        """Reciprocal lattice vectors as rows, 1/Å, with 2π: ``2π·inv(cell)ᵀ``."""
        return np.ascontiguousarray(2.0 * np.pi * reciprocal_basis(self.cell))

    @property
    def species_numbers(self) -> NDArray[np.int64]:
        """One integer per atom, 1, 2, ... in order of first appearance: atoms are of
        one species when their symbol and mass agree (for spglib and seekpath)."""
        kinds: dict[tuple[str, float], int] = {}
        return np.array([kinds.setdefault((s, float(m)), len(kinds) + 1)
                         for s, m in zip(self.symbols, self.masses)], dtype=np.int64)

    @property
    def cartesian_positions(self) -> NDArray[np.float64]:
        """Atom positions in Cartesian Å, shape (N, 3)."""
        return self.positions @ self.cell

    def __repr__(self) -> str:
        formula = " ".join(self.symbols)
        return f"Crystal(n_atoms={self.n_atoms}, symbols=[{formula}], volume={self.volume:.4f} Å³)"


def _as_float_array(value: ArrayLike, name: str, shape: tuple[int, ...]) -> NDArray[np.float64]:
    """Convert to a fresh, read-only, C-contiguous float64 array of the given shape.

    A -1 in ``shape`` accepts any length along that axis.
    """
    try:
        arr = np.array(value, dtype=np.float64, order="C", copy=True)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"{name} must be numeric: {exc}") from None
    if arr.ndim != len(shape) or any(s not in (-1, a) for s, a in zip(shape, arr.shape)):
        want = "(" + ", ".join("n" if s == -1 else str(s) for s in shape) + ")"
        raise ValueError(f"{name} must have shape {want}, got {arr.shape}")
    if not np.all(np.isfinite(arr)):
        raise ValueError(f"{name} contains non-finite values")
    arr.flags.writeable = False
    return arr
