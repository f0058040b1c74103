"""Peak resident memory of the copying-model builder (vaskel.copying).

    python bench/copying_memory.py [--haplotypes 2000] [--sites 40000] [--json out.json]

Each step runs in a fresh subprocess on a random 0/1 panel (the memory does
not depend on the alleles): building the model, the emissions of one query
(normal space, and in log space for viterbi_path), and the emissions written
into the array of the previous query (``out=``). The child collects garbage,
resets the kernel's peak-RSS mark (5 to /proc/self/clear_refs), reads its
resident size, runs the step and reads the peak mark (VmHWM) again. The
growth is given in units of one k x l float64 array (k = haplotypes + 1,
l = sites + 2), the most the builder may hold beyond its inputs: the
emissions are that array. Linux only (the peak mark).
"""
from __future__ import annotations

import argparse
import json
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
STEPS = ("build", "emissions", "log emissions", "emissions into out")
MIB = 2**20


def _status(field: str) -> int:
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def child(step: str, n: int, m: int) -> None:
    import gc
    import time

    import numpy as np

    sys.path.insert(0, str(HERE))
    from find_vaskel import require_vaskel
    CopyingModel = require_vaskel("copying").CopyingModel

    rng = np.random.default_rng(1)
    panel = (rng.random((n, m)) < 0.3).astype(np.int8)
    positions = np.cumsum(rng.exponential(250.0, size=m)) + 1.0
    query = panel[0].copy()
    query[rng.random(m) < 0.05] = -1
    model = None if step == "build" else CopyingModel(panel, positions, ne=1e4, genetic_map=1.0)
    out = None if step != "emissions into out" else model.emissions(query)
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = _status("VmRSS")
    t0 = time.perf_counter()
    if step == "build":
        result = CopyingModel(panel, positions, ne=1e4, genetic_map=1.0)
    elif step == "emissions":
        result = model.emissions(query)
    elif step == "log emissions":
        result = model.emissions(query, log=True)
    else:
        result = model.emissions(query, out=out)
    seconds = time.perf_counter() - t0
    print(json.dumps({"growth": _status("VmHWM") - base, "seconds": seconds,
                      "kept": _status("VmRSS") - base, "result": type(result).__name__}), flush=True)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--haplotypes", type=int, default=2000)
    ap.add_argument("--sites", type=int, default=40000)
    ap.add_argument("--json", help="write the figures to this file")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    n, m = args.haplotypes, args.sites
    if args.child:
        child(args.child, n, m)
        return 0
    one = (n + 1) * (m + 2) * 8
    print(f"copying-model builder, {n} haplotypes x {m} sites: one k x l float64 array = {one / MIB:.0f} MiB "
          f"(k = {n + 1}, l = {m + 2}); the panel itself (int8) = {n * m / MIB:.0f} MiB")
    print(f"{'step':<22}{'peak growth':>14}{'k x l arrays':>14}{'time':>9}   returns")
    rows = {}
    for step in STEPS:
        out = subprocess.run([sys.executable, __file__, "--child", step, "--haplotypes", str(n),
                              "--sites", str(m)], capture_output=True, text=True, check=True)
        r = json.loads(out.stdout.strip().splitlines()[-1])
        rows[step] = r
        returns = {"build": "the model (transitions, mismatches, allele counts)",
                   "emissions into out": "the given array, refilled"}.get(step, "a new k x l array")
        print(f"{step:<22}{r['growth'] / MIB:>10.1f} MiB{r['growth'] / one:>14.3f}{r['seconds']:>8.2f}s   {returns}")
    print("peak growth: rise of the kernel's high-water mark of the process's resident memory during the step")
    if args.json:
        Path(args.json).write_text(json.dumps({"haplotypes": n, "sites": m, "one_array": one, "steps": rows},
                                              indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
