"""The command line `vaskel`, run as users run it: in a subprocess, on files.

A small msprime panel written as VCF and as a tree sequence, targets drawn from
the copying model and written as a genotyping pipeline hands them over (some
of the panel's sites missing, REF and ALT swapped at others), a HapMap map.
Each command's main path, the copying segments against a hand-made result,
the user errors (one line, exit 2, no traceback), and a run killed with
SIGKILL then resumed.
"""
import csv
import io
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("msprime")
pytest.importorskip("tskit")
pytest.importorskip("cyvcf2")
pytest.importorskip("zarr")
pytest.importorskip("tqdm")

import vaskel  # noqa: E402
from vaskel.cohort import CohortResult, decode_cohort  # noqa: E402
from vaskel.copying import CopyingModel  # noqa: E402
from vaskel.genetic_map import GeneticMap  # noqa: E402
from vaskel.haplotypes import HaplotypeSet  # noqa: E402
from vaskel.readers import read_tree_sequence, read_vcf  # noqa: E402
from vaskel.segments import BACKGROUND, copying_segments, write_segments  # noqa: E402

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))
import files  # noqa: E402  examples/files.py: the demo's inputs as files
from simulated import simulate  # noqa: E402

ENV = dict(os.environ, PYTHONPATH=str(Path(vaskel.__file__).resolve().parent.parent))
COMMANDS = ("decode", "segments", "plot", "info")
FIELDS = ("path", "post0", "best", "best_post", "score", "tot_ll", "done")


def vaskel_run(*args, cwd=None, timeout=300):
    return subprocess.run([sys.executable, "-m", "vaskel", *map(str, args)], env=ENV, cwd=cwd,
                          capture_output=True, text=True, timeout=timeout)


def ok(*args, **kw):
    proc = vaskel_run(*args, **kw)
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr
    return proc


def user_error(proc, quiet=True):
    """A user error as the command line reports it: exit 2, one line (after the reports without --quiet)."""
    assert proc.returncode == 2, (proc.returncode, proc.stderr)
    assert "Traceback" not in proc.stderr
    lines = proc.stderr.strip().splitlines()
    assert lines[-1].startswith("vaskel: error: ") and sum("error" in ln for ln in lines) == 1, proc.stderr
    assert len(lines) == 1 or not quiet, proc.stderr
    return lines[-1]


def same_results(a, b):
    for name in FIELDS:
        x, y = getattr(a, name), getattr(b, name)
        if x is None or y is None:
            assert x is None and y is None, name
        else:
            assert np.array_equal(x, y, equal_nan=x.dtype.kind == "f"), name
    assert a.names == b.names and a.haplotype_names == b.haplotype_names


def write_inputs(d, n_panel, n_targets, length_mb, seed):
    """panel.vcf, panel.trees, map.txt and targets.vcf.gz in d; the panel and the true target haplotypes."""
    d.mkdir(parents=True, exist_ok=True)
    ts = simulate(n_panel, length_mb, seed)
    ts.dump(str(d / "panel.trees"))
    with open(d / "panel.vcf", "w") as f:
        ts.write_vcf(f)
    panel = read_vcf(d / "panel.vcf")
    rng = np.random.default_rng(seed)
    files.write_map(d / "map.txt", panel.contig, ts.sequence_length, rng)
    model = CopyingModel(panel, genetic_map=GeneticMap.read(d / "map.txt"), ne=1e4)
    haps = np.array([model.sample(seed=rng)[0] for _ in range(2 * n_targets)])
    names = [f"target_{i}" for i in range(n_targets)]
    files.write_targets(d / "targets.vcf.gz", panel, names, haps, ts.sequence_length, rng)
    files.bgzip(d / "panel.vcf", d / "panel.vcf.gz")
    for name in ("panel.vcf.gz", "targets.vcf.gz"):  # tabix indexes, for regions
        files.index(d / name)
    return panel, haps


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    d = tmp_path_factory.mktemp("inputs")
    panel, haps = write_inputs(d, 30, 3, 0.6, seed=5)
    return d, panel, haps


@pytest.fixture(scope="module")
def decoded(inputs, tmp_path_factory):
    """The targets decoded against panel.vcf into a store, in this process's reading of the command line."""
    d, panel, haps = inputs
    store = tmp_path_factory.mktemp("decoded") / "results.zarr"
    proc = ok("decode", "--panel", d / "panel.vcf", "--targets", d / "targets.vcf.gz", "--map", d / "map.txt",
              "--out", store, "--workers", "0")
    return store, proc


# ----------------------------------------------------------------------
# help and version


def test_help_shows_an_example_of_every_command():
    top = ok("--help").stdout
    for command in COMMANDS:
        assert f"\n  vaskel {command} " in top
        own = ok(command, "--help").stdout
        assert f"examples:\n  vaskel {command} " in own
    assert ok("--version").stdout.strip() == f"vaskel {vaskel.__version__}"
    script = Path(sys.executable).with_name("vaskel")  # the console script of an installed vaskel
    if script.exists():
        proc = subprocess.run([str(script), "--version"], capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0 and proc.stdout.strip() == f"vaskel {vaskel.__version__}", proc.stderr


# ----------------------------------------------------------------------
# decode


def test_decode_gives_the_library_s_results_for_vcf_and_tree_sequence_panels(inputs, decoded, tmp_path):
    d, panel, haps = inputs
    store, proc = decoded
    assert "swapped" in proc.stderr  # the alignment report
    assert "decoding" in proc.stderr and "6/6" in proc.stderr  # the progress bar, though not on a terminal
    from_trees, threaded = tmp_path / "trees.zarr", tmp_path / "threads.zarr"
    ok("decode", "--panel", d / "panel.trees", "--targets", d / "targets.vcf.gz", "--map", d / "map.txt",
       "--out", from_trees, "--engine", "cfunc", "--workers", "2", "--quiet")
    ok("decode", "--panel", d / "panel.vcf", "--targets", d / "targets.vcf.gz", "--map", d / "map.txt",
       "--out", threaded, "--threads", "2", "--quiet")
    # The same haplotypes with the dropped sites missing, decoded by the library in this process.
    kept = np.isin(panel.positions, read_vcf(d / "targets.vcf.gz").positions)
    queries = np.where(kept, haps, -1).astype(np.int8)
    names = tuple(f"target_{i // 2}:{i % 2}" for i in range(len(haps)))
    model = CopyingModel(panel, genetic_map=GeneticMap.read(d / "map.txt"), ne=1e4)
    expected = decode_cohort(model, HaplotypeSet(queries, panel.positions, names, panel.contig), workers=0)
    for path in (store, from_trees, threaded):
        got = CohortResult.read(path)
        same_results(got, expected)
        assert np.array_equal(got.positions, panel.positions) and got.contig == panel.contig
    assert read_tree_sequence(d / "panel.trees").names == panel.names


def test_vcf_zarr_targets_decode_as_their_vcf(inputs, decoded, tmp_path):
    vcf_api = pytest.importorskip("bio2zarr.vcf")
    d, _, _ = inputs
    store, _ = decoded
    vcz = tmp_path / "targets.vcz"
    vcf_api.convert([str(d / "targets.vcf.gz")], str(vcz), worker_processes=0)
    ok("decode", "--panel", d / "panel.trees", "--targets", vcz, "--map", d / "map.txt", "--out",
       tmp_path / "r.zarr", "--workers", "0", "--quiet")
    same_results(CohortResult.read(tmp_path / "r.zarr"), CohortResult.read(store))


def test_rerun_continues_and_other_inputs_are_refused(inputs, decoded):
    d, _, _ = inputs
    store, _ = decoded
    before = CohortResult.read(store)
    args = ["decode", "--panel", d / "panel.vcf", "--targets", d / "targets.vcf.gz", "--map", d / "map.txt",
            "--out", store, "--workers", "0"]
    ok(*args)
    same_results(CohortResult.read(store), before)
    line = user_error(vaskel_run(*args, "--ne", "20000"), quiet=False)
    assert "model parameters" in line and "ne=10000.0 then, 20000.0 now" in line
    if (d / "panel.vcf.gz.tbi").exists():
        gz = [d / "panel.vcf.gz" if a == d / "panel.vcf" else a for a in args]
        line = user_error(vaskel_run(*gz, "--region", "1:1-300000", "--quiet"))
        assert "panel (haplotypes x sites 30 x" in line
    same_results(CohortResult.read(store), before)


def test_decode_on_a_dask_cluster(inputs, decoded, tmp_path):
    distributed = pytest.importorskip("distributed")
    d, _, _ = inputs
    store, _ = decoded
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False, protocol="tcp",
                                  dashboard_address=":0", host="127.0.0.1") as cluster:
        ok("decode", "--panel", d / "panel.vcf", "--targets", d / "targets.vcf.gz", "--map", d / "map.txt",
           "--out", tmp_path / "dask.zarr", "--scheduler", cluster.scheduler_address, "--quiet")
    same_results(CohortResult.read(tmp_path / "dask.zarr"), CohortResult.read(store))


def test_samples_region_background_and_no_haplotype_posterior(inputs, tmp_path):
    d, panel, _ = inputs
    ids = tmp_path / "ids.txt"
    ids.write_text("# the second target only\ntarget_1\n")
    store = tmp_path / "r.zarr"
    if not (d / "panel.vcf.gz.tbi").exists():
        pytest.skip("this cyvcf2 cannot index a VCF, which a region needs")
    proc = ok("decode", "--panel", d / "panel.vcf.gz", "--targets", d / "targets.vcf.gz", "--samples", ids,
              "--region", "1:100000-400000", "--background-rates", "50,200", "--no-haplotype-posterior",
              "--mismatch", "0.01", "--out", store, "--workers", "0", "--quiet")
    assert proc.stderr == "" and proc.stdout == ""
    got = CohortResult.read(store)
    assert got.names == ("target_1:0", "target_1:1") and got.best is None and got.done.all()
    inside = (panel.positions >= 100000) & (panel.positions <= 400000)
    assert np.array_equal(got.positions, panel.positions[inside])
    assert np.all(got.post0 > 0)  # a background state
    table = ok("segments", store).stdout
    rows = list(csv.DictReader(io.StringIO(table), delimiter="\t"))
    assert {r["posterior"] for r in rows if r["donor"] != BACKGROUND} <= {"NA"}
    line = user_error(vaskel_run("segments", store, "--min-posterior", "0.5"))
    assert "haplotype posterior" in line


def test_an_allele_the_panel_lacks_stops_or_is_dropped(inputs, tmp_path):
    import gzip

    d, panel, _ = inputs
    lines = gzip.open(d / "targets.vcf.gz", "rt").read().splitlines()
    # The first biallelic record where a target carries ALT: ALT becomes a base the panel lacks there.
    j = next(i for i, ln in enumerate(lines) if not ln.startswith("#") and len(ln.split("\t")[4]) == 1
             and "1" in "".join(ln.split("\t")[9:]))
    fields = lines[j].split("\t")
    fields[4] = next(b for b in "ACGT" if b not in (fields[3], fields[4]))
    lines[j] = "\t".join(fields)
    bad = tmp_path / "bad.vcf"
    bad.write_text("\n".join(lines) + "\n")
    args = ["decode", "--panel", d / "panel.vcf", "--targets", bad, "--workers", "0", "--quiet"]
    line = user_error(vaskel_run(*args, "--out", tmp_path / "a.zarr"))
    assert f"1:{fields[1]}" in line and "--on-mismatch drop" in line and not (tmp_path / "a.zarr").exists()
    ok(*args, "--on-mismatch", "drop", "--out", tmp_path / "b.zarr")
    got = CohortResult.read(tmp_path / "b.zarr")
    assert got.done.all() and np.array_equal(got.positions, panel.positions)


# ----------------------------------------------------------------------
# segments


def hand_made(hp=True):
    """Two queries over 6 sites at known positions, the second not done in the first row's store."""
    path = np.array([[3, 3, -1, -1, 0, 0], [1, 1, 1, 2, 2, 2], [0, 0, 0, 0, 0, 0]], dtype=np.int32)
    post0 = np.array([[0.0, 0.1, 0.9, 0.7, 0.0, 0.0], [0.0] * 6, [0.0] * 6])
    best = np.array([[3, 1, 0, 0, 0, 2], [1, 1, 1, 2, 2, 2], [0] * 6], dtype=np.int32)
    best_post = np.array([[0.8, 0.6, 0.1, 0.2, 0.5, 0.3], [0.5] * 6, [1.0] * 6])
    done = np.array([True, True, False])
    return CohortResult(("a:0", "a:1", "b:0"), path, np.zeros(3), np.zeros(3), post0, best if hp else None,
                        best_post if hp else None, ("p:0", "p:1", "q:0", "q:1"), done,
                        positions=np.array([10.0, 20, 30, 40, 50, 60]), contig="7")


def test_copying_segments_runs_and_posteriors():
    segs = copying_segments(hand_made())
    got = [(s.query, s.sample, s.haplotype, s.first_site, s.end_site, s.start, s.end, s.copied, s.copied_name)
           for s in segs]
    assert got == [("a:0", "a", 0, 0, 2, 10.0, 20.0, 3, "q:1"), ("a:0", "a", 0, 2, 4, 30.0, 40.0, -1, BACKGROUND),
                   ("a:0", "a", 0, 4, 6, 50.0, 60.0, 0, "p:0"), ("a:1", "a", 1, 0, 3, 10.0, 30.0, 1, "p:1"),
                   ("a:1", "a", 1, 3, 6, 40.0, 60.0, 2, "q:0")]  # b:0 is not done: no segments
    # best_post where the copied haplotype is the best one, else 0; the background's posterior
    assert np.allclose([s.posterior for s in segs], [0.4, 0.8, 0.25, 0.5, 0.5])
    assert [s.n_sites for s in segs] == [2, 2, 2, 3, 3]
    kept = copying_segments(hand_made(), min_posterior=0.5)
    assert [s.posterior >= 0.5 for s in segs].count(True) == len(kept) == 3
    no_hp = copying_segments(hand_made(hp=False))
    assert [np.isnan(s.posterior) for s in no_hp] == [True, False, True, True, True]
    with pytest.raises(ValueError, match="haplotype posterior"):
        copying_segments(hand_made(hp=False), min_posterior=0.1)
    out = io.StringIO()
    write_segments(segs, out, fmt="bed", contig="7")
    lines = out.getvalue().splitlines()
    assert lines[0].startswith("#chrom\tstart\tend")
    assert lines[1:3] == ["7\t9\t20\ta\t0\t2\tq\t1\t0.4000", "7\t29\t40\ta\t0\t2\tbackground\t.\t0.8000"]


@pytest.mark.parametrize("block", [1, 7 * 50, 1 << 22])  # rows run-length encoded at a time: 1, 7, all
def test_copying_segments_against_a_loop(block, monkeypatch):
    import vaskel.segments

    monkeypatch.setattr(vaskel.segments, "BLOCK_ELEMENTS", block)
    rng = np.random.default_rng(3)
    q, m, n = 20, 50, 4
    path = np.repeat(rng.integers(-1, n, size=(q, 10)), 5, axis=1).astype(np.int32)  # runs of 5 or more
    best = np.where(rng.random((q, m)) < 0.7, path, rng.integers(0, n, size=(q, m))).astype(np.int32)
    post0, best_post = rng.random((q, m)), rng.random((q, m))
    done = rng.random(q) < 0.8
    result = CohortResult(tuple(f"s{i}:{i % 2}" for i in range(q)), path, np.zeros(q), np.zeros(q), post0, best,
                          best_post, tuple(f"p{j}:0" for j in range(n)), done, positions=np.arange(m) * 10.0 + 5)
    expected = []
    for i in np.flatnonzero(done):
        s = 0
        for e in range(1, m + 1):
            if e == m or path[i, e] != path[i, s]:
                c = int(path[i, s])
                site = post0[i, s:e] if c < 0 else np.where(best[i, s:e] == c, best_post[i, s:e], 0.0)
                expected.append((result.names[i], s, e, 10.0 * s + 5, 10.0 * (e - 1) + 5, c, site.mean()))
                s = e
    got = copying_segments(result)
    assert [(g.query, g.first_site, g.end_site, g.start, g.end, g.copied) for g in got] == [x[:6] for x in expected]
    assert np.allclose([g.posterior for g in got], [x[6] for x in expected], rtol=1e-12)


def test_segments_tile_every_haplotype_and_match_the_library(decoded, tmp_path):
    store, _ = decoded
    result = CohortResult.read(store)
    table = ok("segments", store).stdout
    rows = list(csv.DictReader(io.StringIO(table), delimiter="\t"))
    api = copying_segments(result)
    assert len(rows) == len(api) > len(result.names)
    pos = result.positions
    for name in result.names:
        sample, hap = name.split(":")
        mine = [r for r in rows if (r["sample"], r["haplotype"]) == (sample, hap)]
        assert int(mine[0]["start"]) == pos[0] and int(mine[-1]["end"]) == pos[-1]
        assert sum(int(r["n_sites"]) for r in mine) == pos.size
        for r, nxt in zip(mine, mine[1:]):  # consecutive: the next starts at the site after the end
            assert int(nxt["start"]) == pos[np.searchsorted(pos, int(r["end"])) + 1]
    for r, s in zip(rows, api):
        donor = BACKGROUND if s.copied < 0 else s.copied_name.rsplit(":", 1)[0]
        assert (r["donor"], float(r["posterior"])) == (donor, round(s.posterior, 4))
    bed = tmp_path / "s.bed"
    ok("segments", store, "--format", "bed", "--min-posterior", "0.3", "-o", bed)
    lines = [ln.split("\t") for ln in bed.read_text().splitlines()[1:]]
    wanted = [s for s in api if s.posterior >= 0.3]
    assert len(lines) == len(wanted)
    assert all(ln[0] == result.contig and int(ln[1]) == s.start - 1 and int(ln[2]) == s.end
               for ln, s in zip(lines, wanted))
    assert not [p for p in tmp_path.iterdir() if p.name.endswith(".partial")]


# ----------------------------------------------------------------------
# plot and info


def need_matplotlib():
    """Skip where matplotlib is missing or cannot be imported (a Pillow built for a newer NumPy, say)."""
    try:
        import matplotlib  # noqa: F401
    except Exception as exc:
        pytest.skip(f"matplotlib cannot be imported here: {type(exc).__name__}: {exc}")


def test_plot_a_sample_and_a_haplotype(decoded, tmp_path):
    need_matplotlib()
    store, _ = decoded
    ok("plot", store, "--sample", "target_0", "-o", tmp_path / "both.png")
    ok("plot", store, "--sample", "target_2:1", "-o", tmp_path / "one.svg", cwd=tmp_path)
    ok("plot", store, "--sample", "target_1", cwd=tmp_path)
    assert (tmp_path / "both.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert (tmp_path / "target_1.png").stat().st_size > 0
    assert b"<svg" in (tmp_path / "one.svg").read_bytes()[:500]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["both.png", "one.svg", "target_1.png"]


def test_info_says_what_the_store_holds(inputs, decoded):
    d, panel, _ = inputs
    store, _ = decoded
    text = ok("info", store).stdout
    assert f"{panel.n_haplotypes} haplotypes, {panel.n_sites} sites" in text
    assert "6 haplotypes: 6 done, 0 to do" in text and "ne=10000.0" in text
    assert f"{vaskel.__version__} made the store" in text
    import json

    meta = json.loads(ok("info", store, "--json").stdout)
    assert meta["progress"] == {"done": 6, "total": 6} and meta["contig"] == panel.contig
    assert meta["site_range"] == [panel.positions[0], panel.positions[-1]]
    assert "vaskel decode --panel" in text and str(d / "panel.vcf") in text


# ----------------------------------------------------------------------
# user errors


def damaged_store(store, tmp_path):
    """A copy of the store with one query's path chunk overwritten by garbage."""
    import shutil

    copy = tmp_path / "damaged.zarr"
    shutil.copytree(store, copy)
    chunks = sorted(p for p in (copy / "path").rglob("*") if p.is_file() and not p.name.startswith((".", "zarr")))
    chunks[0].write_bytes(b"not a chunk")
    return copy


ERRORS = {
    "missing panel": (["decode", "--panel", "{tmp}/nope.vcf", "--targets", "{d}/targets.vcf.gz", "--out",
                       "{tmp}/o.zarr"], "nope.vcf"),
    "bad region": (["decode", "--panel", "{d}/panel.vcf.gz", "--targets", "{d}/targets.vcf.gz", "--region",
                    "1:abc-def", "--out", "{tmp}/o.zarr"], "1:abc-def"),
    "region of a plain VCF": (["decode", "--panel", "{d}/panel.vcf", "--targets", "{d}/targets.vcf.gz",
                               "--region", "1:1-1000", "--out", "{tmp}/o.zarr"], "index"),
    "workers and scheduler": (["decode", "--panel", "{d}/panel.vcf", "--targets", "{d}/targets.vcf.gz",
                               "--out", "{tmp}/o.zarr", "--workers", "2", "--scheduler", "tcp://x:1"], "--workers"),
    "ne and switch rate": (["decode", "--panel", "{d}/panel.vcf", "--targets", "{d}/targets.vcf.gz", "--out",
                            "{tmp}/o.zarr", "--ne", "1", "--switch-rate", "1"], "--switch-rate"),
    "mismatch not a probability": (["decode", "--panel", "{d}/panel.vcf", "--targets", "{d}/targets.vcf.gz",
                                    "--out", "{tmp}/o.zarr", "--mismatch", "2"], "probability"),
    "background rates": (["decode", "--panel", "{d}/panel.vcf", "--targets", "{d}/targets.vcf.gz", "--out",
                          "{tmp}/o.zarr", "--background-rates", "100"], "IN,OUT"),
    "threads with cfunc": (["decode", "--panel", "{d}/panel.vcf", "--targets", "{d}/targets.vcf.gz", "--out",
                           "{tmp}/o.zarr", "--engine", "cfunc", "--threads", "2"], "with --engine cfunc give --workers"),
    "zero threads": (["decode", "--panel", "{d}/panel.vcf", "--targets", "{d}/targets.vcf.gz", "--out",
                      "{tmp}/o.zarr", "--threads", "0"], ">= 1"),
    "threads and workers": (["decode", "--panel", "{d}/panel.vcf", "--targets", "{d}/targets.vcf.gz", "--out",
                             "{tmp}/o.zarr", "--threads", "2", "--workers", "2"], "not allowed with argument"),
    "unknown engine": (["decode", "--panel", "{d}/panel.vcf", "--targets", "{d}/targets.vcf.gz", "--out",
                        "{tmp}/o.zarr", "--engine", "numba"], "invalid choice"),
    "negative workers": (["decode", "--panel", "{d}/panel.vcf", "--targets", "{d}/targets.vcf.gz", "--out",
                          "{tmp}/o.zarr", "--workers", "-1"], ">= 0"),
    "unreadable VCF": (["decode", "--panel", "{tmp}/garbage.vcf", "--targets", "{d}/targets.vcf.gz", "--out",
                        "{tmp}/o.zarr"], "garbage.vcf"),
    "truncated bgzipped VCF": (["decode", "--panel", "{tmp}/cut.vcf.gz", "--targets", "{d}/targets.vcf.gz",
                                "--out", "{tmp}/o.zarr"], "cut.vcf.gz"),
    "damaged bgzipped VCF": (["decode", "--panel", "{tmp}/zeros.vcf.gz", "--targets", "{d}/targets.vcf.gz",
                              "--out", "{tmp}/o.zarr"], "htslib"),
    "not a tree sequence": (["decode", "--panel", "{tmp}/garbage.trees", "--targets", "{d}/targets.vcf.gz",
                             "--out", "{tmp}/o.zarr"], "garbage.trees"),
    "unreadable map": (["decode", "--panel", "{d}/panel.vcf", "--targets", "{d}/targets.vcf.gz", "--map",
                        "{tmp}/garbage.vcf", "--out", "{tmp}/o.zarr"], "--map: "),
    "region on another contig": (["decode", "--panel", "{d}/panel.vcf.gz", "--targets", "{d}/targets.vcf.gz",
                                  "--region", "2:1-1000", "--out", "{tmp}/o.zarr"], "2"),
    "absent sample": (["decode", "--panel", "{d}/panel.vcf", "--targets", "{d}/targets.vcf.gz", "--samples",
                       "{tmp}/ids.txt", "--out", "{tmp}/o.zarr"], "nobody"),
    "out is not a store": (["decode", "--panel", "{d}/panel.vcf", "--targets", "{d}/targets.vcf.gz", "--out",
                            "{tmp}"], "not a results store"),
    "unknown command": (["paint", "x"], "paint"),
    "segments of no store": (["segments", "{tmp}/none.zarr"], "none.zarr"),
    "segments of a directory": (["segments", "{tmp}"], "not a results store"),
    "min posterior": (["segments", "{store}", "--min-posterior", "1.5"], "probability"),
    "segments into no directory": (["segments", "{store}", "-o", "{tmp}/no/s.tsv"], "does not exist"),
    "damaged store": (["segments", "{damaged}"], "damaged"),
    "plot unknown sample": (["plot", "{store}", "--sample", "nobody", "-o", "{tmp}/x.png"], "nobody"),
    "plot unknown format": (["plot", "{store}", "--sample", "target_0", "-o", "{tmp}/x.nope"], "nope"),
    "info of no store": (["info", "{tmp}/none.zarr"], "none.zarr"),
}


@pytest.mark.parametrize("case", list(ERRORS))
def test_user_errors_print_one_line_and_exit_2(case, inputs, decoded, tmp_path):
    d, _, _ = inputs
    store, _ = decoded
    if case.startswith("plot"):
        need_matplotlib()
    (tmp_path / "garbage.vcf").write_text("this is not a VCF\n")
    (tmp_path / "garbage.trees").write_bytes(b"\x00" * 64)
    whole = (d / "targets.vcf.gz").read_bytes()
    (tmp_path / "cut.vcf.gz").write_bytes(whole[: len(whole) // 2])
    n = len(whole) // 2  # zeros in the middle: htslib prints its own lines, which the one line takes in
    (tmp_path / "zeros.vcf.gz").write_bytes(whole[:n] + bytes(2000) + whole[n + 2000:])
    (tmp_path / "ids.txt").write_text("target_0\nnobody\n")
    damaged = damaged_store(store, tmp_path) if case == "damaged store" else ""
    args, needle = ERRORS[case]
    args = [a.format(d=d, tmp=tmp_path, store=store, damaged=damaged) for a in args]
    line = user_error(vaskel_run(*args, "--quiet"))
    assert needle in line


# ----------------------------------------------------------------------
# the quick start, and a run killed and resumed


def test_quick_start_on_the_demo_files(tmp_path):
    files.main(["--out", str(tmp_path), "--haplotypes", "40", "--targets", "2", "--length-mb", "0.5"])
    ok("decode", "--panel", "panel.vcf.gz", "--targets", "targets.vcf.gz", "--map", "map.txt", "--background",
       "--out", "results.zarr", "--workers", "0", cwd=tmp_path)
    ok("segments", "results.zarr", "-o", "segments.tsv", cwd=tmp_path)
    rows = list(csv.DictReader(io.StringIO((tmp_path / "segments.tsv").read_text()), delimiter="\t"))
    truth = list(csv.DictReader(io.StringIO((tmp_path / "truth.tsv").read_text()), delimiter="\t"))
    assert {(r["sample"], r["haplotype"]) for r in rows} == {(r["sample"], r["haplotype"]) for r in truth}
    assert ok("info", "results.zarr", cwd=tmp_path).stdout.count("4 haplotypes: 4 done") == 1


def done_count(store):
    import zarr

    try:
        return int(np.asarray(zarr.open_group(str(store), mode="r")["done"][:]).sum())
    except Exception:  # not made yet
        return 0


def test_killed_run_resumes_to_the_results_of_an_uninterrupted_one(tmp_path):
    panel, haps = write_inputs(tmp_path / "in", 100, 150, 2.0, seed=11)
    d = tmp_path / "in"
    args = ["decode", "--panel", d / "panel.vcf", "--targets", d / "targets.vcf.gz", "--map", d / "map.txt",
            "--workers", "0", "--quiet", "--out"]
    whole = tmp_path / "whole.zarr"
    ok(*args, whole)
    killed = tmp_path / "killed.zarr"
    proc = subprocess.Popen([sys.executable, "-m", "vaskel", *map(str, args), str(killed)], env=ENV,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 240
        while done_count(killed) < 3 and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        os.kill(proc.pid, signal.SIGKILL)
    finally:
        proc.kill()
        proc.wait(timeout=60)
    at_kill = done_count(killed)
    if at_kill == len(haps):
        pytest.skip("the run finished before it could be killed")
    assert at_kill >= 3
    ok(*args, killed)
    same_results(CohortResult.read(killed), CohortResult.read(whole))
    assert not [p for p in tmp_path.iterdir() if p.name.endswith(".partial")]
