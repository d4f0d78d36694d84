"""``quorvel mesh``: the phonons of a q-point mesh, one point per star, as phonopy's
``mesh.yaml`` / ``mesh.hdf5`` (or quorvel's JSON and NPZ)."""

from __future__ import annotations

import argparse

from .options import (
    HelpFormatter,
    UsageError,
    add_mesh_option,
    add_model_options,
    number,
)
from .plumbing import check_mesh_size, check_outputs, check_shift, compute, load_model, note


def add_parser(sub) -> None:
    """The ``mesh`` sub-command's options."""
    m = sub.add_parser(
        "mesh",
        help="phonons on a q-point mesh written as phonopy's mesh.yaml or mesh.hdf5",
        description="Frequencies (and eigenvectors, group velocities) at one q-point of "
        "each star of the crystal's point group on a mesh, each with the number of mesh "
        "points it stands for, written as phonopy's mesh.yaml (FILE.yaml) or mesh.hdf5 "
        "(FILE.hdf5, needs h5py), or as quorvel's JSON or NPZ arrays.",
        formatter_class=HelpFormatter,
    )
    add_model_options(m)
    add_mesh_option(m)
    m.add_argument(
        "--shift", nargs=3, type=number, default=[0.0, 0.0, 0.0], metavar=("S1", "S2", "S3"),
        help="offset of the mesh in steps, 0 or 0.5 each",
    )
    m.add_argument("--eigenvectors", action="store_true", help="also write the eigenvectors")
    m.add_argument("--velocities", action="store_true",
                   help="also write the group velocities")
    m.add_argument(
        "--no-symmetry", action="store_true",
        help="one point of each pair q, -q instead of one per star of the point group",
    )
    m.add_argument(
        "--output", "-o", metavar="FILE", required=True,
        help="FILE.yaml (phonopy's mesh.yaml), FILE.hdf5 (phonopy's mesh.hdf5), .json or .npz",
    )
    m.set_defaults(func=run_mesh)


def run_mesh(args: argparse.Namespace) -> int:
    """``quorvel mesh``: phonons on a mesh, written to --output."""
    import numpy as np

    from ..core.memory import check_memory
    from ..properties import phonopy_formats
    from ..properties import writers as output
    from ..sampling.mesh import QMesh

    check_outputs(args)
    check_mesh_size(args.mesh)
    check_shift(args.shift)
    suffix = args.output.lower().rsplit(".", 1)[-1]
    if suffix in ("hdf5", "h5"):
        try:
            import h5py  # noqa: F401
        except ImportError:
            raise UsageError("--output FILE.hdf5 needs h5py: pip install 'quorvel[hdf5]'") \
                from None
    fc = load_model(args)
    qmesh = QMesh(tuple(args.mesh), tuple(float(s) % 1.0 for s in args.shift))
    symmetry = not args.no_symmetry
    n_atoms = len(fc.crystal.symbols)
    n_rows = qmesh.n_points // (48 if symmetry else 2) + 1
    per_row = 8 * 3 * n_atoms * (1 + (3 if args.velocities else 0))
    if args.eigenvectors:
        per_row += 16 * (3 * n_atoms) ** 2 * 2  # the eigenvectors and the file's copy
    check_memory(qmesh.n_points * 100 + n_rows * per_row,
                 f"the phonons on mesh {' x '.join(map(str, args.mesh))}",
                 "a smaller --mesh lowers it")
    if symmetry:
        from ..sampling.mesh_symmetry import irreducible_mesh

        ir, counts, _ = irreducible_mesh(fc.crystal, qmesh.mesh, qmesh.shift)
        qpts, weights = qmesh.points(ir), counts.astype(np.int64)
        how = "one per star of the point group"
    else:
        qpts, weights = qmesh.reduced_points(np.arange(qmesh.n_points))
        weights = np.round(weights).astype(np.int64)
        how = "after q/-q pairing"
    note(args, f"mesh {' x '.join(map(str, args.mesh))}: {len(qpts)} q-points, {how}")
    modes = compute(args, fc, qpts, "mesh", eigenvectors=args.eigenvectors,
                    group_velocities=args.velocities)
    eigenvectors = modes.eigenvectors if args.eigenvectors else None
    velocities = modes.group_velocities if args.velocities else None
    if suffix in ("hdf5", "h5"):
        written = phonopy_formats.write_mesh_hdf5(
            args.output, args.mesh, qpts, weights, modes.frequencies, args.unit,
            eigenvectors=eigenvectors, group_velocities=velocities)
        note(args, f"wrote {written} (phonopy's mesh.hdf5)")
    elif phonopy_formats.is_phonopy_format("mesh", args.output):
        written = phonopy_formats.write_mesh_yaml(
            args.output, args.mesh, qpts, weights, fc.crystal, modes.frequencies, args.unit,
            eigenvectors=eigenvectors, group_velocities=velocities)
        note(args, f"wrote {written} (phonopy's mesh.yaml)")
    else:
        arrays = output.qpoints_arrays(qpts, modes.frequencies, args.unit,
                                       list(fc.crystal.symbols), eigenvectors=eigenvectors,
                                       group_velocities=velocities)
        arrays.update({"weights": weights, "mesh": np.array(args.mesh)})
        note(args, f"wrote {output.write_table(args.output, 'mesh', arrays)}")
    return 0
