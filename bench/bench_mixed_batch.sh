#!/usr/bin/env bash
# A mixed batch through the limiter: 20 WAVs (44.1 kHz stereo 16-bit pink noise with clicks,
# made here), four of them 100 s long at places 1, 6, 11 and 16, the others 12 s, levelled to
# -9 LUFS, where every one of them needs the limiter. Measured with pw_batch, best of three
# rounds each, into an output folder of its own and without a cache:
#
#   1 thread                  the whole batch, one track after the other
#   the longest track alone   one of the 100 s tracks, 1 thread
#   4 threads                 the whole batch
#
# Target: 4 threads take no more than 1.5x the larger of "the longest track alone" and
# "1 thread / 4": a long track does not hold up the workers behind it.
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
pw_batch="$build_dir/bench/pw_batch"
[ -x "$pw_batch" ] || { echo "missing $pw_batch" >&2; exit 1; }
for tool in sox python3; do
    command -v "$tool" > /dev/null || { echo "bench_mixed_batch: $tool missing, skipped"; exit 0; }
done

# The same batch before workers could run ahead of a long track by more than one track per
# thread (no track started more than `threads` places after the first one not yet released),
# on the 8-core development machine: seconds for 1 thread, the longest alone, 4 threads.
before_one=14.35 before_longest=2.48 before_four=10.26

work=$(mktemp -d /tmp/pw_bench_mixed.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/batch/Album" "$work/longest/Album"

# make SECONDS FILE: pink noise with clicks whose peaks lie about 2 dB over full scale at -9 LUFS
make() {
    sox -R -n -r 44100 -b 16 -c 2 "$work/noise.wav" synth "$1" pinknoise vol 0.3 2> /dev/null
    sox -R -n -r 44100 -b 16 -c 2 "$work/clicks.wav" synth "$1" square 2 vol 0.5 highpass 3000 2> /dev/null
    sox -R -m -v 1 "$work/noise.wav" -v 0.4 "$work/clicks.wav" -b 16 "$2" 2> /dev/null
    rm "$work/noise.wav" "$work/clicks.wav"
}

make 100 "$work/long.wav"
make 12 "$work/short.wav"
for place in $(seq 1 20); do
    case $place in
        1|6|11|16) source=long ;;
        *)         source=short ;;
    esac
    cp "$work/$source.wav" "$work/batch/Album/$(printf 'track%02d.wav' "$place")"
done
cp "$work/long.wav" "$work/longest/Album/track01.wav"
rm "$work/long.wav" "$work/short.wav"
sync

# run NAME THREADS FOLDER: best wall time of three rounds in ns; the last round's lines go to NAME.jsonl
run() {
    local best=""
    for round in 1 2 3; do
        rm -rf "$work/home/.config" "$work/out"
        mkdir -p "$work/out"
        local t0 t1
        t0=$(date +%s%N)
        HOME="$work/home" "$pw_batch" process --target -9 --threads "$2" --output "$work/out" "$work/$3" \
            > "$work/$1.jsonl" 2> /dev/null
        t1=$(date +%s%N)
        [ -z "$best" ] || [ $((t1 - t0)) -lt "$best" ] && best=$((t1 - t0))
    done
    rm -rf "$work/out"
    echo "$best"
}

one=$(run one 1 batch)
longest=$(run longest 1 longest)
four=$(run four 4 batch)

PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$(cd "$(dirname "$0")" && pwd)" python3 - "$work" "$one" "$longest" "$four" \
    "$before_one" "$before_longest" "$before_four" <<'PY'
import sys
from pw_batch_events import levelled
work = sys.argv[1]
one, longest, four = (float(v) / 1e9 for v in sys.argv[2:5])
before_one, before_longest, before_four = (float(v) for v in sys.argv[5:8])

for name, count in (("one", 20), ("longest", 1), ("four", 20)):
    levelled(f"{work}/{name}.jsonl", count)

def ratio(one, longest, four): return four / max(longest, one / 4)
def verdict(ok): return "met" if ok else "MISSED"

now, then = ratio(one, longest, four), ratio(before_one, before_longest, before_four)
print("mixed batch: 20 WAVs through the limiter at -9, four of 100 s at places 1, 6, 11, 16, the rest 12 s "
      "(best of 3 rounds each)")
print(f"  1 thread {one:6.2f} s   longest alone {longest:5.2f} s   4 threads {four:6.2f} s   "
      f"= {now:4.2f}x the larger of the longest alone and 1 thread / 4 (target <= 1.5x: {verdict(now <= 1.5)})")
print(f"  before workers ran ahead: 1 thread {before_one:6.2f} s   longest alone {before_longest:5.2f} s   "
      f"4 threads {before_four:6.2f} s   = {then:4.2f}x")
PY
