#!/usr/bin/env bash
# One run of a judge on a built bundle, as ctest runs them (label "judges"):
#   run_judges.sh check <results folder>
#   run_judges.sh <run> <test name> <bundle> <instrument folder|none> <results folder>
# "check" finds the judges and checks their SHA-256 (scripts/build-judges.sh --find-only), and
# clears the results of the last run. A run is validator, validator-extensive, pluginval,
# pluginval-randomised or pluginval-open-close; "none" points AUDIO_COMPONENT_PATH at an empty folder. The judge's output
# goes to standard output and <results folder>/<test name>.log, its result line to
# <results folder>/<test name>.result (which the test command prints). pluginval's seed is new each
# run and printed; LYREBEND_PLUGINVAL_SEED sets it, to replay a run.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
judges="$("$here/../../scripts/build-judges.sh" --find-only)"

if [ "$1" = "check" ]; then
    mkdir -p "$2"
    rm -f "$2"/*.result "$2"/*.log
    echo "judges: $judges"
    (cd "$judges" && sha256sum validator pluginval)
    exit 0
fi

run="$1" name="$2" bundle="$3" instrument="$4" results="$5"
mkdir -p "$results"
log="$results/$name.log"
result="$results/$name.result"
rm -f "$log" "$result"

if [ ! -f "$bundle/Contents/x86_64-linux/Lyrebend.so" ]; then
    echo "$name: no built bundle at $bundle" | tee "$result"
    exit 1
fi
empty="$(mktemp -d)"
trap 'rm -rf "$empty"' EXIT
if [ "$instrument" = "none" ]; then
    export AUDIO_COMPONENT_PATH="$empty"
    configuration="without the instrument"
else
    if ! compgen -G "$instrument/*.so" > /dev/null; then
        echo "$name: no instrument module in $instrument" | tee "$result"
        exit 1
    fi
    export AUDIO_COMPONENT_PATH="$instrument"
    configuration="with the instrument"
fi

# pluginval reads any option left out of its command line from the environment (--randomise from
# RANDOMISE, ...): none may change the runs asked for here.
pluginval=(env -u VALIDATE -u SAMPLE_RATES -u BLOCK_SIZES -u RANDOM_SEED -u DATA_FILE -u STRICTNESS_LEVEL
           -u TIMEOUT_MS -u REPEAT -u RANDOMISE -u SKIP_GUI_TESTS -u DISABLED_TESTS -u VST3VALIDATOR
           -u OUTPUT_DIR -u OUTPUT_FILENAME -u VERBOSE
           xvfb-run -a -s "-screen 0 1280x1024x24" "$judges/pluginval" --strictness-level 10)
seed=""
runs=1
case "$run" in
    validator) command=("$judges/validator" "$bundle") ;;
    validator-extensive) command=("$judges/validator" -e "$bundle") ;;
    pluginval|pluginval-randomised)
        command=("${pluginval[@]}")
        seed="${LYREBEND_PLUGINVAL_SEED:-}"
        if [ "$run" = "pluginval-randomised" ]; then
            # A new order each run; pluginval picks its own seed in the default order.
            seed="${seed:-0x$(od -An -N4 -tx4 /dev/urandom | tr -d ' \n')}"
            command+=(--randomise)
        fi
        if [ -n "$seed" ]; then
            if ! [[ "$seed" =~ ^(0x[0-9a-fA-F]+|[0-9]+)$ ]]; then
                echo "$name: LYREBEND_PLUGINVAL_SEED must be a number (hex with 0x, or decimal), not \"$seed\"" | tee "$result"
                exit 1
            fi
            echo "$name: pluginval seed $seed"
            command+=(--random-seed "$seed")
        fi
        command+=(--validate "$bundle")
        ;;
    pluginval-open-close)
        # Instances opened and closed, cold and warm, in twenty runs (pluginval's --repeat repeats
        # its other tests, not these): every other test is disabled (the list beside this script).
        command=("${pluginval[@]}" --disabled-tests "$here/open-close-only.txt" --validate "$bundle")
        runs=20
        ;;
    *) echo "run_judges.sh: unknown run $run" >&2; exit 2 ;;
esac

echo "$name: ${command[*]} ($configuration, AUDIO_COMPONENT_PATH=$AUDIO_COMPONENT_PATH)"
start="$(date +%s)"
set +e
: > "$log"
for ((round = 1; round <= runs; ++round)); do
    "${command[@]}" 2>&1 | tee -a "$log"
    status="${PIPESTATUS[0]}"
    [ "$status" -eq 0 ] || break
done
set -e
seconds=$(( $(date +%s) - start ))

# The judge's own verdict, and whether it agrees with its exit status.
verdict_ok=0
case "$run" in
    validator*)
        lines="$(grep -E '^Result: [0-9]+ tests passed, [0-9]+ (tests )?failed' "$log" || true)"
        # One result line per set; all must pass something and fail nothing.
        if [ -n "$lines" ] && ! grep -Eq ' 0 tests passed|, [1-9][0-9]* (tests )?failed' <<< "$lines"; then
            verdict_ok=1
        fi
        ;;
    pluginval*)
        lines="$(grep -E '^(SUCCESS|FAILURE|\*\*\* FAILED.*|FAILED!!.*)$' "$log" || true)"
        # The seed it ran with, its own in the default order.
        own_seed="$(sed -n 's/^Random seed: //p' "$log" | head -n 1)"
        seed="${own_seed:-$seed}"
        if grep -qx 'SUCCESS' <<< "$lines" && ! grep -q 'FAILED' <<< "$lines"; then
            verdict_ok=1
        fi
        if [ "$runs" -gt 1 ]; then
            successes="$(grep -cx 'SUCCESS' "$log" || true)"
            [ "$successes" -eq "$runs" ] || verdict_ok=0
            lines="SUCCESS in $successes of $runs runs"
        fi
        ;;
esac
[ -n "$lines" ] || lines="(no result line)"
# Run with the instrument, the plug-in must have found it (it says so when not, unless told to be quiet).
if [ "$instrument" != "none" ] && grep -q "Lyrebend: instrument not found" "$log"; then
    lines="$lines"$'\n'"the plug-in did not find the instrument in $instrument"
    verdict_ok=0
fi
summary="$name${seed:+ (seed $seed)}: $(paste -sd';' <<< "$lines" | sed 's/;/; /g') [exit $status, ${seconds} s]"
echo "$summary" > "$result"
echo
echo "$summary"

if [ "$status" -ne 0 ] || [ "$verdict_ok" -ne 1 ]; then
    if [ -n "$seed" ]; then
        echo "$name: replay in this tree with LYREBEND_PLUGINVAL_SEED=$seed ctest -R '^$name\$' --output-on-failure"
    fi
    exit 1
fi
