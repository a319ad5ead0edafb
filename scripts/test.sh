#!/usr/bin/env bash
# Sets up, builds and runs every test: the plain build (unit, window, host, DAW and fuzz tests, and
# the Apple backend's compile check), the same but for the DAW and fuzz tests on JUCE 8.0.6, then
# the unit suites again under AddressSanitizer+UBSan (clang, with the processor fuzzer) and under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

# The plain build carries the Apple compile check: platform/apple/*.mm built against GNUstep's
# headers, and each backend's symbols checked against the seam (ctest label "apple").
scripts/build.sh build -DLYREBEND_APPLE_CHECK=ON
(cd build && ctest --output-on-failure)

# The same sources on JUCE 8.0.6, the version the product ships with, from its release tarball
# (read-only, never downloaded; unpacked into the build tree). Everything but the keyed-archive
# fuzzer, which owes nothing to JUCE, and the Ardour run, which stays on Debian's build: Ardour
# now and then crashes inside its own export code, and once per run is exposure enough.
juce8_archive="${LYREBEND_JUCE8_ARCHIVE:-../shared/deps/JUCE-8.0.6.tar.xz}"
juce8_sha256=04588d30a306eceeb962110e8c9073fee89f55ac22d238531c709ac623d30aa7
if [ ! -f "$juce8_archive" ]; then
    echo "JUCE 8.0.6 not found at $juce8_archive: put JUCE-8.0.6.tar.xz there or set LYREBEND_JUCE8_ARCHIVE" >&2
    exit 1
fi
echo "$juce8_sha256  $juce8_archive" | sha256sum --check --quiet
scripts/build.sh build-juce8 -DLYREBEND_JUCE_ARCHIVE="$(realpath "$juce8_archive")" \
    -DLYREBEND_JUCE_ARCHIVE_SHA256="$juce8_sha256" -DLYREBEND_BENCH=OFF \
    -- lyrebend_tests lyrebend_gui_tests lyrebend_au_identity_tests \
       lyrebend_vst3_tests lyrebend_e2e_tests lyrebend_render lyrebend_window_capture
(cd build-juce8 && ctest --output-on-failure -LE "daw|fuzz")

CC=clang CXX=clang++ scripts/build.sh build-asan -DLYREBEND_SANITIZE=address -DLYREBEND_FUZZ=ON -DLYREBEND_BENCH=OFF \
    -- lyrebend_tests lyrebend_gui_tests lyrebend_processor_fuzz
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -L unit)

scripts/build.sh build-tsan -DLYREBEND_SANITIZE=thread -DLYREBEND_BENCH=OFF -- lyrebend_tests lyrebend_gui_tests
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -L unit)
