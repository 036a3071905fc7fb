"""The way of the code runs one direction: no include from a lower layer of the core to a
higher one, and no two modules of the package that import each other at run time."""

from __future__ import annotations

import ast
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# The core's directories from the bottom up; a directory includes only its own and lower ones.
LAYERS = ["common", "linalg", "basis", "design", "family", "stats", "inner", "score", "outer", "fit", "persist"]


def _includes(path: Path) -> list[str]:
    return re.findall(r'^#include "([^"]+)"', path.read_text(), flags=re.M)


def test_core_includes_run_from_higher_layers_to_lower_ones():
    if not (ROOT / "src").is_dir():
        pytest.skip("no source tree")
    wrong = []
    for path in sorted((ROOT / "src").rglob("*.[ch]pp")):
        layer = path.relative_to(ROOT / "src").parts[0]
        for target in _includes(path):
            if "/" not in target:
                continue
            lower = target.split("/")[0]
            assert layer in LAYERS and lower in LAYERS, f"{path}: layer of {target} is not listed"
            if LAYERS.index(lower) > LAYERS.index(layer):
                wrong.append(f"{path.relative_to(ROOT)} includes {target}")
    assert not wrong, "\n".join(wrong)


def _runtime_imports(path: Path) -> set[str]:
    """The package modules a module imports, outside `if TYPE_CHECKING:` blocks."""
    tree = ast.parse(path.read_text())
    skipped: set[int] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.If) and "TYPE_CHECKING" in ast.unparse(node.test):
            skipped.update(id(n) for child in node.body for n in ast.walk(child))
    found = set()
    for node in ast.walk(tree):
        if id(node) in skipped or not isinstance(node, ast.ImportFrom) or node.level != 1:
            continue
        if node.module:
            found.add(node.module.split(".")[0])
        else:
            found.update(alias.name for alias in node.names)
    return found


def test_no_two_package_modules_import_each_other():
    package = ROOT / "vorsk"
    graph = {p.stem: _runtime_imports(p) for p in package.glob("*.py")}
    graph = {m: {t for t in targets if t in graph} for m, targets in graph.items()}
    # Depth-first search for a cycle.
    state: dict[str, int] = {}
    stack: list[str] = []

    def visit(m: str) -> None:
        state[m] = 1
        stack.append(m)
        for t in sorted(graph[m]):
            if state.get(t) == 1:
                raise AssertionError("import cycle: " + " -> ".join(stack[stack.index(t):] + [t]))
            if t not in state:
                visit(t)
        stack.pop()
        state[m] = 2

    for m in sorted(graph):
        if m not in state:
            visit(m)
