#!/usr/bin/env bash
# Lossless MP3 gain on a 4-minute 192 kb/s stereo MP3, side by side with Debian's mp3gain.
# Both tools apply +2 and -2 steps (3.01 dB) alternately to their own copy of the same file,
# ROUNDS times each, one process per step, the file in the page cache. mp3gain runs with -s s
# (no tag writing) and -c (no clipping prompt), once in its default mode (-t: it writes a
# temporary copy and replaces the file) and once with -T (in place, like pw_mp3gain).
# Prints the mean time per step; target: pw_mp3gain no slower than mp3gain -g.
# The fixture is made here (sox + lame); after one +2 step both tools' results are compared.
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
rounds=${ROUNDS:-20}
tool="$build_dir/bench/pw_mp3gain"
for need in sox lame mp3gain cmp; do
    command -v "$need" > /dev/null || { echo "bench_mp3_gain: $need missing, skipped"; exit 0; }
done
[ -x "$tool" ] || { echo "bench_mp3_gain: $tool not built"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Four minutes of band-limited noise with a slow tremolo: every frame carries audio.
sox -n -r 44100 -c 2 -b 16 "$work/src.wav" synth 240 pinknoise tremolo 0.5 60 vol 0.3 2> /dev/null
lame --quiet --cbr -b 192 "$work/src.wav" "$work/src.mp3"
rm "$work/src.wav"
size=$(stat -c %s "$work/src.mp3")

# Same result from both tools for one step.
cp "$work/src.mp3" "$work/ours.mp3"; cp "$work/src.mp3" "$work/theirs.mp3"
"$tool" 3.0 "$work/ours.mp3" > /dev/null
mp3gain -q -c -s s -T -g 2 "$work/theirs.mp3" > /dev/null 2>&1
if cmp -s "$work/ours.mp3" "$work/theirs.mp3"; then same="byte-identical"; else same="DIFFERENT"; fi

time_steps() {   # label, file, command... (the step's sign is appended by the loop)
    local label=$1 file=$2; shift 2
    cp "$work/src.mp3" "$file"
    cat "$file" > /dev/null
    local start end
    start=$(date +%s%N)
    for ((i = 0; i < rounds; i++)); do
        if (( i % 2 == 0 )); then "$@" "${UP[@]}" "$file"; else "$@" "${DOWN[@]}" "$file"; fi > /dev/null 2>&1
    done
    end=$(date +%s%N)
    awk -v ns=$((end - start)) -v n="$rounds" -v l="$label" 'BEGIN { printf "  %-28s %8.2f ms per step\n", l, ns / n / 1e6 }'
}

echo "file: 240 s, 192 kb/s CBR, $size bytes; results after one +2 step: $same"
UP=(3.0); DOWN=(-3.0)
time_steps "pw_mp3gain (in place)" "$work/a.mp3" "$tool"
UP=(-g 2); DOWN=(-g -2)
time_steps "mp3gain -g (default, -t)" "$work/b.mp3" mp3gain -q -c -s s
time_steps "mp3gain -g -T (in place)" "$work/c.mp3" mp3gain -q -c -s s -T
