#!/usr/bin/env bash
# A batch on every core, measured side by side in one run on eight 4-minute 44.1 kHz stereo
# 24-bit WAVs and the same as 192 kbit/s MP3s (best of three rounds each, as the machine may be
# busy with other work):
#
#   WAV analysis of the folder   at least 3x faster than `bs1770gain --shortterm`, eight at a time
#   MP3 analysis of the folder   at least 1.5x faster than `loudgain`, eight at a time
#   levelling the WAVs in place  (plain gain) within 2x of copying every file twice
#   one core                     WAV analysis at 3100x real time or more (pw_batch --threads 1)
#   memory                       levelling eight FLACs through the limiter: peak within 2 GB and
#                                within 3 x the decoded size of a track x the tracks at once
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
pw_batch="$build_dir/bench/pw_batch"
[ -x "$pw_batch" ] || { echo "missing $pw_batch" >&2; exit 1; }
for tool in sox lame flac bs1770gain loudgain; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/pw_bench_cores.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/wav/Album" "$work/mp3/Album" "$work/flac/Album" "$work/level/Album"

seconds=240
# Clicks on top of each FLAC put the peaks over full scale at the target: the limiter is needed.
sox -R -n -r 44100 -b 16 -c 2 "$work/clicks.wav" synth $seconds square 2 vol 0.5 highpass 3000 2>/dev/null
for i in 1 2 3 4 5 6 7 8; do
    sox -R -n -r 44100 -b 24 -c 2 "$work/wav/Album/track$i.wav" synth $seconds pinknoise vol 0.3 2>/dev/null
    lame --quiet -b 192 "$work/wav/Album/track$i.wav" "$work/mp3/Album/track$i.mp3"
    sox -R -m "$work/wav/Album/track$i.wav" "$work/clicks.wav" -b 16 "$work/flac/Album/track$i.flac" 2>/dev/null
done
sync

now() { date +%s%N; }
best() { # command... -> best wall time in ns of three rounds
    local b=""
    for round in 1 2 3; do
        local t0 t1
        t0=$(now); "$@" > /dev/null 2>&1; t1=$(now)
        [ -z "$b" ] || [ $((t1 - t0)) -lt "$b" ] && b=$((t1 - t0))
    done
    echo "$b"
}

analyse() { rm -rf "$work/home/.config"; HOME="$work/home" "$pw_batch" analyse --target -14 "$@"; }
xargs8() { local tool=$1; shift; find "$work/$1/Album" -type f | sort | xargs -P8 -n1 "$tool" "${@:2}"; }

wav_ours=$(best analyse "$work/wav")
wav_ref=$(best xargs8 bs1770gain wav --shortterm)
mp3_ours=$(best analyse "$work/mp3")
mp3_ref=$(best xargs8 loudgain mp3)

pin=()
command -v taskset >/dev/null && pin=(taskset -c "$(($(nproc) - 1))")
one_core=$(best "${pin[@]}" "$pw_batch" analyse --target -14 --threads 1 "$work/wav")

# Levelling in place with plain gain: the target lies below every track. Each round starts
# without a cache and a new target, so every track is measured and rewritten again.
cp "$work"/wav/Album/*.wav "$work/level/Album/"
copy_twice() {
    rm -rf "$work/copy1" "$work/copy2"; mkdir -p "$work/copy1" "$work/copy2"
    for f in "$work"/level/Album/*.wav; do cp "$f" "$work/copy1/"; cp "$work/copy1/$(basename "$f")" "$work/copy2/"; done
}
target=30
level() { target=$((target + 1)); rm -rf "$work/home/.config"; HOME="$work/home" "$pw_batch" process --target -$target "$work/level" > "$work/level.jsonl"; }
floor=$(best copy_twice)
levelling=$(best level)
rm -rf "$work/copy1" "$work/copy2"

# Memory: eight FLACs through the limiter at once. The target puts the peaks 3 dB
# over full scale.
limit_target=$("$build_dir/bench/pw_analyse" "$work/flac/Album/track1.flac" \
    | python3 -c 'import json, sys; d = json.loads(sys.stdin.read()); print(round(d["loudness"] - d["peak"] + 3))')
rm -rf "$work/home/.config"
HOME="$work/home" "$pw_batch" process --target "$limit_target" "$work/flac" > "$work/flac.jsonl" 2> /dev/null

python3 - "$work" "$seconds" "$wav_ours" "$wav_ref" "$mp3_ours" "$mp3_ref" "$one_core" "$floor" "$levelling" <<'PY'
import json, sys
work, seconds = sys.argv[1], float(sys.argv[2])
wav_ours, wav_ref, mp3_ours, mp3_ref, one_core, floor, levelling = (float(v) / 1e9 for v in sys.argv[3:10])

def events(name):
    return [json.loads(l) for l in open(f"{work}/{name}") if l.strip()]

def check(name, count, limited):
    e = events(name)
    written = [r for r in e if r["event"] == "result" and r["outputPath"]]
    bad = [r for r in e if r["event"] == "error" or (r["event"] == "result" and r["errorDuringProcessing"])]
    if len(written) != count or bad or (limited and not all(r["limiterGainReductionDb"] > 0 for r in written)):
        sys.exit(f"pw_batch did not level all {count} tracks of {name}: {len(written)} written, {bad[:1]}")
    return e[-1]["peakRssMb"]

check("level.jsonl", 8, False)
flac_peak = check("flac.jsonl", 8, True)
decoded_mb = seconds * 44100 * 2 * 4 / 2**20
bound = min(2048, 3 * decoded_mb * 8)

def verdict(ok): return "met" if ok else "MISSED"
audio = 8 * seconds
print(f"8 x {seconds / 60:.0f} min 44.1 kHz stereo 24-bit (best of 3 rounds each)")
print(f"  WAV analysis:   pw_batch {wav_ours:6.2f} s   bs1770gain -P8 {wav_ref:6.2f} s   {wav_ref / wav_ours:5.2f}x faster "
      f"(target >= 3x: {verdict(wav_ref / wav_ours >= 3)})")
print(f"  MP3 analysis:   pw_batch {mp3_ours:6.2f} s   loudgain -P8   {mp3_ref:6.2f} s   {mp3_ref / mp3_ours:5.2f}x faster "
      f"(target >= 1.5x: {verdict(mp3_ref / mp3_ours >= 1.5)})")
print(f"  levelling WAV:  pw_batch {levelling:6.2f} s   copy twice     {floor:6.2f} s   {levelling / floor:5.2f}x the copies "
      f"(target <= 2x: {verdict(levelling / floor <= 2)})")
print(f"  one core:       pw_batch --threads 1 {one_core:6.2f} s = {audio / one_core:5.0f}x real time "
      f"(target >= 3100x: {verdict(audio / one_core >= 3100)})")
print(f"  memory:         limiter on 8 FLACs: peak {flac_peak:.0f} MB, bound {bound:.0f} MB "
      f"(min of 2048 and 3 x {decoded_mb:.0f} MB x 8): {verdict(flac_peak <= bound)}")
PY
