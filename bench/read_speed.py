"""Reading a panel into a HaplotypeSet from each file format (`make bench-read`).

    python bench/read_speed.py [--haplotypes 2000] [--length-mb 10] [--repeat 3] [--seed 1]
                               [--dir DIR] [--no-memory] [--json FILE]

Simulates a panel with msprime (examples/simulated.py; 2000 haplotypes over
10 Mb give about 41,000 sites; --haplotypes and --length-mb for bigger) and
writes it as a tree sequence (.trees), a bgzipped VCF (.vcf.gz, by tskit's
VCF writer and cyvcf2), a BCF and a VCF-Zarr store (bio2zarr, from the
bgzipped VCF). Then it reads each file into a HaplotypeSet with its reader
(read_tree_sequence, read_vcf, read_vcf_zarr), checks that all four give the
same set, and times the readers in turns, --repeat rounds, the fastest run
of each counting. Printed per format: the file's size, the best time, its
ratio to the tree sequence's, and (unless --no-memory) the peak resident
memory the read added, in a fresh process per format, against the size of
the haplotypes array it returns. Two more rows time cyvcf2 alone on the
bgzipped VCF and the BCF (every record parsed and its GT values fetched,
nothing else): the least read_vcf can take. Nothing is committed; the files
go into a temporary directory unless --dir names one.
"""
from __future__ import annotations

import argparse
import json
import os
import logging
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable, Dict, List

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from find_vaskel import require_vaskel  # noqa: E402

readers = require_vaskel("readers")

FORMATS = ("trees", "vcf.gz", "bcf", "vcz")
PARSE_ONLY = ("vcf.gz parse", "bcf parse")  # cyvcf2 alone: the least read_vcf can take


def reader(fmt: str) -> Callable[[str], Any]:
    if fmt == "trees":
        return readers.read_tree_sequence
    if fmt == "vcz":
        return readers.read_vcf_zarr
    return readers.read_vcf


def parse_only(path: str) -> int:
    """The VCF library's share of read_vcf: every record parsed and its GT values fetched, nothing else."""
    import cyvcf2

    vcf = cyvcf2.VCF(path, lazy=True)
    vcf.set_threads(1)
    n = 0
    for rec in vcf:
        rec.format("GT", int)
        n += 1
    vcf.close()
    return n


def write_panel(directory: Path, n_haplotypes: int, length_mb: float, seed: int) -> Dict[str, Path]:
    import cyvcf2
    from bio2zarr import vcf as vcf2zarr
    from simulated import simulate

    logging.getLogger("bio2zarr").setLevel(logging.ERROR)  # "Total records unknown": no index, one partition
    ts = simulate(n_haplotypes, length_mb, seed=seed)
    paths = {fmt: directory / f"panel.{fmt}" for fmt in FORMATS}
    ts.dump(paths["trees"])
    plain = directory / "panel.vcf"
    with open(plain, "w") as f:
        ts.write_vcf(f)
    for fmt, mode in (("vcf.gz", "wz"), ("bcf", "wb")):
        src = cyvcf2.VCF(str(plain))
        out = cyvcf2.Writer(str(paths[fmt]), src, mode=mode)
        for rec in src:
            out.write_record(rec)
        out.close()
        src.close()
    plain.unlink()
    vcf2zarr.convert([str(paths["vcf.gz"])], str(paths["vcz"]), worker_processes=1)
    return paths


def size_of(path: Path) -> int:
    if path.is_dir():
        return sum(p.stat().st_size for p in path.rglob("*") if p.is_file())
    return path.stat().st_size


def peak_memory(fmt: str, path: Path) -> Dict[str, float]:
    """Peak resident growth of one read, in a fresh process (imports done before the baseline)."""
    # VmHWM, the process's own high-water mark: ru_maxrss would start from this (large) parent's.
    code = (
        "import json, sys\n"
        "def hwm():\n"
        "    for line in open('/proc/self/status'):\n"
        "        if line.startswith('VmHWM:'):\n"
        "            return int(line.split()[1])\n"
        f"sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})\n"
        "from find_vaskel import require_vaskel\n"
        "readers = require_vaskel('readers')\n"
        "import cyvcf2, tskit, zarr\n"
        "base = hwm()\n"
        f"fmt, path = {fmt!r}, {str(path)!r}\n"
        "read = {'trees': readers.read_tree_sequence, 'vcz': readers.read_vcf_zarr}.get(fmt, readers.read_vcf)\n"
        "haps = read(path)\n"
        "peak = hwm()\n"
        "print(json.dumps({'growth_mib': (peak - base) / 1024, 'array_mib': haps.haplotypes.nbytes / 2**20}))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def main(argv: Any = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--haplotypes", type=int, default=2000)
    ap.add_argument("--length-mb", type=float, default=10.0)
    ap.add_argument("--repeat", type=int, default=3, help="rounds over the formats; the fastest run counts")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--dir", type=Path, default=None, help="write the files here (kept) instead of a temporary directory")
    ap.add_argument("--no-memory", action="store_true", help="leave out the peak memory runs")
    ap.add_argument("--json", type=Path, default=None)
    args = ap.parse_args(argv)

    with tempfile.TemporaryDirectory() as tmp:
        directory = args.dir or Path(tmp)
        directory.mkdir(parents=True, exist_ok=True)
        t0 = time.perf_counter()
        paths = write_panel(directory, args.haplotypes, args.length_mb, args.seed)
        print(f"read bench: panel written in {time.perf_counter() - t0:.1f} s", file=sys.stderr)

        first = {fmt: reader(fmt)(str(paths[fmt])) for fmt in FORMATS}
        want = first["trees"]
        for fmt in FORMATS[1:]:
            got = first[fmt]
            same = (got.names == want.names and np.array_equal(got.positions, want.positions)
                    and np.array_equal(got.haplotypes, want.haplotypes) and list(got.alleles) == list(want.alleles))
            if not same:
                print(f"read bench: {fmt} does not give the tree sequence's haplotypes", file=sys.stderr)
                return 1
        k, l = want.haplotypes.shape
        del first, got, want

        times: Dict[str, List[float]] = {fmt: [] for fmt in FORMATS + PARSE_ONLY}
        for _ in range(args.repeat):
            for fmt in FORMATS + PARSE_ONLY:  # in turns: a slow spell of a shared machine hits every format
                t = time.perf_counter()
                if fmt in PARSE_ONLY:
                    parse_only(str(paths[fmt.split(" ")[0]]))
                else:
                    del_me = reader(fmt)(str(paths[fmt]))
                    del del_me
                times[fmt].append(time.perf_counter() - t)
        memory = {} if args.no_memory else {fmt: peak_memory(fmt, paths[fmt]) for fmt in FORMATS}
        sizes = {fmt: size_of(paths[fmt]) for fmt in FORMATS}

    best = {fmt: min(ts) for fmt, ts in times.items()}
    print(f"read bench: {k} haplotypes x {l} sites (msprime, seed {args.seed}); haplotypes array "
          f"{k * l / 2**20:.0f} MiB")
    print(f"machine: {cpu_model()}, {os.cpu_count()} logical CPUs, load average "
          f"{', '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"best of {args.repeat} rounds, formats in turns")
    print()
    header = f"{'format':<12}  {'size MiB':>8}  {'best s':>7}  {'/trees':>6}  {'all runs s':<22}  {'peak MiB':>8}"
    print(header)
    print("-" * len(header))
    for fmt in FORMATS + PARSE_ONLY:
        runs = " ".join(f"{t:.2f}" for t in times[fmt])
        peak = f"{memory[fmt]['growth_mib']:.0f}" if fmt in memory else "-"
        size = f"{sizes[fmt] / 2**20:.1f}" if fmt in sizes else "-"
        print(f"{fmt:<12}  {size:>8}  {best[fmt]:>7.3f}  {best[fmt] / best['trees']:>6.2f}  {runs:<22}  {peak:>8}")
    print("\n'... parse': cyvcf2 parsing every record and fetching its GT values, nothing else (the least "
          "read_vcf can take)")
    if memory:
        print(f"\npeak MiB: resident memory the read added, in a fresh process (the array returned is "
              f"{k * l / 2**20:.0f} MiB)")
    if args.json:
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps({
            "haplotypes": k, "sites": l, "seed": args.seed, "cpu": cpu_model(), "cpus": os.cpu_count(),
            "times": times, "best": best, "sizes": sizes, "memory": memory,
        }, indent=1))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
