"""Former path of :mod:`quorvel.core.crystal`: the same module under its old name.

Kept for code that imports ``quorvel.crystal``; the package itself imports the
new path only.
"""

import sys

from .core import crystal as _module

sys.modules[__name__] = _module
