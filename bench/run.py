"""Benchmark of vaskel.cfunc against its peers and against lower bounds.

    python bench/run.py [--quick] [--json out.json] [--png out.png]

One process, interleaved repetitions, medians.  For every exported function
that the module has, on each of its workloads: the module, the NumPy peers
(bench/peers_numpy.py), hmmlearn where it computes the same thing
(bench/peers_hmmlearn.py) and the lower bound (bench/bounds.py); on a panel
simulated with msprime, lshmm's kernels (bench/ls_workload.py).  Before any
timing, every contender's result is checked against the module's (or, without
the module, against the first NumPy peer), and the module's log-space functions
against the test suite's element-by-element references, bit for bit, on small
workloads (bench/call_counts.py, which reads the exp/log calls of the bounds off
the module's own matrices).  A sweep over k at
fixed l gives the picture (--png), and a second one the nanoseconds per k x l
element from k = 100 to 4000 (bench/ns_sweep.py).

This is a measuring stick: it asserts nothing about speed.  --quick runs in
about a minute (smaller l, fewer repetitions, a smaller simulated panel).
"""
from __future__ import annotations

import argparse
import contextlib
import gc
import hashlib
import io
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import textwrap
import time
import warnings
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import bounds  # noqa: E402
import call_counts  # noqa: E402
import ls_workload as lsw  # noqa: E402
import ns_sweep  # noqa: E402
import numpy_calls as nc  # noqa: E402
import peers_numpy as pn  # noqa: E402
import workloads as wl  # noqa: E402
from find_vaskel import import_vaskel  # noqa: E402

try:
    import peers_hmmlearn as ph
    import hmmlearn
    HMMLEARN = hmmlearn.__version__
except Exception as exc:  # pragma: no cover - reported in the header
    ph = None
    HMMLEARN = f"unavailable ({type(exc).__name__}: {exc})"

POOLED_FUNCS = ("fwd_bkwd_fast", "fwd_bkwd_lowmem", "fwd_bkwd_scaled", "viterbi_path")
ALL_FUNCS = ("fwd_bkwd",) + POOLED_FUNCS
MODULE = "vaskel.cfunc"
# Not a peer: the NumPy calls the module function itself makes, with the pages
# of the arrays its recursions fill written once (bench/numpy_calls.py).
OWN_NUMPY = "its NumPy calls (+pages)"


# --------------------------------------------------------------------------
# environment


PREVIOUS = "previous build"


def import_previous(path: str):
    """Another build's extension module (the cfunc*.so file at `path`), loaded
    beside the module under its own name, so that both are timed in one run."""
    import importlib.util

    spec = importlib.util.spec_from_file_location("vaskel_previous.cfunc", path)
    if spec is None or spec.loader is None:
        raise SystemExit(f"--previous: {path} is not an extension module")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def with_previous(conts, prev, func: str, call):
    """conts with the previous build's function (timed only) right after the
    module's; call(f) runs a function with the workload's arguments."""
    if prev is None or not hasattr(prev, func):
        return conts
    f = getattr(prev, func)
    at = 1 if conts and conts[0][0] == MODULE else 0
    conts.insert(at, (PREVIOUS, _quiet(lambda: call(f)), None))
    return conts


def cpu_name() -> str:
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    name = line.split(":", 1)[1].strip()
                    break
            else:
                name = platform.processor()
    except OSError:
        name = platform.processor() or platform.machine()
    flags = ""
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("flags"):
                    have = set(line.split(":", 1)[1].split())
                    flags = " ".join(f for f in ("avx2", "fma", "avx512f") if f in have)
                    break
    except OSError:
        pass
    return f"{name} ({os.cpu_count()} logical CPUs; {flags})"


def free_page_reporting():
    """True when a virtio balloon reports free memory to the host (Linux guests), so that
    memory freed a while ago comes back as new pages of the host's; None when unknown."""
    try:
        for dev in Path("/sys/bus/virtio/devices").iterdir():
            if (dev / "device").read_text().strip() == "0x0005":  # the balloon
                return (dev / "features").read_text().strip()[5:6] == "1"  # VIRTIO_BALLOON_F_REPORTING
        return False
    except OSError:
        return None


def git_rev() -> str:
    try:
        out = subprocess.run(["git", "-C", str(HERE.parent), "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, timeout=10)
        return out.stdout.strip() or "no commit"
    except Exception:
        return "unknown"


def versions(cf, cf_err) -> dict:
    import psutil
    v = {
        "python": platform.python_version(),
        "numpy": np.__version__,
        "hmmlearn": HMMLEARN,
        "psutil": psutil.__version__,
        "cpu": cpu_name(),
        "platform": platform.platform(),
        "git": git_rev(),
    }
    try:
        import matplotlib
        v["matplotlib"] = matplotlib.__version__
    except Exception:
        v["matplotlib"] = "unavailable"
    try:
        import threadpoolctl
        info = threadpoolctl.threadpool_info()
        v["blas"] = ", ".join(f"{i.get('internal_api')} {i.get('version')} ({i.get('architecture')})"
                              for i in info if i.get("user_api") == "blas") or "none"
    except Exception:
        v["blas"] = "unknown"
    if cf is not None:
        v["module"] = getattr(cf, "__file__", "?")
        v["module_functions"] = [f for f in ALL_FUNCS if hasattr(cf, f)]
    else:
        v["module"] = f"not importable ({cf_err})"
        v["module_functions"] = []
    v["free_page_reporting"] = free_page_reporting()
    for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        if os.environ.get(var):
            v[var] = os.environ[var]
    return v


# --------------------------------------------------------------------------
# exact call counts (cached: the workloads are deterministic)


def _counts_key(kind: str, k: int, l: int, seed: int, extra) -> Path:  # noqa: E741
    src = b"".join((HERE / f).read_bytes() for f in ("workloads.py", "call_counts.py"))
    key = json.dumps([kind, k, l, seed, extra, np.__version__]).encode() + src
    return bounds.cache_dir() / f"counts-{hashlib.sha256(key).hexdigest()[:16]}.json"


def counts_of(kind: str, w, cf, recount: bool):
    """The exp/log calls of a "pooled" or "full" workload, read off the module's
    matrices (None without the module's function); cached, the workloads being
    deterministic."""
    if cf is None or not hasattr(cf, "fwd_bkwd_fast" if kind == "pooled" else "fwd_bkwd"):
        return None
    extra = [w.constant, w.in_val] if kind == "pooled" else None
    path = _counts_key(kind, w.k, w.l, w.seed, extra)
    if path.exists() and not recount:
        return json.loads(path.read_text())
    counts = call_counts.module_counts(kind, w, cf)
    path.write_text(json.dumps(counts))
    return counts


# --------------------------------------------------------------------------
# contenders: (label, timed callable, check callable -> normalised result)


def _quiet(fn):
    """Module calls print (viterbi_path always); send it to a buffer."""
    def run():
        with contextlib.redirect_stdout(io.StringIO()):
            return fn()
    return run


def _with_own_numpy(out, fn):
    """out with the function's own NumPy calls (no check) next after the module."""
    out.insert(1 if out and out[0][0] == MODULE else 0, (OWN_NUMPY, fn, None))
    return out


def _res(post=None, tot_ll=None, fwd=None, bwd=None, path=None, score=None):
    return {"post": post, "tot_ll": tot_ll, "fwd": fwd, "bwd": bwd, "path": path, "score": score}


def contenders_pooled(func: str, w: wl.Pooled, cf):
    e, t, iv = w.e_mat, w.t_mat, w.in_val
    out = []
    if func == "viterbi_path":
        e0, t0, p0 = w.viterbi_inputs()
        if cf is not None and hasattr(cf, func):
            f = cf.viterbi_path

            def mod_check():
                buf = io.StringIO()
                with contextlib.redirect_stdout(buf):
                    path = f(e0, t0, p0)
                line = buf.getvalue().strip()
                score = float(line.rsplit(" ", 1)[-1]) if line else None
                return _res(path=np.asarray(path), score=score)
            out.append((MODULE, _quiet(lambda: f(e0, t0, p0)), mod_check))

        def np_check():
            path, score = pn.viterbi(e0, t0, p0)
            return _res(path=path, score=score)
        out.append(("numpy", lambda: pn.viterbi(e0, t0, p0), np_check))
        if ph is not None and w.constant:
            def hl_check():
                path, score = ph.viterbi(w)
                return _res(path=path, score=score)
            out.append(("hmmlearn (k x k)", lambda: ph.viterbi(w), hl_check))
        return _with_own_numpy(out, _quiet(lambda: nc.numpy_viterbi_path(e0, t0, p0, True, True)))

    if cf is not None and hasattr(cf, func):
        f = getattr(cf, func)

        def mod_check(f=f):
            post, fwd, bwd, tot = f(e, t, iv, True, False)
            return _res(post=post, tot_ll=float(tot), fwd=fwd, bwd=bwd)
        out.append((MODULE, _quiet(lambda f=f: f(e, t, iv, False, False)), mod_check))
    peer = getattr(pn, func)

    def np_check(peer=peer):
        post, fwd, bwd, tot = peer(e, t, iv)
        return _res(post=post, tot_ll=tot, fwd=fwd, bwd=bwd)
    out.append(("numpy", lambda peer=peer: peer(e, t, iv), np_check))
    if ph is not None and w.constant:
        impl = "scaling" if func == "fwd_bkwd_scaled" else "log"
        end_weighted = func != "fwd_bkwd_scaled"

        def hl_check(impl=impl, ew=end_weighted):
            post, ll = ph.pooled_posterior(w, ew, impl)
            return _res(post=post[:1] if func == "fwd_bkwd_lowmem" else post, tot_ll=ll)
        out.append((f"hmmlearn ({impl}, k x k)",
                    lambda impl=impl, ew=end_weighted: ph.pooled_posterior(w, ew, impl), hl_check))
    own = getattr(nc, "numpy_" + func)
    return _with_own_numpy(out, lambda: own(e, t, iv, False, False, True))


def contenders_full(w: wl.Full, cf):
    e, tm = w.e_mat, w.t_mat
    out = []

    def arrays():
        return w.fwd_bwd()
    if cf is not None and hasattr(cf, "fwd_bkwd"):
        f = cf.fwd_bkwd
        fwd_t, bwd_t = arrays()

        def mod_check():
            fwd, bwd = arrays()
            post, fwd1, bwd1, tot = f(e, tm, fwd, bwd, w.t, True, False)
            return _res(post=post, tot_ll=float(tot), fwd=fwd1, bwd=bwd1)
        out.append((MODULE, _quiet(lambda: f(e, tm, fwd_t, bwd_t, w.t, False, False)), mod_check))
    for label, peer in (("numpy (log)", pn.fwd_bkwd), ("numpy (A @ v)", pn.fwd_bkwd_matvec)):
        fa, ba = arrays()

        def check(peer=peer):
            fwd, bwd = arrays()
            post, fwd1, bwd1, tot = peer(e, tm, fwd, bwd)
            return _res(post=post, tot_ll=tot, fwd=fwd1, bwd=bwd1)
        out.append((label, lambda peer=peer, fa=fa, ba=ba: peer(e, tm, fa, ba), check))
    if ph is not None:
        for impl in ("log", "scaling"):
            def check(impl=impl):
                post, ll = ph.fwd_bkwd(e, tm, w.start, impl)
                return _res(post=post, tot_ll=ll)
            out.append((f"hmmlearn ({impl})", lambda impl=impl: ph.fwd_bkwd(e, tm, w.start, impl), check))
    fo, bo = arrays()  # the caller's arrays: no new pages to write
    return _with_own_numpy(out, lambda: nc.numpy_fwd_bkwd(e, tm, fo, bo, w.t))


# --------------------------------------------------------------------------
# agreement


def compare(ref: dict, other: dict, same_ties: bool = False) -> dict:
    """Differences of other from ref, on whatever both have.  same_ties: the
    two break exact ties alike, so their Viterbi paths must be identical."""
    d = {}
    if ref["post"] is not None and other["post"] is not None:
        a, b = np.asarray(ref["post"]), np.asarray(other["post"])
        rows = min(a.shape[0], b.shape[0])
        d["post_max_abs"] = float(np.max(np.abs(a[:rows] - b[:rows])))
    if ref["tot_ll"] is not None and other["tot_ll"] is not None:
        d["tot_ll_diff"] = float(other["tot_ll"] - ref["tot_ll"])
        d["tot_ll_ref"] = float(ref["tot_ll"])
    for key in ("fwd", "bwd"):
        if ref[key] is not None and other[key] is not None:
            a, b = np.asarray(ref[key]), np.asarray(other[key])
            if a.shape == b.shape:
                d[f"{key}_max_abs"] = float(np.max(np.abs(a - b)))
    if ref["path"] is not None and other["path"] is not None:
        d["path_loci_differing"] = int(np.count_nonzero(np.asarray(ref["path"]) != np.asarray(other["path"])))
    if ref["score"] is not None and other["score"] is not None:
        d["score_diff"] = float(other["score"] - ref["score"])
    ok = True
    if d.get("post_max_abs", 0.0) > 1e-8:
        ok = False
    if "tot_ll_diff" in d and abs(d["tot_ll_diff"]) > 1e-9 * max(1.0, abs(d["tot_ll_ref"])):
        ok = False
    if "score_diff" in d and abs(d["score_diff"]) > max(5e-4, 1e-9 * abs(ref["score"])):
        ok = False  # the module prints the score with 3 decimals
    if same_ties and d.get("path_loci_differing", 0):
        ok = False
    d["agree"] = ok
    return d


def viterbi_check(w: wl.Pooled, results: dict) -> dict:
    """Path scores re-evaluated under the model for every contender."""
    e0, t0, p0 = w.viterbi_inputs()
    return {label: pn.path_score(r["path"], e0, t0, p0) for label, r in results.items()}


# --------------------------------------------------------------------------
# timing


def timed(fn) -> float:
    gc.collect()
    gc.disable()
    try:
        t0 = time.perf_counter()
        fn()
        return time.perf_counter() - t0
    finally:
        gc.enable()


def paired(module_fn, previous_fn, reps: int) -> dict:
    """The module and the previous build, calls alternating (one call of the
    module first, not counted): every counted call follows one of the other
    build, so both find the memory the same calls have just freed, and neither
    the peers' allocations nor the order of the main rounds favour one."""
    timed(module_fn)
    mod, prev = [], []
    for _ in range(reps):
        prev.append(timed(previous_fn))
        mod.append(timed(module_fn))
    return {"module_times": mod, "previous_times": prev, "module_s": statistics.median(mod),
            "previous_s": statistics.median(prev),
            "previous_over_module": statistics.median(prev) / statistics.median(mod)}


def run_interleaved(conts, first_times, module_reps: int, budget: float, probe=None):
    """Round r runs every contender that still needs a repetition, the order
    rotated each round.  Peers get as many repetitions as fit in the budget
    (at least one, at most module_reps).  `probe`, when given, is called once
    per round (the lower bound with the machine figures measured again);
    returns (times, probe values)."""
    reps = {}
    for label, _, _ in conts:
        if label == MODULE:
            reps[label] = module_reps
        else:
            reps[label] = int(max(1, min(module_reps, budget // max(first_times[label], 1e-9))))
    times = {label: [] for label, _, _ in conts}
    rounds = max(reps.values())
    probed = []
    # The module's own NumPy calls run right after the module, each round:
    # they find the memory it has just freed, as a second module call would.
    units = []
    for c in conts:
        if c[0] == OWN_NUMPY and units:
            units[-1].append(c)
        else:
            units.append([c])
    for r in range(rounds):
        order = units[r % len(units):] + units[:r % len(units)]
        for label, fn, _ in (c for unit in order for c in unit):
            if len(times[label]) < reps[label]:
                times[label].append(timed(fn))
        if probe is not None:
            probed.append(probe())
    return times, probed


def bench_case(func, wname, k, l, conts, bound_of, args, log):  # noqa: E741
    """Check all contenders, then time them; returns the case's record.
    `bound_of(machine)` is the lower bound for given machine figures: taken
    with the figures from the start of the run ("seconds_at_start") and again
    after every round of repetitions with the figures measured anew; the
    record's bound is the median of the rounds."""
    bound = bound_of(args["machine"])
    results, first = {}, {}
    for label, fn, check in conts:
        t0 = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            if check is None:  # timed only: no result to compare
                fn()
            else:
                results[label] = check()
        first[label] = time.perf_counter() - t0
    labels = [c[0] for c in conts if c[2] is not None]
    ref_label = labels[0]
    agreement = {lab: compare(results[ref_label], results[lab], same_ties=lab == "numpy")
                 for lab in labels[1:]}
    rec = {"function": func, "workload": wname, "k": k, "l": l, "reference": ref_label,
           "agreement": agreement, "bound": bound}
    if func in args["reference_check"]:
        rec["bit_identical_to_test_reference"] = args["reference_check"][func]
    if func == "viterbi_path":
        rec["path_scores"] = viterbi_check(args["_workload"], results)
    del results  # the large workloads' results are several k x l arrays
    def probe():
        return bound_of(bounds.remeasure(args["machine"], bound["kind"]))

    previous = [c for c in conts if c[0] == PREVIOUS]
    conts = [c for c in conts if c[0] != PREVIOUS]
    times, probed = run_interleaved(conts, first, args["reps"], args["budget"], probe)
    if previous and MODULE in times:
        module_fn = next(c[1] for c in conts if c[0] == MODULE)
        rec["previous"] = paired(module_fn, previous[0][1], args["reps"])
        times[PREVIOUS] = rec["previous"]["previous_times"]
    per_round = [b["seconds"] for b in probed]
    bound = rec["bound"] = dict(bound, seconds=statistics.median(per_round),
                                seconds_at_start=bound["seconds"], seconds_per_round=per_round)
    if "recursions_s" in bound:
        bound["recursions_s"] = statistics.median(b["recursions_s"] for b in probed)
    rec["times"] = times
    rec["median"] = {lab: statistics.median(v) for lab, v in times.items()}
    if OWN_NUMPY in rec["median"] and "recursions_s" in bound:
        # Nothing of the NumPy work overlaps the recursions (one thread, one
        # after the other), and the recursions cannot beat their own bound.
        rec["floor"] = {"seconds": rec["median"][OWN_NUMPY] + bound["recursions_s"],
                        "numpy_s": rec["median"][OWN_NUMPY], "recursions_s": bound["recursions_s"]}
    log(f"  {func:16s} {wname:8s} k={k:<5d} l={l:<7d} " + "  ".join(
        f"{lab}={rec['median'][lab]:.4g}s" for lab in rec["median"]) +
        (f"  bound={bound['seconds']:.4g}s" if bound else ""))
    for lab, d in agreement.items():
        if not d["agree"]:
            log(f"    DISAGREEMENT {lab} vs {ref_label}: {d}")
    return rec


# --------------------------------------------------------------------------
# the Li-Stephens workload (bench/ls_workload.py)


def pooled_call(func: str, w):
    """How with_previous calls a pooled function on w (as the module is timed)."""
    if func == "viterbi_path":
        e0, t0, p0 = w.log_inputs if hasattr(w, "log_inputs") else w.viterbi_inputs()
        return lambda f: f(e0, t0, p0)
    return lambda f: f(w.e_mat, w.t_mat, w.in_val, False, False)


def li_stephens(cf, funcs, args, quick, log, meta, prev=None):
    """The pooled functions and lshmm's kernels on a simulated panel."""
    log("Li-Stephens workload ...")
    w = lsw.build(quick, log)
    if w is None:
        return []
    meta["lshmm"] = lsw.version()
    meta["li_stephens"] = w.label
    counts = lsw.call_counts_of(w, cf) if funcs & {"fwd_bkwd_fast", "fwd_bkwd_lowmem"} else None
    args["_workload"] = w
    records = []
    for func in POOLED_FUNCS:
        if func in funcs:
            conts = with_previous(lsw.contenders(func, w, cf, MODULE, OWN_NUMPY), prev, func,
                                  pooled_call(func, w))
            records.append(bench_case(
                func, lsw.NAME, w.k, w.l, conts,
                lambda m, func=func: bound_for(func, w.k, w.l, counts, m), args, log))
    alt = [f for f in lsw.ALTERNATING_FUNCS if f in funcs]
    if cf is not None and alt:
        log("  the module and lshmm's kernels, calls alternating (memory as found, then kept) ...")
        reps = 3 if quick else 5
        meta["ls_alternating"] = {"fresh": lsw.alternating(cf, w, alt, reps),
                                  "kept": lsw.alternating_kept(quick, alt, reps, log)}
    return records


# --------------------------------------------------------------------------
# the sweep over k


def sweep(cf, machine, quick, recount, log):
    l_p = 500 if quick else 5000  # noqa: E741
    ks = [2, 10, 50, 200, 1000] if quick else [2, 5, 10, 20, 50, 100, 200, 500, 1000]
    l_f = 200 if quick else 1000
    ks_f = [2, 10, 50, 100] if quick else [2, 5, 10, 20, 50, 100, 200]
    mreps = 3 if quick else 5
    budget = 0.5 if quick else 3.0
    rows = []
    for k in ks:
        w = wl.pooled(f"sweep-k{k}", k, l_p)
        counts = counts_of("pooled", w, cf, recount)
        for func in POOLED_FUNCS:
            conts = [c for c in contenders_pooled(func, w, cf) if c[0] in (MODULE, "numpy")]
            first = {lab: timed(fn) for lab, fn, _ in conts}
            times, _ = run_interleaved(conts, first, mreps, budget)
            b = bound_for(func, k, l_p, counts, machine)
            rows.append({"function": func, "k": k, "l": l_p, "bound": b["seconds"],
                         "median": {lab: statistics.median(v) for lab, v in times.items()}})
    for k in ks_f:
        w = wl.full(f"sweep-k{k}", k, l_f)
        counts = counts_of("full", w, cf, recount)
        conts = contenders_full(w, cf)
        first = {lab: timed(fn) for lab, fn, _ in conts}
        times, _ = run_interleaved(conts, first, mreps, budget)
        b = bounds.logspace_bound(counts, machine)
        rows.append({"function": "fwd_bkwd", "k": k, "l": l_f, "bound": b["seconds"],
                     "median": {lab: statistics.median(v) for lab, v in times.items()}})
    log(f"  sweep done: {len(rows)} points")
    return rows


def bound_for(func, k, l, counts, machine):  # noqa: E741
    if func in ("fwd_bkwd", "fwd_bkwd_fast", "fwd_bkwd_lowmem"):
        return bounds.logspace_bound(counts, machine)
    if func == "fwd_bkwd_scaled":
        return bounds.scaled_bound(k, l, machine)
    return bounds.viterbi_bound(k, l, machine)


def draw(sweep_rows, ns_rows, path, meta):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(2, 4, figsize=(20, 9))
    styles = {MODULE: dict(color="C0", marker="o", lw=2), "numpy": dict(color="C1", marker="s", ls="--"),
              "numpy (log)": dict(color="C1", marker="s", ls="--"),
              "numpy (A @ v)": dict(color="C2", marker="^", ls="--"),
              "hmmlearn (log)": dict(color="C3", marker="v", ls="-."),
              "hmmlearn (scaling)": dict(color="C4", marker="D", ls="-."),
              OWN_NUMPY: dict(color="C0", ls=":")}
    for ax, func in zip(axes.flat, ALL_FUNCS):
        rows = [r for r in sweep_rows if r["function"] == func]
        if not rows:
            ax.set_visible(False)
            continue
        ks = [r["k"] for r in rows]
        labels = []
        for r in rows:
            labels += [lab for lab in r["median"] if lab not in labels]
        for lab in labels:
            pts = [(r["k"], r["median"][lab]) for r in rows if lab in r["median"]]
            ax.plot(*zip(*pts), label=lab, **styles.get(lab, {}))
        ax.plot(ks, [r["bound"] for r in rows], label="lower bound", color="k", ls=":", marker=".")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("k (states)")
        ax.set_ylabel("seconds")
        ax.set_title(f"{func}  (l = {rows[0]['l']})")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    if ns_rows:
        ns_sweep.draw(axes.flat[len(ALL_FUNCS)], ns_rows)
    else:
        axes.flat[len(ALL_FUNCS)].set_visible(False)
    axes.flat[-2].set_visible(False)
    ax = axes.flat[-1]
    ax.axis("off")
    ax.text(0.0, 1.0, "\n".join(f"{k}: {v}" for k, v in meta.items() if k in
                                ("cpu", "python", "numpy", "hmmlearn", "git", "module")),
            va="top", fontsize=8, wrap=True, family="monospace", transform=ax.transAxes)
    fig.suptitle("vaskel.cfunc: time against the number of states")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


# --------------------------------------------------------------------------
# report


def print_table(records, meta, machine, out=sys.stdout):
    p = lambda *a: print(*a, file=out)  # noqa: E731
    p("vaskel.cfunc benchmark" + ("  (--quick)" if meta.get("quick") else ""))
    p(f"CPU      {meta['cpu']}")
    p(f"Python   {meta['python']}   numpy {meta['numpy']}   hmmlearn {meta['hmmlearn']}   "
      f"matplotlib {meta['matplotlib']}   psutil {meta['psutil']}")
    p(f"BLAS     {meta['blas']} (limited to 1 thread)"
      + (f"   lshmm {meta['lshmm']}" if meta.get("lshmm") else ""))
    if meta.get("loadavg"):
        p(f"load     1-minute load average {meta['loadavg'][0]:.1f} at the start, "
          f"{meta['loadavg'][1]:.1f} at the end (a shared machine)")
    p(f"module   {meta['module']}  (git {meta['git']}; functions: "
      f"{', '.join(meta['module_functions']) or 'none'}"
      + (f"; exp/log path {meta['math_path']}" if meta.get("math_path") else "") + ")")
    p(f"machine  exp {machine['exp_ns']:.2f} ns/call on [{machine['exp_range'][0]:g}, "
      f"{machine['exp_range'][1]:g}] ({machine['exp_ns_far']:.1f} near underflow), "
      f"log {machine['log_ns']:.2f} ns/call on [{machine['log_range'][0]:g}, {machine['log_range'][1]:g}], "
      f"add latency {machine['add_latency_ns']:.2f} ns, stream {machine['bandwidth_GBps']:.1f} GB/s "
      f"(read+write)")
    if "fresh_memory_GBps" in machine:
        p(f"         fresh memory {machine['fresh_memory_GBps']:.1f} GB/s (first writes to a new "
          f"{machine['fresh_MiB']:.0f} MiB mapping: the system maps and zeroes each page; not in "
          f"the bounds)")
    if "fresh_memory_after_pause_GBps" in machine:
        p(f"         {machine['fresh_memory_after_pause_GBps']:.1f} GB/s when that memory was freed 3 s "
          "before" + (": this virtual machine hands freed memory back to its host (free page "
                      "reporting), which must provide it anew, so a call's fresh pages cost more "
                      "the longer ago their memory was freed (see the 'kept' rows of the ns table)"
                      if meta.get("free_page_reporting") else ""))
    if machine.get("exp_ns_inner") is not None and machine.get("log_ns_inner") is not None:
        p(f"         inner routines behind the library's exp and log (which the public functions "
          f"wrap to set errno): exp {machine['exp_ns_inner']:.2f} ns, log "
          f"{machine['log_ns_inner']:.2f} ns per call; the module's scalar path calls them for "
          f"inputs whose results are in range; the bounds use the public functions")
    p("")
    hdr = (f"{'function':16s} {'workload':8s} {'k':>5s} {'l':>7s}  {'contender':26s} "
           f"{'median s':>10s} {'reps':>4s} {'/module':>8s} {'/bound':>8s}")
    p(hdr)
    p("-" * len(hdr))
    for rec in records:
        med = rec["median"]
        mod = med.get(MODULE)
        bnd = rec["bound"]["seconds"] if rec.get("bound") else None
        first = True
        for lab, t in med.items():
            lead = (f"{rec['function']:16s} {rec['workload']:8s} {rec['k']:5d} {rec['l']:7d}"
                    if first else " " * 39)
            first = False
            rm = f"{t / mod:8.2f}" if mod else f"{'-':>8s}"
            rb = f"{t / bnd:8.2f}" if bnd else f"{'-':>8s}"
            note = ""
            if lab == PREVIOUS and "previous" in rec:
                pr = rec["previous"]
                rm = f"{pr['previous_over_module']:8.2f}"
                note = f"   (calls alternating with the module's, whose median there: {pr['module_s']:.4g} s)"
            p(f"{lead}  {lab:26s} {t:10.4g} {len(rec['times'][lab]):4d} {rm} {rb}{note}")
        if bnd:
            b = rec["bound"]
            what = (f"{b['exp_calls']:,} exp + {b['log_calls']:,} log calls" if "exp_calls" in b else
                    f"{b['bytes'] / 2**20:,.0f} MiB traffic {b['memory_s']:.3g} s, "
                    f"{b['serial_adds']:,} serial adds {b['chain_s']:.3g} s")
            if "seconds_per_round" in b:
                what += (f"; median of {len(b['seconds_per_round'])} rounds, "
                         f"{b['seconds_at_start']:.4g} s with the figures above")
            rm = f"{bnd / mod:8.2f}" if mod else f"{'-':>8s}"
            p(f"{'':39s}  {'lower bound':26s} {bnd:10.4g} {'':4s} {rm} {1.0:8.2f}   ({what})")
        if bnd and "floor" in rec:
            fl = rec["floor"]
            rm = f"{fl['seconds'] / mod:8.2f}" if mod else f"{'-':>8s}"
            p(f"{'':39s}  {'floor':26s} {fl['seconds']:10.4g} {'':4s} {rm} "
              f"{fl['seconds'] / bnd:8.2f}   (its NumPy calls {fl['numpy_s']:.3g} s + the bound of "
              f"its recursions alone {fl['recursions_s']:.3g} s)")
    p("")
    p("/module = contender time / module time (peer slowdown); /bound = time / lower bound")
    if any("previous" in rec for rec in records):
        p(f"'{PREVIOUS}' ({meta.get('previous_build')}) is timed apart from the rounds above, its calls")
        p("alternating with the module's (each finds the memory the other has just freed); its /module")
        p("is the ratio of the two medians of that alternation.")
    p(f"'{OWN_NUMPY}' is no peer: the NumPy calls the function itself makes (allocations,")
    p("start values, whole-array transforms), with every page of the k x l arrays its recursions fill")
    p("written once, as their first writes would fault it in; the bounds leave this work out. It runs")
    p("right after each module call and so finds the memory the module has just freed wherever the")
    p("allocator keeps it. 'floor' adds it to the bound of the recursions alone (for fwd_bkwd_scaled")
    p("without the posterior's traffic): the two run one after the other, so no call can be faster.")
    p("The bound's machine figures are measured again after every round of repetitions; each case's")
    p("bound is the median over its rounds, so that it sees the same machine load as the times.")
    if any(rec["workload"] == lsw.NAME for rec in records):
        p(textwrap.fill(f"{lsw.LINED_UP} Its exp/log counts come from the module's own fwd and bwd "
                        f"({meta.get('li_stephens', '')}).", 100))
    p("")
    p("Agreement (reference = module where present, else the first NumPy peer):")
    for rec in records:
        for lab, d in rec["agreement"].items():
            items = ", ".join(f"{k}={v:.3g}" if isinstance(v, float) else f"{k}={v}"
                              for k, v in d.items() if k not in ("agree", "tot_ll_ref"))
            p(f"  {rec['function']:16s} {rec['workload']:8s} {lab:26s} "
              f"{'ok' if d['agree'] else 'DIFFERS'}  {items}")
        if "bit_identical_to_test_reference" in rec:
            # On the small workloads of call_counts.check_against_references, once per run.
            p(f"  {rec['function']:16s} {rec['workload']:8s} {'module = test reference':26s} "
              f"{rec['bit_identical_to_test_reference']}")
        if "path_scores" in rec:
            p(f"  {rec['function']:16s} {rec['workload']:8s} {'path scores':26s} " +
              ", ".join(f"{lab}={s:.6f}" for lab, s in rec["path_scores"].items()))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="smaller l, fewer repetitions (< 1 min)")
    ap.add_argument("--json", help="write all figures to this JSON file")
    ap.add_argument("--png", help="draw time against k to this PNG file")
    ap.add_argument("--functions", help="comma-separated subset of " + ",".join(ALL_FUNCS))
    ap.add_argument("--workloads", help="comma-separated subset of " +
                    ",".join(list(wl.POOLED) + list(wl.FULL) + [lsw.NAME]))
    ap.add_argument("--no-sweep", action="store_true", help="skip the sweep over k")
    ap.add_argument("--no-ns-sweep", action="store_true",
                    help="skip the sweep of ns per element over k = 100 ... 4000")
    ap.add_argument("--recount", action="store_true", help="ignore cached exp/log counts")
    ap.add_argument("--previous", metavar="SO",
                    help="another build of the module (its cfunc*.so), timed beside this one "
                         "on every workload as \"" + PREVIOUS + "\"")
    ap.add_argument("--math-path", choices=("scalar", "avx2", "avx512"),
                    help="exp/log path of the module's kernels (test builds only, which bind "
                         "_set_math_path); default: the one the module chose")
    a = ap.parse_args(argv)

    try:
        from threadpoolctl import threadpool_limits
        limiter = threadpool_limits(1)
    except Exception:
        limiter = None

    t_start = time.perf_counter()
    load_start = os.getloadavg()[0]
    log = lambda msg: print(msg, file=sys.stderr, flush=True)  # noqa: E731
    cf, cf_err = import_vaskel()
    if a.math_path:
        if cf is None or not hasattr(cf, "_set_math_path"):
            ap.error("--math-path needs a test build of the module (with _set_math_path)")
        got = cf._set_math_path(a.math_path)
        if got != a.math_path:
            ap.error(f"this CPU cannot run the {a.math_path} path (the module uses {got})")
    meta = versions(cf, cf_err)
    prev = import_previous(a.previous) if a.previous else None
    if prev is not None:
        meta["previous_build"] = a.previous
        if a.math_path and hasattr(prev, "_set_math_path"):
            prev._set_math_path(a.math_path)
    if cf is not None and hasattr(cf, "_math_path"):
        meta["math_path"] = cf._math_path()
    meta["quick"] = a.quick
    funcs = set(a.functions.split(",")) if a.functions else set(ALL_FUNCS)
    wsel = set(a.workloads.split(",")) if a.workloads else set(wl.POOLED) | set(wl.FULL) | {lsw.NAME}
    log(f"module: {meta['module']}")
    log("measuring the machine ...")
    machine = bounds.measure_machine(quick=a.quick)
    log(f"  exp {machine['exp_ns']:.2f} ns, log {machine['log_ns']:.2f} ns, "
        f"add {machine['add_latency_ns']:.2f} ns, {machine['bandwidth_GBps']:.1f} GB/s, "
        f"fresh memory {machine['fresh_memory_GBps']:.1f} GB/s")
    args = {"reps": 3 if a.quick else 7, "budget": 1.0 if a.quick else 12.0, "machine": machine,
            "reference_check": {}}
    if cf is not None:
        log("the module against the test references ...")
        args["reference_check"] = meta["bit_identical_to_test_reference"] = (
            call_counts.check_against_references(cf))

    records = []
    for wname in wl.POOLED:
        if wname not in wsel or not (funcs & set(POOLED_FUNCS)):
            continue
        w = wl.named_pooled(wname, quick=a.quick)
        counts = None
        if funcs & {"fwd_bkwd_fast", "fwd_bkwd_lowmem"}:
            log(f"counting exp/log calls on {wname} ...")
            counts = counts_of("pooled", w, cf, a.recount)
        args["_workload"] = w
        for func in POOLED_FUNCS:
            if func not in funcs:
                continue
            conts = with_previous(contenders_pooled(func, w, cf), prev, func,
                                  pooled_call(func, w))
            records.append(bench_case(
                func, wname, w.k, w.l, conts,
                lambda m, func=func, w=w, counts=counts: bound_for(func, w.k, w.l, counts, m),
                args, log))
        del w
    if "fwd_bkwd" in funcs:
        for wname in wl.FULL:
            if wname not in wsel:
                continue
            w = wl.named_full(wname, quick=a.quick)
            log(f"counting exp/log calls on {wname} ...")
            counts = counts_of("full", w, cf, a.recount)
            fa, ba = w.fwd_bwd()
            conts = with_previous(contenders_full(w, cf), prev, "fwd_bkwd",
                                  lambda f, w=w, fa=fa, ba=ba: f(w.e_mat, w.t_mat, fa, ba, w.t,
                                                                 False, False))
            records.append(bench_case(
                "fwd_bkwd", wname, w.k, w.l, conts,
                lambda m, counts=counts: bounds.logspace_bound(counts, m), args, log))

    if lsw.NAME in wsel and funcs & set(POOLED_FUNCS):
        records += li_stephens(cf, funcs, args, a.quick, log, meta, prev)

    sweep_rows = []
    if not a.no_sweep:
        log("sweep over k ...")
        sweep_rows = sweep(cf, machine, a.quick, a.recount, log)
    ns_rows = []
    if not a.no_ns_sweep and cf is not None:
        log("ns per element against k ...")
        ns_funcs = [f for f in ns_sweep.FUNCS if f in funcs]
        ns_rows = ns_sweep.run(cf, a.quick, log, ns_funcs) + ns_sweep.run_kept(a.quick, log, ns_funcs)

    meta["elapsed_s"] = time.perf_counter() - t_start
    meta["loadavg"] = [load_start, os.getloadavg()[0]]
    print_table(records, meta, machine)
    if meta.get("ls_alternating"):
        print()
        lsw.print_alternating(meta["ls_alternating"]["fresh"], meta["ls_alternating"]["kept"])
    if ns_rows:
        print()
        ns_sweep.print_table(ns_rows)
    print(f"\n(total {meta['elapsed_s']:.1f} s)")
    if a.json:
        doc = {"meta": meta, "machine": machine, "cases": records, "sweep": sweep_rows,
               "ns_sweep": ns_rows}
        Path(a.json).parent.mkdir(parents=True, exist_ok=True)
        Path(a.json).write_text(json.dumps(doc, indent=1, default=_json_default))
    if a.png and (sweep_rows or ns_rows):
        Path(a.png).parent.mkdir(parents=True, exist_ok=True)
        draw(sweep_rows, ns_rows, a.png, meta)
    if limiter is not None:
        limiter.restore_original_limits()
    return 0


def _json_default(o):
    if isinstance(o, (np.integer,)):
        return int(o)
    if isinstance(o, (np.floating,)):
        return float(o)
    if isinstance(o, np.bool_):
        return bool(o)
    if isinstance(o, float) and (math.isnan(o) or math.isinf(o)):
        return str(o)
    raise TypeError(type(o))


if __name__ == "__main__":
    sys.exit(main())
