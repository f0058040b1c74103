"""Decoding a cohort: many query haplotypes against one reference panel.

:func:`decode_cohort` runs the copying model of :mod:`vaskel.copying` on many
queries, on this machine or on a ``dask.distributed`` cluster, and returns
per query what a cohort study keeps, never a k x l matrix (see
:class:`QueryResult`). The results are the same bits whatever runs them:
:func:`decode_query` on one query in this process, any number of threads or
processes, or a cluster of machines with the same libraries.

Two engines compute them. The default, ``engine="engine"``
(:mod:`vaskel.decode`), holds the panel in bits and runs the queries side by
side on native threads without the interpreter lock, in this process: the
queries go through :func:`vaskel.decode.decode` in batches of a few packs of
lanes per thread, so that results reach the store and the progress bar as
they arrive. Its memory grows with the square root of the sites
(:func:`vaskel.decode.engine_memory`). ``engine="cfunc"`` runs the functions
of :mod:`vaskel.cfunc` over k x l arrays; every call holds the interpreter
lock, so its parallelism is in processes: on one machine the panel is copied
once into shared memory and every worker reads it there (the queries too);
each worker keeps one k x l emission array for all its queries. On a cluster
the model is scattered once to every worker either way. Results can go to a
Zarr store as they arrive (:mod:`vaskel.cohort_store`): a crash loses only
the queries in flight, and a rerun decodes only what is missing.

Memory of ``engine="cfunc"``: a worker needs :func:`worker_memory` bytes at
its peak (with ``haplotype_posterior=True``, four k x l float64 arrays: the
emissions and ``fwd_bkwd_scaled``'s forward, backward and posterior
matrices), so a pool needs ``workers * worker_memory(model)`` plus the panel
once; :func:`default_workers` fits the pool into the cores and the memory
this process may use.
"""
from __future__ import annotations

import logging
import numbers
import os
import re
import sys
import warnings
from typing import Any, Iterator, List, Literal, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from ._deps import optional  # noqa: F401 (importable from here, as before)
from .cohort_pool import START_METHOD, WorkerError, check_main_module, leave_if_importing_main, run_pool  # noqa: F401
from .cohort_results import ENGINES, CohortResult, QueryResult, decode_query, peak_rss, query_results  # noqa: F401
from .copying import CopyingModel
from .haplotypes import HaplotypeSet

__all__ = ["CohortResult", "QueryResult", "WorkerError", "decode_cohort", "decode_query", "default_workers",
           "worker_memory"]

# Interpreter, NumPy, vaskel and the model's per-site vectors of one worker,
# besides its k x l arrays (measured: about 60 MB; bench/cohort.py reports it).
WORKER_BASE_BYTES = 100 * 2**20
# Packs of lanes per engine thread in one batch: the batch's results reach the store and the
# progress bar together, and the threads meet at the end of each batch.
PACKS_PER_THREAD = 2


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
    run_info: Optional[Mapping[str, Any]] = None,
    engine: Literal["engine", "cfunc"] = "engine",
    threads: Optional[int] = None,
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
        With ``engine="cfunc"``: worker processes on this machine (default
        :func:`default_workers`), 0 decodes in this process. With the
        engine, which always decodes in this process: the number of threads
        (as `threads`; 0 means one). Not with `client`.
    client : distributed.Client, optional
        Decode on this Dask cluster instead: the model is scattered once to
        every worker; with the engine each task decodes a batch of queries
        (:data:`vaskel.cohort_dask.TASK_QUERIES` per thread) on `threads`
        threads (default 1: a Dask worker runs as many tasks at once as it
        has threads), with "cfunc" each query is a task.
    store : path, optional
        A Zarr store (a directory) that receives each query's results as it
        arrives, with what produced them. If it exists, the queries it holds
        are not decoded again; it must have been made by the same panel,
        model, queries, ``haplotype_posterior`` and version of vaskel, or
        :class:`vaskel.cohort_store.StoreMismatch` is raised; with
        ``haplotype_posterior=False`` by the same `engine` too (the engines
        differ there in the last bits of ``post0`` and ``tot_ll``; with the
        haplotype posterior they give the same bits and resume each other's
        stores). A row that
        is marked done but damaged (a chunk missing, truncated or changed:
        every row carries checksums) is decoded again, with a warning
        naming the store, the array and the query. Needs zarr
        (``pip install "vaskel[cohort]"``).
    haplotype_posterior : bool
        Fill ``best`` and ``best_post`` (see :func:`decode_query` for the
        memory either way).
    progress : bool, optional
        Show progress: a tqdm bar on this machine, Dask's progress bar with
        a client. Default: when standard error is a terminal (or in a
        notebook) and the library is installed.
    run_info : mapping, optional
        What the run was (JSON-able: input files, the command line...),
        kept in the store's attribute ``"vaskel"`` under ``"run"`` when the
        store is made; not compared when a run resumes (nor kept without
        a store).
    engine : {"engine", "cfunc"}
        "engine" (default): :mod:`vaskel.decode`, native threads in this
        process, no k x l array. "cfunc": :func:`decode_query` with
        ``engine="cfunc"`` on each query, in worker processes. The same bits
        with ``haplotype_posterior=True``; see :func:`decode_query` for
        False.
    threads : int, optional
        With the engine: native threads (default: the CPUs this process may
        use, :func:`vaskel.decode.default_threads`; with `client`, threads
        per task, default 1). Not with ``engine="cfunc"``, nor with
        `workers`.

    Returns
    -------
    CohortResult
        Every query's results, in the order of `queries` (with a store: those
        decoded by earlier runs too).

    Raises
    ------
    WorkerError
        Worker processes could not start, or one died (a RuntimeError; the
        message says why and what to do).

    The worker processes of ``engine="cfunc"`` start with the "spawn"
    method and import the main module, so a script that uses them must call
    this under ``if __name__ == "__main__":``; code read from standard input
    cannot use them (``workers=0`` decodes in this process). The engine
    starts no process.
    """
    leave_if_importing_main()  # a spawned worker running an unguarded script from the top
    qs, qnames = _queries(model, queries, names, on_mismatch)
    if client is not None and workers is not None:
        raise ValueError("give workers= or client=, not both (a cluster's workers are its own)")
    if workers is not None:
        if isinstance(workers, bool) or not isinstance(workers, numbers.Integral) or workers < 0:
            raise ValueError(f"workers must be an int >= 0, not {workers!r}")
        workers = int(workers)
    if engine not in ENGINES:
        raise ValueError(f"engine must be one of {', '.join(ENGINES)}, not {engine!r}")
    if threads is not None:
        if isinstance(threads, bool) or not isinstance(threads, numbers.Integral) or threads < 1:
            raise ValueError(f"threads must be an int >= 1 (or None for all CPUs), not {threads!r}")
        if engine == "cfunc":
            raise ValueError('threads= is for engine="engine"; engine="cfunc" decodes in workers= processes')
        if workers is not None:
            raise ValueError("give threads= or workers=, not both (with the engine, workers= is the threads)")
        threads = int(threads)
    if engine == "cfunc" and client is None and workers != 0:
        check_main_module()  # before anything is made
    result = CohortResult.empty(qnames, model.names, model.n_sites, haplotype_posterior)
    result.positions, result.contig = model.positions, model.contig
    results_store = None
    if store is not None:
        from .cohort_store import ResultsStore

        results_store = ResultsStore.open(store, model, qnames, qs, haplotype_posterior, run_info=run_info,
                                          engine=engine)
        results_store.load_into(result.arrays(), result.done, on_damage="redo")
    todo = [int(i) for i in np.flatnonzero(~result.done)]
    if not todo:
        return result

    if client is not None:
        from .cohort_dask import run_on_cluster

        runs: Iterator[Tuple[int, QueryResult, int]] = run_on_cluster(
            client, model, qs, todo, haplotype_posterior, _want_progress(progress, dask=True), engine=engine,
            threads=threads or 1)
        bar = None
    elif engine == "engine":
        from .decode import default_threads

        n = threads if threads is not None else default_threads() if workers is None else max(1, workers)
        runs = _run_engine(model, qs, qnames, todo, haplotype_posterior, n)
        bar = _bar(len(qnames), len(qnames) - len(todo)) if _want_progress(progress, dask=False) else None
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
    except KeyboardInterrupt:
        close = getattr(runs, "close", None)
        if close is not None:
            close()  # the workers stop, or the cluster's tasks are cancelled, before the line below
        kept = f" (kept in the store {str(store)!r})" if store is not None else ""
        logging.getLogger("vaskel").warning(
            f"decode_cohort interrupted: {int(result.done.sum())} of {len(qnames)} queries decoded{kept}")
        raise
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


# ----------------------------------------------------------------------
# In this process


def _run_here(model: CopyingModel, qs: np.ndarray, todo: List[int], hp: bool
              ) -> Iterator[Tuple[int, QueryResult, int]]:
    out = np.empty((model.n_states, model.n_loci))
    for i in todo:
        yield i, decode_query(model, qs[i], haplotype_posterior=hp, out=out, engine="cfunc"), 0


def _run_engine(model: CopyingModel, qs: np.ndarray, names: Sequence[str], todo: List[int], hp: bool,
                threads: int) -> Iterator[Tuple[int, QueryResult, int]]:
    """The engine on `threads` threads, a batch of :data:`PACKS_PER_THREAD` packs per thread at a time."""
    from . import decode as engine

    size = threads * engine._engine().lane_width() * PACKS_PER_THREAD
    for start in range(0, len(todo), size):
        rows = todo[start:start + size]
        try:
            d = engine.decode(model, qs[rows], haplotype_posterior=hp, threads=threads)
        except ZeroDivisionError as exc:  # the engine names the query by its place in the batch
            found = re.search(r"\(query (\d+):", str(exc))
            if found is None or int(found.group(1)) >= len(rows):
                raise
            i = rows[int(found.group(1))]
            raise ZeroDivisionError(f"float division (query {names[i]!r}, row {i}: a forward column sums to 0, "
                                    "its probability underflows)") from None
        for i, r in zip(rows, query_results(d)):
            yield i, r, 0


# ----------------------------------------------------------------------
# A pool of processes on this machine (vaskel.cohort_pool)


def _run_pool(model: CopyingModel, qs: np.ndarray, todo: List[int], hp: bool, n: int
              ) -> Iterator[Tuple[int, QueryResult, int]]:
    return run_pool(model, qs, todo, hp, n, worker_memory(model, haplotype_posterior=hp))
