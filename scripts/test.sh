#!/usr/bin/env bash
# Sets up, builds and runs every test: the plain build (unit, window, host, DAW and fuzz tests, and
# the Apple backend's compile check), then the suites again under AddressSanitizer+UBSan (clang,
# with the processor fuzzer) and under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

# The plain build carries the Apple compile check: platform/apple/*.mm built against GNUstep's
# headers, and each backend's symbols checked against the seam (ctest label "apple").
scripts/build.sh build -DLYREBEND_APPLE_CHECK=ON
(cd build && ctest --output-on-failure)

CC=clang CXX=clang++ scripts/build.sh build-asan -DLYREBEND_SANITIZE=address -DLYREBEND_FUZZ=ON -DLYREBEND_BENCH=OFF \
    -- lyrebend_tests lyrebend_gui_tests lyrebend_processor_fuzz
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -L unit)

scripts/build.sh build-tsan -DLYREBEND_SANITIZE=thread -DLYREBEND_BENCH=OFF -- lyrebend_tests lyrebend_gui_tests
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -L unit)
