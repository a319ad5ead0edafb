#!/usr/bin/env bash
# Finds the judges, Steinberg's validator and pluginval, and prints their folder:
#   scripts/build-judges.sh [--find-only]
# The folder named by LYREBEND_JUDGES_DIR, else ../shared/judges beside the checkout, else
# build-deps/judges (built here before); each binary's SHA-256 is checked against that folder's
# SHA256SUMS. With none of them, builds both from their public sources at the versions the shared
# folder holds into build-deps/judges (needs network; the validator in minutes, pluginval in about
# twenty on two cores), unless --find-only. On failure says what to do, in one line.
set -euo pipefail
cd "$(dirname "$0")/.."

vst3sdk_url=https://github.com/steinbergmedia/vst3sdk
vst3sdk_tag=v3.7.14_build_55
# The SDK's submodules the validator is built from, and the commits the tag pins them to.
vst3sdk_modules=(base:823de87a cmake:0d646538 pluginterfaces:dd77488d public.sdk:b8931a07)
pluginval_url=https://github.com/Tracktion/pluginval
pluginval_commit=6b028fd2
juce_url=https://github.com/juce-framework/JUCE
juce_commit=5179f4e7
juce_version=8.0.3

todo="put the validator and pluginval in ../shared/judges (beside the checkout) or set LYREBEND_JUDGES_DIR to their folder; scripts/build-judges.sh builds them from source (needs network)"

# Prints the folder when both judges in it match its SHA256SUMS; says why not and fails otherwise.
checked()
{
    local dir="$1" judge expected actual
    if [ ! -f "$dir/SHA256SUMS" ]; then
        echo "judges: $dir has no SHA256SUMS; $todo" >&2
        return 1
    fi
    for judge in validator pluginval; do
        if [ ! -x "$dir/$judge" ]; then
            echo "judges: $dir has no $judge; $todo" >&2
            return 1
        fi
        expected="$(awk -v f="$judge" '$2 == f || $2 == "*" f { print $1 }' "$dir/SHA256SUMS")"
        actual="$(sha256sum "$dir/$judge" | cut -d' ' -f1)"
        if [ -z "$expected" ] || [ "$actual" != "$expected" ]; then
            echo "judges: $dir/$judge has SHA-256 $actual, not ${expected:-(none in SHA256SUMS)}; $todo" >&2
            return 1
        fi
    done
    realpath "$dir"
}

if [ -n "${LYREBEND_JUDGES_DIR:-}" ]; then
    checked "$LYREBEND_JUDGES_DIR"
    exit
fi
for dir in ../shared/judges build-deps/judges; do
    if [ -d "$dir" ]; then
        checked "$dir"
        exit
    fi
done
if [ "${1:-}" = "--find-only" ]; then
    echo "judges not found: $todo" >&2
    exit 1
fi

# Built here: every step's output goes to the log, a failure says which step in one line.
mkdir -p build-deps
log="$(realpath build-deps)/judges-build.log"
work="$(mktemp -d "$(realpath build-deps)/judges-work.XXXXXX")"
trap 'rm -rf "$work"' EXIT
: > "$log"
fail()
{
    echo "judges not found, and not built ($1; log: $log): $todo" >&2
    exit 1
}
step()
{
    echo "+ $*" >> "$log"
    "$@" >> "$log" 2>&1
}
# The full commit a gitlink (submodule entry) of a checkout pins, if it starts with the expected one.
gitlink()
{
    local repo="$1" path="$2" expected="$3" commit
    commit="$(git -C "$repo" ls-tree HEAD "$path" | awk '$2 == "commit" { print $3 }')"
    case "$commit" in
        "$expected"*) echo "$commit" ;;
        *) return 1 ;;
    esac
}
export GIT_TERMINAL_PROMPT=0
jobs="$(nproc)"

step git clone --quiet --depth 1 --branch "$vst3sdk_tag" "$vst3sdk_url" "$work/vst3sdk" \
    || fail "could not fetch $vst3sdk_url at $vst3sdk_tag"
# Said only once the network answers, so that without one the failure stays a single line.
echo "judges: building the validator and pluginval from source into build-deps/judges (log: $log)" >&2
for module in "${vst3sdk_modules[@]}"; do
    gitlink "$work/vst3sdk" "${module%%:*}" "${module#*:}" > /dev/null \
        || fail "$vst3sdk_tag does not pin ${module%%:*} to ${module#*:}"
    step git -C "$work/vst3sdk" submodule update --init --depth 1 "${module%%:*}" \
        || fail "could not fetch the SDK's ${module%%:*}"
done
step cmake -S "$work/vst3sdk" -B "$work/vst3sdk-build" -DCMAKE_BUILD_TYPE=Release \
    -DSMTG_ENABLE_VSTGUI_SUPPORT=OFF -DSMTG_ENABLE_VST3_PLUGIN_EXAMPLES=OFF \
    -DSMTG_ENABLE_VST3_HOSTING_EXAMPLES=OFF -DSMTG_RUN_VST_VALIDATOR=OFF \
    || fail "could not configure the VST3 SDK"
step cmake --build "$work/vst3sdk-build" -j"$jobs" --target validator || fail "could not build the validator"

step git clone --quiet "$pluginval_url" "$work/pluginval" || fail "could not fetch $pluginval_url"
step git -C "$work/pluginval" checkout --quiet --detach "$pluginval_commit" \
    || fail "$pluginval_url has no commit $pluginval_commit"
# JUCE from its own repository at the commit pluginval pins (not through .gitmodules, whose
# address may want SSH), checked to be that commit and that version.
juce_full="$(gitlink "$work/pluginval" modules/juce "$juce_commit")" \
    || fail "pluginval $pluginval_commit does not pin JUCE to $juce_commit"
step git -C "$work/pluginval/modules/juce" init --quiet || fail "could not make modules/juce"
step git -C "$work/pluginval/modules/juce" fetch --quiet --depth 1 "$juce_url" "$juce_full" \
    || fail "could not fetch JUCE $juce_full from $juce_url"
step git -C "$work/pluginval/modules/juce" checkout --quiet --detach FETCH_HEAD || fail "could not check out JUCE"
[ "$(git -C "$work/pluginval/modules/juce" rev-parse HEAD)" = "$juce_full" ] || fail "JUCE is not at $juce_full"
grep -q "^project(JUCE VERSION $juce_version" "$work/pluginval/modules/juce/CMakeLists.txt" \
    || fail "JUCE $juce_full is not $juce_version"
step cmake -S "$work/pluginval" -B "$work/pluginval-build" -DCMAKE_BUILD_TYPE=Release \
    || fail "could not configure pluginval"
step cmake --build "$work/pluginval-build" -j"$jobs" --target pluginval || fail "could not build pluginval"

mkdir "$work/judges"
validator="$(find "$work/vst3sdk-build" -type f -name validator -perm -u+x | head -n 1)"
pluginval="$(find "$work/pluginval-build" -path '*_artefacts*' -type f -name pluginval -perm -u+x | head -n 1)"
if [ -z "$validator" ] || [ -z "$pluginval" ]; then
    fail "the builds left no validator or pluginval"
fi
cp "$validator" "$pluginval" "$work/judges/"
step strip "$work/judges/validator" "$work/judges/pluginval" || fail "could not strip the judges"
(cd "$work/judges" && sha256sum validator pluginval > SHA256SUMS)
rm -rf build-deps/judges
mv "$work/judges" build-deps/judges
checked build-deps/judges
