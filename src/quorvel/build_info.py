"""Former path of :mod:`quorvel.core.build_info`: the same module under its old name.

Kept for code that imports ``quorvel.build_info``; the package itself imports the
new path only.
"""

import sys

from .core import build_info as _module

sys.modules[__name__] = _module
