#!/usr/bin/env bash
# Sets up, builds and runs every test: the plain build (unit, window, host, DAW and fuzz tests, the
# judges, and the Apple backend's compile check), the same but for the DAW and fuzz tests on JUCE
# 8.0.6, then the unit suites again under AddressSanitizer+UBSan (clang, with the processor fuzzer)
# and under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

# The judges, Steinberg's validator and pluginval, run on both trees' bundles (ctest label "judges"):
# from ../shared/judges beside the checkout or the folder named by LYREBEND_JUDGES_DIR, checked
# against its SHA256SUMS; with neither, built from source into build-deps/judges (needs network).
LYREBEND_JUDGES_DIR="$(scripts/build-judges.sh)"
export LYREBEND_JUDGES_DIR

# The plain build carries the Apple compile check: platform/apple/*.mm built against GNUstep's
# headers, and each backend's symbols checked against the seam (ctest label "apple").
scripts/build.sh build -DLYREBEND_APPLE_CHECK=ON
(cd build && ctest --output-on-failure)
cat build/judges/*.result  # each judge's verdict, also when all passed

# The same sources on JUCE 8.0.6, the version the product ships with, from its release tarball
# (read-only; unpacked into the build tree): ../shared/deps/ beside the checkout, or the one named by
# LYREBEND_JUCE8_ARCHIVE (with LYREBEND_JUCE8_SHA256 when it is not that same file); with neither,
# fetched from JUCE's repository with every file checked (scripts/fetch-juce8.sh). Everything but
# the keyed-archive fuzzer, which owes nothing to JUCE, and the Ardour run, which stays on Debian's
# build: Ardour now and then crashes inside its own export code, and once per run is exposure enough.
juce8_sha256=04588d30a306eceeb962110e8c9073fee89f55ac22d238531c709ac623d30aa7
juce8_archive="${LYREBEND_JUCE8_ARCHIVE:-../shared/deps/JUCE-8.0.6.tar.xz}"
if [ -n "${LYREBEND_JUCE8_ARCHIVE:-}" ] && [ ! -f "$juce8_archive" ]; then
    echo "LYREBEND_JUCE8_ARCHIVE: no such file: $juce8_archive" >&2
    exit 1
fi
if [ -n "${LYREBEND_JUCE8_SHA256:-}" ]; then
    juce8_sha256="$LYREBEND_JUCE8_SHA256"
fi
if [ ! -f "$juce8_archive" ]; then
    juce8_archive=build-deps/JUCE-8.0.6.tar.gz
    mkdir -p build-deps
    if [ ! -f "$juce8_archive" ] || [ ! -f "$juce8_archive.sha256" ]; then
        scripts/fetch-juce8.sh "$juce8_archive" > "$juce8_archive.sha256.partial"
        mv "$juce8_archive.sha256.partial" "$juce8_archive.sha256"
    fi
    juce8_sha256="$(cat "$juce8_archive.sha256")"
fi
echo "$juce8_sha256  $juce8_archive" | sha256sum --check --quiet
scripts/build.sh build-juce8 -DLYREBEND_JUCE_ARCHIVE="$(realpath "$juce8_archive")" \
    -DLYREBEND_JUCE_ARCHIVE_SHA256="$juce8_sha256" -DLYREBEND_BENCH=OFF \
    -- lyrebend_tests lyrebend_gui_tests lyrebend_au_identity_tests \
       lyrebend_vst3_tests lyrebend_e2e_tests lyrebend_render lyrebend_window_capture lyrebend_window_tests \
       lyrebend_open_close Lyrebend_VST3 LyrebendReferenceInstrument
(cd build-juce8 && ctest --output-on-failure -LE "daw|fuzz")
cat build-juce8/judges/*.result

CC=clang CXX=clang++ scripts/build.sh build-asan -DLYREBEND_SANITIZE=address -DLYREBEND_FUZZ=ON -DLYREBEND_BENCH=OFF \
    -- lyrebend_tests lyrebend_gui_tests lyrebend_processor_fuzz
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -L unit)

scripts/build.sh build-tsan -DLYREBEND_SANITIZE=thread -DLYREBEND_BENCH=OFF -- lyrebend_tests lyrebend_gui_tests
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -L unit)
