"""Writes nacl_velocities.npz: phonopy's group velocities of the bundled NaCl
along symmetry lines, where modes are degenerate (a helper, not a test).

Run once with phonopy installed: ``python tests/make_nacl_velocities.py``.
The tests read the file and need no phonopy. For each of "nac" (phonopy's
default dipole correction) and "nonac": frequencies (THz) and the velocities
of ``run_qpoints(..., with_group_velocities=True)`` (THz·Å, averaged over the
little group of q), and those of phonopy's GroupVelocity without the
averaging ("_nosym"); phonopy's THz factor ("thz_factor").
"""

from __future__ import annotations

import pathlib

import numpy as np
import phonopy
from phonopy.phonon.group_velocity import GroupVelocity

import quorvel

# Fractional coordinates of the points of the fcc zone in the reciprocal basis
# of the bundled primitive cell.
POINTS = {
    "G": (0.0, 0.0, 0.0),
    "X": (0.5, 0.0, 0.5),
    "K": (0.375, 0.375, 0.75),
    "L": (0.5, 0.5, 0.5),
    "W": (0.5, 0.25, 0.75),
}
LINES = (("G", "X"), ("G", "K"), ("G", "L"), ("X", "W"))


def qpoints() -> tuple[np.ndarray, np.ndarray]:
    """q-points along the lines (Γ left out) and at X, L, W; the line index of each."""
    t = np.linspace(0.0, 1.0, 9)[1:-1, None]
    q, line = [], []
    for k, (a, b) in enumerate(LINES):
        pa, pb = np.array(POINTS[a]), np.array(POINTS[b])
        q.append(pa + t * (pb - pa))
        line += [k] * len(t)
    q.append(np.array([POINTS[p] for p in ("X", "L", "W")]))
    line += [-1] * 3
    return np.vstack(q), np.array(line)


def main() -> None:
    path = quorvel.example_path("NaCl")
    q, line = qpoints()
    out = {"qpts": q, "line": line, "line_ends": np.array(
        [[POINTS[a], POINTS[b]] for a, b in LINES])}
    for key, nac in (("nac", True), ("nonac", False)):
        ph = phonopy.load(str(path), is_nac=nac)
        ph.run_qpoints(q, with_group_velocities=True)
        out[f"freqs_{key}"] = ph.qpoints.frequencies
        out[f"gv_{key}"] = ph.qpoints.group_velocities
        gv = GroupVelocity(ph.dynamical_matrix, symmetry=None,
                           frequency_factor_to_THz=ph.unit_conversion_factor)
        gv.run(q)
        out[f"gv_{key}_nosym"] = gv.group_velocities
    out["thz_factor"] = np.array(ph.unit_conversion_factor)
    out["phonopy_version"] = np.array(phonopy.__version__)
    dest = pathlib.Path(__file__).with_name("nacl_velocities.npz")
    np.savez_compressed(dest, **out)
    print(f"wrote {dest} ({len(q)} q-points)")


if __name__ == "__main__":
    main()
