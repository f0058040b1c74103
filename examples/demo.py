"""Decode a query haplotype against a simulated reference panel with every function of vaskel.cfunc.

    python examples/demo.py [--haplotypes N] [--length-mb L] [--seed S] [--out DIR] [--quick]

A panel of N haplotypes is simulated with msprime (examples/simulated.py:
human-like rates, 1 cM per Mb). The query is a mosaic of panel haplotypes
drawn from the copying model itself (vaskel.copying.CopyingModel.sample), with
a background state for stretches that have no close copy in the panel, so
its true copying path is known. The demo decodes it with each function,
reports how much of the true path each one recovers, and writes a figure
(position in Mb, copied haplotypes labelled) to DIR/demo.png.
"""
from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path
from typing import Dict, List, Tuple

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from simulated import CM_PER_MB, simulate  # noqa: E402

from vaskel import cfunc  # noqa: E402
from vaskel.copying import Background, CopyingModel, default_mismatch  # noqa: E402
from vaskel.readers import read_tree_sequence  # noqa: E402

BACKGROUND = Background(rate_in=100.0, rate_out=400.0, start=0.1)  # per Morgan
SWITCH_RATE = 400.0  # switches per Morgan: about 4 per Mb, whatever the panel size
FULL_BUDGET = 2.5e8  # k * k * sites for fwd_bkwd, which costs k * k per site


def segments(values: np.ndarray) -> List[Tuple[int, int, int]]:
    """(first site, end site, value) of each run of equal values."""
    cuts = np.flatnonzero(np.diff(values)) + 1
    starts = np.concatenate(([0], cuts))
    ends = np.concatenate((cuts, [values.size]))
    return [(int(s), int(e), int(values[s])) for s, e in zip(starts, ends)]


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--haplotypes", type=int, help="panel size (default 500; 100 with --quick)")
    ap.add_argument("--length-mb", type=float, help="simulated length (default 5 Mb; 1 with --quick)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the simulation and the query (default 1)")
    ap.add_argument("--out", default=str(Path(__file__).resolve().parent / "out"),
                    help="directory for demo.png (default examples/out)")
    ap.add_argument("--quick", action="store_true", help="a small panel (100 haplotypes, 1 Mb)")
    args = ap.parse_args(argv)
    n = args.haplotypes or (100 if args.quick else 500)
    length = args.length_mb or (1.0 if args.quick else 5.0)

    t0 = time.perf_counter()
    print(f"simulating {n} haplotypes over {length:g} Mb with msprime ...", file=sys.stderr, flush=True)
    haps = read_tree_sequence(simulate(n + 2, length, args.seed))
    panel, _ = haps.split("tsk_0:0")  # one individual fewer than simulated: the panel has n haplotypes
    model = CopyingModel(panel, genetic_map=CM_PER_MB, switch_rate=SWITCH_RATE, background=BACKGROUND)
    query, truth = model.sample(seed=args.seed)
    built = time.perf_counter() - t0
    m, k = model.n_sites, model.n_states
    true_hap = truth - 1
    pieces = segments(truth)

    print(f"vaskel demo: a query against {n} simulated haplotypes, {m} sites over {length:g} Mb "
          f"(seed {args.seed}; simulated and built in {built:.1f} s)")
    print(f"model: k = {k} states (state 0 the background, state j haplotype j-1), l = {model.n_loci} loci "
          f"(a start and an end locus around the sites); {SWITCH_RATE:g} switches/M at {CM_PER_MB:g} cM/Mb, "
          f"mismatch {default_mismatch(n):.2e} (Li and Stephens' estimate for n = {n}); background in "
          f"{BACKGROUND.rate_in:g}/M, out {BACKGROUND.rate_out:g}/M")
    n_bg = sum(1 for p in pieces if p[2] == 0)
    print(f"true path: {len(pieces)} segments, {len(pieces) - n_bg} copying "
          f"{len({p[2] for p in pieces if p[2]})} haplotypes and {n_bg} in the background "
          f"({np.mean(truth == 0):.1%} of sites)")
    print()

    same = equivalent(model, truth)
    results: Dict[str, dict] = {}
    for name in ("fwd_bkwd_fast", "fwd_bkwd_lowmem", "fwd_bkwd_scaled"):
        t0 = time.perf_counter()
        res = model.posterior(query, name)
        secs = time.perf_counter() - t0
        if name == "fwd_bkwd_lowmem":
            called = res.post[0] > 0.5
            what = f"background or not (P(state 0) > 0.5) right at {np.mean(called == (truth == 0)):.2%} of sites"
            results[name] = dict(post0=res.post[0])
        else:
            best = res.post.argmax(axis=0)
            on_truth = np.einsum("sm,sm->m", res.post, same)  # P(the true or an identical state)
            what = (f"most probable state: true {np.mean(best == truth):.1%}, or identical "
                    f"{np.mean(same[best, np.arange(m)]):.1%}; mean P(either) {on_truth.mean():.3f}")
            results[name] = dict(on_truth=on_truth, best=best)
        print(f"{name:<17}{what:<78} log-lik {res.tot_ll:>11.3f}  {secs:6.2f} s")
    t0 = time.perf_counter()
    path = model.viterbi(query)
    secs = time.perf_counter() - t0
    what = (f"path state: true {np.mean(path.states == truth):.1%}, or identical "
            f"{np.mean(same[path.states, np.arange(m)]):.1%}")
    print(f"{'viterbi_path':<17}{what:<78} score   {path.score:>11.3f}  {secs:6.2f} s")
    print(f"{'fwd_bkwd':<17}" + full_model_line(model, query, truth, same))
    print()
    print("log-lik: natural log of P(query) (the three agree: with the end locus, every function "
          "includes all sites and no end weight); score: log P(best path, query).")
    print("identical: the decoded state is the true one, or a panel haplotype that carries the same "
          "alleles over the whole true segment (the data cannot tell them apart).")
    print()
    print("true segments (Mb) and what viterbi_path found over each:")
    vit = path.states
    for s, e, state in pieces[:12]:
        found = segments(vit[s:e])
        top = max(found, key=lambda f: f[1] - f[0])
        label = lambda st: "background" if st == 0 else model.names[st - 1]  # noqa: E731
        share = (top[1] - top[0]) / (e - s)
        twin = ", identical alleles over it" if top[2] != state and same[top[2], s] else ""
        print(f"  {panel.positions[s] / 1e6:6.2f}-{panel.positions[e - 1] / 1e6:6.2f}  {label(state):<12} "
              f"-> {label(top[2]):<12} ({share:.0%} of the segment{twin})")
    if len(pieces) > 12:
        print(f"  ... {len(pieces) - 12} more")

    figure = plot(model, panel.positions / 1e6, truth, vit, same, results, Path(args.out), length)
    print()
    print(f"figure: {figure}")


def equivalent(model: CopyingModel, truth: np.ndarray) -> np.ndarray:
    """states x sites: True where a state is as good as the true one over the true segment."""
    same = np.zeros((model.n_states, model.n_sites), dtype=bool)
    for s, e, state in segments(truth):
        if state == 0:
            same[0, s:e] = True
            continue
        block = model.panel[:, s:e]
        same[1:, s:e] = np.all(block == block[state - 1], axis=1)[:, None]
    return same


def full_model_line(model: CopyingModel, query: np.ndarray, truth: np.ndarray, same: np.ndarray) -> str:
    """fwd_bkwd on the first sites, one k x k matrix: the mean switch probability, no background."""
    k = model.n_states
    n_sites = max(2, min(model.n_sites, int(FULL_BUDGET // (k * k))))
    r = float(model.switch_prob[1:n_sites].mean())
    plain = CopyingModel(model.panel[:, :n_sites], switch_prob=r, mismatch=model.mismatch[:n_sites],
                         names=model.names)
    t0 = time.perf_counter()
    e_mat, t_mat, fwd, bwd, _ = plain.inputs("fwd_bkwd", query[:n_sites])
    with np.errstate(divide="ignore"):
        post, _, _, tot_ll = cfunc.fwd_bkwd(e_mat, t_mat, fwd, bwd, None, full=True, output=False)
    secs = time.perf_counter() - t0
    sites = np.flatnonzero(truth[:n_sites] > 0)  # it has no background state
    best = post.argmax(axis=0)[sites]
    what = (f"first {n_sites} sites, one k x k matrix, no background: true {np.mean(best == truth[sites]):.1%}, "
            f"or identical {np.mean(same[best, sites]):.1%}")
    return f"{what:<78} log-lik {float(tot_ll):>11.3f}  {secs:6.2f} s"


def plot(model: CopyingModel, mb: np.ndarray, truth: np.ndarray, vit: np.ndarray, same: np.ndarray, results: Dict[str, dict],
         out_dir: Path, length: float) -> Path:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    out_dir.mkdir(parents=True, exist_ok=True)
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(13, 7), sharex=True, gridspec_kw={"height_ratios": [3, 2]})
    pieces = segments(truth)
    for s, e, state in pieces:
        x0, x1 = mb[s], mb[min(e, len(mb) - 1)]
        if state == 0:
            for ax in (top, bottom):
                ax.axvspan(x0, x1, color="tab:orange", alpha=0.2, lw=0)
            continue
        top.hlines(state - 1, x0, x1, color="black", lw=6, alpha=0.3, zorder=2)
        if x1 - x0 > length / 60:
            top.annotate(model.names[state - 1], ((x0 + x1) / 2, state - 1), xytext=(0, 7),
                         textcoords="offset points", ha="center", fontsize=7)
    hap = np.where(vit > 0, vit - 1, np.nan)
    good = same[vit, np.arange(vit.size)]
    for s, e, ok in segments(good.astype(np.int64)):
        stop = min(e + 1, vit.size)
        top.step(mb[s:stop], hap[s:stop], where="post", lw=1.1, zorder=3,
                 color="tab:green" if ok else "tab:red")
        if not ok and mb[stop - 1] - mb[s] > length / 60 and vit[s] > 0:
            top.annotate(model.names[vit[s] - 1], ((mb[s] + mb[stop - 1]) / 2, vit[s] - 1), xytext=(0, -11),
                         textcoords="offset points", ha="center", fontsize=7, color="tab:red")
    top.plot([], [], color="black", lw=6, alpha=0.3, label="true copied haplotype (labelled)")
    top.plot([], [], color="tab:green", label="viterbi_path: the true haplotype or one with its alleles there")
    top.plot([], [], color="tab:red", label="viterbi_path: another haplotype")
    top.axvspan(0, 0, color="tab:orange", alpha=0.2, label="true background (no close copy)")
    top.set_ylabel("panel haplotype")
    top.set_ylim(-0.04 * model.n_haplotypes - 1, model.n_haplotypes * 1.06)
    top.legend(loc="lower left", bbox_to_anchor=(0, 1.01), fontsize=8, ncol=4, frameon=False)
    top.set_title(f"vaskel demo: a query copying {model.n_haplotypes} simulated haplotypes "
                  f"({model.n_sites} sites)", pad=24)

    fast, low = results["fwd_bkwd_fast"], results["fwd_bkwd_lowmem"]
    bottom.plot(mb, fast["on_truth"], color="tab:blue", lw=0.8, label="P(true state or one identical to it), fwd_bkwd_fast")
    bottom.plot(mb, low["post0"], color="tab:red", lw=0.8, label="P(background), fwd_bkwd_lowmem")
    bottom.set_ylim(-0.03, 1.03)
    bottom.set_ylabel("posterior")
    bottom.set_xlabel("position (Mb)")
    bottom.set_xlim(mb[0], mb[-1])
    bottom.legend(loc="lower left", fontsize=8)
    fig.tight_layout()
    target = out_dir / "demo.png"
    fig.savefig(target, dpi=110)
    plt.close(fig)
    return target


if __name__ == "__main__":
    main()
