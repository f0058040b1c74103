"""Readers of tree sequences and VCF files, haplotype sets and genetic maps."""
import builtins
import sys
from pathlib import Path

import numpy as np
import pytest

from vaskel.genetic_map import GeneticMap, MapError
from vaskel.haplotypes import HaplotypeSet
from vaskel.readers import read_tree_sequence, read_vcf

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
