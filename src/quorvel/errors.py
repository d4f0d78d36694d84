"""Former path of :mod:`quorvel.core.errors`: the same module under its old name.

Kept for code that imports ``quorvel.errors``; the package itself imports the
new path only.
"""

import sys

from .core import errors as _module

sys.modules[__name__] = _module
