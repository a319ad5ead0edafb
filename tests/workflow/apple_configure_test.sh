#!/usr/bin/env bash
# The macOS workflow installs nothing but ninja: its configure on the Apple backend must not look
# for pkg-config (libplist, cairo, fontconfig), GoogleTest, Google Benchmark or X11. Configured
# here as if for macOS (CMAKE_SYSTEM_NAME=Darwin, an empty SDK, JUCE's frameworks taken as found,
# the installed JUCE instead of the fetched one), each of those packages refused outright: once
# with the workflow's own -D options, once with the Apple defaults alone. Each tree must hold the
# two plug-ins and the Apple backend's tests, and nothing built on the stand-in.
#   apple_configure_test.sh <checkout> <workflow.yml> <JUCE_DIR> <clang> <clang++> <cmake> <ctest>
set -euo pipefail

checkout="$1" workflow="$2" juce_dir="$3" cc="$4" cxx="$5" cmake="$6" ctest="$7"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# shellcheck disable=SC1091  # the check() beside this script
. "$(dirname "$0")/check.sh"

# The -D options of the workflow's configure step, but those that fetch JUCE.
mapfile -t workflow_options < <(python3 - "$workflow" <<'EOF'
import re, shlex, sys, yaml
workflow = yaml.safe_load(open(sys.argv[1])) or {}
for job in (workflow.get("jobs") or {}).values():
    for step in job.get("steps") or []:
        run = str(step.get("run", ""))
        if re.search(r"\bcmake\s+-S\b", run):
            for word in shlex.split(run.replace("\\\n", " "), comments=True):
                if word.startswith("-D") and not re.match(r"-D(LYREBEND_FETCH_JUCE|FETCHCONTENT_)", word):
                    print(word)
EOF
)
check "the workflow configures with -DLYREBEND_BACKEND=apple" \
    grep -qx -- "-DLYREBEND_BACKEND=apple" <(printf '%s\n' "${workflow_options[@]}")

# JUCE's modules find each framework they link; there is none here.
cat > "$work/frameworks.cmake" <<'EOF'
macro(find_library var)
    if("${var}" MATCHES "^juce_found_(.+)$")
        set(${var} "-framework ${CMAKE_MATCH_1}")
    else()
        _find_library(${ARGV})
    endif()
endmacro()
EOF
mkdir "$work/sdk"
as_macos=(
    -DCMAKE_SYSTEM_NAME=Darwin -DCMAKE_OSX_SYSROOT="$work/sdk" -DCMAKE_OSX_ARCHITECTURES=x86_64
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER_WORKS=ON -DCMAKE_CXX_COMPILER_WORKS=ON
    -DCMAKE_PROJECT_INCLUDE="$work/frameworks.cmake" -DJUCE_DIR="$juce_dir"
    -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_X11=ON
)

configures()   # <tree> <options...>
{
    local tree="$1"; shift
    "$cmake" -S "$checkout" -B "$tree" "$@" "${as_macos[@]}" > "$tree.log" 2>&1 \
        || { sed 's/^/      /' "$tree.log" | tail -n 30 >&2; return 1; }
}

has_target()   # <tree> <target>
{
    grep -q "/CMakeFiles/$2\.dir\$" "$1/CMakeFiles/TargetDirectories.txt"
}

holds_the_product_alone()   # <tree>
{
    local target ok=0
    for target in LyrebendAU_AU Lyrebend_VST3 lyrebend_apple_backend_tests; do
        has_target "$1" "$target" || { echo "      no target $target" >&2; ok=1; }
    done
    for target in lyrebend_unit_sdk LyrebendReferenceInstrument lyrebend_tests lyrebend_render lyrebend_bench; do
        ! has_target "$1" "$target" || { echo "      a stand-in target: $target" >&2; ok=1; }
    done
    "$ctest" --test-dir "$1" -N -L apple | grep 'AppleBackend\.AgainstAnInProcessInstrument$' > /dev/null \
        || { echo "      no Apple backend test (ctest -L apple)" >&2; ok=1; }
    return "$ok"
}

for tree in workflow defaults; do
    if [ "$tree" = workflow ]; then options=("${workflow_options[@]}"); else options=(-DLYREBEND_BACKEND=apple); fi
    if configures "$work/$tree" "${options[@]}"; then
        echo "ok    $tree: configures for macOS without pkg-config, GoogleTest, Google Benchmark or X11"
        check "$tree: the plug-ins and the Apple backend's tests, nothing on the stand-in" holds_the_product_alone "$work/$tree"
    else
        echo "FAIL  $tree: configures for macOS without pkg-config, GoogleTest, Google Benchmark or X11"
        failures=$((failures + 1))
    fi
done

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
