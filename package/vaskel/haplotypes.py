"""Phased haplotypes at a set of sites: a reference panel and its queries.

:class:`HaplotypeSet` is what the readers (:mod:`vaskel.readers`) return and
what :class:`vaskel.copying.CopyingModel` is built from: one integer allele
code per haplotype and site (0 the reference or ancestral allele, 1, 2, ...
the others, -1 missing), the sites' positions, a name for every haplotype,
``"SAMPLE:0"``, ``"SAMPLE:1"``, ... (the sample's name and the haplotype's
index within the sample), and, when they are known, each site's alleles as
read (REF then the ALTs for a VCF; the ancestral state then the derived ones
for a tree sequence): allele code c at site j is ``alleles[j][c]``.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np

from .genetic_map import check_positions

__all__ = ["HaplotypeSet", "MISSING"]

MISSING = -1  # allele code of a missing call


@dataclass(frozen=True)
class HaplotypeSet:
    """Haplotypes x sites of allele codes, with positions and names.

    Attributes
    ----------
    haplotypes : numpy.ndarray
        int8 array of shape (number of haplotypes, number of sites).
    positions : numpy.ndarray
        float64 base-pair positions of the sites, strictly increasing.
    names : tuple of str
        ``"SAMPLE:INDEX"`` for each haplotype.
    contig : str
        The chromosome or contig of the sites.
    alleles : numpy.ndarray or None
        Object array of shape (number of sites,): per site a tuple of its
        allele strings, code 0 first. None when the alleles are not known
        (a set built from bare arrays); then nothing can compare them.
        Every allele code at a site is below the number of its alleles.
    """

    haplotypes: np.ndarray
    positions: np.ndarray
    names: Tuple[str, ...]
    contig: str = "1"
    alleles: Optional[np.ndarray] = None

    def __post_init__(self) -> None:
        haps = self.haplotypes
        if not isinstance(haps, np.ndarray) or haps.ndim != 2 or haps.dtype != np.int8:
            raise ValueError("haplotypes must be a 2-D int8 array (haplotypes x sites)")
        pos = check_positions(self.positions)
        if pos.size != haps.shape[1]:
            raise ValueError(f"{haps.shape[1]} sites of haplotypes but {pos.size} positions")
        if len(self.names) != haps.shape[0]:
            raise ValueError(f"{haps.shape[0]} haplotypes but {len(self.names)} names")
        if len(set(self.names)) != len(self.names):
            raise ValueError("haplotype names must be unique")
        object.__setattr__(self, "positions", pos)
        object.__setattr__(self, "names", tuple(self.names))
        if self.alleles is not None:
            object.__setattr__(self, "alleles", _check_alleles(self.alleles, haps, pos))

    @property
    def n_haplotypes(self) -> int:
        return int(self.haplotypes.shape[0])

    @property
    def n_sites(self) -> int:
        return int(self.haplotypes.shape[1])

    @property
    def samples(self) -> Tuple[str, ...]:
        """The sample of each haplotype (its name up to the last colon)."""
        return tuple(n.rsplit(":", 1)[0] for n in self.names)

    def index(self, name: str) -> int:
        """Row of the haplotype called `name` (``"SAMPLE:INDEX"``).

        Raises
        ------
        KeyError
            When there is no such haplotype; the message lists a few names.
        """
        try:
            return self.names.index(name)
        except ValueError:
            pass
        hint = ""
        if name in self.samples:
            hint = f"; {name!r} is a sample: name one of its haplotypes, e.g. {name + ':0'!r}"
        shown = ", ".join(self.names[:4]) + (", ..." if len(self.names) > 4 else "")
        raise KeyError(f"no haplotype named {name!r}{hint} (the haplotypes are {shown})") from None

    def haplotype(self, name: str) -> np.ndarray:
        """The allele codes of one haplotype, by name (a read-only view)."""
        row = self.haplotypes[self.index(name)]
        row.flags.writeable = False
        return row

    def select(self, names: Iterable[str]) -> "HaplotypeSet":
        """A new set of the named haplotypes, in the order given."""
        rows = [self.index(n) for n in names]
        return HaplotypeSet(np.ascontiguousarray(self.haplotypes[rows]), self.positions,
                            tuple(self.names[r] for r in rows), self.contig, self.alleles)

    def at_sites(self, index: Any) -> "HaplotypeSet":
        """A new set of the same haplotypes at some of the sites.

        `index` is a boolean mask over the sites or integer site indices
        (increasing, so that the positions stay sorted).
        """
        idx = np.asarray(index)
        return HaplotypeSet(np.ascontiguousarray(self.haplotypes[:, idx]), self.positions[idx], self.names,
                            self.contig, None if self.alleles is None else self.alleles[idx])

    def split(self, query: Union[str, Sequence[str]], keep_sample: bool = False
              ) -> Tuple["HaplotypeSet", np.ndarray]:
        """A panel and the allele codes of one or more query haplotypes.

        Parameters
        ----------
        query : str or sequence of str
            Name(s) of the query haplotype(s).
        keep_sample : bool
            False (the default) leaves every haplotype of the queries'
            samples out of the panel, so that no query is decoded against its
            own sample's other haplotype; True leaves out only the queries.

        Returns
        -------
        panel : HaplotypeSet
        queries : numpy.ndarray
            int8 array of shape (number of sites,) for one name, or
            (number of names, number of sites) for a sequence.
        """
        single = isinstance(query, str)
        names: List[str] = [query] if single else list(query)  # type: ignore[list-item]
        rows = [self.index(n) for n in names]
        if keep_sample:
            drop = set(rows)
        else:
            own = {self.samples[r] for r in rows}
            drop = {i for i, s in enumerate(self.samples) if s in own}
        panel = self.select(n for i, n in enumerate(self.names) if i not in drop)
        queries = np.ascontiguousarray(self.haplotypes[rows])
        return panel, (queries[0] if single else queries)


def _check_alleles(alleles: Any, haps: np.ndarray, positions: np.ndarray) -> np.ndarray:
    """The alleles as an object array of tuples of str, one per site, covering every code used."""
    if isinstance(alleles, np.ndarray) and alleles.dtype == object and alleles.ndim == 1:
        arr = alleles
    else:
        seq = list(alleles)
        arr = np.empty(len(seq), dtype=object)
        arr[:] = [tuple(a) for a in seq]
    if arr.size != haps.shape[1]:
        raise ValueError(f"{haps.shape[1]} sites of haplotypes but alleles for {arr.size}")
    n_alleles = np.fromiter((len(a) for a in arr), dtype=np.int64, count=arr.size)
    if arr.size and n_alleles.min() < 1:
        j = int(np.argmin(n_alleles))
        raise ValueError(f"site {j} (position {positions[j]:.0f}) has no alleles")
    if haps.size:
        top = haps.max(axis=0).astype(np.int64)
        bad = np.flatnonzero(top >= n_alleles)
        if bad.size:
            j = int(bad[0])
            raise ValueError(
                f"allele code {int(top[j])} at site {j} (position {positions[j]:.0f}), which has "
                f"{int(n_alleles[j])} allele(s) ({', '.join(map(str, arr[j]))}); codes are 0 .. "
                f"{int(n_alleles[j]) - 1} there ({bad.size} site(s) like this)")
    return arr
