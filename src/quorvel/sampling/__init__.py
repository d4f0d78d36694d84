"""Where to sample: q-point meshes, their irreducible points under the
crystal's symmetry, and band paths.

May import: :mod:`quorvel.core`, :mod:`quorvel.engine`.
"""
