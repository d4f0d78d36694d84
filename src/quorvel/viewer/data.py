"""What the phonon page shows, computed from a model: the band path with its
frequencies, group velocities, element weights and displacement patterns, and
the total and per-element density of states on a mesh.

The displacement pattern of mode m at q on atom j is the eigenvector with the
mass weighting removed, w_j = e_j / √m_j (phonopy's convention of
:class:`quorvel.PhononModes`); the atom j of the cell at integer vector n then
moves along Re[w_j · exp(2πi q·(n + τ_j)) · exp(−iφ)] as the phase φ runs
(the page applies the phase factor for each cell it draws).
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from ..core.defaults import DOS_BINS, DOS_WIDTH_THZ
from ..core.memory import EIGENVECTOR_CHUNK
from ..core.module_tables import PhononModel
from ..properties import dos, projected
from ..sampling.bandpath import BandPath


@dataclass(frozen=True)
class PageData:
    """The arrays of one phonon page (frequencies in ``unit``, velocities in m/s).

    Attributes
    ----------
    band : BandPath
        The sampled path.
    frequencies : ndarray, shape (n_q, 3N)
    velocities : ndarray, shape (n_q, 3N, 3)
    element_weights : ndarray, shape (n_q, 3N, n_elements)
        Share of each mode on each element (sums to 1), averaged over
        degenerate modes.
    patterns : ndarray, complex, shape (n_q, 3N, N, 3)
        e / √m of each mode, its largest component turned real and positive.
    elements : list of str
        The elements, in order of first appearance.
    dos_frequency, dos_total : ndarray, shape (n_bins,)
    dos_elements : ndarray, shape (n_bins, n_elements)
    unit : str
    mesh : tuple of int
    """

    band: BandPath
    frequencies: NDArray[np.float64]
    velocities: NDArray[np.float64]
    element_weights: NDArray[np.float64]
    patterns: NDArray[np.complex128]
    elements: list
    dos_frequency: NDArray[np.float64]
    dos_total: NDArray[np.float64]
    dos_elements: NDArray[np.float64]
    unit: str
    mesh: tuple


def displacement_patterns(eigenvectors: NDArray[np.complex128],
                          masses: NDArray[np.float64]) -> NDArray[np.complex128]:
    """e / √m per atom, each mode's largest component turned real and positive.

    Parameters
    ----------
    eigenvectors : ndarray, shape (n_q, 3N, N, 3)
    masses : ndarray, shape (N,), amu

    Returns
    -------
    ndarray, shape (n_q, 3N, N, 3), complex
        Patterns in 1/√amu; the one phase per mode left free by the
        eigen-equation is fixed so that Γ-point and zone-boundary modes come
        out real where they can.
    """
    w = np.asarray(eigenvectors) / np.sqrt(np.asarray(masses, dtype=float))[None, None, :, None]
    flat = w.reshape(w.shape[0], w.shape[1], -1)
    top = np.abs(flat).argmax(axis=2)
    lead = np.take_along_axis(flat, top[..., None], axis=2)[..., 0]
    turn = np.where(np.abs(lead) > 0, np.conj(lead) / np.where(lead == 0, 1, np.abs(lead)), 1)
    return w * turn[:, :, None, None]


def page_data(model: PhononModel, band: BandPath, mesh: tuple[int, int, int] = (20, 20, 20), *,
              unit: str = "THz", width: float | None = None, bins: int = DOS_BINS,
              progress: Callable[[int, int], object] | None = None,
              **common: object) -> PageData:
    """Compute everything the page shows.

    Parameters
    ----------
    model : PhononModel
        E.g. a :class:`quorvel.ForceConstants`.
    band : BandPath
        The path; Γ-equivalent points are approached along their segment
        (LO–TO splitting with the dipole correction, as ``quorvel bands``).
    mesh : three ints
        Γ-centred mesh of the density of states.
    unit : {"THz", "meV", "cm-1"}
    width : float, optional
        Gaussian standard deviation of the DOS in ``unit`` (default 0.1 THz).
    bins : int
        Number of DOS bins.
    progress : callable, optional
        ``progress(done, total)`` over the q-points of the path and the mesh.
    **common
        Passed to ``model.phonons`` (``dipole``, ``threads``, ``solver``,
        ``symmetrize_velocities``).
    """
    from ..core.units import unit_name
    from ..sampling.mesh import monkhorst_pack

    unit = unit_name(unit)
    crystal = model.crystal
    symbols = list(crystal.symbols)
    qpts, q_weights = monkhorst_pack(tuple(int(n) for n in mesh))
    total = len(band.qpts) + len(qpts)
    report = progress or (lambda done, total: None)
    modes = model.phonons(band.qpts, eigenvectors=True, group_velocities=True, unit=unit,
                          gamma_direction=band.gamma_directions,
                          progress=lambda done, _: report(done, total), **common)
    elements, weights = projected.by_element(
        projected.mode_projections(modes.frequencies, modes.eigenvectors, unit), symbols)
    patterns = displacement_patterns(modes.eigenvectors, np.asarray(crystal.masses))

    freqs, proj = _mesh_modes(model, qpts, unit, common,
                              lambda done: report(len(band.qpts) + done, total))
    if width is None:
        width = DOS_WIDTH_THZ * dos.unit_factor(unit)
    edges = dos.frequency_bins(freqs, width, bins)
    dos_total = dos.gaussian_dos(freqs, edges, width, q_weights)
    per_atom = projected.gaussian_projected_dos(freqs, edges, width, proj, q_weights)
    _, per_element = projected.by_element(per_atom, symbols)
    return PageData(
        band=band, frequencies=modes.frequencies, velocities=modes.group_velocities,
        element_weights=weights, patterns=patterns, elements=elements,
        dos_frequency=0.5 * (edges[1:] + edges[:-1]), dos_total=dos_total,
        dos_elements=per_element, unit=unit, mesh=tuple(int(n) for n in mesh),
    )


def _mesh_modes(model: PhononModel, qpts: NDArray[np.float64], unit: str, common: dict,
                progress: Callable[[int], object]
                ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Frequencies and per-atom weights on the mesh, the eigenvectors of one chunk at a
    time; ``progress(done)`` counts the mesh points done."""
    n_atoms = model.crystal.n_atoms
    nb = 3 * n_atoms
    step = max(1, EIGENVECTOR_CHUNK // (nb * nb))
    freqs = np.empty((len(qpts), nb))
    proj = np.empty((len(qpts), nb, n_atoms))
    mesh_common = {k: v for k, v in common.items() if k != "symmetrize_velocities"}
    for start in range(0, len(qpts), step):
        part = slice(start, start + step)
        modes = model.phonons(qpts[part], eigenvectors=True, unit=unit,
                              progress=lambda done, _, start=start: progress(start + done),
                              **mesh_common)
        freqs[part] = modes.frequencies
        proj[part] = projected.mode_projections(modes.frequencies, modes.eigenvectors, unit)
    return freqs, proj
