"""Readers of phased haplotypes: tree sequences (tskit), VCF/BCF (cyvcf2) and VCF-Zarr.

Every reader returns a :class:`vaskel.haplotypes.HaplotypeSet` whose
haplotypes are named ``"SAMPLE:INDEX"``. A tree sequence's samples are named
as tskit's VCF writer names them (``tsk_0``, ``tsk_1``, ... by individual),
so a tree sequence, the VCF that ``TreeSequence.write_vcf`` makes of it and
the VCF-Zarr store that bio2zarr makes of that VCF give the same set.
:func:`read_haplotypes` picks the reader from the path. Each reader builds
its arrays completely before it returns; on any error it raises and returns
nothing.

The optional libraries are imported when a reader is called: ``pip install
"vaskel[tskit]"`` for tree sequences, ``pip install "vaskel[vcf]"`` for VCF
and BCF, ``pip install "vaskel[vcf-zarr]"`` for VCF-Zarr.
"""
from __future__ import annotations

import errno
import gzip
import importlib
import logging
import os
import sys
import warnings
from typing import Any, Callable, List, Literal, Optional, Sequence, Union

import numpy as np

from .calls import MAX_ALLELES, CallBlocks, Multiallelic, Region, allele_array, parse_region
from .calls import check_multiallelic as _check_multiallelic
from .calls import multiallelic_error as _multiallelic_error
from .calls import need as _need
from .haplotypes import HaplotypeSet
from .vcf_zarr import is_vcf_zarr, read_vcf_zarr

__all__ = ["Multiallelic", "read_haplotypes", "read_tree_sequence", "read_vcf", "read_vcf_zarr"]

OnMismatch = Literal["error", "drop"]


def read_tree_sequence(
    ts: Any,
    *,
    individual_names: Optional[Sequence[str]] = None,
    contig: str = "1",
    multiallelic: Multiallelic = "keep",
) -> HaplotypeSet:
    """The sample haplotypes of a tree sequence, at its sites.

    Parameters
    ----------
    ts : tskit.TreeSequence, str or path
        A tree sequence (as msprime makes it) or the path of a ``.trees`` file.
    individual_names : sequence of str, optional
        A name per individual (default ``tsk_ID``, as ``write_vcf`` names
        them). A tree sequence without individuals has one haploid sample
        per sample node, ``tsk_0``, ``tsk_1``, ...
    contig : str
        The contig name to record (``write_vcf``'s default is ``"1"``).
    multiallelic : {"keep", "skip", "error"}
        What to do with sites of more than two alleles.

    Returns
    -------
    HaplotypeSet
        Allele codes are the indices into each site's alleles (0 the
        ancestral state); a sample isolated from the tree at a site is
        missing (-1).
    """
    tskit = _need("tskit", "tskit")
    _check_multiallelic(multiallelic)
    if isinstance(ts, (str, os.PathLike)):
        ts = tskit.load(ts)
    if ts.num_individuals > 0:
        owners = [ind for ind in ts.individuals() if any(ts.node(u).is_sample() for u in ind.nodes)]
        groups = [[u for u in ind.nodes if ts.node(u).is_sample()] for ind in owners]
        default = [f"tsk_{ind.id}" for ind in owners]
    else:
        groups = [[int(u)] for u in ts.samples()]
        default = [f"tsk_{j}" for j in range(len(groups))]
    names = list(default if individual_names is None else individual_names)
    if len(names) != len(groups):
        raise ValueError(f"{len(names)} individual names for {len(groups)} individuals with sample nodes")
    nodes = np.array([u for g in groups for u in g], dtype=np.int32)
    hap_names = tuple(f"{name}:{h}" for name, g in zip(names, groups) for h in range(len(g)))
    if nodes.size == 0 or ts.num_sites == 0:
        raise ValueError(f"the tree sequence has {nodes.size} sample haplotypes and {ts.num_sites} sites")

    haps = np.empty((nodes.size, ts.num_sites), dtype=np.int8)
    keep = np.ones(ts.num_sites, dtype=bool)
    site_alleles = np.empty(ts.num_sites, dtype=object)
    for var in ts.variants(samples=nodes, isolated_as_missing=True):
        j = var.site.id
        alleles = [a for a in var.alleles if a is not None]
        site_alleles[j] = tuple(alleles)
        if len(alleles) > 2 and multiallelic != "keep":
            if multiallelic == "error":
                raise _multiallelic_error(f"position {var.site.position:g} (site {j})", alleles)
            keep[j] = False
            continue
        if len(alleles) > MAX_ALLELES:
            raise ValueError(f"site {j} has {len(alleles)} alleles; at most {MAX_ALLELES} are supported")
        haps[:, j] = var.genotypes
    positions = ts.tables.sites.position
    if not keep.all():
        haps, positions, site_alleles = np.ascontiguousarray(haps[:, keep]), positions[keep], site_alleles[keep]
    return HaplotypeSet(haps, positions, hap_names, contig, site_alleles)


def read_vcf(
    path: Union[str, "os.PathLike[str]"],
    *,
    samples: Optional[Sequence[str]] = None,
    contig: Optional[str] = None,
    region: Optional[str] = None,
    multiallelic: Multiallelic = "keep",
) -> HaplotypeSet:
    """The phased haplotypes of a VCF or BCF file (plain, bgzipped or BCF).

    Parameters
    ----------
    path : str or path
    samples : sequence of str, optional
        Read only these samples (default: all), in the file's order.
    contig : str, optional
        Read only the records of this contig. Without it (and without
        `region`) the file must hold one contig.
    region : str, optional
        Read only the records whose POS lies in this region:
        ``"chr20:1-5000000"``, ``"chr20"``, ``"chr20:1000-"`` (1-based,
        inclusive, as bcftools reads them). Needs an index beside the file
        (``.tbi`` or ``.csi`` for a bgzipped VCF, ``.csi`` for a BCF: made by
        ``bcftools index`` or ``tabix -p vcf``).
    multiallelic : {"keep", "skip", "error"}
        What to do with records of more than one ALT allele.

    Returns
    -------
    HaplotypeSet
        Allele codes 0 (REF), 1, 2, ... (the ALT alleles in order), -1 for a
        missing allele. A sample's number of haplotypes is its ploidy (that
        of its called genotypes; a missing call such as ``.`` in a diploid
        sample is missing on each of its haplotypes).

    Raises
    ------
    FileNotFoundError
        When there is no such file.
    ValueError
        Naming the file and, where known, the record (``CHROM:POS``, or its
        number and line) and sample: a file the VCF library cannot read or a
        record it cannot parse, an unphased heterozygous genotype (unphased
        homozygous and missing calls are accepted: they have no phase to
        lose), an allele index beyond the record's ALT alleles, a sample
        whose ploidy changes, positions that are unsorted or repeated,
        records on several contigs, a multi-allelic record with
        ``multiallelic="error"``, a record without GT calls, a region
        without an index.
    KeyError
        When a sample asked for is not in the file.
    """
    cyvcf2 = _need("cyvcf2", "vcf")
    _check_multiallelic(multiallelic)
    name = os.fspath(path)
    where_region = parse_region(region) if region is not None else None
    if where_region is not None and contig is not None and contig != where_region.contig:
        raise ValueError(f"contig={contig!r} and region={region!r} name different contigs")
    if where_region is not None:
        contig = where_region.contig
    _check_readable(name)
    if where_region is not None:
        _need_index(name)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # an absent sample: our error below says which
            vcf = cyvcf2.VCF(name, samples=list(samples) if samples is not None else None, lazy=True)
    except Exception as exc:
        raise ValueError(f"cannot read {name} as VCF or BCF: {exc}") from exc
    try:
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message="no intervals found")  # no records there: our error says it
            return _read_records(vcf, name, samples, contig, where_region, multiallelic)
    finally:
        vcf.close()


GT_END = -2147483647  # htslib's bcf_int32_vector_end: no such allele slot
BLOCK_BYTES = 1 << 23  # the raw calls of a block of records, checked together


def _read_records(vcf: Any, name: str, samples: Optional[Sequence[str]], contig: Optional[str],
                  region: Optional[Region], multiallelic: str) -> HaplotypeSet:
    ids = list(vcf.samples)
    if samples is not None:
        absent = sorted(set(samples) - set(ids))
        if absent:
            raise KeyError(f"{name} has no sample(s) {', '.join(absent)}")
    if not ids:
        raise ValueError(f"{name} has no samples")
    n_samples = len(ids)
    if (os.cpu_count() or 1) > 1:
        vcf.set_threads(1)  # one more thread decompresses while this one parses
    records = iter(vcf(region.htslib()) if region is not None else vcf)
    kept = CallBlocks(name, ids)
    width = 1
    block_len = max(16, BLOCK_BYTES // (4 * n_samples * 2))
    raw = np.empty((block_len, n_samples, width), dtype=np.int32)
    n_alleles = np.empty(block_len, dtype=np.int64)
    positions: List[int] = []
    alleles: List[tuple] = []
    chrom: Optional[str] = contig
    last = 0
    n_read = 0
    i = 0

    def flush(n: int) -> None:
        first = len(positions) - n
        _add_block(kept, raw[:n], n_alleles[:n], lambda j: f"{chrom}:{positions[first + j]}")

    while True:
        try:
            rec = next(records)
        except StopIteration:
            break
        except Exception as exc:
            raise ValueError(_unreadable(name, n_read, region is None, chrom, last, exc)) from exc
        n_read += 1
        rchrom, pos = rec.CHROM, rec.POS
        if rchrom != chrom:
            if chrom is None:
                chrom = rchrom
            elif contig is not None:
                continue
            else:
                raise ValueError(f"{name} has records on more than one contig ({chrom} and {rchrom}, "
                                 f"at {rchrom}:{pos}): choose one with contig= or region=")
        if region is not None and not (pos >= region.start and (region.end is None or pos <= region.end)):
            continue  # a record that starts before the region and reaches into it
        if pos <= last:
            kind = "duplicate" if pos == last else "unsorted"
            raise ValueError(f"{name}: {kind} position at {chrom}:{pos} after {chrom}:{last}; "
                             "sort the file and merge or drop repeated records (bcftools sort, bcftools norm -m+)")
        alt = rec.ALT
        if len(alt) > 1 and multiallelic != "keep":
            if multiallelic == "error":
                raise _multiallelic_error(f"{chrom}:{pos}", [rec.REF, *alt], name)
            continue
        if len(alt) + 1 > MAX_ALLELES:
            raise ValueError(f"{name}: {chrom}:{pos} has {len(alt) + 1} alleles; at most {MAX_ALLELES} "
                             "are supported")
        try:
            gt = rec.format("GT", int)
        except Exception as exc:
            raise ValueError(f"{name}: cannot read the GT calls of record {chrom}:{pos}: {exc}") from exc
        if gt is None or gt.ndim != 2 or gt.shape[0] != n_samples:
            raise ValueError(f"{name}: record {chrom}:{pos} has no GT calls" +
                             ("" if gt is None else f" for every sample ({gt.shape[0]} of {n_samples})"))
        w = gt.shape[1]
        if w > width:  # a wider call than any before: a new block as wide
            if i:
                flush(i)
                i = 0
            width = w
            raw = np.empty((block_len, n_samples, width), dtype=np.int32)
        if w == width:
            raw[i] = gt
        else:
            raw[i, :, :w] = gt
            raw[i, :, w:] = GT_END
        n_alleles[i] = len(alt) + 1
        positions.append(pos)
        alleles.append((rec.REF, *alt))
        last = pos
        i += 1
        if i == block_len:
            flush(i)
            i = 0
    if i:
        flush(i)
    if not positions:
        where = f" in region {region}" if region is not None else (f" on contig {contig}" if contig else "")
        raise ValueError(f"{name} has no records{where}")
    haps, names = kept.haplotypes()
    return HaplotypeSet(haps, np.array(positions, dtype=np.float64), names, chrom or "1", allele_array(alleles))


def _add_block(kept: CallBlocks, raw: np.ndarray, n_alleles: np.ndarray, place: Callable[[int], str]) -> None:
    """Raw GT values of a block of records (htslib's: (allele + 1) << 1 | phased) into checked allele codes."""
    b, n, width = raw.shape
    top = (raw.reshape(b, -1).max(axis=1) >> 1) - 1
    over = np.flatnonzero(top >= n_alleles)
    if over.size:  # before the codes are narrowed to int8
        i = int(over[0])
        rec = raw[i]
        codes = np.where(rec == GT_END, -2, (rec >> 1) - 1)
        s = int(np.flatnonzero(codes.max(axis=1) >= n_alleles[i])[0])
        kept.allele_error(place(i), s, codes[s], bool(np.all((rec[s, 1:] & 1) == 1)), int(n_alleles[i]))
    low = raw.astype(np.uint8)  # codes fit in a byte now; the slot end becomes 1, a missing allele
    phased = None
    # Phased where every separator is '|' (the slot end counts as phased). Most files are phased
    # throughout, which one pass over the block tells (for diploid calls over both bytes of each).
    if width == 2 and sys.byteorder == "little":
        all_phased = bool(np.bitwise_and.reduce(low.view(np.uint16).ravel()) & 0x100)
    else:
        all_phased = width == 1 or bool(np.bitwise_and.reduce(low[:, :, 1:], axis=None) & 1)
    if not all_phased:
        phased = (np.bitwise_and.reduce(low[:, :, 1:], axis=2) & 1).astype(bool)
    np.right_shift(low, 1, out=low)
    codes = low.view(np.int8)
    codes -= 1
    has_empty = bool(raw.min() == GT_END)
    if has_empty:
        codes[raw == GT_END] = -2
    kept.add(codes, phased, n_alleles, place, has_empty=has_empty, checked=True)


def _unreadable(name: str, n_read: int, from_start: bool, chrom: Optional[str], last: int,
                exc: BaseException) -> str:
    where = f"record {n_read + 1}"
    line = _header_lines(name) if from_start else None
    if line is not None:
        where += f" (line {line + n_read + 1})"
    if n_read and chrom is not None and last:
        where += f", after {chrom}:{last}"
    return (f"{name}: cannot parse {where}: {exc} (htslib's message above says more: e.g. a line cut short, "
            "a genotype that is not a number, a wrong separator, a damaged file)")


def _header_lines(name: str) -> Optional[int]:
    """The number of header lines of a text VCF, plain or bgzipped (None for BCF or an unreadable file)."""
    try:
        with open(name, "rb") as f:
            magic = f.read(2)
        opener: Any = gzip.open if magic == b"\x1f\x8b" else open
        with opener(name, "rb") as f:
            n = 0
            for line in f:
                if n == 0 and line.startswith(b"BCF"):
                    return None
                if not line.startswith(b"#"):
                    break
                n += 1
            return n
    except (OSError, EOFError, ValueError):
        return None


# The empty block that ends every BGZF file (bgzip, htslib): without it the file was cut off.
BGZF_EOF = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")


def _check_readable(name: str) -> None:
    """The operating system's own error (no such file, no permission, a directory) before the VCF
    library's; a BGZF file (bgzipped VCF, BCF) must end with its end-of-file block, else it was
    cut off and would read as a shorter file (htslib only warns)."""
    if os.path.isdir(name):
        raise IsADirectoryError(errno.EISDIR, "a directory, not a VCF or BCF file", name)
    with open(name, "rb") as f:
        head = f.read(16)
        if len(head) < 16 or head[:4] != b"\x1f\x8b\x08\x04" or head[12:14] != b"BC":
            return  # not BGZF
        size = f.seek(0, os.SEEK_END)
        f.seek(max(size - len(BGZF_EOF), 0))
        tail = f.read()
    if tail != BGZF_EOF:
        raise ValueError(f"{name} does not end with the BGZF end-of-file block: the file is cut off (copy or "
                         "download it again)")


def _need_index(name: str) -> None:
    """A region is read through the file's index; say how to make one when it is absent."""
    if name.endswith(".bcf"):
        if not os.path.exists(name + ".csi"):
            raise ValueError(f"reading a region of {name} needs its index {name}.csi: make it with "
                             f"`bcftools index {name}`")
        return
    if os.path.exists(name + ".tbi") or os.path.exists(name + ".csi"):
        return
    if name.endswith((".gz", ".bgz")):
        raise ValueError(f"reading a region of {name} needs an index beside it ({name}.tbi or .csi): make it "
                         f"with `bcftools index {name}` or `tabix -p vcf {name}`")
    raise ValueError(f"reading a region of {name} needs an index, and a plain VCF cannot have one: "
                     f"compress and index it (`bgzip {name} && tabix -p vcf {name}.gz`, or "
                     f"`bcftools view -Oz -o {name}.gz {name} && bcftools index {name}.gz`) and read {name}.gz")


VCF_SUFFIXES = (".vcf", ".vcf.gz", ".vcf.bgz", ".bcf")
TREE_SUFFIXES = (".trees", ".ts", ".tsz")


def read_haplotypes(
    path: Union[str, "os.PathLike[str]"],
    *,
    samples: Optional[Sequence[str]] = None,
    region: Optional[str] = None,
    multiallelic: Multiallelic = "keep",
    align_to: Optional[HaplotypeSet] = None,
    on_mismatch: OnMismatch = "error",
) -> HaplotypeSet:
    """Phased haplotypes from a file, the reader chosen from the path.

    ``.vcf``, ``.vcf.gz``, ``.vcf.bgz``, ``.bcf``: :func:`read_vcf`; a
    directory holding a VCF-Zarr store (``.vcz``, ``.zarr``):
    :func:`read_vcf_zarr`; ``.trees``, ``.ts`` (and ``.tsz``, compressed by
    tszip): :func:`read_tree_sequence`, whose samples are its individuals'
    names (``tsk_0``, ...). A file of another name is recognised by its first
    bytes.

    Parameters
    ----------
    path : str or path
    samples : sequence of str, optional
        Read only these samples (default: all).
    region : str, optional
        ``"chr20:1-5000000"``, ``"chr20"``, ``"chr20:1000-"`` (1-based,
        inclusive). A VCF needs its index for it. For a tree sequence, which
        names no contig, the region's contig becomes the set's contig and
        its range filters the positions.
    multiallelic : {"keep", "skip", "error"}
        What to do with sites of more than two alleles.
    align_to : HaplotypeSet, optional
        A reference panel: the haplotypes are returned at the panel's sites,
        in its allele coding (:func:`vaskel.align.align_to_panel`), and the
        alignment's report is logged to the ``"vaskel"`` logger at INFO.
    on_mismatch : {"error", "drop"}
        With `align_to`: what to do with a site whose alleles disagree with
        the panel's.

    Returns
    -------
    HaplotypeSet
    """
    name = os.fspath(path)
    kind = _kind(name)
    if kind == "vcf":
        haps = read_vcf(name, samples=samples, region=region, multiallelic=multiallelic)
    elif kind == "zarr":
        haps = read_vcf_zarr(name, samples=samples, region=region, multiallelic=multiallelic)
    else:
        haps = _read_trees_file(name, samples, region, multiallelic)
    if align_to is None:
        return haps
    align = importlib.import_module("vaskel.align")  # another module's work, needed only here

    aligned = align.align_to_panel(haps, align_to, on_mismatch=on_mismatch)
    log = logging.getLogger("vaskel")
    for line in str(aligned.report).splitlines():
        log.info("%s: %s", name, line)
    return aligned.haplotypes


def _kind(name: str) -> str:
    """'vcf', 'zarr' or 'trees', from the path's name or else its first bytes."""
    if not os.path.exists(name):
        raise FileNotFoundError(errno.ENOENT, "no such file or store", name)
    if os.path.isdir(name):
        if is_vcf_zarr(name):
            return "zarr"
        raise ValueError(f"{name} is a directory but not a VCF-Zarr store (a Zarr group with call_genotype, as "
                         "bio2zarr's vcf2zarr writes it)")
    lower = name.lower()
    if lower.endswith(VCF_SUFFIXES):
        return "vcf"
    if lower.endswith(TREE_SUFFIXES):
        return "trees"
    with open(name, "rb") as f:
        head = f.read(16)
    if head.startswith(b"\x89KAS"):  # kastore: a tskit file
        return "trees"
    if head.startswith((b"##fileformat=VCF", b"BCF\x02", b"\x1f\x8b")):
        return "vcf"  # gzip: a bgzipped VCF or BCF, which the VCF library tells apart
    raise ValueError(f"cannot tell what {name} holds: name it .vcf, .vcf.gz, .bcf (VCF/BCF), .trees (a tree "
                     "sequence) or give a VCF-Zarr directory")


def _read_trees_file(name: str, samples: Optional[Sequence[str]], region: Optional[str],
                     multiallelic: Multiallelic) -> HaplotypeSet:
    tskit = _need("tskit", "tskit")
    try:
        if name.lower().endswith(".tsz"):
            try:
                import tszip  # type: ignore[import-not-found,import-untyped,unused-ignore]
            except ImportError as exc:
                raise ImportError(f"reading {name} needs tszip: pip install tszip") from exc
            ts = tszip.decompress(name)
        else:
            ts = tskit.load(name)
    except ImportError:
        raise
    except Exception as exc:
        raise ValueError(f"cannot read {name} as a tree sequence: {exc}") from exc
    contig = "1"
    if region is not None:
        where = parse_region(region)
        contig = where.contig
        outside = np.flatnonzero(~where.contains(ts.tables.sites.position))
        if outside.size == ts.num_sites:
            raise ValueError(f"{name} has no sites in region {where}")
        if outside.size:
            ts = ts.delete_sites(outside)
    haps = read_tree_sequence(ts, contig=contig, multiallelic=multiallelic)
    if samples is None:
        return haps
    absent = sorted(set(samples) - set(haps.samples))
    if absent:
        raise KeyError(f"{name} has no sample(s) {', '.join(absent)}")
    wanted = set(samples)
    return haps.select(n for n, s in zip(haps.names, haps.samples) if s in wanted)
