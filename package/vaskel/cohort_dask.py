"""Decoding a cohort on a dask.distributed cluster (see :func:`vaskel.cohort.decode_cohort`).

The model (panel included) is scattered once to every worker. With the
engine (:mod:`vaskel.decode`) each task decodes a batch of queries
(:data:`TASK_QUERIES` per engine thread) on ``threads`` native threads
without the interpreter lock, so a Dask worker runs as many tasks at once as
it has threads; with ``engine="cfunc"`` each query is one task, and each Dask
worker should run one thread (``--nthreads 1``, or ``processes`` x 1 thread):
those calls hold the interpreter lock, and each task needs
:func:`vaskel.cohort.worker_memory` bytes. A task returns its queries'
:class:`vaskel.cohort.QueryResult`, gathered here as tasks complete. Any
cluster works: a ``LocalCluster``, dask-jobqueue's ``SLURMCluster`` or
``PBSCluster``, or a scheduler started by hand; give its ``Client``.
"""
from __future__ import annotations

import contextlib
import io
import logging
import threading
import time
import uuid
from typing import Any, Dict, Iterator, List, Tuple

import numpy as np

from ._deps import optional
from .cohort_results import QueryResult, decode_query, peak_rss, query_results
from .copying import CopyingModel

__all__ = ["run_on_cluster"]

TASK_PREFIX = "vaskel-decode"
TASK_QUERIES = 32  # queries per task and engine thread: a few packs of lanes, results back every few seconds
# Where Dask workers log a running task that was cancelled (newer and older versions).
_CANCEL_LOGGERS = ("distributed.worker.state_machine", "distributed.worker")


class _QuietCancelled(logging.Filter):
    """Drops the warning that a Dask worker logs for each running decode task cancelled (by Ctrl-C, say)."""

    def filter(self, record: logging.LogRecord) -> bool:
        msg = record.getMessage()
        return not (TASK_PREFIX in msg and "CancelledError" in msg)


def _quiet_cancelled_tasks() -> None:
    """On a worker: install :class:`_QuietCancelled` once on the loggers that report cancelled tasks."""
    for name in _CANCEL_LOGGERS:
        logger = logging.getLogger(name)
        if not any(isinstance(f, _QuietCancelled) for f in logger.filters):
            logger.addFilter(_QuietCancelled())


def _decode_task(model: CopyingModel, query: np.ndarray, hp: bool) -> Tuple[List[QueryResult], int]:
    with contextlib.redirect_stdout(io.StringIO()):  # the module's printed lines stay out of the worker's log
        r = decode_query(model, query, haplotype_posterior=hp, engine="cfunc")
    return [r], peak_rss()


def _engine_task(model: CopyingModel, queries: np.ndarray, hp: bool, threads: int
                 ) -> Tuple[List[QueryResult], int]:
    from .decode import decode

    return query_results(decode(model, queries, haplotype_posterior=hp, threads=threads)), peak_rss()


def run_on_cluster(client: Any, model: CopyingModel, qs: np.ndarray, todo: List[int], hp: bool,
                   progress: bool, *, engine: str = "cfunc", threads: int = 1
                   ) -> Iterator[Tuple[int, QueryResult, int]]:
    """Submit the tasks for the queries in `todo`; yield (index, result, worker peak memory) as they complete.

    With ``engine="engine"`` a task decodes ``TASK_QUERIES * threads``
    queries on `threads` threads; with "cfunc" one query.
    """
    distributed = optional("distributed", "dask", "decoding on a Dask cluster")
    token = uuid.uuid4().hex[:8]
    with contextlib.suppress(Exception):  # a cluster that refuses only keeps its log lines
        client.run(_quiet_cancelled_tasks)
    model_future = client.scatter(model, broadcast=True, hash=False)
    index: Dict[str, List[int]] = {}
    futures = []
    size = TASK_QUERIES * threads if engine == "engine" else 1
    for start in range(0, len(todo), size):
        rows = todo[start:start + size]
        key = f"{TASK_PREFIX}-{token}-{rows[0]}"
        if engine == "engine":
            fut = client.submit(_engine_task, model_future, qs[rows], hp, threads, key=key)
        else:
            fut = client.submit(_decode_task, model_future, qs[rows[0]], hp, key=key)
        index[fut.key] = rows
        futures.append(fut)
    bar = _progress(distributed, futures) if progress else None
    remaining = set(futures)
    completed = False
    try:
        # The results are gathered in Dask's own thread: this one waits on a
        # queue, where an interrupt lands cleanly (not inside a call of the client).
        for fut, (results, rss) in distributed.as_completed(futures, with_results=True):
            remaining.discard(fut)
            rows = index[fut.key]
            if bar is None:
                # Each result leaves the cluster once gathered. Dask's progress bar waits
                # for every key it tracks to exist, so with a bar they stay to the end.
                fut.release()
            for i, r in zip(rows, results):
                yield i, r, rss
        completed = True
    finally:
        if not completed:  # an error, an interrupt: what runs still is cancelled at once
            _cancel(client, list(remaining) + [model_future])
            _settle(client, f"{TASK_PREFIX}-{token}-", [model_future.key])
        elif bar is not None:
            bar.join(timeout=30)
        _cancel(client, futures + [model_future])


def _cancel(client: Any, futures: List[Any]) -> None:
    """Cancel `futures`; a client already closing has nothing left to cancel."""
    if futures:
        with contextlib.suppress(Exception):
            client.cancel(futures)


def _tasks_left(prefix: str, keys: List[str], dask_scheduler: Any = None) -> int:
    """On the scheduler: how many of this run's tasks (and the scattered model) it still holds."""
    if dask_scheduler is None:
        return 0
    return sum(1 for k in dask_scheduler.tasks if str(k).startswith(prefix) or k in keys)


def _settle(client: Any, prefix: str, keys: List[str], timeout: float = 3.0) -> None:
    """Wait a little for the scheduler to forget the cancelled tasks, so that a client closed right
    after an interrupt leaves the scheduler nothing to report to it (each report a logged error)."""
    deadline = time.monotonic() + timeout
    with contextlib.suppress(Exception):
        while time.monotonic() < deadline and client.run_on_scheduler(_tasks_left, prefix, keys):
            time.sleep(0.05)


def _progress(distributed: Any, futures: List[Any]) -> Any:
    """Dask's progress bar: a widget in a notebook; on a terminal its text bar, drawn from a thread."""
    from distributed.utils import is_kernel

    if is_kernel():
        from IPython.display import display

        display(distributed.progress(futures, notebook=True, multi=False))
        return None
    thread = threading.Thread(target=distributed.progress, args=(futures,),
                              kwargs=dict(notebook=False, multi=False), daemon=True)
    thread.start()
    return thread
