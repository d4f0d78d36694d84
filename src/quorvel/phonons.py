"""Former path of :mod:`quorvel.engine.phonons`: the same module under its old name.

Kept for code that imports ``quorvel.phonons``; the package itself imports the
new path only.
"""

import sys

from .engine import phonons as _module

sys.modules[__name__] = _module
