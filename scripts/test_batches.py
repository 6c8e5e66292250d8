#!/usr/bin/env python3
"""Rewrites the units of cmake/test_batches.cmake.

    scripts/test_batches.py BUILD_DIR

BUILD_DIR is a build made without TVL_UNITY_TESTS (any build type), whose
test objects name the helpers each test source defines. Sources are put
together, first fit in name order, eight at most to a unit, only where none
can change another's meaning (see cmake/test_batches.cmake).
"""
import glob
import os
import re
import subprocess
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
LIST = os.path.join(ROOT, "cmake", "test_batches.cmake")
MARK = "# The units.\n"
UNIT = 8
# Test target and the library folder its sources lie in (app_ui's lie
# below app's and belong to it alone).
TARGETS = [("util_tests", "src/util"), ("engine_tests", "src/engine"), ("protocol_tests", "src/protocol"),
           ("client_tests", "src/client"), ("daemon_tests", "src/daemon"), ("cli_tests", "src/cli"),
           ("app_tests", "src/app"), ("app_ui_tests", "src/app/ui")]

IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
INCLUDE = re.compile(r'#\s*include\s*[<"]([^">]+)[">]')
_xlib = {}


def includes_xlib(path):
    """Whether the file includes an X11 header, itself or through ours."""
    if path in _xlib:
        return _xlib[path]
    _xlib[path] = False
    try:
        text = open(path, errors="ignore").read()
    except OSError:
        return False
    found = False
    for name in INCLUDE.findall(text):
        if name.startswith("X11/"):
            found = True
        else:
            for base in (os.path.dirname(path), os.path.join(ROOT, "src")):
                p = os.path.normpath(os.path.join(base, name))
                if os.path.isfile(p):
                    found = includes_xlib(p)
                    break
        if found:
            break
    _xlib[path] = found
    return found


def directives(text):
    """The file's `using namespace` lines, the literals' aside."""
    return frozenset(n for n in re.findall(r"^\s*using namespace ([\w:]+)\s*;", text, re.M)
                     if not n.endswith("_literals"))


def helpers(obj):
    """Names of the free functions the object defines for itself alone."""
    out = subprocess.run(["nm", "-C", "--defined-only", obj], capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) < 3 or parts[1] not in "tT":
            continue
        sym = parts[2]
        if sym.startswith("testing::") or "{lambda" in sym or "_Test" in sym:
            continue
        pieces = sym.split("(anonymous namespace)::")
        if len(pieces) < 2 and parts[1] != "t":
            continue
        name = pieces[-1].split("(")[0].split("<")[0]
        if len(pieces) < 2:
            name = name.split("::")[-1]  # static, in a named namespace
        if name and "::" not in name:
            names.add(name.split()[-1])
    return names


def units(build, target, folder):
    sources = sorted(f for f in glob.glob(os.path.join(ROOT, folder, "**", "*_test.cpp"), recursive=True)
                     if not (target == "app_tests" and "/src/app/ui/" in f))
    made = []  # [sources, helpers, identifiers, directives]
    for src in sources:
        text = open(src).read()
        rel = os.path.relpath(src, os.path.join(ROOT, folder))
        if re.search(r"^\s*#\s*define", text, re.M) or includes_xlib(src):
            continue
        obj = os.path.join(build, folder, "CMakeFiles", target + ".dir", rel + ".o")
        if not os.path.exists(obj):
            sys.exit(f"{obj} is missing: build {target} without TVL_UNITY_TESTS first")
        own, names, using = helpers(obj), set(IDENT.findall(text)), directives(text)
        for u in made:
            if len(u[0]) < UNIT and u[3] == using and not own & u[2] and not u[1] & names:
                u[0].append(rel)
                u[1] |= own
                u[2] |= names
                break
        else:
            made.append([[rel], own, names, using])
    return [u[0] for u in made if len(u[0]) > 1]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    text = open(LIST).read()
    head = text[: text.index(MARK) + len(MARK)]
    calls = []
    for target, folder in TARGETS:
        for u in units(build, target, folder):
            calls.append(f"tvl_test_batch({target}\n  " + "\n  ".join(u) + ")")
    open(LIST, "w").write(head + "\n".join(calls) + "\n")


if __name__ == "__main__":
    main()
