#!/usr/bin/env bash
# Sets up, builds the VST3 plug-in and reports where the bundle is.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh build -DLYREBEND_TESTS=OFF -DLYREBEND_BENCH=OFF -- Lyrebend_VST3

bundle="$(pwd)/build/Lyrebend_artefacts/RelWithDebInfo/VST3/Lyrebend.vst3"
test -f "$bundle/Contents/x86_64-linux/Lyrebend.so"
echo "Lyrebend VST3 bundle: $bundle"
