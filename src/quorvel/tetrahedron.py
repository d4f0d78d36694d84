"""Former path of :mod:`quorvel.properties.tetrahedron`: the same module under its old name.

Kept for code that imports ``quorvel.tetrahedron``; the package itself imports the
new path only.
"""

import sys

from .properties import tetrahedron as _module

sys.modules[__name__] = _module
