"""Genetic maps: centimorgan positions of the sites of a copying model.

A map turns site positions in base pairs into genetic positions in
centimorgans (cM) by linear interpolation between its points. It comes from a
map file (:meth:`GeneticMap.read`), from points given directly, or from a
constant rate (:meth:`GeneticMap.constant`). A site outside the range of a
map's points is an error, never an extrapolation.
"""
from __future__ import annotations

import os
from typing import List, Optional, Sequence, Tuple, Union

import numpy as np

__all__ = ["FloatSeq", "GeneticMap", "MapError", "check_positions"]

FloatSeq = Union[Sequence[float], np.ndarray]


class MapError(ValueError):
    """A genetic map that cannot give the genetic positions asked of it."""


def check_positions(positions: FloatSeq, what: str = "site positions") -> np.ndarray:
    """The positions as a float64 array, checked to be finite and strictly increasing.

    Raises
    ------
    ValueError
        When they are not one-dimensional, not finite, or not strictly
        increasing (the message names the first offending pair).
    """
    pos = np.asarray(positions, dtype=np.float64)
    if pos.ndim != 1:
        raise ValueError(f"{what} must be one-dimensional, not of shape {pos.shape}")
    if not np.all(np.isfinite(pos)):
        bad = int(np.flatnonzero(~np.isfinite(pos))[0])
        raise ValueError(f"{what}: entry {bad} is {pos[bad]}, not a finite number")
    steps = np.diff(pos)
    if np.any(steps <= 0):
        i = int(np.flatnonzero(steps <= 0)[0])
        kind = "duplicate" if steps[i] == 0 else "unsorted"
        raise ValueError(
            f"{what} must be strictly increasing: {kind} positions {pos[i]:g} "
            f"(entry {i}) and {pos[i + 1]:g} (entry {i + 1})"
        )
    return pos


class GeneticMap:
    """Piecewise-linear map from base pairs to centimorgans.

    Parameters
    ----------
    positions : sequence of float
        Base-pair positions of the map's points, strictly increasing.
    cm : sequence of float
        Genetic position of each point in cM, non-decreasing.
    name : str, optional
        Where the map came from, for messages.

    Examples
    --------
    >>> m = GeneticMap([0, 1_000_000, 2_000_000], [0.0, 1.0, 3.0])
    >>> m.cm_at([500_000, 1_500_000]).tolist()
    [0.5, 2.0]
    """

    def __init__(self, positions: FloatSeq, cm: FloatSeq, name: str = "genetic map"):
        pos = check_positions(positions, f"{name}: positions")
        cm_arr = np.asarray(cm, dtype=np.float64)
        if cm_arr.shape != pos.shape:
            raise MapError(f"{name}: {len(pos)} positions but {cm_arr.size} genetic positions")
        if pos.size == 0:
            raise MapError(f"{name} has no points")
        if not np.all(np.isfinite(cm_arr)) or np.any(np.diff(cm_arr) < 0):
            raise MapError(f"{name}: genetic positions must be finite and non-decreasing")
        self.positions = pos
        self.cm = cm_arr
        self.name = name
        self._rate: Optional[float] = None

    @classmethod
    def constant(cls, rate: float) -> "GeneticMap":
        """A map of constant rate, in cM per megabase, over every position >= 0."""
        rate = float(rate)
        if not np.isfinite(rate) or rate < 0:
            raise MapError(f"a constant map needs a finite rate >= 0 cM/Mb, not {rate}")
        m = cls([0.0, 1e6], [0.0, rate], name=f"constant map of {rate:g} cM/Mb")
        m._rate = rate
        return m

    @classmethod
    def read(cls, path: Union[str, "os.PathLike[str]"], contig: Optional[str] = None) -> "GeneticMap":
        """Read a map file: the HapMap format or PLINK's ``.map`` format.

        HapMap format (as IMPUTE, SHAPEIT and msprime read it): a header line,
        then one point per line with the columns ``Chromosome Position(bp)
        Rate(cM/Mb) Map(cM)``; a three-column form without the chromosome is
        accepted too. PLINK format: no header, columns ``chromosome id cM bp``.
        Lines starting with ``#`` are skipped. A file with several
        chromosomes needs `contig`.
        """
        name = os.fspath(path)
        with open(path, encoding="utf-8") as f:
            lines = [ln.split() for ln in f if ln.strip() and not ln.startswith("#")]
        if not lines:
            raise MapError(f"{name}: no map points")
        header = lines[0]
        has_header = not _is_number(header[-1])  # the last column is numeric in every data line
        rows = lines[1:] if has_header else lines
        try:
            chrom, bp, cm = _columns(header if has_header else None, rows, name)
        except (ValueError, IndexError, StopIteration) as exc:
            raise MapError(f"{name}: not a HapMap or PLINK map file ({exc or 'no position or map column'})") from None
        if chrom is not None:
            names = sorted(set(chrom))
            if contig is not None:
                keep = [c == str(contig) for c in chrom]
                if not any(keep):
                    raise MapError(f"{name} has no points on chromosome {contig!r} (it has {', '.join(names)})")
                bp = [b for b, k in zip(bp, keep) if k]
                cm = [c for c, k in zip(cm, keep) if k]
            elif len(names) > 1:
                raise MapError(f"{name} covers chromosomes {', '.join(names)}: say which one (contig=...)")
        return cls(bp, cm, name=name)

    def cm_at(self, positions: FloatSeq) -> np.ndarray:
        """The genetic positions (cM) at base-pair `positions`.

        Raises
        ------
        MapError
            When a position lies outside the map's points.
        """
        pos = np.asarray(positions, dtype=np.float64)
        if self._rate is not None:
            if pos.size and pos.min() < 0:
                raise MapError(f"{self.name} does not cover negative position {pos.min():g}")
            return pos * (self._rate / 1e6)
        lo, hi = self.positions[0], self.positions[-1]
        outside = (pos < lo) | (pos > hi)
        if np.any(outside):
            i = int(np.flatnonzero(outside)[0])
            raise MapError(
                f"{self.name} covers {lo:,.0f}-{hi:,.0f} bp; site {i} at {pos[i]:,.0f} bp "
                f"lies outside it ({int(outside.sum())} of {pos.size} sites)"
            )
        return np.interp(pos, self.positions, self.cm)

    def __repr__(self) -> str:
        if self._rate is not None:
            return f"GeneticMap.constant({self._rate!r})"
        return (f"GeneticMap({self.name!r}: {self.positions.size} points, "
                f"{self.positions[0]:,.0f}-{self.positions[-1]:,.0f} bp, {self.cm[-1] - self.cm[0]:.3f} cM)")


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _columns(header: Optional[List[str]], rows: List[List[str]], name: str
             ) -> Tuple[Optional[List[str]], List[float], List[float]]:
    """(chromosome per row or None, bp, cM) of a HapMap or PLINK map."""
    if header is None:  # PLINK: chromosome, id, cM, bp
        if any(len(r) != 4 for r in rows):
            raise ValueError("PLINK maps have four columns: chromosome, id, cM, bp")
        return [r[0] for r in rows], [float(r[3]) for r in rows], [float(r[2]) for r in rows]
    low = [h.lower() for h in header]
    pos_col = next(i for i, h in enumerate(low) if h.startswith("position") or h in ("pos", "bp"))
    cm_col = next(i for i, h in enumerate(low) if "map" in h or h in ("cm", "genetic_map(cm)"))
    chrom_col = next((i for i, h in enumerate(low) if h.startswith("chr")), None)
    chrom = [r[chrom_col] for r in rows] if chrom_col is not None else None
    return chrom, [float(r[pos_col]) for r in rows], [float(r[cm_col]) for r in rows]
