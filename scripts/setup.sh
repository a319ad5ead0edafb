#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Idempotent; run as root
# (or with sudo available).
set -euo pipefail

packages=(
    build-essential cmake pkg-config ccache git
    curl ca-certificates xz-utils  # fetching JUCE 8.0.6 when no release tarball is at hand
    juce-modules-source            # JUCE 7 modules, its CMake package and all it depends on
    libplist-dev                   # keyed archives of the saved state
    libcairo2-dev fonts-dejavu-core  # what the platform's views draw with, and their text's face
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev       # libFuzzer targets
    xvfb xauth x11-utils imagemagick libx11-dev libxtst-dev  # windows; the window tests click through XTest
    ardour python3                 # the DAW test (tests/daw): Ardour 7 headless, its driver
    libgnustep-base-dev libgnustep-gui-dev libblocksruntime-dev libobjc-12-dev  # the Apple compile check
    shellcheck python3-yaml lld llvm  # the workflow checks: shell steps, Mach-O files made here
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
