"""Former path of :mod:`quorvel.io.examples`: the same module under its old name.

Kept for code that imports ``quorvel.examples``; the package itself imports the
new path only.
"""

import sys

from .io import examples as _module

sys.modules[__name__] = _module
