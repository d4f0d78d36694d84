"""The engine: the extension module called on q-points in named steps
(check, plan, run, finish), the results' container and the velocity averaging
over the little group.

May import: :mod:`quorvel.core`. It works on any object with the model's tables
(:class:`quorvel.core.module_tables.PhononModel`), never on the model's module.
"""
