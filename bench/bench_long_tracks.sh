#!/usr/bin/env bash
# Long tracks through the limiter in bounded memory: pw_batch levels, with the limiter, tracks
# made here from pink noise with clicks on it (the target puts their peaks 3 dB over full scale)
# and removed afterwards. Peak memory is that of the whole pw_batch process.
#
#   one 60-minute stereo 24-bit 44.1 kHz FLAC   peak memory below 256 MB
#   one 3-hour stereo 16-bit 44.1 kHz WAV       peak memory below 256 MB
#                                               and read about three times (copied, measured,
#                                               rewritten) plus the calibration's window, not
#                                               decoded a fourth time for the window: bytes read
#                                               below 3.2 times the file's size
#   eight such FLACs at once                    peak memory below 1 GB, and faster at 8 threads
#                                               than at 1
#   one 60-minute stereo 44.1 kHz MP3 at 192    peak memory below 256 MB (decoded and encoded
#   kbit/s                                      again by lame, which runs as a process of its own:
#                                               the largest of the two is printed beside)
#
# The speed of each run is printed as a factor of real time (the limiter alone runs at some 200x
# on one core: bench_limiter). PW_BENCH_LONG_MINUTES=M makes the FLACs and the MP3 M minutes and
# the WAV 3M minutes long; at the default of 60 the bench writes some 15 GB and takes about 20
# minutes. PW_BENCH_LONG_FORMATS picks the runs (default "flac wav mp3").
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
pw_batch="$build_dir/bench/pw_batch"
pw_analyse="$build_dir/bench/pw_analyse"
[ -x "$pw_batch" ] || { echo "missing $pw_batch" >&2; exit 1; }
for tool in sox flac lame python3; do
    command -v "$tool" > /dev/null || { echo "bench_long_tracks: $tool missing, skipped"; exit 0; }
done

minutes=${PW_BENCH_LONG_MINUTES:-60}
formats=" ${PW_BENCH_LONG_FORMATS:-flac wav mp3} "
wants() { [[ "$formats" == *" $1 "* ]]; }
segment=300   # seconds of noise made once and repeated
[ $((minutes * 60 % segment)) -eq 0 ] || { echo "PW_BENCH_LONG_MINUTES must be a multiple of 5" >&2; exit 1; }

work=$(mktemp -d /tmp/pw_bench_long.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"

# Five minutes of music-like noise with clicks that reach over full scale at the target.
sox -R -n -r 44100 -b 24 -c 2 "$work/noise.wav" synth $segment pinknoise vol 0.3 2> /dev/null
sox -R -n -r 44100 -b 24 -c 2 "$work/clicks.wav" synth $segment square 2 vol 0.5 highpass 3000 2> /dev/null
sox -R -m "$work/noise.wav" "$work/clicks.wav" "$work/segment.wav" 2> /dev/null
rm "$work/noise.wav" "$work/clicks.wav"

mkdir -p "$work/flac1/Album" "$work/flac8/Album" "$work/wav/Album" "$work/mp3/Album"
if wants flac; then
    sox -R "$work/segment.wav" -b 24 "$work/long.wav" repeat $((minutes * 60 / segment - 1)) 2> /dev/null
    flac -s -1 -f -o "$work/flac1/Album/long.flac" "$work/long.wav" 2> /dev/null
    rm "$work/long.wav"
    for i in 1 2 3 4 5 6 7 8; do
        ln "$work/flac1/Album/long.flac" "$work/flac8/Album/long$i.flac"
    done
fi
if wants mp3; then
    sox -R "$work/segment.wav" -b 16 "$work/long.wav" repeat $((minutes * 60 / segment - 1)) 2> /dev/null
    lame --quiet -b 192 "$work/long.wav" "$work/mp3/Album/long.mp3"
    rm "$work/long.wav"
fi
if wants wav; then
    sox -R "$work/segment.wav" -b 16 "$work/wav/Album/long.wav" repeat $((3 * minutes * 60 / segment - 1)) 2> /dev/null
fi
rm "$work/segment.wav"
sync

target() { # file -> the target that puts its peaks 3 dB over full scale
    "$pw_analyse" "$1" | python3 -c 'import json, sys; d = json.loads(sys.stdin.read()); print(round(d["loudness"] - d["peak"] + 3))'
}

# Runs a command and writes the bytes its process read with read calls (its rchar, taken once it
# has ended and before it is reaped) to the file given first.
cat > "$work/rchar.py" <<'PY'
import os, subprocess, sys
child = subprocess.Popen(sys.argv[2:])
os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
io = dict(line.split(": ") for line in open(f"/proc/{child.pid}/io").read().splitlines() if line)
open(sys.argv[1], "w").write(io["rchar"])
sys.exit(child.wait())
PY

# run NAME TARGET THREADS FOLDER: levels the folder into an output folder of its own, without a
# cache; the peak of the process and of each child it waited for (lame) goes to NAME.rss, in KB,
# and the bytes pw_batch read to NAME.rchar
run() {
    rm -rf "$work/home/.config" "$work/out"
    mkdir -p "$work/out"
    local timed=()
    [ -x /usr/bin/time ] && timed=(/usr/bin/time -f %M -o "$work/$1.rss")
    HOME="$work/home" "${timed[@]}" python3 "$work/rchar.py" "$work/$1.rchar" \
        "$pw_batch" process --target "$2" --threads "$3" --output "$work/out" "$work/$4" \
        > "$work/$1.jsonl" 2> "$work/$1.log"
    rm -rf "$work/out"
}

if wants flac; then
    flac_target=$(target "$work/flac1/Album/long.flac")
    run flac "$flac_target" 1 flac1
    run flac8x8 "$flac_target" 8 flac8
    run flac8x1 "$flac_target" 1 flac8
fi
if wants wav; then
    run wav "$(target "$work/wav/Album/long.wav")" 1 wav
fi
if wants mp3; then
    run mp3 "$(target "$work/mp3/Album/long.mp3")" 1 mp3
fi

PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$(cd "$(dirname "$0")" && pwd)" python3 - "$work" "$minutes" "$formats" <<'PY'
import os, sys
from pw_batch_events import levelled
work, minutes, formats = sys.argv[1], float(sys.argv[2]), sys.argv[3].split()

def outcome(name, count):
    complete = levelled(f"{work}/{name}.jsonl", count)[-1]
    return complete["peakRssMb"], complete["seconds"]

def verdict(ok): return "met" if ok else "MISSED"

audio = minutes * 60

print(f"long tracks through the limiter (pw_batch, whole process)")
if "flac" in formats:
    flac_mb, flac_s = outcome("flac", 1)
    x8_mb, x8_s = outcome("flac8x8", 8)
    x1_mb, x1_s = outcome("flac8x1", 8)
    print(f"  one {minutes:.0f}-min 24-bit FLAC, 1 thread:  peak {flac_mb:7.1f} MB (target < 256 MB: {verdict(flac_mb < 256)})"
          f"   {flac_s:7.1f} s = {audio / flac_s:5.1f}x real time")
    read = int(open(f"{work}/flac.rchar").read()) / os.path.getsize(f"{work}/flac1/Album/long.flac")
    print(f"    bytes read: {read:4.2f} times the file (copy, measurement, rewrite and the calibration's window;"
          f" a second decode for the window would make it 4): target < 3.2: {verdict(read < 3.2)}")
if "wav" in formats:
    wav_mb, wav_s = outcome("wav", 1)
    print(f"  one {3 * minutes:.0f}-min 16-bit WAV, 1 thread:  peak {wav_mb:7.1f} MB (target < 256 MB: {verdict(wav_mb < 256)})"
          f"   {wav_s:7.1f} s = {3 * audio / wav_s:5.1f}x real time")
if "flac" in formats:
    print(f"  8 x {minutes:.0f}-min FLAC, 8 threads:       peak {x8_mb:7.1f} MB (target < 1024 MB: {verdict(x8_mb < 1024)})"
          f"   {x8_s:7.1f} s = {8 * audio / x8_s:5.1f}x real time")
    print(f"  8 x {minutes:.0f}-min FLAC, 1 thread:        peak {x1_mb:7.1f} MB"
          f"                           {x1_s:7.1f} s = {8 * audio / x1_s:5.1f}x real time")
    print(f"  8 threads against 1: {x1_s / x8_s:4.2f}x faster (target > 1: {verdict(x8_s < x1_s)})")
if "mp3" in formats:
    mp3_mb, mp3_s = outcome("mp3", 1)
    rss = f"{work}/mp3.rss"
    rss_kb = open(rss).read().split()[-1] if os.path.exists(rss) else ""
    tree = f" (with lame's runs {int(rss_kb) / 1024:.1f} MB)" if rss_kb.isdigit() else ""
    print(f"  one {minutes:.0f}-min 192 kbit/s MP3, 1 thread: peak {mp3_mb:7.1f} MB{tree}, target < 256 MB: {verdict(mp3_mb < 256)}"
          f"   {mp3_s:7.1f} s = {audio / mp3_s:5.1f}x real time")
PY
