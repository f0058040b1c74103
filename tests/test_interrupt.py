"""Interrupting a long call: the kernels run the due signal handlers as they go.

Each pass asks the interpreter for pending signals every 65536 element steps
(well under a millisecond to a few milliseconds of work). A handler that
raises ends the call with its exception and the function's traceback frame,
after every array and buffer of the call is released; a handler that returns
lets the call go on to the same results.

The times asserted here are the behaviour itself (how soon a call stops), not
speed goals, and their margins are wide: the kernels stop within a few
milliseconds; the tests allow half a second (`SOON`).
"""

import concurrent.futures
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
import traceback

import numpy as np
import pytest

from conftest import FUNCTION_NAMES, require, same_result

pytestmark = pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs POSIX signals")

CALLING = tuple(n for n in FUNCTION_NAMES if n != "print_memory_usage")

# The margin for "soon". Emulated runs (tools/test_arm64.sh) are tens of times slower, the
# calls' own NumPy steps included (which no check can interrupt), and say so here.
SOON = 0.5 * float(os.environ.get("VASKEL_TEST_TIME_SCALE", "1"))


def workload(name, rng):
    """Arguments of `name` for a call of some tens of milliseconds, and a call on fresh copies."""
    if name == "fwd_bkwd":
        k, l = 150, 1000
        e_mat = rng.uniform(0.05, 1.0, size=(k, l))
        a = rng.uniform(0.0, 1.0, size=(k, k)) + np.eye(k) * k
        a /= a.sum(axis=1, keepdims=True)
        fwd = np.zeros((k, l))
        fwd[:, 0] = np.log(e_mat[:, 0] / k)
        args = (e_mat, a - np.eye(k), fwd, np.zeros((k, l)), None)
        kwargs = {"full": True, "output": False}
    else:
        k, l = 400, 25000
        e_mat = rng.uniform(0.05, 1.0, size=(k, l))
        t_mat = np.empty((l, 3, 3))
        t_mat[:] = [[0.95, 0.05 / (k - 1), 0.01], [0.02, 0.97, 0.01 / (k - 2)], [0.01] * 3]
        if name == "viterbi_path":
            args, kwargs = (np.log(e_mat), np.log(t_mat), np.log(np.full(k, 1.0 / k))), {}
        else:
            args, kwargs = (e_mat, t_mat, 0.5 / (k - 1)), {"full": True, "output": False}
    func = require(name)
    if name != "fwd_bkwd":
        return lambda: func(*args, **kwargs)
    # (fwd_bkwd completes fwd and bwd in place: fresh copies each time)
    return lambda: func(*args[:2], args[2].copy(), args[3].copy(), None, **kwargs)


def tiny_call(name):
    """A call on a 4-state, 9-locus model, the same each time."""
    rng = np.random.default_rng(1)
    e_mat = rng.uniform(0.05, 1.0, size=(4, 9))
    func = require(name)
    if name == "fwd_bkwd":
        fwd = np.zeros((4, 9))
        fwd[:, 0] = np.log(e_mat[:, 0] / 4)
        a = np.full((4, 4), 0.1) + np.eye(4) * 0.6
        return lambda: func(e_mat, a - np.eye(4), fwd.copy(), np.zeros((4, 9)), None, full=True,
                            output=False)
    t_mat = np.empty((9, 3, 3))
    t_mat[:] = [[0.9, 0.05, 0.05], [0.1, 0.8, 0.05], [0.1, 0.05, 0.8]]
    if name == "viterbi_path":
        return lambda: func(np.log(e_mat), np.log(t_mat), np.log(np.full(4, 0.25)))
    return lambda: func(e_mat, t_mat, 0.1, full=True, output=False)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("name", CALLING)
def test_handlers_run_during_the_call_and_change_nothing(name, math_path, rng, capsys):
    """A handler that returns runs while the call works (a timer signals every
    millisecond), may itself call the module, and the results are those of a
    call without signals, bit for bit."""
    call = workload(name, rng)
    expected = call()
    nested = tiny_call(name)
    nested_expected = nested()
    runs, nested_results = [], []

    def handler(signum, frame):
        runs.append(time.perf_counter())
        if len(runs) % 7 == 0:
            nested_results.append(nested())

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        start = time.perf_counter()
        result = call()
        end = time.perf_counter()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    capsys.readouterr()
    assert same_result(result, expected)
    assert all(same_result(r, nested_expected) for r in nested_results)
    during = [t for t in runs if start < t < end]
    # Without checks inside the call the handler would run once, after it.
    assert len(during) >= 3, (len(runs), end - start)
    gaps = np.diff([start, *during, end])
    assert gaps.max() < SOON, gaps.max()


class Stop(Exception):
    pass


def stopped_call(call, name, duration):
    """One call with a SIGALRM after a quarter of `duration` whose handler raises
    Stop: (the exception, seconds until it came) when the call's own frame was
    left by it, else None (the call ended before the alarm)."""
    def handler(signum, frame):
        raise Stop

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        try:
            signal.setitimer(signal.ITIMER_REAL, duration / 4)
            start = time.perf_counter()
            try:
                call()
            except Stop as exc:
                frames = [f.name for f in traceback.extract_tb(exc.__traceback__)]
                if f"vaskel.cfunc.{name}" in frames:
                    return exc, time.perf_counter() - start
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        except Stop:  # the alarm came after the call, before it was cancelled
            pass
    finally:
        signal.signal(signal.SIGALRM, previous)
    return None


@pytest.mark.parametrize("name", CALLING)
def test_a_raising_handler_ends_the_call(name, math_path, rng, capsys):
    call = workload(name, rng)
    # A call that finds fresh pages can take several times as long as the next
    # one (on a virtual machine whose freed memory went back to its host), and a
    # quarter of it then outlasts that call: the alarm goes again, at a quarter
    # of the shortest call so far.
    durations = []
    for _ in range(5):
        start = time.perf_counter()
        expected = call()
        durations.append(time.perf_counter() - start)
        stopped = stopped_call(call, name, min(durations))
        if stopped is not None:
            break
    capsys.readouterr()
    assert stopped is not None, durations
    info, seconds = stopped
    frames = [f.name for f in traceback.extract_tb(info.__traceback__)]
    # The call's frame, then the handler's (the handler runs inside the call).
    assert frames[-2:] == [f"vaskel.cfunc.{name}", "handler"]
    assert seconds < min(durations) / 4 + SOON
    assert same_result(call(), expected)  # the module works as before


# --------------------------------------------------------------------------
# Ctrl-C in a subprocess: SIGINT from outside, 0.5 s into a call that would
# take seconds, then 19 more at other points of the call.

CHILD = r"""
import ctypes, gc, json, mmap, os, signal, sys, time, traceback, weakref
import numpy as np
import vaskel.cfunc as cfunc

name = sys.argv[1]
# Python leaves SIGINT ignored when it starts ignored (as for a job started in the
# background by a shell without job control): Ctrl-C must raise KeyboardInterrupt here.
signal.signal(signal.SIGINT, signal.default_int_handler)

# The pooled kernels take time in proportion to the k x l arrays they fill:
# a call of seconds fills gigabytes. Their arrays here are views of a few MiB
# mapped over and over at consecutive addresses, so that the kernels run on
# their fast path over distinct addresses for as long as they would on real
# memory, at the cost of a few MiB.
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                      ctypes.c_long)
MAP_FIXED, MAP_NORESERVE, CHUNK = 0x10, 0x4000, 1 << 22


def repeated(shape, dtype):
    n = int(np.prod(shape))
    size = -(-n * np.dtype(dtype).itemsize // CHUNK) * CHUNK
    fd = os.memfd_create("vaskel-test")
    os.ftruncate(fd, CHUNK)
    base = libc.mmap(None, size, 0, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
    for offset in range(0, size, CHUNK):
        at = libc.mmap(base + offset, CHUNK, mmap.PROT_READ | mmap.PROT_WRITE,
                       mmap.MAP_SHARED | MAP_FIXED, fd, 0)
        assert at == base + offset, ctypes.get_errno()
    os.close(fd)
    buf = (ctypes.c_char * size).from_address(base)
    return np.frombuffer(buf, dtype=dtype, count=n).reshape(shape)


def fill(a, values):
    a.reshape(-1)[: CHUNK // a.itemsize] = values(CHUNK // a.itemsize)


class RepeatedPages:
    # numpy, except that the k x l arrays the function makes are repeated
    # pages (one region per array of a call), and np.log of the big e_mat is
    # its logarithm made once. Every array it hands out is watched.
    def __init__(self, shape, log_e):
        self.shape, self.log_e, self.regions, self.made = shape, log_e, {}, []

    def __getattr__(self, attr):
        return getattr(np, attr)

    def new_call(self):
        self.taken = {}

    def _watch(self, a):
        if isinstance(a, np.ndarray):
            self.made.append(weakref.ref(a))
        return a

    def _make(self, kind, shape, dtype=float, **kw):
        if tuple(np.atleast_1d(shape)) != self.shape:
            return self._watch(getattr(np, kind)(shape, dtype=dtype, **kw))
        dtype = np.dtype(dtype)
        n = self.taken[dtype] = self.taken.get(dtype, -1) + 1
        pool = self.regions.setdefault(dtype, [])
        while n >= len(pool):
            pool.append(repeated(self.shape, dtype))
            fill(pool[-1], np.zeros)  # (the first chunk: all of it)
        return self._watch(pool[n][...])

    def zeros(self, shape, dtype=float, **kw):
        return self._make("zeros", shape, dtype, **kw)

    def empty(self, shape, dtype=float, **kw):
        return self._make("empty", shape, dtype, **kw)

    def log(self, x, **kw):
        if getattr(x, "shape", None) == self.shape:
            return self._watch(self.log_e[...])
        return self._watch(np.log(x, **kw))


rng = np.random.default_rng(7)
if name == "fwd_bkwd":
    k, l = 1000, 3000
    e_mat = rng.uniform(0.05, 1.0, size=(k, l))
    a = rng.uniform(0.0, 1.0, size=(k, k)) + np.eye(k) * k
    a /= a.sum(axis=1, keepdims=True)
    fwd, bwd = np.zeros((k, l)), np.zeros((k, l))
    args = [e_mat, a - np.eye(k), fwd, bwd, None]
    proxy = None
else:
    # (k moderate: the kernels' scratch, which grows with k, is real memory
    # and filled before the first step.)
    k, l = 10000, 100000
    e_mat = repeated((k, l), np.float64)
    fill(e_mat, lambda n: rng.uniform(0.05, 1.0, n))
    log_e = repeated((k, l), np.float64)
    fill(log_e, lambda n: np.log(e_mat.reshape(-1)[:n]))
    t_mat = np.empty((l, 3, 3))
    t_mat[:] = [[0.95, 0.05 / (k - 1), 0.01], [0.02, 0.97, 0.01 / (k - 2)], [0.01] * 3]
    if name == "viterbi_path":
        args = [log_e, np.log(t_mat), np.log(np.full(k, 1.0 / k))]
    else:
        args = [e_mat, t_mat, 1e-5]
    proxy = RepeatedPages((k, l), log_e)
    # The regions of every call made now: the calls' own NumPy steps take no time.
    proxy.new_call()
    proxy.zeros((k, l)), proxy.zeros((k, l)), proxy.empty((k, l), np.int16)
kwargs = {} if name == "viterbi_path" else {"output": False}
func = getattr(cfunc, name)

# A small call before and after: the module must work as before.
small_rng = np.random.default_rng(1)
small_e = small_rng.uniform(0.05, 1.0, size=(4, 9))
small_t = np.empty((9, 3, 3))
small_t[:] = [[0.9, 0.05, 0.05], [0.1, 0.8, 0.05], [0.1, 0.05, 0.8]]
def small():
    if name == "fwd_bkwd":
        f = np.zeros((4, 9))
        f[:, 0] = np.log(small_e[:, 0] / 4)
        a = np.full((4, 4), 0.1) + np.eye(4) * 0.6
        return func(small_e, a - np.eye(4), f, np.zeros((4, 9)), None, full=True, output=False)
    if name == "viterbi_path":
        return (func(np.log(small_e), np.log(small_t), np.log(np.full(4, 0.25))),)
    return func(small_e, small_t, 0.1, full=True, output=False)
import io, contextlib
with contextlib.redirect_stdout(io.StringIO()):
    before = small()

def rss_anon():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024

def refcounts():
    return [sys.getrefcount(a) for a in args if a is not None]
refs = refcounts()
marks = []
alive = 0  # arrays the module made that outlive their call
if proxy is not None:
    cfunc.np = proxy
for n in range(20):
    if proxy is not None:
        proxy.new_call()
    print("calling", time.monotonic(), flush=True)
    try:
        func(*args, **kwargs)
        print("returned", flush=True)
        sys.exit(1)
    except KeyboardInterrupt as exc:
        caught = time.monotonic()
        frames = [f.name for f in traceback.extract_tb(exc.__traceback__)]
        del exc
    print("stopped", caught, " ".join(frames), flush=True)
    if proxy is not None:
        alive += sum(w() is not None for w in proxy.made)
        proxy.made.clear()
    gc.collect()
    marks.append((rss_anon(), len(gc.get_objects())))
cfunc.np = np
with contextlib.redirect_stdout(io.StringIO()):
    after = small()
same = all(np.array_equal(x, y) for x, y in zip(before, after))
print("done", json.dumps({
    "refs_kept": [after - before for after, before in zip(refcounts(), refs)],
    "arrays_alive": alive,
    "rss_growth": marks[-1][0] - marks[1][0],
    "objects_growth": marks[-1][1] - marks[1][1],
    "same_after": bool(same),
}), flush=True)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux") or not hasattr(os, "memfd_create"),
                    reason="maps the same memory repeatedly (Linux memfd)")
def test_ctrl_c_ends_a_long_call_and_leaks_nothing(cfunc, tmp_path):
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(CHILD))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    children = {
        name: subprocess.Popen([sys.executable, str(script), name], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env)
        for name in CALLING
    }
    # The first SIGINT 0.5 s into the call, the others at points spread over the first 0.45 s.
    delays = [0.5, *np.linspace(0.02, 0.45, 19)]

    def drive(name):
        proc = children[name]
        latencies = []
        for delay in delays:
            line = proc.stdout.readline().split()
            assert line[:1] == ["calling"], (line, proc.stderr.read())
            time.sleep(max(0.0, float(line[1]) + delay - time.monotonic()))
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
            line = proc.stdout.readline().split()
            assert line[:1] == ["stopped"], (line, proc.stderr.read())
            # The KeyboardInterrupt came out of the call, with its frame.
            assert f"vaskel.cfunc.{name}" in line[2:], line
            latencies.append(float(line[1]) - sent)
        line = proc.stdout.readline()
        assert line.startswith("done "), (line, proc.stderr.read())
        assert proc.wait(timeout=60) == 0, proc.stderr.read()
        return latencies, json.loads(line[5:])

    try:
        with concurrent.futures.ThreadPoolExecutor(len(children)) as pool:
            outcomes = dict(zip(children, pool.map(drive, children)))
    finally:
        for proc in children.values():
            if proc.poll() is None:
                proc.kill()
    for name, (latencies, leaks) in outcomes.items():
        print(f"{name}: SIGINT to KeyboardInterrupt {1e3 * latencies[0]:.1f} ms at 0.5 s, "
              f"at most {1e3 * max(latencies):.1f} ms over {len(latencies)} calls; {leaks}")
        assert max(latencies) < SOON, (name, latencies)
        assert leaks == {"refs_kept": leaks["refs_kept"], "arrays_alive": 0,
                         "rss_growth": leaks["rss_growth"], "objects_growth": leaks["objects_growth"],
                         "same_after": True}, (name, leaks)
        assert not any(leaks["refs_kept"]), (name, leaks)
        # One call's arrays and scratch are tens of MiB or more: a leak per call
        # would show. (Under AddressSanitizer freed memory waits in quarantine.)
        if not os.environ.get("VASKEL_SANITIZED"):
            assert leaks["rss_growth"] < 16 << 20, (name, leaks)
        assert abs(leaks["objects_growth"]) < 100, (name, leaks)
