"""Files in: phonopy's files read into :class:`quorvel.ForceConstants`
(``phonopy_params``: one phonopy YAML file with force constants;
``fc_born_files``: ``quorvel.load`` and a structure file with FORCE_CONSTANTS /
force_constants.hdf5 / FORCE_SETS and BORN; ``displacement_dataset``: the
displacements and forces to fit force constants to; ``fc_yaml``: a YAML written
again with fitted force constants), and the bundled examples.

May import: every layer below (core, engine, sampling, properties, model).
"""
