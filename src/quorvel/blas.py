"""Former path of :mod:`quorvel.core.blas`: the same module under its old name.

Kept for code that imports ``quorvel.blas``; the package itself imports the
new path only.
"""

import sys

from .core import blas as _module

sys.modules[__name__] = _module
