"""The package's former flat module paths, which name their new homes.

``import quorvel.phonons`` (and the rest below) gives the module itself, e.g.
``quorvel.phonons is quorvel.engine.phonons``, so that old imports, and a
monkeypatch or an attribute set through either name, keep working. Nothing
inside the package imports these names.
"""

from __future__ import annotations

import importlib
import importlib.abc
import importlib.machinery
import sys
from types import ModuleType

#: Former path (below ``quorvel.``) -> its home.
FORMER_PATHS = {
    "bandpath": "sampling.bandpath",
    "crystal": "core.crystal",
    "defaults": "core.defaults",
    "dipole": "core.dipole",
    "dos": "properties.dos",
    "errors": "core.errors",
    "examples": "io.examples",
    "images": "core.images",
    "lattice": "core.lattice",
    "mesh": "sampling.mesh",
    "mesh_symmetry": "sampling.mesh_symmetry",
    "modes": "engine.modes",
    "output": "properties.writers",
    "phase_tables": "core.phase_tables",
    "phonons": "engine.phonons",
    "phonopy_files": "io.fc_born_files",
    "phonopy_io": "io.phonopy_params",
    "projected": "properties.projected",
    "symmetry": "engine.symmetry",
    "tetrahedron": "properties.tetrahedron",
    "thermal": "properties.thermal",
    "units": "core.units",
}


class _FormerPathFinder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Finds ``quorvel.<former>`` and loads it as the module of its home."""

    def __init__(self, package: str) -> None:
        self.prefix = package + "."
        self.package = package
        self._own_specs: dict[str, importlib.machinery.ModuleSpec | None] = {}

    def find_spec(self, fullname: str, path: object = None,
                  target: object = None) -> importlib.machinery.ModuleSpec | None:
        if not fullname.startswith(self.prefix):
            return None
        if fullname[len(self.prefix):] not in FORMER_PATHS:
            return None
        return importlib.machinery.ModuleSpec(fullname, self)

    def create_module(self, spec: importlib.machinery.ModuleSpec) -> ModuleType:
        home = FORMER_PATHS[spec.name[len(self.prefix):]]
        module = importlib.import_module(f"{self.package}.{home}")
        self._own_specs[module.__name__] = module.__spec__
        return module

    def exec_module(self, module: ModuleType) -> None:
        """The home module has run already; it gets back its own ``__spec__``, which
        the import system sets to the former path's (its other attributes it keeps)."""
        module.__spec__ = self._own_specs.pop(module.__name__, module.__spec__)


def install(package: str) -> None:
    """Make the former paths of ``package`` importable (once per process)."""
    if not any(isinstance(f, _FormerPathFinder) for f in sys.meta_path):
        sys.meta_path.append(_FormerPathFinder(package))
