"""Phased haplotypes from a VCF-Zarr store (as ``bio2zarr``'s ``vcf2zarr convert`` writes it).

The store holds sgkit's arrays: ``call_genotype`` (variants x samples x
ploidy, int8, -1 missing, -2 the fill of a lower ploidy),
``call_genotype_phased``, ``variant_position``, ``variant_allele`` (REF then
the ALTs, ``''`` fill), ``variant_contig`` (an index into ``contig_id``) and
``sample_id``. :func:`read_vcf_zarr` makes the same
:class:`~vaskel.haplotypes.HaplotypeSet` as :func:`vaskel.readers.read_vcf`
of the VCF the store came from, with the same checks. The genotypes are read
one chunk of variants at a time into the one array returned. Zarr format 2
and 3 stores are read with zarr-python 2 (>= 2.11) or 3.
"""
from __future__ import annotations

import errno
import os
from typing import Any, List, Optional, Sequence, Union

import numpy as np

from .calls import (MAX_ALLELES, CallBlocks, Multiallelic, allele_array, check_multiallelic, multiallelic_error,
                    need, parse_region)
from .haplotypes import HaplotypeSet

__all__ = ["is_vcf_zarr", "read_vcf_zarr"]

REQUIRED = ("call_genotype", "variant_position", "variant_allele", "sample_id")


def is_vcf_zarr(path: Union[str, "os.PathLike[str]"]) -> bool:
    """Whether `path` is a directory holding a Zarr group (format 2 or 3) with ``call_genotype``."""
    p = os.fspath(path)
    if not os.path.isdir(p):
        return False
    group = os.path.isfile(os.path.join(p, ".zgroup")) or os.path.isfile(os.path.join(p, "zarr.json"))
    return group and os.path.isdir(os.path.join(p, "call_genotype"))


def read_vcf_zarr(
    path: Union[str, "os.PathLike[str]"],
    *,
    samples: Optional[Sequence[str]] = None,
    region: Optional[str] = None,
    multiallelic: Multiallelic = "keep",
) -> HaplotypeSet:
    """The phased haplotypes of a VCF-Zarr store.

    Parameters
    ----------
    path : str or path
        The store's directory (``.vcz``, ``.zarr``).
    samples : sequence of str, optional
        Read only these samples (default: all), in the store's order.
    region : str, optional
        Read only the variants in this region (``"chr20:1-5000000"``,
        ``"chr20"``, ``"chr20:1000-"``; 1-based, inclusive). Without it the
        store must hold one contig.
    multiallelic : {"keep", "skip", "error"}
        What to do with variants of more than one ALT allele.

    Returns
    -------
    HaplotypeSet
        As :func:`vaskel.readers.read_vcf` returns it for the VCF.

    Raises
    ------
    FileNotFoundError
        When there is no such store.
    ValueError
        Naming the store and, where known, the variant (``CONTIG:POS``) and
        sample: a store without the arrays above or with arrays of
        disagreeing shapes, and everything read_vcf refuses (unphased
        heterozygous calls, an allele index beyond the variant's alleles, a
        changing ploidy, unsorted or repeated positions, several contigs
        without `region`, multi-allelic variants with
        ``multiallelic="error"``).
    KeyError
        When a sample asked for is not in the store.
    """
    zarr = need("zarr", "vcf-zarr")
    check_multiallelic(multiallelic)
    name = os.fspath(path)
    where_region = parse_region(region) if region is not None else None
    if not os.path.exists(name):
        raise FileNotFoundError(errno.ENOENT, "no such VCF-Zarr store", name)
    try:
        root = zarr.open_group(name, mode="r")
    except Exception as exc:
        raise ValueError(f"cannot open {name} as a Zarr group: {exc}") from exc
    absent = [a for a in REQUIRED if a not in root]
    if absent:
        raise ValueError(f"{name} is not a VCF-Zarr store: it has no {', '.join(absent)} (write one with "
                         "bio2zarr: vcf2zarr convert FILE.vcf.gz FILE.vcz)")
    gt = _array(root, "call_genotype")
    if len(gt.shape) != 3:
        raise ValueError(f"{name}: call_genotype has shape {gt.shape}; expected variants x samples x ploidy")
    n_variants, n_all_samples, width = (int(x) for x in gt.shape)
    ids_all = [str(s) for s in np.asarray(_array(root, "sample_id")[:]).tolist()]
    positions = np.asarray(_array(root, "variant_position")[:]).astype(np.int64)
    _check_length(name, "sample_id", len(ids_all), n_all_samples)
    _check_length(name, "variant_position", positions.size, n_variants)
    phased_arr = _array(root, "call_genotype_phased") if "call_genotype_phased" in root else None
    if phased_arr is not None and tuple(phased_arr.shape) != (n_variants, n_all_samples):
        raise ValueError(f"{name}: call_genotype_phased has shape {tuple(phased_arr.shape)}, not "
                         f"{(n_variants, n_all_samples)}")
    allele_arr = _array(root, "variant_allele")
    if len(allele_arr.shape) != 2 or int(allele_arr.shape[0]) != n_variants:
        raise ValueError(f"{name}: variant_allele has shape {tuple(allele_arr.shape)}; expected {n_variants} "
                         "variants x alleles")

    if samples is not None:
        missing = sorted(set(samples) - set(ids_all))
        if missing:
            raise KeyError(f"{name} has no sample(s) {', '.join(missing)}")
        wanted = set(samples)
        columns = np.array([j for j, s in enumerate(ids_all) if s in wanted], dtype=np.intp)
    else:
        columns = np.arange(n_all_samples, dtype=np.intp)
    ids = [ids_all[j] for j in columns]
    if not ids:
        raise ValueError(f"{name} has no samples")

    contigs = _contig_names(root, name)
    if "variant_contig" in root:
        variant_contig = np.asarray(_array(root, "variant_contig")[:]).astype(np.int64)
        _check_length(name, "variant_contig", variant_contig.size, n_variants)
    elif len(contigs) == 1:
        variant_contig = np.zeros(n_variants, dtype=np.int64)
    else:
        raise ValueError(f"{name} has no variant_contig for its {len(contigs)} contigs")
    if variant_contig.size and (variant_contig.min() < 0 or variant_contig.max() >= len(contigs)):
        j = int(np.flatnonzero((variant_contig < 0) | (variant_contig >= len(contigs)))[0])
        raise ValueError(f"{name}: variant {j} has contig index {int(variant_contig[j])}, but the store names "
                         f"{len(contigs)} contig(s)")

    if where_region is not None:
        if where_region.contig not in contigs:
            raise ValueError(f"{name} has no contig {where_region.contig!r} (its contigs: "
                             f"{', '.join(contigs[:8])}{', ...' if len(contigs) > 8 else ''})")
        chosen = contigs.index(where_region.contig)
        selected = (variant_contig == chosen) & where_region.contains(positions)
    else:
        selected = np.ones(n_variants, dtype=bool)
        used = np.unique(variant_contig)
        if used.size > 1:
            j = int(np.flatnonzero(variant_contig != variant_contig[0])[0])
            raise ValueError(f"{name} has records on more than one contig ({contigs[int(variant_contig[0])]} and "
                             f"{contigs[int(variant_contig[j])]}, at {contigs[int(variant_contig[j])]}:"
                             f"{int(positions[j])}): choose one with region=")
        chosen = int(used[0]) if used.size else 0
    chrom = contigs[chosen] if contigs else "1"
    index = np.flatnonzero(selected)
    if index.size == 0:
        where = f" in region {where_region}" if where_region is not None else ""
        raise ValueError(f"{name} has no records{where}")
    pos = positions[index]
    step = np.diff(pos)
    if step.size and step.min() <= 0:
        k = int(np.flatnonzero(step <= 0)[0])
        kind = "duplicate" if step[k] == 0 else "unsorted"
        raise ValueError(f"{name}: {kind} position at {chrom}:{int(pos[k + 1])} after {chrom}:{int(pos[k])}; "
                         "sort the VCF and merge or drop repeated records before converting it "
                         "(bcftools sort, bcftools norm -m+)")

    site_alleles, n_alleles = _alleles(allele_arr, index, name, chrom, pos)
    keep = np.ones(index.size, dtype=bool)
    multi = np.flatnonzero(n_alleles > 2)
    if multi.size and multiallelic != "keep":
        if multiallelic == "error":
            k = int(multi[0])
            raise multiallelic_error(f"{chrom}:{int(pos[k])}", site_alleles[k], name)
        keep[multi] = False
    big = np.flatnonzero(keep & (n_alleles > MAX_ALLELES))
    if big.size:
        k = int(big[0])
        raise ValueError(f"{name}: {chrom}:{int(pos[k])} has {int(n_alleles[k])} alleles; at most {MAX_ALLELES} "
                         "are supported")
    index, pos, n_alleles = index[keep], pos[keep], n_alleles[keep]
    site_alleles = [a for a, k in zip(site_alleles, keep.tolist()) if k]
    if index.size == 0:
        raise ValueError(f"{name} has no records left after leaving out the multi-allelic ones")

    calls = CallBlocks(name, ids, n_sites=index.size, width=width)
    chunk = int(gt.chunks[0]) or n_variants
    every_sample = columns.size == n_all_samples
    done = 0
    for start in range(int(index[0]) // chunk * chunk, int(index[-1]) + 1, chunk):
        stop = min(start + chunk, n_variants)
        upto = int(np.searchsorted(index, stop))
        if upto == done:
            continue
        local = index[done:upto] - start
        try:
            block = np.asarray(gt[start:stop])
            phased = np.asarray(phased_arr[start:stop]) if phased_arr is not None else None
        except Exception as exc:
            raise ValueError(f"{name}: cannot read the genotypes of variants {start}-{stop - 1}: {exc}") from exc
        dense = local.size == stop - start
        alleles = block if dense else block[local]
        if not every_sample:
            alleles = alleles[:, columns]
        if alleles.dtype != np.int8 or not alleles.flags.writeable or not alleles.flags.c_contiguous:
            alleles = np.array(alleles, dtype=np.int8)  # the checks fill the empty slots in place
        if phased is not None:
            phased = phased if dense else phased[local]
            phased = (phased if every_sample else phased[:, columns]).astype(bool, copy=False)
        else:
            phased = np.zeros(alleles.shape[:2], dtype=bool)  # no phase recorded: unphased
        first = done
        calls.add(alleles, phased, n_alleles[done:upto],
                  lambda i: f"{chrom}:{int(pos[first + i])}")
        done = upto
        del block, alleles, phased
    haps, names = calls.haplotypes()
    return HaplotypeSet(haps, pos.astype(np.float64), names, chrom, allele_array(site_alleles))


def _array(root: Any, key: str) -> Any:
    """One of the store's arrays; where its metadata gives no fill value, the one its writer meant.

    zarr-python 3 writes such Zarr format 2 arrays (bio2zarr's stores among them) and leaves out the
    chunks that equal its default, 0 ('' for strings, False for flags); zarr-python 2 would read those
    chunks as uninitialised memory.
    """
    arr = root[key]
    if getattr(arr, "fill_value", 0) is None:
        try:
            arr.fill_value = "" if arr.dtype.kind in "OSU" else 0
        except (AttributeError, TypeError, ValueError):
            pass
    return arr


def _check_length(name: str, array: str, got: int, want: int) -> None:
    if got != want:
        raise ValueError(f"{name}: {array} has {got} entries but call_genotype has {want}")


def _contig_names(root: Any, name: str) -> List[str]:
    """The contig names: the array ``contig_id`` (bio2zarr) or the attribute (older writers)."""
    if "contig_id" in root:
        return [str(c) for c in np.asarray(_array(root, "contig_id")[:]).tolist()]
    for key in ("contig_id", "contigs"):
        if key in root.attrs:
            return [str(c) for c in root.attrs[key]]
    raise ValueError(f"{name} names no contigs (no contig_id array or attribute)")


def _alleles(allele_arr: Any, index: np.ndarray, name: str, chrom: str, pos: np.ndarray) -> Any:
    """Each chosen variant's alleles as a tuple (REF then ALTs, the '' fill left out), read chunk by chunk."""
    chunk = int(allele_arr.chunks[0]) or int(allele_arr.shape[0])
    out: List[tuple] = []
    done = 0
    for start in range(int(index[0]) // chunk * chunk, int(index[-1]) + 1, chunk):
        stop = min(start + chunk, int(allele_arr.shape[0]))
        upto = int(np.searchsorted(index, stop))
        if upto == done:
            continue
        rows = np.asarray(allele_arr[start:stop])[index[done:upto] - start].tolist()
        for k, row in enumerate(rows):
            alleles = tuple(str(a) for a in row if a is not None and str(a) != "")
            if not alleles or str(row[0]) == "":
                raise ValueError(f"{name}: variant {chrom}:{int(pos[done + k])} has no REF allele")
            out.append(alleles)
        done = upto
    return out, np.fromiter((len(a) for a in out), dtype=np.int64, count=len(out))
