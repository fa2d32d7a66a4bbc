#!/usr/bin/env bash
# Limiter speed and memory on a synthetic 4-minute 44.1 kHz stereo track (made by the tool).
# The limiter runs on one thread. Target: 60x real time or more; memory: nothing beyond the
# limiter's one working copy of the track.
set -euo pipefail
build_dir=${1:-build}
"$build_dir/bench/bench_limiter" 240 44100
"$build_dir/bench/bench_limiter" 240 44100 filters
