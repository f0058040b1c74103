"""Per-call overhead of vaskel.cfunc on the smallest inputs (k = 2, l = 2).

    python bench/overhead.py [--functions fwd_bkwd,...] [--rounds 15] [--json out.json]

On inputs this small the recursions cost next to nothing: what a call costs
is the module boundary (argument matching, buffer acquisition, the NumPy
calls and name lookups the function makes, building the result).  Each
function is timed against a plain Python function that makes just the same
NumPy calls on the same inputs (the allocations, transforms and the result
expression, in the same order), so the ratio module / NumPy calls is the
price of the boundary itself.  For viterbi_path, which always prints, a
second peer adds the same print (to a sink, like the module's).

Interleaved rounds, the median of each; nothing is asserted.
"""
from __future__ import annotations

import argparse
import contextlib
import json
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from find_vaskel import require_vaskel  # noqa: E402
from numpy_calls import (numpy_fwd_bkwd, numpy_fwd_bkwd_fast,  # noqa: E402
                         numpy_fwd_bkwd_lowmem, numpy_fwd_bkwd_scaled, numpy_viterbi_path)

K, L = 2, 2


class Sink:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


# --------------------------------------------------------------------------
# inputs


def full_inputs():
    rng = np.random.default_rng(1)
    e_mat = rng.uniform(0.1, 1.0, size=(K, L))
    p = rng.uniform(0.1, 1.0, size=(K, K))
    p /= p.sum(axis=1, keepdims=True)
    t_mat = p - np.eye(K)
    fwd = np.zeros((K, L))
    bwd = np.zeros((K, L))
    fwd[:, 0] = np.log(np.full(K, 1.0 / K)) + np.log(e_mat[:, 0])
    return e_mat, t_mat, fwd, bwd, np.zeros((1, 1, 1))


def pooled_inputs():
    e_mat = np.array([[0.9, 0.2], [0.1, 0.8]])
    t = np.array([[0.98, 0.02, 0.02], [0.03, 0.96, 0.01], [0.03, 0.01, 0.96]])
    t_mat = np.stack([t] * L)
    return e_mat, t_mat


# --------------------------------------------------------------------------


def cases(cf, funcs):
    full = full_inputs()
    e_mat, t_mat = pooled_inputs()
    v_args = (np.log(e_mat), np.log(t_mat), np.log(np.full(K, 1.0 / K)))
    out = []
    if "fwd_bkwd" in funcs:
        f = cf.fwd_bkwd
        out.append(("fwd_bkwd", [
            ("module", lambda f=f: f(*full, False, False)),
            ("numpy calls", lambda: numpy_fwd_bkwd(*full, False, False)),
        ]))
    for name, calls in (("fwd_bkwd_fast", numpy_fwd_bkwd_fast),
                        ("fwd_bkwd_lowmem", numpy_fwd_bkwd_lowmem),
                        ("fwd_bkwd_scaled", numpy_fwd_bkwd_scaled)):
        if name in funcs:
            f = getattr(cf, name)
            out.append((name, [
                ("module", lambda f=f: f(e_mat, t_mat, 0.0001, False, False)),
                ("numpy calls", lambda calls=calls: calls(e_mat, t_mat, 0.0001, False, False)),
            ]))
    if "viterbi_path" in funcs:
        f = cf.viterbi_path
        out.append(("viterbi_path", [
            ("module", lambda f=f: f(*v_args)),
            ("numpy calls", lambda: numpy_viterbi_path(*v_args)),
            ("numpy calls + print", lambda: numpy_viterbi_path(*v_args, with_print=True)),
        ]))
    return out


def time_per_call(fn, n):
    t0 = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t0) / n


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--functions",
                    default="fwd_bkwd,fwd_bkwd_fast,fwd_bkwd_lowmem,fwd_bkwd_scaled,viterbi_path")
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--calls", type=int, default=2000, help="calls per round and contender")
    ap.add_argument("--json")
    a = ap.parse_args(argv)
    cf = require_vaskel()
    funcs = set(a.functions.split(","))
    results = {}
    # np.empty hands the NumPy calls whatever the memory held; their exp may overflow.
    with contextlib.redirect_stdout(Sink()), np.errstate(all="ignore"):
        for name, conts in cases(cf, funcs):
            for _, fn in conts:  # warm up
                time_per_call(fn, 200)
            times = {label: [] for label, _ in conts}
            for r in range(a.rounds):
                order = conts[r % len(conts):] + conts[:r % len(conts)]
                for label, fn in order:
                    times[label].append(time_per_call(fn, a.calls))
            results[name] = {label: statistics.median(v) for label, v in times.items()}
    print(f"per-call time at k={K}, l={L} (median of {a.rounds} rounds of {a.calls} calls)")
    print(f"{'function':16s} {'contender':22s} {'us/call':>9s} {'module/this':>12s}")
    for name, med in results.items():
        mod = med["module"]
        for label, t in med.items():
            print(f"{name:16s} {label:22s} {t * 1e6:9.2f} {mod / t:12.2f}")
    if a.json:
        Path(a.json).write_text(json.dumps(results, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
