"""Write the phonopy-format fixtures of tests/io/test_phonopy_files.py with phonopy.

Run once with phonopy installed (``pip install phonopy``) from the repository
root: ``python tests/data_phonopy_files/make_fixtures.py``. The files are
committed; the tests themselves never import phonopy.

- ``NaCl/phonopy_disp.yaml``, ``NaCl/FORCE_CONSTANTS`` (compact),
  ``NaCl/BORN``: the bundled NaCl example as the files of a calculation.
- ``Si/phonopy_disp.yaml``, ``Si/FORCE_CONSTANTS`` (full).
- ``quartz_born.npz``: an α-quartz cell (P3_121, 9 atoms, two independent),
  the text of a BORN file with site-symmetric but non-symmetric tensors, and
  the Born charges of all atoms phonopy expands from it.

The NaCl and Si data come from phonopy's test suite (BSD-3-Clause, see
src/quorvel/data/LICENSE-phonopy.txt).
"""

from __future__ import annotations

from pathlib import Path

import numpy as np
import phonopy
import spglib
from phonopy.file_IO import get_BORN_lines, parse_BORN_from_strings, write_FORCE_CONSTANTS
from phonopy.structure.atoms import PhonopyAtoms

HERE = Path(__file__).resolve().parent
DATA = HERE.parents[1] / "src" / "quorvel" / "data"
NO_FC = {"force_sets": False, "displacements": True, "force_constants": False,
         "born_effective_charge": False, "dielectric_constant": False}


def calculation(name: str, with_born: bool, compact: bool) -> None:
    out = HERE / name
    out.mkdir(exist_ok=True)
    ph = phonopy.load(DATA / name / "phonopy_params.yaml", produce_fc=False,
                      is_compact_fc=compact)
    ph.save(out / "phonopy_disp.yaml", settings=NO_FC)
    write_FORCE_CONSTANTS(ph.force_constants, out / "FORCE_CONSTANTS",
                          p2s_map=ph.primitive.p2s_map)
    if with_born:
        nac = ph.nac_params
        independent = sorted(set(ph.primitive_symmetry.get_map_atoms().tolist()))
        lines = [f"{nac['factor']:.6f}", " ".join(f"{x:.10f}" for x in nac["dielectric"].ravel())]
        lines += [" ".join(f"{x:.10f}" for x in nac["born"][i].ravel()) for i in independent]
        (out / "BORN").write_text("\n".join(lines) + "\n")


def quartz() -> None:
    a, c = 4.916, 5.405
    lattice = np.array([[a / 2, -a * np.sqrt(3) / 2, 0], [a / 2, a * np.sqrt(3) / 2, 0],
                        [0, 0, c]])
    sym = spglib.get_symmetry_from_database(441)  # P3_121 (No. 152)
    sites = [("Si", np.array([0.4697, 0.0, 1 / 3])), ("O", np.array([0.4135, 0.2669, 0.1191]))]
    symbols, positions = [], []
    for symbol, x in sites:
        for r, t in zip(sym["rotations"], sym["translations"]):
            y = (r @ x + t) % 1.0
            if not any(np.allclose(np.minimum(abs(y - p), 1 - abs(y - p)), 0, atol=1e-6)
                       for p in positions):
                symbols.append(symbol)
                positions.append(y)
    cell = PhonopyAtoms(symbols=symbols, cell=lattice, scaled_positions=positions)
    data = spglib.get_symmetry_dataset((lattice, positions, cell.numbers))
    assert data.number == 152 and len(set(data.equivalent_atoms)) == 2, data.number
    rng = np.random.default_rng(7)
    nominal = np.array([3.0 if s == "Si" else -1.5 for s in symbols])
    borns = 0.3 * rng.normal(size=(len(symbols), 3, 3)) + nominal[:, None, None] * np.eye(3)
    eps = np.diag([2.4, 2.4, 2.5])
    text = "\n".join(["# alpha-quartz"] + get_BORN_lines(cell, borns, eps)[1:]) + "\n"
    expanded = parse_BORN_from_strings(text, cell)["born"]
    np.savez(HERE / "quartz_born.npz", cell=lattice, positions=np.array(positions),
             symbols=np.array(symbols), born_text=np.array(text), born=expanded,
             dielectric=parse_BORN_from_strings(text, cell)["dielectric"],
             phonopy_version=np.array(phonopy.__version__))
    print(text)


if __name__ == "__main__":
    calculation("NaCl", with_born=True, compact=True)
    calculation("Si", with_born=False, compact=False)
    quartz()
