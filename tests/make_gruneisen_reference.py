"""Writes gruneisen_reference.npz: phonopy's mode Grüneisen parameters of models
made from the bundled Si and NaCl at three volumes (a helper, not a test).

Run once with phonopy installed: ``python tests/make_gruneisen_reference.py``.
The tests read the file and need no phonopy.

The models: the example's cell scaled to volumes V(1 + s) for s = −STRAIN, 0,
+STRAIN, and each force-constant block between atoms at distance d multiplied
by 1 − s·k(d), k growing with d (:func:`shell_factor`), so γ differs from
mode to mode; the on-site blocks are then set by the acoustic sum rule. All
three phonopy objects are built here (:func:`phonopy_models`); quorvel's
models are made from them with ``ForceConstants.from_phonopy``, and their
arguments are stored (``NAME_model{0,1,2}_*``) so that the tests rebuild the
same models without phonopy. For each case NAME:

* ``NAME_mesh_*``: ``PhonopyGruneisen.set_mesh(mesh, is_gamma_center=True)``:
  q-points, weights, frequencies (THz), γ.
* ``NAME_band_*``: ``set_band_structure`` on the segments in :data:`BANDS`
  (each segment one phonopy path, sampled with ``N_BAND`` points; phonopy
  connects the bands within each): q-points, frequencies, γ.
"""

from __future__ import annotations

import pathlib
import warnings

import numpy as np

STRAIN = 0.02
MESH = (8, 8, 8)
N_BAND = 41
#: Segments (fractional, primitive reciprocal basis of the fcc cells).
BANDS = [((0.0, 0.0, 0.0), (0.5, 0.0, 0.5)),   # Γ–X
         ((0.5, 0.0, 0.5), (0.5, 0.25, 0.75)),  # X–W
         ((0.0, 0.0, 0.0), (0.5, 0.5, 0.5))]    # Γ–L
CASES = {"si": ("Si", False), "nacl": ("NaCl", True), "nacl_nonac": ("NaCl", False)}
MODEL_KEYS = ("cell", "positions", "masses", "symbols", "supercell_matrix", "fc_mats",
              "cell_origins", "born", "dielectric", "nac_factor")


def shell_factor(d: np.ndarray, d_nn: float) -> np.ndarray:
    """k(d): how fast the force constants between atoms at distance d soften with volume."""
    return 3.0 + 4.0 * (d / d_nn - 1.0)


def phonopy_models(example: str, nac: bool, strain: float = STRAIN) -> list:
    """Three phonopy objects: the example at volumes V(1 − strain), V, V(1 + strain)."""
    import phonopy
    from phonopy import Phonopy

    import quorvel

    base = phonopy.load(str(quorvel.example_path(example)), is_nac=nac)
    sc = base.supercell
    p2s = np.asarray(base.primitive.p2s_map)
    lattice = np.asarray(sc.cell)
    frac = np.asarray(sc.scaled_positions)
    shifts = np.array([[a, b, c] for a in (-1, 0, 1) for b in (-1, 0, 1) for c in (-1, 0, 1)])
    diff = frac[None, :, :] - frac[p2s][:, None, :]
    diff -= np.rint(diff)
    dist = np.linalg.norm((diff[:, :, None, :] + shifts) @ lattice, axis=-1).min(axis=-1)
    d_nn = dist[dist > 1e-6].min()
    fc0 = np.asarray(base.force_constants)  # compact (n_prim, n_sc, 3, 3)
    out = []
    for s in (-strain, 0.0, strain):
        fc = fc0 * (1.0 - s * shell_factor(dist, d_nn))[:, :, None, None]
        for i, si in enumerate(p2s):
            fc[i, si] = 0.0
            self_term = -fc[i].sum(axis=0)
            fc[i, si] = 0.5 * (self_term + self_term.T)
        unit = base.unitcell.copy()
        unit.cell = np.asarray(base.unitcell.cell) * (1.0 + s) ** (1.0 / 3.0)
        ph = Phonopy(unit, supercell_matrix=base.supercell_matrix,
                     primitive_matrix=base.primitive_matrix)
        ph.force_constants = fc
        if nac:
            ph.nac_params = dict(base.nac_params)
        out.append(ph)
    return out


def band_segments() -> list[np.ndarray]:
    """The q-points of each segment of :data:`BANDS`, ``N_BAND`` each."""
    t = np.linspace(0.0, 1.0, N_BAND)[:, None]
    return [np.asarray(a) + t * (np.asarray(b) - np.asarray(a)) for a, b in BANDS]


def phonopy_gruneisen(phs: list) -> dict[str, np.ndarray]:
    """phonopy's γ on :data:`MESH` and along :data:`BANDS`."""
    from phonopy import PhonopyGruneisen

    gr = PhonopyGruneisen(phs[1], phs[2], phs[0])
    with np.errstate(divide="ignore", invalid="ignore"):  # 0/0 at Γ
        gr.set_mesh(list(MESH), is_gamma_center=True)
        gr.set_band_structure(band_segments())
    qpts, weights, freqs, _, gamma = gr.get_mesh()
    bq, _, bf, _, bg = gr.get_band_structure()
    return {"mesh_qpts": qpts, "mesh_weights": weights, "mesh_frequencies": freqs,
            "mesh_gamma": gamma, "band_qpts": np.concatenate(bq),
            "band_frequencies": np.concatenate(bf), "band_gamma": np.concatenate(bg)}


def model_record(model) -> dict[str, np.ndarray]:
    """What :func:`quorvel.ForceConstants` needs to rebuild ``model``."""
    c = model.crystal
    values = {"cell": c.cell, "positions": c.positions, "masses": c.masses,
              "symbols": np.array(c.symbols), "supercell_matrix": model.supercell_matrix,
              "fc_mats": model.fc_mats, "cell_origins": model.cell_origins,
              "born": model.born, "dielectric": model.dielectric,
              "nac_factor": model.nac_factor}
    return {k: np.asarray(v) for k, v in values.items() if v is not None}


def main() -> None:
    import phonopy

    import quorvel

    warnings.simplefilter("ignore")
    out: dict[str, np.ndarray] = {}
    for name, (example, nac) in CASES.items():
        phs = phonopy_models(example, nac)
        for k, ph in enumerate(phs):
            record = model_record(quorvel.ForceConstants.from_phonopy(ph))
            out.update({f"{name}_model{k}_{key}": v for key, v in record.items()})
        out.update({f"{name}_{key}": v for key, v in phonopy_gruneisen(phs).items()})
    out["mesh"] = np.array(MESH)
    out["thz_factor"] = np.array(phs[1].unit_conversion_factor)
    out["phonopy_version"] = np.array(phonopy.__version__)
    dest = pathlib.Path(__file__).with_name("gruneisen_reference.npz")
    np.savez_compressed(dest, **out)
    print(f"wrote {dest} ({len(out)} arrays)")


if __name__ == "__main__":
    main()
