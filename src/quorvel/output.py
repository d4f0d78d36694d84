"""Former path of :mod:`quorvel.properties.writers`: the same module under its old name.

Kept for code that imports ``quorvel.output``; the package itself imports the
new path only.
"""

import sys

from .properties import writers as _module

sys.modules[__name__] = _module
