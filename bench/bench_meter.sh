#!/usr/bin/env bash
# The loudness meter alone, on one core: a 4-minute track held in memory, fed in the analyser's
# blocks, at 44.1 kHz stereo and mono and at 96 kHz stereo. Compare with bench_analyse.sh to see
# what the decoding adds.
set -euo pipefail
build_dir=${1:-build}
pin=()
if command -v taskset >/dev/null; then
    pin=(taskset -c "$(($(nproc) - 1))")
fi
"${pin[@]}" "$build_dir/bench/bench_meter" 240 44100 2
"${pin[@]}" "$build_dir/bench/bench_meter" 240 44100 1
"${pin[@]}" "$build_dir/bench/bench_meter" 240 96000 2
