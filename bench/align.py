"""Time of putting a target on a panel's sites and allele coding (vaskel.align).

    python bench/align.py [--sites 1000000] [--haplotypes 1000] [--repeat 3] [--json FILE]

Makes a panel of two-allele sites (random bases) and a target of the same
number of haplotypes at 90 % of the panel's sites plus 10 % sites of its own,
with REF and ALT swapped at every other shared site, and one in a thousand
shared sites a multi-allelic site with its ALT alleles in another order.
Prints, the fastest of --repeat runs, wall and CPU time of:

* ``align_to_panel(target, panel)``: everything (positions, alleles, recoding,
  the result's HaplotypeSet with its check of the codes);
* the comparison of the allele lists alone (``match_sites`` over no
  haplotypes), which is the Python loop over the sites whose alleles differ;
* the same for --sites sites that all differ otherwise: three-allele sites
  with the ALT alleles in another order (no REF/ALT fast path), and two-allele
  indels of distinct lengths with REF and ALT swapped (few repeated pairs);
* ``model.check_queries(queries)`` for queries at the panel's sites, half of
  them swapped (what ``decode_cohort`` does with a HaplotypeSet), over a
  model of the first 100 haplotypes (built outside the timing).
"""
from __future__ import annotations

import argparse
import json
import os
import sys
import time
from typing import Any, Callable, Dict, Tuple

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from find_vaskel import import_vaskel  # noqa: E402


def timed(fn: Callable[[], Any], repeat: int) -> Tuple[float, float]:
    best = (float("inf"), float("inf"))
    for _ in range(repeat):
        w, c = time.perf_counter(), time.process_time()
        fn()
        best = min(best, (time.perf_counter() - w, time.process_time() - c))
    return best


def alleles_of(refs: np.ndarray, alts: np.ndarray) -> np.ndarray:
    out = np.empty(refs.size, dtype=object)
    out[:] = list(zip(refs.tolist(), alts.tolist()))
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sites", type=int, default=1_000_000)
    ap.add_argument("--haplotypes", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--json")
    args = ap.parse_args()
    if import_vaskel("haplotypes")[0] is None:
        sys.exit("vaskel is not importable")
    from vaskel.align import align_to_panel, match_sites
    from vaskel.copying import CopyingModel
    from vaskel.haplotypes import HaplotypeSet

    rng = np.random.default_rng(args.seed)
    m, n = args.sites, args.haplotypes
    bases = np.array(list("ACGT"))
    ref = rng.integers(0, 4, m)
    alt = (ref + rng.integers(1, 4, m)) % 4
    positions = np.cumsum(rng.integers(1, 40, m)).astype(float)
    panel_alleles = alleles_of(bases[ref], bases[alt])
    multi = np.flatnonzero(rng.random(m) < 0.001)
    for j in multi:
        third = bases[({0, 1, 2, 3} - {ref[j], alt[j]}).pop()]
        panel_alleles[j] = (bases[ref[j]], bases[alt[j]], third)
    panel_haps = rng.integers(0, 2, (n, m)).astype(np.int8)
    panel = HaplotypeSet(panel_haps, positions, [f"p{j // 2}:{j % 2}" for j in range(n)], "chr1", panel_alleles)

    shared = np.sort(rng.choice(m, int(0.9 * m), replace=False))
    own = np.sort(positions[rng.choice(m, m // 10, replace=False)] + 0.5)  # never a panel position
    t_pos = np.concatenate([positions[shared], own])
    order = np.argsort(t_pos)
    t_alleles = np.concatenate([panel_alleles[shared], alleles_of(np.full(own.size, "A"), np.full(own.size, "C"))])
    t_haps = np.concatenate([panel_haps[:, shared], np.zeros((n, own.size), np.int8)], axis=1)
    swap = np.zeros(t_pos.size, dtype=bool)
    swap[: shared.size : 2] = True
    for j in np.flatnonzero(swap):
        a = t_alleles[j]
        t_alleles[j] = (a[1], a[0]) + tuple(a[2:]) if len(a) == 2 else (a[0], a[2], a[1])
    t_haps[:, swap] = 1 - t_haps[:, swap]
    target = HaplotypeSet(np.ascontiguousarray(t_haps[:, order]), t_pos[order],
                          [f"t{j // 2}:{j % 2}" for j in range(n)], "1", t_alleles[order])

    results: Dict[str, Any] = {"sites": m, "haplotypes": n, "target_sites": target.n_sites}
    aligned = align_to_panel(target, panel)
    print(f"panel {n:,} haplotypes x {m:,} sites; target {target.n_sites:,} sites")
    print(aligned.report)

    wall, cpu = timed(lambda: align_to_panel(target, panel), args.repeat)
    results["align_to_panel"] = {"wall_s": wall, "cpu_s": cpu}
    print(f"align_to_panel:            {wall:7.3f} s wall, {cpu:7.3f} s CPU")

    p_idx = np.searchsorted(positions, target.positions)
    hit = (p_idx < m) & (positions[np.minimum(p_idx, m - 1)] == target.positions)
    t_al, p_al = target.alleles[hit], panel_alleles[p_idx[hit]]
    empty = np.zeros((0, int(hit.sum())), np.int8)
    differ = int(np.count_nonzero(t_al != p_al))
    wall, cpu = timed(lambda: match_sites(empty, None, empty.copy(), None, positions[p_idx[hit]], "1", t_al, p_al,
                                          "error", "target"), args.repeat)
    results["allele_comparison"] = {"wall_s": wall, "cpu_s": cpu, "differing_sites": differ,
                                    "us_per_differing_site": 1e6 * wall / max(differ, 1)}
    print(f"allele lists compared:     {wall:7.3f} s wall, {cpu:7.3f} s CPU "
          f"({differ:,} differing sites, {1e6 * wall / max(differ, 1):.2f} us each)")

    pos = np.arange(1, m + 1, dtype=float)
    empty = np.zeros((0, m), np.int8)
    three = alleles_of(np.full(m, "A"), np.full(m, "C"))
    three[:] = [("A", "C", "G")] * m
    reordered = three.copy()
    reordered[:] = [("A", "G", "C")] * m
    long_alts = np.char.add(bases[ref], np.char.multiply("T", rng.integers(1, 30, m)))
    general = {"reordered_alts": (reordered, three),
               "swapped_indels": (alleles_of(long_alts, bases[ref]), alleles_of(bases[ref], long_alts))}
    for name, (t_al2, p_al2) in general.items():
        wall, cpu = timed(lambda: match_sites(empty, None, empty.copy(), None, pos, "1", t_al2, p_al2, "error",
                                              "target"), args.repeat)
        results[f"allele_comparison_{name}"] = {"wall_s": wall, "cpu_s": cpu, "differing_sites": m}
        print(f"allele lists, {name.replace('_', ' ')}: {wall:6.3f} s wall, {cpu:7.3f} s CPU ({m:,} sites)")

    model = CopyingModel(panel.select(panel.names[:100]), switch_prob=0.01, mismatch=0.01)
    q_al = panel_alleles.copy()
    q_haps = panel_haps.copy()
    for j in range(0, m, 2):
        a = q_al[j]
        q_al[j] = (a[1], a[0]) + tuple(a[2:]) if len(a) == 2 else (a[0], a[2], a[1])
    q_haps[:, ::2] = 1 - q_haps[:, ::2]
    queries = HaplotypeSet(q_haps, positions, [f"q{j // 2}:{j % 2}" for j in range(n)], "chr1", q_al)
    wall, cpu = timed(lambda: model.check_queries(queries), args.repeat)
    results["check_queries"] = {"wall_s": wall, "cpu_s": cpu}
    print(f"check_queries (same sites): {wall:6.3f} s wall, {cpu:7.3f} s CPU")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)


if __name__ == "__main__":
    main()
