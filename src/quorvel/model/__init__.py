"""The user-facing model: :class:`ForceConstants`, a facade over the data-only tables of
:mod:`quorvel.core.module_tables`, whose methods call down into the engine and the
properties; and the conversion of phonopy's supercell force constants and in-memory
phonopy objects into its arguments.

May import: core, engine, sampling, properties. ``quorvel.model`` keeps the names it
had (``ForceConstants``, ``DipoleData``, ``ModuleTables``, ``build_module_tables``).
"""

from ..core.module_tables import DipoleData, ModuleTables, build_module_tables
from .force_constants import ForceConstants

__all__ = ["DipoleData", "ForceConstants", "ModuleTables", "build_module_tables"]
