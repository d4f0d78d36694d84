"""The cluster layer: phonons, densities of states and thermodynamics on Dask
(:mod:`quorvel.distributed.runs`, whose names are re-exported here).

May import: every layer but the command line.
"""

from .runs import *  # noqa: F403
from .runs import __all__  # noqa: F401
