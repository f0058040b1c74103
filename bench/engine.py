"""The engine on the panel in bits against decode_query (`make bench-engine`).

    python bench/engine.py [--haplotypes 2000[,5000]] [--length-mb 6] [--threads 1,4,8]
                           [--packs-per-thread 2] [--repeat 3] [--seed 1] [--json FILE]

Simulates a panel with msprime (examples/simulated.py; 2000 haplotypes over
6 Mb give about 24,000 sites) with 64 more haplotypes held out as the
queries, builds the copying model (Ne = 10,000, 1 cM/Mb, default mismatch)
and times, each case in a child process of its own (so that its peak
resident memory is its own), the cases taking turns for --repeat rounds:

* decode_query: today's path (fwd_bkwd_scaled and viterbi_path over k x l
  arrays), one query after another in one process, its k x l array reused
  (`out=`), as a cohort worker runs it;
* the engine (vaskel.decode) on 1, 4, 8 threads, with packs-per-thread full
  packs of queries per thread: its posterior passes alone (post0, best,
  best_post, tot_ll), its Viterbi path alone, and the whole decode.

Each figure is the fastest round's nanoseconds per state x site x query per
core: elapsed x threads / (queries x k x l); with its ratio to decode_query,
the peak resident memory of the child, and whether the engine's results equal
decode_query's bit for bit (checked on the queries decode_query ran).
"""
from __future__ import annotations

import argparse
import json
import os
import platform
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Dict, List

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "bench"))
from find_vaskel import import_vaskel  # noqa: E402

REFERENCE_QUERIES = 2  # decode_query's queries per run
PARTS = {"posterior": 1, "viterbi": 2, "decode": 3}


def cpu_model() -> str:
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            if line.startswith("Model name:"):
                return line.split(":", 1)[1].strip()
    except (OSError, subprocess.CalledProcessError):
        pass
    return platform.processor() or "unknown"


def make_data(n_haplotypes: int, length_mb: float, seed: int, path: Path) -> Dict[str, Any]:
    from simulated import simulate

    ts = simulate(n_haplotypes + 64, length_mb, seed)
    g = ts.genotype_matrix().T.astype(np.int8)
    np.savez(path, panel=g[:n_haplotypes], queries=g[n_haplotypes:],
             positions=ts.tables.sites.position)
    return {"haplotypes": n_haplotypes, "sites": int(g.shape[1])}


def load_model(path: str) -> Any:
    from simulated import CM_PER_MB, NE

    from vaskel.copying import CopyingModel

    data = np.load(path)
    model = CopyingModel(data["panel"], data["positions"], genetic_map=CM_PER_MB, ne=NE)
    return model, data["queries"]


def child(case: str, threads: int, packs: int, path: str, check: str) -> Dict[str, Any]:
    """One timed case in this process; its figures as a dict."""
    from vaskel import _engine
    from vaskel.cohort import decode_query
    from vaskel.decode import _decode

    model, queries = load_model(path)
    k, l = model.n_states, model.n_loci
    if case == "decode_query":
        out = np.empty((k, l))
        decode_query(model, queries[0], out=out, engine="cfunc")  # first touch of the arrays, one-time set-ups
        start = time.perf_counter()
        results = [decode_query(model, queries[i], out=out, engine="cfunc") for i in range(REFERENCE_QUERIES)]
        elapsed = time.perf_counter() - start
        n = REFERENCE_QUERIES
        np.savez(check, *[np.concatenate([np.atleast_1d(np.asarray(getattr(r, f), dtype=np.float64))
                                          for f in r._fields]) for r in results])
        same = None
    else:
        n = threads * packs * _engine.lane_width()
        batch = queries[np.arange(n) % queries.shape[0]]
        _decode(model, batch[: threads * _engine.lane_width()], True, threads, None, PARTS[case])
        start = time.perf_counter()
        d = _decode(model, batch, True, threads, None, PARTS[case])
        elapsed = time.perf_counter() - start
        same = None
        if case == "decode" and os.path.exists(check):
            ref = np.load(check)
            same = all(np.array_equal(
                ref[f"arr_{i}"],
                np.concatenate([np.atleast_1d(np.asarray(getattr(d, f)[i], dtype=np.float64))
                                for f in d._fields])) for i in range(REFERENCE_QUERIES))
    ns = elapsed * threads / (n * k * l) * 1e9
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    return {"case": case, "threads": threads, "queries": n, "seconds": elapsed, "ns": ns,
            "peak_bytes": peak, "same_bits": same, "lanes": _engine.lanes()}


def run_child(args: argparse.Namespace, case: str, threads: int, path: Path, check: Path) -> Dict[str, Any]:
    cmd = [sys.executable, __file__, "--child", case, "--child-threads", str(threads),
           "--packs-per-thread", str(args.packs_per_thread), "--data", str(path), "--check", str(check)]
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    out = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise SystemExit(f"bench/engine.py: case {case} on {threads} threads failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--haplotypes", default="2000")
    p.add_argument("--length-mb", type=float, default=6.0)
    p.add_argument("--threads", default="1,4,8")
    p.add_argument("--packs-per-thread", type=int, default=2)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--json")
    p.add_argument("--child")
    p.add_argument("--child-threads", type=int, default=1)
    p.add_argument("--data")
    p.add_argument("--check")
    args = p.parse_args()
    if args.child:
        print(json.dumps(child(args.child, args.child_threads, args.packs_per_thread, args.data,
                               args.check)))
        return 0
    engine, err = import_vaskel("_engine")
    if engine is None:
        print(f"bench/engine.py: vaskel._engine cannot be imported ({err})", file=sys.stderr)
        return 2
    threads = [int(t) for t in args.threads.split(",")]
    cases = [("decode_query", 1)] + [(c, t) for t in threads for c in ("posterior", "viterbi", "decode")]
    report: Dict[str, Any] = {"cpu": cpu_model(), "lanes": engine.lanes(), "lane_width": engine.lane_width(),
                              "cpus": len(os.sched_getaffinity(0)), "panels": []}
    print(f"CPU: {report['cpu']}, {report['cpus']} CPUs for this process; engine lanes: "
          f"{report['lanes']} ({report['lane_width']} queries per register)", file=sys.stderr)
    with tempfile.TemporaryDirectory() as tmp:
        for n_hap in (int(h) for h in args.haplotypes.split(",")):
            path = Path(tmp) / f"panel{n_hap}.npz"
            check = Path(tmp) / f"check{n_hap}.npz"
            info = make_data(n_hap, args.length_mb, args.seed, path)
            print(f"panel: {info['haplotypes']} haplotypes x {info['sites']} sites", file=sys.stderr)
            best: Dict[str, Dict[str, Any]] = {}
            for r in range(args.repeat):
                for case, t in cases:
                    res = run_child(args, case, t, path, check)
                    key = f"{case}/{t}"
                    if key not in best or res["ns"] < best[key]["ns"]:
                        best[key] = res
                    print(f"  round {r + 1}: {key}: {res['ns']:.3f} ns", file=sys.stderr)
            base = best["decode_query/1"]["ns"]
            rows: List[Dict[str, Any]] = []
            print(f"\n{info['haplotypes']} haplotypes x {info['sites']} sites "
                  f"(ns per state x site x query per core; fastest of {args.repeat})")
            print(f"{'case':<14}{'threads':>8}{'queries':>9}{'ns':>9}{'x faster':>10}{'peak MiB':>10}"
                  f"{'same bits':>11}")
            for case, t in cases:
                res = best[f"{case}/{t}"]
                res["speedup"] = base / res["ns"]
                rows.append(res)
                same = "" if res["same_bits"] is None else str(res["same_bits"])
                print(f"{case:<14}{t:>8}{res['queries']:>9}{res['ns']:>9.3f}{res['speedup']:>10.1f}"
                      f"{res['peak_bytes'] / 2**20:>10.0f}{same:>11}")
            report["panels"].append({**info, "rows": rows})
    if args.json:
        Path(args.json).write_text(json.dumps(report, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
