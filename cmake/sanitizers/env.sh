# Run-time options of the sanitizer builds (build-sanitize, build-fuzz); sourced by the
# Makefile's test-sanitize and by tests/fuzz/run-fuzzers.sh before anything instrumented runs.
#
# - UndefinedBehaviorSanitizer stops at the first report (halt_on_error) instead of printing
#   and going on, so undefined behaviour fails a test or counts as a fuzz finding; its
#   checks stay recoverable so that ubsan.supp can silence single reports.
# - LeakSanitizer runs at exit (and after each fuzz input); lsan.supp lists what it may ignore.
# - PW_ASAN_OPTIONS, when set, is added to the AddressSanitizer options.
# - ThreadSanitizer (build-tsan) reports every race it sees and then ends the process with
#   an error; tsan.supp lists what it may ignore.
sanitizer_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1:handle_abort=1${PW_ASAN_OPTIONS:+:$PW_ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$sanitizer_dir/ubsan.supp"
export TSAN_OPTIONS="suppressions=$sanitizer_dir/tsan.supp:second_deadlock_stack=1"
export LSAN_OPTIONS="suppressions=$sanitizer_dir/lsan.supp:print_suppressions=0"
unset sanitizer_dir
