"""Former path of :mod:`quorvel.sampling.bandpath`: the same module under its old name.

Kept for code that imports ``quorvel.bandpath``; the package itself imports the
new path only.
"""

import sys

from .sampling import bandpath as _module

sys.modules[__name__] = _module
