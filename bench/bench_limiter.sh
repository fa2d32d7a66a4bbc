#!/usr/bin/env bash
# Limiter speed and memory on a synthetic 4-minute 44.1 kHz stereo track (made by the tool).
# The limiter runs on one thread, on the whole track and streamed in the rewriters' blocks.
# Speed is the limiting thread's CPU time, so that other work on the machine does not count.
# Target: 145x real time or more on one core (2.5 times the 57 to 59x of the limiter with
# JUCE's oversampler); memory: nothing beyond the limiter's one copy of the track as a whole,
# nothing beyond a block streamed.
set -euo pipefail
build_dir=${1:-build}
"$build_dir/bench/bench_limiter" 240 44100
"$build_dir/bench/bench_limiter" 240 44100 stream
"$build_dir/bench/bench_limiter" 240 44100 filters
