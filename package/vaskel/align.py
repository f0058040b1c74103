"""Putting target haplotypes on a reference panel's sites and allele coding.

Two files of the same region rarely code their sites alike: one has sites the
other lacks, and where both have a site, REF and ALT may be exchanged (a panel
coded by the reference genome and a target coded by allele frequency, say), or
a multi-allelic site may list its ALT alleles in another order. Allele codes
are only indices into a site's alleles, so using the target's codes against
the panel's as they are gives wrong answers without any error.

:func:`align_to_panel` returns the target's haplotypes at the panel's sites,
recoded to the panel's alleles: panel sites the target lacks are missing
(``MISSING``; the copying model fills them in), target sites the panel lacks
are dropped, and an :class:`AlignmentReport` says what was done.
:meth:`vaskel.copying.CopyingModel.check_queries` makes the same comparison
for queries that are already at the panel's sites, and
:func:`vaskel.cohort.decode_cohort` runs it on a HaplotypeSet of queries.

How sites and alleles are compared
----------------------------------
* Contigs: the same chromosome by :func:`vaskel.genetic_map.same_contig` (a
  leading ``"chr"`` ignored: ``"chr20"`` and ``"20"`` are the same contig, and
  so are ``"X"`` and PLINK's ``"23"``); any other difference is an error.
* Sites: equal positions. A position is one site: records split into several
  at one position are refused by the readers already.
* Alleles, where both sides know them: as strings, ignoring case (VCF bases
  are case-insensitive). A site whose target alleles are the panel's keeps its
  codes; one whose target alleles are a permutation of, or some of, the
  panel's alleles there is recoded to the panel's codes (*swapped*: the two
  alleles of a target site are the panel's with REF and ALT exchanged;
  *recoded*: any other change of codes, such as a multi-allelic site's ALTs in
  another order). A target allele that the panel lacks at the site is a
  *mismatch* where a target haplotype carries it: an error, or with
  ``on_mismatch="drop"`` the whole site is set to ``MISSING`` in the target.
  An allele listed but carried by no haplotype plays no part.
* Where either side does not know its alleles (a HaplotypeSet built from bare
  arrays), the codes are used as they are; when only the panel knows them, a
  target code beyond the panel's alleles at the site is a mismatch.

Cost (``bench/align.py``): equal allele lists are compared by NumPy, the
others site by site, about 0.2-0.3 microseconds per differing site (a pair of
allele lists seen before is one dictionary look-up); the haplotypes are
recoded a block at a time, by an exclusive or over whole rows for REF/ALT
swaps and a lookup table for the other recoded sites. A target of 1000
haplotypes on a panel of 10^6 sites, half of them swapped, takes about a
second on one core.
"""
from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Any, Dict, List, Literal, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from .genetic_map import same_contig
from .haplotypes import MISSING, HaplotypeSet

__all__ = ["AlleleMismatch", "Alignment", "AlignmentReport", "SmallOverlapWarning", "align_to_panel"]

OnMismatch = Literal["error", "drop"]
ON_MISMATCH = ("error", "drop")

FIRST = 5  # positions of each kind kept in a report
# A small overlap warns: fewer than half of the target's sites on the panel
# (another build, another panel?), or fewer than one in a thousand of the
# panel's sites covered. Genotyping arrays cover 0.5 to 1 % of the sites of a
# sequenced panel, a normal use that a threshold of 1 % would warn about.
MIN_TARGET_SHARE = 0.5
MIN_PANEL_SHARE = 0.001
BLOCK_ELEMENTS = 1 << 22  # target entries recoded at a time
_BAD = -2  # lookup value of a target allele the panel lacks (never left in a result)
_SAME, _SWAP = -1, -2  # kinds of sites besides the rows of a lookup table


class AlleleMismatch(ValueError):
    """A target allele that the panel does not have at the site (named in the message)."""


class SmallOverlapWarning(UserWarning):
    """Few of the target's sites are the panel's, or the target covers few of the panel's sites."""


@dataclass(frozen=True)
class AlignmentReport:
    """What :func:`align_to_panel` (or :meth:`CopyingModel.check_queries`) did.

    Attributes
    ----------
    contig : str
        The panel's contig.
    panel_sites, target_sites : int
        The sites of the panel and of the target.
    shared : int
        Sites of both (by position).
    missing : int
        Panel sites the target lacks: ``MISSING`` in the result.
    dropped : int
        Target sites the panel lacks: left out of the result.
    swapped : int
        Shared sites whose REF and ALT are exchanged between the two
        (recoded to the panel's coding).
    recoded : int
        Other shared sites whose codes were changed to the panel's (alleles
        in another order, or some of the panel's alleles).
    mismatched : int
        Shared sites where a target haplotype carries an allele the panel
        lacks, set to ``MISSING`` (``on_mismatch="drop"``; with ``"error"``
        there is no report but an error).
    first_missing, first_dropped, first_swapped, first_recoded, first_mismatched : tuple of float
        The first few (up to 5) positions of each kind.
    """

    contig: str
    panel_sites: int
    target_sites: int
    shared: int
    missing: int
    dropped: int
    swapped: int = 0
    recoded: int = 0
    mismatched: int = 0
    first_missing: Tuple[float, ...] = ()
    first_dropped: Tuple[float, ...] = ()
    first_swapped: Tuple[float, ...] = ()
    first_recoded: Tuple[float, ...] = ()
    first_mismatched: Tuple[float, ...] = ()

    def lines(self) -> List[str]:
        """The report as a few lines for a terminal (what ``str()`` joins)."""
        out = [f"{self.shared:,} of the target's {_sites(self.target_sites)} are on the panel "
               f"({_sites(self.panel_sites)} on contig {self.contig})"]
        kinds = (
            (self.dropped, self.first_dropped, "target site", "not on the panel, left out"),
            (self.missing, self.first_missing, "panel site", "not in the target, missing in the result"),
            (self.swapped, self.first_swapped, "site", "with REF and ALT swapped, recoded to the panel's"),
            (self.recoded, self.first_recoded, "site", "with the alleles in another order, recoded to the panel's"),
            (self.mismatched, self.first_mismatched, "site", "with an allele the panel lacks there, set to missing"),
        )
        for count, first, noun, what in kinds:
            if count:
                out.append(f"  {_sites(count, noun)} {what} ({_first(self.contig, first, count)})")
        return out

    def __str__(self) -> str:
        return "\n".join(self.lines())


class Alignment(NamedTuple):
    """The target at the panel's sites, and what was done to put it there."""

    haplotypes: HaplotypeSet
    report: AlignmentReport


# ----------------------------------------------------------------------


def align_to_panel(target: HaplotypeSet, panel: HaplotypeSet, *, on_mismatch: OnMismatch = "error"
                   ) -> Alignment:
    """The target's haplotypes at the panel's sites, in the panel's allele coding.

    Parameters
    ----------
    target : HaplotypeSet
        The haplotypes to align (for instance the queries of a cohort).
    panel : HaplotypeSet
        The reference panel (only its contig, positions and alleles are read).
    on_mismatch : {"error", "drop"}
        What to do at a shared site where a target haplotype carries an allele
        the panel lacks there: raise :class:`AlleleMismatch` naming the first
        such site, or set the target's whole site to ``MISSING`` (counted in
        the report).

    Returns
    -------
    Alignment
        ``haplotypes``: the target's haplotypes (its names) at the panel's
        positions, with the panel's contig and alleles, ``MISSING`` at the
        panel sites the target lacks; ``report``: an :class:`AlignmentReport`.
        When either set does not know its alleles, the target's codes are
        used as they are and the result's alleles are the panel's (None if
        it has none).

    Raises
    ------
    ValueError
        Another contig, or no shared site at all (the message shows both
        sides' contigs and ranges and what may be the cause).
    AlleleMismatch
        A ValueError: with ``on_mismatch="error"``, a target allele the panel
        lacks at a shared site (or, where only the panel knows its alleles, a
        code beyond them).

    Warns
    -----
    SmallOverlapWarning
        When fewer than half of the target's sites are the panel's, or the
        shared sites are fewer than one in a thousand of the panel's.
    """
    _check_policy(on_mismatch)
    if not isinstance(target, HaplotypeSet) or not isinstance(panel, HaplotypeSet):
        raise TypeError("align_to_panel() aligns a HaplotypeSet to a HaplotypeSet, not "
                        f"{type(target).__name__} to {type(panel).__name__}")
    _check_contigs(target.contig, panel.contig, "target")
    tpos, ppos = target.positions, panel.positions
    at = np.searchsorted(ppos, tpos)
    hit = at < ppos.size
    hit[hit] = ppos[at[hit]] == tpos[hit]
    t_idx = np.flatnonzero(hit)
    p_idx = at[t_idx]
    if t_idx.size == 0:
        raise ValueError(_no_overlap(target, panel))
    lacking = np.ones(ppos.size, dtype=bool)
    lacking[p_idx] = False
    contig = panel.contig

    every_target, every_panel = t_idx.size == target.n_sites, p_idx.size == panel.n_sites
    out = np.empty((target.n_haplotypes, panel.n_sites), dtype=np.int8)
    counts = match_sites(target.haplotypes, None if every_target else t_idx, out,
                         None if every_panel else p_idx, ppos[p_idx], contig,
                         None if target.alleles is None else target.alleles[t_idx],
                         None if panel.alleles is None else panel.alleles[p_idx], on_mismatch, "target")
    report = _report(contig, panel.n_sites, target.n_sites, counts, ppos[p_idx], lacking=(ppos, lacking),
                     dropped=(tpos, ~hit))
    _warn_if_small(report)
    return Alignment(HaplotypeSet(out, ppos, target.names, contig, panel.alleles), report)


class SiteCounts(NamedTuple):
    """Shared sites swapped, recoded and mismatched (masks over the shared sites)."""

    swapped: np.ndarray
    recoded: np.ndarray
    mismatched: np.ndarray


def match_sites(haps: np.ndarray, t_idx: Optional[np.ndarray], out: np.ndarray, p_idx: Optional[np.ndarray],
                positions: np.ndarray, contig: str, t_alleles: Optional[np.ndarray],
                p_alleles: Optional[np.ndarray], on_mismatch: OnMismatch, what: str) -> SiteCounts:
    """Write the target's sites into the panel's columns of `out`, recoded to the panel's alleles.

    The lower layer of :func:`align_to_panel` and
    :meth:`vaskel.copying.CopyingModel.check_queries`. Shared site i is
    column ``t_idx[i]`` of `haps` (haplotypes x target sites) and column
    ``p_idx[i]`` of `out` (haplotypes x panel sites), the indices increasing;
    None stands for ``i`` itself. The columns of `out` that are no shared
    site are set to ``MISSING``; `haps` is not changed. `positions` are the
    shared sites' positions (for messages) and `t_alleles`, `p_alleles` both
    sides' alleles at them (None when unknown).

    Raises AlleleMismatch naming the first bad site with
    ``on_mismatch="error"``; with ``"drop"`` those sites are ``MISSING`` in
    `out`.
    """
    s = positions.size
    n, n_out = out.shape
    if np.may_share_memory(out, haps):
        raise ValueError("the result must not share memory with the target's haplotypes")

    swaps: List[int] = []  # shared sites of codes 0 and 1 exchanged: recoded by an exclusive or
    cols: List[int] = []  # other shared sites whose codes go through a lookup table,
    ids: List[int] = []  # with the row of their mapping in `patterns`
    patterns: List[List[int]] = []
    if t_alleles is not None and p_alleles is not None:
        # Equal allele tuples are compared by NumPy, the others site by site;
        # a pair of allele lists seen before (of SNVs there are few) costs a
        # dictionary look-up.
        differ = np.flatnonzero(t_alleles != p_alleles)
        seen: Dict[Any, int] = {}
        rows_of: Dict[Tuple[int, ...], int] = {}
        for j, t, p in zip(differ.tolist(), t_alleles[differ].tolist(), p_alleles[differ].tolist()):
            key = (t, p)
            try:
                kind = seen.get(key)
            except TypeError:  # alleles given as lists
                key = (tuple(t), tuple(p))
                kind = seen.get(key)
            if kind is None:
                mapping = _site_map(t, p)
                if mapping is None:
                    kind = _SAME
                elif mapping == [1, 0]:
                    kind = _SWAP
                else:
                    kind = rows_of.setdefault(tuple(mapping), len(rows_of))
                    if kind == len(patterns):
                        patterns.append(mapping)
                seen[key] = kind
            if kind == _SWAP:
                swaps.append(j)
            elif kind >= 0:
                cols.append(j)
                ids.append(kind)
    limit = None  # the panel's number of alleles, when only the panel knows them
    if t_alleles is None and p_alleles is not None:
        limit = np.fromiter((len(a) for a in p_alleles), dtype=np.int64, count=s)

    def to_out(shared: Any) -> np.ndarray:
        idx = np.asarray(shared, dtype=np.intp)
        return idx if p_idx is None else p_idx[idx]

    flip = None
    if swaps:
        flip = np.zeros(n_out, dtype=np.int8)
        flip[to_out(swaps)] = 1
    col_idx, out_cols = np.asarray(cols, dtype=np.intp), to_out(cols)
    flat = offsets = None
    moved = np.zeros(0, dtype=bool)
    id_arr = np.asarray(ids, dtype=np.intp)
    if patterns:
        # One row per looked-up site: entry c + 1 is the panel's code of the
        # target's code c (entry 0: MISSING stays MISSING).
        width = max(len(mp) for mp in patterns) + 1
        rows_table = np.full((len(patterns), width), _BAD, dtype=np.int8)
        rows_table[:, 0] = MISSING
        for r, mp in enumerate(patterns):
            rows_table[r, 1 : len(mp) + 1] = mp
        # Whether a pattern changes a code that can be carried (not _BAD).
        ident = np.arange(-1, width - 1, dtype=np.int8)[None, :]
        moved = np.any((rows_table != ident) & (rows_table != _BAD), axis=1)
        flat = rows_table[id_arr].ravel()
        offsets = (np.arange(len(ids), dtype=np.intp) * width + 1)[None, :]
    src = lacking = None
    if p_idx is not None:
        src = np.zeros(n_out, dtype=np.intp)  # the target column of each column of out
        src[p_idx] = np.arange(s) if t_idx is None else t_idx
        keep = np.zeros(n_out, dtype=bool)
        keep[p_idx] = True
        lacking = np.flatnonzero(~keep)
    elif t_idx is not None:
        src = t_idx

    bad = np.zeros(s, dtype=bool)
    if flip is None and flat is None and limit is None and src is None:
        out[...] = haps  # nothing to recode
    else:
        rows = max(1, BLOCK_ELEMENTS // max(1, n_out))
        for r0 in range(0, n, rows):
            r1 = min(r0 + rows, n)
            block = out[r0:r1]
            block[...] = haps[r0:r1] if src is None else np.take(haps[r0:r1], src, axis=1)
            if lacking is not None and lacking.size:
                block[:, lacking] = MISSING
            if limit is not None and block.size:
                top = block.max(axis=0)
                bad |= (top if p_idx is None else top[p_idx]) >= limit
            if flip is not None:
                np.bitwise_xor(block, flip & (block >= 0), out=block)
            if flat is not None and offsets is not None:
                vals = flat[block[:, out_cols].astype(np.intp) + offsets]
                bad[col_idx] |= np.any(vals == _BAD, axis=0)
                block[:, out_cols] = vals

    swapped = np.zeros(s, dtype=bool)
    swapped[swaps] = True
    recoded = np.zeros(s, dtype=bool)
    if cols:
        # A site counts as recoded if the codes its haplotypes carry change.
        recoded[col_idx] = moved[id_arr] & ~bad[col_idx]

    if bad.any():
        if on_mismatch == "error":
            raise _mismatch_error(haps, t_idx, bad, positions, contig, t_alleles, p_alleles, what)
        out[:, to_out(np.flatnonzero(bad))] = MISSING
    return SiteCounts(swapped, recoded, bad)


def _mismatch_error(haps: np.ndarray, t_idx: Optional[np.ndarray], bad: np.ndarray, positions: np.ndarray,
                    contig: str, t_alleles: Optional[np.ndarray], p_alleles: Optional[np.ndarray], what: str
                    ) -> AlleleMismatch:
    j = int(np.flatnonzero(bad)[0])
    col = haps[:, j if t_idx is None else int(t_idx[j])]
    where = _where(contig, float(positions[j]))
    count = int(bad.sum())
    many = f"{_sites(count)} like this ({_first(contig, tuple(positions[bad][:FIRST]), count)})"
    hint = (f"pass on_mismatch='drop' to treat such sites as missing in the {what}; if many sites are like "
            "this, check that both files are of the same reference build")
    assert p_alleles is not None
    if t_alleles is not None:
        mapping = _site_map(t_alleles[j], p_alleles[j]) or []
        allele = next(t_alleles[j][c] for c, v in enumerate(mapping) if v == _BAD and np.any(col == c))
        return AlleleMismatch(
            f"the {what} {_verb(what, 'carries')} allele {allele!r} at {where}, which the panel does not have there "
            f"(alleles: {what} {_show(t_alleles[j])}; panel {_show(p_alleles[j])}); {many}: {hint}")
    n_p = len(p_alleles[j])
    return AlleleMismatch(
        f"the {what} {_verb(what, 'carries')} allele code {int(col.max())} at {where}, where the panel has "
        f"{n_p} allele{'s' if n_p != 1 else ''} "
        f"({_show(p_alleles[j])}): codes are 0 .. {n_p - 1} there; {many}: {hint}")


# ----------------------------------------------------------------------


def _check_policy(on_mismatch: str) -> None:
    if on_mismatch not in ON_MISMATCH:
        raise ValueError(f"on_mismatch must be one of {', '.join(ON_MISMATCH)}, not {on_mismatch!r}")


def _check_contigs(mine: str, panel: str, what: str) -> None:
    if same_contig(mine, panel):
        return
    hint = ""
    if "1" in (mine, panel):
        hint = " (a HaplotypeSet made from arrays is on contig '1' unless it is given contig=)"
    raise ValueError(f"the {what} {_verb(what, 'is')} on contig {mine!r} and the panel on contig {panel!r}: they must be on "
                     f"the same contig (names compared with a leading 'chr' ignored){hint}")


def _site_map(t: Sequence[str], p: Sequence[str]) -> Optional[List[int]]:
    """The panel's code of each target allele at one site (_BAD if it has none); None if that is the identity."""
    mapping = []
    upper: Optional[List[str]] = None
    for a in t:
        try:
            mapping.append(p.index(a))
            continue
        except ValueError:
            pass
        if upper is None:
            upper = [x.upper() for x in p]
        try:
            mapping.append(upper.index(a.upper()))
        except ValueError:
            mapping.append(_BAD)
    if all(c == i for i, c in enumerate(mapping)):
        return None
    return mapping


def _no_overlap(target: HaplotypeSet, panel: HaplotypeSet) -> str:
    t, p = target.positions, panel.positions
    if t.size == 0 or p.size == 0:
        empty = "target" if t.size == 0 else "panel"
        return f"no site of the target is a site of the panel: the {empty} has no sites"
    msg = (f"no site of the target is a site of the panel: the target has {t.size:,} sites at "
           f"{_where(target.contig, float(t[0]))}-{_fmt(float(t[-1]))}, the panel {p.size:,} sites at "
           f"{_where(panel.contig, float(p[0]))}-{_fmt(float(p[-1]))}")
    if target.contig != panel.contig:
        msg += (f"; the contigs are named differently ({target.contig!r} and {panel.contig!r}) and taken for "
                "the same contig: check that both files hold the same chromosome")
    elif t[-1] < p[0] or p[-1] < t[0]:
        msg += "; they cover different stretches: another region, contig or reference build?"
    else:
        for shift in (1.0, -1.0):
            if np.isin(t + shift, p).mean() >= 0.5:
                msg += (f"; most target positions {shift:+.0f} are panel positions: one of the two is "
                        "0-based?")
                break
        else:
            msg += "; another reference build (GRCh37 and GRCh38)?"
    return msg


def _warn_if_small(r: AlignmentReport) -> None:
    parts = []
    if r.shared < MIN_TARGET_SHARE * r.target_sites:
        parts.append(f"only {r.shared:,} of the target's {r.target_sites:,} sites are on the panel")
    if r.shared < MIN_PANEL_SHARE * r.panel_sites:
        parts.append(f"the target covers only {r.shared:,} of the panel's {r.panel_sites:,} sites")
    if parts:
        warnings.warn(f"small overlap of target and panel: {' and '.join(parts)} (contig {r.contig}); "
                      "check that both are the same region and reference build", SmallOverlapWarning,
                      stacklevel=3)


def _positions(pos: np.ndarray, mask: np.ndarray) -> Tuple[float, ...]:
    return tuple(float(x) for x in pos[np.flatnonzero(mask)[:FIRST]])


def _report(contig: str, panel_sites: int, target_sites: int, c: SiteCounts, shared: np.ndarray,
            lacking: Optional[Tuple[np.ndarray, np.ndarray]] = None,
            dropped: Optional[Tuple[np.ndarray, np.ndarray]] = None) -> AlignmentReport:
    """The report of an alignment: `c` over the `shared` positions, `lacking` and `dropped` as (positions, mask)."""
    none = (np.zeros(0), np.zeros(0, dtype=bool))
    lack_pos, lack = lacking or none
    drop_pos, drop = dropped or none
    return AlignmentReport(
        contig, panel_sites, target_sites, int(shared.size), int(lack.sum()), int(drop.sum()),
        int(c.swapped.sum()), int(c.recoded.sum()), int(c.mismatched.sum()),
        _positions(lack_pos, lack), _positions(drop_pos, drop), _positions(shared, c.swapped),
        _positions(shared, c.recoded), _positions(shared, c.mismatched))


def _fmt(x: float) -> str:
    return f"{x:.0f}" if float(x).is_integer() else f"{x:g}"


def _where(contig: str, position: float) -> str:
    return f"{contig}:{_fmt(position)}"


def _first(contig: str, positions: Sequence[float], count: int) -> str:
    shown = ", ".join(_where(contig, float(x)) for x in positions)
    return f"at {shown}" if count <= len(positions) else f"first at {shown}, ..."


def _verb(subject: str, singular: str) -> str:
    """The verb for "the target" or "the queries"."""
    if not subject.endswith("s"):
        return singular
    return {"is": "are", "carries": "carry"}[singular]


def _sites(count: int, noun: str = "site") -> str:
    return f"{count:,} {noun}" + ("" if count == 1 else "s")


def _show(alleles: Any) -> str:
    return ",".join(map(str, alleles))
