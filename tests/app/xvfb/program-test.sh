#!/usr/bin/env bash
# The real program on a virtual display (run by run-under-xvfb.sh): it shows a 1200 x 675 window
# with an empty title and the window class pegelwerk/Pegelwerk, keeps WebKit's storage in a
# private folder of the user's data folder, a second launch ends at once, a killed web view
# helper comes back, and Ctrl+Q and the close button each end the program with no helper or
# WebKit process left, and neither does a program that is killed; a helper that cannot start is
# given up.
# A screenshot of the window is kept in the given folder.
#
# Usage: program-test.sh PROGRAM SCREENSHOT_FOLDER
set -u

program=$1
shots=$2
failures=0
program_pid=

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cleanup() {
    if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then
        kill -KILL "$program_pid" 2>/dev/null
        wait "$program_pid" 2>/dev/null
    fi
}
trap cleanup EXIT

# Every process below the given one (children, grandchildren, ...).
descendants() {
    local child
    for child in $(pgrep -P "$1"); do
        echo "$child"
        descendants "$child"
    done
}

# Waits (up to $2 tenths of a second) until the command succeeds.
wait_for() {
    local command=$1 tries=$2
    for _ in $(seq "$tries"); do
        eval "$command" && return 0
        sleep 0.1
    done
    return 1
}

# The program's largest visible window: besides its main window it may show small ones (the
# embedding host window, for one) that xdotool can list first.
main_window_of() {
    local id best= best_area=0 area
    for id in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null); do
        area=$(area_of "$id")
        if [ "${area:-0}" -gt "$best_area" ]; then best=$id; best_area=$area; fi
    done
    echo "$best"
}

area_of() {
    xwininfo -id "$1" 2>/dev/null | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w * h + 0 }'
}

# Starts the program and waits (with generous limits: the machine may be busy) until its main
# window is shown at its full size and the helper has started WebKit's web process.
start_program() {
    "$program" >"$HOME/program.out" 2>&1 &
    program_pid=$!
    window=
    wait_for 'window=$(main_window_of $program_pid); [ -n "$window" ] && [ "$(area_of $window)" -ge $((1200 * 675)) ]' 600 \
        || { fail "no window of 1200 x 675 appeared (the largest: $(area_of "$window") pixels)"; [ -n "$window" ] || return 1; }
    wait_for '[ -n "$(descendants $program_pid | xargs -r ps -o comm= -p | grep WebKitWebProces)" ]' 600 \
        || fail "the web view did not start"
}

# Presses Ctrl+Q in the page until the program ends: the page takes keys only once it has
# loaded and has the focus, which a busy machine may delay.
press_ctrl_q() {
    for _ in 1 2 3 4 5 6; do
        xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
        xdotool mousemove --window "$window" 600 400 click 1
        xdotool key --clearmodifiers ctrl+q
        wait_for '! kill -0 $program_pid 2>/dev/null' 50 && return 0
    done
    return 1
}

# Ends with the given action and checks that nothing is left behind.
expect_program_ends() {
    local how=$1
    local leftovers
    leftovers=$(descendants "$program_pid")
    wait_for '! kill -0 $program_pid 2>/dev/null' 300 || { fail "$how did not end the program"; cleanup; }
    wait "$program_pid" 2>/dev/null
    status=$?
    [ "$status" -eq 0 ] || fail "$how: exit status $status"
    program_pid=
    for pid in $leftovers; do
        wait_for "! kill -0 $pid 2>/dev/null" 100 || fail "$how left process $pid ($(ps -o comm= -p "$pid")) behind"
    done
}

#---------------------------------------------------------------------------------------------
start_program || exit 1

# Centred on the 1600 x 1000 screen (the title bar above it may shift it down a little). The
# window manager may show the window at its own place first and move it a moment later.
read_geometry() {
    geometry=$(xwininfo -id "$window")
    width=$(echo "$geometry" | awk '/Width:/ { print $2 }')
    height=$(echo "$geometry" | awk '/Height:/ { print $2 }')
    left=$(echo "$geometry" | awk '/Absolute upper-left X:/ { print $4 }')
    top=$(echo "$geometry" | awk '/Absolute upper-left Y:/ { print $4 }')
}
is_centred() {
    read_geometry
    [ $(( left + width / 2 - 800 )) -ge -2 ] && [ $(( left + width / 2 - 800 )) -le 2 ] \
        && [ $(( top + height / 2 - 500 )) -ge -2 ] && [ $(( top + height / 2 - 500 )) -le 40 ]
}
wait_for is_centred 300 || true
read_geometry
[ "$width" = 1200 ] && [ "$height" = 675 ] || fail "window is ${width}x${height}, not 1200x675"
[ $(( left + width / 2 - 800 )) -ge -2 ] && [ $(( left + width / 2 - 800 )) -le 2 ] || fail "window not centred across (x $left)"
[ $(( top + height / 2 - 500 )) -ge -2 ] && [ $(( top + height / 2 - 500 )) -le 40 ] || fail "window not centred down (y $top)"

title=$(xprop -id "$window" WM_NAME _NET_WM_NAME 2>/dev/null)
echo "$title" | grep -q '= "[^"]' && fail "the title is not empty: $title"

# The window class lets desktops match the window to its launcher, though the title is empty.
class=$(xprop -id "$window" WM_CLASS 2>/dev/null)
[ "$class" = 'WM_CLASS(STRING) = "pegelwerk", "Pegelwerk"' ] || fail "the window class is not pegelwerk, Pegelwerk: $class"

# WebKit keeps the page's storage in the user's own data folder, readable by the user alone.
webview_data=${XDG_DATA_HOME:-$HOME/.local/share}/pegelwerk/webview
[ -d "$webview_data" ] && [ "$(stat -c %a "$webview_data")" = 700 ] \
    || fail "no private web view data folder at $webview_data: $(stat -c %a "$webview_data" 2>&1)"

mkdir -p "$shots"
xwd -root -silent | convert xwd:- "$shots/pegelwerk-window.png" || fail "no screenshot"

# A second launch ends at once (exit status 0) and leaves the first alone.
start=$(date +%s%N)
timeout 20 "$program" >/dev/null 2>&1
second=$?
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$second" -eq 0 ] || fail "second launch exit status $second"
[ "$elapsed_ms" -lt 5000 ] || fail "second launch took ${elapsed_ms} ms"
[ "$(xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null | wc -l)" -ge 1 ] || fail "first window gone"
kill -0 "$program_pid" 2>/dev/null || fail "first instance ended"

# A killed helper is started again.
helper=$(pgrep -P "$program_pid" -x pegelwerk-webhe)
[ -n "$helper" ] || helper=$(pgrep -P "$program_pid" | head -n 1)
if [ -z "$helper" ]; then
    fail "no helper process"
else
    kill -KILL "$helper"
    wait_for 'new=$(pgrep -P $program_pid | head -n 1); [ -n "$new" ] && [ "$new" != "$helper" ]' 200 \
        || fail "the helper was not started again"
    wait_for '[ -n "$(descendants $program_pid | xargs -r ps -o comm= -p | grep WebKitWebProces)" ]' 600 \
        || fail "the page did not come back"
fi

# Ctrl+Q, typed into the page, quits.
press_ctrl_q || fail "Ctrl+Q in the page did not end the program"
expect_program_ends "Ctrl+Q"

# Q alone does not quit; the close button does.
start_program || exit 1
xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
xdotool key q
sleep 1
kill -0 "$program_pid" 2>/dev/null || fail "Q alone ended the program"
wmctrl -i -c "$window"
expect_program_ends "the close button"

# A program that is killed takes its helper and WebKit's processes with it.
start_program || exit 1
leftovers=$(descendants "$program_pid")
[ -n "$leftovers" ] || fail "no helper to watch"
kill -KILL "$program_pid"
wait "$program_pid" 2>/dev/null
program_pid=
for pid in $leftovers; do
    wait_for "! kill -0 $pid 2>/dev/null" 100 || fail "killing the program left process $pid ($(ps -o comm= -p "$pid")) behind"
done

grep -q "pegelwerk launched & initialised" "$HOME"/.config/pegelWerk/logs/*_pegelWerkSession.log \
    || fail "no session log"

# A web view helper that dies right after its start (this one cannot open its display) is
# started again after a growing wait, and given up after three failed starts in a row: the
# program says so once on standard error and in its session log, and runs on without a page.
fake=$(mktemp -d)
cp "$program" "$fake/pegelwerk"
cat >"$fake/pegelwerk-webhelper" <<EOF
#!/bin/sh
date +%s%N >>"$fake/starts"
echo "cannot open display" >&2
exit 1
EOF
chmod +x "$fake/pegelwerk-webhelper"
: >"$fake/starts"
"$fake/pegelwerk" >"$fake/out" 2>&1 &
program_pid=$!
given_up="the web view helper ended before its page had loaded 3 times in a row; it is not started again"
if wait_for 'grep -q "$given_up" "$fake/out"' 600; then
    sleep 1.5 # (longer than the next wait would have been: no further start may come)
    [ "$(wc -l <"$fake/starts")" -eq 3 ] || fail "the failing helper was started $(wc -l <"$fake/starts") times, not 3"
    [ "$(grep -c "$given_up" "$fake/out")" -eq 1 ] || fail "giving up was not said exactly once on standard error"
    mapfile -t starts <"$fake/starts"
    if [ "${#starts[@]}" -ge 3 ]; then
        first_wait=$(( (starts[1] - starts[0]) / 1000000 ))
        second_wait=$(( (starts[2] - starts[1]) / 1000000 ))
        [ "$first_wait" -ge 500 ] && [ "$second_wait" -ge 1000 ] \
            || fail "the waits before the restarts did not grow (${first_wait} ms, then ${second_wait} ms)"
    fi
    grep -q "$given_up" "$HOME"/.config/pegelWerk/logs/*_pegelWerkSession.log || fail "giving up is not in the session log"
    window=$(main_window_of "$program_pid")
    [ -n "$window" ] || fail "the program shows no window without its helper"
    kill -0 "$program_pid" 2>/dev/null || fail "the program ended when its helper was given up"
    [ -n "$window" ] && wmctrl -i -c "$window"
    expect_program_ends "the close button without a helper"
else
    fail "the failing helper was not given up: $(cat "$fake/out")"
fi
rm -rf "$fake"

[ "$failures" -eq 0 ] && echo "program test passed"
exit "$failures"
