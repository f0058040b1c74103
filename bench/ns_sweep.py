"""Nanoseconds per element (per state and locus, k x l) against the number of
states k at a fixed number of loci, for the pooled functions of the module.

A function whose cost grows only with the work shows a flat line; growth
with k is the price of the memory traffic of the column-wise walk over the
k x l arrays, beyond the work. Every point is one workload of
bench/workloads.py; the repetitions take turns over all of them (round
after round: every k, every function), so that a burst of other work on the
machine does not fall on one k alone. Each point also times the function's
own NumPy calls with the pages of its arrays written once
(bench/numpy_calls.py): the part of the time that is not the recursions'.
"""
from __future__ import annotations

import contextlib
import gc
import io
import statistics
import time
from typing import Callable, Dict, List, Optional

import numpy as np

import numpy_calls as nc
import workloads as wl

FUNCS = ("fwd_bkwd_scaled", "viterbi_path", "fwd_bkwd_fast", "fwd_bkwd_lowmem")
KS = (100, 200, 500, 1000, 2000, 4000)
L = 20000
QUICK_KS = (100, 1000, 4000)
QUICK_L = 1000
REPS, QUICK_REPS = 3, 2


def _timed(fn) -> float:
    gc.collect()
    gc.disable()
    try:
        t0 = time.perf_counter()
        fn()
        return time.perf_counter() - t0
    finally:
        gc.enable()


def _calls(cf, func: str, w: wl.Pooled):
    """(the module call, its NumPy calls with the pages written) on w; for
    viterbi_path the log-space inputs are made here, outside the timing."""
    if func == "viterbi_path":
        e0, t0, p0 = w.viterbi_inputs()
        return (lambda: cf.viterbi_path(e0, t0, p0),
                lambda: nc.numpy_viterbi_path(e0, t0, p0, True, True))
    e, t, iv = w.e_mat, w.t_mat, w.in_val
    f, own = getattr(cf, func), getattr(nc, "numpy_" + func)
    return lambda: f(e, t, iv, False, False), lambda: own(e, t, iv, False, False, True)


def run(cf, quick: bool, log: Callable[[str], None], funcs=FUNCS) -> List[Dict]:
    """One row per function and k: medians of the module's and its NumPy calls' times."""
    ks, l = (QUICK_KS, QUICK_L) if quick else (KS, L)  # noqa: E741
    reps = QUICK_REPS if quick else REPS
    funcs = [f for f in funcs if hasattr(cf, f)]
    work = {k: wl.pooled(f"ns-sweep-k{k}", k, l) for k in ks}
    times = {(f, k): {"module": [], "numpy": []} for f in funcs for k in ks}
    for r in range(reps):
        for k in ks:
            for func in funcs:
                module, own = _calls(cf, func, work[k])
                with contextlib.redirect_stdout(io.StringIO()):
                    times[func, k]["module"].append(_timed(module))
                    times[func, k]["numpy"].append(_timed(own))
                del module, own
        log(f"  ns sweep: round {r + 1} of {reps} done")
    rows = []
    for func in funcs:
        for k in ks:
            t = times[func, k]
            mod, own = statistics.median(t["module"]), statistics.median(t["numpy"])
            rows.append({"function": func, "k": k, "l": l, "module_s": mod, "numpy_s": own,
                         "ns_per_element": mod / (k * l) * 1e9,
                         "numpy_ns_per_element": own / (k * l) * 1e9, "times": t})
    return rows


def growth(rows: List[Dict], func: str) -> Optional[float]:
    """ns per element at the largest k over that at the smallest."""
    pts = sorted((r["k"], r["ns_per_element"]) for r in rows if r["function"] == func)
    return pts[-1][1] / pts[0][1] if len(pts) > 1 else None


def print_table(rows: List[Dict], p: Callable[..., None] = print) -> None:
    if not rows:
        return
    ks = sorted({r["k"] for r in rows})
    reps = len(rows[0]["times"]["module"])
    p(f"ns per element (k x l) against k, l = {rows[0]['l']} (medians of {reps}; in brackets: of "
      "that, its NumPy calls with the pages written):")
    head = f"{'function':16s} " + " ".join(f"{'k=' + str(k):>14s}" for k in ks) + f"  {'max k/min k':>11s}"
    p(head)
    p("-" * len(head))
    for func in dict.fromkeys(r["function"] for r in rows):
        by_k = {r["k"]: r for r in rows if r["function"] == func}
        cells = " ".join(f"{by_k[k]['ns_per_element']:6.2f} ({by_k[k]['numpy_ns_per_element']:5.2f})"
                         if k in by_k else f"{'':>14s}" for k in ks)
        g = growth(rows, func)
        p(f"{func:16s} {cells}  {g:11.2f}" if g else f"{func:16s} {cells}")


def draw(ax, rows: List[Dict]) -> None:
    """ns per element against k on a matplotlib axis."""
    for i, func in enumerate(dict.fromkeys(r["function"] for r in rows)):
        pts = sorted((r["k"], r["ns_per_element"], r["numpy_ns_per_element"]) for r in rows
                     if r["function"] == func)
        ks = [p[0] for p in pts]
        ax.plot(ks, [p[1] for p in pts], marker="o", color=f"C{i}", label=func)
        ax.plot(ks, [p[2] for p in pts], ls=":", color=f"C{i}", label=f"  its NumPy calls (+pages)")
    ax.set_xscale("log")
    ax.set_ylim(bottom=0)
    ax.set_xlabel("k (states)")
    ax.set_ylabel("ns per element")
    ax.set_title(f"ns per k x l element  (l = {rows[0]['l']})")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7)
