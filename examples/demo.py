"""Decode a synthetic copying model with every function of vaskel.cfunc.

    python examples/demo.py [--states K] [--loci L] [--seed N] [--out DIR] [--quick]

The model (examples/model.py) has a background state 0 and k-1 states that
copy reference haplotypes; the observed sequence copies one reference in a
few planted stretches.  The demo runs each function of the module on it,
prints a compact report (log-likelihoods, time, peak memory, agreement
between the posterior variants and with the Viterbi path, the stretches
found beside the planted ones) and writes a figure to DIR/demo.png.
"""
from __future__ import annotations

import argparse
import contextlib
import ctypes
import gc
import io
import re
import sys
import textwrap
import threading
import time
import tracemalloc
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from model import Model, make_model  # noqa: E402

import vaskel.cfunc as cfunc  # noqa: E402

POOLED = ("fwd_bkwd_fast", "fwd_bkwd_lowmem", "fwd_bkwd_scaled")
# fwd_bkwd costs k*k per locus and direction: above this many k*k*l it runs
# on the first loci only.
FULL_BUDGET = 2.5e8
PROGRESS_SIZE = 100_000  # progress lines on stderr from this many k*l on
MB = 1e6


# --------------------------------------------------------------------------
# Measuring one call


def _fixed_mmap_threshold():
    """Let glibc map every large block on its own and unmap it when freed.

    By default glibc raises its mmap threshold after the first large free, so
    later arrays of up to 32 MB come from memory the process already holds and
    a call's resident growth would be understated.  Elsewhere this does nothing.
    """
    try:
        libc = ctypes.CDLL(None)
        libc.mallopt(-3, 128 * 1024)  # M_MMAP_THRESHOLD
    except (OSError, AttributeError):
        pass


def _proc_status(field_name):
    with open("/proc/self/status") as f:
        m = re.search(rf"^{field_name}:\s+(\d+) kB", f.read(), re.M)
    if m is None:
        raise RuntimeError(f"/proc/self/status has no {field_name}")
    return int(m.group(1)) * 1024


class ResidentPeak:
    """Peak resident memory of this process during a block, above its start.

    On Linux the kernel's own high-water mark is reset before the block and
    read after it, so every peak counts, even inside compiled code that holds
    the interpreter lock.  Elsewhere a psutil thread samples the resident size
    every millisecond; it only runs while the call releases the interpreter
    lock, so it can miss peaks.
    """

    def __init__(self):
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")  # reset VmHWM to the current resident size
            self.kernel = True
        except OSError:
            self.kernel = False

    def __enter__(self):
        if self.kernel:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            self.base = _proc_status("VmRSS")
        else:
            import psutil

            proc = psutil.Process()
            self.base = proc.memory_info().rss
            self.high = self.base
            self.stop = threading.Event()

            def sample():
                while not self.stop.wait(0.001):
                    self.high = max(self.high, proc.memory_info().rss)

            self.thread = threading.Thread(target=sample, daemon=True)
            self.thread.start()
        return self

    def __exit__(self, *exc):
        if self.kernel:
            self.peak = _proc_status("VmHWM") - self.base
        else:
            self.stop.set()
            self.thread.join()
            self.peak = self.high - self.base
        return False

    @property
    def what(self):
        if self.kernel:
            return "rise of the process's peak resident memory (kernel high-water mark, reset before each call)"
        return "rise of the resident memory sampled every ms by psutil (misses peaks while the interpreter lock is held)"


@dataclass
class Run:
    name: str
    result: object = None
    seconds: float = 0.0
    rss_peak: int = 0
    numpy_peak: int = 0
    printed: list = field(default_factory=list)
    memory_note: str = ""


def measure(name, *args, **kwargs):
    """Call cfunc.<name>, capturing what it prints, its time and its peak memory."""
    gc.collect()
    out = io.StringIO()
    meter = ResidentPeak()
    with meter, contextlib.redirect_stdout(out):
        tracemalloc.start()
        start = time.perf_counter()
        result = getattr(cfunc, name)(*args, **kwargs)
        seconds = time.perf_counter() - start
        numpy_peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    return Run(name, result, seconds, meter.peak, numpy_peak, out.getvalue().splitlines(), meter.what)


# --------------------------------------------------------------------------
# Calls


def runs_of(values, keep):
    """(start, end, value) for each maximal run of equal values where keep(value)."""
    values = np.asarray(values)
    if values.size == 0:
        return []
    cuts = np.flatnonzero(values[1:] != values[:-1]) + 1
    starts = np.concatenate(([0], cuts))
    ends = np.concatenate((cuts, [values.size]))
    return [(int(s), int(e), values[s].item()) for s, e in zip(starts, ends) if keep(values[s])]


def posterior_calls(post0, post=None):
    """Runs where the state-0 posterior is below 0.5, each with its most probable copy state."""
    calls = []
    for s, e, _ in runs_of(post0 < 0.5, bool):
        state = None
        if post is not None:
            state = int(np.argmax(post[1:, s:e].mean(axis=1))) + 1
        calls.append((s, e, state))
    return calls


def path_calls(path):
    """Runs of the Viterbi path in one copy state."""
    return runs_of(path, lambda v: v != 0)


def overlapping(calls, s, e):
    return [c for c in calls if c[0] < e and c[1] > s]


def short(name):
    return name.replace("fwd_bkwd_", "")


def fmt_call(c):
    text = f"{c[0]}-{c[1]}"
    return text if c[2] is None else f"{text} s{c[2]}"


# --------------------------------------------------------------------------
# Report


def note(text, indent="  "):
    """Print `text` wrapped to 100 columns, continuation lines indented."""
    print(textwrap.fill(text, 100, initial_indent=indent, subsequent_indent=indent + "  ",
                        break_on_hyphens=False))


def progress(show, text):
    if show:
        print(text, file=sys.stderr, flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--states", type=int, help="k, number of states (default 100; 20 with --quick)")
    ap.add_argument("--loci", type=int, help="l, number of loci (default 20000; 2000 with --quick)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the model (default 1)")
    ap.add_argument("--out", default=str(Path(__file__).resolve().parent / "out"),
                    help="directory for the figure demo.png (default examples/out)")
    ap.add_argument("--quick", action="store_true", help="a small model (k = 20, l = 2000)")
    args = ap.parse_args(argv)
    k = args.states or (20 if args.quick else 100)
    l = args.loci or (2000 if args.quick else 20000)  # noqa: E741
    show = k * l >= PROGRESS_SIZE
    _fixed_mmap_threshold()

    t0 = time.perf_counter()
    progress(show, f"building the model (k = {k}, l = {l}) ...")
    model = make_model(k, l, seed=args.seed)
    build = time.perf_counter() - t0

    runs = {"print_memory_usage": measure("print_memory_usage")}
    full_loci = max(1, min(l, int(FULL_BUDGET // (k * k))))
    progress(show, f"running fwd_bkwd ({full_loci} loci, k x k per locus) ...")
    runs["fwd_bkwd"] = measure("fwd_bkwd", *model.homogeneous(full_loci), full=True, output=False)
    for name in POOLED:
        progress(show, f"running {name} ...")
        runs[name] = measure(name, model.e_mat, model.t_mat, model.in_val, full=True, output=False)
    progress(show, "running viterbi_path ...")
    runs["viterbi_path"] = measure("viterbi_path", *model.viterbi_inputs())

    report(model, args, build, runs, full_loci)


def report(model: Model, args, build, runs, full_loci):
    k, l = model.k, model.l
    print(f"vaskel.cfunc demo: k = {k} states, l = {l} loci, seed {args.seed}, "
          f"{len(model.stretches)} planted stretches (model built in {build:.2f} s)")
    print()
    print(f"{'function':<20}{'result':<38}{'time':>9}{'peak RSS':>12}{'NumPy peak':>12}")
    for name, run in runs.items():
        if name == "print_memory_usage":
            result = f'printed "{run.printed[0]}"' if run.printed else "(printed nothing)"
        elif name == "viterbi_path":
            score = path_score(run)
            result = f"path score {score:.3f}" if score is not None else "(no score line)"
        else:
            result = f"log-likelihood {float(run.result[3]):.3f}"
            if name == "fwd_bkwd":
                result += " (*)"
        print(f"{name:<20}{result:<38}{run.seconds:>8.3f}s"
              f"{run.rss_peak / MB:>9.1f} MB{run.numpy_peak / MB:>9.1f} MB")
    print()
    where = "all loci" if full_loci == l else f"the first {full_loci} loci (its cost grows with k*k)"
    note(f"(*) fwd_bkwd: one k x k matrix for every step (the transitions at the mean map "
         f"distance), {where}; forward starts from pi times the emission at locus 0, backward "
         f"from 1, so its likelihood is not that of the pooled model.", "")
    for line in runs["viterbi_path"].printed:
        print(f"viterbi_path printed: {line}")
    note(f"time: wall clock of the call; peak RSS: {runs['fwd_bkwd'].memory_note}; "
         "NumPy peak: peak of the NumPy arrays the call allocates, results included (traced by "
         "tracemalloc; the module allocates its arrays through NumPy).", "")

    post = {name: np.asarray(runs[name].result[0]) for name in POOLED}
    post0 = {name: p[0] for name, p in post.items()}

    print()
    print("Agreement between the posterior variants (state 0, largest absolute difference):")
    tail = max(1, l // 100)
    for a, b in (("fwd_bkwd_fast", "fwd_bkwd_lowmem"), ("fwd_bkwd_fast", "fwd_bkwd_scaled"),
                 ("fwd_bkwd_lowmem", "fwd_bkwd_scaled")):
        d = np.abs(post0[a] - post0[b])
        line = f"  {short(a):>7} vs {short(b):<7} {d.max():.3g}"
        line += " (bit-identical)" if np.array_equal(post0[a], post0[b]) else f" at locus {int(np.argmax(d))}"
        if b == "fwd_bkwd_scaled" and l > tail:
            line += f"; {d[:-tail].max():.3g} over loci 0-{l - tail - 1}"
        print(line)
    note("scaled's backward pass starts from 1 at the last locus, fast's and lowmem's from pi, "
         "so they differ only where that end weighting still reaches.")
    d_ll = float(runs["fwd_bkwd_fast"].result[3]) - float(runs["fwd_bkwd_scaled"].result[3])
    note(f"The same end weight puts fast's log-likelihood {d_ll:+.4f} from scaled's: the "
         f"log of pi weighted by the state probabilities at the last locus.")

    source = "fwd_bkwd_fast"
    called = post0[source] < 0.5
    truth = model.truth()
    path = np.asarray(runs["viterbi_path"].result)
    print()
    print(f"Calls from {source}: state-0 posterior < 0.5 matches the planted truth at "
          f"{np.mean(called == (truth != 0)):.2%} of loci")
    print(f"Viterbi path: its state equals the planted state at {np.mean(path == truth):.2%} of loci")
    print(f"Viterbi path vs posterior: \"state-0 posterior < 0.5\" equals \"path state != 0\" "
          f"at {np.mean(called == (path != 0)):.2%} of loci")

    p_calls = posterior_calls(post0[source], post[source])
    v_calls = path_calls(path)
    print()
    print("Stretches (loci start-end, end exclusive; sN = state N, which copies reference N-1;")
    print("posterior calls show the copy state of highest mean posterior):")
    print(f"  {'planted':<18}{'posterior < 0.5':<28}{'Viterbi path'}")
    for s in model.stretches:
        p_text = ", ".join(fmt_call(c) for c in overlapping(p_calls, s.start, s.end)) or "missed"
        v_text = ", ".join(fmt_call(c) for c in overlapping(v_calls, s.start, s.end)) or "missed"
        print(f"  {fmt_call((s.start, s.end, s.state)):<18}{p_text:<28}{v_text}")
    for label, calls in (("posterior", p_calls), ("Viterbi", v_calls)):
        extra = [c for c in calls if not any(c[0] < s.end and c[1] > s.start for s in model.stretches)]
        shown = ", ".join(fmt_call(c) for c in extra[:8]) + (" ..." if len(extra) > 8 else "")
        print(f"  {label} calls outside the planted stretches: "
              + (f"{len(extra)}: {shown}" if extra else "none"))

    figure = plot(model, post0[source], source, path, Path(args.out))
    print()
    print(f"figure: {figure}")


def path_score(run):
    """The score from viterbi_path's printed line."""
    for line in run.printed:
        m = re.match(r"Log likelihood Path: (\S+)$", line)
        if m:
            return float(m.group(1))
    return None


def plot(model, post0, source, path, out_dir):
    """State-0 posterior above, Viterbi path below, planted stretches shaded in both."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    out_dir.mkdir(parents=True, exist_ok=True)
    loci = np.arange(model.l)
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(12, 6), sharex=True,
                                      gridspec_kw={"height_ratios": [3, 2]})
    for ax in (top, bottom):
        for i, s in enumerate(model.stretches):
            ax.axvspan(s.start, s.end, color="tab:orange", alpha=0.25, lw=0,
                       label="planted stretch" if i == 0 else None)
    top.plot(loci, post0, color="tab:blue", lw=0.8, label=f"state-0 posterior ({source})")
    top.axhline(0.5, color="grey", ls="--", lw=0.8)
    top.set_ylim(-0.03, 1.03)
    top.set_ylabel("P(state 0)")
    top.legend(loc="lower left", fontsize=8)
    top.set_title(f"vaskel.cfunc demo: k = {model.k} states, l = {model.l} loci, seed {model.seed}")

    for i, s in enumerate(model.stretches):
        bottom.hlines(s.state, s.start, s.end, color="black", lw=5, alpha=0.3, zorder=2,
                      label="planted state" if i == 0 else None)
    bottom.step(loci, path, where="post", color="tab:green", lw=0.9, zorder=3, label="Viterbi path")
    bottom.set_ylim(-0.03 * model.k - 1, model.k)
    bottom.set_ylabel("state")
    bottom.set_xlabel("locus")
    bottom.legend(loc="upper left", fontsize=8)
    bottom.set_xlim(0, model.l)
    fig.tight_layout()
    target = out_dir / "demo.png"
    fig.savefig(target, dpi=110)
    plt.close(fig)
    return target


if __name__ == "__main__":
    main()
