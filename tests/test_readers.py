"""Readers of tree sequences and VCF files, haplotype sets and genetic maps."""
import builtins
import sys
from pathlib import Path

import numpy as np
import pytest

from vaskel.genetic_map import GeneticMap, MapError
from vaskel.haplotypes import HaplotypeSet
from vaskel.readers import read_haplotypes, read_tree_sequence, read_vcf, read_vcf_zarr

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

HEADER = """##fileformat=VCFv4.2
##contig=<ID=1,length=1000>
##contig=<ID=2,length=1000>
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\tC
"""


def vcf_file(tmp_path, *records):
    path = tmp_path / "x.vcf"
    path.write_text(HEADER + "".join("\t".join(r.split()) + "\n" for r in records))
    return path


def rec(chrom, pos, alt, *gts):
    return f"{chrom} {pos} . A {alt} . PASS . GT " + " ".join(gts)


def test_vcf_calls_become_named_haplotypes(tmp_path):
    pytest.importorskip("cyvcf2")
    path = vcf_file(tmp_path,
                    rec(1, 10, "T", "0|1", "1|1", "0"),
                    rec(1, 20, "T,G", "2|0", "0/0", "."),
                    rec(1, 35, "T", ".|1", "./.", "1"))
    haps = read_vcf(path)
    assert haps.names == ("A:0", "A:1", "B:0", "B:1", "C:0")
    assert haps.positions.tolist() == [10.0, 20.0, 35.0]
    assert haps.haplotypes.tolist() == [[0, 2, -1], [1, 0, 1], [1, 0, -1], [1, 0, -1], [0, -1, 1]]
    assert haps.contig == "1"
    skipped = read_vcf(path, multiallelic="skip", samples=["C", "A"])
    assert skipped.positions.tolist() == [10.0, 35.0] and skipped.samples == ("A", "A", "C")


VCF_ERRORS = [
    ("unphased heterozygous", [rec(1, 10, "T", "0|1", "0/1", "0")], {},
     "unphased genotype 0/1 of sample B at 1:10 (unphased heterozygous calls at this record: 1)"),
    ("multi-allelic refused", [rec(1, 10, "T,G", "0|1", "0|2", "0")], dict(multiallelic="error"),
     "multi-allelic site at 1:10 (alleles A, T, G): pass multiallelic='skip'"),
    ("unsorted", [rec(1, 20, "T", "0|1", "0|0", "0"), rec(1, 10, "T", "0|1", "0|0", "0")], {},
     "unsorted position at 1:10 after 1:20"),
    ("duplicate", [rec(1, 20, "T", "0|1", "0|0", "0"), rec(1, 20, "G", "0|1", "0|0", "0")], {},
     "duplicate position at 1:20 after 1:20"),
    ("two contigs", [rec(1, 20, "T", "0|1", "0|0", "0"), rec(2, 5, "T", "0|1", "0|0", "0")], {},
     "records on more than one contig (1 and 2, at 2:5): choose one with contig="),
    ("ploidy changes", [rec(1, 20, "T", "0|1", "0|0", "0"), rec(1, 30, "T", "0|1", "0", "0")], {},
     "sample B has 1 allele(s) at position 30 but 2 elsewhere"),
    ("unknown sample", [rec(1, 20, "T", "0|1", "0|0", "0")], dict(samples=["A", "Z"]), "no sample(s) Z"),
    ("no records", [], {}, "has no records"),
]


@pytest.mark.parametrize("what, records, kwargs, message", VCF_ERRORS, ids=[e[0] for e in VCF_ERRORS])
def test_bad_vcf_is_named(tmp_path, what, records, kwargs, message):
    pytest.importorskip("cyvcf2")
    path = vcf_file(tmp_path, *records)
    with pytest.raises((ValueError, KeyError)) as info:
        read_vcf(path, **kwargs)
    assert message in str(info.value)


def test_one_contig_of_several(tmp_path):
    pytest.importorskip("cyvcf2")
    path = vcf_file(tmp_path, rec(1, 20, "T", "0|1", "0|0", "0"), rec(2, 5, "T", "1|1", "0|1", "1"))
    haps = read_vcf(path, contig="2")
    assert haps.contig == "2" and haps.positions.tolist() == [5.0] and haps.haplotypes[:, 0].tolist() == [1, 1, 0, 1, 1]


def test_tree_sequence_and_its_vcf_give_the_same_haplotypes(tmp_path):
    pytest.importorskip("cyvcf2")
    pytest.importorskip("msprime")
    from simulated import simulate

    ts = simulate(12, 0.2, seed=3)
    path = tmp_path / "sim.vcf"
    with open(path, "w") as f:
        ts.write_vcf(f)
    from_ts = read_tree_sequence(ts)
    ts.dump(tmp_path / "sim.trees")
    for other in (read_vcf(path), read_tree_sequence(tmp_path / "sim.trees")):
        assert other.names == from_ts.names
        assert np.array_equal(other.positions, from_ts.positions)
        assert np.array_equal(other.haplotypes, from_ts.haplotypes)
    assert from_ts.names[:3] == ("tsk_0:0", "tsk_0:1", "tsk_1:0") and from_ts.n_sites == ts.num_sites
    g = ts.genotype_matrix()
    assert np.array_equal(from_ts.haplotypes, g.T)


def test_tree_sequence_sites_and_missing_data():
    tskit = pytest.importorskip("tskit")
    tables = tskit.TableCollection(sequence_length=10)
    for _ in range(3):
        tables.nodes.add_row(flags=tskit.NODE_IS_SAMPLE, time=0)
    tables.nodes.add_row(time=1)
    tables.edges.add_row(0, 10, 3, 0)
    tables.edges.add_row(0, 10, 3, 1)  # node 2 is isolated: missing
    tables.sites.add_row(2, "A")
    tables.sites.add_row(5, "A")
    tables.mutations.add_row(0, node=0, derived_state="C")
    tables.mutations.add_row(1, node=0, derived_state="C")
    tables.mutations.add_row(1, node=1, derived_state="G")
    tables.sort()
    ts = tables.tree_sequence()
    haps = read_tree_sequence(ts)
    assert haps.names == ("tsk_0:0", "tsk_1:0", "tsk_2:0")
    assert haps.haplotypes.tolist() == [[1, 1], [0, 2], [-1, -1]]
    assert read_tree_sequence(ts, multiallelic="skip").positions.tolist() == [2.0]
    with pytest.raises(ValueError, match=r"multi-allelic site at position 5 \(site 1\) \(alleles A, C, G\)"):
        read_tree_sequence(ts, multiallelic="error")
    with pytest.raises(ValueError, match="2 individual names for 3 individuals"):
        read_tree_sequence(ts, individual_names=["a", "b"])


def test_missing_optional_package_says_how_to_install(monkeypatch):
    real_import = builtins.__import__

    def no_cyvcf2(name, *args, **kwargs):
        if name == "cyvcf2":
            raise ImportError("No module named 'cyvcf2'")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_cyvcf2)
    with pytest.raises(ImportError, match=r"pip install \"vaskel\[vcf\]\""):
        read_vcf("x.vcf")


def test_split_and_select():
    haps = HaplotypeSet(np.arange(12, dtype=np.int8).reshape(4, 3), [1.0, 2.0, 3.0],
                        ("a:0", "a:1", "b:0", "c:0"))
    panel, query = haps.split("a:1")
    assert panel.names == ("b:0", "c:0") and query.tolist() == [3, 4, 5]
    panel, queries = haps.split(["a:1", "c:0"], keep_sample=True)
    assert panel.names == ("a:0", "b:0") and queries.shape == (2, 3)
    with pytest.raises(KeyError, match="'a' is a sample: name one of its haplotypes, e.g. 'a:0'"):
        haps.index("a")
    with pytest.raises(ValueError, match="strictly increasing"):
        HaplotypeSet(haps.haplotypes, [1.0, 3.0, 2.0], haps.names)
    assert not haps.haplotype("b:0").flags.writeable


def test_map_files(tmp_path):
    hapmap = tmp_path / "hapmap.txt"
    hapmap.write_text("Chromosome Position(bp) Rate(cM/Mb) Map(cM)\n"
                      "chr1 100 1.0 0.0\nchr1 1100 2.0 0.001\nchr1 2100 0 0.003\n")
    plink = tmp_path / "x.map"
    plink.write_text("1 rs1 0.0 100\n1 rs2 0.001 1100\n1 rs3 0.003 2100\n2 rs4 0.5 50\n")
    m = GeneticMap.read(hapmap)
    assert m.cm_at([100, 600, 2100]).tolist() == pytest.approx([0.0, 0.0005, 0.003])
    assert np.array_equal(GeneticMap.read(plink, contig="1").cm_at([600, 1600]), m.cm_at([600, 1600]))
    assert GeneticMap.constant(2.0).cm_at([1e6, 2.5e6]).tolist() == [2.0, 5.0]
    with pytest.raises(MapError, match=r"covers chromosomes 1, 2: say which one \(contig=...\)"):
        GeneticMap.read(plink)
    with pytest.raises(MapError, match="has no points on chromosome 'X'"):
        GeneticMap.read(plink, contig="X")
    with pytest.raises(MapError, match="covers 100-2,100 bp; site 1 at 3,000 bp lies outside it"):
        m.cm_at([500, 3000])
    bad = tmp_path / "bad.txt"
    bad.write_text("Chromosome Position(bp) Rate(cM/Mb) Map(cM)\nchr1 100 1.0\n")
    with pytest.raises(MapError, match="bad.txt line 2: 3 fields where the header on line 1 has 4"):
        GeneticMap.read(bad)


def test_alleles_are_kept_and_checked(tmp_path):
    pytest.importorskip("cyvcf2")
    path = vcf_file(tmp_path, rec(1, 10, "T", "0|1", "1|1", "0"), rec(1, 20, "T,G", "2|0", "0/0", "."))
    haps = read_vcf(path)
    assert list(haps.alleles) == [("A", "T"), ("A", "T", "G")]
    assert list(haps.at_sites([1]).alleles) == [("A", "T", "G")]
    assert list(haps.select(["B:0"]).alleles) == list(haps.alleles)
    with pytest.raises(ValueError, match=r"allele code 2 at site 1 \(position 20\), which has 2 allele\(s\) \(A, T\)"):
        HaplotypeSet(haps.haplotypes, haps.positions, haps.names, alleles=[("A", "T"), ("A", "T")])


# Reading through cyvcf2: malformed files, regions, VCF-Zarr and the dispatching reader.

HEADER_DP = HEADER.replace('##FORMAT=<ID=GT', '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">\n'
                           '##FORMAT=<ID=GT')
COLUMNS = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT"
GOOD = "1\t10\t.\tA\tT\t.\tPASS\t.\tGT\t0|1\t1|1\t0"

# (what, the file's text, words the message must hold besides the file's name)
MALFORMED_VCFS = [
    ("FORMAT without GT", HEADER_DP + "1\t10\t.\tA\tT\t.\tPASS\t.\tDP\t3\t4\t5\n", ["record 1:10 has no GT calls"]),
    ("record cut short", HEADER_DP + GOOD + "\n1\t20\t.\tA\tT\t.\tPASS\t.\tGT\t0|1\n",
     ["record 2 (line 8), after 1:10"]),
    ("record cut before FORMAT", HEADER_DP + GOOD + "\n1\t20\t.\tA\tT\n", ["record 2 (line 8), after 1:10"]),
    ("genotype not a number", HEADER_DP + "1\t10\t.\tA\tT\t.\tPASS\t.\tGT\ta|1\t1|1\t0\n", ["record 1 (line 7)"]),
    ("wrong separator", HEADER_DP + GOOD + "\n1\t20\t.\tA\tT\t.\tPASS\t.\tGT\t0#1\t1|1\t0\n",
     ["record 2 (line 8), after 1:10"]),
    ("position not a number", HEADER_DP + "1\tx10\t.\tA\tT\t.\tPASS\t.\tGT\t0|1\t1|1\t0\n", ["record 1 (line 7)"]),
    ("duplicate sample names", HEADER_DP.replace("\tC\n", "\tA\n") + GOOD + "\n", ["cannot read", "as VCF or BCF"]),
    ("FORMAT with no sample columns", HEADER_DP + "1\t10\t.\tA\tT\t.\tPASS\t.\tGT\n", ["record 1:10 has no GT calls"]),
    ("header line without samples", HEADER_DP.replace("\tA\tB\tC", "") + "1\t10\t.\tA\tT\t.\tPASS\t.\tGT\n",
     ["cannot read", "as VCF or BCF"]),
    ("no header", GOOD + "\n", ["cannot read", "as VCF or BCF"]),
    ("not a VCF", "\x00\x01binary\x02" * 10, ["cannot read", "as VCF or BCF"]),
]


@pytest.mark.parametrize("what, text, words", MALFORMED_VCFS, ids=[c[0] for c in MALFORMED_VCFS])
def test_malformed_vcf_is_a_value_error_naming_file_and_record(tmp_path, what, text, words):
    pytest.importorskip("cyvcf2")
    path = tmp_path / "bad.vcf"
    path.write_text(text)
    with pytest.raises(ValueError) as info:
        read_vcf(path)
    message = str(info.value)
    assert str(path) in message
    for word in words:
        assert word in message


def test_allele_index_beyond_the_alts_names_record_and_sample(tmp_path):
    pytest.importorskip("cyvcf2")
    path = vcf_file(tmp_path, rec(1, 10, "T", "0|1", "1|1", "0"), rec(1, 20, "T", "0|0", "0|2", "1"))
    with pytest.raises(ValueError, match=r"genotype 0\|2 of sample B at 1:20 names allele 2, but the record "
                                         r"has 2 allele\(s\)"):
        read_vcf(path)
    big = vcf_file(tmp_path, rec(1, 10, "T", "0|1", "300|1", "0"))  # beyond what int8 holds too
    with pytest.raises(ValueError, match=r"genotype 300\|1 of sample B at 1:10 names allele 300"):
        read_vcf(big)


def test_missing_file_is_named(tmp_path):
    pytest.importorskip("cyvcf2")
    for reader in (read_vcf, read_haplotypes, read_vcf_zarr):
        with pytest.raises(FileNotFoundError, match="nothere"):
            reader(tmp_path / "nothere.vcf.gz")


def test_calls_of_mixed_ploidy_and_missing_genotypes(tmp_path):
    """A haploid sample beside diploid ones, '.' for a whole diploid call, a block wider than the one before."""
    pytest.importorskip("cyvcf2")
    path = vcf_file(tmp_path, rec(1, 5, "T", ".", "1", "."), rec(1, 10, "T", "0|1", ".", "./."),
                    rec(1, 20, "T", "./.", "0", "1|0"), rec(1, 30, "T", "1|.", ".", "0/0"))
    haps = read_vcf(path)
    assert haps.names == ("A:0", "A:1", "B:0", "C:0", "C:1")
    assert haps.haplotypes.tolist() == [[-1, 0, -1, 1], [-1, 1, -1, -1], [1, -1, 0, -1], [-1, -1, 1, 0],
                                        [-1, -1, 0, 0]]


def _bgzipped(tmp_path, plain, mode, suffix):
    """The records of a plain VCF written again by the VCF library, bgzipped ("wz") or as BCF ("wb")."""
    cyvcf2 = pytest.importorskip("cyvcf2")
    out = tmp_path / (plain.stem + suffix)
    src = cyvcf2.VCF(str(plain))
    w = cyvcf2.Writer(str(out), src, mode=mode)
    for r in src:
        w.write_record(r)
    w.close()
    src.close()
    return out


def _index(path, csi):
    """A .tbi or .csi index made by the htslib inside cyvcf2 (what `bcftools index` calls)."""
    import ctypes

    cyvcf2 = pytest.importorskip("cyvcf2")
    lib = ctypes.CDLL(cyvcf2.cyvcf2.__file__)
    build = getattr(lib, "bcf_index_build3", None)
    if build is None:
        pytest.skip("this cyvcf2's htslib does not export bcf_index_build3")
    build.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
    assert build(str(path).encode(), None, 14 if csi else 0, 0) == 0
    return path.parent / (path.name + (".csi" if csi else ".tbi"))


def _same(a, b):
    assert a.names == b.names and a.contig == b.contig
    assert np.array_equal(a.positions, b.positions) and np.array_equal(a.haplotypes, b.haplotypes)
    assert list(a.alleles) == list(b.alleles)


REGION_RECORDS = [rec(1, 10, "T", "0|1", "1|1", "0"), rec(1, 20, "T,G", "2|0", "0|0", "."),
                  rec(1, 35, "T", ".|1", "1|0", "1"), rec(2, 5, "T", "1|1", "0|1", "1"),
                  rec(2, 8, "C", "0|0", "0|1", "0")]


@pytest.mark.parametrize("mode, suffix, csi", [("wz", ".vcf.gz", False), ("wz", ".vcf.gz", True),
                                               ("wb", ".bcf", True)], ids=["vcf.gz+tbi", "vcf.gz+csi", "bcf+csi"])
def test_region_through_the_index(tmp_path, mode, suffix, csi):
    plain = vcf_file(tmp_path, *REGION_RECORDS)
    path = _bgzipped(tmp_path, plain, mode, suffix)
    with pytest.raises(ValueError, match=r"needs (its|an) index .*bcftools index"):
        read_vcf(path, region="1:1-20")
    _index(path, csi)
    for region, contig, keep in [("1:15-35", "1", [20, 35]), ("1:20-", "1", [20, 35]), ("2", "2", [5, 8]),
                                 ("1:35", "1", [35]), ("1:1,000-2,000", None, [])]:
        if not keep:
            with pytest.raises(ValueError, match="has no records in region 1:1000-2000"):
                read_vcf(path, region=region)
            continue
        whole = read_vcf(plain, contig=contig)
        _same(read_vcf(path, region=region), whole.at_sites(np.isin(whole.positions, keep)))
    assert read_vcf(path, region="1:15-35", samples=["B"]).names == ("B:0", "B:1")
    with pytest.raises(ValueError, match="contig='2' and region='1:1-20' name different contigs"):
        read_vcf(path, contig="2", region="1:1-20")


def test_region_of_a_plain_vcf_says_to_compress_and_index(tmp_path):
    pytest.importorskip("cyvcf2")
    path = vcf_file(tmp_path, *REGION_RECORDS)
    with pytest.raises(ValueError, match=r"a plain VCF cannot have one: compress and index it \(`bgzip"):
        read_vcf(path, region="1:1-20")


@pytest.mark.parametrize("region, parsed", [
    ("chr20", ("chr20", 1, None)), ("chr20:1000-", ("chr20", 1000, None)), ("chr20:1-5,000,000", ("chr20", 1, 5000000)),
    ("chr20:1000", ("chr20", 1000, 1000)), ("{HLA-A*01:01}:5-9", ("HLA-A*01:01", 5, 9)), ("chr20:-50", ("chr20", 1, 50)),
    ("chr20:20-10", "ends before it starts"), ("chr20:x-10", "expected CONTIG"), ("", "must be a string"),
    (":5-9", "names no contig")])
def test_region_strings(region, parsed):
    from vaskel.calls import parse_region

    if isinstance(parsed, tuple):
        assert tuple(parse_region(region)) == parsed
    else:
        with pytest.raises(ValueError, match=parsed):
            parse_region(region)


# A small VCF with what a converter has to keep: a haploid sample, a multi-allelic site, missing calls,
# unphased homozygous calls, a site without ALT, two contigs.
ZARR_RECORDS = [rec(1, 10, "T", "0|1", "1|1", "0"), rec(1, 20, "T,G", "2|0", "0/0", "."),
                rec(1, 35, "T", ".|1", "./.", "1"), rec(1, 40, ".", "0|0", "0|0", "0"),
                rec(1, 52, "C", "1|0", "0|1", "1"), rec(2, 7, "G", "0|1", "1|0", "1")]


def _to_zarr(vcf, out, zarr_format=None, chunk=None):
    """The VCF converted by bio2zarr's Python API, its variants in chunks of `chunk`."""
    vcf_api = pytest.importorskip("bio2zarr.vcf")
    kwargs = dict(worker_processes=0, variants_chunk_size=chunk)
    if zarr_format is not None:
        kwargs["zarr_format"] = zarr_format
    try:
        vcf_api.convert([str(vcf)], str(out), **kwargs)
    except TypeError as exc:  # an older bio2zarr without the option
        pytest.skip(f"this bio2zarr cannot write the store asked for: {exc}")
    return out


@pytest.mark.parametrize("zarr_format", [2, 3])
def test_vcf_zarr_gives_what_the_vcf_gives(tmp_path, zarr_format):
    pytest.importorskip("cyvcf2")
    vcf = vcf_file(tmp_path, *ZARR_RECORDS)
    indexed = _bgzipped(tmp_path, vcf, "wz", ".vcf.gz")  # bio2zarr reads several contigs through the index
    _index(indexed, csi=False)
    store = _to_zarr(indexed, tmp_path / "x.vcz", zarr_format, chunk=2)
    for kwargs in [dict(region="1"), dict(region="1:15-40", samples=["C", "A"]),
                   dict(region="1", multiallelic="skip"), dict(region="2:1-"), dict(region="1:36-52")]:
        _same(read_vcf_zarr(store, **kwargs), read_vcf(indexed, **kwargs))
    assert read_vcf_zarr(store, region="1").names == ("A:0", "A:1", "B:0", "B:1", "C:0")
    with pytest.raises(ValueError, match=r"records on more than one contig \(1 and 2, at 2:7\)"):
        read_vcf_zarr(store)
    with pytest.raises(ValueError, match=r"multi-allelic site at 1:20 \(alleles A, T, G\)"):
        read_vcf_zarr(store, region="1", multiallelic="error")
    with pytest.raises(KeyError, match="no sample"):
        read_vcf_zarr(store, samples=["Z"])
    with pytest.raises(ValueError, match="has no contig 'chr9'"):
        read_vcf_zarr(store, region="chr9")


BAD_FOR_ZARR = [
    ("unphased heterozygous", [rec(1, 10, "T", "0|1", "0/1", "0")], "unphased genotype 0/1 of sample B at 1:10"),
    ("allele index", [rec(1, 10, "T", "0|1", "0|0", "0"), rec(1, 20, "T", "0|2", "0|0", "0")],
     r"genotype 0\|2 of sample A at 1:20 names allele 2"),
    ("ploidy changes", [rec(1, 20, "T", "0|1", "0|0", "0"), rec(1, 30, "T", "0|1", "0", "0")],
     r"sample B has 1 allele\(s\) at position 30 but 2 elsewhere"),
    ("unsorted", [rec(1, 20, "T", "0|1", "0|0", "0"), rec(1, 10, "T", "0|1", "0|0", "0")],
     "unsorted position at 1:10 after 1:20"),
]


@pytest.mark.parametrize("what, records, message", BAD_FOR_ZARR, ids=[c[0] for c in BAD_FOR_ZARR])
def test_vcf_zarr_refuses_what_the_vcf_reader_refuses(tmp_path, what, records, message):
    pytest.importorskip("cyvcf2")
    vcf = vcf_file(tmp_path, *records)
    store = _to_zarr(vcf, tmp_path / "x.vcz")
    for reader, path in ((read_vcf, vcf), (read_vcf_zarr, store)):
        with pytest.raises(ValueError, match=message) as info:
            reader(path)
        assert str(path) in str(info.value)


def test_vcf_zarr_of_a_simulated_panel_equals_the_tree_sequence(tmp_path):
    pytest.importorskip("cyvcf2")
    pytest.importorskip("msprime")
    from simulated import simulate

    ts = simulate(20, 0.3, seed=5)
    vcf = tmp_path / "sim.vcf"
    with open(vcf, "w") as f:
        ts.write_vcf(f)
    store = _to_zarr(vcf, tmp_path / "sim.vcz", chunk=64)
    _same(read_vcf_zarr(store), read_tree_sequence(ts))
    ts.dump(tmp_path / "sim.trees")
    for path in (vcf, store, tmp_path / "sim.trees"):
        _same(read_haplotypes(path), read_tree_sequence(ts))
    part = read_haplotypes(tmp_path / "sim.trees", region="1:50000-150000", samples=["tsk_3", "tsk_1"])
    assert part.names == ("tsk_1:0", "tsk_1:1", "tsk_3:0", "tsk_3:1")
    _same(read_haplotypes(vcf, region=None, samples=["tsk_3", "tsk_1"]).at_sites(
        (part.positions.min() <= read_vcf(vcf).positions) & (read_vcf(vcf).positions <= 150000)), part)


def test_read_haplotypes_picks_the_reader(tmp_path):
    pytest.importorskip("cyvcf2")
    plain = vcf_file(tmp_path, *REGION_RECORDS[:3])
    want = read_vcf(plain)
    gz = _bgzipped(tmp_path, plain, "wz", ".vcf.gz")
    bcf = _bgzipped(tmp_path, plain, "wb", ".bcf")
    odd = tmp_path / "panel.txt"
    odd.write_bytes(gz.read_bytes())  # told by its first bytes
    for path in (plain, gz, bcf, odd):
        _same(read_haplotypes(path), want)
    assert read_haplotypes(gz, samples=["C"], multiallelic="skip").positions.tolist() == [10.0, 35.0]
    (tmp_path / "empty.vcz").mkdir()
    with pytest.raises(ValueError, match="a directory but not a VCF-Zarr store"):
        read_haplotypes(tmp_path / "empty.vcz")
    unknown = tmp_path / "notes.txt"
    unknown.write_text("hello\n")
    with pytest.raises(ValueError, match="cannot tell what .*notes.txt holds"):
        read_haplotypes(unknown)


def test_read_haplotypes_aligns_to_a_panel(tmp_path, caplog):
    align = pytest.importorskip("vaskel.align")
    pytest.importorskip("cyvcf2")
    panel = read_vcf(vcf_file(tmp_path, *REGION_RECORDS[:3]))
    target_path = tmp_path / "target.vcf"
    target_path.write_text(HEADER + "".join("\t".join(r.split()) + "\n" for r in
                                            [rec(1, 10, "T", "1|1", "0|0", "1"), rec(1, 35, "T", "0|0", "1|1", "0")]))
    target = read_vcf(target_path)
    with caplog.at_level("INFO", logger="vaskel"):
        got = read_haplotypes(target_path, align_to=panel)
    expected = align.align_to_panel(target, panel, on_mismatch="error").haplotypes
    _same(got, expected)
    assert any(str(target_path) in r.getMessage() for r in caplog.records if r.name == "vaskel")


def test_damaged_vcf_zarr_is_named(tmp_path):
    zarr = pytest.importorskip("zarr")
    pytest.importorskip("cyvcf2")
    vcf = vcf_file(tmp_path, rec(1, 10, "T", "0|1", "1|1", "0"), rec(1, 20, "T", "0|0", "0|1", "1"))
    store = _to_zarr(vcf, tmp_path / "x.vcz")
    root = zarr.open_group(str(store), mode="r+")
    root["call_genotype"][1, 1, 0] = -5
    with pytest.raises(ValueError, match=r"x.vcz: allele code -5 of sample B at 1:20"):
        read_vcf_zarr(store)
    root["call_genotype"][1, 1, 0] = 4
    with pytest.raises(ValueError, match=r"x.vcz: genotype 4\|1 of sample B at 1:20 names allele 4"):
        read_vcf_zarr(store)
    del root["variant_position"]
    with pytest.raises(ValueError, match="is not a VCF-Zarr store: it has no variant_position"):
        read_vcf_zarr(store)


@pytest.mark.parametrize("mode, suffix", [("wz", ".vcf.gz"), ("wb", ".bcf")])
def test_bgzf_file_cut_off_is_an_error(tmp_path, mode, suffix):
    plain = vcf_file(tmp_path, *REGION_RECORDS[:3])
    path = _bgzipped(tmp_path, plain, mode, suffix)
    data = path.read_bytes()
    path.write_bytes(data[:-28])  # without its end-of-file block: reads as a valid, shorter file
    with pytest.raises(ValueError, match="does not end with the BGZF end-of-file block: the file is cut off"):
        read_vcf(path)
    path.write_bytes(data[:len(data) // 2])
    with pytest.raises(ValueError, match=str(path.name)):
        read_vcf(path)
