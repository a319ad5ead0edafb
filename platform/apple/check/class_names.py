#!/usr/bin/env python3
"""Objective-C classes of one name in one process clash (a host that loads both formats, or two
versions, gets either one). Every class, category or protocol that platform/apple defines must be
named through LYREBEND_OBJC_CLASS, which prefixes the build's identity and version; the compiled
objects must hold no Objective-C class whose name lacks the prefix.

usage: class_names.py --prefix PREFIX [--sources FILE...] [--objects FILE...] [--nm NM]
"""
import argparse
import re
import subprocess
import sys

DECLARATION = re.compile(r"^\s*@(interface|implementation|protocol)\s+([A-Za-z_]\w*)?", re.MULTILINE)


def unprefixed_declarations(path):
    text = open(path, encoding="utf-8").read()
    found = []
    for match in DECLARATION.finditer(text):
        name = match.group(2) or ""
        rest = text[match.end():match.end() + 20]
        if name == "LYREBEND_OBJC_CLASS" and rest.lstrip().startswith("("):
            continue
        line = text.count("\n", 0, match.start()) + 1
        found.append(f"{path}:{line}: @{match.group(1)} {name}")
    return found


def class_names_in(objects, nm):
    # The GNU runtime names a class's structure _OBJC_CLASS_<name>, Apple's OBJC_CLASS_$_<name>.
    names = set()
    out = subprocess.run([nm, "--defined-only", *objects], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        symbol = line.split()[-1] if line.split() else ""
        for marker in ("OBJC_CLASS_$_", "_OBJC_CLASS_", "_OBJC_METACLASS_", "OBJC_METACLASS_$_"):
            if symbol.startswith(marker) or symbol.startswith("_" + marker):
                names.add(symbol.split(marker, 1)[1])
                break
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--sources", nargs="*", default=[])
    parser.add_argument("--objects", nargs="*", default=[])
    parser.add_argument("--nm", default="nm")
    args = parser.parse_args()

    failures = []
    for source in args.sources:
        failures += [f"unprefixed: {d} (name it LYREBEND_OBJC_CLASS (...))" for d in unprefixed_declarations(source)]

    if args.objects:
        names = class_names_in(args.objects, args.nm)
        if not names:
            failures.append("no Objective-C class found in the objects: the check reads nothing")
        for name in sorted(names):
            if not name.startswith(args.prefix):
                failures.append(f"unprefixed class in the objects: {name}")
            else:
                print(f"ok    {name}")

    for failure in failures:
        print(f"FAIL  {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
