"""Former path of :mod:`quorvel.core.images`: the same module under its old name.

Kept for code that imports ``quorvel.images``; the package itself imports the
new path only.
"""

import sys

from .core import images as _module

sys.modules[__name__] = _module
