"""quorvel: fast, dependable phonons from real-space force constants.

Typical use::

    import quorvel
    model = quorvel.load(quorvel.example_path("NaCl"))
    modes = model.phonons([[0.1, 0.2, 0.3]])
    modes.frequencies  # THz, shape (1, 6)

The names below, and the submodules, are imported on first use, so that
``import quorvel`` (and the command line's ``--help``) need not load NumPy.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING

from . import _former_paths
from .core.errors import ModelFileError
from .core.version import __version__

if TYPE_CHECKING:
    from .core.build_info import kernel_isa
    from .core.crystal import Crystal
    from .engine.modes import PhononModes
    from .io.examples import example_path
    from .io.fc_born_files import load, load_phonopy_files
    from .model.force_constants import ForceConstants
    from .properties.gruneisen import gruneisen
    from .properties.qha import qha
    from .viewer.view import PhononView, view


__all__ = [
    "Crystal",
    "ForceConstants",
    "ModelFileError",
    "PhononModes",
    "PhononView",
    "__version__",
    "example_path",
    "gruneisen",
    "kernel_isa",
    "load",
    "load_phonopy_files",
    "view",
    "qha",
]

_former_paths.install(__name__)

#: Public name -> the submodule that defines it.
_HOMES = {
    "Crystal": "core.crystal",
    "ForceConstants": "model.force_constants",
    "PhononModes": "engine.modes",
    "PhononView": "viewer.view",
    "example_path": "io.examples",
    "gruneisen": "properties.gruneisen",
    "kernel_isa": "core.build_info",
    "load": "io.fc_born_files",
    "load_phonopy_files": "io.fc_born_files",
    "view": "viewer.view",
    "qha": "properties.qha",
}


def __getattr__(name: str) -> object:
    home = _HOMES.get(name)
    if home is not None:
        value = getattr(importlib.import_module(f".{home}", __name__), name)
        globals()[name] = value
        return value
    try:
        return importlib.import_module(f".{name}", __name__)
    except ModuleNotFoundError as exc:
        if exc.name != f"{__name__}.{name}":
            raise
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
