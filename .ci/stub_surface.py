"""What stubtest cannot see in an extension module: run as `python stub_surface.py MODULE...`.

stubtest passes over private names that a module or its stub lacks, and it cannot
read the signature of a function written in C++ (`inspect.signature` fails on
them), so a stub could drift in either without a word. This check holds:

- the names a stub declares or re-exports are exactly the module's attributes
  (the names a module binds at load are part of its behaviour);
- every function and method of a stub has the parameters of the signature that
  pybind11 writes as the first line of its docstring: the same names, in the same
  order, of the same kind, with a default exactly where the module has one and,
  where the stub spells the default out, the same value.
"""
from __future__ import annotations

import ast
import importlib
import re
import sys
from pathlib import Path
from types import FunctionType, ModuleType
from typing import Any

_NO_DEFAULT = object()
_UNSPELLED = object()


def stub_tree(module: ModuleType) -> ast.Module:
    assert module.__file__ is not None
    name = module.__name__.rpartition(".")[2]
    return ast.parse(Path(module.__file__).with_name(name + ".pyi").read_text())


def declared_names(tree: ast.Module) -> set[str]:
    """Names the stub defines or re-exports (`import x as x`, `from m import y as y`)."""
    names: set[str] = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(target.id for target in node.targets if isinstance(target, ast.Name))
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update(alias.name for alias in node.names if alias.asname == alias.name)
    return names


def default_value(node: ast.expr | None) -> object:
    if node is None:
        return _NO_DEFAULT
    if isinstance(node, ast.Constant) and node.value is Ellipsis:
        return _UNSPELLED
    try:
        return ast.literal_eval(node)
    except ValueError:
        return _UNSPELLED


def parameters(function: ast.FunctionDef) -> list[tuple[str, str, object]]:
    """(name, kind, default) of each parameter, in order."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults: list[ast.expr | None] = [None] * (len(positional) - len(args.defaults))
    defaults += args.defaults
    listed = [(arg.arg, "positional", default_value(node)) for arg, node in zip(positional, defaults)]
    if args.vararg:
        listed.append((args.vararg.arg, "*args", _NO_DEFAULT))
    listed += [(arg.arg, "keyword-only", default_value(node)) for arg, node in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        listed.append((args.kwarg.arg, "**kwargs", _NO_DEFAULT))
    return listed


def runtime_signature(function: Any) -> ast.FunctionDef | None:
    """The signature pybind11 put on the first docstring line; none for a Python function."""
    lines = (getattr(function, "__doc__", None) or "").strip().splitlines()
    header = re.match(r"\w*(\(.*\)) -> .*$", lines[0]) if lines else None
    if header is None:
        return None
    # A default pybind11 cannot spell (an object's repr in angle brackets) stays unchecked.
    spelled = re.sub(r"= <[^>]*>", "= ...", header.group(1))
    node = ast.parse(f"def signature{spelled}: ...").body[0]
    assert isinstance(node, ast.FunctionDef)
    return node


def signature_problems(where: str, declared: ast.FunctionDef, function: Any, *, getter: bool = False) -> list[str]:
    runtime = runtime_signature(function)
    if runtime is None:
        if isinstance(function, FunctionType):
            return []  # written in Python: stubtest has compared it already
        return [f"{where}: the module's signature is unreadable"]
    stub_params, runtime_params = parameters(declared), parameters(runtime)
    if getter and stub_params and runtime_params:
        # pybind11 names the instance of a property getter arg0.
        runtime_params[0] = (stub_params[0][0], *runtime_params[0][1:])
    if [(name, kind) for name, kind, _ in stub_params] != [(name, kind) for name, kind, _ in runtime_params]:
        return [f"{where}: stub has ({_spell(stub_params)}), module has ({_spell(runtime_params)})"]
    problems = []
    for (name, _, stub_default), (_, _, runtime_default) in zip(stub_params, runtime_params):
        if (stub_default is _NO_DEFAULT) != (runtime_default is _NO_DEFAULT):
            problems.append(f"{where}: parameter {name} has a default in only one of stub and module")
        elif _UNSPELLED not in (stub_default, runtime_default) and stub_default != runtime_default:
            problems.append(f"{where}: default of {name} is {stub_default!r} in the stub,"
                            f" {runtime_default!r} in the module")
    return problems


def _spell(params: list[tuple[str, str, object]]) -> str:
    return ", ".join(f"{name} [{kind}]" for name, kind, _ in params)


def module_problems(module: ModuleType) -> list[str]:
    tree = stub_tree(module)
    prefix = module.__name__ + "."
    declared = declared_names(tree)
    bound = {name for name in vars(module) if not (name.startswith("__") and name.endswith("__"))}
    problems = [f"{prefix}{name}: declared in the stub, absent from the module" for name in sorted(declared - bound)]
    problems += [f"{prefix}{name}: bound by the module, missing from the stub" for name in sorted(bound - declared)]
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and hasattr(module, node.name):
            problems += signature_problems(prefix + node.name, node, getattr(module, node.name))
        elif isinstance(node, ast.ClassDef) and hasattr(module, node.name):
            members = vars(getattr(module, node.name))
            for method in node.body:
                if isinstance(method, ast.FunctionDef) and method.name in members:
                    member = members[method.name]
                    getter = isinstance(member, property)
                    problems += signature_problems(f"{prefix}{node.name}.{method.name}", method,
                                                   member.fget if getter else member, getter=getter)
    return problems


def main(names: list[str]) -> int:
    problems = [problem for name in names for problem in module_problems(importlib.import_module(name))]
    for problem in problems:
        print(problem, file=sys.stderr)
    if not problems:
        print(f"stub names and signatures match the modules ({len(names)} modules)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
