"""Targets put on a panel's sites and allele coding (vaskel.align), and alleles compared wherever
queries meet a panel (CopyingModel, decode_cohort)."""
import logging
import re
import warnings

import numpy as np
import pytest

from vaskel.align import AlleleMismatch, SmallOverlapWarning, align_to_panel
from vaskel.cohort import decode_cohort
from vaskel.copying import CopyingModel
from vaskel.genetic_map import same_contig
from vaskel.haplotypes import MISSING, HaplotypeSet

FIELDS = ("path", "score", "tot_ll", "post0", "best", "best_post")


def hset(haps, positions, alleles=None, contig="20", prefix="t"):
    haps = np.array(haps, dtype=np.int8)
    names = [f"{prefix}{j // 2}:{j % 2}" for j in range(haps.shape[0])]
    return HaplotypeSet(haps, np.array(positions, dtype=float), names, contig, alleles)


def swap_alleles(hs, sites):
    """The same haplotypes written with REF and ALT exchanged at the given two-allele sites."""
    haps = hs.haplotypes.copy()
    alleles = hs.alleles.copy()
    for j in sites:
        col = haps[:, j]
        haps[:, j] = np.where(col >= 0, 1 - col, col)
        alleles[j] = alleles[j][::-1]
    return HaplotypeSet(haps, hs.positions, hs.names, hs.contig, alleles)


def same(a, b):
    return {f: np.array_equal(getattr(a, f), getattr(b, f)) for f in FIELDS}


@pytest.fixture(scope="module")
def simulated():
    """A panel of 50 haplotypes and 10 target haplotypes of other samples, at two-allele sites."""
    msprime = pytest.importorskip("msprime")
    from vaskel.readers import read_tree_sequence

    ts = msprime.sim_ancestry(samples=30, sequence_length=2e5, recombination_rate=1e-8, population_size=10_000,
                              random_seed=7)
    ts = msprime.sim_mutations(ts, rate=2e-8, random_seed=7)
    haps = read_tree_sequence(ts, contig="chr20")
    haps = haps.at_sites(np.array([len(a) == 2 for a in haps.alleles]))
    names = haps.names
    return haps.select(names[:50]), haps.select(names[50:])


# ----------------------------------------------------------------------
# REF and ALT swapped between panel and targets


def test_swapped_alleles_give_the_results_of_the_panel_coding(simulated, caplog):
    panel, targets = simulated
    model = CopyingModel(panel, genetic_map=1.0, ne=10_000)
    half = np.arange(0, targets.n_sites, 2)
    swapped = swap_alleles(targets, half)
    reference = decode_cohort(model, targets, workers=0, progress=False)
    with caplog.at_level(logging.INFO, logger="vaskel"):
        r = decode_cohort(model, swapped, workers=0, progress=False)
    assert all(same(r, reference).values()), same(r, reference)
    assert f"{half.size:,} sites with REF and ALT swapped" in caplog.text
    # The codes taken as they are: what went wrong before alleles were compared.
    raw = decode_cohort(model, swapped.haplotypes, workers=0, progress=False)
    assert np.all(raw.tot_ll < reference.tot_ll - 100)

    aligned = align_to_panel(swapped, panel)
    assert np.array_equal(aligned.haplotypes.haplotypes, targets.haplotypes)
    assert aligned.haplotypes.alleles.tolist() == panel.alleles.tolist()
    rep = aligned.report
    assert (rep.shared, rep.swapped, rep.recoded, rep.missing, rep.dropped, rep.mismatched) == \
        (targets.n_sites, half.size, 0, 0, 0, 0)
    assert rep.first_swapped == tuple(panel.positions[half[:5]])


def test_an_allele_the_panel_lacks_is_an_error_or_dropped(simulated):
    panel, targets = simulated
    model = CopyingModel(panel, genetic_map=1.0, ne=10_000)
    j = int(np.flatnonzero(targets.haplotypes.max(axis=0) == 1)[3])  # a site where some target carries ALT
    ref, alt = panel.alleles[j]
    other = next(b for b in "ACGT" if b not in (ref, alt))
    alleles = targets.alleles.copy()
    alleles[j] = (ref, other)
    changed = HaplotypeSet(targets.haplotypes, targets.positions, targets.names, targets.contig, alleles)
    where = f"chr20:{panel.positions[j]:.0f}"
    message = f"the queries carry allele {other!r} at {where}, which the panel does not have there " \
              f"(alleles: queries {ref},{other}; panel {ref},{alt}); 1 site like this (at {where})"
    for call in (lambda **kw: decode_cohort(model, changed, workers=0, progress=False, **kw),
                 lambda **kw: model.check_queries(changed, **kw)):
        with pytest.raises(AlleleMismatch, match=re.escape(message)):
            call()
    with pytest.raises(AlleleMismatch, match=re.escape(f"the target carries allele {other!r} at {where}")):
        align_to_panel(changed, panel)

    dropped = targets.haplotypes.copy()
    dropped[:, j] = MISSING
    reference = decode_cohort(model, dropped, workers=0, progress=False)
    r = decode_cohort(model, changed, on_mismatch="drop", workers=0, progress=False)
    assert all(same(r, reference).values())
    aligned = align_to_panel(changed, panel, on_mismatch="drop")
    assert np.array_equal(aligned.haplotypes.haplotypes, dropped)
    assert aligned.report.mismatched == 1 and aligned.report.first_mismatched == (panel.positions[j],)
    # Listed but carried by no target haplotype: the site keeps its calls.
    alleles[j] = (ref, alt, other)
    listed = HaplotypeSet(targets.haplotypes, targets.positions, targets.names, targets.contig, alleles)
    assert np.array_equal(model.check_queries(listed).haplotypes.haplotypes, targets.haplotypes)


def test_vcf_files_with_swapped_alleles_and_other_sites(simulated, tmp_path):
    pytest.importorskip("cyvcf2")
    from vaskel.readers import read_vcf

    panel, targets = simulated
    m = targets.n_sites
    keep = np.ones(m, dtype=bool)
    keep[5:25] = False  # panel sites the targets lack
    swapped = swap_alleles(targets, np.arange(1, m, 2))
    write_vcf(tmp_path / "panel.vcf", panel)
    write_vcf(tmp_path / "targets.vcf", swapped, keep=keep, extra=[(panel.positions[3] + 1, "A", "T")])
    p, t = read_vcf(tmp_path / "panel.vcf"), read_vcf(tmp_path / "targets.vcf")
    aligned, report = align_to_panel(t, p)
    expected = targets.haplotypes.copy()
    expected[:, ~keep] = MISSING
    assert np.array_equal(aligned.haplotypes, expected) and aligned.names == targets.names
    assert (report.missing, report.dropped, report.shared) == (20, 1, m - 20)
    assert report.first_missing == tuple(panel.positions[5:10]) and report.first_dropped == (panel.positions[3] + 1,)
    assert report.swapped == np.count_nonzero(keep[1::2])
    model = CopyingModel(p, genetic_map=1.0, ne=10_000)
    r = decode_cohort(model, aligned, workers=0, progress=False)
    assert all(same(r, decode_cohort(model, expected, workers=0, progress=False)).values())


def write_vcf(path, hs, keep=None, extra=()):
    """A phased diploid VCF of a HaplotypeSet (at the sites in `keep`), with extra records of no calls."""
    samples = hs.samples[::2]
    lines = ["##fileformat=VCFv4.2", f"##contig=<ID={hs.contig}>",
             '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
             "\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT", *samples])]
    records = []
    for j in range(hs.n_sites):
        if keep is not None and not keep[j]:
            continue
        gts = [f"{hs.haplotypes[2 * s, j]}|{hs.haplotypes[2 * s + 1, j]}" for s in range(len(samples))]
        records.append((hs.positions[j], hs.alleles[j][0], ",".join(hs.alleles[j][1:]), gts))
    for pos, ref, alt in extra:
        records.append((pos, ref, alt, ["0|0"] * len(samples)))
    for pos, ref, alt, gts in sorted(records):
        lines.append("\t".join([hs.contig, f"{pos:.0f}", ".", ref, alt, ".", "PASS", ".", "GT", *gts]))
    path.write_text("\n".join(lines) + "\n")


# ----------------------------------------------------------------------
# Alignment of small hand-made sets


PANEL = hset([[0, 1, 0, 2, 1], [1, 0, 1, 0, 0]], [10, 20, 30, 40, 50],
             [("A", "C"), ("G", "T"), ("A", "C"), ("A", "C", "G"), ("T", "TA")], contig="chr20", prefix="p")


def test_alignment_places_recodes_and_counts():
    target = hset([[1, 0, 0, 2, 0, 1], [0, 1, 1, 1, -1, 0]], [5, 10, 20, 40, 50, 60],
                  [("A", "T"), ("C", "A"), ("t", "g"), ("A", "G", "C"), ("T", "TA"), ("G", "C")])
    aligned, report = align_to_panel(target, PANEL)
    # site 10: C/A is the panel's A/C swapped; 20: lower case is the same base; 40: ALTs in another order
    assert aligned.haplotypes.tolist() == [[1, 1, MISSING, 1, 0], [0, 0, MISSING, 2, MISSING]]
    assert aligned.positions.tolist() == [10, 20, 30, 40, 50] and aligned.contig == "chr20"
    assert aligned.names == target.names and aligned.alleles.tolist() == PANEL.alleles.tolist()
    assert (report.panel_sites, report.target_sites, report.shared, report.missing, report.dropped) == (5, 6, 4, 1, 2)
    assert (report.swapped, report.recoded, report.mismatched) == (2, 1, 0)
    assert (report.first_missing, report.first_dropped, report.first_swapped, report.first_recoded) == \
        ((30.0,), (5.0, 60.0), (10.0, 20.0), (40.0,))
    assert str(report).splitlines() == [
        "4 of the target's 6 sites are on the panel (5 sites on contig chr20)",
        "  2 target sites not on the panel, left out (at chr20:5, chr20:60)",
        "  1 panel site not in the target, missing in the result (at chr20:30)",
        "  2 sites with REF and ALT swapped, recoded to the panel's (at chr20:10, chr20:20)",
        "  1 site with the alleles in another order, recoded to the panel's (at chr20:40)",
    ]
    assert target.haplotypes[0, 1] == 0  # the target is not changed


@pytest.mark.parametrize("target_alleles, calls, expected, counts", [
    # (target alleles at the panel's A/C/G site, target calls, calls in the panel's coding, (swapped, recoded))
    (("A", "C", "G"), [0, 1, 2, -1], [0, 1, 2, -1], (0, 0)),
    (("G", "C", "A"), [0, 1, 2, -1], [2, 1, 0, -1], (0, 1)),
    (("C", "A"), [0, 1, 1, 0], [1, 0, 0, 1], (1, 0)),
    (("G", "A"), [0, 1, 1, 0], [2, 0, 0, 2], (0, 1)),
    (("A", "G"), [0, 1, 0, 0], [0, 2, 0, 0], (0, 1)),
    (("C",), [0, 0, -1, 0], [1, 1, -1, 1], (0, 1)),
    (("A", "T"), [0, 0, 0, -1], [0, 0, 0, -1], (0, 0)),  # T listed, carried by none
])
def test_multiallelic_permutations_and_subsets(target_alleles, calls, expected, counts):
    panel = hset([[0, 1, 2]], [100, 200, 300], [("A", "C", "G")] * 3)
    target = hset(np.array(calls)[:, None], [200], [target_alleles])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", SmallOverlapWarning)
        aligned, report = align_to_panel(target, panel)
    assert aligned.haplotypes[:, 1].tolist() == expected
    assert np.all(aligned.haplotypes[:, [0, 2]] == MISSING)
    assert (report.swapped, report.recoded) == counts


def test_mismatch_without_target_alleles_is_a_code_beyond_the_panels():
    target = hset([[0, 1, 1, 2, 0], [0, 3, 1, 0, 1]], [10, 20, 30, 40, 50])  # no alleles
    with pytest.raises(AlleleMismatch, match=re.escape(
            "the target carries allele code 3 at chr20:20, where the panel has 2 alleles (G,T): codes are 0 .. 1 "
            "there; 1 site like this (at chr20:20): pass on_mismatch='drop'")):
        align_to_panel(target, PANEL)
    aligned, report = align_to_panel(target, PANEL, on_mismatch="drop")
    assert aligned.haplotypes.tolist() == [[0, -1, 1, 2, 0], [0, -1, 1, 0, 1]] and report.mismatched == 1
    # A panel without alleles: codes as they are, no alleles in the result.
    bare_panel = hset(PANEL.haplotypes, PANEL.positions)
    aligned, report = align_to_panel(target, bare_panel)
    assert np.array_equal(aligned.haplotypes, target.haplotypes) and aligned.alleles is None
    assert report.mismatched == report.swapped == 0


def test_many_mismatches_are_counted_and_the_first_named():
    panel = hset(np.zeros((2, 8)), np.arange(1, 9) * 10, [("A", "C")] * 8)
    target = hset(np.ones((2, 8)), np.arange(1, 9) * 10, [("A", "G")] * 8)
    with pytest.raises(AlleleMismatch, match=re.escape(
            "8 sites like this (first at 20:10, 20:20, 20:30, 20:40, 20:50, ...)")):
        align_to_panel(target, panel)
    report = align_to_panel(target, panel, on_mismatch="drop").report
    assert report.mismatched == 8 and len(report.first_mismatched) == 5
    assert "8 sites with an allele the panel lacks there, set to missing (first at 20:10" in str(report)


# ----------------------------------------------------------------------
# Contigs and overlap


@pytest.mark.parametrize("a, b, same_one", [
    ("chr20", "20", True), ("20", "chr20", True), ("CHR20", "20", True), ("chrX", "X", True),
    ("20", "21", False), ("chr20", "chr2", False), ("1", "chr20", False),
])
def test_contigs_compared_without_chr(a, b, same_one):
    assert same_contig(a, b) == same_one
    target = hset(PANEL.haplotypes, PANEL.positions, PANEL.alleles, contig=a)
    panel = hset(PANEL.haplotypes, PANEL.positions, PANEL.alleles, contig=b)
    if same_one:
        aligned = align_to_panel(target, panel).haplotypes
        assert aligned.contig == b and np.array_equal(aligned.haplotypes, PANEL.haplotypes)
    else:
        hint = " (a HaplotypeSet made from arrays is on contig '1'" if "1" in (a, b) else ""
        with pytest.raises(ValueError, match=re.escape(f"the target is on contig {a!r} and the panel on contig {b!r}")
                           + ".*" + re.escape(hint)):
            align_to_panel(target, panel)


@pytest.mark.parametrize("positions, contig, hint", [
    ([1000, 2000], "chr20", "they cover different stretches: another region, contig or reference build?"),
    ([11, 21, 31, 41, 51], "chr20", "most target positions -1 are panel positions: one of the two is 0-based?"),
    ([15, 25], "chr20", "another reference build (GRCh37 and GRCh38)?"),
    ([15, 25], "20", "the contigs are named differently ('20' and 'chr20') and taken for the same contig"),
])
def test_no_shared_site_is_an_error_that_says_why(positions, contig, hint):
    target = hset(np.zeros((2, len(positions))), positions, [("A", "C")] * len(positions), contig=contig)
    with pytest.raises(ValueError, match=re.escape("no site of the target is a site of the panel: the target has ")
                       + ".*" + re.escape(hint)):
        align_to_panel(target, PANEL)
    with pytest.raises(ValueError, match="the target has no sites"):
        align_to_panel(target.at_sites(np.zeros(len(positions), dtype=bool)), PANEL)


def test_small_overlap_warns():
    panel = hset(np.zeros((2, 3000)), np.arange(1, 3001) * 10, [("A", "C")] * 3000)
    cases = [
        (np.arange(1, 21) * 10, None),  # 20 sites, all on the panel, 20 of 3000 panel sites: no warning
        (np.sort(np.r_[np.arange(1, 11) * 10, np.arange(1, 12) * 10 + 5]),
         "only 10 of the target's 21 sites are on the panel"),
        (np.array([10.0, 20.0]), "the target covers only 2 of the panel's 3,000 sites"),
    ]
    for positions, message in cases:
        target = hset(np.zeros((2, positions.size)), positions, [("A", "C")] * positions.size)
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            align_to_panel(target, panel)
        if message is None:
            assert not seen
        else:
            assert len(seen) == 1 and issubclass(seen[0].category, SmallOverlapWarning)
            assert message in str(seen[0].message) and seen[0].filename == __file__


# ----------------------------------------------------------------------
# The model: its panel's alleles, and queries checked against them


def test_model_refuses_codes_beyond_the_sites_alleles():
    model = CopyingModel(PANEL, switch_prob=0.1, mismatch=0.01)
    assert model.alleles.tolist() == PANEL.alleles.tolist() and model.contig == "chr20"
    with pytest.raises(ValueError, match=re.escape(
            "the query has allele code 2 at site 1 (chr20:20), where the panel has 2 alleles (G, T): "
            "codes are 0 .. 1 there (2 sites like this)")):
        model.posterior(np.array([0, 2, 0, 2, 3], np.int8))
    assert np.isfinite(model.posterior(np.array([1, 1, 1, 2, 1], np.int8)).tot_ll)
    with pytest.raises(ValueError, match=re.escape("query 1: the query has allele code 2 at site 1 (chr20:20)")):
        decode_cohort(model, np.array([[0, 0, 0, 0, 0], [0, 2, 0, 0, 0]], np.int8), workers=0, progress=False)
    # Bare arrays: no alleles, and a code the panel's calls never show is one allele more, as before.
    bare = CopyingModel(PANEL.haplotypes, switch_prob=0.1, mismatch=0.01)
    assert bare.alleles is None and bare.contig is None
    assert np.isfinite(bare.posterior(np.array([0, 2, 0, 3, 2], np.int8)).tot_ll)


def test_check_queries_needs_the_panels_sites():
    model = CopyingModel(PANEL, switch_prob=0.1, mismatch=0.01)
    shifted = hset(PANEL.haplotypes, PANEL.positions + np.r_[0, 0, 1, 0, 0], PANEL.alleles)
    for call in (model.check_queries, lambda q: decode_cohort(model, q, workers=0, progress=False)):
        with pytest.raises(ValueError, match=re.escape(
                "the queries' sites are not the panel's: site 2 is at 20:31 in the queries and at chr20:30 in the "
                "panel; put queries from another file on the panel's sites with "
                "vaskel.align.align_to_panel(queries, panel) first")):
            call(shifted)
    with pytest.raises(ValueError, match="the queries have 4 sites and the panel 5"):
        model.check_queries(PANEL.at_sites([0, 1, 2, 3]))
    with pytest.raises(ValueError, match="the queries are on contig '21' and the panel on contig 'chr20'"):
        model.check_queries(hset(PANEL.haplotypes, PANEL.positions, PANEL.alleles, contig="21"))
    for bad in (dict(on_mismatch="skip"),):
        with pytest.raises(ValueError, match="on_mismatch must be one of error, drop, not 'skip'"):
            model.check_queries(PANEL, **bad)
        with pytest.raises(ValueError, match="on_mismatch must be one of error, drop, not 'skip'"):
            align_to_panel(PANEL, PANEL, **bad)
        with pytest.raises(ValueError, match="on_mismatch must be one of error, drop, not 'skip'"):
            decode_cohort(model, PANEL.haplotypes, workers=0, progress=False, **bad)
    # A model of bare arrays compares the number of sites only, and uses the codes as they are.
    bare = CopyingModel(PANEL.haplotypes, switch_prob=0.1, mismatch=0.01)
    checked = bare.check_queries(swap_alleles(PANEL, [0]))
    assert checked.haplotypes.haplotypes[:, 0].tolist() == [1, 0] and checked.report.swapped == 0


def test_fingerprint_knows_the_alleles_and_keeps_that_of_bare_arrays():
    p = np.array([[0, 1, 0, 1], [1, 1, 0, 0], [0, 0, 1, 1]], np.int8)
    pos = [10, 20, 30, 40]
    # The digests of models of bare arrays as earlier versions computed them (results stores resume).
    assert CopyingModel(p, switch_prob=0.1, mismatch=0.01).fingerprint()["panel"] == \
        "f8af201daada7a297bc02758be6e75449b3f9c594b3abcc8f04f53814824b632"
    assert CopyingModel(p, pos, genetic_map=1.0, ne=1e4).fingerprint() == {
        "panel": "3e69dd43db77df115c032ee9cf555c73d296f19c8b6c5485f76f2a68766fd809",
        "model": "4fc1eca5622e612b8d1da048502b5faaf18165d359818d3fa9217f362b0ca117"}
    names = ["a:0", "a:1", "b:0"]
    fp = {a: CopyingModel(HaplotypeSet(p, pos, names, "20", a), genetic_map=1.0, ne=1e4).fingerprint()
          for a in (None, (("A", "C"),) * 4, (("C", "A"),) + (("A", "C"),) * 3)}
    panels = [f["panel"] for f in fp.values()]
    assert panels[0] == "3e69dd43db77df115c032ee9cf555c73d296f19c8b6c5485f76f2a68766fd809"
    assert len(set(panels)) == 3 and len({f["model"] for f in fp.values()}) == 1
