"""``quorvel dos``: the density of states on a mesh, Gaussian or tetrahedron, total or
projected."""

from __future__ import annotations

import argparse
import math
import sys
from pathlib import Path

from ..core.defaults import (
    ADAPTIVE_FACTOR,
    BIN_MARGIN_WIDTHS,
    DOS_BINS,
    DOS_MIN_WIDTH_THZ,
    DOS_WIDTH_THZ,
)
from .options import (
    MAX_BINS,
    MAX_WIDTH,
    CommandError,
    HelpFormatter,
    UsageError,
    add_mesh_option,
    add_model_options,
    number,
    positive_int,
    positive_number,
)
from .plumbing import (
    check_mesh_size,
    check_outputs,
    compute,
    load_model,
    make_progress,
    note,
    title,
)


def add_parser(sub) -> None:
    """The ``dos`` sub-command's options."""
    d = sub.add_parser(
        "dos",
        help="phonon density of states on a q-point mesh",
        description="Phonon density of states on a Γ-centred Monkhorst-Pack mesh with "
        "Gaussian broadening (fixed or adaptive), normalised to 3N modes per cell.",
        formatter_class=HelpFormatter,
    )
    add_model_options(d)
    add_mesh_option(d)
    d.add_argument(
        "--width",
        type=positive_number,
        help=f"Gaussian standard deviation, in --unit (default: {DOS_WIDTH_THZ} THz)",
    )
    d.add_argument("--bins", type=positive_int, default=DOS_BINS,
                   help="number of frequency bins")
    d.add_argument(
        "--adaptive",
        action="store_true",
        help="one width per mode, a·|group velocity|·mesh spacing (needs velocities)",
    )
    d.add_argument(
        "--adaptive-factor",
        type=positive_number,
        default=ADAPTIVE_FACTOR,
        help="the factor a of --adaptive",
    )
    d.add_argument(
        "--min-width",
        type=positive_number,
        help=f"smallest width with --adaptive, in --unit (default: {DOS_MIN_WIDTH_THZ} THz)",
    )
    d.add_argument(
        "--fmin",
        type=number,
        help="lowest frequency of the bins, in --unit "
        f"(default: {BIN_MARGIN_WIDTHS} widths below the lowest mode)",
    )
    d.add_argument(
        "--fmax",
        type=number,
        help="highest frequency of the bins, in --unit "
        f"(default: {BIN_MARGIN_WIDTHS} widths above the highest mode)",
    )
    d.add_argument(
        "--method",
        choices=("gaussian", "tetrahedron"),
        default="gaussian",
        help="Gaussian broadening, or the linear tetrahedron method (no width; the DOS at the "
        "bin centres)",
    )
    d.add_argument(
        "--projected",
        action="store_true",
        help="also give the DOS projected on each atom and each element (needs eigenvectors)",
    )
    d.add_argument(
        "--no-symmetry",
        action="store_true",
        help="with --method tetrahedron: compute the phonons on the whole mesh instead of one "
        "point per star of the point group (the same result; for checks)",
    )
    d.add_argument("--plot", metavar="FILE", help="plot to FILE.png, .svg or .pdf")
    d.add_argument(
        "--output", "-o", metavar="FILE",
        help="write FILE.csv, .json or .npz, or for FILE.dat phonopy's total_dos.dat (with "
        "--projected its projected_dos.dat)",
    )
    d.set_defaults(func=run_dos)


def run_dos(args: argparse.Namespace) -> int:
    """``quorvel dos``: density of states on a mesh."""
    import numpy as np

    from ..properties import dos
    from ..properties import writers as output
    from ..sampling.mesh import monkhorst_pack

    check_dos_options(args)
    if args.method == "tetrahedron":
        return run_tetrahedron_dos(args)
    fc = load_model(args)
    _check_gaussian_memory(args, len(fc.crystal.symbols))
    qpts, weights = monkhorst_pack(tuple(args.mesh))
    note(args, f"mesh {' x '.join(map(str, args.mesh))}: {len(qpts)} q-points after q/-q pairing")
    if args.projected:
        modes, proj = _projected_modes(args, fc, qpts)
    else:
        modes = compute(args, fc, qpts, "dos", eigenvectors=False,
                        group_velocities=args.adaptive)
    freqs = modes.frequencies
    widths, meta = _widths(args, fc, modes)
    edges = dos.frequency_bins(freqs, widths, args.bins, fmin=args.fmin, fmax=args.fmax)
    if not np.all(np.isfinite(edges)):
        raise CommandError("the frequency range of the bins is not finite; give --fmin and "
                           "--fmax, or smaller widths")
    progress, close = make_progress(args, "broadening", unit="mode")
    try:
        values = dos.gaussian_dos(freqs, edges, widths, weights, progress=progress)
    finally:
        close()
    arrays = output.dos_arrays(
        edges, values, args.unit, mesh=np.array(args.mesh), n_modes=freqs.shape[1], **meta
    )
    if args.projected:
        from ..properties import projected

        pdos = projected.gaussian_projected_dos(freqs, edges, widths, proj, weights)
        arrays.update(projected.projected_arrays(pdos, list(fc.crystal.symbols)))
        return _write_dos(args, fc, arrays)
    if args.output:
        note(args, f"wrote {_write_output(args.output, arrays)}")
    if args.plot:
        note(args, f"wrote {output.plot_dos(args.plot, arrays, title(fc))}")
    if not args.output and not args.plot:
        lines = [f"# {'frequency (' + args.unit + ')':>18} {'DOS (1/' + args.unit + ')':>16}"]
        lines += [f"{x:20.6f} {y:16.8f}" for x, y in zip(arrays["frequency"], values + 0.0)]
        sys.stdout.write("\n".join(lines) + "\n")
    return 0


def _phonon_chunks(args: argparse.Namespace, fc, total: int | None, **kwargs):
    """A ``phonons(q, eigenvectors)`` for chunks of one run with the command line's
    options and one progress bar over ``total`` q-points (None: one call), and the
    function that closes the bar."""
    progress, close = make_progress(args, "dos")
    common = {"dipole": False if args.no_nac else None, "unit": args.unit,
              "threads": args.threads, "solver": args.solver}
    if kwargs.get("group_velocities"):
        common["symmetrize_velocities"] = not args.no_velocity_symmetry
    done = [0]

    def phonons(q, eigenvectors: bool):
        base = done[0]
        modes = fc.phonons(q, eigenvectors=eigenvectors,
                           progress=lambda d, t: progress(base + d, total or t),
                           **common, **kwargs)
        done[0] += len(q)
        return modes

    return phonons, close


def _check_gaussian_memory(args: argparse.Namespace, n_atoms: int) -> None:
    """Refuse a Gaussian DOS that cannot fit, before the mesh is built."""
    from ..core.memory import check_memory, mesh_run_memory

    n_points = math.prod(args.mesh)
    per_row = 32  # the q-point and its weight
    if args.adaptive:
        per_row += 3 * n_atoms * 4 * 8 * 2  # velocities (3 per mode), widths, their copies
    if args.projected:
        per_row += 24 * n_atoms * n_atoms  # |e|² per atom
    # the mesh's points, their reduction and the sums' temporaries: about 300 bytes a
    # mesh point measured (NaCl, 128³)
    need = mesh_run_memory(n_points, n_points // 2 + 1, n_atoms, index=320, per_row=per_row,
                           eigenvector_chunk=args.projected)
    what = "the projected DOS" if args.projected else "the DOS"
    check_memory(need, f"{what} on mesh {' x '.join(map(str, args.mesh))}",
                 "a smaller --mesh lowers it")


def _projected_modes(args: argparse.Namespace, fc, qpts):
    """Frequencies (and velocities with --adaptive) at ``qpts`` and the per-atom weights
    |e|², averaged over degenerate modes, computed chunk by chunk: the eigenvectors of
    one chunk at a time."""
    import types

    import numpy as np

    from ..core.memory import EIGENVECTOR_CHUNK
    from ..properties import projected

    n_atoms = len(fc.crystal.symbols)
    nb = 3 * n_atoms
    step = max(1, EIGENVECTOR_CHUNK // (nb * nb))
    freqs = np.empty((len(qpts), nb))
    proj = np.empty((len(qpts), nb, n_atoms))
    velocities = np.empty((len(qpts), nb, 3)) if args.adaptive else None
    phonons, close = _phonon_chunks(args, fc, len(qpts), group_velocities=args.adaptive)
    try:
        for start in range(0, len(qpts), step):
            part = slice(start, start + step)
            modes = phonons(qpts[part], True)
            freqs[part] = modes.frequencies
            proj[part] = projected.mode_projections(modes.frequencies, modes.eigenvectors,
                                                    args.unit)
            if velocities is not None:
                velocities[part] = modes.group_velocities
            del modes
    finally:
        close()
    return types.SimpleNamespace(frequencies=freqs, group_velocities=velocities), proj


def _widths(args: argparse.Namespace, fc, modes) -> tuple[object, dict]:
    """The Gaussian widths of ``quorvel dos`` (one, or one per mode with --adaptive) and
    the columns that record them."""
    from ..properties import dos
    from ..sampling.mesh import mesh_spacing

    factor = dos.unit_factor(args.unit)
    if args.adaptive:
        min_width = args.min_width if args.min_width else DOS_MIN_WIDTH_THZ * factor
        spacing = mesh_spacing(fc.crystal.cell, tuple(args.mesh))
        widths = dos.adaptive_widths(modes.group_velocities, spacing, unit=args.unit,
                                     factor=args.adaptive_factor, min_width=min_width)
        return widths, {"adaptive_factor": args.adaptive_factor, "min_width": min_width}
    width = args.width if args.width else DOS_WIDTH_THZ * factor
    return width, {"width": width}


def check_dos_options(args: argparse.Namespace) -> None:
    """UsageError for options of ``quorvel dos`` out of range or not going together,
    before anything is computed."""
    check_outputs(args)
    check_mesh_size(args.mesh)
    if (args.output and not args.projected and args.output.lower().endswith(".dat")
            and Path(args.output).name.lower().startswith("projected")):
        raise UsageError(f"--output {args.output!r}: phonopy's projected_dos.dat needs "
                         "--projected (a .dat file without it is total_dos.dat)")
    if args.bins > MAX_BINS:
        raise UsageError(f"--bins {args.bins} is more than {MAX_BINS}")
    for name in ("width", "min_width", "adaptive_factor"):
        value = getattr(args, name)
        if value is not None and value > MAX_WIDTH:
            raise UsageError(f"--{name.replace('_', '-')} {value:g} is larger than {MAX_WIDTH:g}")
    if args.fmin is not None and args.fmax is not None:
        if not args.fmax > args.fmin:
            raise UsageError("--fmax must be larger than --fmin")
        if not math.isfinite(args.fmax - args.fmin):
            raise UsageError("--fmin and --fmax are too far apart")
    if args.method == "tetrahedron":
        for name in ("width", "min_width"):
            if getattr(args, name) is not None:
                raise UsageError(f"--{name.replace('_', '-')} has no meaning with --method "
                                 "tetrahedron")
        if args.adaptive:
            raise UsageError("--adaptive has no meaning with --method tetrahedron")
    elif args.no_symmetry:
        raise UsageError("--no-symmetry goes with --method tetrahedron")


def run_tetrahedron_dos(args: argparse.Namespace) -> int:
    """``quorvel dos --method tetrahedron``: the DOS at the bin centres, tetrahedron method."""
    import numpy as np

    from ..properties import dos, tetrahedron
    from ..properties import writers as output
    from ..sampling.mesh import QMesh

    fc = load_model(args)
    qmesh = QMesh(tuple(args.mesh))
    cell = fc.crystal.cell
    symmetry = not args.no_symmetry
    tetrahedron.check_mesh_memory(qmesh, len(fc.crystal.symbols), projected=args.projected,
                                  symmetry=symmetry)
    mesh_text = " x ".join(map(str, args.mesh))
    if args.projected or args.no_symmetry:
        note(args, f"mesh {mesh_text}: tetrahedron method on the whole mesh (one of each "
              "q, -q computed)")
    else:
        note(args, f"mesh {mesh_text}: phonons at one point per star of the point group, "
              "tetrahedra of the whole mesh")
    # One bar over the chunks of mesh_modes: q-points computed in all (one call but for
    # the projected DOS, whose rows are one of each q, -q).
    n_self = math.prod(2 if n % 2 == 0 else 1 for n in qmesh.mesh)
    phonons, close = _phonon_chunks(
        args, fc, (qmesh.n_points + n_self) // 2 if args.projected else None)
    try:
        freqs, proj, rows = tetrahedron.mesh_modes(fc, qmesh, projected=args.projected,
                                                   symmetry=symmetry, unit=args.unit,
                                                   phonons=phonons)
    finally:
        close()
    edges = dos.frequency_bins(freqs, 0.0, args.bins, fmin=args.fmin, fmax=args.fmax)
    if not np.all(np.isfinite(edges)):
        raise CommandError("the frequency range of the bins is not finite; give --fmin and "
                           "--fmax")
    centres = 0.5 * (edges[1:] + edges[:-1])
    threads = args.threads
    if proj is not None:
        pdos = tetrahedron.tetrahedron_dos(freqs, cell, qmesh.mesh, centres, projections=proj,
                                           rows=rows, threads=threads)
        values = pdos.sum(axis=1)
    else:
        values = tetrahedron.tetrahedron_dos(freqs, cell, qmesh.mesh, centres, rows=rows,
                                             threads=threads)
    arrays = output.dos_arrays(edges, values, args.unit, mesh=np.array(args.mesh),
                               n_modes=freqs.shape[1], method="tetrahedron")
    if proj is not None:
        from ..properties import projected

        arrays.update(projected.projected_arrays(pdos, list(fc.crystal.symbols)))
    return _write_dos(args, fc, arrays)


def _write_dos(args: argparse.Namespace, fc, arrays: dict) -> int:
    """Write, plot or print a density of states that may have projected columns."""
    from ..properties import projected
    from ..properties import writers as output

    has_projections = "projected_dos" in arrays
    if args.output:
        note(args, f"wrote {_write_output(args.output, arrays)}")
    if args.plot:
        if has_projections:
            written = projected.plot_projected_dos(args.plot, arrays, title(fc))
        else:
            written = output.plot_dos(args.plot, arrays, title(fc))
        note(args, f"wrote {written}")
    if not args.output and not args.plot:
        sys.stdout.write(projected.dos_text(arrays))
    return 0


def _write_output(path: str, arrays: dict) -> str:
    """Write the --output file of a density of states; return what to report."""
    from ..properties import phonopy_formats, projected
    from ..properties import writers as output

    if phonopy_formats.is_phonopy_format("dos", path):
        if "projected_dos" in arrays:
            return f"{phonopy_formats.write_projected_dos(path, arrays)} (phonopy's " \
                "projected_dos.dat)"
        return f"{phonopy_formats.write_total_dos(path, arrays)} (phonopy's total_dos.dat)"
    if "projected_dos" in arrays:
        return str(projected.write_table(path, arrays))
    return str(output.write_table(path, "dos", arrays))
