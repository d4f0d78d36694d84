"""Former path of :mod:`quorvel.core.phase_tables`: the same module under its old name.

Kept for code that imports ``quorvel.phase_tables``; the package itself imports the
new path only.
"""

import sys

from .core import phase_tables as _module

sys.modules[__name__] = _module
