"""Decoding queries with the copying-model engine on a panel in bits.

:func:`decode` gives, for many queries at once, the fields of
:class:`vaskel.cohort.QueryResult` (the Viterbi path and its score, the
likelihood, the background's posterior and the best haplotype per site) with
the same bits as :func:`vaskel.cohort.decode_query` on its ``cfunc`` path
(``engine="cfunc"``, ``haplotype_posterior=True``), but without any states x sites array: the
panel is held in bits (one plane per allele code and site, and one of the
missing entries), each state's emission is chosen from the bits as the
passes go, and the passes keep one column in ``checkpoint_every`` loci
(default about the square root of the loci): the backward pass and the
Viterbi traceback recompute a segment at a time from its checkpoint.

The queries run side by side on native threads without the interpreter
lock; Ctrl-C (any signal handler that raises) ends a call within
milliseconds.

Memory: per thread, about ``3 * sqrt(l) * k * lanes`` doubles (the
checkpoints of both recursions and one segment's columns, ``lanes`` queries
side by side); per query in flight (a round holds whole packs for every
thread) six doubles per site of emission values; the results, about 24 bytes
per site and query; the panel in bits, ``k * sites / 8`` bytes per plane,
once for all threads (:func:`engine_memory` tells the per-thread part and
the panel's).

The arithmetic of each query is the statement sequence of the kernels that
:func:`vaskel.cohort.decode_query` calls with ``engine="cfunc"`` (``fwd_bkwd_scaled`` and
``viterbi_path``); the steps that their callers take with NumPy (the
logarithms of the emission values, ``tot_ll`` as NumPy's sum of the
logarithms of the scale factors, the path's score as
:meth:`CopyingModel.path_score` sums it) are taken here with the same NumPy
calls over vectors of the sites.
"""
from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, NamedTuple, Optional, Tuple

import numpy as np

from .copying import CopyingModel, _allele_codes

if TYPE_CHECKING:
    from .cohort import QueryResult

__all__ = ["Decoded", "decode", "decode_one", "default_threads", "engine_memory"]

# The per-site emission values of the queries of one round of the threads are
# made at once: about this many bytes (at least one query per thread).
VALUE_BYTES = 32 * 2**20


class Decoded(NamedTuple):
    """The fields of ``QueryResult`` for q queries, stacked along a leading query axis."""

    path: np.ndarray  # int32 (q, m): panel haplotype per site, -1 the background
    score: np.ndarray  # float64 (q,): log probability of the path with the query
    tot_ll: np.ndarray  # float64 (q,): log probability of the query
    post0: np.ndarray  # float64 (q, m): posterior of the background state
    best: Optional[np.ndarray]  # int32 (q, m): the haplotype of highest posterior, or None
    best_post: Optional[np.ndarray]  # float64 (q, m): its posterior, or None


def default_threads() -> int:
    """The CPUs this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return max(1, len(os.sched_getaffinity(0)))
    return max(1, os.cpu_count() or 1)


def _engine() -> Any:
    from . import _engine as module

    return module


def _bits(model: CopyingModel) -> Any:
    """The model's panel in bits, made once per model and panel array."""
    cached = model.__dict__.get("_bit_panel")
    if cached is not None and cached[0] is model.panel:
        return cached[1]
    bits = _engine().bit_panel(np.ascontiguousarray(model.panel, dtype=np.int8))
    model.__dict__["_bit_panel"] = (model.panel, bits)
    return bits


def engine_memory(model: CopyingModel, *, threads: Optional[int] = None,
                  checkpoint_every: Optional[int] = None) -> int:
    """Bytes the engine holds for a call on `threads` threads, the panel in bits included."""
    n = default_threads() if threads is None else _check_threads(threads)
    per = _engine().worker_bytes(model.n_states, model.n_loci, checkpoint_every or 0)
    return int(n * per + _engine().bit_panel_bytes(_bits(model)))


def _check_threads(threads: Any) -> int:
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or threads < 1:
        raise ValueError(f"threads must be a whole number >= 1 (or None for all CPUs), not {threads!r}")
    return int(threads)


def _site_values(model: CopyingModel, q: np.ndarray, out: np.ndarray) -> Tuple[np.ndarray, ...]:
    """Fill out (6 x m) with the emission values the engine reads for query q.

    Rows: state 0, a matching and a mismatching haplotype, then their
    logarithms; 1 (log 0) at the sites where the query is missing, as
    :meth:`CopyingModel.emissions` has it. Returns (called, log_e0,
    log_match, log_mismatch) for the path's score.
    """
    called, mis, match, bg = model.site_emissions(q)
    with np.errstate(divide="ignore"):
        log_mis, log_match = np.log(mis), np.log(match)
        log_bg = None if bg is None else np.log(bg)
    np.copyto(out[0], np.where(called, 0.0 if bg is None else bg, 1.0))
    np.copyto(out[1], np.where(called, match, 1.0))
    np.copyto(out[2], np.where(called, mis, 1.0))
    np.copyto(out[3], np.where(called, -np.inf if log_bg is None else log_bg, 0.0))
    np.copyto(out[4], np.where(called, log_match, 0.0))
    np.copyto(out[5], np.where(called, log_mis, 0.0))
    return called, out[3], out[4], out[5]


def _path_score(model: CopyingModel, path: np.ndarray, q: np.ndarray, called: np.ndarray,
                log_e0: np.ndarray, log_match: np.ndarray, log_mis: np.ndarray) -> float:
    """:meth:`CopyingModel.path_score` of a path, from the path's own emissions only."""
    p = np.asarray(path, dtype=np.int64)
    prev, cur = p[:-1], p[1:]
    row = np.where(prev == 0, 0, 1)
    col = np.where(cur == 0, 0, np.where(prev == 0, 1, np.where(cur == prev, 1, 2)))
    loci = np.arange(1, model.n_loci)
    m = model.n_sites
    at = cur[:m]  # the states at the sites
    h = model.panel[np.maximum(at - 1, 0), np.arange(m)]
    copying = np.where(~called | (h < 0), 0.0, np.where(h == q, log_match, log_mis))
    log_e = np.empty(model.n_loci - 1)
    log_e[:m] = np.where(at == 0, log_e0, copying)
    log_e[m] = 0.0  # the end locus
    return float(model.log_t_mat[loci, row, col].sum() + log_e.sum())


def decode(model: CopyingModel, queries: Any, *, haplotype_posterior: bool = True,
           threads: Optional[int] = None, checkpoint_every: Optional[int] = None) -> Decoded:
    """Decode queries against the model's panel: the fields of ``QueryResult`` for each.

    Parameters
    ----------
    model : CopyingModel
    queries : array of int
        q x m allele codes (-1 missing), one query per row.
    haplotype_posterior : bool
        False leaves out ``best`` and ``best_post`` (None); ``post0`` and
        ``tot_ll`` are the same either way.
    threads : int, optional
        Native threads (default: the CPUs this process may use).
    checkpoint_every : int, optional
        Loci between the checkpoints of the passes (default about the square
        root of the loci): fewer checkpoints, more recomputation.

    Returns
    -------
    Decoded
        ``path`` int32 (q, m), ``score`` and ``tot_ll`` float64 (q,), ``post0``,
        ``best`` int32 and ``best_post`` (q, m); the same bits as
        ``decode_query(model, query, haplotype_posterior=True, engine="cfunc")`` for each row.

    Raises
    ------
    ZeroDivisionError
        Where the ``cfunc`` path raises it: a query whose forward column sums to
        zero (its probability underflows); the message names the query.
    """
    return _decode(model, queries, haplotype_posterior, threads, checkpoint_every, 3)


def _decode(model: CopyingModel, queries: Any, haplotype_posterior: bool, threads: Optional[int],
            checkpoint_every: Optional[int], parts: int) -> Decoded:
    """decode(); parts 1 or 2 run only the posterior passes or only the Viterbi path (for
    timing them: the fields of the other are left unset)."""
    if checkpoint_every is not None and (isinstance(checkpoint_every, bool)
                                         or not isinstance(checkpoint_every, (int, np.integer))
                                         or checkpoint_every < 1):
        raise ValueError(f"checkpoint_every must be a whole number >= 1, not {checkpoint_every!r}")
    n_threads = default_threads() if threads is None else _check_threads(threads)
    codes = _allele_codes(queries, "queries", ndim=2)
    n_q, m = codes.shape
    if m != model.n_sites:
        raise ValueError(f"the queries have {m} sites but the panel has {model.n_sites}")
    l = model.n_loci  # noqa: E741
    engine = _engine()
    bits = _bits(model)
    t = np.ascontiguousarray(model.t_mat, dtype=np.float64)
    log_t = np.ascontiguousarray(model.log_t_mat, dtype=np.float64)
    log_start = np.ascontiguousarray(model.log_start, dtype=np.float64)
    path = np.empty((n_q, m), dtype=np.int32)
    score = np.empty(n_q)
    tot_ll = np.empty(n_q)
    post0 = np.empty((n_q, m))
    best = np.empty((n_q, m), dtype=np.int32) if haplotype_posterior else None
    best_post = np.empty((n_q, m)) if haplotype_posterior else None
    # A round: whole packs for every thread, as many as the value budget allows (a round of
    # fewer packs than threads would leave threads idle).
    width = engine.lane_width()
    packs = max(1, VALUE_BYTES // (n_threads * width * 6 * 8 * m))
    chunk = min(max(n_q, 1), n_threads * width * packs)
    values = np.empty((chunk, 6, m))
    c = np.empty((chunk, l))
    states = np.empty((chunk, l), dtype=np.int32)
    status = np.empty(chunk, dtype=np.int8)
    for q0 in range(0, n_q, chunk):
        q1 = min(q0 + chunk, n_q)
        n = q1 - q0
        logs = [_site_values(model, codes[q], values[q - q0]) for q in range(q0, q1)]
        engine.decode(bits, t, log_t, log_start, float(model.in_val), codes[q0:q1], values[:n], c[:n],
                      post0[q0:q1], None if best is None else best[q0:q1],
                      None if best_post is None else best_post[q0:q1], states[:n], status[:n],
                      n_threads, int(checkpoint_every or 0), parts)
        for i in range(n):
            if status[i] == 1:
                raise ZeroDivisionError(f"float division (query {q0 + i}: a forward column sums to 0)")
            if status[i] != 0:
                raise RuntimeError(f"the engine left query {q0 + i} undone")
            if parts & 1:
                tot_ll[q0 + i] = float(np.sum(np.log(c[i])))
            if parts & 2:
                score[q0 + i] = _path_score(model, states[i], codes[q0 + i], *logs[i])
                path[q0 + i] = states[i, 1 : l - 1] - 1
    return Decoded(path, score, tot_ll, post0, best, best_post)


def decode_one(model: CopyingModel, query: Any, haplotype_posterior: bool = True) -> "QueryResult":
    """One query through the engine: the ``QueryResult`` of ``decode_query(..., engine="cfunc")``, bit for bit.

    Raises ZeroDivisionError("float division") where that path does.
    """
    from .cohort import QueryResult

    q = model.check_query(query)
    try:
        r = decode(model, q[None, :], haplotype_posterior=haplotype_posterior, threads=1)
    except ZeroDivisionError:
        raise ZeroDivisionError("float division") from None
    best = None if r.best is None else r.best[0]
    best_post = None if r.best_post is None else r.best_post[0]
    return QueryResult(r.path[0], float(r.score[0]), float(r.tot_ll[0]), r.post0[0], best, best_post)
