#!/usr/bin/env bash
# The oldest macOS a Mach-O binary loads on, read from its load commands, on macOS (Xcode's otool
# and lipo) and on Linux (LLVM's llvm-objdump and llvm-lipo) alike:
#   scripts/macho-minimum-os.sh <binary> <arch>       prints the slice's minimum macOS ("10.13")
#   scripts/macho-minimum-os.sh --check <binary> <deployment target> <arch>...
#                                                     every slice named is there and loads on the
#                                                     target (arm64 on 11.0, its first macOS)
# The linker writes LC_VERSION_MIN_MACOSX ("version 10.13") for targets below 10.14 and
# LC_BUILD_VERSION ("minos 10.14") from 10.14 on; both are read, for the macOS platform (Xcode's
# otool names it 1, LLVM's macos). MACHO_HEADERS and MACHO_LIPO name
# other tools (an otool-style header dump and a lipo).
set -euo pipefail

fail()
{
    echo "macho-minimum-os: $*" >&2
    exit 1
}

first_tool()
{
    local name found
    for name in "$@"; do
        found=$(command -v "$name" 2>/dev/null) && { echo "$found"; return 0; }
    done
    return 1
}

lipo_tool()
{
    if [ -n "${MACHO_LIPO:-}" ]; then echo "$MACHO_LIPO"; return; fi
    first_tool lipo llvm-lipo llvm-lipo-18 llvm-lipo-17 llvm-lipo-16 llvm-lipo-15 llvm-lipo-14 \
        || fail "no lipo (Xcode's) or llvm-lipo on PATH"
}

# Prints the load commands of a thin Mach-O file, as otool -l does.
load_commands()
{
    local tool
    if [ -n "${MACHO_HEADERS:-}" ]; then
        "$MACHO_HEADERS" -l "$1"
    elif tool=$(first_tool otool); then
        "$tool" -l "$1"
    elif tool=$(first_tool llvm-objdump llvm-objdump-18 llvm-objdump-17 llvm-objdump-16 llvm-objdump-15 llvm-objdump-14); then
        "$tool" --macho --private-headers "$1"
    else
        fail "no otool (Xcode's) or llvm-objdump on PATH"
    fi
}

# The slice of the binary for the architecture, as a thin file of its own: reading a universal
# file's slice by name is not done alike by every otool, thinning is.
slice_minimum()
{
    local binary="$1" arch="$2" lipo archs version slice="$work/slice"
    lipo=$(lipo_tool)
    [ -f "$binary" ] || fail "$binary: no such file"
    archs=$("$lipo" -archs "$binary" 2>/dev/null) || fail "$binary: not a Mach-O file"
    case " $archs " in
        *" $arch "*) ;;
        *) fail "$binary: no $arch slice (it has: $archs)" ;;
    esac

    rm -f "$slice"
    if "$lipo" -info "$binary" 2>/dev/null | grep -q '^Non-fat file'; then
        cp "$binary" "$slice"
    else
        "$lipo" "$binary" -thin "$arch" -output "$slice" || fail "$binary: cannot take its $arch slice"
    fi

    # Of either command, the macOS one; LC_BUILD_VERSION names its platform (macos, or 1). Read to
    # the end, so that the dump is never cut short under pipefail.
    version=$(load_commands "$slice" | awk '
        $1 == "cmd" { command = $2; platform = "" }
        command == "LC_VERSION_MIN_MACOSX" && $1 == "version" && found == "" { found = $2 }
        command == "LC_BUILD_VERSION" && $1 == "platform" { platform = tolower($2) }
        command == "LC_BUILD_VERSION" && $1 == "minos" && (platform == "macos" || platform == "1") && found == "" { found = $2 }
        END { print found }')
    [ -n "$version" ] || fail "$binary: the $arch slice has neither LC_VERSION_MIN_MACOSX nor a macOS LC_BUILD_VERSION"
    echo "$version"
}

# Whether version a is at most version b (dotted numbers; a missing part is 0).
at_most()
{
    awk -v a="$1" -v b="$2" 'BEGIN {
        n = split(a, x, "."); m = split(b, y, ".")
        for (i = 1; i <= (n > m ? n : m); ++i) {
            if ((x[i] + 0) < (y[i] + 0)) exit 0
            if ((x[i] + 0) > (y[i] + 0)) exit 1
        }
        exit 0 }'
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "${1:-}" = "--check" ]; then
    [ $# -ge 4 ] || fail "usage: $0 --check <binary> <deployment target> <arch>..."
    binary="$2" target="$3"
    shift 3
    for arch in "$@"; do
        floor="$target"
        if [ "$arch" = arm64 ] && at_most "$floor" 11.0; then
            floor=11.0
        fi
        minimum=$(slice_minimum "$binary" "$arch")
        at_most "$minimum" "$floor" || fail "$binary: the $arch slice needs macOS $minimum, later than $floor"
        echo "$binary: $arch loads on macOS $minimum"
    done
    exit 0
fi

[ $# -eq 2 ] || fail "usage: $0 <binary> <arch>  |  $0 --check <binary> <deployment target> <arch>..."
slice_minimum "$1" "$2"
