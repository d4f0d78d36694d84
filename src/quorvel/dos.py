"""Former path of :mod:`quorvel.properties.dos`: the same module under its old name.

Kept for code that imports ``quorvel.dos``; the package itself imports the
new path only.
"""

import sys

from .properties import dos as _module

sys.modules[__name__] = _module
