"""Decoding a cohort: many query haplotypes against one reference panel.

:func:`decode_cohort` runs the copying model of :mod:`vaskel.copying` on many
queries, in worker processes on this machine or on a ``dask.distributed``
cluster, and returns per query what a cohort study keeps, never a k x l
matrix (see :class:`QueryResult`). The results are the same bits whatever
runs them: :func:`decode_query` on one query in this process, a pool of any
size, or a cluster of machines with the same libraries.

Every call of :mod:`vaskel.cfunc` holds the interpreter lock, so the
parallelism is in processes. On one machine the panel is copied once into
shared memory and every worker reads it there (the queries too); each worker
keeps one k x l emission array for all its queries. On a cluster the model is
scattered once to every worker. Results can go to a Zarr store as they
arrive (:mod:`vaskel.cohort_store`): a crash loses only the queries in
flight, and a rerun decodes only what is missing.

Memory: a worker needs :func:`worker_memory` bytes at its peak (with
``haplotype_posterior=True``, four k x l float64 arrays: the emissions and
``fwd_bkwd_scaled``'s forward, backward and posterior matrices), so a pool
needs ``workers * worker_memory(model)`` plus the panel once;
:func:`default_workers` fits the pool into the cores and the memory this
process may use.
"""
from __future__ import annotations

import contextlib
import ctypes
import io
import logging
import numbers
import os
import pickle
import sys
import threading
import time
import warnings
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass
from typing import Any, Dict, Iterator, List, Literal, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from .copying import CopyingModel
from .haplotypes import HaplotypeSet

__all__ = ["CohortResult", "QueryResult", "decode_cohort", "decode_query", "default_workers",
           "worker_memory"]

# Interpreter, NumPy, vaskel and the model's per-site vectors of one worker,
# besides its k x l arrays (measured: about 60 MB; bench/cohort.py reports it).
WORKER_BASE_BYTES = 100 * 2**20
START_METHOD = "spawn"  # the same on every platform; nothing of this process leaks into workers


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
                 out: Optional[np.ndarray] = None) -> QueryResult:
    """Decode one query: the fields of :class:`QueryResult`.

    Parameters
    ----------
    model : CopyingModel
    query : array of int
        The query's m allele codes (-1 missing).
    haplotype_posterior : bool
        True: ``fwd_bkwd_scaled`` gives the posterior of every state (peak
        memory: ``out`` and three more k x l arrays), so ``best`` and
        ``best_post`` are filled. False: ``fwd_bkwd_lowmem`` gives the
        background's posterior and the likelihood only (peak: ``out``, one
        more k x l array, and ``viterbi_path``'s score matrix and int16
        back-pointers).
    out : numpy.ndarray, optional
        A C-contiguous float64 k x l array that holds the emissions, then
        the log emissions (a worker reuses it for every query).
    """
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
        them (a store made by an older vaskel does not).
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

    @classmethod
    def read(cls, store: Union[str, "os.PathLike[str]"]) -> "CohortResult":
        """The results held by a Zarr store of :func:`decode_cohort` (finished or not)."""
        from .cohort_store import ResultsStore

        return ResultsStore.read(store, cls)


# ----------------------------------------------------------------------
# Sizing


def worker_memory(model: CopyingModel, *, haplotype_posterior: bool = True) -> int:
    """Bytes one worker needs at its peak to decode queries of `model`.

    k x l float64 arrays: four with the haplotype posterior (the emissions
    and ``fwd_bkwd_scaled``'s forward, backward and posterior matrices),
    2.25 without (the emissions, and ``viterbi_path``'s score matrix and
    int16 back-pointers, more than ``fwd_bkwd_lowmem``'s log emissions);
    plus the model's per-site arrays and :data:`WORKER_BASE_BYTES` for the
    interpreter and its libraries. The panel, in shared memory, is not
    counted: a pool needs it once.
    """
    array = 8 * model.n_states * model.n_loci
    arrays = 4.0 if haplotype_posterior else 2.25
    per_site = model.t_mat.nbytes * 2 + model.counts.nbytes + 4 * 8 * model.n_loci
    return int(arrays * array) + per_site + WORKER_BASE_BYTES


def available_cpus() -> int:
    """The CPUs this process may run on (its affinity mask where the system has one)."""
    if hasattr(os, "sched_getaffinity"):
        return max(1, len(os.sched_getaffinity(0)))
    return max(1, os.cpu_count() or 1)


def available_memory() -> int:
    """Bytes this process can still use: the system's available memory, or its cgroup's limit if lower."""
    import psutil

    avail = int(psutil.virtual_memory().available)
    limit = _cgroup_room()
    return avail if limit is None else min(avail, limit)


def _cgroup_room() -> Optional[int]:
    """Room left under this process's cgroup memory limit (a container, a SLURM job), if any."""
    try:
        with open("/proc/self/cgroup") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for line in lines:
        _, controllers, path = line.split(":", 2)
        if controllers == "":  # cgroup v2
            files = (f"/sys/fs/cgroup{path}/memory.max", f"/sys/fs/cgroup{path}/memory.current")
        elif "memory" in controllers.split(","):  # cgroup v1
            files = (f"/sys/fs/cgroup/memory{path}/memory.limit_in_bytes",
                     f"/sys/fs/cgroup/memory{path}/memory.usage_in_bytes")
        else:
            continue
        try:
            with open(files[0]) as f:
                limit = f.read().strip()
            with open(files[1]) as f:
                used = int(f.read().strip())
        except (OSError, ValueError):
            continue
        if limit.isdigit() and int(limit) < 2**60:
            return max(0, int(limit) - used)
    return None


def default_workers(model: CopyingModel, n_queries: Optional[int] = None, *,
                    haplotype_posterior: bool = True) -> int:
    """Worker processes for `model` on this machine: one per CPU, as many as the memory holds.

    ``min(CPUs, (available memory - panel) // worker_memory(model), n_queries)``,
    at least 1 (with a warning when even one does not fit).
    """
    need = worker_memory(model, haplotype_posterior=haplotype_posterior)
    room = available_memory() - model.panel.nbytes
    fit = room // need
    if fit < 1:
        warnings.warn(f"one worker needs about {_gib(need)} and only {_gib(max(room, 0))} of memory is "
                      "available: decoding may run out of memory (haplotype_posterior=False needs less)",
                      ResourceWarning, stacklevel=3)
    cpus = available_cpus()
    limit = cpus if n_queries is None else min(cpus, max(1, n_queries))
    return int(max(1, min(limit, fit)))


def _gib(nbytes: float) -> str:
    return f"{nbytes / 2**30:.2f} GiB"


# ----------------------------------------------------------------------
# The cohort


def decode_cohort(
    model: CopyingModel,
    queries: Union[HaplotypeSet, np.ndarray, Sequence[Sequence[int]]],
    *,
    names: Optional[Sequence[str]] = None,
    on_mismatch: Literal["error", "drop"] = "error",
    workers: Optional[int] = None,
    client: Any = None,
    store: Union[str, "os.PathLike[str]", None] = None,
    haplotype_posterior: bool = True,
    progress: Optional[bool] = None,
) -> CohortResult:
    """Decode every query against the model's panel: :func:`decode_query` on each.

    Parameters
    ----------
    model : CopyingModel
    queries : HaplotypeSet or array of int
        q x m allele codes; a HaplotypeSet brings its names, must be at the
        model's positions (:func:`vaskel.align.align_to_panel` puts it
        there), and is recoded to the panel's alleles where they differ (see
        :meth:`CopyingModel.check_queries`; the count of recoded sites goes
        to the ``"vaskel"`` logger at INFO level).
    names : sequence of str, optional
        Unique names of the queries (default those of a HaplotypeSet, or
        ``query0``, ``query1``, ...).
    on_mismatch : {"error", "drop"}
        For a HaplotypeSet of queries: what to do where a query carries an
        allele the panel lacks at a site (an error naming the first such
        site, or that site missing in every query).
    workers : int, optional
        Worker processes on this machine (default :func:`default_workers`);
        0 decodes in this process. Not with `client`.
    client : distributed.Client, optional
        Decode on this Dask cluster instead: the model is scattered once to
        every worker and each query is a task.
    store : path, optional
        A Zarr store (a directory) that receives each query's results as it
        arrives, with what produced them. If it exists, the queries it holds
        are not decoded again; it must have been made by the same panel,
        model, queries, ``haplotype_posterior`` and version of vaskel, or
        :class:`vaskel.cohort_store.StoreMismatch` is raised. Needs zarr
        (``pip install "vaskel[cohort]"``).
    haplotype_posterior : bool
        Fill ``best`` and ``best_post`` (see :func:`decode_query` for the
        memory either way).
    progress : bool, optional
        Show progress: a tqdm bar on this machine, Dask's progress bar with
        a client. Default: when standard error is a terminal (or in a
        notebook) and the library is installed.

    Returns
    -------
    CohortResult
        Every query's results, in the order of `queries` (with a store: those
        decoded by earlier runs too).

    Worker processes start with the "spawn" method and import the main
    module, so a script that calls this must do so under
    ``if __name__ == "__main__":``.
    """
    qs, qnames = _queries(model, queries, names, on_mismatch)
    if client is not None and workers is not None:
        raise ValueError("give workers= or client=, not both (a cluster's workers are its own)")
    if workers is not None:
        if isinstance(workers, bool) or not isinstance(workers, numbers.Integral) or workers < 0:
            raise ValueError(f"workers must be an int >= 0, not {workers!r}")
        workers = int(workers)
    result = CohortResult.empty(qnames, model.names, model.n_sites, haplotype_posterior)
    result.positions, result.contig = model.positions, model.contig
    results_store = None
    if store is not None:
        from .cohort_store import ResultsStore

        results_store = ResultsStore.open(store, model, qnames, qs, haplotype_posterior,
                                          contig=result.contig)
        results_store.load_into(result)
    todo = [int(i) for i in np.flatnonzero(~result.done)]
    if not todo:
        return result

    if client is not None:
        from .cohort_dask import run_on_cluster

        runs: Iterator[Tuple[int, QueryResult, int]] = run_on_cluster(
            client, model, qs, todo, haplotype_posterior, _want_progress(progress, dask=True))
        bar = None
    else:
        n = default_workers(model, len(todo), haplotype_posterior=haplotype_posterior) if workers is None \
            else workers
        runs = _run_here(model, qs, todo, haplotype_posterior) if n == 0 else \
            _run_pool(model, qs, todo, haplotype_posterior, n)
        bar = _bar(len(qnames), len(qnames) - len(todo)) if _want_progress(progress, dask=False) else None
    try:
        for i, r, rss in runs:
            result.put(i, r)
            if results_store is not None:
                results_store.write(i, r)
            result.peak_worker_memory = max(result.peak_worker_memory, rss)
            if bar is not None:
                bar.update(1)
    finally:
        close = getattr(runs, "close", None)
        if close is not None:
            close()  # stops the workers when the loop ended early (an error, an interrupt)
        if bar is not None:
            bar.close()
    return result


def _queries(model: CopyingModel, queries: Any, names: Optional[Sequence[str]],
             on_mismatch: Literal["error", "drop"] = "error") -> Tuple[np.ndarray, Tuple[str, ...]]:
    if on_mismatch not in ("error", "drop"):
        raise ValueError(f"on_mismatch must be one of error, drop, not {on_mismatch!r}")
    if isinstance(queries, HaplotypeSet):
        # The same sites, and the panel's allele coding (REF and ALT swapped
        # between two files is recoded, another allele is an error).
        matched = model.check_queries(queries, on_mismatch=on_mismatch)
        report = matched.report
        if report.swapped or report.recoded or report.mismatched:
            logging.getLogger("vaskel").info("queries matched to the panel's alleles:\n%s",
                                             "\n".join(report.lines()[1:]))
        if names is None:
            names = queries.names
        queries = matched.haplotypes.haplotypes
    qs = np.asarray(queries)
    if qs.ndim != 2:
        raise ValueError(f"queries must be 2-D (queries x sites), not of shape {qs.shape}")
    qs = np.ascontiguousarray(np.stack([_checked_query(model, q, i) for i, q in enumerate(qs)]) if len(qs)
                              else qs.astype(np.int8))
    if qs.shape[1] != model.n_sites:
        raise ValueError(f"the queries have {qs.shape[1]} sites but the panel has {model.n_sites}")
    qnames = tuple(names) if names is not None else tuple(f"query{i}" for i in range(len(qs)))
    if len(qnames) != len(qs):
        raise ValueError(f"{len(qnames)} names for {len(qs)} queries")
    if len(set(qnames)) != len(qnames):
        seen: set = set()
        dup = next(n for n in qnames if n in seen or seen.add(n))  # type: ignore[func-returns-value]
        raise ValueError(f"query names must be unique: {dup!r} appears more than once")
    return qs, qnames


def _checked_query(model: CopyingModel, query: Any, i: int) -> np.ndarray:
    try:
        return model.check_query(query)
    except ValueError as exc:
        raise ValueError(f"query {i}: {exc}") from None


def _want_progress(progress: Optional[bool], *, dask: bool) -> bool:
    if progress is not None:
        return bool(progress)
    if "ipykernel" in sys.modules:
        return True
    try:
        return sys.stderr.isatty() and (dask or _has("tqdm"))
    except (AttributeError, ValueError):
        return False


def _has(module: str) -> bool:
    import importlib.util

    return importlib.util.find_spec(module) is not None


def _bar(total: int, initial: int) -> Any:
    tqdm = optional("tqdm", "cohort", "a progress bar").tqdm
    return tqdm(total=total, initial=initial, unit="query", desc="decoding", smoothing=0.1)


def optional(module: str, extra: str, what: str) -> Any:
    """Import an optional dependency, or say which extra brings it."""
    try:
        return __import__(module)
    except ImportError as exc:
        raise ImportError(f"{what} needs the optional package {module!r}: pip install \"vaskel[{extra}]\" "
                          f"(or pip install {module})") from exc


def peak_rss() -> int:
    """This process's peak resident memory in bytes (0 where the system does not say)."""
    try:
        import resource
    except ImportError:
        return 0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return int(peak) if sys.platform == "darwin" else int(peak) * 1024


# ----------------------------------------------------------------------
# In this process


def _run_here(model: CopyingModel, qs: np.ndarray, todo: List[int], hp: bool
              ) -> Iterator[Tuple[int, QueryResult, int]]:
    out = np.empty((model.n_states, model.n_loci))
    for i in todo:
        yield i, decode_query(model, qs[i], haplotype_posterior=hp, out=out), 0


# ----------------------------------------------------------------------
# A pool of processes on this machine


class _Shared:
    """An array copied once into shared memory, and attached to by name in the workers."""

    def __init__(self, array: np.ndarray) -> None:
        from multiprocessing import shared_memory

        self.shape, self.dtype = array.shape, array.dtype.str
        self.shm = shared_memory.SharedMemory(create=True, size=max(array.nbytes, 1))
        np.ndarray(array.shape, array.dtype, buffer=self.shm.buf)[...] = array

    def handle(self) -> Tuple[str, Tuple[int, ...], str]:
        return self.shm.name, self.shape, self.dtype

    def release(self) -> None:
        self.shm.close()
        self.shm.unlink()


def _attach(handle: Tuple[str, Tuple[int, ...], str]) -> Tuple[Any, np.ndarray]:
    from multiprocessing import shared_memory

    name, shape, dtype = handle
    # Spawned workers share the parent's resource tracker, which already
    # holds this segment: attaching registers nothing new, and the parent
    # unlinks it (the tracker does if the parent is killed).
    shm = shared_memory.SharedMemory(name=name)
    return shm, np.ndarray(shape, np.dtype(dtype), buffer=shm.buf)


class _PanelPickler(pickle.Pickler):
    """Pickles a model with its panel left out (the workers have it in shared memory)."""

    def __init__(self, file: io.BytesIO, panel: np.ndarray) -> None:
        super().__init__(file, protocol=pickle.HIGHEST_PROTOCOL)
        self.panel = panel

    def persistent_id(self, obj: Any) -> Optional[str]:
        return "panel" if obj is self.panel else None


class _PanelUnpickler(pickle.Unpickler):
    def __init__(self, file: io.BytesIO, panel: np.ndarray) -> None:
        super().__init__(file)
        self.panel = panel

    def persistent_load(self, pid: Any) -> Any:
        if pid != "panel":
            raise pickle.UnpicklingError(f"unknown persistent id {pid!r}")
        return self.panel


class _Worker:
    """The state of one pool worker process: the model over the shared panel, the queries, one buffer."""

    def __init__(self, parent: int, panel: Tuple[Any, ...], queries: Tuple[Any, ...], model: bytes,
                 hp: bool) -> None:
        threading.Thread(target=_exit_with_parent, args=(parent,), daemon=True).start()
        _keep_freed_memory()
        self.shm_panel, panel_arr = _attach(panel)
        self.shm_queries, self.queries = _attach(queries)
        self.model: CopyingModel = _PanelUnpickler(io.BytesIO(model), panel_arr).load()
        self.haplotype_posterior = hp
        self.out = np.empty((self.model.n_states, self.model.n_loci))

    def decode(self, i: int) -> Tuple[int, QueryResult, int]:
        r = decode_query(self.model, self.queries[i], haplotype_posterior=self.haplotype_posterior, out=self.out)
        return i, r, peak_rss()


def _keep_freed_memory() -> None:
    """Let this worker's C library keep the memory of one query's k x l arrays for the next.

    GNU libc hands blocks above 32 MiB back to the system when they are freed,
    so every query's arrays would arrive as fresh pages that the kernel must
    zero first (a third of a query's time at 2000 haplotypes x 40,000
    sites, and memory bandwidth the other workers need). A worker's peak is
    budgeted anyway (worker_memory), so it keeps it. Elsewhere this does
    nothing.
    """
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return
    m_trim_threshold, m_mmap_max = -1, -4
    mallopt(m_mmap_max, 0)
    mallopt(m_trim_threshold, 2**31 - 1)


def _exit_with_parent(parent: int) -> None:
    """End this worker once the process that started it is gone (killed, say), instead of waiting forever.

    The pool's queues stay open in the workers themselves, so an orphaned
    worker would never see the end of its input; when the workers are gone,
    the resource tracker removes the shared memory.
    """
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(1)


_WORKER: Optional[_Worker] = None  # set in each pool worker process by _init_worker, never in the parent


def _init_worker(*args: Any) -> None:
    global _WORKER
    _WORKER = _Worker(*args)


def _decode_in_worker(i: int) -> Tuple[int, QueryResult, int]:
    assert _WORKER is not None, "not a vaskel cohort worker"
    with contextlib.redirect_stdout(io.StringIO()):  # nothing from the workers on the user's terminal
        return _WORKER.decode(i)


def _run_pool(model: CopyingModel, qs: np.ndarray, todo: List[int], hp: bool, n: int
              ) -> Iterator[Tuple[int, QueryResult, int]]:
    import multiprocessing

    panel, queries = _Shared(model.panel), _Shared(qs)
    try:
        buf = io.BytesIO()
        _PanelPickler(buf, model.panel).dump(model)
        ctx = multiprocessing.get_context(START_METHOD)
        pool = ProcessPoolExecutor(max_workers=n, mp_context=ctx, initializer=_init_worker,
                                   initargs=(os.getpid(), panel.handle(), queries.handle(), buf.getvalue(), hp))
        pending: Dict[Future, int] = {}
        try:
            # A few tasks ahead per worker, so that results come back in
            # order of completion without queueing the whole cohort.
            it = iter(todo)
            for i in it:
                pending[pool.submit(_decode_in_worker, i)] = i
                if len(pending) >= 2 * n:
                    break
            while pending:
                finished, _ = wait(pending, return_when=FIRST_COMPLETED)
                for fut in finished:
                    del pending[fut]
                    try:
                        yield fut.result()
                    except BrokenProcessPool as exc:
                        need = worker_memory(model, haplotype_posterior=hp)
                        raise RuntimeError(
                            f"a worker process died (for instance killed by the system when memory ran "
                            f"out: each of the {n} workers needs about {_gib(need)}); the results that "
                            "arrived are kept (in the store, if one was given): run again with fewer "
                            "workers to decode the rest") from exc
                    nxt = next(it, None)
                    if nxt is not None:
                        pending[pool.submit(_decode_in_worker, nxt)] = nxt
        finally:
            for fut in pending:
                fut.cancel()
            pool.shutdown(wait=True)
    finally:
        panel.release()
        queries.release()
