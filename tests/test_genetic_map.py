"""Genetic map files as the field ships them (vaskel.genetic_map), and CopyingModel taking one by path."""
import gzip
import pathlib

import numpy as np
import pytest

import vaskel.genetic_map as genetic_map
from vaskel.copying import CopyingModel
from vaskel.genetic_map import GeneticMap, MapError
from vaskel.haplotypes import HaplotypeSet

BP = [100, 1100, 2100, 5000]
CM = [0.0, 0.001, 0.003, 0.0117]
RATE = [1.0, 2.0, 2.689, 0.0]
OTHER = "19 50 1.0 0.0\n19 900 1.0 0.5\n"  # eagle lines of the chromosome before


def rows(fmt, chrom="20"):
    return "".join(fmt.format(chrom=chrom, bp=b, rate=r, cm=c) for b, r, c in zip(BP, RATE, CM))


LAYOUTS = {
    "hapmap": "Chromosome\tPosition(bp)\tRate(cM/Mb)\tMap(cM)\n" + rows("chr{chrom}\t{bp}\t{rate}\t{cm}\n"),
    "hapmap three columns": "position COMBINED_rate(cM/Mb) Genetic_Map(cM)\n" + rows("{bp} {rate} {cm}\n"),
    "shapeit": "pos\tchr\tcM\n" + rows("{bp}\t{chrom}\t{cm}\n"),
    "eagle, all chromosomes": ("chr position COMBINED_rate(cM/Mb) Genetic_Map(cM)\n" + OTHER
                               + rows("{chrom} {bp} {rate} {cm}\n") + "21 10 0.5 0.0\n21 2000 0.5 0.001\n"),
    "plink": "20 rs1 0.0 -1\n" + rows("{chrom} rs{bp} {cm} {bp}\n"),  # negative bp: left out, as PLINK does
    "beagle plink": rows("{chrom} . {cm} {bp}\n"),
    "three columns": rows("{bp} {rate} {cm}\n"),
    "comments, blank lines, CRLF, tabs and spaces": (
        "# made by hand\n\n" + "Chromosome  Position(bp)\tRate(cM/Mb) Map(cM)\r\n"
        + rows("chr{chrom} \t{bp}  {rate}\t{cm}\r\n").replace("\r\nchr20 \t1100", "\r\n\n# x\nchr20 \t1100")),
    "no newline at the end": rows("{bp} {rate} {cm}\n").rstrip("\n"),
    "header as a comment": "# made by hand\n#chr\tpos\tcM\n" + rows("{chrom}\t{bp}\t{cm}\n"),
}


@pytest.fixture(params=["whole", "tiny blocks"])
def blocks(request, monkeypatch):
    """Every case also read in blocks of a few bytes, so that lines and fields straddle the blocks."""
    if request.param == "tiny blocks":
        monkeypatch.setattr(genetic_map, "BLOCK_BYTES", 7)


PACKED = {
    "plain": lambda data: data,
    "gzip": gzip.compress,
    "bgzip (several gzip members)": lambda data: gzip.compress(data[:25]) + gzip.compress(data[25:]),
}


@pytest.mark.parametrize("packed, suffix", [(p, ".gz") for p in PACKED] + [("gzip", ""), ("plain", ".gz")])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_layouts_read_to_the_same_points(tmp_path, blocks, layout, packed, suffix):
    path = tmp_path / ("map.txt" + suffix)  # told by the first bytes, whatever the name
    path.write_bytes(PACKED[packed](LAYOUTS[layout].encode()))
    m = GeneticMap.read(path, contig="20")
    assert m.positions.tolist() == BP
    assert m.cm.tolist() == CM
    assert m.name == str(path)
    assert m.contig == (None if "three" in layout or "newline" in layout else
                        "chr20" if "hapmap" in layout or "comments" in layout else "20")


def test_contig_selection(tmp_path):
    eagle = tmp_path / "eagle.txt"
    eagle.write_text(LAYOUTS["eagle, all chromosomes"])
    for contig in ("20", "chr20", "CHR20"):
        assert GeneticMap.read(eagle, contig=contig).positions.tolist() == BP
    hapmap = tmp_path / "hapmap.txt"
    hapmap.write_text(LAYOUTS["hapmap"])
    assert GeneticMap.read(hapmap, contig="20").contig == "chr20"
    assert GeneticMap.read(hapmap).cm.tolist() == CM  # one chromosome: no need to name it
    plink = tmp_path / "x.map"
    plink.write_text(rows("23 . {cm} {bp}\n") + rows("chrX . {cm} {bp}\n", ).replace("chrX", "24"))
    assert GeneticMap.read(plink, contig="chrX").contig == "23"
    assert GeneticMap.read(plink, contig="Y").contig == "24"
    three = tmp_path / "three.txt"
    three.write_text(LAYOUTS["three columns"])
    assert GeneticMap.read(three, contig="7").positions.tolist() == BP  # a file without chromosomes
    with pytest.raises(MapError, match=r"eagle.txt covers chromosomes 19, 20, 21: say which one \(contig=...\)"):
        GeneticMap.read(eagle)
    with pytest.raises(MapError, match="eagle.txt has no points on chromosome 'chr2' \\(it has 19, 20, 21\\)"):
        GeneticMap.read(eagle, contig="chr2")


@pytest.mark.parametrize("content, where", [
    (rows("{chrom} rs{bp} 0 {bp}\n"), "on chromosome 20 is 0"),
    (rows("{chrom} . 0.000000 {bp}\n"), "on chromosome 20 is 0"),
    (rows("{bp} 0 1.5\n"), "is the same, 1.5 cM"),
])
def test_a_map_without_genetic_positions_says_so(tmp_path, content, where):
    path = tmp_path / "x.map"
    path.write_text(content)
    with pytest.raises(MapError) as info:
        GeneticMap.read(path)
    text = str(info.value)
    assert f"x.map: every genetic position (cM) {where}" in text
    assert "a map with genetic positions" in text and "a constant rate in cM/Mb" in text


HEADER = "Chromosome Position(bp) Rate(cM/Mb) Map(cM)\n"
LINE_ERRORS = [
    ("non-numeric position", "# a comment\n" + HEADER + "chr1 100 1 0\n\nchr1 1k 1 0.1\n",
     "line 5: position '1k' is not a number"),
    ("non-numeric cM", "100 1 0\n200 1 x\n", "line 2: genetic position (cM) 'x' is not a number"),
    ("not finite", "100 1 0\n200 1 nan\n", "line 2: genetic position (cM) 'nan' is not a finite number"),
    ("a field short, header", HEADER + "chr1 100 1 0\nchr1 200 1\n",
     "line 3: 3 fields where the header on line 1 has 4 fields"),
    ("a field more, PLINK", "1 a 0 100\n1 b 0.1 200 x\n",
     "line 2: 5 fields where four fields (PLINK: chromosome, id, cM, bp) from line 1"),
    ("five fields, no header", "1 a 0 100 7\n", "line 1: 5 fields; a map without a header has three"),
    ("decreasing position", "100 1 0\n300 1 0.1\n200 1 0.2\n",
     "line 3: position 200 bp comes after 300 bp on line 2; a map's positions must increase"),
    ("repeated position", HEADER + "chr1 100 1 0\nchr1 100 1 0.1\n", "line 3: position 100 bp repeats line 2"),
    ("decreasing cM", "100 1 0\n200 1 0.5\n\n300 1 0.4\n",
     "line 4: genetic position 0.4 cM comes after 0.5 cM on line 2; genetic positions must not decrease"),
    ("no cM column", "chr position rate\n1 100 1\n", "line 1: 'chr position rate' is not a map line, nor a header "
     "with genetic position (cM) columns"),
    ("two position columns", "pos bp cM\n", "line 1: the header names two position columns, 'pos' and 'bp'"),
    ("hapmap without its header", "chr1 100 1.5 0.0\nchr1 200 1.5 0.00015\n",
     "line 2: position 0.00015 is not a whole number of base pairs"),
    ("a field far too long", "100 1 0\n200 1 " + "9" * 100 + "\n", "line 2: a genetic position (cM) of 100 characters"),
    ("only a header", HEADER, "has no points; a map needs at least two"),
    ("one point", "100 1 0\n", "has one point; a map needs at least two"),
    ("empty", "# nothing\n\n", "no map points (the file holds nothing but blank lines and comments)"),
]


@pytest.mark.parametrize("what, content, message", LINE_ERRORS, ids=[c[0] for c in LINE_ERRORS])
def test_errors_name_the_file_and_line(tmp_path, blocks, what, content, message):
    path = tmp_path / "map.txt"
    path.write_text(content)
    with pytest.raises(MapError) as info:
        GeneticMap.read(path)
    assert str(info.value).startswith(str(path))
    assert message in str(info.value)


def test_errors_deep_in_a_long_gzipped_map(tmp_path):
    n = 300_000  # several blocks of the reader
    lines = [f"chr20\t{100 + 10 * i}\t1.0\t{i * 1e-5:.5f}\n" for i in range(n)]
    lines[250_000] = lines[250_000].replace("\t1.0\t", "\t1.0\t\t")  # spaces do not count
    good = HEADER + "".join(lines)
    path = tmp_path / "map.txt.gz"
    path.write_bytes(gzip.compress(good.encode()))
    m = GeneticMap.read(path, contig="20")
    assert m.positions.size == n and m.cm[-1] == pytest.approx((n - 1) * 1e-5)
    lines[234_567] = "chr20\t2346770\t1.0\n"
    path.write_bytes(gzip.compress((HEADER + "".join(lines)).encode()))
    with pytest.raises(MapError, match="map.txt.gz line 234569: 3 fields where the header on line 1 has 4"):
        GeneticMap.read(path)


@pytest.mark.parametrize("content, message", [
    (gzip.compress(b"100 1 0\n200 1 1\n" * 1000)[:-30], "not a readable gzip file"),
    (b"\x00\x01\x02binary", "not a text file"),
    (b"7" * 3_000_000, "line 1: 1 fields; a map without a header has three"),  # one line, no newline
])
def test_files_that_are_no_map(tmp_path, content, message):
    path = tmp_path / "map.txt.gz"
    path.write_bytes(content)
    with pytest.raises(MapError, match=message):
        GeneticMap.read(path)


def test_copying_model_reads_a_map_by_path(tmp_path):
    path = tmp_path / "eagle.txt.gz"
    path.write_bytes(gzip.compress(LAYOUTS["eagle, all chromosomes"].encode()))
    rng = np.random.default_rng(3)
    positions = [150, 900, 2000, 3000, 4999]
    panel = HaplotypeSet(rng.integers(0, 2, (6, 5)).astype(np.int8), positions,
                         [f"s{j // 2}:{j % 2}" for j in range(6)], contig="chr20")
    from_map = CopyingModel(panel, ne=1e4, genetic_map=GeneticMap.read(path, contig="20"))
    for given in (path, str(path)):
        model = CopyingModel(panel, ne=1e4, genetic_map=given)
        assert model.cm.tolist() == from_map.cm.tolist()
        assert model.fingerprint() == from_map.fingerprint()
        assert model.parameters["genetic_map"] == str(path) == from_map.parameters["genetic_map"]
    with pytest.raises(MapError, match="covers chromosomes 19, 20, 21: say which one"):
        CopyingModel(panel.haplotypes, positions, ne=1e4, genetic_map=path)  # an array has no contig
    other = HaplotypeSet(panel.haplotypes, positions, panel.names, contig="22")
    with pytest.raises(MapError, match="no points on chromosome '22' .*; the panel's contig is '22'"):
        CopyingModel(other, ne=1e4, genetic_map=path)
    with pytest.raises(MapError, match="eagle.txt.gz was read for chromosome 21, but the panel's contig is '22'"):
        CopyingModel(other, ne=1e4, genetic_map=GeneticMap.read(path, contig="chr21"))


@pytest.mark.parametrize("given, error, message", [
    ("map.txt", FileNotFoundError, "genetic_map: 'map.txt' is not a file"),
    ("1.5", FileNotFoundError, "for a constant rate in cM/Mb give a number: genetic_map=1.5"),
    (pathlib.Path("."), FileNotFoundError, "is a directory, not a map file"),
    (True, TypeError, "a GeneticMap, the path of a map file or a rate in cM/Mb, not bool"),
    ([1.0, 2.0], TypeError, "not list"),
])
def test_copying_model_names_a_map_it_cannot_use(tmp_path, monkeypatch, given, error, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as info:
        CopyingModel(np.zeros((4, 3), np.int8), [1, 2, 3], ne=1e4, genetic_map=given)
    assert message in str(info.value)


def test_numbers_stay_constant_rates():
    a = CopyingModel(np.zeros((4, 3), np.int8), [1e6, 2e6, 4e6], ne=1e4, genetic_map=2.0)
    b = CopyingModel(np.zeros((4, 3), np.int8), [1e6, 2e6, 4e6], ne=1e4, genetic_map=np.float32(2.0))
    assert a.cm.tolist() == b.cm.tolist() == [2.0, 4.0, 8.0]
    assert a.parameters["genetic_map"] == 2.0
