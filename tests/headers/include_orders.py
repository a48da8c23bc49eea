#!/usr/bin/env python3
"""Writes translation units that include every public header, so that each header is read before every
other header it does not itself include (and so after it), in at least one unit: a header that breaks
another one included after it (a name it declares that changes the other's lookup) fails to compile.

usage: include_orders.py INCLUDE_DIR OUT_DIR
Each unit is a topological order of the headers (a header's own includes are read with it); the units are
chosen greedily until every ordered pair of headers that do not include one another has been read both
ways. Prints the paths of the units written. Also writes OUT_DIR/outside.hpp, which includes every header from
outside the library (standard, third-party, platform) that a public header includes: the units read those
first, precompiled once, since the orders concern the library's own headers and those take most of the time.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"(orva_multimodal[^"]*\.hpp)"', re.M)
ANY_INCLUDE = re.compile(r'^\s*#\s*include\s+([<"][^>"]+[>"])', re.M)


def headers(root):
    found = []
    for folder, _, files in os.walk(root):
        for name in files:
            if name.endswith(".hpp"):
                found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(h for h in found if h.startswith("orva_multimodal"))


def closures(root, names):
    direct = {}
    for h in names:
        with open(os.path.join(root, h), encoding="utf-8") as f:
            direct[h] = {d for d in INCLUDE.findall(f.read()) if d in names and d != h}
    closure = {}

    def visit(h, seen):
        if h in closure:
            return closure[h]
        out = set()
        for d in direct[h]:
            if d not in seen:
                out |= {d} | visit(d, seen | {d})
        closure[h] = out
        return out

    for h in names:
        visit(h, {h})
    return closure


def units(names, closure):
    # Pairs still to be read in this order: a before b, neither including the other.
    pending = {(a, b) for a in names for b in names
               if a != b and b not in closure[a] and a not in closure[b]}
    orders = []
    while pending:
        placed, order = set(), []
        while len(order) < len(names):
            ready = [h for h in names if h not in placed and closure[h] <= placed]
            # The header that settles most pending pairs by going now, and holds back fewest that wait
            # for another header to go before it.
            def score(h):
                later = [o for o in names if o not in placed and o != h]
                return sum((h, o) in pending for o in later) - sum((o, h) in pending for o in later)
            best = max(ready, key=score)
            order.append(best)
            placed.add(best)
        covered = {(a, b) for i, a in enumerate(order) for b in order[i + 1:]}
        if not pending & covered:
            raise SystemExit("no progress covering the header pairs")
        pending -= covered
        orders.append(order)
    return orders


def outside(root, names):
    found = set()
    for h in names:
        with open(os.path.join(root, h), encoding="utf-8") as f:
            found |= {i for i in ANY_INCLUDE.findall(f.read()) if not i[1:].startswith("orva_multimodal")}
    return sorted(found)


def write_if_changed(path, text):
    old = open(path, encoding="utf-8").read() if os.path.exists(path) else None
    if old != text:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def main():
    root, out = sys.argv[1], sys.argv[2]
    names = headers(root)
    closure = closures(root, set(names))
    os.makedirs(out, exist_ok=True)
    write_if_changed(os.path.join(out, "outside.hpp"),
                     "#pragma once\n" + "".join("#include %s\n" % i for i in outside(root, names)))
    for i, order in enumerate(units(names, closure)):
        path = os.path.join(out, "include_order_%02d.cpp" % i)
        write_if_changed(path, "".join('#include "%s"\n' % h for h in order))
        print(path)


if __name__ == "__main__":
    main()
