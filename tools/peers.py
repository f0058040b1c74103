"""The copying models of vaskel against lshmm's Li and Stephens HMM (`make peers`).

    python tools/peers.py [--sizes 500,2000] [--length-mb 10] [--seed 1] [--json FILE]

For each panel size it simulates a panel with msprime (examples/simulated.py),
holds out the first haplotype of the first individual as the query (its
sample's other haplotype leaves the panel too), builds the model in two
parameter settings, runs every posterior function and viterbi_path, and
compares them with lshmm's forwards/backwards, viterbi and path_loglik on the
same panel, query, switch and mismatch probabilities. It prints a table and
exits with status 1 when anything disagrees:

* posteriors within 1e-8 (largest absolute difference over all haplotypes
  and sites; fwd_bkwd_lowmem: its state-0 posterior, which lshmm does not
  have, must be 0);
* log-likelihoods within 1e-8 relative, after converting our natural logs
  to lshmm's base 10 (both include the first site; see vaskel.copying);
* Viterbi: the score of our path (natural log, / ln 10) and lshmm's score of
  its own path within 1e-8 relative, and lshmm's path_loglik of our path
  equal to its best score: where the paths differ they are ties.

`fwd_bkwd` takes one k x k matrix for every step and costs k * k per site,
so it runs in the setting with a constant switch probability, on the first
sites only (as many as FULL_BUDGET allows), against lshmm on the same sites.

The checks are importable (`check`), for tests/test_peers.py.
"""
from __future__ import annotations

import argparse
import json
import math
import sys
import time
import warnings
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any, Dict, List, Optional

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
from simulated import CM_PER_MB, NE, simulate  # noqa: E402

from vaskel import cfunc  # noqa: E402
from vaskel.copying import CopyingModel  # noqa: E402
from vaskel.readers import read_tree_sequence  # noqa: E402

POSTERIOR_LIMIT = 1e-8
LL_LIMIT = 1e-8  # relative
FULL_BUDGET = 2e9  # k * k * sites for fwd_bkwd
LN10 = math.log(10.0)

SETTINGS: Dict[str, Dict[str, Any]] = {
    "Ne 1e4, 1 cM/Mb, default mismatch": dict(ne=NE, genetic_map=CM_PER_MB),
    "switch 0.002, mismatch 0.005": dict(switch_prob=0.002, mismatch=0.005),
}


@dataclass
class Row:
    panel: str
    setting: str
    function: str
    sites: int
    post_diff: Optional[float]
    ll_rel: Optional[float]
    score_rel: Optional[float]
    path_diff_sites: Optional[int]
    seconds: float
    lshmm_seconds: float
    ok: bool


def _lshmm_inputs(model: CopyingModel, query: np.ndarray):
    return dict(reference_panel=np.ascontiguousarray(model.panel.T), query=query[None, :].astype(np.int8),
                ploidy=1, prob_recombination=model.switch_prob, prob_mutation=model.mismatch)


def lshmm_posterior(model: CopyingModel, query: np.ndarray):
    """lshmm's posterior (sites x haplotypes) and log10 likelihood."""
    import lshmm

    args = _lshmm_inputs(model, query)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # "Rescaling an array of mutation probabilities."
        fwd, c, ll = lshmm.forwards(**args)
        bwd = lshmm.backwards(args["reference_panel"], args["query"], 1, c, model.switch_prob,
                              prob_mutation=model.mismatch)
    fwd *= bwd
    return fwd, float(ll)


def lshmm_viterbi(model: CopyingModel, query: np.ndarray, our_haplotypes: np.ndarray):
    """lshmm's best path and its log10 score, and lshmm's log10 score of our path."""
    import lshmm

    args = _lshmm_inputs(model, query)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        path, ll = lshmm.viterbi(**args)
        ours = lshmm.path_loglik(args["reference_panel"], args["query"], 1, our_haplotypes,
                                 model.switch_prob, prob_mutation=model.mismatch)
    return np.asarray(path), float(ll), float(ours)


def _rel(a: float, b: float) -> float:
    return abs(a - b) / max(abs(b), 1e-300)


def check(model: CopyingModel, query: np.ndarray, panel: str, setting: str,
          functions=("fwd_bkwd_fast", "fwd_bkwd_lowmem", "fwd_bkwd_scaled", "viterbi_path")) -> List[Row]:
    """Rows of agreement of each function with lshmm for one model and query."""
    rows: List[Row] = []
    t0 = time.perf_counter()
    ref_post, ref_ll = lshmm_posterior(model, query)
    ref_seconds = time.perf_counter() - t0
    for name in functions:
        if name == "viterbi_path":
            t0 = time.perf_counter()
            path = model.viterbi(query)
            secs = time.perf_counter() - t0
            t0 = time.perf_counter()
            ref_path, ref_score, ours_by_lshmm = lshmm_viterbi(model, query, path.haplotypes)
            ref_secs = time.perf_counter() - t0
            score_rel = max(_rel(path.score / LN10, ref_score), _rel(ours_by_lshmm, ref_score))
            rows.append(Row(panel, setting, name, model.n_sites, None, None, score_rel,
                            int(np.sum(path.haplotypes != ref_path)), secs, ref_secs, score_rel <= LL_LIMIT))
            continue
        t0 = time.perf_counter()
        res = model.posterior(query, name)
        secs = time.perf_counter() - t0
        if name == "fwd_bkwd_lowmem":
            diff = float(np.abs(res.post).max())  # state 0 is impossible
        else:
            diff = max(float(np.abs(res.post[1:] - ref_post.T).max()), float(np.abs(res.post[0]).max()))
        ll_rel = _rel(res.tot_ll / LN10, ref_ll)
        rows.append(Row(panel, setting, name, model.n_sites, diff, ll_rel, None, None, secs, ref_seconds,
                        diff <= POSTERIOR_LIMIT and ll_rel <= LL_LIMIT))
    return rows


def check_full(model: CopyingModel, query: np.ndarray, panel: str, setting: str) -> Row:
    """fwd_bkwd on a model with one transition matrix, against lshmm on the same sites."""
    t0 = time.perf_counter()
    args = model.inputs("fwd_bkwd", query)
    with np.errstate(divide="ignore"):
        post, _, _, tot_ll = cfunc.fwd_bkwd(*args, full=True, output=False)
    secs = time.perf_counter() - t0
    t0 = time.perf_counter()
    ref_post, ref_ll = lshmm_posterior(model, query)
    ref_secs = time.perf_counter() - t0
    diff = max(float(np.abs(post[1:] - ref_post.T).max()), float(np.abs(post[0]).max()))
    ll_rel = _rel(float(tot_ll) / LN10, ref_ll)
    return Row(panel, setting, "fwd_bkwd", model.n_sites, diff, ll_rel, None, None, secs, ref_secs,
               diff <= POSTERIOR_LIMIT and ll_rel <= LL_LIMIT)


def first_sites(model: CopyingModel, query: np.ndarray, n_sites: int, **params: Any):
    """The same panel and parameters on the first n_sites sites."""
    sub = CopyingModel(model.panel[:, :n_sites], switch_prob=model.switch_prob[:n_sites],
                       mismatch=model.mismatch[:n_sites], names=model.names, **params)
    return sub, query[:n_sites]


def run(sizes, length_mb: float, seed: int, progress=print) -> List[Row]:
    rows: List[Row] = []
    for size in sizes:
        progress(f"simulating {size + 2} haplotypes over {length_mb:g} Mb ...")
        haps = read_tree_sequence(simulate(size + 2, length_mb, seed))
        panel, query = haps.split("tsk_0:0")
        label = f"{panel.n_haplotypes} hap x {panel.n_sites} sites"
        for setting, params in SETTINGS.items():
            progress(f"  {label}, {setting} ...")
            model = CopyingModel(panel, **params)
            rows += check(model, query, label, setting)
            if "switch_prob" in params:
                n_full = max(2, min(model.n_sites, int(FULL_BUDGET // model.n_states ** 2)))
                sub, sub_query = first_sites(model, query, n_full)
                rows.append(check_full(sub, sub_query, label, setting))
    return rows


def table(rows: List[Row]) -> str:
    def num(v, fmt="{:.1e}"):
        return "" if v is None else fmt.format(v)

    head = (f"{'panel':<24}{'setting':<36}{'function':<17}{'sites':>7}{'post |diff|':>13}"
            f"{'log-lik rel':>13}{'path score rel':>16}{'path != lshmm':>15}{'vaskel s':>10}{'lshmm s':>9}  ok")
    lines = [head, "-" * len(head)]
    for r in rows:
        lines.append(f"{r.panel:<24}{r.setting:<36}{r.function:<17}{r.sites:>7}{num(r.post_diff):>13}"
                     f"{num(r.ll_rel):>13}{num(r.score_rel):>16}{num(r.path_diff_sites, '{:d}'):>15}"
                     f"{r.seconds:>10.2f}{r.lshmm_seconds:>9.2f}  {'yes' if r.ok else 'NO'}")
    return "\n".join(lines)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", default="500,2000", help="panel sizes in haplotypes (default 500,2000)")
    ap.add_argument("--length-mb", type=float, default=10.0, help="simulated length (default 10 Mb)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--json", help="write the rows to this file")
    args = ap.parse_args(argv)
    import lshmm

    sizes = [int(s) for s in args.sizes.split(",")]
    for size in sizes:
        ref = lshmm.core.estimate_mutation_probability(size)
        from vaskel.copying import default_mismatch

        if _rel(default_mismatch(size), ref) > 1e-15:
            print(f"default mismatch for n = {size}: {default_mismatch(size)!r}, lshmm {ref!r}")
            return 1
    rows = run(sizes, args.length_mb, args.seed, progress=lambda s: print(s, file=sys.stderr, flush=True))
    print(table(rows))
    print(f"limits: posteriors {POSTERIOR_LIMIT:g} absolute, log-likelihoods and path scores {LL_LIMIT:g} "
          "relative (ours in natural logs / ln 10 against lshmm's log10); default mismatch equal to "
          "lshmm's estimate_mutation_probability for every panel size.")
    if args.json:
        Path(args.json).write_text(json.dumps([asdict(r) for r in rows], indent=1))
    bad = [r for r in rows if not r.ok]
    if bad:
        print(f"{len(bad)} disagreement(s) with lshmm", file=sys.stderr)
        return 1
    print("every function agrees with lshmm")
    return 0


if __name__ == "__main__":
    sys.exit(main())
