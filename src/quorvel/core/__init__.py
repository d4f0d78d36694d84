"""The bottom layer: errors, units, defaults, the lattice and crystal, the
supercell's images and phase tables, the Ewald tables of the dipole correction,
the tables the extension module reads for one model (data only), the BLAS
thread limit, build information and the checks every layer shares.

May import: nothing else of quorvel (only the compiled extension, lazily).
"""
