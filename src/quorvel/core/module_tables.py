"""The model's data, built once and read-only: what the extension module reads for one
crystal and its force constants (:class:`ModuleTables`), the Ewald tables of a polar
crystal (:class:`DipoleData`), and the shape the engine asks of a model
(:class:`PhononModel`).

Data only: these import nothing above :mod:`quorvel.core`. The user-facing
:class:`quorvel.ForceConstants` (in :mod:`quorvel.model`) builds them.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass
from types import SimpleNamespace
from typing import Any, Protocol

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .crystal import Crystal
from .dipole import dipole_correction, dipole_init_data, module_born
from .images import find_images
from .phase_tables import phase_tables

__all__ = ["DipoleData", "ModuleTables", "PhononModel", "build_module_tables", "frozen_array"]


class PhononModel(Protocol):
    """What the engine and the properties read from a model (duck-typed: a
    :class:`quorvel.ForceConstants`, or anything with these attributes)."""

    @property
    def crystal(self) -> Crystal: ...

    @property
    def has_dipole(self) -> bool: ...

    @property
    def module_tables(self) -> ModuleTables: ...

    #: Phonons at q-points (:func:`quorvel.engine.phonons.calculate` with the model
    #: first): what the properties call, so that they need not import the engine's caller.
    phonons: Callable[..., Any]


def frozen_array(value: NDArray[Any], dtype: Any = None) -> NDArray[Any]:
    """``value`` made read-only, C-contiguous and of ``dtype``: copied only if it is not
    so already, so only arrays the model owns go in (large force constants are not
    copied twice)."""
    arr = np.ascontiguousarray(value, dtype=dtype)
    arr.flags.writeable = False
    return arr


@dataclass(frozen=True, eq=False, repr=False)
class DipoleData:
    """Born charges, dielectric tensor and the q-independent Ewald tables of a polar crystal.

    Attributes
    ----------
    born : ndarray, shape (N, 3, 3)
        Born effective charges in e, phonopy's index order Z[i][field][displacement].
    dielectric : ndarray, shape (3, 3)
        High-frequency dielectric tensor ε∞.
    nac_factor : float
        f = e²/(4πε₀) in eV·Å.
    ewald_lambda : float
        Ewald parameter λ of the sums, 1/Å.
    tol : float
        Truncation tolerance of the sums.
    born_module : ndarray, shape (N, 3, 3)
        √f·Zᵢᵀ, the layout the extension module reads.
    h_ab, cells, gvecs_cart, gvec_phases, dipole_q0 : ndarray
        The tables of :func:`quorvel.core.dipole.dipole_init_data`.
    """

    born: NDArray[np.float64]
    dielectric: NDArray[np.float64]
    nac_factor: float
    ewald_lambda: float
    tol: float
    born_module: NDArray[np.float64]
    h_ab: NDArray[np.float64]
    cells: NDArray[np.float64]
    gvecs_cart: NDArray[np.float64]
    gvec_phases: NDArray[np.complex128]
    dipole_q0: NDArray[np.complex128]

    @classmethod
    def build(cls, crystal: Crystal, born: ArrayLike, dielectric: ArrayLike, factor: float,
              lam: float | None, tol: float) -> DipoleData:
        """Check the inputs and build the tables (``lam`` None: the balanced default)."""
        n = crystal.n_atoms
        born = np.array(born, dtype=np.float64)
        eps = np.array(dielectric, dtype=np.float64)
        if born.shape != (n, 3, 3) or not np.all(np.isfinite(born)):
            raise ValueError(f"born must be a finite array of shape ({n}, 3, 3)")
        if eps.shape != (3, 3) or not np.all(np.isfinite(eps)):
            raise ValueError("dielectric must be a finite 3x3 array")
        factor = float(factor)
        if not (math.isfinite(factor) and factor > 0):
            raise ValueError("nac_factor must be positive")
        data = dipole_init_data(crystal, born, eps, factor, lam, tol)
        return cls(born=frozen_array(born), dielectric=frozen_array(eps), nac_factor=factor,
                   ewald_lambda=float(data["lambda"]), tol=float(tol),  # type: ignore[arg-type]
                   born_module=frozen_array(module_born(born, factor)),
                   h_ab=frozen_array(data["H_ab"]), cells=frozen_array(data["cells"]),
                   gvecs_cart=frozen_array(data["gvecs_cart"]),
                   gvec_phases=frozen_array(data["gvec_phases"]),
                   dipole_q0=frozen_array(data["dipole_q0"]))

    def module_dict(self) -> dict[str, object]:
        """The tables as the extension module reads them (``_dipole_init_data``): a new
        dict of the same read-only arrays on each call."""
        return {"lambda": self.ewald_lambda, "H_ab": self.h_ab, "cells": self.cells,
                "gvec_phases": self.gvec_phases, "gvecs_cart": self.gvecs_cart,
                "dipole_q0": self.dipole_q0}

    def correction(self, crystal: Crystal, qpts: ArrayLike) -> NDArray[np.complex128]:
        """The dipole–dipole correction at q-points (NumPy), eV/Å², cell-origin gauge."""
        return dipole_correction(qpts, crystal, self.born_module, self.dielectric,
                                 self.module_dict())


@dataclass(frozen=True, eq=False, repr=False)
class ModuleTables:
    """Everything the extension module reads for one model, built once and read-only.

    Attributes
    ----------
    crystal : Crystal
    cell_origins : ndarray, int32, shape (n_cells, 3)
    n_sc_images : ndarray, int32, shape (n_cells, N, N)
        Number of Wigner–Seitz images of each cell and atom pair.
    sc_image_i : ndarray, int32, shape (n_cells, N, N, max_images)
        Rows of ``image_origins`` of those images.
    image_origins : ndarray, int32, shape (n_images, 3)
        Supercell lattice vectors (primitive units) used by the images.
    image_vecs_cart : ndarray, float64, shape (n_cells, N, N, max_images, 3)
        Cartesian (cell_origins[c] + image_origins[m]) @ cell in Å.
    mass_weights : ndarray, float64, shape (3N, 3N)
        1/√(m_i m_j) in 1/amu.
    fc_per_image : ndarray, float64, shape (n_cells, 3N, 3N)
        The force constants divided by the number of images of each pair.
    short_range_fc_per_image : ndarray or None
        The same for the short-range force constants of a polar crystal.
    dipole : DipoleData or None
    phase_index : ndarray, int32, shape of ``sc_image_i``
        Row of ``phase_lattice`` of each image entry (-1 where never read).
    phase_lattice : ndarray, float64, shape (n_lattice, 3)
        The distinct lattice vectors cell origin + image origin: the module forms
        one phase per row instead of finding them on every call.
    """

    crystal: Crystal
    cell_origins: NDArray[np.int32]
    n_sc_images: NDArray[np.int32]
    sc_image_i: NDArray[np.int32]
    image_origins: NDArray[np.int32]
    image_vecs_cart: NDArray[np.float64]
    mass_weights: NDArray[np.float64]
    fc_per_image: NDArray[np.float64]
    short_range_fc_per_image: NDArray[np.float64] | None
    dipole: DipoleData | None
    phase_index: NDArray[np.int32] | None = None
    phase_lattice: NDArray[np.float64] | None = None

    def fc(self, use_dipole: bool) -> NDArray[np.float64]:
        """The force constants the module interpolates: short-range ones with the dipole
        correction, else the plain ones (per image)."""
        if use_dipole:
            if self.short_range_fc_per_image is None:
                raise ValueError("this model has no Born charges")
            return self.short_range_fc_per_image
        return self.fc_per_image

    def view(self, **per_call: object) -> SimpleNamespace:
        """The module's force-constants object: the attribute names it reads, plus
        ``per_call`` ones, set as given: the module's optional ``_eigen_solver``,
        ``_dipole_kernel`` (``"blocked"``, the default, or ``"per_qpoint"``),
        ``_gauge_positions`` and ``_gauge_turns`` (docs/extension.md).

        A fresh object each time, so that concurrent calls may differ in those.
        """
        view = SimpleNamespace(crystal=self.crystal, _n_sc_images=self.n_sc_images,
                               _sc_image_i=self.sc_image_i, cell_origins=self.cell_origins)
        if self.dipole is not None:
            view._dipole_init_data = self.dipole.module_dict()
            view._born = self.dipole.born_module
            view._dielectric = self.dipole.dielectric
        if self.phase_index is not None:
            view._phase_index = self.phase_index
            view._phase_lattice = self.phase_lattice
        for name, value in per_call.items():
            setattr(view, name, value)
        return view


def build_module_tables(crystal: Crystal, supercell_matrix: NDArray[np.int64],
                        fc_mats: NDArray[np.float64], cell_origins: NDArray[np.int32],
                        short_range_fc_mats: NDArray[np.float64] | None,
                        dipole: DipoleData | None) -> ModuleTables:
    """The one place where the module's per-model inputs are built."""
    n = crystal.n_atoms
    img = find_images(crystal.cell, crystal.positions, cell_origins, supercell_matrix)
    counts = img.n_images.astype(float)[:, :, None, :, None]

    def per_image(fc: NDArray[np.float64]) -> NDArray[np.float64]:
        return frozen_array((fc.reshape(len(fc), n, 3, n, 3) / counts).reshape(fc.shape))

    masses = np.repeat(crystal.masses, 3)
    index, lattice = phase_tables(img.n_images, img.image_index, cell_origins, img.image_origins)
    return ModuleTables(
        crystal=crystal,
        cell_origins=cell_origins,
        n_sc_images=frozen_array(img.n_images, np.int32),
        sc_image_i=frozen_array(img.image_index, np.int32),
        image_origins=frozen_array(img.image_origins, np.int32),
        image_vecs_cart=frozen_array(img.image_vecs_cart, np.float64),
        mass_weights=frozen_array(1.0 / np.sqrt(np.outer(masses, masses))),
        fc_per_image=per_image(fc_mats),
        short_range_fc_per_image=None if short_range_fc_mats is None
        else per_image(short_range_fc_mats),
        dipole=dipole,
        phase_index=frozen_array(index, np.int32),
        phase_lattice=frozen_array(lattice, np.float64),
    )
