#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh <dir> [cmake options...] [-- targets...]
set -euo pipefail
cd "$(dirname "$0")/.."

dir="$1"; shift
options=(); targets=()
while [ $# -gt 0 ]; do
    if [ "$1" = "--" ]; then shift; targets=("$@"); break; fi
    options+=("$1"); shift
done

export CCACHE_SLOPPINESS=time_macros
# Paths relative to the checkout, so a fresh clone elsewhere still hits the cache.
CCACHE_BASEDIR="$(pwd)"
export CCACHE_BASEDIR
export CCACHE_NOHASHDIR=1   # debug builds would otherwise hash the working directory too
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" > "$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; exit 1; }

jobs=$(nproc)
if [ ${#targets[@]} -eq 0 ]; then
    cmake --build "$dir" -j"$jobs"
else
    cmake --build "$dir" -j"$jobs" --target "${targets[@]}"
fi
