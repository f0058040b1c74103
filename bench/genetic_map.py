"""Time GeneticMap.read on a map of millions of lines (eagle's layout, one chromosome), plain and gzipped.

    python bench/genetic_map.py [--lines 3000000] [--json out.json]

The file is written to a temporary directory and removed afterwards. For scale, NumPy's loadtxt reads the
same two columns of the plain file (without the checks or line numbers).
"""
import argparse
import gzip
import json
import os
import pathlib
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "package"))
from vaskel.genetic_map import GeneticMap  # noqa: E402


def write_map(path: pathlib.Path, n: int) -> None:
    rng = np.random.default_rng(1)
    pos = np.cumsum(rng.integers(1, 100, n)) + 10_000
    cm = np.cumsum(rng.random(n) * 1e-3)
    rate = rng.random(n) * 3
    with open(path, "w") as f:
        f.write("chr position COMBINED_rate(cM/Mb) Genetic_Map(cM)\n")
        for i in range(0, n, 100_000):
            f.write("".join(f"20 {p} {r:.6f} {c:.8f}\n" for p, r, c in
                            zip(pos[i:i + 100_000], rate[i:i + 100_000], cm[i:i + 100_000])))


def best_of(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lines", type=int, default=3_000_000)
    ap.add_argument("--json")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        plain = pathlib.Path(tmp) / "map.txt"
        write_map(plain, args.lines)
        packed = pathlib.Path(tmp) / "map.txt.gz"
        packed.write_bytes(gzip.compress(plain.read_bytes(), compresslevel=6))
        results = {
            "lines": args.lines,
            "plain_mib": os.path.getsize(plain) / 2**20,
            "gzip_mib": os.path.getsize(packed) / 2**20,
            "read_plain_s": best_of(lambda: GeneticMap.read(plain, contig="chr20")),
            "read_gzip_s": best_of(lambda: GeneticMap.read(packed, contig="chr20")),
            "numpy_loadtxt_plain_s": best_of(lambda: np.loadtxt(plain, skiprows=1, usecols=(1, 3)), repeat=1),
        }
    for k, v in results.items():
        print(f"{k:<24}{v:.3f}" if isinstance(v, float) else f"{k:<24}{v}")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
