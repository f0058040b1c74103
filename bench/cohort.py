"""Cohort throughput against the number of worker processes (`make bench-cohort`).

    python bench/cohort.py [--haplotypes 2000] [--length-mb 10] [--queries-per-worker 8]
                           [--repeat 3] [--max-workers N] [--seed 1] [--no-lshmm] [--json FILE]

Simulates a panel with msprime (examples/simulated.py; 2000 haplotypes over
10 Mb give about 41,000 sites), holds out 64 more haplotypes as the queries,
builds the copying model (Ne = 10,000, 1 cM/Mb, default mismatch) and runs
the process pool of vaskel.cohort.decode_cohort with 1, 2, 4, ... workers up
to the CPUs this process may use, capped by the memory available
(vaskel.cohort.default_workers). Each run decodes queries-per-worker x
workers queries (the 64 queries again and again). The worker counts take
turns, --repeat rounds; printed per worker count (the fastest of its runs):

* queries per second over the whole run (starting the pool, every worker's
  first query with its first touch of fresh memory, and the last queries'
  imbalance included) and its parallel efficiency (queries/s over workers x
  the queries/s of one worker);
* the steady rate: the queries after the first one per worker over the time
  they took, and its efficiency: what a cohort of thousands of queries sees;
* the peak resident memory of a worker (against worker_memory(model)), the
  load average around the runs (the machine may be shared), and whether every
  run's results equal the one-worker run's bit for bit.

Then the time per query of lshmm's public API on the same panel (forwards,
backwards and viterbi: what decode_query computes), after a warm-up that
compiles its numba code.
"""
from __future__ import annotations

import argparse
import json
import os
import platform
import sys
import time
import warnings
from pathlib import Path
from typing import Any, Dict, List, Tuple

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
from simulated import CM_PER_MB, NE, simulate  # noqa: E402

from vaskel.cohort import (CohortResult, _run_pool, available_cpus, available_memory, decode_cohort,  # noqa: E402
                           default_workers, worker_memory)
from vaskel.copying import CopyingModel  # noqa: E402
from vaskel.readers import read_tree_sequence  # noqa: E402

N_QUERIES = 64
FIELDS = ("path", "score", "tot_ll", "post0", "best", "best_post")


def worker_counts(cap: int) -> List[int]:
    counts, w = [], 1
    while w < cap:
        counts.append(w)
        w *= 2
    return counts + [cap]


def timed_run(model: CopyingModel, qs: np.ndarray, names: List[str], w: int) -> Tuple[Any, float, float]:
    """One pool run as decode_cohort makes it, timing the arrival of every result.

    Returns the results, the wall time (starting the pool included) and the
    steady rate: the queries after the first w (about one per worker, which
    also pay for starting and first touching their memory) over the time
    the workers took for them.
    """
    res = CohortResult.empty(names, model.names, model.n_sites, True)
    t0 = time.perf_counter()
    arrivals = []
    for i, r, rss in _run_pool(model, qs, list(range(len(qs))), True, w):
        res.put(i, r)
        res.peak_worker_memory = max(res.peak_worker_memory, rss)
        arrivals.append(time.perf_counter())
    wall = arrivals[-1] - t0
    # Every worker is busy from its first result to the end: together w * t_last - (sum of the
    # first w arrivals) worker-seconds for the other n - w queries.
    steady = (len(qs) - w) / (arrivals[-1] - float(np.mean(arrivals[:w]))) if len(qs) > w else float("nan")
    return res, wall, steady


def lshmm_time(model: CopyingModel, query: np.ndarray) -> Dict[str, float]:
    import lshmm

    def run(panel: np.ndarray, q: np.ndarray, r: np.ndarray, mu: np.ndarray) -> Dict[str, float]:
        args = dict(reference_panel=np.ascontiguousarray(panel.T), query=q[None, :].astype(np.int8), ploidy=1,
                    prob_recombination=r, prob_mutation=mu)
        t0 = time.perf_counter()
        fwd, c, ll = lshmm.forwards(**args)
        t1 = time.perf_counter()
        lshmm.backwards(**args, normalisation_factor_from_forward=c)
        t2 = time.perf_counter()
        lshmm.viterbi(**args)
        t3 = time.perf_counter()
        return {"forwards": t1 - t0, "backwards": t2 - t1, "viterbi": t3 - t2, "total": t3 - t0}

    small = slice(0, 200)  # compile numba's code first
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # "Rescaling an array of mutation probabilities"
        run(model.panel[:50, small], query[small], model.switch_prob[small], model.mismatch[small])
        return run(model.panel, query, model.switch_prob, model.mismatch)


def main(argv: Any = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--haplotypes", type=int, default=2000)
    ap.add_argument("--length-mb", type=float, default=10.0)
    ap.add_argument("--queries-per-worker", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=3, help="rounds over the worker counts; the fastest run counts")
    ap.add_argument("--max-workers", type=int, default=None)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--no-lshmm", action="store_true")
    ap.add_argument("--json", type=Path, default=None)
    args = ap.parse_args(argv)

    t0 = time.perf_counter()
    ts = simulate(args.haplotypes + N_QUERIES, args.length_mb, args.seed)
    haps = read_tree_sequence(ts)
    panel = haps.select(haps.names[: args.haplotypes])
    queries = haps.select(haps.names[args.haplotypes:])
    model = CopyingModel(panel, genetic_map=CM_PER_MB, ne=NE)
    k, l = model.n_states, model.n_loci
    need = worker_memory(model)
    cpus, mem = available_cpus(), available_memory()
    cap = default_workers(model)
    if args.max_workers:
        cap = min(cap, args.max_workers)
    print(f"cohort bench: {model.n_haplotypes} haplotypes x {model.n_sites} sites (msprime, seed {args.seed}; "
          f"simulated and built in {time.perf_counter() - t0:.1f} s), {N_QUERIES} held-out queries")
    print(f"machine: {platform.processor() or platform.machine()}, {os.cpu_count()} logical CPUs, "
          f"{cpus} usable; {mem / 2**30:.1f} GiB available; Python {platform.python_version()}, "
          f"NumPy {np.__version__}")
    print(f"one k x l float64 array = {8 * k * l / 2**20:.0f} MiB (k = {k}, l = {l}); worker_memory = "
          f"{need / 2**30:.2f} GiB; workers up to {cap}"
          + (f" (memory holds {int((mem - model.panel.nbytes) // need)}, CPUs {cpus})" if cap < cpus else ""))
    print()
    header = (f"{'workers':>7}  {'queries':>7}  {'wall s':>6}  {'queries/s':>9}  {'efficiency':>10}  "
              f"{'steady q/s':>10}  {'steady eff.':>11}  {'peak RSS/worker':>15}  {'load avg min/max':>21}  "
              "identical")
    print(header)
    print("-" * len(header))
    # Warm-up: the first worker of a fresh environment reads NumPy and vaskel from disk.
    decode_cohort(model, queries.haplotypes[:1], workers=1, progress=False, engine="cfunc")
    rows = []
    base: Any = None
    counts = worker_counts(cap)
    cohorts = {}
    for w in counts:
        n = args.queries_per_worker * w
        cohorts[w] = (queries.haplotypes[np.arange(n) % N_QUERIES],
                      [f"{queries.names[i % N_QUERIES]}#{i // N_QUERIES}" for i in range(n)])
    # Round after round over every worker count, so that a burst of other work on the machine
    # does not fall on one count alone.
    timed: Dict[int, List[Tuple[Any, float, float]]] = {w: [] for w in counts}
    loads: Dict[int, List[float]] = {w: [] for w in counts}
    for _ in range(args.repeat):
        for w in counts:
            loads[w].append(os.getloadavg()[0])
            timed[w].append(timed_run(model, cohorts[w][0], cohorts[w][1], w))
            loads[w].append(os.getloadavg()[0])
    for w in counts:
        n = len(cohorts[w][1])
        runs = timed[w]
        load0, load1 = min(loads[w]), max(loads[w])
        res, wall, _ = min(runs, key=lambda run: run[1])
        steady = max(run[2] for run in runs)
        rate = n / wall
        if base is None:
            base = (rate, res, steady)
        eff, steady_eff = rate / (w * base[0]), steady / (w * base[2])
        m0 = min(n, len(base[1].names))
        same = all(np.array_equal(getattr(res, f)[:m0], getattr(base[1], f)[:m0]) for f in FIELDS)
        rows.append(dict(workers=w, queries=n, wall=wall, rate=rate, efficiency=eff, steady_rate=steady,
                         steady_efficiency=steady_eff, peak_rss=res.peak_worker_memory, load_min=load0,
                         load_max=load1, identical=same))
        print(f"{w:>7}  {n:>7}  {wall:>6.1f}  {rate:>9.3f}  {eff:>10.2f}  {steady:>10.3f}  {steady_eff:>11.2f}  "
              f"{res.peak_worker_memory / 2**30:>11.2f} GiB  {load0:>10.1f} / {load1:<8.1f}  "
              f"{'yes' if same else 'NO'}")
    print()
    one = 1.0 / rows[0]["rate"]
    print(f"vaskel: {one:.2f} s per query on one worker ({rows[-1]['wall'] / rows[-1]['queries']:.2f} s per query "
          f"of wall time with {rows[-1]['workers']} workers); peak RSS per worker includes the shared panel "
          f"({model.panel.nbytes / 2**20:.0f} MiB) once it is read")
    out: Dict[str, Any] = dict(haplotypes=model.n_haplotypes, sites=model.n_sites, worker_memory=need,
                               cpus=cpus, available_memory=mem, rows=rows)
    if not args.no_lshmm:
        lt = lshmm_time(model, queries.haplotypes[0])
        out["lshmm"] = lt
        print(f"lshmm {_version('lshmm')}: {lt['total']:.2f} s per query (forwards {lt['forwards']:.2f}, backwards "
              f"{lt['backwards']:.2f}, viterbi {lt['viterbi']:.2f}; one core): {lt['total'] / one:.1f}x "
              f"vaskel's one worker, {lt['total'] * rows[-1]['queries'] / rows[-1]['wall']:.1f}x its "
              f"{rows[-1]['workers']} workers")
    if args.json:
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps(out, indent=1))
    return 0 if all(r["identical"] for r in rows) else 1


def _version(name: str) -> str:
    from importlib.metadata import version

    return version(name)


if __name__ == "__main__":
    sys.exit(main())
