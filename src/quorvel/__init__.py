"""quorvel: fast, dependable phonons from real-space force constants."""

__version__ = "0.1.0"
