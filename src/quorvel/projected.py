"""Former path of :mod:`quorvel.properties.projected`: the same module under its old name.

Kept for code that imports ``quorvel.projected``; the package itself imports the
new path only.
"""

import sys

from .properties import projected as _module

sys.modules[__name__] = _module
