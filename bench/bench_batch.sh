#!/usr/bin/env bash
# Levels eight 4-minute 44.1 kHz stereo 24-bit WAVs in place (plain gain) with pw_batch and
# compares the time with copying the same files twice (a working copy and a commit), the floor
# of any run that stages and commits whole files. Also prints pw_batch's peak memory.
# Target: within 3x of the floor.
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
pw_batch="$build_dir/bench/pw_batch"
[ -x "$pw_batch" ] || { echo "missing $pw_batch" >&2; exit 1; }

work=$(mktemp -d /tmp/pw_bench_batch.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/Music/Album" "$work/copy1" "$work/copy2"

for i in 1 2 3 4 5 6 7 8; do
    sox -n -r 44100 -b 24 -c 2 "$work/Music/Album/track$i.wav" synth 240 pinknoise vol 0.3 2>/dev/null
done
sync

now() { date +%s%N; }  # nanoseconds

# Both timings are the best of a few rounds: the machine may be busy with other work.
# Floor: every file copied twice.
floors=()
for round in 1 2 3; do
    mkdir -p "$work/copy1" "$work/copy2"
    t0=$(now)
    for f in "$work"/Music/Album/*.wav; do
        cp "$f" "$work/copy1/"
        cp "$work/copy1/$(basename "$f")" "$work/copy2/"
    done
    t1=$(now)
    floors+=("$((t1 - t0))")
    rm -rf "$work/copy1" "$work/copy2"
done

# The run: the target lies below every track, so each one gets a plain negative gain. Each round
# starts without a cache, so every track is measured and rewritten again.
runs=()
for round in 1 2; do
    rm -rf "$work/home/.config"
    t2=$(now)
    HOME="$work/home" "$pw_batch" process --target -$((30 + round)) "$work/Music" > "$work/events$round.jsonl" 2> "$work/log.txt"
    t3=$(now)
    runs+=("$((t3 - t2))")
done

python3 - "$work/events1.jsonl" "$work/events2.jsonl" "${floors[*]}" "${runs[*]}" <<'PY'
import json, sys
peak = 0.0
for path in sys.argv[1:3]:
    events = [json.loads(line) for line in open(path)]
    written = {e["filename"] for e in events if e["event"] == "result" and e["outputPath"]}
    errors = [e for e in events if e["event"] == "error" or (e["event"] == "result" and e["errorDuringProcessing"])]
    complete = events[-1]
    if len(written) != 8 or errors or complete["event"] != "complete" or complete["cancelled"]:
        sys.exit("pw_batch did not level all eight tracks: %d written, errors %s" % (len(written), errors))
    peak = max(peak, complete["peakRssMb"])
floor = min(map(float, sys.argv[3].split())) / 1e9
run = min(map(float, sys.argv[4].split())) / 1e9
print("batch: 8 x 4 min 44.1 kHz stereo 24-bit WAV, plain gain, in place (best of 3 floors, 2 runs)")
print("  copy floor (each file copied twice): %.2f s" % floor)
print("  pw_batch process:                    %.2f s" % run)
print("  ratio to floor:                      %.2fx (target <= 3x)" % (run / floor))
print("  peak memory of pw_batch:             %.0f MB" % peak)
PY
