"""Former path of :mod:`quorvel.core.lattice`: the same module under its old name.

Kept for code that imports ``quorvel.lattice``; the package itself imports the
new path only.
"""

import sys

from .core import lattice as _module

sys.modules[__name__] = _module
