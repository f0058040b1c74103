"""Readers of phased haplotypes: tree sequences (tskit) and VCF/BCF (cyvcf2).

Both return a :class:`vaskel.haplotypes.HaplotypeSet` whose haplotypes are
named ``"SAMPLE:INDEX"``. A tree sequence's samples are named as tskit's VCF
writer names them (``tsk_0``, ``tsk_1``, ... by individual), so a tree
sequence and the VCF that ``TreeSequence.write_vcf`` makes of it give the same
set. Each reader builds its arrays completely before it returns; on any error
it raises and returns nothing.

The optional libraries are imported when a reader is called: ``pip install
"vaskel[tskit]"`` for tree sequences, ``pip install "vaskel[vcf]"`` for VCF
and BCF.
"""
from __future__ import annotations

import os
import warnings
from typing import Any, List, Optional, Sequence, Union

import numpy as np

from .haplotypes import MISSING, HaplotypeSet

__all__ = ["read_tree_sequence", "read_vcf"]

MULTIALLELIC = ("keep", "skip", "error")
MAX_ALLELES = 127  # allele codes are int8


def _need(module: str, extra: str) -> Any:
    try:
        return __import__(module)
    except ImportError as exc:
        raise ImportError(
            f"this reader needs the optional package {module!r}: pip install \"vaskel[{extra}]\" "
            f"(or pip install {module})"
        ) from exc


def _check_multiallelic(multiallelic: str) -> None:
    if multiallelic not in MULTIALLELIC:
        raise ValueError(f"multiallelic must be one of {', '.join(MULTIALLELIC)}, not {multiallelic!r}")


def _multiallelic_error(where: str, alleles: Sequence[Any]) -> ValueError:
    return ValueError(
        f"multi-allelic site at {where} (alleles {', '.join(map(str, alleles))}): "
        "pass multiallelic='skip' to leave such sites out, or 'keep' to use every allele"
    )


def read_tree_sequence(
    ts: Any,
    *,
    individual_names: Optional[Sequence[str]] = None,
    contig: str = "1",
    multiallelic: str = "keep",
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
    multiallelic: str = "keep",
) -> HaplotypeSet:
    """The phased haplotypes of a VCF or BCF file (plain, bgzipped or BCF).

    Parameters
    ----------
    path : str or path
    samples : sequence of str, optional
        Read only these samples (default: all).
    contig : str, optional
        Read only the records of this contig. Without it the file must hold
        one contig.
    multiallelic : {"keep", "skip", "error"}
        What to do with records of more than one ALT allele.

    Returns
    -------
    HaplotypeSet
        Allele codes 0 (REF), 1, 2, ... (the ALT alleles in order), -1 for a
        missing allele. A sample's number of haplotypes is its ploidy.

    Raises
    ------
    ValueError
        Naming the record and sample: an unphased heterozygous genotype
        (unphased homozygous and missing calls are accepted: they have no
        phase to lose), a sample whose ploidy changes, positions that are
        unsorted or repeated, records on several contigs, a multi-allelic
        record with ``multiallelic="error"``, a file without GT calls.
    """
    cyvcf2 = _need("cyvcf2", "vcf")
    _check_multiallelic(multiallelic)
    name = os.fspath(path)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # an absent sample: our error below says which
            vcf = cyvcf2.VCF(name, samples=list(samples) if samples is not None else None, lazy=True)
    except OSError as exc:
        raise OSError(f"cannot read {name} as VCF or BCF: {exc}") from exc
    ids = list(vcf.samples)
    if samples is not None:
        absent = sorted(set(samples) - set(ids))
        if absent:
            raise KeyError(f"{name} has no sample(s) {', '.join(absent)}")
    if not ids:
        raise ValueError(f"{name} has no samples")
    columns: List[np.ndarray] = []
    positions: List[float] = []
    alleles: List[tuple] = []
    width = 0
    chrom: Optional[str] = contig
    for rec in vcf:
        where = f"{rec.CHROM}:{rec.POS}"
        if chrom is None:
            chrom = rec.CHROM
        elif rec.CHROM != chrom:
            if contig is not None:
                continue
            raise ValueError(f"{name} has records on more than one contig ({chrom} and {rec.CHROM}, "
                             f"at {where}): choose one with contig=")
        if positions and rec.POS <= positions[-1]:
            kind = "duplicate" if rec.POS == positions[-1] else "unsorted"
            raise ValueError(f"{name}: {kind} position at {where} after {chrom}:{positions[-1]:.0f}; "
                             "sort the file and merge or drop repeated records (bcftools sort, bcftools norm -m+)")
        if len(rec.ALT) > 1 and multiallelic != "keep":
            if multiallelic == "error":
                raise _multiallelic_error(where, [rec.REF, *rec.ALT])
            continue
        if len(rec.ALT) + 1 > MAX_ALLELES:
            raise ValueError(f"{where} has {len(rec.ALT) + 1} alleles; at most {MAX_ALLELES} are supported")
        gt = rec.genotype
        if gt is None:
            raise ValueError(f"{name}: record {where} has no GT calls")
        arr = gt.array()
        calls, phased = arr[:, :-1], arr[:, -1]
        _check_phase(calls, phased, ids, where)
        if calls.shape[1] > width:
            columns = [np.pad(c, ((0, 0), (0, calls.shape[1] - width)), constant_values=-2) for c in columns]
            width = calls.shape[1]
        elif calls.shape[1] < width:
            calls = np.pad(calls, ((0, 0), (0, width - calls.shape[1])), constant_values=-2)
        columns.append(calls.astype(np.int8))
        positions.append(float(rec.POS))
        alleles.append((rec.REF, *rec.ALT))
    vcf.close()
    if not columns:
        raise ValueError(f"{name} has no records" + (f" on contig {contig}" if contig else ""))
    return _haplotype_set(np.stack(columns, axis=2), np.array(positions), ids, chrom or "1", name, alleles)


def _check_phase(calls: np.ndarray, phased: np.ndarray, ids: Sequence[str], where: str) -> None:
    """Unphased calls are an error where they are heterozygous."""
    called = calls >= 0
    high = np.where(called, calls, -1).max(axis=1)
    low = np.where(called, calls, MAX_ALLELES + 1).min(axis=1)
    bad = np.flatnonzero((phased == 0) & (high > low))
    if bad.size:
        s = int(bad[0])
        shown = "/".join("." if a == -1 else str(int(a)) for a in calls[s] if a != -2)
        raise ValueError(
            f"unphased genotype {shown} of sample {ids[s]} at {where} (unphased heterozygous "
            f"calls at this record: {bad.size}): the copying model needs phased haplotypes "
            "(phase the file first, e.g. with SHAPEIT, Beagle or Eagle)"
        )


def _haplotype_set(calls: np.ndarray, positions: np.ndarray, ids: Sequence[str], contig: str,
                   name: str, alleles: Sequence[tuple]) -> HaplotypeSet:
    """Samples x allele slots x sites of calls (-2 = no such allele) into haplotypes."""
    present = calls != -2
    ploidy = present.sum(axis=1).max(axis=1)  # per sample
    n_present = present.sum(axis=1)  # samples x sites
    fine = (n_present == ploidy[:, None]) | np.all(calls < 0, axis=1)
    if not fine.all():
        s, j = (int(x[0]) for x in np.nonzero(~fine))
        raise ValueError(f"{name}: sample {ids[s]} has {int(n_present[s, j])} allele(s) at position "
                         f"{positions[j]:.0f} but {int(ploidy[s])} elsewhere")
    rows, hap_names = [], []
    for s, p in enumerate(ploidy):
        for h in range(int(p)):
            row = calls[s, h]
            rows.append(np.where(row == -2, MISSING, row))
            hap_names.append(f"{ids[s]}:{h}")
    haps = np.ascontiguousarray(np.stack(rows).astype(np.int8))
    return HaplotypeSet(haps, positions, tuple(hap_names), contig, alleles)
