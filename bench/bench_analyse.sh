#!/usr/bin/env bash
# Analysis speed: reads and measures a 4-minute 44.1 kHz stereo 24-bit track (made here, with
# FLAC and MP3 copies) on one core and prints how many times faster than real time that is,
# next to the time the decoding alone takes. Best of several runs each.
#
# Targets: WAV 2000x real time or more; FLAC and MP3 within 1.5x of their decoding alone.
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
analyse="$build_dir/bench/pw_analyse"
decode="$build_dir/bench/pw_decode"
runs=${PW_BENCH_RUNS:-9}
seconds=240

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Pink noise with a tone on top, peaks near -6 dBFS.
sox -R -n -r 44100 -b 24 -c 2 -t wavpcm "$work/track.wav" synth "$seconds" pinknoise synth "$seconds" sine mix 220 vol 0.5
sox "$work/track.wav" "$work/track.flac"
lame --quiet -b 256 "$work/track.wav" "$work/track.mp3"

# One core: pin to the last CPU when taskset is there.
pin=()
if command -v taskset >/dev/null; then
    pin=(taskset -c "$(($(nproc) - 1))")
fi

best_of() { # tool file -> best "seconds" of $runs reads in one process
    local files=()
    for ((i = 0; i < runs; i++)); do files+=("$2"); done
    "${pin[@]}" "$1" "${files[@]}" | python3 -c '
import json, sys
lines = [json.loads(l) for l in sys.stdin if l.strip()]
bad = [l["error"] for l in lines if "error" in l]
if bad: sys.exit("failed: " + bad[0])
print(min(l["seconds"] for l in lines))'
}

printf '%-5s %12s %14s %14s %10s\n' format "analyse (s)" "x real time" "decode (s)" "ratio"
for format in wav flac mp3; do
    file="$work/track.$format"
    a=$(best_of "$analyse" "$file")
    d=$(best_of "$decode" "$file")
    python3 - "$format" "$a" "$d" "$seconds" <<'PY'
import sys
fmt, a, d, length = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
ratio = a / d
if fmt == "wav":
    target = "target >= 2000x: " + ("met" if length / a >= 2000 else "MISSED")
else:
    target = "target ratio <= 1.5: " + ("met" if ratio <= 1.5 else "MISSED")
print(f"{fmt:<5} {a:12.4f} {length / a:13.0f}x {d:14.4f} {ratio:10.2f}   {target}")
PY
done
