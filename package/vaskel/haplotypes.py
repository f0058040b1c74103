"""Phased haplotypes at a set of sites: a reference panel and its queries.

:class:`HaplotypeSet` is what the readers (:mod:`vaskel.readers`) return and
what :class:`vaskel.copying.CopyingModel` is built from: one integer allele
code per haplotype and site (0 the reference or ancestral allele, 1, 2, ...
the others, -1 missing), the sites' positions and a name for every haplotype,
``"SAMPLE:0"``, ``"SAMPLE:1"``, ... (the sample's name and the haplotype's
index within the sample).
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Iterable, List, Sequence, Tuple, Union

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
    """

    haplotypes: np.ndarray
    positions: np.ndarray
    names: Tuple[str, ...]
    contig: str = "1"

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
                            tuple(self.names[r] for r in rows), self.contig)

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
