"""Former path of :mod:`quorvel.sampling.mesh`: the same module under its old name.

Kept for code that imports ``quorvel.mesh``; the package itself imports the
new path only.
"""

import sys

from .sampling import mesh as _module

sys.modules[__name__] = _module
