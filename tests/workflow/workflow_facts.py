#!/usr/bin/env python3
"""What the macOS workflow must do that no shell check sees, read from the workflow itself:

- every job runs with a named Xcode (DEVELOPER_DIR), one whose SDK still takes macOS 10.13 as
  deployment target (Xcode 14 to 16; later ones start at 11.0);
- the job that builds the plug-ins builds both architectures, reads each slice's minimum macOS
  with the reader tested here (scripts/macho-minimum-os.sh --check, for x86_64 and arm64) and with
  no other (vtool's minos misses LC_VERSION_MIN_MACOSX), and signs each bundle after its last build
  step, then verifies the signature;
- the job that builds the unit suite builds for the runner's architecture only (Homebrew's
  libraries have no other).

    workflow_facts.py <workflow.yml>

Prints each fact; exits 1 when one does not hold."""

import re
import sys

import yaml

READER = "scripts/macho-minimum-os.sh"
PINNED = re.compile(r"^/Applications/Xcode[_-](\d+)(\.\d+)*\.app(/Contents/Developer)?/?$")


def runs(job):
    return [(index, str(step["run"])) for index, step in enumerate(job.get("steps") or []) if "run" in step]


def builds(run, target):
    return re.search(r"cmake\s+--build\b.*--target\b[^\n]*\b" + re.escape(target) + r"\b", run, re.S) is not None


def configure_lines(job):
    return [run for _, run in runs(job) if re.search(r"\bcmake\s+-S\b", run)]


def main(path):
    workflow = yaml.safe_load(open(path)) or {}
    jobs = workflow.get("jobs") or {}
    results = []

    def fact(holds, what):
        results.append((bool(holds), what))

    for name, job in jobs.items():
        developer_dir = (job.get("env") or {}).get("DEVELOPER_DIR") or (workflow.get("env") or {}).get("DEVELOPER_DIR")
        match = PINNED.match(str(developer_dir or ""))
        fact(match and 14 <= int(match.group(1)) <= 16,
             f"{name}: a named Xcode whose SDK takes 10.13 (DEVELOPER_DIR: {developer_dir})")

    plugin_jobs = [name for name, job in jobs.items() if any(builds(run, "LyrebendAU_AU") for _, run in runs(job))]
    suite_jobs = [name for name, job in jobs.items() if any(builds(run, "lyrebend_tests") for _, run in runs(job))]
    fact(plugin_jobs, "a job builds the Audio Unit")
    fact(suite_jobs, "a job builds the unit suite")

    for name in plugin_jobs:
        job = jobs[name]
        steps = runs(job)
        fact(all("CMAKE_OSX_ARCHITECTURES" not in run for run in configure_lines(job)),
             f"{name}: builds both architectures (the tree's default)")
        readers = [run for _, run in steps if READER + " --check" in run]
        fact(any(re.search(r"--check\b[^\n]*\bx86_64\b", run) and re.search(r"--check\b[^\n]*\barm64\b", run) for run in readers),
             f"{name}: each slice's minimum macOS read by {READER} --check, x86_64 and arm64")
        fact(all(not re.search(r"\bvtool\b|\bminos\b|LC_BUILD_VERSION|LC_VERSION_MIN", run) for _, run in steps),
             f"{name}: no other reader of the minimum macOS")

        last_build = max(index for index, run in steps if re.search(r"cmake\s+--build\b", run))
        signing = [index for index, run in steps if re.search(r"\bcodesign\b[^\n]*--sign\b", run)]
        verifying = [index for index, run in steps if re.search(r"\bcodesign\b[^\n]*--verify\b", run)]
        fact(signing and min(signing) > last_build, f"{name}: the bundles are signed after the last build step")
        fact(signing and verifying and min(verifying) >= max(signing), f"{name}: and their signature verified after that")

    for name in suite_jobs:
        lines = configure_lines(jobs[name])
        fact(lines and all(re.search(r"-DCMAKE_OSX_ARCHITECTURES=\"?\$\(uname -m\)\"?", run) for run in lines),
             f"{name}: builds for the runner's architecture only (CMAKE_OSX_ARCHITECTURES from uname -m)")

    for holds, what in results:
        print(f"{'ok' if holds else 'FAIL':6}{what}")
    failed = sum(not holds for holds, _ in results)
    print(f"{failed} of {len(results)} facts do not hold")
    return 1 if failed or not results else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
