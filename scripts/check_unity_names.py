#!/usr/bin/env python3
"""Finds file-local functions that meet in one unity translation unit.

Every library and test program is compiled a few source files to a unit, so a function a file keeps to itself
(in an anonymous namespace, or static) shares its unit with the other files' own functions. Two of one name
and the same parameters do not compile; two of one name and different parameters compile into an overload
set, and a call meant for one file's helper may then pick the other's. This lists, for every unit object of a
build folder, the file-local functions defined with more than one parameter list, and reports those whose name
two source files of the unit define. Exits 1 when it finds any.

Usage: scripts/check_unity_names.py BUILD_DIR
"""
import pathlib
import re
import subprocess
import sys

ANON = "(anonymous namespace)"


def file_local_function(demangled):
    """(name, signature) of a free function of an anonymous namespace, its template arguments left out of the
    name; None for anything else (members, lambdas and what is nested in a function, compiler clones)."""
    text = re.sub(r" \[clone [^\]]*\]$", "", demangled).replace(ANON, "{anon}")
    text = re.sub(r"\[abi:[^\]]*\]", "", text)
    depth = 0
    for i, ch in enumerate(text):
        if ch in "<(" and not (ch == "(" and depth == 0):
            depth += 1
        elif ch in ">)":
            depth -= 1
        elif ch == "(" and depth == 0:
            name = text[:i].split(" ")[-1]  # a template's return type stands before its name
            name = re.sub(r"<.*>$", "", name)
            if "{lambda" in name or "operator" in name or "{unnamed" in name or "$" in name:
                return None
            if not re.search(r"\{anon\}::[A-Za-z_]\w*$", name):
                return None
            rest, level = text[i:], 0
            for j, c in enumerate(rest):
                level += c == "("
                level -= c == ")"
                if level == 0:
                    return (None if "::" in rest[j + 1:] else (name, text))
            return None
    return None


def units(build_dir):
    for source in sorted(build_dir.rglob("Unity/unity_*_cxx.cxx")):
        obj = source.with_name(source.name + ".o")
        if obj.exists():
            files = re.findall(r'#include\s+"([^"]+)"', source.read_text())
            yield source, obj, [pathlib.Path(f) for f in files]


def defining_files(files, name):
    """The files of a unit that define a free function `name` at namespace scope (a line that starts in
    column 0, as every such definition does here, naming it before its parameter list)."""
    pattern = re.compile(r"^(?!return\b)[A-Za-z_][^=;(]*[\s*&>]" + re.escape(name) + r"(<[^>]*>)?\(", re.M)
    return [f for f in files if f.exists() and pattern.search(f.read_text(errors="replace"))]


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    build_dir = pathlib.Path(sys.argv[1])
    found = []
    checked = 0
    for source, obj, files in units(build_dir):
        checked += 1
        out = subprocess.run(["nm", "-C", "--defined-only", str(obj)], capture_output=True, text=True,
                             check=True).stdout
        signatures = {}
        for line in out.splitlines():
            parts = line.split(" ", 2)
            if len(parts) != 3 or parts[1] != "t":
                continue
            found_function = file_local_function(parts[2])
            if found_function:
                signatures.setdefault(found_function[0], set()).add(found_function[1])
        for name, sigs in sorted(signatures.items()):
            if len(sigs) < 2:
                continue
            short = name.rsplit("::", 1)[-1]
            definers = defining_files(files, short)
            if len(definers) > 1:
                found.append((source, name, sorted(sigs), definers))
    if checked == 0:
        print(f"check_unity_names: no unity objects under {build_dir}; build it first", file=sys.stderr)
        return 2
    for source, name, sigs, definers in found:
        print(f"{source}: '{name}' is defined by {', '.join(str(d) for d in definers)} and meets as an overload:")
        for sig in sigs:
            print(f"    {sig}")
    if found:
        print("Give each file's own function a name of its own (docs/architecture.md, Compiler).")
        return 1
    print(f"check_unity_names: {checked} unity units, no file-local names meet")
    return 0


if __name__ == "__main__":
    sys.exit(main())
