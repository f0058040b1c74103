"""The Li and Stephens copying model of a query haplotype, as inputs of vaskel.cfunc.

A query haplotype is a mosaic of the n haplotypes of a reference panel: at
each of m sites it copies one panel haplotype, with a mismatch probability,
and between sites it switches to a haplotype drawn uniformly from the panel
(itself included) with a probability that grows with the genetic distance
(Li and Stephens 2003). :class:`CopyingModel` lays that model out for the
pooled functions of :mod:`vaskel.cfunc`: state j = 1 .. n copies panel
haplotype j-1, and state 0 is either an optional background state (the query
has no close copy in the panel; see :class:`Background`) or impossible.

How the model meets the module's conventions
--------------------------------------------
* Loci. The module's first locus carries the start distribution and no
  emission, and ``fwd_bkwd_fast``/``fwd_bkwd_lowmem`` weight the last locus by
  the start distribution again. The model therefore has ``n_loci = m + 2``
  loci: locus 0 is a start locus, loci 1 .. m are the sites, and locus m + 1 is
  an end locus. ``in_val = 0``, so the chain is in state 0 at the start locus
  and ``t_mat[1]`` holds the real start distribution (background with
  probability ``Background.start``, otherwise each haplotype with the same
  probability, 1/n without a background); ``t_mat[m + 1]`` sends every state
  to state 0, which the end weighting then weights by 1. Emissions are 1 at
  both extra loci. The columns of the sites are ``model.sites``.
* Likelihoods. With these two loci every pooled function computes the same
  thing: ``tot_ll`` of ``fwd_bkwd_fast``, ``fwd_bkwd_lowmem`` and
  ``fwd_bkwd_scaled`` is the natural log of the probability of the query's
  alleles at all m sites (scaled's leaves out locus 0, which is the start
  locus here; its backward pass starting from 1 is what the end locus makes
  of the others' end weight), and the score of ``viterbi_path`` is the log of
  the probability of the best path with the query. lshmm reports base-10
  logarithms of the same quantities: divide by ``log(10)`` to compare.
* State 0 made impossible (no background): it emits 0 at every site and no
  state steps into it, so every function gives it posterior 0 and Viterbi
  never takes it. That is exact, unlike a start value ``in_val = 1/n``, whose
  complement ``1 - n * (1/n)`` is not exactly 0 in floating point for many n;
  and state 0 never stays in itself at a site, so ``fwd_bkwd_scaled``'s
  backward values of that state stay finite.
* Zeros. The impossible transitions and emissions are zeros, whose
  logarithms NumPy reports as "divide by zero encountered in log"; the
  helpers of this class silence that warning, a direct call of the module
  shows it (harmlessly).

Emissions follow lshmm with its default ``scale_mutation_rate=True``: at a
site with a alleles (among the panel's and the query's calls), a haplotype
that carries the query's allele emits ``1 - (a - 1) * mismatch``, one that
carries another allele emits ``mismatch``. A missing query allele emits 1 in
every state; so does a missing panel allele (it carries no evidence).
"""
from __future__ import annotations

import contextlib
import copy
import hashlib
import io
import math
import os
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Dict, Literal, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from .genetic_map import FloatSeq, GeneticMap, MapError, NoSuchContig, check_positions, same_contig
from .haplotypes import HaplotypeSet

if TYPE_CHECKING:
    from .align import Alignment, OnMismatch
    from .decode import Decoded

__all__ = ["Background", "CopyingModel", "Function", "Path", "Posterior", "PosteriorFunction",
           "default_mismatch", "switch_probabilities"]

PosteriorFunction = Literal["fwd_bkwd_fast", "fwd_bkwd_lowmem", "fwd_bkwd_scaled"]
Function = Literal["fwd_bkwd", "fwd_bkwd_fast", "fwd_bkwd_lowmem", "fwd_bkwd_scaled", "viterbi_path"]
POSTERIOR_FUNCTIONS: Tuple[PosteriorFunction, ...] = ("fwd_bkwd_fast", "fwd_bkwd_lowmem", "fwd_bkwd_scaled")
FUNCTIONS: Tuple[Function, ...] = ("fwd_bkwd", "fwd_bkwd_fast", "fwd_bkwd_lowmem", "fwd_bkwd_scaled",
                                   "viterbi_path")
CHUNK_ELEMENTS = 1 << 16  # panel entries compared at a time while filling emissions
COUNT_ELEMENTS = 1 << 22  # panel entries counted at a time

ArrayLike = Union[np.ndarray, Sequence[float], float]
_ALIGN_HINT = ("put queries from another file on the panel's sites with vaskel.align.align_to_panel(queries, "
               "panel) first")


def default_mismatch(n: int) -> float:
    """The mismatch probability estimated from the panel size n (Li and Stephens 2003, A2-A3).

    theta = 1 / (sum of 1/j for j = 1 .. n-2) and mismatch = theta / (2 (n + theta)),
    the same estimate as lshmm's ``estimate_mutation_probability(n)``.
    """
    if n < 3:
        raise ValueError(f"the default mismatch probability needs at least 3 panel haplotypes, not {n}; "
                         "give mismatch=")
    theta = 1.0 / sum(1.0 / j for j in range(1, n - 1))
    return 0.5 * theta / (n + theta)


def switch_probabilities(cm: ArrayLike, n: int, *, ne: Optional[float] = None,
                         switch_rate: Optional[float] = None) -> np.ndarray:
    """Probability of a switch between neighbouring sites, from their genetic positions.

    With ``ne`` the rate is Li and Stephens' rho / n = 4 Ne / n switches per
    Morgan; with ``switch_rate`` it is given directly (per Morgan). The
    probability over a distance of d Morgans is ``1 - exp(-rate * d)``.
    Entry 0 (no site before the first) is 0, as lshmm has it.
    """
    if (ne is None) == (switch_rate is None):
        raise ValueError("give exactly one of ne and switch_rate")
    rate = 4.0 * float(ne) / n if ne is not None else float(switch_rate)  # type: ignore[arg-type]
    if not (math.isfinite(rate) and rate >= 0):
        raise ValueError(f"the switch rate must be finite and >= 0 (ne={ne}, switch_rate={switch_rate})")
    cm_arr = np.asarray(cm, dtype=np.float64)
    d = np.diff(cm_arr) / 100.0
    if np.any(d < 0) or not np.all(np.isfinite(d)):
        i = int(np.flatnonzero(~(d >= 0))[0])
        raise ValueError(f"genetic positions must be finite and non-decreasing: {cm_arr[i]:g} cM "
                         f"at site {i} then {cm_arr[i + 1]:g} cM")
    return np.concatenate(([0.0], -np.expm1(-rate * d)))


@dataclass(frozen=True)
class Background:
    """State 0 as a background state: "no close copy of the query in the panel".

    Parameters
    ----------
    rate_in : float
        Switches into the background from a copying state, per Morgan.
    rate_out : float
        Switches out of the background into the copying states, per Morgan
        (the haplotype is then drawn uniformly from the panel).
    start : float
        Probability that the query starts in the background.

    At a site the background emits the query's allele with its frequency
    among the panel's calls there, smoothed by one count per allele:
    (count of the allele + 1) / (called haplotypes + a), a the number of
    alleles at the site.
    """

    rate_in: float
    rate_out: float
    start: float = 0.01

    def __post_init__(self) -> None:
        for name in ("rate_in", "rate_out"):
            v = getattr(self, name)
            if not (math.isfinite(v) and v >= 0):
                raise ValueError(f"Background.{name} must be finite and >= 0, not {v}")
        if not 0.0 <= self.start <= 1.0:
            raise ValueError(f"Background.start must be a probability, not {self.start}")


class Posterior(NamedTuple):
    """What a posterior function gives for one query, at the sites only."""

    post: np.ndarray  # states x sites (state 0 the background), or 1 x sites for fwd_bkwd_lowmem
    tot_ll: float  # natural log of the probability of the query


class Path(NamedTuple):
    """The Viterbi path of one query."""

    states: np.ndarray  # state per site (0 the background, j haplotype j-1)
    haplotypes: np.ndarray  # panel haplotype per site, -1 for the background
    score: float  # natural log of the probability of the path with the query


class CopyingModel:
    """The copying model of queries against one reference panel.

    Built once from the panel, the sites' genetic positions and the
    parameters; the transitions, start values and mismatch probabilities are
    shared by every query, and :meth:`emissions` makes the one k x l array
    that depends on the query.

    Parameters
    ----------
    panel : HaplotypeSet or array of int
        n haplotypes x m sites of allele codes (-1 missing). A HaplotypeSet
        brings its positions, names, contig and alleles.
    positions : sequence of float, optional
        Base-pair positions of the sites (strictly increasing), for
        `genetic_map`.
    cm : sequence of float, optional
        Genetic position of each site in cM (instead of `genetic_map`).
    genetic_map : GeneticMap, str, os.PathLike or float, optional
        A map (every site must lie within it); the path of a map file, read
        with :meth:`GeneticMap.read` (taking the panel's contig when the
        panel is a HaplotypeSet); or a constant rate in cM per megabase.
    ne : float, optional
        Effective population size: 4 Ne / n switches per Morgan.
    switch_rate : float, optional
        Switches per Morgan.
    switch_prob : float or sequence of float, optional
        The switch probability of every step, or one per site (entry 0
        unused); needs no genetic positions. Give exactly one of `ne`,
        `switch_rate` and `switch_prob`.
    mismatch : float or sequence of float, optional
        Mismatch probability (per site or for all); default
        :func:`default_mismatch` of n.
    background : Background, optional
        Make state 0 a background state; without it state 0 is impossible.
    names : sequence of str, optional
        Names of the panel haplotypes (default those of a HaplotypeSet, or
        ``hap0``, ``hap1``, ...).

    Attributes
    ----------
    n_haplotypes, n_sites : int
        n and m.
    n_states, n_loci : int
        k = n + 1 and l = m + 2, the sizes of ``e_mat``.
    positions : numpy.ndarray or None
        The sites' base-pair positions, when known.
    contig : str or None
        The panel's contig (None for a panel of bare arrays).
    alleles : numpy.ndarray or None
        The panel's alleles per site, as in
        :attr:`vaskel.haplotypes.HaplotypeSet.alleles` (None for a panel of
        bare arrays). They take no part in the numbers; with them a query's
        allele code must name one of the site's alleles, and
        :meth:`check_queries` compares the queries' alleles with them.
    sites : slice
        The columns of the sites in every k x l array (1 .. m).
    t_mat, log_t_mat : numpy.ndarray
        The l x 3 x 3 pooled transitions, and their logarithms.
    in_val : float
        0.0 (see the module's notes).
    log_start : numpy.ndarray
        The k log start values of ``viterbi_path`` (0 for state 0, -inf else).
    switch_prob, mismatch : numpy.ndarray
        Per site (``switch_prob[0]`` unused).
    parameters : dict
        The parameters as given (numbers, "per site" for arrays, the name
        of a map: the path of its file), for
        people reading a results store; :meth:`fingerprint` identifies the
        model exactly.
    """

    def __init__(
        self,
        panel: Union[HaplotypeSet, np.ndarray],
        positions: Optional[FloatSeq] = None,
        *,
        cm: Optional[FloatSeq] = None,
        genetic_map: Union[GeneticMap, str, "os.PathLike[str]", float, None] = None,
        ne: Optional[float] = None,
        switch_rate: Optional[float] = None,
        switch_prob: Optional[ArrayLike] = None,
        mismatch: Optional[ArrayLike] = None,
        background: Optional[Background] = None,
        names: Optional[Sequence[str]] = None,
    ) -> None:
        """Lay out the model of `panel`: give the sites' genetic positions (`cm`, or
        `genetic_map` with `positions`) and one of `ne`, `switch_rate` and
        `switch_prob`; see the class's Parameters.

        Raises
        ------
        ValueError
            Parameters that do not fit together or the panel, naming them
            (:class:`~vaskel.genetic_map.MapError` for a map that does not
            cover the sites or a map file that cannot be read as one).
        FileNotFoundError
            `genetic_map` names no file.
        """
        contig = None
        self.alleles: Optional[np.ndarray] = None
        if isinstance(panel, HaplotypeSet):
            contig = panel.contig
            if positions is None:
                positions = panel.positions
            if names is None:
                names = panel.names
            self.alleles = panel.alleles
            panel = panel.haplotypes
        self.contig: Optional[str] = contig
        haps = _allele_codes(panel, "panel", ndim=2)
        n, m = haps.shape
        if n < 1 or m < 1:
            raise ValueError(f"the panel has {n} haplotypes and {m} sites; it needs at least one of each")
        self.panel = haps
        self.n_haplotypes, self.n_sites = int(n), int(m)
        self.n_states, self.n_loci = self.n_haplotypes + 1, self.n_sites + 2
        self.sites = slice(1, m + 1)
        self.names = tuple(names) if names is not None else tuple(f"hap{j}" for j in range(n))
        if len(self.names) != n:
            raise ValueError(f"{len(self.names)} names for {n} panel haplotypes")
        self.positions = None if positions is None else check_positions(positions)
        if self.positions is not None and self.positions.size != m:
            raise ValueError(f"{self.positions.size} positions for a panel of {m} sites")
        self.background = background
        if background is not None and cm is None and genetic_map is None:
            raise ValueError("a background state needs the sites' genetic positions (cm= or genetic_map=)")

        described = os.fspath(genetic_map) if isinstance(genetic_map, (str, os.PathLike)) else genetic_map
        genetic_map = _genetic_map(genetic_map, contig)
        self.parameters = _describe(ne=ne, switch_rate=switch_rate, switch_prob=switch_prob, mismatch=mismatch,
                                    cm=cm, genetic_map=described, background=background)
        self.switch_prob = self._switches(cm, genetic_map, ne, switch_rate, switch_prob)
        self.counts = _allele_counts(haps)
        self._n_alleles = None if self.alleles is None else \
            np.fromiter((len(a) for a in self.alleles), dtype=np.int64, count=m)
        self.mismatch = self._mismatches(mismatch)
        self.t_mat = self._transitions()
        with np.errstate(divide="ignore"):
            self.log_t_mat = np.log(self.t_mat)
        self.in_val = 0.0
        self.log_start = np.full(self.n_states, -np.inf)
        self.log_start[0] = 0.0

    # ------------------------------------------------------------------
    # Parameters

    def _switches(self, cm: Any, genetic_map: Any, ne: Any, switch_rate: Any, switch_prob: Any) -> np.ndarray:
        m = self.n_sites
        given = [k for k, v in (("ne", ne), ("switch_rate", switch_rate), ("switch_prob", switch_prob))
                 if v is not None]
        if len(given) != 1:
            raise ValueError("give exactly one of ne, switch_rate and switch_prob"
                             + (f" (got {', '.join(given)})" if given else ""))
        if switch_prob is not None:
            if cm is not None or genetic_map is not None:
                raise ValueError("switch_prob needs no genetic positions: give cm/genetic_map with ne or "
                                 "switch_rate instead")
            r = _per_site(switch_prob, m, "switch_prob")
            r[0] = 0.0
            if np.any((r < 0) | (r > 1)) or not np.all(np.isfinite(r)):
                raise ValueError("switch_prob must hold probabilities (between 0 and 1)")
            return r
        if (cm is None) == (genetic_map is None):
            raise ValueError("give the sites' genetic positions: cm= (cM per site) or genetic_map= "
                             "(a GeneticMap, a map file or a rate in cM/Mb, with positions)")
        if cm is None:
            if self.positions is None:
                raise ValueError("a genetic map needs the sites' base-pair positions (positions=)")
            cm = genetic_map.cm_at(self.positions)
        cm_arr = np.asarray(cm, dtype=np.float64)
        if cm_arr.shape != (m,):
            raise ValueError(f"cm has shape {cm_arr.shape}; the panel has {m} sites")
        self.cm = cm_arr
        return switch_probabilities(cm_arr, self.n_haplotypes, ne=ne, switch_rate=switch_rate)

    def _mismatches(self, mismatch: Any) -> np.ndarray:
        mu = _per_site(default_mismatch(self.n_haplotypes) if mismatch is None else mismatch,
                       self.n_sites, "mismatch")
        # The query may bring one allele more than the panel has.
        most = (self.counts > 0).sum(axis=1) + 1
        if not np.all(np.isfinite(mu)) or np.any(mu <= 0) or np.any((most - 1) * mu > 1):
            j = int(np.flatnonzero(~((mu > 0) & ((most - 1) * mu <= 1)))[0])
            raise ValueError(f"mismatch at site {j} is {mu[j]}: it must be > 0 and at most 1/(a-1) = "
                             f"{1 / (most[j] - 1):g} for the up to {most[j]} alleles there")
        return mu

    def _transitions(self) -> np.ndarray:
        n, l = self.n_haplotypes, self.n_loci  # noqa: E741
        r = self.switch_prob[1:]  # steps into sites 1 .. m-1
        t = np.empty((l, 3, 3))
        bg = self.background
        start = bg.start if bg is not None else 0.0
        t[1] = [[start, (1 - start) / n, (1 - start) / n]] * 3  # every state to the start distribution
        steps = t[2 : l - 1]
        if bg is None:
            steps[:, 0, 0], steps[:, 0, 1], steps[:, 1, 0] = 0.0, 1.0 / n, 0.0
            steps[:, 1, 2] = r / n
            steps[:, 1, 1] = (1.0 - r) + r / n
        else:
            d = np.diff(self.cm) / 100.0
            j0, q = -np.expm1(-bg.rate_out * d), -np.expm1(-bg.rate_in * d)
            steps[:, 0, 0], steps[:, 0, 1], steps[:, 1, 0] = 1.0 - j0, j0 / n, q
            steps[:, 1, 2] = (1.0 - q) * r / n
            steps[:, 1, 1] = (1.0 - q) * (1.0 - r) + steps[:, 1, 2]
        steps[:, 0, 2] = steps[:, 0, 1]
        steps[:, 2] = steps[:, 1]
        t[l - 1] = [[1.0, 0.0, 0.0]] * 3  # every state to state 0, weighted 1 at the end
        t[0] = t[1]  # never read
        return t

    # ------------------------------------------------------------------
    # Identity and sharing

    def fingerprint(self) -> Dict[str, str]:
        """SHA-256 digests that identify the panel and the model's numbers.

        ``panel``: the haplotypes (shape and allele codes) and, when known, the
        sites' positions and alleles; ``model``: everything else the results depend on
        (transitions, mismatch probabilities, whether state 0 is a background).
        Two models with equal fingerprints give the same bits for every query.
        """
        panel = hashlib.sha256(repr(self.panel.shape).encode())
        panel.update(self.panel.data.cast("B"))
        if self.positions is not None:
            panel.update(np.ascontiguousarray(self.positions, dtype=np.float64).tobytes())
        if self.alleles is not None:
            # Unit and record separators, which no allele string holds.
            panel.update(b"alleles" + "\x1e".join("\x1f".join(map(str, a)) for a in self.alleles).encode())
        model = hashlib.sha256(repr((self.n_states, self.n_loci, self.background is not None,
                                     self.in_val)).encode())
        for arr in (self.t_mat, self.mismatch):
            model.update(np.ascontiguousarray(arr).tobytes())
        return {"panel": panel.hexdigest(), "model": model.hexdigest()}

    def with_panel(self, panel: np.ndarray) -> "CopyingModel":
        """This model over another array holding the same panel (for instance in shared memory).

        Nothing is recomputed or copied. The array must be int8, C-contiguous
        and of the panel's shape, and must hold the panel's allele codes
        (that is not checked here, it would cost a pass over the panel;
        :meth:`fingerprint` tells).
        """
        shape = (self.n_haplotypes, self.n_sites)
        if not isinstance(panel, np.ndarray) or panel.dtype != np.int8 or panel.shape != shape \
                or not panel.flags.c_contiguous:
            raise ValueError(f"the panel must be a C-contiguous int8 array of shape {shape}")
        other = copy.copy(self)
        other.panel = panel
        return other

    # ------------------------------------------------------------------
    # One query

    def check_query(self, query: Any) -> np.ndarray:
        """The query as int8 allele codes, checked against the panel's sites.

        Where the panel's alleles are known, a code must name one of them
        (a code beyond a site's alleles is an error naming the site). Where
        they are not, a code the panel's calls never show is one allele more
        at the site. The codes are taken to be in the panel's coding: for a
        HaplotypeSet of queries, :meth:`check_queries` compares and recodes.
        """
        q = _allele_codes(query, "query", ndim=1)
        if q.size != self.n_sites:
            raise ValueError(f"the query has {q.size} sites but the panel has {self.n_sites}")
        if self._n_alleles is not None and self.alleles is not None:
            beyond = np.flatnonzero(q >= self._n_alleles)
            if beyond.size:
                j = int(beyond[0])
                a = self.alleles[j]
                raise ValueError(
                    f"the query has allele code {int(q[j])} at {self._where(j)}, where the panel "
                    f"has {len(a)} allele{'s' if len(a) != 1 else ''} ({', '.join(map(str, a))}): codes are "
                    f"0 .. {len(a) - 1} there ({beyond.size} site{'s' if beyond.size != 1 else ''} like this); "
                    "a HaplotypeSet of queries with its own alleles can be recoded to the panel's with "
                    "check_queries() or vaskel.align.align_to_panel()")
        return q

    def check_queries(self, queries: HaplotypeSet, *, on_mismatch: "OnMismatch" = "error") -> "Alignment":
        """Queries at the panel's sites, recoded to the panel's alleles.

        The queries must be on the panel's contig (a leading "chr" ignored)
        and, where the panel's positions are known, at exactly its positions
        (:func:`vaskel.align.align_to_panel` first puts queries from another
        file on the panel's sites). Where both know their alleles, a site
        whose query alleles are a permutation of, or some of, the panel's
        (REF and ALT swapped, say) is recoded to the panel's codes; a query
        allele the panel lacks at a site is an error naming the site, or with
        ``on_mismatch="drop"`` the site is set to missing in every query.
        Where either does not know its alleles, the codes are used as they
        are (and checked as by :meth:`check_query`).

        Returns
        -------
        vaskel.align.Alignment
            ``haplotypes``: the queries in the panel's coding (the panel's
            positions and alleles where known, the queries' names);
            ``report``: what was recoded or dropped
            (:class:`vaskel.align.AlignmentReport`).
        """
        from .align import Alignment, _check_contigs, _check_policy, _report, _where, match_sites

        _check_policy(on_mismatch)
        if not isinstance(queries, HaplotypeSet):
            raise TypeError(f"check_queries() takes a HaplotypeSet, not {type(queries).__name__}; "
                            "check_query() takes one query's allele codes")
        if self.contig is not None:
            _check_contigs(queries.contig, self.contig, "queries")
        if queries.n_sites != self.n_sites:
            raise ValueError(f"the queries' sites are not the panel's: the queries have {queries.n_sites} "
                             f"sites and the panel {self.n_sites}; {_ALIGN_HINT}")
        positions = queries.positions if self.positions is None else self.positions
        if not np.array_equal(queries.positions, positions):
            j = int(np.flatnonzero(queries.positions != positions)[0])
            raise ValueError(f"the queries' sites are not the panel's: site {j} is at "
                             f"{_where(queries.contig, float(queries.positions[j]))} in the queries and at "
                             f"{_where(self.contig or queries.contig, float(positions[j]))} in the panel; "
                             f"{_ALIGN_HINT}")
        contig = self.contig if self.contig is not None else queries.contig
        out = np.empty_like(queries.haplotypes)
        counts = match_sites(queries.haplotypes, None, out, None, positions, contig, queries.alleles,
                             self.alleles, on_mismatch, "queries")
        alleles = self.alleles if self.alleles is not None else queries.alleles
        report = _report(contig, self.n_sites, queries.n_sites, counts, positions)
        return Alignment(HaplotypeSet(out, positions, queries.names, contig, alleles), report)

    def _where(self, j: int) -> str:
        """Site j, with its contig:position as far as they are known."""
        if self.positions is None:
            return f"site {j}"
        pos = float(self.positions[j])
        text = f"{pos:.0f}" if pos.is_integer() else f"{pos:g}"
        return f"site {j} ({text if self.contig is None else f'{self.contig}:{text}'})"

    def emissions(self, query: Any, *, log: bool = False, out: Optional[np.ndarray] = None) -> np.ndarray:
        """The k x l emission matrix ``e_mat`` of one query (``log=True``: its logarithm).

        Parameters
        ----------
        query : array of int
            m allele codes (-1 missing).
        log : bool
            Return natural logarithms (for ``viterbi_path``), computed in place.
        out : numpy.ndarray, optional
            A C-contiguous float64 k x l array to fill (for instance the one
            of the previous query); otherwise a new one is made.

        The panel is compared with the query a block of haplotypes at a time,
        so that nothing but the result grows with k x l.
        """
        q = self.check_query(query)
        k, l, m = self.n_states, self.n_loci, self.n_sites  # noqa: E741
        if out is None:
            e = np.empty((k, l))
        else:
            if out.shape != (k, l) or out.dtype != np.float64 or not out.flags.c_contiguous:
                raise ValueError(f"out must be a C-contiguous float64 array of shape {(k, l)}")
            e = out
        called, mis, match, bg = self.site_emissions(q)
        one = 1.0
        if log:
            # The logarithms of the few values per site, which is what taking
            # the logarithm of the whole array would give, element by element.
            with np.errstate(divide="ignore"):
                mis, match, one = np.log(mis), np.log(match), 0.0
                bg = None if bg is None else np.log(bg)

        e[:, 0] = one
        e[:, l - 1] = one
        e[0, 1 : l - 1] = (-np.inf if log else 0.0) if bg is None else bg
        # Blocks small enough to stay in the processor's cache through the
        # three passes, so that the array is written to memory once.
        rows = max(1, CHUNK_ELEMENTS // m)
        for r0 in range(0, self.n_haplotypes, rows):
            r1 = min(r0 + rows, self.n_haplotypes)
            block = e[1 + r0 : 1 + r1, 1 : l - 1]
            h = self.panel[r0:r1]
            block[...] = mis
            np.copyto(block, match, where=h == q)
            np.copyto(block, one, where=h < 0)
        e[:, 1 + np.flatnonzero(~called)] = one
        return e

    def inputs(self, function: Function, query: Any, *, out: Optional[np.ndarray] = None) -> Tuple[Any, ...]:
        """The positional arguments of ``cfunc.<function>`` for one query.

        ``fwd_bkwd_fast``, ``fwd_bkwd_lowmem``, ``fwd_bkwd_scaled``:
        ``(e_mat, t_mat, in_val)``. ``viterbi_path``: ``(e_mat0, t_mat0,
        end_p0)`` in log space. ``fwd_bkwd`` (one k x k matrix for every
        step, so only for a model whose switch probability is the same at
        every step, and without a background or with constant distances):
        ``(e_mat, A - I, fwd, bwd, None)`` over the m sites alone, with
        ``fwd[:, 0]`` = log start + log emission at the first site and
        ``bwd[:, -1]`` = 0; its fwd and bwd are two more k x m arrays.
        """
        if function in POSTERIOR_FUNCTIONS:
            return self.emissions(query, out=out), self.t_mat, self.in_val
        if function == "viterbi_path":
            return self.emissions(query, log=True, out=out), self.log_t_mat, self.log_start
        if function == "fwd_bkwd":
            return self._full_inputs(query, out)
        raise ValueError(f"no such function {function!r}: choose one of {', '.join(FUNCTIONS)}")

    def _full_inputs(self, query: Any, out: Optional[np.ndarray]) -> Tuple[Any, ...]:
        steps = self.t_mat[2 : self.n_loci - 1]
        if steps.shape[0] > 1 and not np.all(steps == steps[0]):
            raise ValueError("fwd_bkwd takes one transition matrix for every step, and this model's "
                             "transitions vary along the sites: build it with a constant switch_prob "
                             "(and no background, or equally spaced sites)")
        e = self.emissions(query, out=out)[:, self.sites]
        step = steps[0] if steps.shape[0] else self.t_mat[1]
        a = _full_matrix(step, self.n_states)
        start = self.t_mat[1, 0, :2]
        k, m = self.n_states, self.n_sites
        fwd = np.zeros((k, m))
        bwd = np.zeros((k, m))
        with np.errstate(divide="ignore"):
            fwd[0, 0] = np.log(start[0]) + np.log(e[0, 0])
            fwd[1:, 0] = np.log(start[1]) + np.log(e[1:, 0])
        return e, a - np.eye(k), fwd, bwd, None

    def posterior(self, query: Any, function: PosteriorFunction = "fwd_bkwd_fast", *,
                  out: Optional[np.ndarray] = None) -> Posterior:
        """Run one posterior function of cfunc on a query; the posterior at the sites only."""
        from . import cfunc

        if function not in POSTERIOR_FUNCTIONS:
            raise ValueError(f"posterior() runs one of {', '.join(POSTERIOR_FUNCTIONS)}, not {function!r}")
        args = self.inputs(function, query, out=out)
        with np.errstate(divide="ignore"):
            post, _, _, tot_ll = getattr(cfunc, function)(*args, full=True, output=False)
        return Posterior(post[:, self.sites], float(tot_ll))

    def viterbi(self, query: Any, *, out: Optional[np.ndarray] = None) -> Path:
        """The Viterbi path of a query (viterbi_path's printed line is swallowed)."""
        from . import cfunc

        log_e = self.emissions(query, log=True, out=out)
        with contextlib.redirect_stdout(io.StringIO()):
            path = cfunc.viterbi_path(log_e, self.log_t_mat, self.log_start)
        score = self.path_score(path, log_e)
        states = np.asarray(path[self.sites], dtype=np.int64)
        return Path(states, states - 1, score)

    def sample(self, seed: Union[int, np.random.Generator, None] = None) -> Tuple[np.ndarray, np.ndarray]:
        """Draw a query from the model, with its true copying path.

        The path starts from the start distribution and takes each step with
        the model's transition probabilities; a copying state emits its
        haplotype's allele, replaced with probability (a - 1) * mismatch by
        one of the panel's other alleles at the site, and the background
        (or a missing panel allele) emits an allele with the background's
        frequencies.

        Returns
        -------
        query : numpy.ndarray
            int8 allele codes, one per site.
        states : numpy.ndarray
            The true state per site (0 the background, j haplotype j-1).
        """
        rng = np.random.default_rng(seed)
        n, m = self.n_haplotypes, self.n_sites
        t = self.t_mat
        u = rng.random((m, 2))
        states = np.empty(m, dtype=np.int64)
        s = 0  # the start locus
        for i in range(m):
            row = t[i + 1]
            if s == 0:
                s = 0 if u[i, 0] < row[0, 0] else 1 + int(u[i, 1] * n)
            elif u[i, 0] < row[1, 0]:
                s = 0
            elif u[i, 0] >= row[1, 0] + row[1, 1]:  # a switch to one of the other haplotypes
                s = 1 + (s + int(u[i, 1] * (n - 1))) % n
            states[i] = s
        sites = np.arange(m)
        query = np.where(states > 0, self.panel[np.maximum(states - 1, 0), sites], -1).astype(np.int8)
        codes = self.counts.shape[1]
        present = self.counts > 0
        n_alleles = present.sum(axis=1)
        flip = (query >= 0) & (rng.random(m) < (n_alleles - 1) * self.mismatch)
        for j in np.flatnonzero(flip):
            others = np.flatnonzero(present[j] & (np.arange(codes) != query[j]))
            query[j] = rng.choice(others)
        weight = np.where(present, self.counts + 1, 0)
        freq = weight / weight.sum(axis=1, keepdims=True)
        for j in np.flatnonzero(query < 0):
            query[j] = rng.choice(codes, p=freq[j])
        return query, states

    def path_score(self, path: np.ndarray, log_e: np.ndarray) -> float:
        """Log probability of a state path over all l loci together with the query.

        `path` holds a state per locus (as ``viterbi_path`` returns it) and
        `log_e` is the query's log emission matrix.
        """
        p = np.asarray(path, dtype=np.int64)
        if p.shape != (self.n_loci,):
            raise ValueError(f"a path over the model's {self.n_loci} loci is needed, not shape {p.shape}")
        prev, cur = p[:-1], p[1:]
        row = np.where(prev == 0, 0, 1)
        col = np.where(cur == 0, 0, np.where(prev == 0, 1, np.where(cur == prev, 1, 2)))
        loci = np.arange(1, self.n_loci)
        return float(self.log_t_mat[loci, row, col].sum() + log_e[cur, loci].sum())

    def site_emissions(self, q: np.ndarray
                       ) -> Tuple[np.ndarray, np.ndarray, np.ndarray, Optional[np.ndarray]]:
        """The per-site values the emissions of a checked query are made of.

        Returns ``called`` (the sites where the query has an allele), the
        mismatch and match emissions per site, and the background's emission
        per site (None without a background). A missing query allele or
        panel entry emits 1 instead (see :meth:`emissions`).
        """
        m = self.n_sites
        counts = self.counts
        called = q >= 0
        qc = np.where(called, q, 0).astype(np.intp)
        in_panel = called & (qc < counts.shape[1])
        q_count = np.zeros(m, dtype=np.int64)
        q_count[in_panel] = counts[np.flatnonzero(in_panel), qc[in_panel]]
        n_alleles = (counts > 0).sum(axis=1) + (called & (q_count == 0))
        mis = self.mismatch
        match = 1.0 - (n_alleles - 1) * mis
        bg = None if self.background is None else (q_count + 1) / (counts.sum(axis=1) + n_alleles)
        return called, mis, match, bg

    def decode(self, queries: Any, *, haplotype_posterior: bool = True,
               threads: Optional[int] = None) -> "Decoded":
        """Decode many queries at once with the engine on the panel in bits.

        The fields of ``vaskel.cohort.QueryResult`` with a leading query axis,
        bit for bit those of ``decode_query``; see :func:`vaskel.decode.decode`.
        """
        from .decode import decode

        return decode(self, queries, haplotype_posterior=haplotype_posterior, threads=threads)

    def __getstate__(self) -> Dict[str, Any]:
        # The engine's panel in bits is a cache of this process (and cannot be pickled).
        state = self.__dict__.copy()
        state.pop("_bit_panel", None)
        return state


# ----------------------------------------------------------------------


def _genetic_map(value: Any, contig: Optional[str]) -> Optional[GeneticMap]:
    """The GeneticMap that `genetic_map=` stands for (None for None)."""
    if value is None:
        return None
    if isinstance(value, GeneticMap):
        if value.contig is not None and contig is not None and not same_contig(value.contig, contig):
            raise MapError(f"{value.name} was read for chromosome {value.contig}, but the panel's contig is "
                           f"{contig!r}: read the map for the panel's chromosome, or give the panel the map's")
        return value
    if isinstance(value, (str, os.PathLike)):
        path = os.fsdecode(value)
        if not os.path.isfile(path):
            try:
                hint = f" (for a constant rate in cM/Mb give a number: genetic_map={float(path)!r})"
            except ValueError:
                hint = ""
            what = "is a directory, not a map file" if os.path.isdir(path) else "is not a file"
            raise FileNotFoundError(f"genetic_map: {path!r} {what}{hint}")
        try:
            return GeneticMap.read(path, contig=contig)
        except NoSuchContig as exc:
            raise NoSuchContig(f"{exc}; the panel's contig is {contig!r}: give the panel the map's chromosome, "
                               "or read the map with GeneticMap.read(path, contig=...)") from None
    if not isinstance(value, (bool, np.bool_)) and np.ndim(value) == 0:
        try:
            rate = float(value)
        except (TypeError, ValueError):
            pass
        else:
            return GeneticMap.constant(rate)
    raise TypeError(f"genetic_map must be a GeneticMap, the path of a map file or a rate in cM/Mb, "
                    f"not {type(value).__name__}")


def _allele_codes(values: Any, what: str, ndim: int) -> np.ndarray:
    arr = np.asarray(values)
    if arr.ndim != ndim:
        shape = "haplotypes x sites" if ndim == 2 else "one value per site"
        raise ValueError(f"the {what} must be {ndim}-D ({shape}), not of shape {arr.shape}")
    if arr.dtype == bool:
        arr = arr.astype(np.int8)
    if not np.issubdtype(arr.dtype, np.integer):
        raise TypeError(f"the {what} must hold integer allele codes, not {arr.dtype}")
    if arr.size and (arr.min() < -1 or arr.max() > 127):
        bad = int(arr.min()) if arr.min() < -1 else int(arr.max())
        raise ValueError(f"the {what} holds allele code {bad}: codes are 0 .. 127, and -1 for missing")
    return np.ascontiguousarray(arr, dtype=np.int8)


def _allele_counts(haps: np.ndarray) -> np.ndarray:
    """sites x alleles: how many panel haplotypes carry each allele code."""
    n, m = haps.shape
    n_codes = max(int(haps.max()) + 1, 1)
    counts = np.zeros(m * n_codes, dtype=np.int64)
    offsets = np.arange(m, dtype=np.int64) * n_codes
    rows = max(1, COUNT_ELEMENTS // m)
    for r0 in range(0, n, rows):
        h = haps[r0 : r0 + rows]
        idx = (h + offsets)[h >= 0]
        counts += np.bincount(idx, minlength=m * n_codes)
    return counts.reshape(m, n_codes)


def _describe(**given: Any) -> Dict[str, Any]:
    """The given parameters as JSON-friendly values: numbers, "per site" for arrays, None."""
    out: Dict[str, Any] = {}
    for name, value in given.items():
        if value is None or isinstance(value, (bool, str)):
            out[name] = value
        elif isinstance(value, Background):
            out[name] = {"rate_in": value.rate_in, "rate_out": value.rate_out, "start": value.start}
        elif isinstance(value, GeneticMap):
            out[name] = value.name
        elif np.ndim(value) == 0:
            out[name] = float(value)
        else:
            out[name] = "per site"
    return out


def _per_site(value: Any, m: int, what: str) -> np.ndarray:
    arr = np.array(value, dtype=np.float64)
    if arr.ndim == 0:
        return np.full(m, float(arr))
    if arr.shape != (m,):
        raise ValueError(f"{what} must be a number or one per site ({m}), not of shape {arr.shape}")
    return arr


def _full_matrix(t3: np.ndarray, k: int) -> np.ndarray:
    """The k x k matrix that one pooled 3 x 3 matrix stands for (rows: source)."""
    a = np.full((k, k), t3[1, 2])
    a[0, :] = t3[0, 1]
    a[:, 0] = t3[1, 0]
    a[0, 0] = t3[0, 0]
    idx = np.arange(1, k)
    a[idx, idx] = t3[1, 1]
    return a
