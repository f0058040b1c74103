"""Checks shared by the readers of called genotypes (VCF/BCF and VCF-Zarr).

The readers hand over blocks of consecutive records as allele codes (records x
samples x allele slots, int8: -1 a missing allele, -2 no such slot, as sgkit
and cyvcf2 fill the slots of a lower ploidy) with a phase flag per call, and
:class:`CallBlocks` checks them (phase, ploidy, allele index) and keeps them
until :meth:`CallBlocks.haplotypes` lays them out as haplotypes. Regions are
parsed here too, the way bcftools reads them.
"""
from __future__ import annotations

import re
from typing import Any, Callable, List, Literal, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from .haplotypes import MISSING

__all__ = ["CallBlocks", "Multiallelic", "Region", "allele_array", "parse_region"]

NO_SLOT = -2  # allele slot beyond a call's ploidy
_NO_INDICES = np.empty(0, dtype=np.intp)


Multiallelic = Literal["keep", "skip", "error"]
MULTIALLELIC = ("keep", "skip", "error")
MAX_ALLELES = 127  # allele codes are int8


def need(module: str, extra: str) -> Any:
    """The optional package `module`, or ImportError saying how to install it."""
    try:
        return __import__(module)
    except ImportError as exc:
        raise ImportError(
            f"this reader needs the optional package {module!r}: pip install \"vaskel[{extra}]\" "
            f"(or pip install {module})"
        ) from exc


def check_multiallelic(multiallelic: str) -> None:
    if multiallelic not in MULTIALLELIC:
        raise ValueError(f"multiallelic must be one of {', '.join(MULTIALLELIC)}, not {multiallelic!r}")


def multiallelic_error(where: str, alleles: Sequence[Any], name: Optional[str] = None) -> ValueError:
    return ValueError(
        ("" if name is None else f"{name}: ") + f"multi-allelic site at {where} (alleles "
        f"{', '.join(map(str, alleles))}): pass multiallelic='skip' to leave such sites out, or 'keep' to use "
        "every allele"
    )


class Region(NamedTuple):
    """A contig and an inclusive 1-based range of positions (end None: to the contig's end)."""

    contig: str
    start: int
    end: Optional[int]

    def __str__(self) -> str:
        if self.start <= 1 and self.end is None:
            return self.contig
        return f"{self.contig}:{self.start}-{'' if self.end is None else self.end}"

    def htslib(self) -> str:
        """The region as htslib parses it (braces around a contig name holding a colon)."""
        contig = "{" + self.contig + "}" if ":" in self.contig else self.contig
        return f"{contig}:{max(self.start, 1)}-{'' if self.end is None else self.end}"

    def contains(self, positions: np.ndarray) -> np.ndarray:
        """Mask of the positions within the range."""
        inside = positions >= self.start
        if self.end is not None:
            inside &= positions <= self.end
        return inside


_RANGE = re.compile(r"^([0-9][0-9,]*)?(?:(-)([0-9][0-9,]*)?)?$")


def parse_region(region: str) -> Region:
    """``"chr20"``, ``"chr20:1000"`` (one position), ``"chr20:1000-"``, ``"chr20:1-5,000,000"``.

    Positions are 1-based and inclusive, as bcftools and tabix read them; a
    contig name with a colon in it is written in braces, ``"{HLA-A*01:01}:1-100"``.
    """
    if not isinstance(region, str) or not region.strip():
        raise ValueError(f"region must be a string such as 'chr20:1-5000000', not {region!r}")
    text = region.strip()
    if text.startswith("{"):
        close = text.find("}")
        if close < 0:
            raise ValueError(f"region {region!r}: no closing brace after the contig name")
        contig, rest = text[1:close], text[close + 1:]
        if rest and not rest.startswith(":"):
            raise ValueError(f"region {region!r}: expected ':' after the contig name in braces")
        rest = rest[1:]
    elif ":" in text:
        contig, rest = text.rsplit(":", 1)
    else:
        contig, rest = text, ""
    if not contig:
        raise ValueError(f"region {region!r} names no contig")
    if not rest:
        return Region(contig, 1, None)
    m = _RANGE.match(rest)
    if m is None or (m.group(1) is None and m.group(3) is None):
        raise ValueError(f"region {region!r}: expected CONTIG, CONTIG:START-END, CONTIG:START- or "
                         "CONTIG:POS with 1-based positions")
    start = int(m.group(1).replace(",", "")) if m.group(1) else 1
    if m.group(2) is None:
        end: Optional[int] = start  # one position
    else:
        end = int(m.group(3).replace(",", "")) if m.group(3) else None
    if end is not None and end < start:
        raise ValueError(f"region {region!r} ends before it starts")
    return Region(contig, start, end)


def allele_array(alleles: Sequence[tuple]) -> np.ndarray:
    """Per-site tuples of allele strings as the object array HaplotypeSet keeps."""
    arr = np.empty(len(alleles), dtype=object)
    arr[:] = alleles
    return arr


def genotype_text(call: np.ndarray, phased: bool) -> str:
    """A call's alleles as VCF writes them (``0|1``, ``./.``), the empty slots left out."""
    sep = "|" if phased else "/"
    return sep.join("." if a < 0 else str(int(a)) for a in call if a != NO_SLOT)


class CallBlocks:
    """Blocks of calls, checked as they come and kept for one array of haplotypes.

    Parameters
    ----------
    name : str
        The file, for the messages.
    ids : sequence of str
        The samples (the second axis of every block).
    """

    def __init__(self, name: str, ids: Sequence[str], *, n_sites: Optional[int] = None,
                 width: Optional[int] = None) -> None:
        self.name = name
        self.ids = list(ids)
        n = len(self.ids)
        self.ploidy = np.full(n, -1, dtype=np.int64)  # alleles per call, from a sample's first called genotype
        self.ploidy_at: List[str] = [""] * n
        self.missing_width = np.zeros(n, dtype=np.int64)  # slots of all-missing calls (a never-called sample)
        self.blocks: List[np.ndarray] = []  # (records, samples, slots) int8, MISSING in empty slots
        self.n_sites = 0
        # With the number of sites and the slots known (a store's shape), the calls go straight into
        # one array of samples x slots rows, which loses the rows of empty slots at the end.
        self.out: Optional[np.ndarray] = None
        if n_sites is not None and width is not None:
            self.out = np.empty((n * width, n_sites), dtype=np.int8)
            self.width = width

    def add(self, alleles: np.ndarray, phased: Optional[np.ndarray], n_alleles: np.ndarray,
            where: Callable[[int], str], *, has_empty: Optional[bool] = None, checked: bool = False) -> None:
        """Check a block of records and keep it (the array itself: it is changed and must not be reused).

        Parameters
        ----------
        alleles : numpy.ndarray
            int8, records x samples x slots; -1 missing, -2 no such slot.
        phased : numpy.ndarray or None
            bool, records x samples (None: every call is phased).
        n_alleles : numpy.ndarray
            The number of alleles of each record (REF and ALTs).
        where : callable
            The record's place (``CHROM:POS``) from its index in the block.
        has_empty : bool, optional
            Whether any slot is -2, when the caller knows.
        checked : bool
            The caller has checked the allele codes against `n_alleles`.
        """
        b, n, width = alleles.shape
        if b == 0:
            return
        flat = alleles.reshape(b, -1)
        over = np.flatnonzero(flat.max(axis=1) >= n_alleles) if not checked else _NO_INDICES
        if over.size:
            i = int(over[0])
            s = int(np.flatnonzero(alleles[i].max(axis=1) >= n_alleles[i])[0])
            self.allele_error(where(i), s, alleles[i, s], bool(phased is None or phased[i, s]),
                              int(n_alleles[i]))
        if phased is not None and not phased.all():
            self._check_phase(alleles, phased, where)
        if has_empty is None:
            low = int(flat.min())
            if low < NO_SLOT:
                i = int(np.flatnonzero(flat.min(axis=1) < NO_SLOT)[0])
                s = int(np.flatnonzero(alleles[i].min(axis=1) < NO_SLOT)[0])
                raise ValueError(f"{self.name}: allele code {int(alleles[i, s].min())} of sample {self.ids[s]} at "
                                 f"{where(i)}: codes are -1 (missing), -2 (no such allele) or 0 and above")
            has_empty = low == NO_SLOT
        if has_empty or not np.all(self.ploidy == width):
            self._check_ploidy(alleles, where, has_empty)
        if has_empty:
            np.maximum(alleles, MISSING, out=alleles)
        if self.out is not None:
            if width != self.width or self.n_sites + b > self.out.shape[1]:
                raise AssertionError("a block outside the array made for the calls")
            self.out[:, self.n_sites:self.n_sites + b] = alleles.reshape(b, n * width).T
        else:
            self.blocks.append(alleles)  # laid out as haplotypes when all are read: one transposing copy
        self.n_sites += b

    def allele_error(self, where: str, s: int, call: np.ndarray, phased: bool, n_alleles: int) -> None:
        bad = int(max(call))
        raise ValueError(
            f"{self.name}: genotype {genotype_text(call, phased)} of sample {self.ids[s]} at {where} "
            f"names allele {bad}, but the record has {n_alleles} allele(s) (codes 0 .. {n_alleles - 1}): "
            "the file is damaged or its ALT column was edited without its genotypes")

    def _check_phase(self, alleles: np.ndarray, phased: np.ndarray, where: Callable[[int], str]) -> None:
        """Unphased calls are an error where they are heterozygous."""
        rows = np.flatnonzero(~phased.all(axis=1))
        sub = alleles[rows]
        called = sub >= 0
        high = np.where(called, sub, -1).max(axis=2)
        low = np.where(called, sub, np.int8(127)).min(axis=2)
        bad = ~phased[rows] & (high > low)
        if bad.any():
            r, s = (int(x[0]) for x in np.nonzero(bad))
            raise ValueError(
                f"{self.name}: unphased genotype {genotype_text(sub[r, s], False)} of sample {self.ids[s]} "
                f"at {where(int(rows[r]))} (unphased heterozygous calls at this record: {int(bad[r].sum())}): "
                "the copying model needs phased haplotypes (phase the file first, e.g. with SHAPEIT, Beagle "
                "or Eagle)")

    def _check_ploidy(self, alleles: np.ndarray, where: Callable[[int], str], has_empty: bool) -> None:
        """A sample's called genotypes all have the same number of alleles; all-missing calls may differ."""
        width = alleles.shape[2]
        n_present = ((alleles != NO_SLOT).sum(axis=2) if has_empty
                     else np.full(alleles.shape[:2], width, dtype=np.int64))
        called = alleles.max(axis=2) >= 0
        unknown = np.flatnonzero(self.ploidy < 0)
        if unknown.size:
            sub = called[:, unknown]
            seen = sub.any(axis=0)
            first = sub.argmax(axis=0)
            for s, i in zip(unknown[seen], first[seen]):
                self.ploidy[s] = n_present[i, s]
                self.ploidy_at[s] = where(int(i))
        bad = called & (n_present != self.ploidy[None, :])
        if bad.any():
            i, s = (int(x[0]) for x in np.nonzero(bad))
            raise ValueError(
                f"{self.name}: sample {self.ids[s]} has {int(n_present[i, s])} allele(s) at position "
                f"{where(i).rsplit(':', 1)[-1]} but {int(self.ploidy[s])} elsewhere ({int(self.ploidy[s])} at "
                f"{self.ploidy_at[s]}, {int(n_present[i, s])} at {where(i)}): a sample's ploidy must not change "
                "along the contig")
        np.maximum(self.missing_width, np.where(called, 0, n_present).max(axis=0), out=self.missing_width)

    def haplotypes(self) -> Tuple[np.ndarray, Tuple[str, ...]]:
        """The kept blocks as haplotypes x sites (int8) and the haplotypes' names ``SAMPLE:INDEX``.

        The blocks are released as they are copied.
        """
        ploidy = np.where(self.ploidy >= 0, self.ploidy, self.missing_width)
        sample = np.repeat(np.arange(len(self.ids)), ploidy)
        slot = np.concatenate([np.arange(p) for p in ploidy]) if sample.size else sample
        names = tuple(f"{self.ids[s]}:{h}" for s, h in zip(sample.tolist(), slot.tolist()))
        if self.out is not None:
            return self._compacted(sample, slot), names
        haps = np.empty((sample.size, self.n_sites), dtype=np.int8)
        offset = 0
        blocks, self.blocks = self.blocks[::-1], []
        while blocks:
            block = blocks.pop()
            b, n, width = block.shape
            flat = block.reshape(b, n * width)
            if slot.size == n * width and np.all(slot < width) and np.all(ploidy == width):
                haps[:, offset:offset + b] = flat.T
            else:
                inside = slot < width
                part = flat[:, sample * width + np.minimum(slot, width - 1)].T
                haps[:, offset:offset + b] = part
                if not inside.all():
                    haps[~inside, offset:offset + b] = MISSING
            offset += b
            del block, flat
        return haps, names

    def _compacted(self, sample: np.ndarray, slot: np.ndarray) -> np.ndarray:
        """The array of samples x slots rows reduced, in place, to the rows of the haplotypes."""
        out, self.out = self.out, None
        assert out is not None
        if out.shape[1] != self.n_sites:
            raise AssertionError(f"{self.n_sites} sites of calls for an array of {out.shape[1]}")
        width = self.width
        inside = slot < width
        rows = sample * width + np.minimum(slot, width - 1)
        if rows.size == out.shape[0] and inside.all():
            return out
        for h, (row, ok) in enumerate(zip(rows.tolist(), inside.tolist())):
            if not ok:
                out[h] = MISSING
            elif row != h:  # rows only move up: row >= h
                out[h] = out[row]
        try:
            out.resize((rows.size, out.shape[1]), refcheck=False)  # gives the tail back
            return out
        except ValueError:  # not the owner of its memory: a copy then
            return np.ascontiguousarray(out[:rows.size])
