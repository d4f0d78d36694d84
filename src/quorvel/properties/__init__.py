"""What phonons are used for: densities of states (Gaussian, projected,
tetrahedron), thermodynamics, and the table and plot files of these results.

May import: :mod:`quorvel.core`, :mod:`quorvel.engine`, :mod:`quorvel.sampling`.
Models are duck-typed (:class:`quorvel.core.module_tables.PhononModel`).
"""
