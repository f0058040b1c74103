"""The Li-Stephens workload of bench/run.py: a panel simulated with msprime,
decoded by the module and by lshmm's compiled kernels.

The panel is simulated by the bench itself (examples/simulated.py: msprime,
seeded, human-like rates; nothing is committed): 2000 haplotypes over 10 Mb
(about 41,000 sites), one held-out haplotype as the query (its sample's other
haplotype leaves the panel too), and the copying model of vaskel.copying
(Ne = 10,000, 1 cM/Mb, the default mismatch).

How the two are lined up. The module runs on the model's inputs
(CopyingModel.inputs): k = n + 1 states, state 0 impossible; l = m + 2 loci,
a start locus whose step carries lshmm's start (each haplotype 1/n) and an end
locus that makes every backward value 1 at the last site, as lshmm's
backward pass starts. lshmm runs its own kernels (fb_haploid.forwards_ls_hap
and backwards_ls_hap, then F * B in place, the posterior; for the path
vit_haploid.forwards_viterbi_hap_lower_mem_rescaling and
backwards_viterbi_hap, as lshmm.viterbi calls them) on the inputs its API
checks and builds (api.check_inputs, outside the timing, as the model's
emissions are for the module), after one call on a small panel of the same
types has compiled them. Before any timing both results are compared: the
posteriors at the sites (fwd_bkwd_lowmem: its state-0 posterior, which must
be 0), the log-likelihoods (lshmm's log10 times ln 10), the Viterbi paths'
scores under the model.
"""
from __future__ import annotations

import contextlib
import io
import math
import sys
import time
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, List, Optional, Tuple

import numpy as np

import call_counts
import numpy_calls as nc
import workloads as wl

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

NAME = "ls"
HAPLOTYPES, LENGTH_MB = 2000, 10.0
QUICK_HAPLOTYPES, QUICK_LENGTH_MB = 200, 1.0
SEED = 1
LSHMM = "lshmm"
LN10 = math.log(10.0)

LINED_UP = (
    "'ls': msprime panel, copying model (vaskel.copying: Ne 1e4, 1 cM/Mb, default mismatch); the module "
    "on the model's inputs (k = n + 1 with state 0 impossible, l = m + 2 with a start and an end locus); "
    "lshmm's kernels (forwards_ls_hap + backwards_ls_hap + F * B in place; viterbi: "
    "forwards_viterbi_hap_lower_mem_rescaling + backwards_viterbi_hap) on the inputs of its "
    "check_inputs, warm (compiled on a small panel first). Same start (1/n per haplotype at the first "
    "site) and end (backward values 1 at the last site); agreement at the sites, log10 x ln 10.")


@dataclass
class LiStephens(wl.Pooled):
    """The workload: wl.Pooled of the model's normal-space inputs, plus what
    the Viterbi contenders and the checks need."""

    log_inputs: Tuple[Any, ...] = ()
    model: Any = None
    query: Any = None
    lshmm_args: Tuple[Any, ...] = ()
    label: str = ""

    def viterbi_inputs(self):
        return self.log_inputs


def build(quick: bool, log: Callable[[str], None]) -> Optional[LiStephens]:
    """The workload, or None when msprime, tskit or lshmm are missing."""
    try:
        from simulated import CM_PER_MB, NE, simulate

        from vaskel.copying import CopyingModel
        from vaskel.readers import read_tree_sequence
        import lshmm  # noqa: F401
    except ImportError as exc:
        log(f"  no Li-Stephens workload ({exc}): pip install 'vaskel[peers]'")
        return None
    n, length = (QUICK_HAPLOTYPES, QUICK_LENGTH_MB) if quick else (HAPLOTYPES, LENGTH_MB)
    t0 = time.perf_counter()
    haps = read_tree_sequence(simulate(n + 2, length, SEED))
    panel, query = haps.split("tsk_0:0")
    model = CopyingModel(panel, genetic_map=CM_PER_MB, ne=NE)
    with np.errstate(divide="ignore"):
        e_mat, t_mat, in_val = model.inputs("fwd_bkwd_scaled", query)
        log_inputs = model.inputs("viterbi_path", query)
    w = LiStephens(name=NAME, e_mat=e_mat, t_mat=t_mat, in_val=in_val, seed=SEED, log_inputs=log_inputs,
                   model=model, query=query, lshmm_args=_lshmm_args(model, query),
                   label=f"{model.n_haplotypes} haplotypes x {model.n_sites} sites")
    t1 = time.perf_counter()
    _compile(w)
    log(f"  Li-Stephens workload: {w.label} (msprime seed {SEED}; built in {t1 - t0:.1f} s, "
        f"lshmm's kernels compiled, or loaded from numba's cache, in {time.perf_counter() - t1:.1f} s)")
    return w


def version() -> str:
    from importlib.metadata import version as of

    return of("lshmm")


def _lshmm_args(model, query) -> Tuple[Any, ...]:
    """(n, m, H, s, e, r) of lshmm's haploid kernels, as its API builds them."""
    from lshmm import api

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # "Rescaling an array of mutation probabilities."
        n, m, h, s, e = api.check_inputs(
            reference_panel=np.ascontiguousarray(model.panel.T), query=query[None, :].astype(np.int8),
            ploidy=1, prob_recombination=model.switch_prob, prob_mutation=model.mismatch,
            scale_mutation_rate=None)
    return n, m, h, s, e, np.ascontiguousarray(model.switch_prob)


def _compile(w: LiStephens) -> None:
    """One call of each kernel on a small part of the panel, arrays of the same types and layouts."""
    n, m, h, s, e, r = w.lshmm_args
    small = (min(n, 20), min(m, 100))
    args = (small[0], small[1], np.ascontiguousarray(h[:small[1], :small[0]]),
            np.ascontiguousarray(s[:, :small[1]]), np.ascontiguousarray(e[:small[1]]),
            np.ascontiguousarray(r[:small[1]]))
    lshmm_posterior(args)
    lshmm_path(args)


def lshmm_posterior(args) -> Tuple[np.ndarray, float]:
    """lshmm's posterior (sites x haplotypes) and log10 likelihood."""
    from lshmm import fb_haploid

    n, m, h, s, e, r = args
    fwd, c, ll = fb_haploid.forwards_ls_hap(n, m, h, s, e, r)
    bwd = fb_haploid.backwards_ls_hap(n, m, h, s, e, c, r)
    fwd *= bwd
    return fwd, float(ll)


def lshmm_path(args) -> Tuple[np.ndarray, float]:
    """lshmm's best path (a haplotype per site) and its log10 score."""
    from lshmm import vit_haploid

    n, m, h, s, e, r = args
    v, p, ll = vit_haploid.forwards_viterbi_hap_lower_mem_rescaling(n, m, h, s, e, r)
    return vit_haploid.backwards_viterbi_hap(m, v, p), float(ll)


def call_counts_of(w: LiStephens, cf) -> dict:
    """The exp/log calls of the log-space recursions, from the module's own
    forward and backward matrices (bench/call_counts.py; run.py checks the
    module against the test references first)."""
    with np.errstate(divide="ignore"), contextlib.redirect_stdout(io.StringIO()):
        _, fwd, bwd, _ = cf.fwd_bkwd_fast(w.e_mat, w.t_mat, w.in_val, True, False)
    return call_counts.count_pooled(w.e_mat, w.t_mat, fwd, bwd)


def _res(post=None, tot_ll=None, path=None, score=None) -> dict:
    return {"post": post, "tot_ll": tot_ll, "fwd": None, "bwd": None, "path": path, "score": score}


def contenders(func: str, w: LiStephens, cf, module_label: str, own_label: str) -> List[tuple]:
    """(label, timed callable, check callable or None) for run.bench_case:
    the module, its own NumPy calls (+pages), lshmm's kernels."""
    sites = w.model.sites
    e, t, iv = w.e_mat, w.t_mat, w.in_val
    out: List[tuple] = []
    quiet = contextlib.redirect_stdout
    if func == "viterbi_path":
        e0, t0, p0 = w.log_inputs
        if cf is not None:
            def mod_check():
                buf = io.StringIO()
                with quiet(buf):
                    path = np.asarray(cf.viterbi_path(e0, t0, p0))
                return _res(path=path, score=float(buf.getvalue().strip().rsplit(" ", 1)[-1]))

            def mod_run():
                with quiet(io.StringIO()):
                    return cf.viterbi_path(e0, t0, p0)
            out.append((module_label, mod_run, mod_check))

        def own():
            with quiet(io.StringIO()):
                return nc.numpy_viterbi_path(e0, t0, p0, True, True)
        out.append((own_label, own, None))

        def ls_check():
            path, ll = lshmm_path(w.lshmm_args)
            # In the module's layout: state 0 at the start and end loci, state j + 1 copies haplotype j.
            full = np.zeros(w.l, dtype=np.int64)
            full[sites] = np.asarray(path) + 1
            return _res(path=full, score=ll * LN10)
        out.append((LSHMM, lambda: lshmm_path(w.lshmm_args), ls_check))
        return out

    f = getattr(cf, func) if cf is not None else None
    if f is not None:
        def mod_check():
            with np.errstate(divide="ignore"):
                post, _, _, tot = f(e, t, iv, True, False)
            post = np.asarray(post)
            return _res(post=post[:1, sites] if func == "fwd_bkwd_lowmem" else post[1:, sites],
                        tot_ll=float(tot))

        def mod_run():
            with np.errstate(divide="ignore"):
                return f(e, t, iv, False, False)
        out.append((module_label, mod_run, mod_check))
    own_calls = getattr(nc, "numpy_" + func)

    def own():
        with np.errstate(divide="ignore"):
            return own_calls(e, t, iv, False, False, True)
    out.append((own_label, own, None))

    def ls_check():
        post, ll = lshmm_posterior(w.lshmm_args)
        # fwd_bkwd_lowmem gives state 0's posterior, which lshmm (no such state) has as 0.
        post = np.zeros((1, post.shape[0])) if func == "fwd_bkwd_lowmem" else post.T
        return _res(post=post, tot_ll=ll * LN10)
    out.append((LSHMM, lambda: lshmm_posterior(w.lshmm_args), ls_check))
    return out


# --------------------------------------------------------------------------
# the module and lshmm's kernels, calls alternating, in two memory regimes

ALTERNATING_FUNCS = ("fwd_bkwd_fast", "fwd_bkwd_lowmem", "fwd_bkwd_scaled", "viterbi_path")


def alternating(cf, w: LiStephens, funcs, reps: int) -> List[dict]:
    """Each function and its lshmm counterpart, calls alternating (one untimed
    call of each first): every timed call of one follows a call of the other,
    so both find the memory the other has just freed.  In the rounds of
    run.py the module's calls follow other contenders' as well, and on a
    machine whose freed memory goes back to a host (a virtual machine with
    free page reporting) a call's fresh pages cost more the longer ago they
    were freed; the alternation and the kept-memory run take that out."""
    e, t, iv = w.e_mat, w.t_mat, w.in_val
    e0, t0, p0 = w.log_inputs
    quiet = contextlib.redirect_stdout

    def module(func: str) -> None:
        with quiet(io.StringIO()), np.errstate(divide="ignore"):
            if func == "viterbi_path":
                cf.viterbi_path(e0, t0, p0)
            else:
                getattr(cf, func)(e, t, iv, False, False)

    def peer(func: str) -> None:
        if func == "viterbi_path":
            lshmm_path(w.lshmm_args)
        else:
            lshmm_posterior(w.lshmm_args)

    def timed(f, func: str) -> float:
        t_0 = time.perf_counter()
        f(func)
        return time.perf_counter() - t_0

    rows = []
    for func in funcs:
        timed(module, func)
        timed(peer, func)
        mod, ls = [], []
        for _ in range(reps):
            mod.append(timed(module, func))
            ls.append(timed(peer, func))
        mod_s, ls_s = float(np.median(mod)), float(np.median(ls))
        rows.append({"function": func, "module_s": mod_s, "lshmm_s": ls_s, "lshmm_over_module": ls_s / mod_s,
                     "module_times": mod, "lshmm_times": ls})
    return rows


def alternating_kept(quick: bool, funcs, reps: int, log: Callable[[str], None]) -> List[dict]:
    """alternating() in a child process whose C library keeps all freed memory
    (the workload is built again there, from the same seed)."""
    import json
    import os
    import subprocess

    from ns_sweep import KEPT_ENV

    cmd = [sys.executable, str(Path(__file__).resolve()), "--functions", ",".join(funcs), "--reps", str(reps)]
    if quick:
        cmd.append("--quick")
    out = subprocess.run(cmd, env=dict(os.environ, **KEPT_ENV), stdout=subprocess.PIPE, stderr=None,
                         text=True)
    if out.returncode != 0:
        log(f"  the kept-memory run against lshmm failed (status {out.returncode})")
        return []
    return json.loads(out.stdout)


def print_alternating(fresh: List[dict], kept: List[dict], p: Callable[..., None] = print) -> None:
    if not fresh and not kept:
        return
    rows = {(r["function"], "fresh"): r for r in fresh}
    rows.update({(r["function"], "kept"): r for r in kept})
    reps = len((fresh or kept)[0]["module_times"])
    p(f"'{NAME}' against lshmm's kernels, calls alternating (medians of {reps} pairs): lshmm's time over the "
      "module's.")
    p("'fresh': memory as the program finds it; 'kept': GNU libc keeps all freed memory (no fresh pages).")
    p(f"{'function':16s} {'memory':6s} {'module s':>10s} {'lshmm s':>10s} {'lshmm/module':>13s}")
    for func in ALTERNATING_FUNCS:
        for memory in ("fresh", "kept"):
            r = rows.get((func, memory))
            if r is not None:
                p(f"{func:16s} {memory:6s} {r['module_s']:10.4f} {r['lshmm_s']:10.4f} "
                  f"{r['lshmm_over_module']:13.2f}")


def main(argv=None) -> int:
    import argparse
    import json

    ap = argparse.ArgumentParser(description="The module against lshmm's kernels on the Li-Stephens "
                                 "workload, calls alternating; JSON rows on standard output.")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--functions", default=",".join(ALTERNATING_FUNCS))
    ap.add_argument("--reps", type=int, default=5)
    a = ap.parse_args(argv)
    from find_vaskel import child_module

    cf = child_module()
    if cf is None:
        return 1
    log = lambda msg: print(msg, file=sys.stderr, flush=True)  # noqa: E731
    w = build(a.quick, log)
    if w is None:
        return 1
    print(json.dumps(alternating(cf, w, a.functions.split(","), a.reps)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
