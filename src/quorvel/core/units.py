"""Physical constants and unit conversions (CODATA values from scipy.constants).

Internal units are Å, amu and eV: force constants in eV/Å², eigenvalues of
the mass-weighted dynamical matrix in eV/(Å²·amu), and the extension module
returns signed frequencies in √(eV/(Å²·amu)).

The constants are computed from scipy.constants when first used (importing
SciPy takes a good part of a second); the unit names need no SciPy.
"""

from __future__ import annotations

import math
from functools import cache

__all__ = [
    "COULOMB_EV_ANGSTROM",
    "FREQUENCY_UNITS",
    "THZ_PER_SQRT_EV_ANGSTROM2_AMU",
    "UNIT_NAMES",
    "VELOCITY_M_PER_S_PER_RAW",
    "frequency_factor",
    "per_thz",
    "unit_name",
]

# Computed on first access by __getattr__ below (annotations only: no value here).
#: Frequency in THz of one unit of √(eV/(Å²·amu)), divided by 2π (ν, not ω).
THZ_PER_SQRT_EV_ANGSTROM2_AMU: float
#: e²/(4πε₀) in eV·Å, the unit factor of the dipole–dipole interaction.
COULOMB_EV_ANGSTROM: float
#: Group velocity in m/s of one unit of the module's gradient ∂ν_raw/∂k.
VELOCITY_M_PER_S_PER_RAW: float
#: How many of each frequency unit make one THz (e.g. 4.1357 meV per THz).
FREQUENCY_UNITS: dict[str, float]

#: The frequency units, as quorvel writes them.
UNIT_NAMES = ("THz", "meV", "cm-1")

#: Spellings of the frequency units, lower case: case does not matter.
UNIT_ALIASES: dict[str, str] = {
    "thz": "THz", "mev": "meV", "cm-1": "cm-1", "cm^-1": "cm-1", "1/cm": "cm-1",
}


@cache
def _constants() -> dict[str, object]:
    from scipy import constants as c

    thz = math.sqrt(c.e / c.atomic_mass) / c.angstrom / (2.0 * math.pi) / 1e12
    return {
        # Frequency in THz of one unit of √(eV/(Å²·amu)), divided by 2π (ν, not ω).
        "THZ_PER_SQRT_EV_ANGSTROM2_AMU": thz,
        # e²/(4πε₀) in eV·Å, the unit factor of the dipole–dipole interaction.
        "COULOMB_EV_ANGSTROM": c.e / (4.0 * math.pi * c.epsilon_0) / c.angstrom,
        # Group velocity in m/s of one unit of the module's gradient ∂ν_raw/∂k
        # (ν_raw in √(eV/(Å²·amu)), k Cartesian in 1/Å including 2π).
        "VELOCITY_M_PER_S_PER_RAW": 2.0 * math.pi * thz * 1e12 * c.angstrom,
        # How many of each frequency unit make one THz (e.g. 4.1357 meV per THz).
        "FREQUENCY_UNITS": {"THz": 1.0, "meV": c.h * 1e12 / c.e * 1e3,
                            "cm-1": 1e12 / (c.c * 100.0)},
    }


def __getattr__(name: str) -> object:
    """The constants, computed on first access (module attributes, PEP 562)."""
    values = _constants() if name in _LAZY else None
    if values is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return dict(values[name]) if name == "FREQUENCY_UNITS" else values[name]  # type: ignore


_LAZY = ("THZ_PER_SQRT_EV_ANGSTROM2_AMU", "COULOMB_EV_ANGSTROM", "VELOCITY_M_PER_S_PER_RAW",
         "FREQUENCY_UNITS")


def unit_name(unit: str) -> str:
    """The name of a frequency unit as quorvel writes it ("THz", "meV" or "cm-1").

    Case and surrounding blanks do not matter, and cm⁻¹ may also be spelled
    "cm^-1" or "1/cm". Raises ValueError for an unknown unit.
    """
    name = UNIT_ALIASES.get(unit.strip().lower()) if isinstance(unit, str) else None
    if name is None:
        known = ", ".join(repr(u) for u in UNIT_NAMES)
        raise ValueError(f"unknown frequency unit {unit!r}; use one of {known}")
    return name


def per_thz(unit: str) -> float:
    """How many of ``unit`` make one THz (1 for THz, 4.1357 for meV, 33.356 for cm-1)."""
    return _constants()["FREQUENCY_UNITS"][unit_name(unit)]  # type: ignore[index]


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
    return _constants()["THZ_PER_SQRT_EV_ANGSTROM2_AMU"] * per_thz(unit)  # type: ignore
