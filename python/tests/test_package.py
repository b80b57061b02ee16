"""The package as a whole: its version and its type stubs."""

import ast
import pathlib
import re

import torvane


def test_version_is_the_librarys():
    cmake = pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt"
    version = re.search(r"project\(torvane_features VERSION (\S+)", cmake.read_text()).group(1)
    assert torvane.__version__ == version


def _stub_names(tree):
    names = {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
    return names


def test_stubs_name_every_public_name_and_member():
    stubs = pathlib.Path(torvane.__file__).with_name("__init__.pyi")
    declared = _stub_names(ast.parse(stubs.read_text()))
    public = {n for n in dir(torvane._torvane) if not n.startswith("_")}
    assert public - declared.keys() == set(), "not in the stubs"
    # Aliases the stubs define for their own signatures.
    assert declared.keys() - public - {"Size", "Image", "Disparity", "Matrix"} <= {
        "__version__"
    }, "in the stubs only"
    for name in public:
        obj = getattr(torvane, name)
        node = declared[name]
        if not isinstance(obj, type) or not isinstance(node, ast.ClassDef):
            continue
        members = {n for n in _stub_names(node)} | {
            t.id
            for s in node.body
            if isinstance(s, ast.AnnAssign)
            for t in [s.target]
            if isinstance(t, ast.Name)
        }
        own = {m for m in vars(obj) if not m.startswith("_")}
        assert own - members == set(), f"{name}: members not in the stubs"
