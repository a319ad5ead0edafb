#!/usr/bin/env bash
# Makes a JUCE 8.0.6 tarball (gzip) when no release tarball was handed to the test command:
#   scripts/fetch-juce8.sh <output .tar.gz>
# Downloads the 8.0.6 tag from the JUCE repository (LYREBEND_JUCE8_URL overrides the address, for a
# mirror), checks the SHA-256 of every file the build uses (CMakeLists.txt, LICENSE.md, README.md,
# modules/, extras/Build/) against the release's, and packs those files alone into the output.
# Prints the output's SHA-256 on success; on failure says what to do instead and exits non-zero.
set -euo pipefail

output="$1"
url="${LYREBEND_JUCE8_URL:-https://github.com/juce-framework/JUCE/archive/refs/tags/8.0.6.tar.gz}"
# sha256sum of the sorted per-file sha256sum lines of the files below, from the 8.0.6 release.
tree_sha256=478bff40d613ce3023b2d76d06d0993c8df22f4212befc9deb499547494c9c49
used=(CMakeLists.txt LICENSE.md README.md modules extras/Build)

fail()
{
    echo "JUCE 8.0.6: $1" >&2
    echo "  Put the release tarball at ../shared/deps/JUCE-8.0.6.tar.xz (beside the checkout), or set" >&2
    echo "  LYREBEND_JUCE8_ARCHIVE to a JUCE-8.0.6 .tar.xz/.tar.gz holding the 8.0.6 tag, with its SHA-256" >&2
    echo "  in LYREBEND_JUCE8_SHA256; or set LYREBEND_JUCE8_URL to a mirror of $url." >&2
    exit 1
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "JUCE 8.0.6: fetching $url" >&2
curl --fail --location --silent --show-error --retry 3 --max-time 600 -o "$work/download" "$url" \
    || fail "could not download $url"
mkdir "$work/unpacked"
tar -xf "$work/download" -C "$work/unpacked" || fail "$url is not a tar archive"

top=("$work"/unpacked/*)
if [ ${#top[@]} -ne 1 ] || [ ! -f "${top[0]}/CMakeLists.txt" ]; then
    fail "$url does not hold one JUCE folder"
fi

actual="$(cd "${top[0]}" && find "${used[@]}" -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)" \
    || fail "$url lacks some of: ${used[*]}"
[ "$actual" = "$tree_sha256" ] || fail "the files from $url have SHA-256 $actual, not the release's $tree_sha256"

mkdir -p "$(dirname "$output")"
mv "${top[0]}" "$work/JUCE-8.0.6"
tar -C "$work" -czf "$output.partial" "${used[@]/#/JUCE-8.0.6/}"
mv "$output.partial" "$output"
sha256sum "$output" | cut -d' ' -f1
