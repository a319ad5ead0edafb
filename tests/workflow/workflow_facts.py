#!/usr/bin/env python3
"""What the macOS workflow must do that no shell check sees, read from the workflow itself:

- it runs once per commit (pushes to named branches, pull requests, by hand), one run per ref at a
  time (a newer one cancels the older), as one job with a time limit: the product's;
- that job runs with a named Xcode (DEVELOPER_DIR), one whose SDK still takes macOS 10.13 as
  deployment target (Xcode 14 to 16; later ones start at 11.0);
- it installs ninja from Homebrew and nothing else, and configures the Apple backend only
  (-DLYREBEND_BACKEND=apple, no unit suites, tools or benches): the stand-in's unit suite is
  Linux's;
- JUCE 8.0.6 comes from a cache keyed on the release archive's SHA-256 (the one scripts/test.sh
  checks) into the folder the configure hands FetchContent, and its files are checked against the
  release's (the sum scripts/fetch-juce8.sh checks) before the configure;
- it builds both plug-ins and the Apple backend's tests for both architectures, reads each
  slice's minimum macOS with the reader tested here (scripts/macho-minimum-os.sh --check, for
  x86_64 and arm64) and with no other (vtool's minos misses LC_VERSION_MIN_MACOSX), signs each
  bundle after its last build step, then verifies the signature; runs the Apple backend's tests
  and auval;
- a failed run uploads its logs (configure, build, CMake's, auval's) and both bundles; a command
  whose output is logged through tee still fails its step (pipefail).

    workflow_facts.py <workflow.yml> [--checkout <folder>]   (the checkout: the workflow's own)

Prints each fact; exits 1 when one does not hold."""

import argparse
import fnmatch
import pathlib
import re
import sys

import yaml

READER = "scripts/macho-minimum-os.sh"
PINNED = re.compile(r"^/Applications/Xcode[_-](\d+)(\.\d+)*\.app(/Contents/Developer)?/?$")
PRODUCT_TARGETS = ("LyrebendAU_AU", "Lyrebend_VST3", "lyrebend_apple_backend_tests")
# What is built on the stand-in: the unit suites, the tools, the benches, the reference instrument.
STANDIN_TARGETS = ("lyrebend_tests", "lyrebend_gui_tests", "lyrebend_au_identity_tests", "lyrebend_render",
                   "lyrebend_bench", "LyrebendReferenceInstrument")
APPLE_CONFIGURE = ("-DLYREBEND_BACKEND=apple", "-DLYREBEND_FETCH_JUCE=ON", "-DLYREBEND_TESTS=OFF",
                   "-DLYREBEND_TOOLS=OFF", "-DLYREBEND_BENCH=OFF")
WORKSPACE = re.compile(r"^(\$PWD|\$\{PWD\}|\$GITHUB_WORKSPACE|\$\{GITHUB_WORKSPACE\}|\$\{\{\s*github\.workspace\s*\}\})/")


def runs(job):
    return [(index, str(step["run"])) for index, step in enumerate(job.get("steps") or []) if "run" in step]


def uses(job, action):
    """The steps (index, step) that use the action (owner/name[/path]) at a version."""
    return [(index, step) for index, step in enumerate(job.get("steps") or [])
            if re.match(re.escape(action) + r"@\S+$", str(step.get("uses", "")))]


def builds(run, target):
    return re.search(r"cmake\s+--build\b.*--target\b[^\n]*\b" + re.escape(target) + r"\b", run, re.S) is not None


def configure_lines(job):
    return [run for _, run in runs(job) if re.search(r"\bcmake\s+-S\b", run)]


def logged_to(run):
    """The files a step's output is written to (tee, or a redirection of standard output)."""
    return [name.strip("\"'") for name in
            re.findall(r"\|\s*tee[ \t]+(?:-a[ \t]+)?([^\s|;&]+)", run) + re.findall(r"(?<![0-9&])>>?\s*([^\s&>]+)", run)
            if "GITHUB_" not in name and not name.startswith("/dev/")]


def lines(value):
    return [line.strip() for line in str(value or "").splitlines() if line.strip()]


def covered(path, patterns):
    """Whether an upload of the patterns takes the path (itself, a folder holding it, or a glob)."""
    path = path.rstrip("/")
    for pattern in patterns:
        pattern = pattern.rstrip("/")
        if fnmatch.fnmatchcase(path, pattern) or path.startswith(pattern + "/"):
            return True
    return False


def setting(path, name):
    """name=value (a shell or CMake assignment) read from a file of the checkout."""
    match = re.search(r"^\s*(?:set\()?" + re.escape(name) + r"[= ]\s*\"?([0-9a-f]{64})", path.read_text(), re.M)
    return match.group(1) if match else None


def main(path, checkout):
    workflow = yaml.safe_load(open(path)) or {}
    jobs = workflow.get("jobs") or {}
    # YAML 1.1 reads the key `on` as true.
    triggers = workflow.get("on", workflow.get(True))
    results = []

    def fact(holds, what):
        results.append((bool(holds), what))

    # When it runs.
    triggers = triggers if isinstance(triggers, dict) else {}
    push = triggers.get("push") if isinstance(triggers.get("push"), dict) else {}
    branches = push.get("branches") or []
    fact("push" in triggers and branches and all(not re.search(r"[*?\[!]", str(b)) for b in branches)
         and "pull_request" in triggers and "workflow_dispatch" in triggers,
         f"runs once per commit: on pushes to {', '.join(map(str, branches)) or 'every branch'}, on pull requests, and by hand")
    concurrency = workflow.get("concurrency") if isinstance(workflow.get("concurrency"), dict) else {}
    group = str(concurrency.get("group", ""))
    fact("github.workflow" in group and "github.ref" in group and concurrency.get("cancel-in-progress") is True,
         f"one run per workflow and ref, a newer one cancelling the older (concurrency group: {group or 'none'})")

    fact(len(jobs) == 1, f"one job ({', '.join(jobs) or 'none'})")
    for name, job in jobs.items():
        developer_dir = (job.get("env") or {}).get("DEVELOPER_DIR") or (workflow.get("env") or {}).get("DEVELOPER_DIR")
        match = PINNED.match(str(developer_dir or ""))
        fact(match and 14 <= int(match.group(1)) <= 16,
             f"{name}: a named Xcode whose SDK takes 10.13 (DEVELOPER_DIR: {developer_dir})")
        limit = job.get("timeout-minutes")
        fact(isinstance(limit, int) and 0 < limit <= 120, f"{name}: a time limit (timeout-minutes: {limit})")
        steps = runs(job)
        fact(not any(builds(run, target) for _, run in steps for target in STANDIN_TARGETS)
             and not any(re.search(r"LYREBEND_BACKEND=standin|\bctest\b[^\n]*-L\s+unit\b", run) for _, run in steps),
             f"{name}: no stand-in: neither its unit suite, nor a tool, bench or instrument built on it")
        installs = [match.group(1).split() for _, run in steps for match in re.finditer(r"\bbrew\s+([^\n;&|]*)", run)]
        fact(installs and all(words == ["install", "ninja"] for words in installs),
             f"{name}: nothing from Homebrew but ninja ({', '.join(' '.join(w) for w in installs) or 'none'})")

    plugin_jobs = [name for name, job in jobs.items() if any(builds(run, "LyrebendAU_AU") for _, run in runs(job))]
    fact(plugin_jobs, "a job builds the Audio Unit")

    test_sha256 = setting(checkout / "scripts" / "test.sh", "juce8_sha256")
    tree_sha256 = setting(checkout / "scripts" / "fetch-juce8.sh", "tree_sha256")
    for name in plugin_jobs:
        job = jobs[name]
        steps = runs(job)
        configures = configure_lines(job)
        for target in PRODUCT_TARGETS:
            fact(any(builds(run, target) for _, run in steps), f"{name}: builds {target}")
        fact(configures and all(all(re.search(re.escape(option) + r"(\s|$)", run) for option in APPLE_CONFIGURE)
                                for run in configures),
             f"{name}: configures the Apple backend alone ({' '.join(APPLE_CONFIGURE)})")
        fact(all("CMAKE_OSX_ARCHITECTURES" not in run for run in configures),
             f"{name}: builds both architectures (the tree's default)")

        # JUCE from the cache, into the folder FetchContent takes, checked.
        sources = [WORKSPACE.sub("", match.group(1).strip("\"'")).rstrip("/") for run in configures
                   for match in re.finditer(r"-DFETCHCONTENT_SOURCE_DIR_JUCE=(\S+)", run)]
        caches = uses(job, "actions/cache") + uses(job, "actions/cache/restore")
        keyed = [(index, step) for index, step in caches if test_sha256 and test_sha256 in str((step.get("with") or {}).get("key", ""))]
        fact(test_sha256 and keyed and sources
             and all(any(source in [p.rstrip("/") for p in lines((step.get("with") or {}).get("path"))] for _, step in keyed)
                     for source in sources),
             f"{name}: JUCE from a cache keyed on the release archive's SHA-256 ({test_sha256}), "
             f"in the folder FetchContent takes ({', '.join(sources) or 'none'})")
        first_configure = min((index for index, run in steps if re.search(r"\bcmake\s+-S\b", run)), default=-1)
        fact(tree_sha256 and keyed and any(tree_sha256 in run and min(index for index, _ in keyed) < index < first_configure
                                           for index, run in steps),
             f"{name}: and its files checked against the release's ({tree_sha256}) before the configure")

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
        fact(any(index > last_build and re.search(r"\bctest\b[^\n]*(-L\s+apple\b|-R\s+AppleBackend\b)", run) for index, run in steps),
             f"{name}: runs the Apple backend's tests (ctest -L apple)")
        auval = [index for index, run in steps if re.search(r"\bauval\s+-v\b", run)]
        fact(signing and auval and min(auval) > max(signing), f"{name}: validates the signed Audio Unit with auval")

        # A failed run's logs and bundles.
        uploads = [step for index, step in uses(job, "actions/upload-artifact")
                   if "failure()" in str(step.get("if", "")) and index == len(job["steps"]) - 1]
        kept = [p for step in uploads for p in lines((step.get("with") or {}).get("path"))]
        logs = {what: [f for index, run in steps if re.search(pattern, run) for f in logged_to(run)]
                for what, pattern in (("configure", r"\bcmake\s+-S\b"), ("build", r"\bcmake\s+--build\b"),
                                      ("auval", r"\bauval\s+-v\b"))}
        fact(uploads, f"{name}: the last step uploads what a failed run leaves (upload-artifact, if: failure())")
        for what, files in logs.items():
            fact(files and all(covered(f, kept) for f in files),
                 f"{name}: a failed run keeps the {what} log ({', '.join(files) or 'none written'})")
        # GitHub runs bash as `bash -e {0}` unless `shell: bash` is named (then -o pipefail too).
        teed = [(index, job["steps"][index]) for index, run in steps if re.search(r"\|\s*tee\b", run)]
        unguarded = [step.get("name", f"step {index + 1}") for index, step in teed
                     if not (str(step.get("shell") or (job.get("defaults") or {}).get("run", {}).get("shell")
                                 or (workflow.get("defaults") or {}).get("run", {}).get("shell")) == "bash"
                             or re.search(r"^\s*set\s+(-[a-z]*o\s+pipefail|-o\s+pipefail)", str(step["run"]), re.M))]
        fact(not unguarded, f"{name}: a command piped into tee fails its step (pipefail){': not in ' + ', '.join(unguarded) if unguarded else ''}")
        fact(covered("build/CMakeFiles/CMakeConfigureLog.yaml", kept), f"{name}: a failed run keeps CMake's log")
        fact(any(p.endswith(".component") for p in kept) and any(p.endswith(".vst3") for p in kept),
             f"{name}: a failed run keeps both bundles")

    for holds, what in results:
        print(f"{'ok' if holds else 'FAIL':6}{what}")
    failed = sum(not holds for holds, _ in results)
    print(f"{failed} of {len(results)} facts do not hold")
    return 1 if failed or not results else 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("workflow", type=pathlib.Path)
    parser.add_argument("--checkout", type=pathlib.Path)
    arguments = parser.parse_args()
    sys.exit(main(arguments.workflow, arguments.checkout or arguments.workflow.resolve().parents[2]))
