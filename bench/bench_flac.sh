#!/usr/bin/env bash
# FLAC rewrite speed: re-encoding a 4-minute 44.1 kHz stereo 16-bit FLAC with a plain
# gain through the rewriter, against decoding it and encoding it again with the flac
# program at the same compression level (5, the default of both). Target: at most
# 1.5 times the flac program's time. Each side is timed 5 times, the best run counts;
# the files live in a temporary folder (page cache), so the disk plays no part.
#
# Usage: bench/bench_flac.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
tool="$build_dir/bench/pw_flac_rewrite"
[ -x "$tool" ] || { echo "missing $tool (build first)"; exit 1; }
for program in sox flac python3; do
    command -v "$program" >/dev/null || { echo "bench_flac: $program is needed"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"

# Music-like fixture: pink noise with a tone on top, different in each channel, and
# a cover picture and tags as a tagged album track would have.
sox -n -r 44100 -c 2 -b 16 "$work/source.wav" synth 240 pinknoise sine 440 vol 0.3 remix 1v0.7,2v0.3 1v0.3,2v0.7
flac -s -5 -f -o "$work/source.flac" "$work/source.wav"
head -c 200000 /dev/urandom > "$work/cover.jpg"
metaflac --set-tag=TITLE=Benchmark --set-tag=ARTIST=Pegelwerk \
    --import-picture-from="3|image/jpeg|cover|600x600x24|$work/cover.jpg" "$work/source.flac"
rm "$work/source.wav"

now() { python3 -c 'import time; print(time.perf_counter())'; }
elapsed() { python3 -c "print(f'{$2 - $1:.4f}')"; }

best_ref=""
best_ours=""
for run in 1 2 3 4 5; do
    start=$(now)
    flac -s -d -f -o "$work/decoded.wav" "$work/source.flac"
    flac -s -5 -f -o "$work/reference.flac" "$work/decoded.wav"
    end=$(now)
    t=$(elapsed "$start" "$end")
    best_ref=$(python3 -c "print(min(x for x in [$t, ${best_ref:-1e9}]))")

    cp "$work/source.flac" "$work/working.flac"
    start=$(now)
    "$tool" "$work/working.flac" -3.0 > "$work/result.json"
    end=$(now)
    t=$(elapsed "$start" "$end")
    best_ours=$(python3 -c "print(min(x for x in [$t, ${best_ours:-1e9}]))")
done

flac -s -t "$work/working.flac" || { echo "bench_flac: the rewritten file does not pass flac -t"; exit 1; }

ratio=$(python3 -c "print(f'{$best_ours / $best_ref:.2f}')")
echo "flac decode + encode (-5): ${best_ref} s"
echo "pw_flac_rewrite (-3 dB):   ${best_ours} s"
echo "ratio: ${ratio} (target <= 1.5)"
python3 -c "import sys; sys.exit(0 if $best_ours <= 1.5 * $best_ref else 1)" \
    || { echo "bench_flac: slower than 1.5 times the flac program"; exit 1; }
