#!/usr/bin/env bash
# Runs every benchmark script under bench/ (bench/*.sh other than this one) against a build folder.
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for script in "$here"/bench_*.sh; do
    [ -e "$script" ] || continue
    echo "== $(basename "$script")"
    bash "$script" "$build_dir"
done
