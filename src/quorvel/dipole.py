"""Former path of :mod:`quorvel.core.dipole`: the same module under its old name.

Kept for code that imports ``quorvel.dipole``; the package itself imports the
new path only.
"""

import sys

from .core import dipole as _module

sys.modules[__name__] = _module
