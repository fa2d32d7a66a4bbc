#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build (`make fuzz` calls it), each for FUZZ_SECONDS, then
# replays and minimises whatever they found. See README.md.
#
#   run-fuzzers.sh <fuzz-build-folder> [target ...]      (no target: all of them)
#
# FUZZ_SECONDS   seconds per target (default 60)
# FUZZ_JOBS      fuzzing processes per target (default 1)
# FUZZ_TIMEOUT   seconds one input may take before it counts as a hang (default 20)
# FUZZ_MINIMISE_SECONDS  seconds spent minimising each distinct finding (default 30)
# FUZZ_MINIMISE_COUNT    distinct findings minimised per target and run (default 5)
#
# Inputs that add coverage are kept in <build>/fuzz-corpus/<target>/ and reused by the next
# run. A finding stays in <build>/fuzz-findings/<target>/ as libFuzzer wrote it
# (crash-*, timeout-*, oom-*, leak-*), and one input per distinct report is minimised into
# minimised-<kind>-<hash> beside it. The run keeps going after a finding; the script ends
# with status 1 when any target found something new.
set -uo pipefail

if [ $# -lt 1 ]; then
    sed -n '2,6p' "$0" >&2
    exit 2
fi

build=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
timeout=${FUZZ_TIMEOUT:-20}
minimise_seconds=${FUZZ_MINIMISE_SECONDS:-30}
minimise_count=${FUZZ_MINIMISE_COUNT:-5}
bin_dir=$build/tests/fuzz

# shellcheck source=../../cmake/sanitizers/env.sh
source "$here/../../cmake/sanitizers/env.sh"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for exe in "$bin_dir"/fuzz_*; do
        [ -x "$exe" ] && targets+=("${exe##*/fuzz_}")
    done
fi

# The targets write every input into a scratch file: in memory (/dev/shm) that is some
# twenty times faster than on disk. Removed at the end.
TMPDIR=$(mktemp -d /dev/shm/pegelwerk-fuzz.XXXXXX 2>/dev/null || mktemp -d "$build/fuzz-tmp.XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
mkdir -p "$build/fuzz-logs"

summary=()
found_any=0

# What tells findings apart: for undefined behaviour the source line and the kind of report,
# for memory errors the sanitizer's summary (kind and function), for a failed check its text,
# and for a hang, an allocation beyond the limit or a signal, libFuzzer's error line with the
# first frame of the stack that is not libFuzzer's, the sanitizer's or the C library's.
signature_of() {
    local report=$1 head frame
    head=$(grep -m1 -E ': runtime error: ' <<<"$report" \
        | sed -E 's#^.*/##; s/^([^:]+:[0-9]+)(:[0-9]+)?: runtime error:/\1/' \
        | awk '{ where = $1; $1 = ""; gsub(/[0-9]+/, "N"); print where $0 }')
    [ -n "$head" ] && { echo "undefined behaviour: $head"; return; }

    head=$(grep -m1 -E '^SUMMARY: |==FUZZ CHECK FAILED|ERROR: libFuzzer: ' <<<"$report" \
        | sed -E 's/^==[0-9]+== ?//; s/\(pid [0-9]+\)//; s/malloc\([0-9]+\)/malloc(N)/; s/ after [0-9]+ seconds//; s# /[^ ]+:[0-9]+(:[0-9]+)?##')
    if [[ $head == *"libFuzzer"* ]]; then
        frame=$(grep -E '^ +#[0-9]+ 0x[0-9a-f]+ in ' <<<"$report" \
            | grep -vE ' in (fuzzer::|__sanitizer|__asan|__interceptor|__libc|_start|main |malloc|calloc|realloc|operator new|MallocHook)|libc\.so|\(<unknown module>\)' \
            | head -n1 | sed -E 's/^ +#[0-9]+ 0x[0-9a-f]+ in //; s/ \(.*BuildId.*//; s# /[^ ]+$##')
        head="$head at $frame"
    fi
    echo "$head"
}

for target in "${targets[@]}"; do
    exe=$bin_dir/fuzz_$target
    if [ ! -x "$exe" ]; then
        echo "no fuzz target $target in $bin_dir" >&2
        exit 2
    fi

    work=$build/fuzz-corpus/$target
    findings=$build/fuzz-findings/$target
    log=$build/fuzz-logs/$target.log
    mkdir -p "$work" "$findings"

    corpora=("$work")
    [ -d "$build/fuzz-seeds/$target" ] && corpora+=("$build/fuzz-seeds/$target")
    [ -d "$here/corpus/$target" ] && corpora+=("$here/corpus/$target")
    options=()
    [ -f "$here/dictionaries/$target.dict" ] && options+=("-dict=$here/dictionaries/$target.dict")

    marker=$(mktemp)
    echo "== $target: fuzzing for ${seconds} s (log: $log)"
    "$exe" -fork="$jobs" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
        -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 -close_fd_mask=1 \
        -artifact_prefix="$findings/" -print_final_stats=1 "${options[@]}" "${corpora[@]}" >"$log" 2>&1

    # The last progress line: "#N: cov: C ft: F corp: K exec/s E ..."
    progress=$(grep -E '^#[0-9]+: cov: ' "$log" | tail -n1)
    cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$progress")
    ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$progress")
    # Executions per second over the whole run: the count over the time of the last line
    # (fork mode's own exec/s figure is that of the last job alone).
    runs=$(sed -nE 's/^#([0-9]+):.*/\1/p' <<<"$progress")
    elapsed=$(sed -nE 's/.* time: ([0-9]+)s.*/\1/p' <<<"$progress")
    execs=$([ -n "$runs" ] && [ "${elapsed:-0}" -gt 0 ] && echo $((runs / elapsed)))
    corp=$(sed -nE 's/.* corp: ([0-9]+).*/\1/p' <<<"$progress")

    new_findings=()
    declare -A seen=()
    while IFS= read -r -d '' artifact; do
        kind=${artifact##*/}
        kind=${kind%%-*}
        # A hang still hangs after 5 s: replaying and minimising one need not wait longer.
        step_timeout=$timeout
        [ "$kind" = timeout ] && step_timeout=$((timeout < 5 ? timeout : 5))

        report=$(timeout $((timeout * 3)) "$exe" -timeout="$step_timeout" -rss_limit_mb=2048 "$artifact" 2>&1)
        signature=$(signature_of "$report")
        [ -n "$signature" ] || signature="does not reproduce: ${artifact##*/}"
        [ -n "${seen[$signature]+x}" ] && continue
        seen[$signature]=1

        minimised=$findings/minimised-$kind-$(sha1sum <<<"$signature" | cut -c1-10)
        if [ ${#new_findings[@]} -ge "$minimise_count" ]; then
            minimised=$artifact   # enough minimising for one run: listed as found
        elif [[ $signature != "does not reproduce"* ]]; then
            (cd "$TMPDIR" && timeout $((minimise_seconds * 2 + 60)) "$exe" -minimize_crash=1 \
                -max_total_time="$minimise_seconds" -timeout="$step_timeout" -rss_limit_mb=2048 \
                -exact_artifact_path="$minimised" "$artifact") >>"$log" 2>&1
            [ -f "$minimised" ] || cp "$artifact" "$minimised"
        fi
        new_findings+=("$signature -> $(realpath --relative-to="$PWD" "$minimised" 2>/dev/null || echo "$artifact")")
    done < <(find "$findings" -maxdepth 1 -type f -newer "$marker" \
                 \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) -print0 | sort -z)
    unset seen
    rm -f "$marker"

    line=$(printf '%-18s exec/s %-7s cov %-6s ft %-7s corpus %-6s findings %d' \
        "$target" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "${#new_findings[@]}")
    summary+=("$line")
    for f in "${new_findings[@]}"; do
        summary+=("    $f")
        found_any=1
    done
done

echo
echo "Fuzzing summary (${seconds} s per target, ${jobs} job(s)):"
printf '%s\n' "${summary[@]}"

if [ $found_any -ne 0 ]; then
    echo
    echo "New findings: replay one with $bin_dir/fuzz_<target> <file>; see tests/fuzz/README.md."
    exit 1
fi
