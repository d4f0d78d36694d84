"""Print the package's internal import graph (edges ``a -> b``) and any cycles.

Reads ``src/quorvel/*.py`` with :mod:`ast`: every ``from .x import``,
``from quorvel.x import``, ``import quorvel.x`` and ``from . import x``, at any
depth (imports inside functions included, marked ``(lazy)``), except those
under ``if TYPE_CHECKING:``. Cycles are those of the imports made when a
module is imported (lazy ones are listed, not followed); the exit status is
1 if there is one.

    python benchmarks/import_graph.py
"""

from __future__ import annotations

import ast
import sys
from pathlib import Path

SRC = Path(__file__).resolve().parents[1] / "src" / "quorvel"


def _edges(path: Path) -> set[tuple[str, str, bool]]:
    tree = ast.parse(path.read_text(encoding="utf-8"))
    me = path.stem
    found: set[tuple[str, str, bool]] = set()
    skip: set[int] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.If) and "TYPE_CHECKING" in ast.unparse(node.test):
            for sub in node.body:
                skip.update(id(n) for n in ast.walk(sub))
    top = {id(n) for n in tree.body}
    for node in ast.walk(tree):
        if id(node) in skip:
            continue
        lazy = id(node) not in top
        targets: list[str] = []
        if isinstance(node, ast.ImportFrom):
            mod = node.module or ""
            if node.level == 1 or mod.startswith("quorvel"):
                base = mod.removeprefix("quorvel").lstrip(".")
                if base:
                    targets.append(base.split(".")[0])
                else:
                    targets += [a.name for a in node.names]
        elif isinstance(node, ast.Import):
            targets += [a.name.split(".")[1] for a in node.names
                        if a.name.startswith("quorvel.")]
        for t in targets:
            if t != me and (SRC / f"{t}.py").exists():
                found.add((me, t, lazy))
    return found


def main() -> int:
    edges: set[tuple[str, str, bool]] = set()
    for path in sorted(SRC.glob("*.py")):
        if path.stem != "__init__":
            edges |= _edges(path)
    graph: dict[str, set[str]] = {}
    for a, b, lazy in sorted(edges):
        print(f"{a} -> {b}{'  (lazy)' if lazy else ''}")
        if not lazy:
            graph.setdefault(a, set()).add(b)
    cycles = []

    def visit(node: str, stack: list[str]) -> None:
        for nxt in sorted(graph.get(node, ())):
            if nxt in stack:
                cycles.append(stack[stack.index(nxt):] + [nxt])
            elif len(stack) < 20:
                visit(nxt, stack + [nxt])

    for start in sorted(graph):
        visit(start, [start])
    unique = {tuple(sorted(c[:-1])): c for c in cycles}
    print(f"{len(unique)} cycle(s)")
    for c in unique.values():
        print("  " + " -> ".join(c))
    return 1 if unique else 0


if __name__ == "__main__":
    sys.exit(main())
