#!/usr/bin/env bash
# Plain-gain rewrite of a 4-minute 44.1 kHz stereo 24-bit WAV held in the page cache.
# Prints the median and best throughput in MB of sample data per second (target: 300).
set -euo pipefail
build_dir=${1:-build}
"$build_dir/bench/pw_wav_rewrite" 240 15
