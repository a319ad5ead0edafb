#!/usr/bin/env bash
# The main job: sets up, builds the VST3 plug-in, the reference instrument (an installable
# component module) and the headless host, then plays tools/demo.mid through the plug-in, which
# finds and loads the instrument, and leaves what it played in artefacts/demo.wav.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh build -DLYREBEND_TOOLS=ON -- Lyrebend_VST3 LyrebendReferenceInstrument lyrebend_render

bundle="$(pwd)/build/Lyrebend_artefacts/RelWithDebInfo/VST3/Lyrebend.vst3"
instruments="$(pwd)/build/audiocomponents"
test -f "$bundle/Contents/x86_64-linux/Lyrebend.so"
test -f "$instruments/lyrebend-reference-instrument.so"

mkdir -p artefacts
AUDIO_COMPONENT_PATH="$instruments" build/tools/lyrebend_render \
    --plugin "$bundle" --midi tools/demo.mid --out artefacts/demo.wav
