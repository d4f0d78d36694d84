"""quorvel: fast, dependable phonons from real-space force constants.

Typical use::

    import quorvel
    model = quorvel.load(quorvel.example_path("NaCl"))
    modes = model.phonons([[0.1, 0.2, 0.3]])
    modes.frequencies  # THz, shape (1, 6)
"""

from __future__ import annotations

from .crystal import Crystal
from .errors import ModelFileError
from .examples import example_path
from .model import ForceConstants
from .modes import PhononModes
from .phonopy_files import load_phonopy_files
from .phonopy_io import load

__version__ = "0.1.0"

__all__ = [
    "Crystal",
    "ForceConstants",
    "ModelFileError",
    "PhononModes",
    "__version__",
    "example_path",
    "load",
    "load_phonopy_files",
]
