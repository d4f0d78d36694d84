"""Former path of :mod:`quorvel.sampling.mesh_symmetry`: the same module under its old name.

Kept for code that imports ``quorvel.mesh_symmetry``; the package itself imports the
new path only.
"""

import sys

from .sampling import mesh_symmetry as _module

sys.modules[__name__] = _module
