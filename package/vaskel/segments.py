"""Copying segments: the runs of a Viterbi path, one per stretch copied from one panel haplotype.

:func:`copying_segments` turns the paths of a :class:`vaskel.cohort.CohortResult`
(a cohort decoded in this process or read from its store) into one
:class:`Segment` per run of sites that copy the same panel haplotype, or stay in
the background state; :func:`write_segments` writes them as a table or a BED
file (``vaskel segments``).

The posterior of a segment
--------------------------
A cohort keeps, per site, the posterior of the background state (``post0``)
and the most probable panel haplotype with its posterior (``best``,
``best_post``), not the posterior of every state. A segment's ``posterior``
is therefore defined from those:

* a background segment: the mean of ``post0`` over its sites, which is
  exactly the mean posterior of the state copied;
* a copying segment: the mean over its sites of ``best_post`` where the
  copied haplotype is the most probable one, and 0 where another haplotype
  is. That is a lower bound of the mean posterior of the copied haplotype,
  exact where the path follows the most probable haplotype. Identical
  haplotypes share the posterior between them, so a segment copied from one
  of several haplotypes identical over it scores low although it fits
  perfectly (and a tie goes to the haplotype of lowest index);
* NaN for copying segments when the haplotype posterior was not kept
  (``haplotype_posterior=False``, ``--no-haplotype-posterior``).
"""
from __future__ import annotations

from typing import IO, TYPE_CHECKING, Iterable, List, NamedTuple, Optional, Tuple

import numpy as np

if TYPE_CHECKING:
    from .cohort import CohortResult

__all__ = ["BACKGROUND", "Segment", "copying_segments", "split_name", "write_segments"]

BACKGROUND = "background"  # the name of the background state in place of a panel haplotype
FORMATS = ("tsv", "bed")
BLOCK_ELEMENTS = 1 << 22  # sites x rows of the cohort run-length encoded at a time


class Segment(NamedTuple):
    """One run of a query's Viterbi path over which the copied state does not change.

    Attributes
    ----------
    query : str
        The query haplotype's name (``"SAMPLE:INDEX"``).
    sample : str
        Its sample (the name up to the last colon).
    haplotype : int
        Its index within the sample (0 when the name has no ``:INDEX``).
    first_site, end_site : int
        The segment's sites: ``first_site`` up to ``end_site`` excluded.
    start, end : float
        Base-pair positions of its first and of its last site (the site
        indices when the positions are not known).
    copied : int
        The panel haplotype copied (its row in the panel), -1 for the
        background.
    copied_name : str
        Its name (``"SAMPLE:INDEX"``), or ``"background"``.
    posterior : float
        The segment's mean posterior, as the module's notes define it (NaN
        when not known).
    """

    query: str
    sample: str
    haplotype: int
    first_site: int
    end_site: int
    start: float
    end: float
    copied: int
    copied_name: str
    posterior: float

    @property
    def n_sites(self) -> int:
        return self.end_site - self.first_site


def split_name(name: str) -> Tuple[str, int]:
    """(sample, haplotype index) of a haplotype name ``"SAMPLE:INDEX"``; (name, 0) without an index."""
    sample, sep, index = name.rpartition(":")
    if sep and index.isdigit():
        return sample, int(index)
    return name, 0


def copying_segments(result: "CohortResult", *, min_posterior: Optional[float] = None) -> List[Segment]:
    """The copying segments of every decoded query, in the order of the queries and along each.

    Parameters
    ----------
    result : CohortResult
        Queries not yet decoded (``result.done`` False, in the store of an
        unfinished run) have no segments.
    min_posterior : float, optional
        Keep only the segments whose posterior is at least this (see the
        module's notes); needs the haplotype posterior.

    Returns
    -------
    list of Segment
    """
    if min_posterior is not None:
        if not 0.0 <= float(min_posterior) <= 1.0:
            raise ValueError(f"the minimum posterior must lie between 0 and 1, not {min_posterior}")
        if result.best is None:
            raise ValueError("a minimum posterior needs the haplotype posterior, which these results do "
                             "not hold (decoded with haplotype_posterior=False): decode again with it")
    done = np.flatnonzero(result.done)
    m = int(np.shape(result.path)[1])
    if done.size == 0 or m == 0:
        return []
    positions = result.positions
    where = np.arange(m, dtype=np.float64) if positions is None else np.asarray(positions, dtype=np.float64)
    segments: List[Segment] = []
    step = max(1, BLOCK_ELEMENTS // m)  # rows at a time: the work arrays stay small whatever the cohort
    for b in range(0, done.size, step):
        segments += _segments_of(result, done[b:b + step], where, min_posterior)
    return segments


def _segments_of(result: "CohortResult", rows: np.ndarray, where: np.ndarray,
                 min_posterior: Optional[float]) -> List[Segment]:
    """The segments of some rows, run-length over the rows laid end to end."""
    path = np.asarray(result.path)[rows]
    q, m = path.shape
    # A segment starts at every site whose state differs from the site before, and at each row's start.
    starts_2d = np.ones((q, m), dtype=bool)
    np.not_equal(path[:, 1:], path[:, :-1], out=starts_2d[:, 1:])
    flat_starts = np.flatnonzero(starts_2d)
    flat_ends = np.append(flat_starts[1:], q * m)
    row_of, first = np.divmod(flat_starts, m)
    end = flat_ends - row_of * m
    copied = path.reshape(-1)[flat_starts]
    posterior = _site_posterior(result, rows, path)
    mean = np.add.reduceat(posterior.reshape(-1), flat_starts) / (end - first)
    if min_posterior is not None:
        keep = mean >= float(min_posterior)
        row_of, first, end, copied, mean = row_of[keep], first[keep], end[keep], copied[keep], mean[keep]
    start_pos, end_pos = where[first], where[end - 1]
    names = [result.names[int(r)] for r in rows]
    split = [split_name(n) for n in names]
    donors = tuple(result.haplotype_names)
    return [Segment(names[r], split[r][0], split[r][1], int(s), int(e), float(a), float(b), int(c),
                    BACKGROUND if c < 0 else donors[c], float(p))
            for r, s, e, a, b, c, p in zip(row_of.tolist(), first.tolist(), end.tolist(), start_pos.tolist(),
                                           end_pos.tolist(), copied.tolist(), mean.tolist())]


def _site_posterior(result: "CohortResult", rows: np.ndarray, path: np.ndarray) -> np.ndarray:
    """Per site of the given rows: the posterior that the module's notes average over a segment."""
    post0 = np.asarray(result.post0)[rows]
    background = path < 0
    if result.best is None or result.best_post is None:
        return np.where(background, post0, np.nan)
    best, best_post = np.asarray(result.best)[rows], np.asarray(result.best_post)[rows]
    return np.where(background, post0, np.where(best == path, best_post, 0.0))


def write_segments(segments: Iterable[Segment], out: IO[str], *, fmt: str = "tsv",
                   contig: Optional[str] = None) -> int:
    """Write segments as a table (``tsv``) or a BED file (``bed``); return how many.

    tsv: a header line, then ``sample haplotype start end n_sites donor
    donor_haplotype posterior`` per segment, start and end the positions of
    the first and last sites (1-based, both included, as in the VCF).

    bed: a ``#``-commented header, then ``chrom start end`` with start
    0-based and end excluded (the first site's position - 1 and the last
    site's position; positions that are not whole numbers, of a tree
    sequence with a continuous genome, rounded as tskit's VCF writer rounds
    them), then the same columns as tsv but start and end. Needs `contig`.

    ``donor`` is the copied panel haplotype's sample, or ``background``
    (its ``donor_haplotype`` then ``.``); the posterior has 4 decimals,
    ``NA`` when not known.
    """
    if fmt not in FORMATS:
        raise ValueError(f"the format must be one of {', '.join(FORMATS)}, not {fmt!r}")
    if fmt == "bed" and contig is None:
        raise ValueError("a BED file needs the contig of the sites, which these results do not hold")
    columns = ["sample", "haplotype", "start", "end", "n_sites", "donor", "donor_haplotype", "posterior"]
    if fmt == "bed":
        out.write("#" + "\t".join(["chrom", "start", "end"] + columns[:2] + columns[4:]) + "\n")
    else:
        out.write("\t".join(columns) + "\n")
    n = 0
    for s in segments:
        if s.copied < 0:
            donor, donor_hap = BACKGROUND, "."
        else:
            donor_sample, index = split_name(s.copied_name)
            donor, donor_hap = donor_sample, str(index)
        post = "NA" if s.posterior != s.posterior else f"{s.posterior:.4f}"
        fields = [s.sample, str(s.haplotype), _int(s.start), _int(s.end), str(s.n_sites), donor, donor_hap, post]
        if fmt == "bed":
            fields = [str(contig), str(round(s.start) - 1), str(round(s.end))] + fields[:2] + fields[4:]
        out.write("\t".join(fields) + "\n")
        n += 1
    return n


def _int(x: float) -> str:
    return str(int(x)) if float(x).is_integer() else repr(float(x))
