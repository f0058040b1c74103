"""The command line: ``vaskel decode | segments | plot | info``.

``vaskel decode`` decodes target haplotypes (a VCF/BCF, a VCF-Zarr store or a
tree sequence) against a reference panel into a resumable results store
(:func:`vaskel.cohort.decode_cohort`); ``segments`` turns a store into one line
per copying segment (:mod:`vaskel.segments`), ``plot`` draws a query's
painting (:mod:`vaskel.plot`), ``info`` says what a store holds.

A user error (a missing or unreadable file, a bad region or option, a store
made by other inputs, a damaged store) prints one line, ``vaskel: error:
what is wrong; what to do``, and exits with status 2; an interruption exits
with status 130. Progress and reports go to standard error, results to files
(or standard output for ``segments`` and ``info``).
"""
from __future__ import annotations

import argparse
import contextlib
import json
import logging
import os
import shlex
import sys
import tempfile
import textwrap
import warnings
from typing import IO, Any, Dict, Iterator, List, Literal, NoReturn, Optional, Sequence, Tuple

import numpy as np

__all__ = ["main"]

PROG = "vaskel"
# The background state of --background, per Morgan (as examples/demo.py has it): into the background
# about once per Morgan per 100, out of it four times as often, and a start in it with probability 0.1.
BACKGROUND_RATE_IN = 100.0
BACKGROUND_RATE_OUT = 400.0
BACKGROUND_START = 0.1
DEFAULT_NE = 10_000.0  # human-like; the switch rate is 4 Ne / n per Morgan for a panel of n haplotypes
DEFAULT_CM_PER_MB = 1.0  # without --map: the human genome's average rate

EXAMPLES = {
    "decode": """\
  vaskel decode --panel panel.vcf.gz --targets targets.vcf.gz --map map.txt --out results.zarr
  vaskel decode --panel panel.trees --targets cohort.vcz --region 1:1000000-2000000 \\
      --samples ids.txt --background --threads 8 --out results.zarr
  vaskel decode --panel panel.bcf --targets targets.bcf --scheduler tcp://10.0.0.1:8786 --out results.zarr""",
    "segments": """\
  vaskel segments results.zarr > segments.tsv
  vaskel segments results.zarr --format bed --min-posterior 0.5 -o segments.bed""",
    "plot": """\
  vaskel plot results.zarr --sample target_0 -o target_0.png
  vaskel plot results.zarr --sample target_0:1""",
    "info": """\
  vaskel info results.zarr
  vaskel info results.zarr --json""",
}


class UserError(Exception):
    """A mistake in the command's input: reported in one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    """argparse, with its errors in the one-line form of every other user error."""

    def error(self, message: str) -> NoReturn:
        raise UserError(f"{message}; see {self.prog} --help")


# ----------------------------------------------------------------------
# The parser


def build_parser() -> argparse.ArgumentParser:
    from . import __version__

    examples = "\n".join(EXAMPLES.values())
    parser = _Parser(
        prog=PROG, formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Haplotype copying models (Li and Stephens): decode target haplotypes against a "
                    "reference panel, and look at the results.",
        epilog=f"examples:\n{examples}\n\nRun vaskel COMMAND --help for a command's options.")
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    def command(name: str, help: str, description: str) -> argparse.ArgumentParser:
        p = sub.add_parser(name, help=help, description=textwrap.fill(description, 100),
                           epilog=f"examples:\n{EXAMPLES[name]}",
                           formatter_class=argparse.RawDescriptionHelpFormatter)
        p.add_argument("-q", "--quiet", action="store_true", help="no progress bar or report on stderr")
        return p

    d = command("decode", "decode target haplotypes against a panel into a results store",
                "Decode every target haplotype against the panel: the Viterbi path (the panel haplotype "
                "copied at each site) and the posteriors, into a results store (a Zarr directory). The "
                "targets are aligned to the panel's sites first (the report goes to stderr): sites the "
                "targets lack are missing, swapped REF/ALT alleles are recoded. The store is resumable: "
                "the same command again continues an interrupted run; other inputs are refused.")
    d.add_argument("--panel", required=True, metavar="PANEL",
                   help="the reference panel: VCF/BCF (.vcf, .vcf.gz, .bcf), VCF-Zarr (.vcz) or tree "
                        "sequence (.trees)")
    d.add_argument("--targets", required=True, metavar="TARGETS", help="the target haplotypes, as PANEL")
    d.add_argument("--out", required=True, metavar="STORE", help="the results store (a directory)")
    where = d.add_mutually_exclusive_group()
    where.add_argument("--map", metavar="MAP",
                       help="genetic map (HapMap, PLINK .map, three-column or Eagle layouts; .gz too)")
    where.add_argument("--cm-per-mb", type=_non_negative, metavar="RATE",
                       help=f"without a map: a constant rate in cM per Mb (default {DEFAULT_CM_PER_MB:g})")
    d.add_argument("--region", metavar="REGION", help="only the sites in CONTIG, CONTIG:START-END (1-based, "
                                                      "both included) or CONTIG:START-")
    rate = d.add_mutually_exclusive_group()
    rate.add_argument("--ne", type=_positive, metavar="NE",
                      help=f"effective population size: 4 NE / n switches per Morgan, n the panel's "
                           f"haplotypes (default {DEFAULT_NE:g})")
    rate.add_argument("--switch-rate", type=_non_negative, metavar="R", help="switches per Morgan, instead")
    d.add_argument("--mismatch", type=_probability, metavar="P",
                   help="mismatch probability (default: Li and Stephens' estimate from the panel size)")
    d.add_argument("--background", action="store_true",
                   help=f"add a background state for stretches without a close copy in the panel: "
                        f"{BACKGROUND_RATE_IN:g} switches into it and {BACKGROUND_RATE_OUT:g} out of it per "
                        f"Morgan, starting in it with probability {BACKGROUND_START:g}")
    d.add_argument("--background-rates", type=_rates, metavar="IN,OUT",
                   help="the background's rates in and out per Morgan (implies --background)")
    d.add_argument("--on-mismatch", choices=("error", "drop"), default="error",
                   help="a target allele that the panel lacks at a site: stop with an error naming the site "
                        "(default), or make the targets' whole site missing (drop)")
    d.add_argument("--samples", metavar="FILE", help="decode only these target samples (one per line)")
    d.add_argument("--engine", choices=("engine", "cfunc"), default="engine",
                   help="engine (default): the panel in bits, native threads, memory growing with the square "
                        "root of the sites; cfunc: the compiled functions over haplotypes x sites arrays, in "
                        "worker processes (the same results with the haplotype posterior)")
    run = d.add_mutually_exclusive_group()
    run.add_argument("--threads", type=_positive_int, metavar="N",
                     help="threads of the engine (default: every CPU this process may use)")
    run.add_argument("--workers", type=_non_negative_int, metavar="N",
                     help="with --engine cfunc: worker processes on this machine (default: as many as the "
                          "CPUs and the memory allow; 0: in this process); with the engine, as --threads "
                          "(0: one)")
    run.add_argument("--scheduler", metavar="ADDRESS",
                     help="decode on the dask.distributed cluster of this scheduler (tcp://HOST:PORT, or a "
                          "scheduler file, .json)")
    d.add_argument("--no-haplotype-posterior", action="store_true",
                   help="keep only the background's posterior (less memory; no per-haplotype posterior)")
    d.set_defaults(run=_decode)

    s = command("segments", "write the copying segments of a results store",
                "One line per copying segment of every decoded target haplotype: where it starts and ends, "
                "the panel haplotype copied (or the background) and its mean posterior (the posterior of "
                "the copied haplotype where it is the most probable one, 0 where another is: a lower bound; "
                "the background's posterior for background segments; NA without the haplotype posterior). "
                "tsv: start and end are the first and last sites' positions (1-based, included). bed: the "
                "contig first, 0-based start, end excluded.")
    s.add_argument("store", metavar="STORE", help="a results store of vaskel decode")
    s.add_argument("--format", choices=("tsv", "bed"), default="tsv", help="tsv (default) or bed")
    s.add_argument("--min-posterior", type=_probability, metavar="X",
                   help="only the segments whose mean posterior is at least X")
    s.add_argument("-o", "--output", metavar="FILE", help="write to FILE (default: standard output)")
    s.set_defaults(run=_segments)

    p = command("plot", "draw a target's painting",
                "Draw the copying path of a target haplotype (or of both haplotypes of a sample) along the "
                "positions, with the background's posterior and the copied haplotype's posterior.")
    p.add_argument("store", metavar="STORE", help="a results store of vaskel decode")
    p.add_argument("--sample", required=True, metavar="NAME", help="a sample (all its haplotypes) or one "
                                                                   "haplotype, NAME:0")
    p.add_argument("-o", "--output", metavar="FIG", help="the figure's file; its suffix gives the format "
                                                         "(default NAME.png)")
    p.set_defaults(run=_plot)

    i = command("info", "say what a results store holds",
                "The inputs and parameters of a results store, how many target haplotypes are done and "
                "how many to do, and the versions of vaskel.")
    i.add_argument("store", metavar="STORE", help="a results store of vaskel decode")
    i.add_argument("--json", action="store_true", help="the store's metadata as JSON")
    i.set_defaults(run=_info)
    return parser


def _number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not np.isfinite(value):
        raise argparse.ArgumentTypeError(f"{text!r} is not a finite number")
    return value


def _positive(text: str) -> float:
    value = _number(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"{text} must be > 0")
    return value


def _non_negative(text: str) -> float:
    value = _number(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text} must be >= 0")
    return value


def _probability(text: str) -> float:
    value = _number(text)
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError(f"{text} is not a probability (between 0 and 1)")
    return value


def _non_negative_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text} must be >= 0")
    return value


def _positive_int(text: str) -> int:
    value = _non_negative_int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} must be >= 1")
    return value


def _rates(text: str) -> Tuple[float, float]:
    parts = text.split(",")
    if len(parts) != 2:
        raise argparse.ArgumentTypeError(f"{text!r} is not IN,OUT (two rates per Morgan, e.g. 100,400)")
    rate_in, rate_out = (_non_negative(p.strip()) for p in parts)
    return rate_in, rate_out


# ----------------------------------------------------------------------
# Running


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line; return the exit status.

    0 when done, 2 for a user error, 1 when worker processes failed (the
    message says what to do), 130 when interrupted.
    """
    args_list = list(sys.argv[1:] if argv is None else argv)
    try:
        parser = build_parser()
        args = parser.parse_args(args_list)
        with warnings.catch_warnings(), _log_to_stderr():
            warnings.showwarning = _show_warning
            return int(args.run(args, args_list) or 0)
    except UserError as exc:
        return _fail(str(exc))
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of standard output went away (| head): not an error of ours.
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except Exception as exc:
        from . import cohort

        worker_error = getattr(cohort, "WorkerError", None)
        if worker_error is not None and isinstance(exc, worker_error):
            # A worker that could not start or died (killed when memory ran out, say): the run failed, the
            # input may be fine; the message says what to do.
            print(f"{PROG}: error: {_one_line(str(exc))}", file=sys.stderr)
            return 1
        raise


@contextlib.contextmanager
def _log_to_stderr() -> Iterator[None]:
    """The library's log lines (logger "vaskel", warnings and above) on stderr as "vaskel: ..."."""
    logger = logging.getLogger("vaskel")
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter(f"{PROG}: %(message)s"))
    handler.setLevel(logging.WARNING)
    propagate = logger.propagate
    logger.addHandler(handler)
    logger.propagate = False
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.propagate = propagate


def _show_warning(message: Any, category: Any, filename: str, lineno: int, file: Any = None,
                  line: Optional[str] = None) -> None:
    """A warning of the library as one line on stderr, as a command-line tool says it."""
    print(f"{PROG}: warning: {_one_line(str(message))}", file=sys.stderr, flush=True)


def _fail(message: str) -> int:
    print(f"{PROG}: error: {_one_line(message)}", file=sys.stderr)
    return 2


def _one_line(message: str) -> str:
    parts = [p.strip() for p in message.splitlines()]
    parts = [p[2:] if p.startswith("- ") else p for p in parts]  # the bullets of a list of differences
    out = ""
    for part in filter(None, parts):
        out += part if not out else (" " if out.endswith(":") else "; ") + part
    return out


@contextlib.contextmanager
def user_errors(hint: str = "") -> Iterator[None]:
    """Turn the library's errors about the input into UserError (a missing optional package too)."""
    try:
        yield
    except UserError:
        raise
    except (ValueError, KeyError, OSError, ImportError) as exc:
        text = exc.args[0] if isinstance(exc, KeyError) and exc.args else str(exc)
        if isinstance(exc, OSError) and exc.filename is not None and str(exc.filename) not in text:
            text = f"{exc.filename}: {text}"
        raise UserError(f"{text}{hint}") from exc


@contextlib.contextmanager
def _naming(option: str, path: Optional[str]) -> Iterator[None]:
    """Errors that name the file of an option start with the option."""
    try:
        yield
    except (ValueError, OSError) as exc:
        if path is not None and path in str(exc):
            raise type(exc)(f"{option}: {exc}") from exc
        raise


def _existing(path: str, option: str, what: str) -> str:
    if not os.path.exists(path):
        raise UserError(f"{option}: no such file or directory {path!r}; give the path of {what}")
    return path


def _writable(path: str, option: str) -> str:
    """An output file's directory must exist (the file is written beside it first, then renamed)."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UserError(f"{option}: the directory {folder!r} of {path!r} does not exist; create it or write "
                        "elsewhere")
    if os.path.isdir(path):
        raise UserError(f"{option}: {path!r} is a directory; give a file name")
    return path


def _store_path(path: str) -> str:
    return _existing(path, "STORE", "a results store made by vaskel decode --out")


# ----------------------------------------------------------------------
# decode


def _decode(args: argparse.Namespace, argv: Sequence[str]) -> int:
    inputs = "a VCF/BCF file, a VCF-Zarr store or a tree sequence"
    _existing(args.panel, "--panel", inputs)
    _existing(args.targets, "--targets", inputs)
    if args.map is not None:
        _existing(args.map, "--map", "a genetic map file")
    if args.samples is not None:
        _existing(args.samples, "--samples", "a file of sample names, one per line")
    if args.threads is not None and args.engine == "cfunc":
        raise UserError("--threads sets the engine's threads; with --engine cfunc give --workers N (processes)")
    samples = _read_samples(args.samples) if args.samples is not None else None
    with user_errors():
        _check_store(args.out)
    client = _client(args.scheduler) if args.scheduler is not None else None  # a wrong address: before any work
    try:
        return _decode_on(args, argv, samples, client)
    finally:
        if client is not None:
            client.close()


def _decode_on(args: argparse.Namespace, argv: Sequence[str], samples: Optional[List[str]], client: Any) -> int:
    from .cohort import decode_cohort
    from .copying import Background, CopyingModel

    say = _Say(args.quiet)

    with user_errors():  # a missing optional package
        panel = _read(args.panel, "--panel", region=args.region)
        targets = _read(args.targets, "--targets", samples=samples, region=args.region)
    say(f"panel: {args.panel}: {panel.n_haplotypes} haplotypes at {panel.n_sites} sites on contig {panel.contig}; "
        f"targets: {args.targets}: {targets.n_haplotypes} haplotypes at {targets.n_sites} sites")
    with user_errors():
        queries, report = _align(targets, panel, args.on_mismatch)
    if report:
        say(report)
    both = sorted(set(targets.samples) & set(panel.samples))
    if both:
        say(f"note: {len(both)} target sample(s) are in the panel too ({', '.join(both[:3])}"
            f"{', ...' if len(both) > 3 else ''}): each copies itself")

    background = None
    if args.background or args.background_rates is not None:
        rate_in, rate_out = args.background_rates or (BACKGROUND_RATE_IN, BACKGROUND_RATE_OUT)
        background = Background(rate_in=rate_in, rate_out=rate_out, start=BACKGROUND_START)
    ne = None if args.switch_rate is not None else (args.ne if args.ne is not None else DEFAULT_NE)
    gmap = _genetic_map(args.map, args.cm_per_mb)
    with user_errors(), _naming("--map", gmap if args.map else None):
        model = CopyingModel(panel, genetic_map=gmap, ne=ne, switch_rate=args.switch_rate, mismatch=args.mismatch,
                             background=background)

    run_info = {
        "command": " ".join([PROG] + [shlex.quote(a) for a in argv]),
        "cwd": os.getcwd(),
        "panel": os.path.abspath(args.panel),
        "targets": os.path.abspath(args.targets),
        "map": None if args.map is None else os.path.abspath(args.map),
        "cm_per_mb": None if args.map is not None else (args.cm_per_mb if args.cm_per_mb is not None
                                                        else DEFAULT_CM_PER_MB),
        "region": args.region,
        "samples": None if args.samples is None else os.path.abspath(args.samples),
        "contig": panel.contig,
        "alignment": report.splitlines() if report else [],
    }
    kwargs: Dict[str, Any] = {"store": args.out, "haplotype_posterior": not args.no_haplotype_posterior,
                              "progress": not args.quiet, "engine": args.engine}
    kwargs["run_info"] = run_info
    if client is not None:
        kwargs["client"] = client
    elif args.threads is not None:
        kwargs["threads"] = args.threads
    elif args.workers is not None:
        kwargs["workers"] = args.workers
    earlier = _done_before(args.out)
    try:
        with user_errors():
            result = decode_cohort(model, queries, **kwargs)
    except KeyboardInterrupt:
        print(f"{PROG}: run the same command again to continue", file=sys.stderr)
        return 130
    done = int(result.done.sum())
    say(f"{done} target haplotypes decoded into {args.out}"
        + (f" ({earlier} of them by an earlier run)" if earlier else ""))
    return 0


def _done_before(path: str) -> int:
    """How many rows a store already holds (0 for a new one; its errors are decode_cohort's to report)."""
    if not os.path.exists(path):
        return 0
    try:
        return int(describe(path)["progress"]["done"])
    except Exception:
        return 0


class _Say:
    """Report lines on standard error, unless --quiet."""

    def __init__(self, quiet: bool) -> None:
        self.quiet = quiet

    def __call__(self, text: str) -> None:
        if not self.quiet:
            print(text, file=sys.stderr, flush=True)


def _read_samples(path: str) -> List[str]:
    with user_errors():
        with open(path, encoding="utf-8") as f:
            names = [ln.strip() for ln in f if ln.strip() and not ln.lstrip().startswith("#")]
    if not names:
        raise UserError(f"--samples: {path} names no samples; give one sample name per line")
    seen: set = set()
    dup = [n for n in names if n in seen or seen.add(n)]  # type: ignore[func-returns-value]
    if dup:
        raise UserError(f"--samples: {path} names {dup[0]!r} more than once; name each sample once")
    return names


def _read(path: str, option: str, *, samples: Optional[List[str]] = None, region: Optional[str] = None) -> Any:
    """Read haplotypes with the reader that the path calls for; the messages of htslib held back."""
    from . import readers

    with _held_stderr() as held:
        try:
            haps = readers.read_haplotypes(path, samples=samples, region=region)
        except (ValueError, KeyError, OSError) as exc:
            text = str(exc.args[0]) if isinstance(exc, KeyError) and exc.args else str(exc)
            text = text if path in text else f"{path}: {text}"
            library = "; ".join(ln.strip() for ln in held.text().splitlines() if ln.strip())
            if library:  # htslib's own lines, which the message may refer to
                text += f" [htslib: {library[:400]}]"
            raise UserError(f"{option}: {text}") from exc
        held.keep = True
    return haps


class _Held:
    """What C libraries wrote to file descriptor 2 while it was held (see _held_stderr)."""

    def __init__(self, tmp: Optional[IO[bytes]] = None) -> None:
        self.tmp = tmp
        self.keep = False

    def text(self) -> str:
        if self.tmp is None:
            return ""
        sys.stderr.flush()
        self.tmp.seek(0)
        return self.tmp.read().decode(errors="replace")


@contextlib.contextmanager
def _held_stderr() -> Iterator[_Held]:
    """Hold what C libraries write to file descriptor 2; pass it on if the block succeeds.

    htslib prints its own lines about a file it cannot read; the error
    raised says it in one line, with those lines (``_Held.text``).
    """
    try:
        fd = sys.stderr.fileno()
    except (AttributeError, ValueError, OSError):
        yield _Held()
        return
    sys.stderr.flush()
    saved = os.dup(fd)
    with tempfile.TemporaryFile() as tmp:
        held = _Held(tmp)
        os.dup2(tmp.fileno(), fd)
        try:
            yield held
        finally:
            sys.stderr.flush()
            os.dup2(saved, fd)
            os.close(saved)
            if held.keep:
                text = held.text()
                if text:
                    sys.stderr.write(text)


def _align(targets: Any, panel: Any, on_mismatch: Literal["error", "drop"]) -> Tuple[Any, str]:
    """The targets at the panel's sites in its allele coding, and the report for stderr."""
    from .align import AlleleMismatch, align_to_panel

    try:
        aligned = align_to_panel(targets, panel, on_mismatch=on_mismatch)
    except AlleleMismatch as exc:
        raise AlleleMismatch(f"{exc} (on the command line: --on-mismatch drop)") from exc
    return aligned.haplotypes, str(aligned.report)


def _genetic_map(path: Optional[str], cm_per_mb: Optional[float]) -> Any:
    """The map file (the model reads it, for its panel's chromosome), or a constant rate."""
    from .genetic_map import GeneticMap

    if path is None:
        return GeneticMap.constant(DEFAULT_CM_PER_MB if cm_per_mb is None else cm_per_mb)
    return os.path.abspath(path)


def _check_store(path: str) -> None:
    """Refuse an --out that exists and is no results store, before any work."""
    if not os.path.exists(path):
        return
    from .cohort_store import ResultsStore

    try:
        ResultsStore.describe(path)
    except ValueError as exc:
        raise ValueError(f"--out: {exc}; give a new directory or an existing results store") from exc


def _client(address: str) -> Any:
    from .cohort import optional

    distributed = optional("distributed", "dask", "--scheduler")
    try:
        if address.endswith(".json") and os.path.isfile(address):  # as dask-jobqueue and dask-mpi write it
            return distributed.Client(scheduler_file=address, timeout="20s")
        return distributed.Client(address, timeout="20s")
    except (OSError, TimeoutError, ValueError) as exc:
        raise UserError(f"--scheduler: cannot reach a Dask scheduler at {address!r} ({exc}); start one "
                        "(dask scheduler) or check the address") from exc


# ----------------------------------------------------------------------
# segments, plot, info


def _read_result(path: str) -> Any:
    from .cohort import CohortResult

    _store_path(path)
    with _store_errors(path):
        return CohortResult.read(path)


@contextlib.contextmanager
def _store_errors(path: str) -> Iterator[None]:
    """A store's errors with what to do from the command line."""
    from .cohort_store import StoreDamaged

    try:
        with user_errors():
            yield
    except UserError as exc:
        if isinstance(exc.__cause__, StoreDamaged):
            raise UserError(f"{exc} (on the command line: the same vaskel decode again, which vaskel info "
                            f"{path} shows)") from exc.__cause__
        if isinstance(exc.__cause__, ValueError) and "not a results store" in str(exc):
            raise UserError(f"{exc}; give a results store made by vaskel decode --out") from exc.__cause__
        raise


def _segments(args: argparse.Namespace, argv: Sequence[str]) -> int:
    from .segments import copying_segments, write_segments

    if args.output is not None:
        _writable(args.output, "-o")
    result = _read_result(args.store)
    if args.format == "bed" and (result.positions is None or result.contig is None):
        raise UserError(f"{args.store} keeps no site positions or contig (made by an older vaskel?): decode "
                        "again into a new store for a BED file, or use --format tsv")
    with user_errors():
        segments = copying_segments(result, min_posterior=args.min_posterior)
    done, total = int(result.done.sum()), len(result.names)
    if done < total and not args.quiet:
        print(f"{PROG}: {total - done} of {total} target haplotypes are not decoded yet; their segments are "
              "left out (run the decode again to finish it)", file=sys.stderr)
    if args.output is None:
        write_segments(segments, sys.stdout, fmt=args.format, contig=result.contig)
        sys.stdout.flush()
        return 0
    with user_errors(), _atomic(args.output) as out:
        write_segments(segments, out, fmt=args.format, contig=result.contig)
    return 0


@contextlib.contextmanager
def _atomic(path: str) -> Iterator[IO[str]]:
    """A text file written beside `path` and renamed into place when complete."""
    target = os.path.abspath(path)
    fd, tmp = tempfile.mkstemp(prefix=f".{os.path.basename(target)}.", suffix=".partial",
                               dir=os.path.dirname(target))
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as f:
            yield f
        os.replace(tmp, target)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def _plot(args: argparse.Namespace, argv: Sequence[str]) -> int:
    from .plot import plot_painting

    out = _writable(args.output or (args.sample.replace(":", "_").replace(os.sep, "_") + ".png"), "-o")
    result = _read_result(args.store)
    with user_errors():
        plot_painting(result, args.sample, path=out)
    if not args.quiet:
        print(f"{PROG}: wrote {out}", file=sys.stderr)
    return 0


def describe(path: str) -> Dict[str, Any]:
    """The store's metadata (any format), with ``progress`` (done, total) and the sites' position range."""
    from .cohort_store import ResultsStore, StoreDamaged, _zarr

    info = dict(ResultsStore.describe(path))
    done, total = ResultsStore.progress(path)
    info["progress"] = {"done": int(done), "total": int(total)}
    group = _zarr().open_group(str(path), mode="r")
    try:
        arr = group["positions"]
    except KeyError:  # a store made without positions
        info["site_range"] = None
        return info
    try:
        pos = np.asarray(arr[:])
    except Exception as exc:
        raise StoreDamaged(f"the results store {path!r} is damaged: its array 'positions' cannot be read "
                           f"({type(exc).__name__}: {exc})") from exc
    info["site_range"] = [float(pos[0]), float(pos[-1])] if pos.size else None
    return info


def _info(args: argparse.Namespace, argv: Sequence[str]) -> int:
    from . import __version__

    _store_path(args.store)
    with _store_errors(args.store):
        info = describe(args.store)
    if args.json:
        print(json.dumps(info, indent=2, sort_keys=True))
        return 0
    run = info.get("run") or {}
    panel, queries, model = info.get("panel", {}), info.get("queries", {}), info.get("model", {})
    done, total = info["progress"]["done"], info["progress"]["total"]
    rows: List[Tuple[str, str]] = [("store", os.path.abspath(args.store))]
    if run.get("command"):
        rows.append(("command", str(run["command"])))
    if run.get("panel"):
        rows.append(("panel file", str(run["panel"])))
    if run.get("targets"):
        rows.append(("targets file", str(run["targets"])))
    if run:
        rows.append(("map", str(run["map"]) if run.get("map") else f"constant {run.get('cm_per_mb')} cM/Mb"))
        rows.append(("region", str(run.get("region") or "all sites")))
        if run.get("samples"):
            rows.append(("samples file", str(run["samples"])))
    sites = f"{panel.get('n_sites')} sites"
    if info.get("site_range"):
        lo, hi = info["site_range"]
        sites += f" at {lo:,.0f}-{hi:,.0f} bp"
    contig = info.get("contig") or run.get("contig")
    if contig:
        sites += f" on contig {contig}"
    rows.append(("panel", f"{panel.get('n_haplotypes')} haplotypes, {sites}"))
    params = ", ".join(f"{k}={v}" for k, v in sorted((model.get("parameters") or {}).items()) if v is not None)
    rows.append(("parameters", params or "-"))
    rows.append(("haplotype posterior", "kept" if info.get("haplotype_posterior") else "not kept"))
    functions = ", ".join(map(str, info.get("functions") or []))
    rows.append(("engine", f"{info.get('engine', 'cfunc')} ({functions})" if functions else
                 str(info.get("engine", "cfunc"))))
    rows.append(("targets", f"{total} haplotypes: {done} done, {total - done} to do"))
    rows.append(("vaskel", f"{info.get('vaskel_version')} made the store; this is {__version__}"))
    width = max(len(k) for k, _ in rows)
    for k, v in rows:
        print(f"{k:<{width}}  {v}")
    return 0
