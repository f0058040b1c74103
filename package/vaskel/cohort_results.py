"""What a cohort's decoding gives: one query's :class:`QueryResult`, a cohort's :class:`CohortResult`.

:func:`decode_query` decodes one query; :func:`vaskel.cohort.decode_cohort`
runs it on many, here or in worker processes, and
:mod:`vaskel.cohort_store` keeps the results on disk.
"""
from __future__ import annotations

import os
import sys
from dataclasses import dataclass
from typing import Any, Dict, List, Literal, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from .copying import CopyingModel

__all__ = ["ENGINES", "CohortResult", "QueryResult", "decode_query", "peak_rss", "query_results"]

ENGINES = ("engine", "cfunc")


class QueryResult(NamedTuple):
    """What a cohort keeps of one query, at the panel's m sites.

    path : int32 (m,)
        The Viterbi path (``viterbi_path``): the panel haplotype copied at
        each site, -1 for the background state.
    score : float
        Natural log of the probability of that path together with the query.
    tot_ll : float
        Natural log of the probability of the query (``fwd_bkwd_scaled``, or
        ``fwd_bkwd_lowmem`` without the haplotype posterior).
    post0 : float64 (m,)
        Posterior probability of the background state at each site (0 when
        the model has none).
    best : int32 (m,) or None
        The panel haplotype with the highest posterior at each site (the
        lowest index among equals).
    best_post : float64 (m,) or None
        Its posterior.

    The path and its score say which mosaic explains the query best; the
    posterior fields say how sure each site is (a path through many identical
    haplotypes has a low ``best_post`` although it fits perfectly), and the
    likelihood compares queries and models. ``best`` and ``best_post`` need
    the posterior of every state, which costs memory; ``post0`` and
    ``tot_ll`` do not.
    """

    path: np.ndarray
    score: float
    tot_ll: float
    post0: np.ndarray
    best: Optional[np.ndarray]
    best_post: Optional[np.ndarray]


def decode_query(model: CopyingModel, query: Any, *, haplotype_posterior: bool = True,
                 out: Optional[np.ndarray] = None, engine: Literal["engine", "cfunc"] = "engine") -> QueryResult:
    """Decode one query: the fields of :class:`QueryResult`.

    Parameters
    ----------
    model : CopyingModel
    query : array of int
        The query's m allele codes (-1 missing).
    haplotype_posterior : bool
        True: ``best`` and ``best_post`` are filled. False: they are None
        (see `engine` for ``post0`` and ``tot_ll`` then).
    out : numpy.ndarray, optional
        With ``engine="cfunc"``: a C-contiguous float64 k x l array that
        holds the emissions, then the log emissions (a worker reuses it for
        every query). The engine needs none and ignores it.
    engine : {"engine", "cfunc"}
        "engine" (default): :func:`vaskel.decode.decode_one`, the panel in
        bits and checkpointed passes, no k x l array. "cfunc": the functions
        of :mod:`vaskel.cfunc` over k x l arrays: with the haplotype
        posterior ``fwd_bkwd_scaled`` (peak memory: ``out`` and three more k
        x l arrays), without it ``fwd_bkwd_lowmem`` (peak: ``out``, one more
        k x l array, and ``viterbi_path``'s score matrix and int16
        back-pointers), then ``viterbi_path``.

    With ``haplotype_posterior=True`` both engines give the same bits in
    every field. With False the path, its score and ``best``/``best_post``
    (None) agree, but ``post0`` and ``tot_ll`` are ``fwd_bkwd_scaled``'s
    with the engine (the same bits as with True) and ``fwd_bkwd_lowmem``'s
    with "cfunc", which can differ from them in the last bits.
    """
    if engine == "engine":
        from .decode import decode_one

        return decode_one(model, query, haplotype_posterior)
    if engine != "cfunc":
        raise ValueError(f"engine must be one of {', '.join(ENGINES)}, not {engine!r}")
    if out is None:
        out = np.empty((model.n_states, model.n_loci))
    best = best_post = None
    if haplotype_posterior:
        post, tot_ll = model.posterior(query, "fwd_bkwd_scaled", out=out)
        post0 = post[0].copy()
        best, best_post = _best_haplotype(post[1:])
        del post
    else:
        post, tot_ll = model.posterior(query, "fwd_bkwd_lowmem", out=out)
        post0 = post[0].copy()
    path = model.viterbi(query, out=out)
    return QueryResult(path.haplotypes.astype(np.int32), path.score, tot_ll, post0, best, best_post)


def query_results(decoded: Any) -> List[QueryResult]:
    """The rows of a :class:`vaskel.decode.Decoded` (the engine's stacked fields) as QueryResults."""
    d = decoded
    return [QueryResult(d.path[i], float(d.score[i]), float(d.tot_ll[i]), d.post0[i],
                        None if d.best is None else d.best[i], None if d.best_post is None else d.best_post[i])
            for i in range(len(d.score))]


def _best_haplotype(post: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Row index and value of each column's maximum (first among equals).

    One row at a time: NumPy's argmax over axis 0 walks a C-ordered array
    column by column, ten times slower on a large panel.
    """
    value = post[0].copy()
    index = np.zeros(post.shape[1], dtype=np.int32)
    higher = np.empty(post.shape[1], dtype=bool)
    for j in range(1, post.shape[0]):
        row = post[j]
        np.greater(row, value, out=higher)
        np.copyto(value, row, where=higher)
        index[higher] = j
    return index, value


@dataclass
class CohortResult:
    """The results of a cohort: one row per query, one column per site.

    Attributes
    ----------
    names : tuple of str
        The queries' names, in the order of the rows.
    path, score, tot_ll, post0, best, best_post : numpy.ndarray
        The fields of :class:`QueryResult` stacked: (q, m) arrays and (q,)
        for the scores; ``best`` and ``best_post`` are None without the
        haplotype posterior.
    haplotype_names : tuple of str
        The panel haplotypes that the indices of ``path`` and ``best`` name.
    done : numpy.ndarray
        bool (q,): which queries hold results (all of them, unless read
        from the store of an unfinished run).
    peak_worker_memory : int
        The largest peak resident memory of a worker process in bytes, 0
        when not measured (in this process, or read from a store).
    positions : numpy.ndarray or None
        float64 (m,): the sites' base-pair positions, when the model knows
        them.
    contig : str or None
        The contig of the sites (the panel's), when known.
    """

    names: Tuple[str, ...]
    path: np.ndarray
    score: np.ndarray
    tot_ll: np.ndarray
    post0: np.ndarray
    best: Optional[np.ndarray]
    best_post: Optional[np.ndarray]
    haplotype_names: Tuple[str, ...]
    done: np.ndarray
    peak_worker_memory: int = 0
    positions: Optional[np.ndarray] = None
    contig: Optional[str] = None

    @classmethod
    def empty(cls, names: Sequence[str], haplotype_names: Sequence[str], n_sites: int,
              haplotype_posterior: bool) -> "CohortResult":
        q, m = len(names), n_sites
        hp = haplotype_posterior
        return cls(tuple(names), np.full((q, m), -1, np.int32), np.full(q, np.nan), np.full(q, np.nan),
                   np.full((q, m), np.nan), np.full((q, m), -1, np.int32) if hp else None,
                   np.full((q, m), np.nan) if hp else None, tuple(haplotype_names), np.zeros(q, bool))

    def put(self, i: int, r: QueryResult) -> None:
        """Store the result of query i."""
        self.path[i], self.score[i], self.tot_ll[i], self.post0[i] = r.path, r.score, r.tot_ll, r.post0
        if self.best is not None and self.best_post is not None:
            self.best[i], self.best_post[i] = r.best, r.best_post
        self.done[i] = True

    def query(self, name: str) -> QueryResult:
        """The results of one query, by name."""
        try:
            i = self.names.index(name)
        except ValueError:
            raise KeyError(f"no query named {name!r}") from None
        best = None if self.best is None else self.best[i]
        best_post = None if self.best_post is None else self.best_post[i]
        return QueryResult(self.path[i], float(self.score[i]), float(self.tot_ll[i]), self.post0[i],
                           best, best_post)

    def arrays(self) -> Dict[str, np.ndarray]:
        """The per-query fields by name (those that this result holds), as views."""
        names = ("path", "score", "tot_ll", "post0", "best", "best_post")
        return {name: getattr(self, name) for name in names if getattr(self, name) is not None}

    @classmethod
    def read(cls, store: Union[str, "os.PathLike[str]"]) -> "CohortResult":
        """The results held by a Zarr store of :func:`vaskel.cohort.decode_cohort` (finished or not).

        Every row marked done is checked against its checksums first.

        Raises
        ------
        vaskel.cohort_store.StoreDamaged
            A row marked done that cannot be read or does not match its
            checksum (a chunk missing, truncated or changed); the message
            names the store, the array and the query.
        vaskel.cohort_store.StoreMismatch
            The store was made by an older or newer vaskel.
        """
        from .cohort_store import ResultsStore

        rs = ResultsStore.open_existing(store)
        meta = rs.meta
        result = cls.empty(meta["queries"]["names"], meta["panel"]["haplotype_names"], meta["panel"]["n_sites"],
                           meta["haplotype_posterior"])
        rs.load_into(result.arrays(), result.done, on_damage="raise")
        result.positions, result.contig = rs.positions(), meta.get("contig")
        return result


def peak_rss() -> int:
    """This process's peak resident memory in bytes (0 where the system does not say)."""
    try:
        import resource
    except ImportError:
        return 0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return int(peak) if sys.platform == "darwin" else int(peak) * 1024
