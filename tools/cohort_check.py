"""A cohort decoded three ways, compared bit for bit.

    python tools/cohort_check.py [--haplotypes 500] [--length-mb 5] [--queries 64]
                                 [--cluster-workers 4] [--seed 2]

Simulates a panel with msprime (examples/simulated.py), holds out `queries`
haplotypes, and decodes them with vaskel.cohort.decode_cohort on one worker
process, on every worker that default_workers allows, and on a Dask
LocalCluster of `cluster-workers` worker processes (one thread each). Prints
the time of each and whether every field equals the one-worker run's bit for
bit; exits with status 1 if one does not.
"""
from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
from simulated import CM_PER_MB, NE, simulate  # noqa: E402

from vaskel.cohort import decode_cohort, default_workers  # noqa: E402
from vaskel.copying import Background, CopyingModel  # noqa: E402
from vaskel.readers import read_tree_sequence  # noqa: E402

FIELDS = ("path", "score", "tot_ll", "post0", "best", "best_post")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--haplotypes", type=int, default=500)
    ap.add_argument("--length-mb", type=float, default=5.0)
    ap.add_argument("--queries", type=int, default=64)
    ap.add_argument("--cluster-workers", type=int, default=4)
    ap.add_argument("--seed", type=int, default=2)
    args = ap.parse_args()

    from distributed import Client, LocalCluster

    haps = read_tree_sequence(simulate(args.haplotypes + args.queries, args.length_mb, args.seed))
    names = list(haps.names[args.haplotypes:])
    panel, queries = haps.split(names)
    model = CopyingModel(panel, genetic_map=CM_PER_MB, ne=NE, background=Background(100, 400))
    print(f"{len(names)} queries against {model.n_haplotypes} haplotypes x {model.n_sites} sites "
          f"(msprime, seed {args.seed}; background state on)")
    runs = {}
    for label, kw in (("1 worker", dict(workers=1)), (f"{default_workers(model)} workers", dict(workers=None))):
        t = time.perf_counter()
        runs[label] = (decode_cohort(model, queries, names=names, progress=False, **kw), time.perf_counter() - t)
    with LocalCluster(n_workers=args.cluster_workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        t = time.perf_counter()
        res = decode_cohort(model, queries, names=names, client=client, progress=False)
        runs[f"LocalCluster, {args.cluster_workers} worker processes"] = (res, time.perf_counter() - t)
    base = runs["1 worker"][0]
    ok = True
    for label, (res, seconds) in runs.items():
        equal = {f: np.array_equal(getattr(res, f), getattr(base, f)) for f in FIELDS}
        ok &= all(equal.values())
        print(f"{label:<36} {seconds:6.1f} s   bit-identical to 1 worker: "
              + ", ".join(f"{f} {'yes' if e else 'NO'}" for f, e in equal.items()))
    print(f"first query: tot_ll {base.tot_ll[0]!r}, path score {base.score[0]!r}, "
          f"{np.count_nonzero(np.diff(base.path[0]))} switches, background at {np.mean(base.path[0] < 0):.1%} of sites")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
