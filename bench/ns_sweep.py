"""Nanoseconds per element (per state and locus, k x l) against the number of
states k at a fixed number of loci, for the pooled functions of the module.

    python bench/ns_sweep.py [--quick] [--json out.json]

A function whose cost grows only with the work shows a flat line. Every
point is one workload of bench/workloads.py; the repetitions take turns over
all of them (round after round: every k, every function), so that a burst of
other work on the machine does not fall on one k alone. Each call's system
time is taken as well: in a single-threaded process that is the operating
system providing fresh pages for the new arrays (mapping and zeroing them),
which every call pays whose arrays are larger than what the C library keeps
for reuse (32 MiB with GNU libc), and which costs far more on a virtual
machine that hands freed memory back to its host (see run.py's header).

run.py runs the sweep twice: in its own process ("fresh": the memory as a
program finds it) and in a child process in which GNU libc keeps all freed
memory for reuse (MALLOC_MMAP_MAX_=0, MALLOC_TRIM_THRESHOLD_ large; "kept":
after an untimed first call at every point no fresh pages, so what remains is
the functions' own work and memory access).
"""
from __future__ import annotations

import argparse
import contextlib
import gc
import io
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Dict, List, Optional

import workloads as wl

FUNCS = ("fwd_bkwd_scaled", "viterbi_path", "fwd_bkwd_fast", "fwd_bkwd_lowmem")
KS = (100, 200, 500, 1000, 2000, 4000)
L = 20000
QUICK_KS = (100, 1000, 4000)
QUICK_L = 1000
REPS, QUICK_REPS = 3, 2
# GNU libc keeps every freed block for reuse: no fresh pages after the first call.
KEPT_ENV = {"MALLOC_MMAP_MAX_": "0", "MALLOC_TRIM_THRESHOLD_": str(1 << 40)}


def _timed(fn):
    """(wall, system) seconds of fn()."""
    gc.collect()
    gc.disable()
    try:
        s0 = resource.getrusage(resource.RUSAGE_SELF).ru_stime
        t0 = time.perf_counter()
        fn()
        t = time.perf_counter() - t0
        return t, resource.getrusage(resource.RUSAGE_SELF).ru_stime - s0
    finally:
        gc.enable()


def _call(cf, func: str, w: wl.Pooled):
    """The module call on w; for viterbi_path the log-space inputs are made
    here, outside the timing."""
    if func == "viterbi_path":
        e0, t0, p0 = w.viterbi_inputs()
        return lambda: cf.viterbi_path(e0, t0, p0)
    e, t, iv = w.e_mat, w.t_mat, w.in_val
    f = getattr(cf, func)
    return lambda: f(e, t, iv, False, False)


def run(cf, quick: bool, log: Callable[[str], None], funcs=FUNCS, memory: str = "fresh") -> List[Dict]:
    """One row per function and k: the medians of the calls' wall and system times."""
    ks, l = (QUICK_KS, QUICK_L) if quick else (KS, L)  # noqa: E741
    reps = QUICK_REPS if quick else REPS
    funcs = [f for f in funcs if hasattr(cf, f)]
    work = {k: wl.pooled(f"ns-sweep-k{k}", k, l) for k in ks}
    times = {(f, k): {"wall": [], "system": []} for f in funcs for k in ks}
    # With memory kept, the calls after each one's first find their memory in place.
    for r in range(-1 if memory == "kept" else 0, reps):
        for k in ks:
            for func in funcs:
                call = _call(cf, func, work[k])
                with contextlib.redirect_stdout(io.StringIO()):
                    wall, system = _timed(call)
                if r >= 0:
                    times[func, k]["wall"].append(wall)
                    times[func, k]["system"].append(system)
                del call
        log(f"  ns sweep ({memory} memory): " + (f"round {r + 1} of {reps} done" if r >= 0 else "first calls done"))
    rows = []
    for func in funcs:
        for k in ks:
            t = times[func, k]
            wall, system = statistics.median(t["wall"]), statistics.median(t["system"])
            rows.append({"function": func, "k": k, "l": l, "memory": memory, "seconds": wall,
                         "system_s": system, "ns_per_element": wall / (k * l) * 1e9,
                         "system_ns_per_element": system / (k * l) * 1e9, "times": t})
    return rows


def run_kept(quick: bool, log: Callable[[str], None], funcs=FUNCS) -> List[Dict]:
    """The sweep in a child process whose C library keeps all freed memory."""
    cmd = [sys.executable, str(Path(__file__).resolve()), "--memory", "kept", "--functions", ",".join(funcs)]
    if quick:
        cmd.append("--quick")
    env = dict(os.environ, **KEPT_ENV)
    out = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=None, text=True)
    if out.returncode != 0:
        log(f"  ns sweep with kept memory failed (status {out.returncode})")
        return []
    return json.loads(out.stdout)


def growth(rows: List[Dict], func: str, memory: str) -> Optional[float]:
    """ns per element at the largest k over that at the smallest."""
    pts = sorted((r["k"], r["ns_per_element"]) for r in rows if r["function"] == func and r["memory"] == memory)
    return pts[-1][1] / pts[0][1] if len(pts) > 1 else None


def print_table(rows: List[Dict], p: Callable[..., None] = print) -> None:
    if not rows:
        return
    ks = sorted({r["k"] for r in rows})
    reps = len(rows[0]["times"]["wall"])
    p(f"ns per element (k x l) against k, l = {rows[0]['l']}, medians of {reps} calls; in brackets the "
      "system time's share (fresh pages).")
    p("'fresh': memory as a program finds it; 'kept': GNU libc keeps all freed memory "
      "(MALLOC_MMAP_MAX_=0,")
    p("MALLOC_TRIM_THRESHOLD_=2^40; after an untimed first call at every point), so no fresh pages.")
    head = (f"{'function':16s} {'memory':6s} " + " ".join(f"{'k=' + str(k):>13s}" for k in ks)
            + f"  {'max k/min k':>11s}")
    p(head)
    p("-" * len(head))
    for func in dict.fromkeys(r["function"] for r in rows):
        for memory in ("fresh", "kept"):
            by_k = {r["k"]: r for r in rows if r["function"] == func and r["memory"] == memory}
            if not by_k:
                continue
            cells = " ".join(f"{by_k[k]['ns_per_element']:6.2f} ({by_k[k]['system_ns_per_element']:4.1f})"
                             if k in by_k else f"{'':>13s}" for k in ks)
            g = growth(rows, func, memory)
            lead = func if memory == "fresh" or not any(r["function"] == func and r["memory"] == "fresh"
                                                       for r in rows) else ""
            p(f"{lead:16s} {memory:6s} {cells}" + (f"  {g:11.2f}" if g else ""))


def draw(ax, rows: List[Dict]) -> None:
    """ns per element against k on a matplotlib axis."""
    for i, func in enumerate(dict.fromkeys(r["function"] for r in rows)):
        for memory, ls in (("fresh", "-"), ("kept", "--")):
            pts = sorted((r["k"], r["ns_per_element"]) for r in rows
                         if r["function"] == func and r["memory"] == memory)
            if pts:
                ax.plot(*zip(*pts), marker="o", ls=ls, color=f"C{i}", label=f"{func} ({memory})")
    ax.set_xscale("log")
    ax.set_ylim(bottom=0)
    ax.set_xlabel("k (states)")
    ax.set_ylabel("ns per element")
    ax.set_title(f"ns per k x l element  (l = {rows[0]['l']})")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--memory", default="fresh", help="label of the rows (run.py runs 'kept' with KEPT_ENV)")
    ap.add_argument("--functions", default=",".join(FUNCS))
    ap.add_argument("--json", help="write the rows here (default: to standard output, as JSON)")
    a = ap.parse_args(argv)
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from find_vaskel import child_module

    cf = child_module()
    if cf is None:
        return 1
    log = lambda msg: print(msg, file=sys.stderr, flush=True)  # noqa: E731
    rows = run(cf, a.quick, log, a.functions.split(","), a.memory)
    text = json.dumps(rows)
    if a.json:
        Path(a.json).write_text(text)
    else:
        print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
