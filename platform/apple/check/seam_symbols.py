#!/usr/bin/env python3
"""Checks that a platform backend defines every function (and variable) the seam declares.

What the seam declares comes from the seam's headers themselves, read by clang (its JSON syntax
tree, with the mangled name of each declaration) in the configuration the backend is built for:
every function, constructor, destructor and extern variable in namespaces apple and platform (the
seam's headers) and in namespace lyrebend::port (the instrument port, --header) that the headers
declare but do not define. What a backend defines comes from `nm` on its objects or archives. A
declaration the lead adds to the seam is therefore checked with no list to update here.

    seam_symbols.py --compiler clang++ --seam-dir platform/include/platform --header bridge/InstrumentPort.h \
        --config "apple: -DLYREBEND_PLATFORM_APPLE=1 -Iplatform/apple/check/include" \
        --objects apple: build/.../Basics.o ... \
        [--config "linux: -DLYREBEND_PLATFORM_APPLE=0" --objects linux: libLyrebend.a]

Prints what each backend misses and exits 1 when anything is missing, or when the
configurations declare different functions.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile


def run(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        raise SystemExit(f"failed: {' '.join(command)}")
    return result.stdout


def json_documents(text):
    decoder = json.JSONDecoder()
    index = 0
    while True:
        while index < len(text) and text[index].isspace():
            index += 1
        if index >= len(text):
            return
        document, index = decoder.raw_decode(text, index)
        yield document


def has_body(node):
    return any(child.get("kind") == "CompoundStmt" for child in node.get("inner", []))


FUNCTION_KINDS = {"FunctionDecl", "CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl", "CXXConversionDecl"}


def collect(node, declared, defined):
    """Walks one declaration inside one of the namespaces a backend fills in."""
    kind = node.get("kind")

    if node.get("isImplicit"):
        return

    if kind in ("NamespaceDecl", "CXXRecordDecl"):
        for child in node.get("inner", []):
            collect(child, declared, defined)
        return

    mangled = node.get("mangledName")
    if not mangled:
        return

    if kind in FUNCTION_KINDS:
        if has_body(node) or node.get("explicitlyDefaulted") or node.get("explicitlyDeleted") \
                or node.get("constexpr") or node.get("inline"):
            defined.add(mangled)
        else:
            declared.add(mangled)
    elif kind == "VarDecl" and node.get("storageClass") == "extern":
        (defined if "init" in node else declared).add(mangled)


# The namespaces a backend fills in: clang's dump filter, and the namespace's own name.
NAMESPACES = [("apple", "apple"), ("platform", "platform"), ("lyrebend::port", "port")]


def seam_declarations(compiler, seam_dir, extra_headers, flags):
    """Mangled names of everything the seam declares and leaves to a backend."""
    headers = [os.path.join(os.path.abspath(seam_dir), f) for f in sorted(os.listdir(seam_dir)) if f.endswith(".h")]
    headers += [os.path.abspath(h) for h in extra_headers]
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as unit:
        for header in headers:
            unit.write(f'#include "{header}"\n')
        path = unit.name

    declared, defined = set(), set()
    try:
        for dump_filter, name in NAMESPACES:
            dump = run([compiler, "-x", "c++", "-std=c++17", "-fsyntax-only", *flags,
                        "-Xclang", "-ast-dump=json", "-Xclang", f"-ast-dump-filter={dump_filter}", path])
            for document in json_documents(dump):
                if document.get("kind") == "NamespaceDecl" and document.get("name") == name:
                    for child in document.get("inner", []):
                        collect(child, declared, defined)
    finally:
        os.unlink(path)

    # Declared in a class, defined out of line in a header: nothing left for a backend.
    return declared - defined


def defined_symbols(files):
    symbols = set()
    for path in files:
        for line in run(["nm", "--defined-only", "-P", path]).splitlines():
            fields = line.split()
            if len(fields) >= 2 and fields[1] in "TDBRWVtdbr" and not line.endswith(":"):
                symbols.add(fields[0])
    return symbols


def demangle(names, parameters=True):
    if not names:
        return []
    return run(["c++filt"] + ([] if parameters else ["-p"]) + list(names)).splitlines()


def parse_labelled(values, option):
    labelled = {}
    for value in values:
        label, _, rest = value[0].partition(":")
        if not rest and len(value) == 1 and not value[0].endswith(":"):
            raise SystemExit(f"{option}: expected 'label: ...', got {value[0]!r}")
        items = ([rest] if rest.strip() else []) + value[1:]
        labelled.setdefault(label.strip(), []).extend(items)
    return labelled


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--compiler", default="clang++")
    parser.add_argument("--seam-dir", required=True)
    parser.add_argument("--header", action="append", default=[], help="a further header a backend implements")
    parser.add_argument("--config", action="append", nargs="+", default=[],
                        help="'label: compiler flags' for reading the seam as that backend sees it")
    parser.add_argument("--objects", action="append", nargs="+", default=[],
                        help="'label: files' of that backend (objects or archives)")
    arguments = parser.parse_args()

    configs = {label: " ".join(flags).split() for label, flags in parse_labelled(arguments.config, "--config").items()}
    objects = parse_labelled(arguments.objects, "--objects")

    failed = False
    declared_names = {}

    for label, flags in configs.items():
        declared = seam_declarations(arguments.compiler, arguments.seam_dir, arguments.header, flags)
        declared_names[label] = set(demangle(sorted(declared), parameters=False))
        if not declared:
            print(f"{label}: the seam's headers declare nothing for a backend to define; the check reads them wrongly")
            failed = True
            continue

        files = objects.get(label, [])
        if not files:
            print(f"{label}: {len(declared)} declarations in the seam; no objects given, not checked")
            continue

        defined = defined_symbols(files)
        missing = sorted(mangled for mangled in declared if mangled not in defined)
        print(f"{label}: {len(declared) - len(missing)} of the seam's {len(declared)} declarations defined "
              f"by {len(files)} file(s)")
        for text in demangle(missing):
            print(f"{label}: missing {text}")
        failed = failed or bool(missing)

    # Both configurations must declare the same functions (signatures may differ only in the
    # platform's own types, such as the 64-bit integers, so names are compared).
    labels = sorted(declared_names)
    for first, second in zip(labels, labels[1:]):
        for name in sorted(declared_names[first] ^ declared_names[second]):
            side = first if name in declared_names[first] else second
            print(f"declared for {side} only: {name}")
            failed = True

    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
