#!/usr/bin/env bash
# scripts/fetch-juce8.sh against archives shaped like the 8.0.6 tag's download (served from a file
# address, as a mirror would be): the release's files with more beside them are taken, and only the
# files the build uses are packed; a changed file, or a download that is no JUCE, is refused with
# what to do instead. Needs the release tarball beside the checkout to make the archives from.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
release="${LYREBEND_JUCE8_ARCHIVE:-$repo/../shared/deps/JUCE-8.0.6.tar.xz}"
[ -f "$release" ] || { echo "no JUCE 8.0.6 release tarball at $release"; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }

mkdir -p "$work/tag"
tar -xf "$release" -C "$work/tag"
mkdir -p "$work/tag/JUCE-8.0.6/examples"
echo "not used by the build" > "$work/tag/JUCE-8.0.6/examples/Demo.txt"
tar -C "$work/tag" -czf "$work/tag.tar.gz" JUCE-8.0.6

# The tag's download, with an examples folder the build does not use.
if sha="$(LYREBEND_JUCE8_URL="file://$work/tag.tar.gz" "$repo/scripts/fetch-juce8.sh" "$work/out/JUCE.tar.gz" 2> "$work/log")"; then
    [ "$sha" = "$(sha256sum "$work/out/JUCE.tar.gz" | cut -d' ' -f1)" ] || fail "printed SHA-256 is not the output's"
    listing="$(tar -tzf "$work/out/JUCE.tar.gz")"
    grep -q '^JUCE-8.0.6/modules/juce_core/juce_core.h$' <<< "$listing" || fail "modules missing from the output"
    grep -q '^JUCE-8.0.6/CMakeLists.txt$' <<< "$listing" || fail "CMakeLists.txt missing from the output"
    ! grep -q 'examples' <<< "$listing" || fail "files the build does not use were packed"
else
    fail "a faithful download was refused: $(cat "$work/log")"
fi

# One byte changed in one module file.
echo "// changed" >> "$work/tag/JUCE-8.0.6/modules/juce_core/juce_core.h"
tar -C "$work/tag" -czf "$work/changed.tar.gz" JUCE-8.0.6
if LYREBEND_JUCE8_URL="file://$work/changed.tar.gz" "$repo/scripts/fetch-juce8.sh" "$work/out/changed.tar.gz" 2> "$work/log" > /dev/null; then
    fail "a changed file was taken"
fi
grep -q "not the release's" "$work/log" || fail "the refusal does not say the files differ: $(cat "$work/log")"
grep -q "LYREBEND_JUCE8_ARCHIVE" "$work/log" || fail "the refusal does not say what to do instead"
[ ! -e "$work/out/changed.tar.gz" ] || fail "a refused download left an output"

# A download that is not a tar archive at all, and one that cannot be had.
echo "<html>rate limited</html>" > "$work/page.html"
for url in "file://$work/page.html" "file://$work/missing.tar.gz"; do
    if LYREBEND_JUCE8_URL="$url" "$repo/scripts/fetch-juce8.sh" "$work/out/bad.tar.gz" 2> "$work/log" > /dev/null; then
        fail "$url was taken"
    fi
    grep -q "JUCE 8.0.6:" "$work/log" || fail "$url: no message"
done

[ "$failures" -eq 0 ] && echo "all fetch cases passed"
exit "$failures"
