"""Physical constants and unit conversions (CODATA values from scipy.constants).

Internal units are Å, amu and eV: force constants in eV/Å², eigenvalues of
the mass-weighted dynamical matrix in eV/(Å²·amu), and the extension module
returns signed frequencies in √(eV/(Å²·amu)).
"""

from __future__ import annotations

import math

from scipy import constants as _c

__all__ = [
    "COULOMB_EV_ANGSTROM",
    "FREQUENCY_UNITS",
    "THZ_PER_SQRT_EV_ANGSTROM2_AMU",
    "VELOCITY_M_PER_S_PER_RAW",
    "frequency_factor",
    "unit_name",
]

#: Frequency in THz of one unit of √(eV/(Å²·amu)), divided by 2π (ν, not ω).
THZ_PER_SQRT_EV_ANGSTROM2_AMU: float = (
    math.sqrt(_c.e / _c.atomic_mass) / _c.angstrom / (2.0 * math.pi) / 1e12
)

#: e²/(4πε₀) in eV·Å, the unit factor of the dipole–dipole interaction.
COULOMB_EV_ANGSTROM: float = _c.e / (4.0 * math.pi * _c.epsilon_0) / _c.angstrom

#: Group velocity in m/s of one unit of the module's gradient
#: ∂ν_raw/∂k (ν_raw in √(eV/(Å²·amu)), k Cartesian in 1/Å including 2π).
VELOCITY_M_PER_S_PER_RAW: float = (
    2.0 * math.pi * THZ_PER_SQRT_EV_ANGSTROM2_AMU * 1e12 * _c.angstrom
)

#: How many of each frequency unit make one THz (e.g. 4.1357 meV per THz).
FREQUENCY_UNITS: dict[str, float] = {
    "THz": 1.0,
    "meV": _c.h * 1e12 / _c.e * 1e3,
    "cm-1": 1e12 / (_c.c * 100.0),
}


#: Spellings of the frequency units, lower case: case does not matter.
UNIT_ALIASES: dict[str, str] = {
    "thz": "THz", "mev": "meV", "cm-1": "cm-1", "cm^-1": "cm-1", "1/cm": "cm-1",
}


def unit_name(unit: str) -> str:
    """The name of a frequency unit as quorvel writes it ("THz", "meV" or "cm-1").

    Case and surrounding blanks do not matter, and cm⁻¹ may also be spelled
    "cm^-1" or "1/cm". Raises ValueError for an unknown unit.
    """
    name = UNIT_ALIASES.get(unit.strip().lower()) if isinstance(unit, str) else None
    if name is None:
        known = ", ".join(repr(u) for u in FREQUENCY_UNITS)
        raise ValueError(f"unknown frequency unit {unit!r}; use one of {known}")
    return name


def frequency_factor(unit: str) -> float:
    """Factor that turns the module's raw frequencies into ``unit``.

    Parameters
    ----------
    unit : {"THz", "meV", "cm-1"}
        Target unit (THz means cycles per picosecond, not angular), in any
        case (see :func:`unit_name`).

    Returns
    -------
    float
        Multiply a frequency in √(eV/(Å²·amu)) by this to get ``unit``.

    Raises
    ------
    ValueError
        For an unknown unit.
    """
    per_thz = FREQUENCY_UNITS[unit_name(unit)]
    return THZ_PER_SQRT_EV_ANGSTROM2_AMU * per_thz
