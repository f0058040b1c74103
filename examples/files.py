"""Write the demo's inputs as the files a study has: a panel, targets and a genetic map.

    python examples/files.py [--out DIR] [--haplotypes N] [--targets T] [--length-mb L] [--seed S]

Into DIR (default examples/out/files):

* ``panel.vcf.gz``: N haplotypes simulated with msprime (examples/simulated.py),
  bgzipped (BGZF, written by htslib through cyvcf2);
* ``map.txt``: a genetic map in the HapMap layout (``Chromosome
  Position(bp) Rate(cM/Mb) Map(cM)``), its rate varying around 1 cM/Mb;
* ``targets.vcf.gz``: T diploid samples whose haplotypes are mosaics of the
  panel's drawn from the copying model (``vaskel decode``'s defaults with
  ``--background``, over the map), as a genotyping array or another
  pipeline would hand them over: about 10% of the panel's sites left out,
  and REF and ALT swapped (the alleles and the genotype codes) at about half
  of the remaining biallelic sites;
* ``truth.tsv``: the true copying segments of every target haplotype, in the
  columns of ``vaskel segments`` (without the posterior);
* ``panel.vcf.gz.tbi``, ``targets.vcf.gz.tbi``: their tabix indexes, for
  ``--region`` (made by the htslib inside cyvcf2, where it exports its
  indexer).

Then it prints the commands of the quick start.
"""
from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path
from typing import List, Optional, Sequence

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from simulated import CM_PER_MB, simulate  # noqa: E402

from vaskel.copying import Background, CopyingModel  # noqa: E402
from vaskel.genetic_map import GeneticMap  # noqa: E402
from vaskel.haplotypes import HaplotypeSet  # noqa: E402
from vaskel.readers import read_vcf  # noqa: E402

# The model the targets are drawn from: vaskel decode's defaults with --background.
NE = 10_000.0
BACKGROUND = Background(rate_in=100.0, rate_out=400.0, start=0.1)
MAP_STEP = 100_000  # bp between the map's points
DROPPED = 0.10  # share of the panel's sites the targets lack
SWAPPED = 0.5  # share of the remaining biallelic sites with REF and ALT swapped


def main(argv: Optional[Sequence[str]] = None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", default=str(Path(__file__).resolve().parent / "out" / "files"),
                    help="directory of the files (default examples/out/files)")
    ap.add_argument("--haplotypes", type=int, default=300, help="panel haplotypes (default 300)")
    ap.add_argument("--targets", type=int, default=5, help="target samples, two haplotypes each (default 5)")
    ap.add_argument("--length-mb", type=float, default=5.0, help="simulated length (default 5 Mb)")
    ap.add_argument("--seed", type=int, default=1, help="seed of everything (default 1)")
    args = ap.parse_args(argv)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(args.seed)

    print(f"simulating {args.haplotypes} haplotypes over {args.length_mb:g} Mb with msprime ...",
          file=sys.stderr, flush=True)
    ts = simulate(args.haplotypes, args.length_mb, args.seed)
    with tempfile.TemporaryDirectory() as tmp:
        text = Path(tmp) / "panel.vcf"
        with open(text, "w") as f:
            ts.write_vcf(f)
        bgzip(text, out / "panel.vcf.gz")
    indexed = index(out / "panel.vcf.gz") is not None
    panel = read_vcf(out / "panel.vcf.gz")

    length = ts.sequence_length
    write_map(out / "map.txt", panel.contig, length, rng)
    model = CopyingModel(panel, genetic_map=GeneticMap.read(out / "map.txt"), ne=NE, background=BACKGROUND)
    names = [f"target_{i}" for i in range(args.targets)]
    haps, truth = [], []
    for i in range(2 * args.targets):
        query, states = model.sample(seed=rng)
        haps.append(query)
        truth.append(states - 1)  # the panel haplotype copied, -1 the background
    write_targets(out / "targets.vcf.gz", panel, names, np.array(haps), length, rng)
    if indexed:
        index(out / "targets.vcf.gz")
    write_truth(out / "truth.tsv", panel, names, np.array(truth))

    written = ["panel.vcf.gz", "targets.vcf.gz", "map.txt", "truth.tsv"]
    for name in written + (["panel.vcf.gz.tbi", "targets.vcf.gz.tbi"] if indexed else []):
        print(f"wrote {out / name}", file=sys.stderr)
    d = os.path.relpath(out)
    if d.startswith(os.pardir):  # not below the working directory: the full path reads better
        d = str(out.resolve())
    print(f"""
# the quick start:
vaskel decode --panel {d}/panel.vcf.gz --targets {d}/targets.vcf.gz --map {d}/map.txt --background \\
    --out {d}/results.zarr
vaskel info {d}/results.zarr
vaskel segments {d}/results.zarr -o {d}/segments.tsv
vaskel plot {d}/results.zarr --sample target_0 -o {d}/target_0.png""")


def bgzip(text: Path, target: Path) -> None:
    """Compress a text VCF into BGZF (as bgzip does), through htslib's writer in cyvcf2."""
    import cyvcf2

    vcf = cyvcf2.VCF(str(text))
    partial = target.with_name(target.name + ".partial")
    writer = cyvcf2.Writer(str(partial), vcf, mode="wz")
    for record in vcf:
        writer.write_record(record)
    writer.close()
    vcf.close()
    os.replace(partial, target)


def index(path: Path) -> Optional[Path]:
    """A tabix index (.tbi) beside a bgzipped VCF, for reading regions (--region), as `tabix -p vcf` makes it.

    Made by the htslib inside cyvcf2 (its bcf_index_build3, which `bcftools
    index` calls); None when that cyvcf2 does not export it.
    """
    import ctypes

    import cyvcf2

    build = getattr(ctypes.CDLL(cyvcf2.cyvcf2.__file__), "bcf_index_build3", None)
    if build is None:
        return None
    build.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
    if build(str(path).encode(), None, 0, 0) != 0:
        raise OSError(f"could not index {path}")
    return path.with_name(path.name + ".tbi")


def write_map(path: Path, contig: str, length: float, rng: np.random.Generator) -> None:
    """HapMap layout: a point every MAP_STEP bp from 0 to the end, the rate of each step drawn around 1 cM/Mb."""
    points = np.arange(0, length + MAP_STEP, MAP_STEP, dtype=np.float64)
    points[-1] = max(points[-1], length)
    rates = rng.gamma(shape=2.0, scale=CM_PER_MB / 2.0, size=points.size)  # mean CM_PER_MB
    rates[-1] = 0.0  # the rate from the last point on
    cm = np.concatenate(([0.0], np.cumsum(rates[:-1] * np.diff(points) / 1e6)))
    with open(path, "w") as f:
        f.write("Chromosome\tPosition(bp)\tRate(cM/Mb)\tMap(cM)\n")
        for p, r, c in zip(points, rates, cm):
            f.write(f"{contig}\t{p:.0f}\t{r:.6f}\t{c:.8f}\n")


def write_targets(path: Path, panel: HaplotypeSet, names: List[str], haps: np.ndarray, length: float,
                  rng: np.random.Generator) -> None:
    """The targets at ~90% of the panel's sites, REF/ALT swapped at ~half of the remaining biallelic ones."""
    assert panel.alleles is not None
    m = panel.n_sites
    keep = np.sort(rng.choice(m, size=m - int(round(DROPPED * m)), replace=False))
    header = ["##fileformat=VCFv4.2", f"##contig=<ID={panel.contig},length={int(length)}>",
              '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
              "\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT"] + names)]
    with tempfile.TemporaryDirectory() as tmp:
        text = Path(tmp) / "targets.vcf"
        with open(text, "w") as f:
            f.write("\n".join(header) + "\n")
            for j in keep:
                alleles = list(panel.alleles[j])
                codes = haps[:, j].astype(np.int64)
                if len(alleles) == 2 and rng.random() < SWAPPED:
                    alleles.reverse()
                    codes = np.where(codes >= 0, 1 - codes, codes)
                calls = ["|".join("." if c < 0 else str(c) for c in codes[2 * i: 2 * i + 2])
                         for i in range(len(names))]
                f.write("\t".join([panel.contig, f"{panel.positions[j]:.0f}", ".", alleles[0],
                                   ",".join(alleles[1:]) or ".", ".", "PASS", ".", "GT"] + calls) + "\n")
        bgzip(text, path)


def write_truth(path: Path, panel: HaplotypeSet, names: List[str], truth: np.ndarray) -> None:
    """The runs of each target haplotype's true copying path."""
    with open(path, "w") as f:
        f.write("sample\thaplotype\tstart\tend\tn_sites\tdonor\tdonor_haplotype\n")
        for i, row in enumerate(truth):
            cuts = np.flatnonzero(np.diff(row)) + 1
            starts, ends = np.concatenate(([0], cuts)), np.concatenate((cuts, [row.size]))
            for s, e in zip(starts, ends):
                c = int(row[s])
                donor = ("background", ".") if c < 0 else tuple(panel.names[c].rsplit(":", 1))
                f.write(f"{names[i // 2]}\t{i % 2}\t{panel.positions[s]:.0f}\t{panel.positions[e - 1]:.0f}\t"
                        f"{e - s}\t{donor[0]}\t{donor[1]}\n")


if __name__ == "__main__":
    main()
