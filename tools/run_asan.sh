#!/usr/bin/env bash
# Runs the test suite against a vaskel.cfunc built with AddressSanitizer and
# UndefinedBehaviorSanitizer (cmake -DVASKEL_SANITIZE=ON).
#
#   tools/run_asan.sh PYTHON [pytest arguments, run in tests/; default: all]
#
# PYTHON is the interpreter of a virtualenv with the sanitized package and
# the test extra installed. The interpreter itself is not instrumented, so the
# sanitizer runtime is preloaded (with libstdc++, or the first C++ exception
# thrown by the module aborts), Python's allocator is replaced by malloc so
# that ASan sees every object, and leak detection is off because the
# interpreter keeps much of its memory until exit. Every report, also from a
# subprocess the tests start, is written under a log directory; any report
# fails the run, as does a failing test.
set -euo pipefail

# Absolute, for the tests' directory (the venv's own path, symlink not followed).
python=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
root=$(cd "$(dirname "$0")/.." && pwd)
cxx=${CXX:-g++}

asan_runtime=$($cxx -print-file-name=libasan.so)
stdcxx_runtime=$($cxx -print-file-name=libstdc++.so.6)
for lib in "$asan_runtime" "$stdcxx_runtime"; do
    if [ ! -e "$lib" ]; then
        echo "run_asan.sh: $lib not found" >&2
        exit 2
    fi
done

if [ $# -eq 0 ]; then
    # The whole suite, less the checks that measure the resident size: ASan
    # holds freed memory in quarantine, so it grows and moves by design.
    set -- . -k "not test_resident_memory_stays_flat and not test_memory_report_of_this_process"
fi

logs=$(mktemp -d "${TMPDIR:-/tmp}/vaskel-asan.XXXXXX")
trap 'rm -rf "$logs"' EXIT

status=0
(
    cd "$root/tests"
    export LD_PRELOAD="$asan_runtime $stdcxx_runtime${LD_PRELOAD:+ $LD_PRELOAD}"
    export PYTHONMALLOC=malloc
    export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:log_path=$logs/asan"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
    # For tests whose measurements mean nothing under the sanitizers.
    export VASKEL_SANITIZED=1
    # Under the sanitizers the NumPy steps that a call takes between its interruptible
    # passes run slower (a gap of 0.58 s measured against the 0.5 s allowed): the tests'
    # margins for "soon" are 4 times wider here.
    export VASKEL_TEST_TIME_SCALE=${VASKEL_TEST_TIME_SCALE:-4}
    exec "$python" -m pytest -q -p no:cacheprovider "$@"
) || status=$?

shopt -s nullglob
reports=("$logs"/*)
if [ ${#reports[@]} -gt 0 ]; then
    for r in "${reports[@]}"; do
        echo "==== sanitizer report $(basename "$r")" >&2
        cat "$r" >&2
    done
    echo "run_asan.sh: ${#reports[@]} sanitizer report(s)" >&2
    exit 1
fi
exit $status
