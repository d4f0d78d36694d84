"""Former path of :mod:`quorvel.core.units`: the same module under its old name.

Kept for code that imports ``quorvel.units``; the package itself imports the
new path only.
"""

import sys

from .core import units as _module

sys.modules[__name__] = _module
