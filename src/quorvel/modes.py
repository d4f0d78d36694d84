"""Former path of :mod:`quorvel.engine.modes`: the same module under its old name.

Kept for code that imports ``quorvel.modes``; the package itself imports the
new path only.
"""

import sys

from .engine import modes as _module

sys.modules[__name__] = _module
