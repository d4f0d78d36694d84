"""Former path of :mod:`quorvel.io.phonopy_params`: the same module under its old name.

Kept for code that imports ``quorvel.phonopy_io``; the package itself imports the
new path only.
"""

import sys

from .io import phonopy_params as _module

sys.modules[__name__] = _module
