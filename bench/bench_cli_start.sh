#!/usr/bin/env bash
# Start-up and exit of pegelwerk-cli: `pegelwerk-cli analyse --json` of one 1-second WAV against
# `pw_batch analyse` of the same track, each run as a whole process, wall time. Prints the median
# of several runs of each, their difference and their ratio.
#
# Target: pegelwerk-cli within 20 ms of pw_batch.
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
cli="$build_dir/bin/pegelwerk-cli"
batch="$build_dir/bench/pw_batch"
runs=${PW_BENCH_RUNS:-15}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
sox -n -r 44100 -b 16 -c 2 "$work/track.wav" synth 1 pinknoise vol 0.3

python3 - "$runs" "$work" "$cli" "$batch" <<'PY'
import os, statistics, subprocess, sys, time
runs, work, cli, batch = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
env = dict(os.environ, HOME=os.path.join(work, "home"))
track = os.path.join(work, "track.wav")

def median_ms(command):
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append((time.perf_counter() - started) * 1000.0)
    return statistics.median(times)

c = median_ms([cli, "analyse", "--json", "--target", "-16", track])
b = median_ms([batch, "analyse", "--target", "-16", track])
verdict = "met" if c - b <= 20.0 else "MISSED"
print(f"pegelwerk-cli {c:7.1f} ms   pw_batch {b:7.1f} ms   difference {c - b:6.1f} ms   ratio {c / b:5.2f}x"
      f"   target difference <= 20 ms: {verdict}")
PY
