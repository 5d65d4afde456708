"""The package's layout keeps its rules: imports point one way (the command
line, then dumps and ONNX models, then reports, then the engine's front
end, then the native modules), with no cycle, counting the imports inside
functions; no module uses a private name of another; every subpackage says
what it is for."""

import ast
import os
from collections import defaultdict

import pytest

PACKAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src", "calvora")

# What may import what: a module imports only from its own subsystem or
# from one of a lower rank; dumps and onnx are side by side and never
# import each other.
RANKS = {"calvora": 6, "calvora.__main__": 6, "calvora.cli": 5, "calvora.dumps": 4, "calvora.onnx": 4,
         "calvora.report": 3, "calvora.engine": 2, "calvora._engine": 1, "calvora.snr_lib": 1,
         "calvora.common": 0}


def module_name(path):
    relative = os.path.relpath(path, os.path.dirname(PACKAGE))[:-3].replace(os.sep, ".")
    return relative[:-len(".__init__")] if relative.endswith(".__init__") else relative


def sources():
    for folder, _, files in os.walk(PACKAGE):
        for name in sorted(files):
            if name.endswith(".py"):
                path = os.path.join(folder, name)
                with open(path) as handle:
                    yield module_name(path), ast.parse(handle.read(), path)


MODULES = dict(sources())


def subsystem(name):
    """The key of RANKS that a module of the package belongs to."""
    parts = name.split(".")
    return ".".join(parts[:2]) if len(parts) > 1 else name


def imports(tree, importer):
    """(module imported, names taken from it) for every import of the
    package in `tree`, wherever it stands; `from calvora.x import y` of a
    submodule y counts as an import of calvora.x.y."""
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found += [(alias.name, ()) for alias in node.names if alias.name.split(".")[0] == "calvora"]
        elif isinstance(node, ast.ImportFrom) and node.module and node.module.split(".")[0] == "calvora":
            for alias in node.names:
                submodule = f"{node.module}.{alias.name}"
                if submodule in MODULES or submodule in ("calvora._engine", "calvora.snr_lib"):
                    found.append((submodule, ()))
                else:
                    found.append((node.module, (alias.name,)))
    return found


def graph():
    edges = defaultdict(set)
    for name, tree in MODULES.items():
        for imported, _ in imports(tree, name):
            if imported != name:
                edges[name].add(imported)
    return edges


def test_every_module_is_of_a_known_subsystem():
    assert {subsystem(name) for name in MODULES} <= set(RANKS)


def test_imports_point_one_way():
    wrong = []
    for name, targets in graph().items():
        for target in targets:
            mine, theirs = subsystem(name), subsystem(target)
            if mine != theirs and RANKS[theirs] >= RANKS[mine]:
                wrong.append(f"{name} imports {target}")
    assert not wrong


def test_no_import_cycle():
    edges = graph()
    state = {}

    def visit(name, path):
        if state.get(name) == "open":
            raise AssertionError("import cycle: " + " -> ".join(path[path.index(name):] + [name]))
        if state.get(name) == "done":
            return
        state[name] = "open"
        for target in sorted(edges.get(name, ())):
            visit(target, path + [name])
        state[name] = "done"

    for name in sorted(MODULES):
        visit(name, [])


def private_uses(name, tree):
    """Private names of other modules of the package that `tree` uses:
    imported by name, or read as an attribute of an imported module."""
    found = []
    aliases = {}
    for imported, names in imports(tree, name):
        found += [f"{imported}.{n}" for n in names if n.startswith("_") and imported != name]
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.module and node.module.startswith("calvora"):
            for alias in node.names:
                if f"{node.module}.{alias.name}" in MODULES:
                    aliases[alias.asname or alias.name] = f"{node.module}.{alias.name}"
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.startswith("calvora") and alias.asname:
                    aliases[alias.asname] = alias.name
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id in aliases \
                and node.attr.startswith("_") and not node.attr.startswith("__"):
            found.append(f"{aliases[node.value.id]}.{node.attr}")
    return found


def test_no_module_uses_a_private_name_of_another():
    used = {name: private_uses(name, tree) for name, tree in MODULES.items()}
    # The native engine is the engine front end's own, as snr_lib is public.
    allowed = {("calvora.engine", "calvora._engine"), ("calvora.engine.runner", "calvora._engine")}
    wrong = [f"{name} uses {what}" for name, names in used.items() for what in names]
    wrong += [f"{name} imports calvora._engine" for name, targets in graph().items()
              if "calvora._engine" in targets and (name, "calvora._engine") not in allowed]
    assert not wrong


@pytest.mark.parametrize("package", sorted(name for name in MODULES
                                           if os.path.isdir(os.path.join(PACKAGE, *name.split(".")[1:]))))
def test_every_package_says_what_it_is_for_and_exports(package):
    tree = MODULES[package]
    doc = ast.get_docstring(tree)
    assert doc and len(doc.splitlines()) >= 3, f"{package} has no docstring of a few lines"
    if package != "calvora":
        exported = [node for node in tree.body if isinstance(node, ast.Assign)
                    and any(getattr(target, "id", None) == "__all__" for target in node.targets)]
        assert exported, f"{package} declares no __all__"
