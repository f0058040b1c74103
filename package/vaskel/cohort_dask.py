"""Decoding a cohort on a dask.distributed cluster (see :func:`vaskel.cohort.decode_cohort`).

The model (panel included) is scattered once to every worker; each query is
one task that takes the scattered model and the query's alleles and returns
its :class:`vaskel.cohort.QueryResult`, gathered here as tasks complete. Any
cluster works: a ``LocalCluster``, dask-jobqueue's ``SLURMCluster`` or
``PBSCluster``, or a scheduler started by hand; give its ``Client``. Each
Dask worker should run one thread (``--nthreads 1``, or ``processes`` x 1
thread): the module's calls hold the interpreter lock, and each task needs
:func:`vaskel.cohort.worker_memory` bytes.
"""
from __future__ import annotations

import contextlib
import io
import threading
import uuid
from typing import Any, Dict, Iterator, List, Tuple

import numpy as np

from ._deps import optional
from .cohort_results import QueryResult, decode_query, peak_rss
from .copying import CopyingModel

__all__ = ["run_on_cluster"]

TASK_PREFIX = "vaskel-decode"


def _decode_task(model: CopyingModel, query: np.ndarray, hp: bool) -> Tuple[QueryResult, int]:
    with contextlib.redirect_stdout(io.StringIO()):  # the module's printed lines stay out of the worker's log
        r = decode_query(model, query, haplotype_posterior=hp)
    return r, peak_rss()


def run_on_cluster(client: Any, model: CopyingModel, qs: np.ndarray, todo: List[int], hp: bool,
                   progress: bool) -> Iterator[Tuple[int, QueryResult, int]]:
    """Submit one task per query in `todo`; yield (index, result, worker peak memory) as they complete."""
    distributed = optional("distributed", "dask", "decoding on a Dask cluster")
    token = uuid.uuid4().hex[:8]
    model_future = client.scatter(model, broadcast=True, hash=False)
    index: Dict[str, int] = {}
    futures = []
    for i in todo:
        fut = client.submit(_decode_task, model_future, qs[i], hp, key=f"{TASK_PREFIX}-{token}-{i}")
        index[fut.key] = i
        futures.append(fut)
    bar = _progress(distributed, futures) if progress else None
    remaining = set(futures)
    try:
        for fut in distributed.as_completed(futures):
            r, rss = fut.result()
            remaining.discard(fut)
            i = index[fut.key]
            if bar is None:
                # Each result leaves the cluster once gathered. Dask's progress bar waits
                # for every key it tracks to exist, so with a bar they stay to the end.
                fut.release()
            yield i, r, rss
    finally:
        if remaining:
            client.cancel(list(remaining))
        if bar is not None:
            bar.join(timeout=30)
        client.cancel(futures + [model_future])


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
