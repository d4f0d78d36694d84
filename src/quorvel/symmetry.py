"""Former path of :mod:`quorvel.engine.symmetry`: the same module under its old name.

Kept for code that imports ``quorvel.symmetry``; the package itself imports the
new path only.
"""

import sys

from .engine import symmetry as _module

sys.modules[__name__] = _module
