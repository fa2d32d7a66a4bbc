#!/usr/bin/env bash
# The limiter path against ffmpeg's loudnorm: a 4-minute stereo 16-bit 44.1 kHz WAV of
# music-like noise with dynamics (made here with sox) brought to -9 LUFS by
# `pw_batch process --threads 1 --target -9` (which limits it) and by
# `ffmpeg -af loudnorm=I=-9:TP=-0.2:LRA=20 -ar 44100`, each timed 3 times in the same run,
# the best run counting. Target: pw_batch takes at most 0.11 times ffmpeg's time (0.15 before
# the limiter's gain envelope stepped two channels side by side).
#
# Usage: bench/bench_limiter_vs_loudnorm.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
pw_batch="$build_dir/bench/pw_batch"
[ -x "$pw_batch" ] || { echo "missing $pw_batch (build first)" >&2; exit 1; }
for tool in sox ffmpeg python3; do
    command -v "$tool" > /dev/null || { echo "bench_limiter_vs_loudnorm: $tool missing, skipped"; exit 0; }
done

work=$(mktemp -d /tmp/pw_bench_loudnorm.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/in/Album"

# Filtered noise and two tones under a slow swell and a quick pulse, the right channel the left
# one 14 ms later, with clicks on top: loud passages and quiet ones, and peaks that the target
# pushes over full scale.
sox -R -n -r 44100 -b 16 -c 2 "$work/bed.wav" \
    synth 240 whitenoise lowpass 3000 synth 240 sine mix 110 sine mix 165 \
    tremolo 0.05 60 tremolo 2 40 channels 2 delay 0 0.014 gain -n -8 2> /dev/null
sox -R -n -r 44100 -b 16 -c 2 "$work/clicks.wav" synth 240 square 2 vol 0.4 highpass 3000 2> /dev/null
sox -R -m "$work/bed.wav" "$work/clicks.wav" "$work/in/Album/track.wav" 2> /dev/null
rm "$work/bed.wav" "$work/clicks.wav"

now() { python3 -c 'import time; print(time.perf_counter())'; }

best_ours=""
best_ffmpeg=""
for run in 1 2 3; do
    rm -rf "$work/home/.config" "$work/out"
    mkdir -p "$work/out"
    start=$(now)
    HOME="$work/home" "$pw_batch" process --threads 1 --target -9 --output "$work/out" "$work/in" > "$work/ours.jsonl" 2> "$work/ours.log"
    end=$(now)
    best_ours=$(python3 -c "a = $end - $start; b = '$best_ours'; print(min(a, float(b)) if b else a)")

    start=$(now)
    ffmpeg -nostdin -loglevel error -y -i "$work/in/Album/track.wav" -af loudnorm=I=-9:TP=-0.2:LRA=20 -ar 44100 "$work/ffmpeg.wav"
    end=$(now)
    best_ffmpeg=$(python3 -c "a = $end - $start; b = '$best_ffmpeg'; print(min(a, float(b)) if b else a)")
done

python3 - "$work" "$best_ours" "$best_ffmpeg" <<'PY'
import json, sys
work, ours, ffmpeg = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
events = [json.loads(l) for l in open(f"{work}/ours.jsonl") if l.strip()]
written = [e for e in events if e["event"] == "result" and e["outputPath"]]
if len(written) != 1 or not written[0]["limiterGainReductionDb"] > 0:
    sys.exit(f"pw_batch did not limit the track: {events[-3:]}")
ratio = ours / ffmpeg
print("4-min stereo 44.1 kHz track to -9 LUFS, best of 3, one thread")
print(f"  pw_batch process --threads 1 --target -9:                 {ours:6.2f} s = {240 / ours:5.1f}x real time"
      f" (gain reduction {written[0]['limiterGainReductionDb']:.2f} dB)")
print(f"  ffmpeg -af loudnorm=I=-9:TP=-0.2:LRA=20 -ar 44100:        {ffmpeg:6.2f} s = {240 / ffmpeg:5.1f}x real time")
print(f"  pw_batch / ffmpeg: {ratio:4.2f} (target <= 0.11: {'met' if ratio <= 0.11 else 'MISSED'})")
PY
