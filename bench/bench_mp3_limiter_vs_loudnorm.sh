#!/usr/bin/env bash
# MP3 through the limiter against ffmpeg's loudnorm with libmp3lame at the same bit rate or VBR
# quality: a 4-minute CBR 192 kbit/s stereo track at -9 LUFS and a 6-minute VBR (-V 2) stereo
# track at -10 LUFS, both music-like noise with dynamics and clicks made here with sox and lame,
# each brought to its target by `pw_batch process --threads 1` and by
# `ffmpeg -af loudnorm=I=<target>:TP=-1:LRA=20 -ar 44100 -c:a libmp3lame -b:a 192k` (or -q:a 2),
# best of 2 runs each. Prints each track's time, how many limiter passes pw_batch ran and the
# ratio of the sums. Target: pw_batch takes at most 0.85 times ffmpeg's time over the pair.
#
# Usage: bench/bench_mp3_limiter_vs_loudnorm.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
pw_batch="$build_dir/bench/pw_batch"
[ -x "$pw_batch" ] || { echo "missing $pw_batch (build first)" >&2; exit 1; }
for tool in sox lame ffmpeg python3; do
    command -v "$tool" > /dev/null || { echo "bench_mp3_limiter_vs_loudnorm: $tool missing, skipped"; exit 0; }
done
ffmpeg -hide_banner -encoders 2> /dev/null | grep libmp3lame > /dev/null \
    || { echo "bench_mp3_limiter_vs_loudnorm: ffmpeg without libmp3lame, skipped"; exit 0; }

work=$(mktemp -d /tmp/pw_bench_mp3_loudnorm.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/cbr/Album" "$work/vbr/Album"

# Filtered noise and two tones under a slow swell and a quick pulse, with clicks on top.
make_music() {   # seconds output.wav
    sox -R -n -r 44100 -b 16 -c 2 "$work/bed.wav" \
        synth "$1" whitenoise lowpass 3000 synth "$1" sine mix 110 sine mix 165 \
        tremolo 0.05 60 tremolo 2 40 channels 2 delay 0 0.014 gain -n -8 2> /dev/null
    sox -R -n -r 44100 -b 16 -c 2 "$work/clicks.wav" synth "$1" square 2 vol 0.4 highpass 3000 2> /dev/null
    sox -R -m "$work/bed.wav" "$work/clicks.wav" "$2" 2> /dev/null
    rm "$work/bed.wav" "$work/clicks.wav"
}
make_music 240 "$work/cbr.wav"
lame --quiet -b 192 "$work/cbr.wav" "$work/cbr/Album/track.mp3"
make_music 360 "$work/vbr.wav"
lame --quiet -V 2 "$work/vbr.wav" "$work/vbr/Album/track.mp3"
rm "$work/cbr.wav" "$work/vbr.wav"

now() { python3 -c 'import time; print(time.perf_counter())'; }
best() { python3 -c "a = $1; b = '$2'; print(min(a, float(b)) if b else a)"; }

declare -A ours theirs passes
for kind in cbr vbr; do
    if [ "$kind" = cbr ]; then target=-9; quality=(-b:a 192k); else target=-10; quality=(-q:a 2); fi
    for run in 1 2; do
        rm -rf "$work/home/.config" "$work/out"
        mkdir -p "$work/out"
        start=$(now)
        HOME="$work/home" "$pw_batch" process --threads 1 --target "$target" --output "$work/out" "$work/$kind" \
            > "$work/$kind.jsonl" 2> "$work/$kind.log"
        end=$(now)
        ours[$kind]=$(best "$end - $start" "${ours[$kind]:-}")

        start=$(now)
        ffmpeg -nostdin -loglevel error -y -i "$work/$kind/Album/track.mp3" -af "loudnorm=I=$target:TP=-1:LRA=20" \
            -ar 44100 -c:a libmp3lame "${quality[@]}" "$work/ffmpeg.mp3"
        end=$(now)
        theirs[$kind]=$(best "$end - $start" "${theirs[$kind]:-}")
    done
    passes[$kind]=$(( $(grep -c "Limiting track.mp3 again with " "$work/$kind.log" || true) + 1 ))
    python3 - "$work/$kind.jsonl" "$kind" "$target" <<'PY'
import json, sys
events = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
written = [e for e in events if e["event"] == "result" and e["outputPath"]]
if len(written) != 1 or not written[0]["limiterGainReductionDb"] > 0:
    sys.exit(f"pw_batch did not limit the {sys.argv[2]} track: {events[-3:]}")
print(f"{sys.argv[2]}: written at {written[0]['adjustedLoudness']:.2f} LUFS (target {sys.argv[3]}),"
      f" gain reduction {written[0]['limiterGainReductionDb']:.2f} dB")
PY
done

python3 - "${ours[cbr]}" "${theirs[cbr]}" "${passes[cbr]}" "${ours[vbr]}" "${theirs[vbr]}" "${passes[vbr]}" <<'PY'
import sys
oc, tc, pc, ov, tv, pv = map(float, sys.argv[1:])
print("MP3 through the limiter, best of 2, one thread")
print(f"  4-min CBR 192k at -9:  pw_batch {oc:6.2f} s ({int(pc)} limiter passes), ffmpeg loudnorm+libmp3lame {tc:6.2f} s: {oc / tc:.2f}x")
print(f"  6-min VBR V2 at -10:   pw_batch {ov:6.2f} s ({int(pv)} limiter passes), ffmpeg loudnorm+libmp3lame {tv:6.2f} s: {ov / tv:.2f}x")
print(f"  pair: {(oc + ov) / (tc + tv):.2f}x ffmpeg's time (target at most 0.85x)")
PY
