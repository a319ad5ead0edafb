#!/usr/bin/env python3
"""Runs shellcheck over every `run:` step of the GitHub workflows, each as the runner would run it,
and over the given shell scripts.

    shell_steps.py --workflows <dir> [--scripts <file>...]

A step runs under its `shell:` (the job's or the workflow's `defaults.run.shell`, else bash, which
GitHub starts as `bash -e {0}`). Expressions `${{ ... }}` are replaced by a word before the check:
the runner substitutes them into the text, so they are no shell syntax of their own. Steps of
other shells (pwsh, python) are not shell scripts and are left out. Exits 1 on any finding, or
when there is no step to check."""

import argparse
import pathlib
import re
import subprocess
import sys
import tempfile

import yaml

EXPRESSION = re.compile(r"\$\{\{.*?\}\}", re.S)
SHELLS = {"bash": "bash", "sh": "sh"}


def shell_of(step, job, workflow):
    for holder in (step, job.get("defaults", {}).get("run", {}), workflow.get("defaults", {}).get("run", {})):
        if isinstance(holder, dict) and holder.get("shell"):
            return str(holder["shell"])
    return "bash"


def steps_of(path):
    workflow = yaml.safe_load(path.read_text()) or {}
    for job_name, job in (workflow.get("jobs") or {}).items():
        for index, step in enumerate(job.get("steps") or []):
            if "run" not in step:
                continue
            name = step.get("name") or f"step {index + 1}"
            yield f"{path.name}: {job_name}: {name}", shell_of(step, job, workflow), str(step["run"])


def script_for(shell, run):
    # The word keeps a quoted expression one word and an unquoted one a plain word, as most
    # expressions (names, numbers, paths) are.
    body = EXPRESSION.sub("GITHUB_EXPRESSION", run)
    interpreter = shell.split()[0]
    errexit = "set -e\n" if shell == "bash" or shell == "sh" else ""
    return f"#!/usr/bin/env {interpreter}\n{errexit}{body}\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workflows", required=True, type=pathlib.Path)
    parser.add_argument("--scripts", nargs="*", default=[], type=pathlib.Path)
    parser.add_argument("--shellcheck", default="shellcheck")
    arguments = parser.parse_args()

    failures = 0
    checked = 0
    with tempfile.TemporaryDirectory() as folder:
        for path in sorted(arguments.workflows.glob("*.y*ml")):
            for where, shell, run in steps_of(path):
                interpreter = shell.split()[0]
                if interpreter not in SHELLS:
                    print(f"skipped   {where} (shell {shell})")
                    continue
                script = pathlib.Path(folder) / "step.sh"
                script.write_text(script_for(shell, run))
                result = subprocess.run([arguments.shellcheck, "--shell", SHELLS[interpreter], "--format", "gcc", str(script)],
                                        capture_output=True, text=True)
                checked += 1
                if result.returncode == 0:
                    print(f"ok        {where}")
                    continue
                failures += 1
                print(f"FAIL      {where}")
                # Line numbers of the step's own text (the check adds two lines before it).
                for line in result.stdout.splitlines():
                    match = re.match(r"^[^:]+:(\d+):(\d+): (.*)$", line)
                    if match:
                        print(f"          line {int(match.group(1)) - 2}: {match.group(3)}")
                    else:
                        print(f"          {line}")

        for script in arguments.scripts:
            result = subprocess.run([arguments.shellcheck, "--format", "gcc", str(script)], capture_output=True, text=True)
            checked += 1
            print(f"{'ok' if result.returncode == 0 else 'FAIL':9} {script.name}")
            failures += result.returncode != 0
            for line in result.stdout.splitlines():
                print(f"          {line}")

    if checked == 0:
        print("no shell step and no script: nothing was checked")
        return 1
    print(f"{checked} checked, {failures} with findings")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
