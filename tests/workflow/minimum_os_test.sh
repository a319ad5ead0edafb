#!/usr/bin/env bash
# The workflow's minimum-OS reader (scripts/macho-minimum-os.sh) against Mach-O files made here by
# clang and LLVM's linker, as Apple's linker makes them: below 10.14 the x86_64 slice carries
# LC_VERSION_MIN_MACOSX, from 10.14 on LC_BUILD_VERSION, and arm64 starts at 11.0. The reader is
# run with each header dump it takes (llvm-objdump, and llvm-otool as Xcode's otool prints).
#   minimum_os_test.sh <checkout>
set -euo pipefail

reader="$1/scripts/macho-minimum-os.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# shellcheck disable=SC1091  # the check() beside this script
. "$(dirname "$0")/check.sh"

tool()
{
    local name
    for name in "$@"; do
        command -v "$name" && return 0
    done
    echo "none of $* on PATH (scripts/setup.sh installs llvm and lld)" >&2
    exit 1
}

objdump=$(tool llvm-objdump llvm-objdump-14)
otool=$(tool llvm-otool llvm-otool-14)
lipo=$(tool llvm-lipo llvm-lipo-14)

test -x "$reader" || { echo "FAIL  no reader at $reader"; exit 1; }

echo 'int lyrebend_probe (void) { return 1; }' > "$work/probe.c"
make_dylib()   # <target triple> <output>
{
    clang -target "$1" -fuse-ld=lld -nostdlib -shared -o "$2" "$work/probe.c"
}
make_dylib x86_64-apple-macos10.13 "$work/x86_64-10.13.dylib"
make_dylib x86_64-apple-macos10.14 "$work/x86_64-10.14.dylib"
make_dylib arm64-apple-macos11 "$work/arm64-11.dylib"
"$lipo" -create "$work/x86_64-10.13.dylib" "$work/arm64-11.dylib" -output "$work/universal-10.13.dylib"
"$lipo" -create "$work/x86_64-10.14.dylib" "$work/arm64-11.dylib" -output "$work/universal-10.14.dylib"

# What the files hold is what the reader must see through: otherwise this test proves nothing.
holds()   # <file> <load command>
{
    "$objdump" --macho --private-headers "$1" | grep "cmd $2\$" > /dev/null
}
holds_only()   # <file> <load command> <the other>
{
    holds "$1" "$2" && ! holds "$1" "$3"
}
check "the 10.13 file carries LC_VERSION_MIN_MACOSX and no LC_BUILD_VERSION" \
    holds_only "$work/x86_64-10.13.dylib" LC_VERSION_MIN_MACOSX LC_BUILD_VERSION
check "the 10.14 file carries LC_BUILD_VERSION and no LC_VERSION_MIN_MACOSX" \
    holds_only "$work/x86_64-10.14.dylib" LC_BUILD_VERSION LC_VERSION_MIN_MACOSX

reads()   # <expected> <file> <arch>
{
    local answer
    answer=$("$reader" "$2" "$3") || return 1
    [ "$answer" = "$1" ] || { echo "      read $answer, not $1" >&2; return 1; }
}

refuses()   # <what the refusal names> <reader arguments...>
{
    local said
    if said=$("$reader" "${@:2}" 2>&1); then
        echo "      accepted: $said" >&2
        return 1
    fi
    case "$said" in
        *"$1"*) return 0 ;;
        *) echo "      refused for another reason: $said" >&2; return 1 ;;
    esac
}

for headers in "$objdump" "$otool"; do
    # llvm-objdump is taken as found on PATH; llvm-otool stands in for Xcode's otool.
    if [ "$headers" = "$otool" ]; then export MACHO_HEADERS="$otool"; else unset MACHO_HEADERS; fi
    export MACHO_LIPO="$lipo"
    via=$(basename "$headers")

    check "$via: 10.13 from LC_VERSION_MIN_MACOSX" reads 10.13 "$work/x86_64-10.13.dylib" x86_64
    check "$via: 10.14 from LC_BUILD_VERSION" reads 10.14 "$work/x86_64-10.14.dylib" x86_64
    check "$via: arm64 from 11.0" reads 11.0 "$work/arm64-11.dylib" arm64
    check "$via: the x86_64 slice of a universal file" reads 10.13 "$work/universal-10.13.dylib" x86_64
    check "$via: the arm64 slice of a universal file" reads 11.0 "$work/universal-10.13.dylib" arm64

    check "$via: both slices of the 10.13 build load on 10.13" \
        "$reader" --check "$work/universal-10.13.dylib" 10.13 x86_64 arm64
    check "$via: an x86_64 slice for 10.14 does not" \
        refuses "needs macOS 10.14, later than 10.13" --check "$work/universal-10.14.dylib" 10.13 x86_64 arm64
    check "$via: a missing slice is named" \
        refuses "no x86_64 slice" --check "$work/arm64-11.dylib" 10.13 x86_64 arm64
    check "$via: a file that is not Mach-O is refused" \
        refuses "not a Mach-O file" "$work/probe.c" x86_64
done

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
