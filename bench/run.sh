#!/usr/bin/env bash
# Runs the audio-thread benchmarks and prints one table of ratios measured in the same run.
# Usage: bench/run.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
json="$(mktemp)"
trap 'rm -f "$json"' EXIT

"$build/bench/lyrebend_bench" --benchmark_format=json --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 \
    --benchmark_enable_random_interleaving=false > "$json"

python3 - "$json" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
maxima = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "max"}
def cpu_us(name): return runs[name]["cpu_time"] / 1000.0   # benchmarks report ns
def budget_us(frames): return frames / 48000.0 * 1e6

print(f"{'measure':34} {'frames':>6} {'cpu µs':>9} {'floor µs':>9} {'x floor':>8} {'% budget':>9}")
for frames in (32, 64, 512, 4096):
    block, floor = cpu_us(f"BM_ProcessorBlock/{frames}"), cpu_us(f"BM_Floor/{frames}")
    # BM_Floor: the copies plus 141 lock pairs and 144 loads, what a sweep of every value once cost.
    print(f"{'processor block vs the old floor':34} {frames:6d} {block:9.2f} {floor:9.2f} {block / floor:8.2f} {100 * block / budget_us(frames):8.3f}%")
for name in ("BM_SweepUnchanged", "BM_SweepAllChanged"):
    t = cpu_us(name)
    print(f"{name[3:]:34} {64:6d} {t:9.2f} {'':>9} {'':>8} {100 * t / budget_us(64):8.3f}%")
floor = cpu_us("BM_BlockWithoutSweep")
print(f"{'block without a sweep (new floor)':34} {64:6d} {floor:9.2f} {floor:9.2f} {1.0:8.2f} {100 * floor / budget_us(64):8.3f}%")
for name, label in (("BM_BlockChanged/0", "block, nothing moved"), ("BM_BlockChanged/1", "block, one host value moved"),
                    ("BM_BlockInstrumentDrag", "block, an instrument drag"), ("BM_BlockChanged/141", "block, every host value moved")):
    t = cpu_us(name)
    print(f"{label:34} {64:6d} {t:9.2f} {floor:9.2f} {t / floor:8.2f} {100 * t / budget_us(64):8.3f}%")
hundred, hundredFloor = cpu_us("BM_HundredInstances/1"), cpu_us("BM_HundredInstances/0")
print(f"{'100 instances, nothing changed':34} {64:6d} {hundred:9.2f} {hundredFloor:9.2f} {hundred / hundredFloor:8.2f} {100 * hundred / budget_us(64):8.3f}%")
for events in (0, 16, 256):
    t = cpu_us(f"BM_BlockWithMidi/{events}") - cpu_us(f"BM_MidiRefill/{events}")
    print(f"{'block with %d MIDI events' % events:34} {64:6d} {t:9.2f} {'':>9} {'':>8} {100 * t / budget_us(64):8.3f}%")
load = [n for n in runs if n.startswith("BM_LongestBlockDuringASessionLoad")][0]
longest = maxima.get(load, runs[load])["longest_block_us"]
print(f"{'longest block, session load (wall)':34} {64:6d} {longest:9.2f} {'':>9} {'':>8} {100 * longest / budget_us(64):8.1f}%")
PY
