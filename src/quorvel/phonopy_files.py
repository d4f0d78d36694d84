"""Former path of :mod:`quorvel.io.fc_born_files`: the same module under its old name.

Kept for code that imports ``quorvel.phonopy_files``; the package itself imports the
new path only.
"""

import sys

from .io import fc_born_files as _module

sys.modules[__name__] = _module
