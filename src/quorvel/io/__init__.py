"""Files in: phonopy's files read into :class:`quorvel.ForceConstants`
(``phonopy_params``: one phonopy YAML file with force constants;
``fc_born_files``: a structure file with FORCE_CONSTANTS / force_constants.hdf5
and BORN), and the bundled examples.

May import: every layer below (core, engine, sampling, properties, model).
"""
