"""Calls from several threads at once give what the same calls give one after another.

The module runs its loops holding the interpreter lock but lets go of it
inside NumPy, print and psutil; with a tiny switch interval the threads
interleave there. Every thread has its own arrays. The outcomes (results,
exceptions, in-place writes of fwd_bkwd, printed text) must equal those of
the same jobs run sequentially.
"""

import sys
import threading
from collections import Counter

import numpy as np
import pytest

from conftest import FUNCTION_NAMES, LAYOUTS, same_result, valid_arguments, with_layout

THREADS = 6
ROUNDS = 2
CALLERS = tuple(n for n in FUNCTION_NAMES if n != "print_memory_usage")
# (k, l): ordinary models, one state, one locus, and no loci (an IndexError).
SIZES = ((3, 40), (1, 5), (6, 90), (2, 1), (4, 0))


class RaisingBool:
    def __bool__(self):
        raise LookupError("output")


class LockedSink:
    """sys.stdout for the test: records every write, from any thread."""

    def __init__(self):
        self.lock = threading.Lock()
        self.writes = Counter()

    def write(self, text):
        with self.lock:
            self.writes[text] += 1
        return len(text)

    def flush(self):
        pass


def jobs(cfunc):
    out = []
    for name in CALLERS:
        if not hasattr(cfunc, name):
            continue
        for i, (k, l) in enumerate(SIZES):
            layout = LAYOUTS[i % len(LAYOUTS)]
            out.append((name, 10 * k + l, k, l, layout, False, False))
            out.append((name, 10 * k + l, k, l, LAYOUTS[(i + 3) % len(LAYOUTS)], True, False))
        out.append((name, 7, 3, 6, "c", False, True))  # output's truth test raises
    return out


def outcome(cfunc, job):
    """(result or (exception type, message), arrays of fwd_bkwd after the call)."""
    name, seed, k, l, layout, full, hostile_output = job
    args = [with_layout(a, layout) for a in valid_arguments(name, np.random.default_rng(seed),
                                                            k=k, l=l)]
    kwargs = {}
    if name != "viterbi_path":
        kwargs = {"full": full, "output": RaisingBool() if hostile_output else False}
    try:
        result = getattr(cfunc, name)(*args, **kwargs)
    except Exception as exc:  # compared with the sequential outcome
        result = (type(exc), str(exc))
    written = [np.array(a) for a in args[2:4]] if name == "fwd_bkwd" else []
    return result, written


@pytest.fixture
def quiet(monkeypatch):
    """Collects stdout across threads; silences the helpers' error reports."""
    sink = LockedSink()
    monkeypatch.setattr(sys, "stdout", sink)
    monkeypatch.setattr(sys, "stderr", LockedSink())
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: None)
    np_state = np.seterr(all="ignore")
    yield sink
    np.seterr(**np_state)


def test_concurrent_calls_equal_sequential_ones(cfunc, quiet):
    work = jobs(cfunc)
    if not work:
        pytest.skip("no function with arguments is built yet")

    expected = [outcome(cfunc, job) for job in work]
    sequential_writes = quiet.writes
    quiet.writes = Counter()

    barrier = threading.Barrier(THREADS)
    results = [None] * THREADS
    failures = []

    def worker(t):
        try:
            barrier.wait()
            mine = []
            for r in range(ROUNDS):
                order = list(range(len(work)))
                order = order[t + r:] + order[:t + r]  # every thread in its own order
                mine.extend((i, outcome(cfunc, work[i])) for i in order)
            results[t] = mine
        except BaseException as exc:  # reported below, not lost in the thread
            failures.append(exc)

    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    finally:
        sys.setswitchinterval(switch)

    assert not failures, failures
    for t, mine in enumerate(results):
        for i, got in mine:
            assert same_result(got, expected[i]), (t, work[i])
    # The same texts were printed, as often as the calls made them print.
    scale = THREADS * ROUNDS
    assert quiet.writes == Counter({k: v * scale for k, v in sequential_writes.items()})
