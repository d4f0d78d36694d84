"""Former path of :mod:`quorvel.core.defaults`: the same module under its old name.

Kept for code that imports ``quorvel.defaults``; the package itself imports the
new path only.
"""

import sys

from .core import defaults as _module

sys.modules[__name__] = _module
