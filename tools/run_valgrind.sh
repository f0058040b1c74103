#!/usr/bin/env bash
# Runs tests under valgrind memcheck and reports what concerns vaskel.cfunc.
#
#   tools/run_valgrind.sh PYTHON [pytest arguments]
#
# PYTHON is the interpreter of a virtualenv with the package (built with
# debug information) and the test extra installed. Without pytest arguments a
# representative subset runs: every exported function's own tests, the
# calling convention, flags and output, the hostile-argument suite (fewer
# examples, a fixed seed, without its tracemalloc growth check), the thread
# and stdout suites. The C++ unit programs and the
# vector exp/log checks are left out: they are built and run by g++ in
# subprocesses, which valgrind does not follow, and asan covers them.
#
# Python's allocator is replaced by malloc so that memcheck sees every
# object. The interpreter, NumPy and psutil have findings of their own; the
# report is therefore filtered: an error counts as the module's when, reading
# its stack from the innermost frame (for a leak: the allocation stack), a
# frame of the module's shared object comes before any frame of the
# interpreter's evaluation loop, i.e. no Python code ran between the module
# and the error. Those are printed in full and fail the run; the rest is
# summarised by kind.
set -euo pipefail

# Absolute, for the tests' directory (the venv's own path, symlink not followed).
python=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -eq 0 ]; then
    set -- test_fwd_bkwd.py test_pooled.py test_pooled_calls.py test_pooled_identities.py \
        test_viterbi.py test_arguments.py test_flags_and_output.py test_module.py \
        test_hostile.py test_threads.py test_stdout.py --hypothesis-seed=0 \
        -k "not test_no_growth_over_repeated_calls"  # tracemalloc's check; memcheck's is finer
    export VASKEL_HOSTILE_EXAMPLES=${VASKEL_HOSTILE_EXAMPLES:-60}
fi

# VALGRIND_LOGS keeps the XML reports in that directory.
if [ -n "${VALGRIND_LOGS:-}" ]; then
    logs=$VALGRIND_LOGS
    mkdir -p "$logs"
else
    logs=$(mktemp -d "${TMPDIR:-/tmp}/vaskel-valgrind.XXXXXX")
    trap 'rm -rf "$logs"' EXIT
fi

status=0
(
    cd "$root/tests"
    # Only the files that exist (the suite grows as functions are added).
    files=()
    for a in "$@"; do
        case $a in
            *.py) [ -e "$a" ] && files+=("$a") ;;
            *) files+=("$a") ;;
        esac
    done
    PYTHONMALLOC=malloc PYTHONHASHSEED=0 exec valgrind --tool=memcheck --error-limit=no --num-callers=40 \
        --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
        --track-origins=no --xml=yes --xml-file="$logs/memcheck.%p.xml" \
        "$python" -m pytest -q -p no:cacheprovider "${files[@]}"
) || status=$?

"$python" - "$logs" <<'PY' || status=1
import glob
import sys
import xml.etree.ElementTree as ET
from collections import Counter

MODULE = "cfunc."  # the shared object vaskel/cfunc.<abi>.so


def frames(stack):
    for frame in stack.findall("frame"):
        yield (frame.findtext("obj") or "", frame.findtext("fn") or "?",
               frame.findtext("file") or "", frame.findtext("line") or "")


ours, others, untraced = [], Counter(), 0
for path in sorted(glob.glob(sys.argv[1] + "/memcheck.*.xml")):
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError:
        # A child forked by a test that then ran another program (valgrind
        # does not follow it), or a process that died mid-write.
        untraced += 1
        continue
    for error in root.findall("error"):
        kind = error.findtext("kind")
        stacks = error.findall("stack")  # where it happened, then e.g. where freed
        in_module = False
        for obj, fn, file, _ in frames(stacks[0]) if stacks else ():
            # Python code ran in between, or tracemalloc's own bookkeeping.
            if fn.startswith("_PyEval_EvalFrame") or file == "_tracemalloc.c":
                break
            if MODULE in obj.rsplit("/", 1)[-1]:
                in_module = True
                break
        if in_module:
            what = error.findtext("what") or error.findtext("xwhat/text") or ""
            ours.append((kind, what, [list(frames(st)) for st in stacks]))
        else:
            others[kind] += 1

print(f"valgrind: {len(ours)} error(s) in vaskel.cfunc; outside it: "
      + (", ".join(f"{k} {v}" for k, v in sorted(others.items())) or "none")
      + f"; {untraced} unfinished report(s) of forked children")
for kind, what, stacks in ours:
    print(f"\n{kind}: {what}")
    for n, stack in enumerate(stacks):
        if n:
            print("  and (allocation or release):")
        for obj, fn, file, line in stack[:25]:
            where = f"{file}:{line}" if file else obj
            print(f"    {fn}  ({where})")
sys.exit(1 if ours else 0)
PY
exit $status
