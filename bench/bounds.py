"""Lower bounds on the time of each function of vaskel.cfunc on a workload.

Machine figures come from bench/probe.c, compiled on the fly with cc -O2
into a cache directory and loaded through ctypes:

* cost per scalar exp and log call of the system math library (throughput
  on independent inputs in the ranges the log-sums use);
* streaming memory bandwidth (bytes read + bytes written per second);
* latency of one dependent double addition;
* for reference, not in any bound: the rate at which first writes make fresh
  memory usable (the system maps and zeroes each new page).

Bounds:

* fwd_bkwd, fwd_bkwd_fast, fwd_bkwd_lowmem: the number of scalar exp and log
  calls that the specified arithmetic needs on this workload, times the cost
  per call.  The only calls left out are those that are exact to skip: exp of
  a difference that is exactly 0 (the maximum's own term and every exact tie
  with it), and, in the pooled three-term log-sums whose entries 0 and 1 are
  shared by all copy states, the exponentials of those two entries once per
  locus (not once per state) for the states whose maximum is one of them.
  The counts are read off the module's forward and backward matrices
  (bench/call_counts.py: the system library's exp and log through the probe,
  serial sums in index order), so every tie is counted as it really occurs;
  run.py first checks the module bit for bit against the test suite's
  references on small workloads.  NumPy's whole-array transforms (logarithms
  of the inputs, the posterior) are not counted: the bound covers the
  recursions only.
* fwd_bkwd_scaled, viterbi_path: the larger of the compulsory memory traffic
  over the bandwidth and the serial chains (the in-order sums, the additions
  carried from locus to locus) times the add latency.
"""
from __future__ import annotations

import ctypes
import hashlib
import math
import os
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
PROBE_SRC = HERE / "probe.c"

_lib = None


def cache_dir() -> Path:
    base = os.environ.get("VASKEL_BENCH_CACHE")
    if base:
        d = Path(base)
    else:
        d = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "vaskel-bench"
    try:
        d.mkdir(parents=True, exist_ok=True)
        return d
    except OSError:
        d = Path(tempfile.gettempdir()) / "vaskel-bench"
        d.mkdir(parents=True, exist_ok=True)
        return d


def probe_lib():
    """Compile probe.c (once per source version) and load it."""
    global _lib
    if _lib is not None:
        return _lib
    src = PROBE_SRC.read_bytes()
    cc = os.environ.get("CC", "cc")
    tag = hashlib.sha256(src + cc.encode()).hexdigest()[:12]
    so = cache_dir() / f"probe-{tag}.so"
    if not so.exists():
        tmp = so.with_suffix(f".{os.getpid()}.tmp")
        subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", str(tmp), str(PROBE_SRC), "-lm",
                        "-ldl"],
                       check=True)
        os.replace(tmp, so)
    lib = ctypes.CDLL(str(so))
    dp = ctypes.POINTER(ctypes.c_double)
    L, D = ctypes.c_long, ctypes.c_double
    for name in ("probe_vexp", "probe_vlog"):
        getattr(lib, name).argtypes = [dp, dp, L]
    for name in ("probe_time_exp", "probe_time_log", "probe_time_loop"):
        getattr(lib, name).argtypes = [dp, dp, L, L, L, dp]
    lib.probe_time_inner.argtypes = [ctypes.c_int, dp, dp, L, L, L, dp]
    lib.probe_time_addlat.argtypes = [D, L, L, dp, dp]
    lib.probe_time_stream.argtypes = [dp, dp, L, L, dp]
    lib.probe_time_fresh.argtypes = [L, L, dp]
    _lib = lib
    _self_check()
    return lib


def _ptr(a: np.ndarray):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def vexp(x) -> np.ndarray:
    """exp element by element with the system library's scalar exp."""
    x = np.ascontiguousarray(x, dtype=np.float64)
    y = np.empty_like(x)
    probe_lib().probe_vexp(_ptr(x), _ptr(y), x.size)
    return y


def vlog(x) -> np.ndarray:
    """log element by element with the system library's scalar log."""
    x = np.ascontiguousarray(x, dtype=np.float64)
    y = np.empty_like(x)
    probe_lib().probe_vlog(_ptr(x), _ptr(y), x.size)
    return y


def _self_check():
    """The probe's exp/log are the ones Python's math module calls (both the
    system library's); NumPy's own are not, which is why the probe is used."""
    rng = np.random.default_rng(0)
    x = rng.uniform(-40.0, 0.0, 2000)
    y = rng.uniform(0.5, 5.0, 2000)
    if not (np.array_equal(vexp(x), [math.exp(v) for v in x])
            and np.array_equal(vlog(y), [math.log(v) for v in y])):
        raise RuntimeError("probe exp/log differ from math.exp/math.log")


# --------------------------------------------------------------------------
# machine figures


def measure_machine(quick: bool = False) -> dict:
    lib = probe_lib()
    rng = np.random.default_rng(12345)
    n = 4096
    inner = 100 if quick else 300
    reps = 7 if quick else 15
    out = np.empty(reps)
    y = np.empty(n)

    def run(fn, x):
        fn(_ptr(x), _ptr(y), n, inner, reps, _ptr(out))
        return float(np.median(out))

    def run_inner(which, x):
        found = lib.probe_time_inner(which, _ptr(x), _ptr(y), n, inner, reps, _ptr(out))
        return float(np.median(out)) if found else None

    x_exp = rng.uniform(-40.0, 0.0, n)          # differences to the maximum
    x_exp_far = rng.uniform(-1000.0, -600.0, n)  # dead states: the slow path near underflow
    x_log = rng.uniform(1.0, 3.0, n)            # sums of one to three exponentials
    x_log_wide = rng.uniform(1e-3, 1e3, n)
    res = {
        "exp_ns": run(lib.probe_time_exp, x_exp),
        "log_ns": run(lib.probe_time_log, x_log),
        "exp_ns_far": run(lib.probe_time_exp, x_exp_far),
        "log_ns_wide": run(lib.probe_time_log, x_log_wide),
        "loop_ns": run(lib.probe_time_loop, x_exp),
        # For reference, not in any bound: the inner routines that the public functions
        # wrap (None where the library does not export them).
        "exp_ns_inner": run_inner(0, x_exp),
        "log_ns_inner": run_inner(1, x_log),
        "exp_range": [-40.0, 0.0],
        "log_range": [1.0, 3.0],
    }
    sink = (ctypes.c_double * 1)()
    n_add = 5_000_000 if quick else 20_000_000
    lib.probe_time_addlat(1e-9, n_add, reps, _ptr(out), sink)
    res["add_latency_ns"] = float(np.median(out))
    n_stream = (1 << 24) if quick else (1 << 25)
    a = np.ones(n_stream)
    b = np.empty(n_stream)
    sreps = 3 if quick else 5
    sout = np.empty(sreps)
    lib.probe_time_stream(_ptr(a), _ptr(b), n_stream, sreps, _ptr(sout))
    res["bandwidth_GBps"] = float(np.median(sout))
    res["stream_MiB"] = 2 * n_stream * 8 / 2**20
    del a, b
    # Not part of any bound: how fast the system hands out new memory, which
    # the arrays a function creates pay for on their first writes.
    fresh = 1 << (27 if quick else 28)
    lib.probe_time_fresh(fresh, sreps, _ptr(sout))
    res["fresh_memory_GBps"] = float(np.median(sout))
    res["fresh_MiB"] = fresh / 2**20
    # The same once the memory has been free for a while: a virtual machine may have
    # handed it back to its host meanwhile (free page reporting runs every 2 s).
    time.sleep(3.0)
    lib.probe_time_fresh(fresh, 1, _ptr(sout))
    res["fresh_memory_after_pause_GBps"] = float(sout[0])
    return res


def remeasure(machine: dict, kind: str) -> dict:
    """A copy of `machine` with the figures one kind of bound uses measured
    again, briefly (a few tens of milliseconds for exp/log, about two hundred
    for the memory figures): the benchmark takes them between the repetitions, so that
    a bound and the times it is compared with see the same machine load."""
    lib = probe_lib()
    res = dict(machine)
    reps = 5
    out = np.empty(reps)
    if kind == "exp/log calls":
        rng = np.random.default_rng(12345)
        n = 4096
        y = np.empty(n)
        for key, fn, x in (("exp_ns", lib.probe_time_exp, rng.uniform(-40.0, 0.0, n)),
                           ("log_ns", lib.probe_time_log, rng.uniform(1.0, 3.0, n))):
            fn(_ptr(x), _ptr(y), n, 100, reps, _ptr(out))
            res[key] = float(np.median(out))
    else:
        sink = (ctypes.c_double * 1)()
        lib.probe_time_addlat(1e-9, 2_000_000, reps, _ptr(out), sink)
        res["add_latency_ns"] = float(np.median(out))
        n_stream = 1 << 24
        a = np.ones(n_stream)
        b = np.empty(n_stream)
        lib.probe_time_stream(_ptr(a), _ptr(b), n_stream, reps, _ptr(out))
        res["bandwidth_GBps"] = float(np.median(out))
    return res


# --------------------------------------------------------------------------
# the bounds


def logspace_bound(counts, machine: dict) -> dict:
    if counts is None:  # read off the module's matrices: none without the module
        return {"seconds": math.nan, "kind": "exp/log calls", "recursions_s": math.nan}
    t = (counts["exp_calls"] * machine["exp_ns"] + counts["log_calls"] * machine["log_ns"]) * 1e-9
    return {"seconds": t, "kind": "exp/log calls",
            "exp_calls": counts["exp_calls"], "log_calls": counts["log_calls"],
            "exp_calls_plain": counts.get("exp_calls_plain"),
            "recursions_s": t}  # all of it is the recursions'; NumPy's transforms are left out


def scaled_bound(k: int, l: int, machine: dict) -> dict:  # noqa: E741
    """Forward: read e_mat, write fwd; backward: read e_mat, write bwd;
    posterior: read fwd and bwd, write post (7 k l doubles).  Serial chains:
    the in-order sum of k values per forward step and of k-1 per backward
    step, each step waiting on the previous one (via the scaling factor).
    "recursions_s" is the same bound for the passes alone, without the
    posterior (NumPy's product): 4 k l doubles of traffic."""
    bytes_ = 7 * 8 * k * l
    adds = (l - 1) * ((k - 1) + max(k - 2, 0))
    t_mem = bytes_ / (machine["bandwidth_GBps"] * 1e9)
    t_chain = adds * machine["add_latency_ns"] * 1e-9
    return {"seconds": max(t_mem, t_chain), "kind": "memory" if t_mem >= t_chain else "serial adds",
            "bytes": bytes_, "serial_adds": adds, "memory_s": t_mem, "chain_s": t_chain,
            "recursions_s": max(t_mem * 4 / 7, t_chain)}


def viterbi_bound(k: int, l: int, machine: dict) -> dict:  # noqa: E741
    """Read e_mat0, write the scores mp and the back-pointers pt (int16 while
    k <= 32768, else int32), one cache line of pt per locus in the traceback,
    the path.  Serial chain: from locus to locus the best score passes through
    two dependent additions (score + transition, + emission).  All of it is
    the recursion's and the traceback's ("recursions_s" = the bound)."""
    ptr = 2 if k <= 32768 else 4
    bytes_ = (8 + 8 + ptr) * k * l + 64 * l + ptr * l
    adds = 2 * (l - 1)
    t_mem = bytes_ / (machine["bandwidth_GBps"] * 1e9)
    t_chain = adds * machine["add_latency_ns"] * 1e-9
    seconds = max(t_mem, t_chain)
    return {"seconds": seconds, "kind": "memory" if t_mem >= t_chain else "serial adds",
            "bytes": bytes_, "serial_adds": adds, "memory_s": t_mem, "chain_s": t_chain,
            "recursions_s": seconds}


if __name__ == "__main__":
    import json
    import sys
    print(json.dumps(measure_machine(quick="--quick" in sys.argv), indent=2))
