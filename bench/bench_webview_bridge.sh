#!/usr/bin/env bash
# Figures of the web view bridge (bench/webview_bridge.cpp) on a virtual display. The program
# finds the web view helper beside its executable, so it runs from a copy in build/bin.
set -euo pipefail
build_dir=$1
here=$(cd "$(dirname "$0")" && pwd)
cp "$build_dir/bench/webview_bridge" "$build_dir/bin/webview_bridge"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME=$home "$here/../tests/app/xvfb/run-under-xvfb.sh" "$build_dir/bin/webview_bridge"
