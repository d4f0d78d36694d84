"""Print the package's internal import graph, its cycles and its arrows against the layers.

Reads every ``.py`` file under ``src/quorvel`` (subpackages included) with
:mod:`ast` and lists each import of a package module, with its kind: made when
the module is imported (no mark), inside a function (``(lazy)``) or under
``if TYPE_CHECKING:`` (``(typing)``). All three count: a cycle is one through
any of them, and an arrow is *upward* when it points from a layer to a layer
above it, or sideways to another folder of the same floor (see ``LAYERS``).
Within a folder, modules may import one another as long as there is no cycle.
The top-level modules (the package's ``__init__`` and ``_former_paths``, which
maps the former flat paths to their new homes) are the doors: anything may be
imported from them, and no module in a layer may import them.

    python benchmarks/import_graph.py [--src DIR]

``--src`` reads another checkout (e.g. an older flat one, whose modules are put
on the layers of their new homes by ``FLAT_HOMES``). The exit status is 1 if
there is a cycle or an upward arrow.
"""

from __future__ import annotations

import argparse
import ast
import sys
from pathlib import Path

SRC = Path(__file__).resolve().parents[1] / "src" / "quorvel"

#: The floors, bottom first; folders on one floor may not import each other.
LAYERS = (("core",), ("engine",), ("sampling",), ("properties",), ("model", "viewer"), ("io",),
          ("cli", "distributed"))
RANK = {folder: i for i, floor in enumerate(LAYERS) for folder in floor}
DOOR = len(LAYERS)

#: Folder of each module of the flat layout (before the package had folders).
FLAT_HOMES = {
    **dict.fromkeys(("errors", "units", "defaults", "lattice", "crystal", "images",
                     "phase_tables", "dipole", "blas", "build_info"), "core"),
    **dict.fromkeys(("phonons", "modes", "symmetry"), "engine"),
    **dict.fromkeys(("mesh", "mesh_symmetry", "bandpath"), "sampling"),
    **dict.fromkeys(("dos", "projected", "tetrahedron", "thermal", "output"), "properties"),
    "model": "model",
    **dict.fromkeys(("phonopy_io", "phonopy_files", "examples"), "io"),
    "cli": "cli", "distributed": "distributed",
}


def _module_names(src: Path) -> dict[str, Path]:
    """Dotted names (below ``quorvel``) of the package's modules; a package is its name."""
    names = {}
    for path in sorted(src.rglob("*.py")):
        parts = list(path.relative_to(src).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts = parts[:-1]
        names[".".join(parts)] = path
    return names


def _folder(name: str, flat: bool) -> str | None:
    """The layer folder of a module; None for a door."""
    if flat:
        return FLAT_HOMES.get(name) if name else None
    head, dot, _ = name.partition(".")
    if not dot and name not in RANK:
        return None  # a top-level module: a former path, or the package itself
    return head


def _edges(name: str, path: Path, modules: dict[str, Path]) -> set[tuple[str, str, str]]:
    tree = ast.parse(path.read_text(encoding="utf-8"))
    is_pkg = path.name == "__init__.py"
    here = name.split(".") if name else []
    package = here if is_pkg else here[:-1]
    typing_ids: set[int] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.If) and "TYPE_CHECKING" in ast.unparse(node.test):
            for sub in node.body:
                typing_ids.update(id(n) for n in ast.walk(sub))
    top = {id(n) for n in tree.body}
    found: set[tuple[str, str, str]] = set()

    def add(target: str, node: ast.AST) -> None:
        if target == name or target == "_quorvel" or target not in modules:
            return
        kind = "typing" if id(node) in typing_ids else "top" if id(node) in top else "lazy"
        found.add((name, target, kind))

    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            if node.level:
                base = package[:len(package) - (node.level - 1)]
                mod = ".".join(base + ([node.module] if node.module else []))
            elif node.module and (node.module + ".").startswith("quorvel."):
                mod = node.module.removeprefix("quorvel").lstrip(".")
            else:
                continue
            for alias in node.names:
                if alias.name == "_quorvel":
                    continue  # the compiled extension, below every layer
                sub = f"{mod}.{alias.name}" if mod else alias.name
                add(sub if sub in modules else mod, node)
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.startswith("quorvel."):
                    add(alias.name.removeprefix("quorvel."), node)
    return found


def _cycles(graph: dict[str, set[str]]) -> list[list[str]]:
    found: dict[tuple[str, ...], list[str]] = {}

    def visit(node: str, stack: list[str]) -> None:
        for nxt in sorted(graph.get(node, ())):
            if nxt in stack:
                cycle = stack[stack.index(nxt):] + [nxt]
                found.setdefault(tuple(sorted(cycle[:-1])), cycle)
            elif len(stack) < 30:
                visit(nxt, stack + [nxt])

    for start in sorted(graph):
        visit(start, [start])
    return list(found.values())


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--src", type=Path, default=SRC, help="the package folder")
    args = parser.parse_args(argv)
    modules = _module_names(args.src)
    flat = not any("." in m for m in modules)
    edges: set[tuple[str, str, str]] = set()
    for name, path in modules.items():
        if name:  # the package's __init__ is the door; its lazy names are by string
            edges |= _edges(name, path, modules)
    graph: dict[str, set[str]] = {}
    upward = []
    for a, b, kind in sorted(edges):
        print(f"{a} -> {b}" + ("" if kind == "top" else f"  ({kind})"))
        graph.setdefault(a, set()).add(b)
        fa, fb = _folder(a, flat), _folder(b, flat)
        if fa is None:
            continue  # a door may import anything
        if fb is None or (fa != fb and RANK[fb] >= RANK[fa]):
            upward.append((a, b, kind))
    cycles = _cycles(graph)
    counts = {k: sum(1 for e in edges if e[2] == k) for k in ("top", "lazy", "typing")}
    print(f"{len(edges)} arrow(s): {counts['top']} at import, {counts['lazy']} in functions, "
          f"{counts['typing']} for type checking")
    print(f"{len(cycles)} cycle(s)")
    for c in cycles:
        print("  " + " -> ".join(c))
    print(f"{len(upward)} upward arrow(s)")
    for a, b, kind in upward:
        print(f"  {a} -> {b}" + ("" if kind == "top" else f"  ({kind})"))
    return 1 if cycles or upward else 0


if __name__ == "__main__":
    sys.exit(main())
