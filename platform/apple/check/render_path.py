#!/usr/bin/env python3
"""The Apple backend's real-time path, checked in its LLVM IR (compiled with ARC, so that ARC's
retains and releases show): no function that the render thread calls through the backend (render,
MIDI, scheduled parameter change, parameter lookup, the host's musical context and transport)
reaches, directly or through functions defined in the same file, an Objective-C message, a retain
or release, a block copy, an allocator or a mutex.

    render_path.py <file.ll>...

Prints each real-time function with the calls it reaches; exits 1 when one of them is forbidden,
or when a real-time function named below is missing from the IR (renamed, or moved elsewhere)."""

import re
import subprocess
import sys

# Demangled names (or, for blocks, the mangled name of the function the block is written in).
REAL_TIME = [
    ("render", r"std::_Function_handler<.*lyrebend::port::Instrument::renderCall\(\) const::\$_\d+>::_M_invoke"),
    ("MIDI", r"std::_Function_handler<.*lyrebend::port::Instrument::midiCall\(\) const::\$_\d+>::_M_invoke"),
    ("scheduled parameter change", r"^lyrebend::port::Parameter::scheduleValue\(float\)$"),
    ("parameter lookup", r"^lyrebend::port::Instrument::parameter\(.*\) const$"),
    ("musical context", r"answerMusicalContextFrom.*_block_invoke$"),
    ("transport state", r"answerTransportFrom.*_block_invoke$"),
    # The tree's observer, which an instrument may call from its render.
    ("parameter observer", r"takeParameters.*_block_invoke$"),
]

FORBIDDEN = [
    (r"^(_Block_copy|_Block_release|objc_retainBlock)$|^llvm\.objc\.retainBlock", "a block copy"),
    (r"^objc_msg(Send|_lookup)", "an Objective-C message"),
    (r"^(llvm\.)?objc\.(retain|release|autorelease|storeStrong|copyWeak|loadWeak|moveWeak|initWeak|destroyWeak)", "a retain or release"),
    (r"^objc_(retain|release|autorelease|storeStrong|loadWeak|storeWeak|initWeak|destroyWeak|copyWeak|moveWeak)", "a retain or release"),
    (r"^(malloc|calloc|realloc|free|aligned_alloc|posix_memalign|_Znwm|_Znam|_ZnwmRKSt9nothrow_t|_ZnwmSt11align_val_t|_ZdlPv|_ZdaPv|_ZdlPvm|_ZdlPvSt11align_val_t)$", "an allocator"),
    (r"^(pthread_mutex_|pthread_rwlock_|pthread_cond_wait|os_unfair_lock_lock|dispatch_sync|dispatch_semaphore_wait|_ZNSt5mutex4lock)", "a mutex or wait"),
]

DEFINE = re.compile(r'^define\b[^@]*@("?)([^"(\s]+)\1\(')
CALL = re.compile(r'\b(?:call|invoke)\b[^@]*?@("?)([\w.$]+)\1')


def read_functions(paths):
    bodies = {}
    for path in paths:
        current = None
        with open(path) as ir:
            for line in ir:
                if current is None:
                    match = DEFINE.match(line)
                    if match:
                        current = match.group(2)
                        bodies[current] = []
                    continue
                if line.startswith("}"):
                    current = None
                    continue
                bodies[current].extend(m.group(2) for m in CALL.finditer(line))
    return bodies


def demangle(names):
    result = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True)
    return dict(zip(names, result.stdout.splitlines()))


def forbidden(callee):
    for pattern, what in FORBIDDEN:
        if re.search(pattern, callee):
            return what
    return None


def reached(root, bodies):
    """Every callee reachable from root through functions defined in the IR."""
    seen, stack, calls = {root}, [root], set()
    while stack:
        for callee in bodies.get(stack.pop(), []):
            calls.add(callee)
            if callee in bodies and callee not in seen:
                seen.add(callee)
                stack.append(callee)
    return calls


def main(paths):
    bodies = read_functions(paths)
    names = demangle(sorted(bodies))
    failures = 0
    for what, pattern in REAL_TIME:
        roots = [name for name, readable in names.items() if re.search(pattern, readable)]
        if not roots:
            print(f"MISSING  {what}: no function matches {pattern}")
            failures += 1
            continue
        for root in roots:
            calls = reached(root, bodies)
            bad = sorted((callee, forbidden(callee)) for callee in calls if forbidden(callee))
            external = sorted(c for c in calls if c not in bodies and not c.startswith("llvm."))
            verdict = "FAIL" if bad else "ok"
            print(f"{verdict:8} {what}: {names[root]}")
            print(f"         calls outside the file: {', '.join(external) if external else 'none'}")
            for callee, reason in bad:
                print(f"         forbidden: {callee} ({reason})")
            failures += bool(bad)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1:]))
