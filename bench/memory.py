"""Peak resident memory of fwd_bkwd_lowmem and fwd_bkwd_fast.

    python bench/memory.py [--k 2000] [--l 20000] [--with-peers] [--json out.json]

Each function runs in a fresh subprocess.  The child builds its inputs,
collects garbage, resets the kernel's peak-RSS mark (writing 5 to
/proc/self/clear_refs), reads its resident size (the baseline), calls the
function with output=False and reads the peak mark again (VmHWM).  The
parent samples the child's RSS with psutil every millisecond during the
call as a second, independent figure (the call holds the interpreter lock,
so no thread inside the child could sample).  Where the peak mark cannot be
reset, the child's ru_maxrss is used instead.

The growth is compared with the arrays each function must hold:
  fwd_bkwd_lowmem: e_mat0 (k x l), t0 (l x 3 x 3) and vectors of k or l values;
  fwd_bkwd_fast:   e_mat0, fwd, bwd, post (k x l each), t0, and NumPy's
                   temporary of (fwd + bwd) - tot_ll while exp writes post.
"""
from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
FUNCS = ("fwd_bkwd_lowmem", "fwd_bkwd_fast")


def _status(field: str) -> int:
    """A field of /proc/self/status in bytes (VmRSS, VmHWM)."""
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def expected(func: str, k: int, l: int) -> dict:  # noqa: E741
    d = 8
    kl = k * l * d
    t0 = l * 9 * d
    if func == "fwd_bkwd_lowmem":
        vectors = (2 * l + 5 * k) * d  # post and exp(post); trans_ll, trans_ll1, fwd0, bwd0, tmp0
        return {"held": kl + t0 + vectors, "with_temporaries": kl + t0 + vectors,
                "parts": {"e_mat0": kl, "t0": t0, "vectors": vectors}}
    vectors = (2 * k + 5) * d
    held = 4 * kl + t0 + vectors
    return {"held": held, "with_temporaries": held + kl,
            "parts": {"e_mat0": kl, "fwd": kl, "bwd": kl, "post": kl, "t0": t0,
                      "vectors": vectors, "numpy temporary": kl}}


# --------------------------------------------------------------------------
# child


def child(func: str, impl: str, k: int, l: int) -> None:  # noqa: E741
    sys.path.insert(0, str(HERE))
    import gc

    import numpy as np

    import workloads as wl
    if impl == "module":
        from find_vaskel import require_vaskel
        cfunc = require_vaskel()
        f = getattr(cfunc, func, None)
        if f is None:
            print(json.dumps({"missing": True}), flush=True)
            return
        call = lambda e, t: f(e, t, wl.IN_VAL, False, False)  # noqa: E731
    else:
        import peers_numpy as pn
        peer = getattr(pn, func)
        call = lambda e, t: peer(e, t, wl.IN_VAL)[0]  # noqa: E731

    w = wl.pooled("memory", k, l)
    e, t = w.e_mat, w.t_mat
    del w
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
        hwm_reset = True
    except OSError:
        hwm_reset = False
    base = _status("VmRSS")
    maxrss0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"baseline": base, "pid": os.getpid()}), flush=True)
    sys.stdin.readline()  # the parent's sampler is running
    t0 = time.perf_counter()
    with np.errstate(all="ignore"):
        result = call(e, t)
    dt = time.perf_counter() - t0
    peak = _status("VmHWM")
    maxrss1 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    after = _status("VmRSS")
    out = {"baseline": base, "peak_hwm": peak if hwm_reset else None, "hwm_reset": hwm_reset,
           "ru_maxrss_before": maxrss0, "ru_maxrss_after": maxrss1, "rss_after": after,
           "seconds": dt, "result_bytes": int(np.asarray(result).nbytes)}
    print(json.dumps(out), flush=True)


# --------------------------------------------------------------------------
# parent


def measure(func: str, impl: str, k: int, l: int) -> dict:  # noqa: E741
    import psutil
    proc = subprocess.Popen([sys.executable, __file__, "--child", func, "--impl", impl,
                             "--k", str(k), "--l", str(l)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    first = json.loads(proc.stdout.readline() or "{}")
    if not first or first.get("missing"):
        proc.wait()
        return {"function": func, "impl": impl, "missing": True}
    ps = psutil.Process(first["pid"])
    samples = []
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            try:
                samples.append(ps.memory_info().rss)
            except psutil.Error:
                break
            time.sleep(0.001)
    th = threading.Thread(target=sample, daemon=True)
    th.start()
    proc.stdin.write("go\n")
    proc.stdin.flush()
    res = json.loads(proc.stdout.readline())
    stop.set()
    th.join()
    proc.wait()
    base = res["baseline"]
    if res["peak_hwm"] is not None:
        growth = res["peak_hwm"] - base
        how = "VmHWM after reset"
    else:
        growth = res["ru_maxrss_after"] - base
        how = "ru_maxrss (peak not resettable)"
    exp = expected(func, k, l)
    return {"function": func, "impl": impl, "k": k, "l": l, "baseline": base,
            "peak_growth": growth, "peak_how": how,
            "sampled_peak_growth": (max(samples) - base) if samples else None,
            "n_samples": len(samples), "seconds": res["seconds"],
            "expected": exp, "ratio_held": growth / exp["held"],
            "ratio_with_temporaries": growth / exp["with_temporaries"]}


def main(argv=None):
    ap = argparse.ArgumentParser(description="peak resident memory of the pooled posteriors")
    ap.add_argument("--k", type=int, default=2000)
    ap.add_argument("--l", type=int, default=20000)
    ap.add_argument("--with-peers", action="store_true", help="also measure the NumPy peers")
    ap.add_argument("--json")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--impl", default="module", help=argparse.SUPPRESS)
    a = ap.parse_args(argv)
    if a.child:
        child(a.child, a.impl, a.k, a.l)
        return 0
    mib = 2**20
    impls = ("module", "numpy") if a.with_peers else ("module",)
    rows = []
    print(f"peak resident growth during one call, k = {a.k}, l = {a.l} "
          f"(one k x l float64 array = {a.k * a.l * 8 / mib:.0f} MiB)")
    for func in FUNCS:
        for impl in impls:
            r = measure(func, impl, a.k, a.l)
            rows.append(r)
            label = f"{func} ({'vaskel.cfunc' if impl == 'module' else 'numpy peer'})"
            if r.get("missing"):
                print(f"  {label}: not in the module")
                continue
            e = r["expected"]
            parts = ", ".join(f"{n} {v / mib:.1f}" for n, v in e["parts"].items())
            sampled = (f"{r['sampled_peak_growth'] / mib:.0f} MiB sampled"
                       if r["sampled_peak_growth"] is not None else "no samples")
            print(f"  {label}: baseline {r['baseline'] / mib:.0f} MiB, peak growth "
                  f"{r['peak_growth'] / mib:.0f} MiB ({r['peak_how']}; {sampled}), "
                  f"call {r['seconds']:.2f} s")
            print(f"      must hold {e['held'] / mib:.0f} MiB"
                  + (f" ({e['with_temporaries'] / mib:.0f} MiB with one NumPy temporary)"
                     if e["with_temporaries"] != e["held"] else "")
                  + f" [MiB: {parts}]")
            print(f"      ratio peak / held {r['ratio_held']:.2f}"
                  + (f", peak / held-with-temporary {r['ratio_with_temporaries']:.2f}"
                     if e["with_temporaries"] != e["held"] else ""))
    if a.json:
        Path(a.json).write_text(json.dumps(rows, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
