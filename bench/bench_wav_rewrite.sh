#!/usr/bin/env bash
# Plain-gain rewrite in place of a 4-minute 44.1 kHz stereo WAV held in the page cache, 24-bit
# and 16-bit. Prints, for each, the median and best throughput in MB of sample data per second
# (target: 300) and the median rewrite's time over the median time of copying the file twice
# (target for 16-bit: at most 1.2).
set -euo pipefail
build_dir=${1:-build}
"$build_dir/bench/pw_wav_rewrite" 240 15 24
"$build_dir/bench/pw_wav_rewrite" 240 15 16 | python3 -c '
import json, sys
text = sys.stdin.read()
print(text, end="")
ratio = json.loads(text)["overCopyingTwice"]
verdict = "met" if ratio <= 1.2 else "MISSED"
print(f"16-bit plain gain in place: {ratio:.2f}x the time of copying the file twice (target <= 1.2: {verdict})")
'
