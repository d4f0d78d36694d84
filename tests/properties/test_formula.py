"""Plot titles: the reduced formula people write, not the cell's atom counts."""

import pytest

from quorvel.properties.writers import formula


@pytest.mark.parametrize(("symbols", "expected"), [
    (["O", "O", "O", "O", "Sn", "Sn"], "SnO2"),  # rutile cell as phonopy orders it
    (["Ti", "Ti", "O", "O", "O", "O"], "TiO2"),
    (["Na", "Cl"], "NaCl"),
    (["Cl", "Na"], "NaCl"),
    (["Si", "Si"], "Si"),
    (["O"] * 18 + ["Al"] * 12, "Al2O3"),
    (["H"] * 12 + ["C"] * 6, "CH2"),  # cyclohexane, Hill order
    (["H", "H", "H", "H", "N", "N", "C", "O"], "CH4N2O"),  # urea: C, H, then alphabetical
    (["C", "Si"], "SiC"),  # carbon without hydrogen: electronegativity order
    (["O", "O", "O", "C", "Ca"], "CaCO3"),
    (["Ba", "Ti", "O", "O", "O", "Ba", "Ti", "O", "O", "O"], "BaTiO3"),
    ([], ""),
])
def test_reduced_formula_in_the_order_people_write(symbols, expected):
    assert formula(symbols) == expected
