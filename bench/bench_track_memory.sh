#!/usr/bin/env bash
# Memory per track: peak resident size of pw_analyse measuring one 30-minute 44.1 kHz stereo
# track (pink noise, made here) as MP3 (192 kb/s, lame) and as FLAC, and of pw_flac_rewrite
# levelling the FLAC with a plain gain. The measurement decodes a block at a time, so no format
# should need the track in memory; nor does a plain gain on a FLAC track. "mp3 (lame)" is the
# MP3 with a second of a 48 kHz stream joined to it, which libmpg123 gives up on where the rate
# changes: it is measured again from the WAV that the external decoder writes, a block at a time
# as well.
#
# Target: below 64 MB for each.
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
analyse="$build_dir/bench/pw_analyse"
rewrite="$build_dir/bench/pw_flac_rewrite"
seconds=${PW_BENCH_TRACK_SECONDS:-1800}
for need in sox lame flac /usr/bin/time; do
    command -v "$need" > /dev/null || { echo "bench_track_memory: $need missing, skipped"; exit 0; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sox -R -n -r 44100 -b 16 -c 2 "$work/track.wav" synth "$seconds" pinknoise vol 0.3 2> /dev/null
lame --quiet -b 192 "$work/track.wav" "$work/track.mp3" &
flac -s -f -o "$work/track.flac" "$work/track.wav"
sox -R -n -r 48000 -b 16 -c 2 "$work/second.wav" synth 1 pinknoise vol 0.3 2> /dev/null
lame --quiet -b 192 "$work/second.wav" "$work/second.mp3"
wait
cat "$work/track.mp3" "$work/second.mp3" > "$work/joined.mp3"
rm "$work/track.wav" "$work/second.wav" "$work/second.mp3"

printf '%-12s %12s %14s   %s\n' format "seconds" "peak RSS (MB)" "target < 64 MB"
for format in mp3 "mp3 (lame)" flac "flac rewrite"; do
    if [ "$format" = "flac rewrite" ]; then
        /usr/bin/time -f '%M' -o "$work/rss" "$rewrite" "$work/track.flac" -3.0 > "$work/out.json"
    elif [ "$format" = "mp3 (lame)" ]; then
        HOME="$work" /usr/bin/time -f '%M' -o "$work/rss" "$analyse" "$work/joined.mp3" > "$work/out.json" 2> "$work/log"
    else
        /usr/bin/time -f '%M' -o "$work/rss" "$analyse" "$work/track.$format" > "$work/out.json"
    fi
    python3 - "$format" "$work/out.json" "$work/rss" <<'PY'
import json, sys
fmt, out, rss = sys.argv[1], sys.argv[2], sys.argv[3]
line = json.loads(open(out).readline())
if "error" in line:
    sys.exit("failed: " + line["error"])
mb = int(open(rss).read().split()[-1]) / 1024.0
print(f"{fmt:<12} {line['seconds']:12.2f} {mb:14.1f}   {'met' if mb < 64 else 'MISSED'}")
PY
done
