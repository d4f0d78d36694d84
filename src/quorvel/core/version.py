"""The package's version, in the one place both ``quorvel.__version__`` and
``quorvel --version`` read it."""

__version__ = "0.1.0"
