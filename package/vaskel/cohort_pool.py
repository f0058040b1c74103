"""A pool of worker processes on this machine for :func:`vaskel.cohort.decode_cohort`.

The panel, the queries and the pickled model are copied once into shared
memory; each worker attaches to them, says it is ready, and then decodes the
queries it is sent over its own pipe, two at a time, so that it never waits
for the next. The parent watches every worker: one that exits before it is
ready, does not become ready within :data:`START_TIMEOUT`, or dies while
decoding ends the call with a :class:`WorkerError` naming the cause and the
remedy, never a wait for ever.

Nothing outlives the call: the shared-memory segments are unlinked as soon
as every worker has attached to them (the mappings stay valid), so a parent
killed later leaves no segment behind; workers ignore Ctrl-C (the parent
stops them) and end by themselves when the parent is gone; the pool uses
pipes only, no semaphores.

Workers start with the "spawn" method, which imports the main module in each
of them. Where it cannot be imported (code read from standard input), the
pool refuses before it starts anything; a script that calls decode_cohort
outside ``if __name__ == "__main__":`` makes every worker reach that call
while it starts: the worker then leaves at once (exit code
:data:`EXIT_UNGUARDED_MAIN`), and the parent says what to change.
"""
from __future__ import annotations

import contextlib
import ctypes
import io
import os
import pickle
import secrets
import signal
import sys
import threading
import time
from typing import Any, Dict, Iterator, List, Optional, Tuple

import numpy as np

from .cohort_results import QueryResult, decode_query, peak_rss
from .copying import CopyingModel

__all__ = ["EXIT_UNGUARDED_MAIN", "START_METHOD", "START_TIMEOUT", "WorkerError", "check_main_module",
           "leave_if_importing_main", "run_pool"]

START_METHOD = "spawn"  # the same on every platform; nothing of this process leaks into workers
START_TIMEOUT = 120.0  # seconds for a worker to import the main module, attach and say it is ready
STOP_TIMEOUT = 10.0  # seconds for idle workers to leave when asked, before they are terminated
EXIT_UNGUARDED_MAIN = 86  # a worker that reached decode_cohort while importing the main module
_TICK = 1.0  # the longest the parent waits at once, so that it notices an interrupt everywhere
_IN_FLIGHT = 2  # queries sent ahead to each worker

Handle = Tuple[str, Tuple[int, ...], str]


class WorkerError(RuntimeError):
    """The worker processes could not start, or one of them died while decoding."""


# ----------------------------------------------------------------------
# The main module, which spawn imports in every worker


def _main_module_path() -> Optional[str]:
    """What a spawned worker imports as the main module: a module name, a file, or None (nothing)."""
    main = sys.modules.get("__main__")
    if main is None:
        return None
    name = getattr(getattr(main, "__spec__", None), "name", None)
    if name is not None:
        return str(name)
    path = getattr(main, "__file__", None)
    if path is None:  # an interactive session, python -c, a notebook: spawn imports nothing
        return None
    if not os.path.isabs(path):
        import multiprocessing.process

        path = os.path.join(getattr(multiprocessing.process, "ORIGINAL_DIR", None) or os.getcwd(), path)
    return os.path.normpath(path)


def check_main_module() -> None:
    """Refuse to start workers that could not import the main module (code read from standard input).

    Raises
    ------
    WorkerError
        With what to do instead.
    """
    main = sys.modules.get("__main__")
    if main is None or getattr(getattr(main, "__spec__", None), "name", None) is not None:
        return
    given = getattr(main, "__file__", None)
    path = _main_module_path()
    if given is None or path is None or os.path.isfile(path):
        return
    where = "was read from standard input" if str(given) == "<stdin>" else f"has no file ({given!r} does not exist)"
    raise WorkerError(
        f"worker processes cannot start here: they start with the \"spawn\" method and import the main module, "
        f"and this one {where}. Save the code as a script and put the decode_cohort call under "
        "`if __name__ == \"__main__\":`, or decode in this process with workers=0.")


def leave_if_importing_main() -> None:
    """End a spawned process that reached decode_cohort while it imports the main module.

    That is an unguarded script run again from the top in a worker: going on
    would start a pool inside every worker. The worker leaves silently with
    :data:`EXIT_UNGUARDED_MAIN`, and the parent explains.
    """
    import multiprocessing

    if getattr(multiprocessing.current_process(), "_inheriting", False):
        raise SystemExit(EXIT_UNGUARDED_MAIN)


# ----------------------------------------------------------------------
# Shared memory


class _Shared:
    """An array copied once into a shared-memory segment, attached to by name in the workers."""

    def __init__(self, array: np.ndarray) -> None:
        from multiprocessing import shared_memory

        self.shape, self.dtype = array.shape, array.dtype.str
        size = max(array.nbytes, 1)
        for attempt in range(8):
            # Named after this process, so that a leftover segment says whose it was.
            name = f"vaskel_{os.getpid()}_{secrets.token_hex(4)}"
            try:
                self.shm = shared_memory.SharedMemory(name=name, create=True, size=size)
                break
            except FileExistsError:
                if attempt == 7:
                    raise
        np.ndarray(array.shape, array.dtype, buffer=self.shm.buf)[...] = array
        self.released = False

    def handle(self) -> Handle:
        return self.shm.name, self.shape, self.dtype

    def release(self) -> None:
        """Close and unlink the segment (the workers' mappings stay valid); once."""
        if not self.released:
            self.released = True
            self.shm.close()
            self.shm.unlink()


def _attach(handle: Handle) -> Tuple[Any, np.ndarray]:
    from multiprocessing import shared_memory

    name, shape, dtype = handle
    # Before Python 3.13 attaching registers the segment with the resource
    # tracker again; spawned workers share the parent's tracker, which holds
    # it once, so the parent's unlink leaves nothing registered. From 3.13 on
    # the worker need not register it at all.
    kwargs: Dict[str, Any] = {"track": False} if sys.version_info >= (3, 13) else {}
    shm = shared_memory.SharedMemory(name=name, **kwargs)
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


# ----------------------------------------------------------------------
# In a worker process


class _Worker:
    """The state of one worker process: the model over the shared panel, the queries, one buffer."""

    def __init__(self, panel: Handle, queries: Handle, model: Handle, hp: bool) -> None:
        self.shm_panel, panel_arr = _attach(panel)
        self.shm_queries, self.queries = _attach(queries)
        shm_model, model_bytes = _attach(model)
        try:
            self.model: CopyingModel = _PanelUnpickler(io.BytesIO(model_bytes.tobytes()), panel_arr).load()
        finally:
            del model_bytes
            shm_model.close()
        self.haplotype_posterior = hp
        self.out = np.empty((self.model.n_states, self.model.n_loci))

    def decode(self, i: int) -> QueryResult:
        return decode_query(self.model, self.queries[i], haplotype_posterior=self.haplotype_posterior, out=self.out,
                            engine="cfunc")


def _worker_main(conn: Any, parent: int, panel: Handle, queries: Handle, model: Handle, hp: bool) -> None:
    """A worker: attach, say "ready", then decode each query index received until None or the pipe ends."""
    # Ctrl-C reaches every process of the terminal's group: the parent stops
    # the pool, and no worker prints a traceback of its own.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    threading.Thread(target=_exit_with_parent, args=(parent,), daemon=True).start()
    try:
        _keep_freed_memory()
        worker = _Worker(panel, queries, model, hp)
    except BaseException as exc:  # anything, so that the parent can say what
        _send(conn, ("failed", f"{type(exc).__name__}: {exc}"))
        return
    if not _send(conn, ("ready", os.getpid())):
        return
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):  # nothing on the user's terminal
        while True:
            try:
                i = conn.recv()
            except (EOFError, OSError):
                return
            if i is None:
                return
            try:
                msg: Tuple[Any, ...] = ("result", i, worker.decode(i), peak_rss())
            except Exception as exc:
                msg = ("error", i, exc)
            if not _send(conn, msg):
                return


def _send(conn: Any, msg: Tuple[Any, ...]) -> bool:
    """Send to the parent; False when it is gone. An error that cannot be pickled goes as its text."""
    try:
        try:
            conn.send(msg)
        except (pickle.PicklingError, TypeError, AttributeError):
            if msg[0] != "error":
                raise
            exc = msg[2]
            conn.send(("error", msg[1], RuntimeError(f"{type(exc).__name__}: {exc}")))
        return True
    except OSError:  # BrokenPipeError and kin
        return False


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
    """End this worker once the process that started it is gone (killed, say), even while it decodes."""
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(1)


# ----------------------------------------------------------------------
# In the parent


class _Proc:
    """One worker as the parent sees it: the process, its pipe, the queries sent to it."""

    def __init__(self, process: Any, conn: Any) -> None:
        self.process = process
        self.conn = conn
        self.sent: List[int] = []
        self.ready = False


def _how_it_ended(process: Any) -> str:
    process.join(1.0)
    code = process.exitcode
    if code is None:
        return "stopped answering"
    if code < 0:
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = f"signal {-code}"
        return f"was killed by {name}"
    return f"exited with code {code}"


def _start_failure(process: Any, main: Optional[str]) -> str:
    how = _how_it_ended(process)
    if process.exitcode == EXIT_UNGUARDED_MAIN:
        return (f"worker processes cannot start: they start with the \"spawn\" method and import the main module "
                f"{main!r}, which calls decode_cohort as it is imported (outside `if __name__ == \"__main__\":`). "
                "Put that call, and the work leading to it, under `if __name__ == \"__main__\":`, or decode in "
                "this process with workers=0.")
    text = f"a worker process (pid {process.pid}) {how} while starting, before it was ready"
    if main is not None:
        return (text + f". Worker processes start with the \"spawn\" method and first import the main module "
                f"{main!r}: if importing it fails (see its error above), no worker can start. Put the script's "
                "work under `if __name__ == \"__main__\":`, or decode in this process with workers=0.")
    return text + " (for instance killed by the system when memory ran out); decode in this process with workers=0."


def run_pool(model: CopyingModel, qs: np.ndarray, todo: List[int], hp: bool, n: int, worker_bytes: int = 0
             ) -> Iterator[Tuple[int, QueryResult, int]]:
    """Decode queries `todo` of `qs` on `n` worker processes: yield (index, result, worker peak memory).

    The results come in the order they complete. Closing the generator (or
    an error, or an interrupt) stops the workers at once; the end of the
    queries lets them leave.

    Raises
    ------
    WorkerError
        A worker could not start, or died (`worker_bytes`, what one worker
        needs, goes into the message).
    """
    check_main_module()
    if not todo:
        return
    import multiprocessing
    from multiprocessing.connection import wait as wait_any

    ctx: Any = multiprocessing.get_context(START_METHOD)
    n = max(1, min(n, len(todo)))
    main = _main_module_path()
    shared: List[_Shared] = []
    procs: List[_Proc] = []
    finished = False
    try:
        buf = io.BytesIO()
        _PanelPickler(buf, model.panel).dump(model)
        shared.append(_Shared(model.panel))
        shared.append(_Shared(qs))
        shared.append(_Shared(np.frombuffer(buf.getbuffer(), np.uint8)))
        handles = [s.handle() for s in shared]
        for j in range(n):
            here, there = ctx.Pipe(duplex=True)
            # Small arguments only: the start-up message must fit in the pipe
            # to the child, or starting a child that dies early blocks.
            process = ctx.Process(target=_worker_main, args=(there, os.getpid(), *handles, hp), daemon=True,
                                  name=f"vaskel-cohort-{j}")
            procs.append(_Proc(process, here))
            process.start()
            there.close()
        _await_ready(procs, main, wait_any)
        for s in shared:  # every worker has its own mapping now
            s.release()
        yield from _dispatch(procs, iter(todo), n, worker_bytes, wait_any)
        finished = True
    finally:
        _stop(procs, graceful=finished)
        for s in shared:
            s.release()


def _await_ready(procs: List[_Proc], main: Optional[str], wait_any: Any) -> None:
    deadline = time.monotonic() + START_TIMEOUT
    while not all(p.ready for p in procs):
        left = deadline - time.monotonic()
        if left <= 0:
            slow = sum(not p.ready for p in procs)
            where = f"import the main module {main!r} and " if main is not None else ""
            raise WorkerError(
                f"{slow} of {len(procs)} worker processes did not start within {START_TIMEOUT:.0f} s (each must "
                f"{where}attach to the panel first): if the script does long work when imported, put it under "
                "`if __name__ == \"__main__\":`; or decode in this process with workers=0.")
        waiting = [p for p in procs if not p.ready]
        ready = wait_any([p.conn for p in waiting] + [p.process.sentinel for p in waiting], timeout=min(left, _TICK))
        for p in waiting:
            if p.conn in ready or p.conn.poll():
                try:
                    msg = p.conn.recv()
                except (EOFError, OSError):
                    raise WorkerError(_start_failure(p.process, main)) from None
                if msg[0] == "failed":
                    raise WorkerError(f"a worker process could not start: {msg[1]}")
                p.ready = True
            elif p.process.sentinel in ready:
                raise WorkerError(_start_failure(p.process, main))


def _dispatch(procs: List[_Proc], todo: Iterator[int], n: int, worker_bytes: int, wait_any: Any
              ) -> Iterator[Tuple[int, QueryResult, int]]:
    for p in procs:
        _feed(p, todo)
    while any(p.sent for p in procs):
        busy = [p for p in procs if p.sent]
        ready = wait_any([p.conn for p in busy] + [p.process.sentinel for p in busy], timeout=_TICK)
        for p in busy:
            if p.conn not in ready and p.process.sentinel not in ready:
                continue
            # Its results first: a worker may have sent some just before it died.
            while p.sent and p.conn.poll():
                try:
                    msg = p.conn.recv()
                except (EOFError, OSError):
                    raise _died(p, n, worker_bytes) from None
                if msg[0] == "error":
                    raise msg[2]
                _, i, r, rss = msg
                p.sent.remove(i)
                _feed(p, todo)
                yield i, r, rss
            if p.sent and p.process.sentinel in ready:
                raise _died(p, n, worker_bytes)


def _died(p: _Proc, n: int, worker_bytes: int) -> WorkerError:
    need = f": each of the {n} workers needs about {worker_bytes / 2**30:.2f} GiB" if worker_bytes else ""
    return WorkerError(
        f"a worker process (pid {p.process.pid}) {_how_it_ended(p.process)} while decoding (for instance killed "
        f"by the system when memory ran out{need}); the results that arrived are kept (in the store, if one was "
        "given): run again, with fewer workers if memory ran out, to decode the rest")


def _feed(p: _Proc, todo: Iterator[int]) -> None:
    while len(p.sent) < _IN_FLIGHT:
        i = next(todo, None)
        if i is None:
            return
        p.sent.append(i)
        try:
            p.conn.send(i)
        except OSError:  # the worker is gone: its sentinel says so next
            return


def _stop(procs: List[_Proc], *, graceful: bool) -> None:
    """End every worker: ask idle ones to leave, terminate the others (and kill what remains)."""
    for p in procs:
        if graceful:
            with contextlib.suppress(OSError):
                p.conn.send(None)
    deadline = time.monotonic() + (STOP_TIMEOUT if graceful else 0.0)
    for p in procs:
        if p.process.pid is not None:
            p.process.join(max(0.0, deadline - time.monotonic()))
    for p in procs:
        if p.process.pid is not None and p.process.is_alive():
            p.process.terminate()
    for p in procs:
        if p.process.pid is not None:
            p.process.join(5.0)
            if p.process.is_alive():
                p.process.kill()
                p.process.join()
        p.conn.close()
