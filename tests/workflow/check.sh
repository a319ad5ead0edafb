# shellcheck shell=bash
# The workflow tests' one check: runs a command, says ok or FAIL with what it checks, and counts
# the failures (the caller sets failures=0 and exits non-zero when any).
check()
{
    local what="$1"; shift
    if "$@"; then
        echo "ok    $what"
    else
        echo "FAIL  $what"
        failures=$((failures + 1))
    fi
}
