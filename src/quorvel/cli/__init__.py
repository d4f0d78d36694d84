"""The command line, ``quorvel``: :mod:`.app` builds the parser and runs a sub-command,
one module per sub-command (:mod:`.bands`, :mod:`.dos`, :mod:`.qpoints`,
:mod:`.thermal`), :mod:`.options` and :mod:`.plumbing` hold what they share.

May import: every layer but the cluster. Everything that needs NumPy is imported
inside the sub-commands' run functions, so that ``quorvel --help`` loads none.
"""

from .app import build_parser, main
from .qpoints import read_qfile

__all__ = ["build_parser", "main", "read_qfile"]
