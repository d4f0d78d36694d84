"""Former path of :mod:`quorvel.properties.thermal`: the same module under its old name.

Kept for code that imports ``quorvel.thermal``; the package itself imports the
new path only.
"""

import sys

from .properties import thermal as _module

sys.modules[__name__] = _module
