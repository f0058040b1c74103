"""Cohorts that go wrong end quickly, say why, and leave nothing behind: scripts run in subprocesses.

Each case runs a small script in a session of its own and checks that it ends
within a bound, what it printed on standard error (no resource-tracker
warning), that no shared-memory segment of it is left in /dev/shm, and that
none of its processes survives.
"""
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

import vaskel
from processes import group_alive

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="watches the processes in /proc and the segments in /dev/shm")

# The package the suite imports (installed, or a source tree with its built modules), for the children.
PACKAGE = str(Path(vaskel.__file__).resolve().parent.parent)
BOUND = 60  # seconds: a hang fails the test, a loaded machine does not

MODEL = """
import sys
import numpy as np
from vaskel.cohort import decode_cohort
from vaskel.copying import CopyingModel

rng = np.random.default_rng(5)
model = CopyingModel(rng.integers(0, 2, ({k}, {m})).astype(np.int8), switch_prob=0.01, mismatch=0.01)
queries = np.stack([model.sample(s)[0] for s in range({q})])
"""

UNGUARDED = MODEL + """
r = decode_cohort(model, queries, workers=2, progress=False, engine="cfunc")
print("decoded", int(r.done.sum()))
"""

GUARDED = """
import sys
import numpy as np
from vaskel.cohort import decode_cohort
from vaskel.copying import CopyingModel

if __name__ == "__main__":
    rng = np.random.default_rng(5)
    model = CopyingModel(rng.integers(0, 2, ({k}, {m})).astype(np.int8), switch_prob=0.01, mismatch=0.01)
    queries = np.stack([model.sample(s)[0] for s in range({q})])
    store = sys.argv[1] if len(sys.argv) > 1 else None
    print("starting", flush=True)
    r = decode_cohort(model, queries, workers=2, store=store, progress=False, engine="{engine}")
    print("decoded", int(r.done.sum()))
"""


# Workers that hang while they import the script (here on purpose) are given START_TIMEOUT.
SLOW = """
import time
import numpy as np
import vaskel.cohort_pool
from vaskel.cohort import decode_cohort
from vaskel.copying import CopyingModel

if __name__ == "__mp_main__":
    time.sleep(600)
if __name__ == "__main__":
    vaskel.cohort_pool.START_TIMEOUT = 3.0
    rng = np.random.default_rng(5)
    model = CopyingModel(rng.integers(0, 2, ({k}, {m})).astype(np.int8), switch_prob=0.01, mismatch=0.01)
    r = decode_cohort(model, np.stack([model.sample(s)[0] for s in range({q})]), workers=2, progress=False,
                      engine="cfunc")
    print("decoded", int(r.done.sum()))
"""

# A worker that fails as it attaches to the shared panel says why.
NO_ATTACH = SLOW.replace("time.sleep(600)", "vaskel.cohort_pool._attach = None")


def _env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (PACKAGE, env.get("PYTHONPATH")) if p)
    return env


def _start(args, tmp_path, stdin=None):
    return subprocess.Popen([sys.executable, *args], cwd=tmp_path, env=_env(), start_new_session=True, text=True,
                            stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def _finish(proc, stdin=None):
    """(return code, stdout, stderr) of a run that must end within BOUND; then nothing of it may remain."""
    try:
        out, err = proc.communicate(stdin, timeout=BOUND)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        pytest.fail(f"the run did not end within {BOUND} s; it printed:\n{err}")
    _assert_nothing_left(proc.pid)
    assert "resource_tracker" not in err and "leaked" not in err, err
    return proc.returncode, out, err


def _assert_nothing_left(pid):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and group_alive(pid):
        time.sleep(0.1)
    try:
        assert not group_alive(pid), "processes of the run outlived it"
    finally:
        if group_alive(pid):
            os.killpg(pid, signal.SIGKILL)
    if os.path.isdir("/dev/shm"):
        assert not [f for f in os.listdir("/dev/shm") if f.startswith(f"vaskel_{pid}_")]


def _script(tmp_path, text, **size):
    f = tmp_path / "cohort.py"
    f.write_text(textwrap.dedent(text.format(**{"k": 20, "m": 100, "q": 6, "engine": "cfunc", **size})))
    return f


@pytest.mark.parametrize("how, script, big, message", [
    # A model too large for one pipe write: the start-up of a child that dies used to block for ever.
    ("file", UNGUARDED, True, "which calls decode_cohort as it is imported (outside `if __name__ == \"__main__\":`)"),
    ("file", UNGUARDED, False, "or decode in this process with workers=0"),
    ("stdin", UNGUARDED, False, "this one was read from standard input"),
    ("stdin", GUARDED, False, "Save the code as a script and put the decode_cohort call under"),
    ("file", SLOW, False, "2 of 2 worker processes did not start within 3 s"),
    ("file", NO_ATTACH, False, "a worker process could not start: TypeError: 'NoneType' object is not callable"),
])
def test_workers_that_cannot_start_end_the_call(tmp_path, how, script, big, message):
    f = _script(tmp_path, script, **(dict(k=200, m=3000) if big else {}))
    if how == "file":
        code, out, err = _finish(_start([str(f)], tmp_path))
    else:
        proc = _start(["-"], tmp_path, stdin=True)
        code, out, err = _finish(proc, f.read_text())
    assert code == 1 and "decoded" not in out
    assert "WorkerError: " in err and message in err, err
    assert err.count("Traceback") == 1, err  # the parent's alone


def test_workers_need_no_main_module_with_python_c(tmp_path):
    code, out, err = _finish(_start(["-c", UNGUARDED.format(k=20, m=100, q=6)], tmp_path))
    assert code == 0 and "decoded 6" in out, err


def test_a_worker_killed_while_decoding_ends_the_call(tmp_path):
    psutil = pytest.importorskip("psutil")
    zarr = pytest.importorskip("zarr")
    from vaskel.cohort import CohortResult

    # Queries long enough (about 20 ms each) that the kill lands while they are decoded, and
    # few enough that the store's done flags are quick to read.
    f = _script(tmp_path, GUARDED, k=400, m=4000, q=600)
    store = tmp_path / "c.zarr"
    proc = _start([str(f), str(store)], tmp_path)
    try:
        assert proc.stdout.readline().strip() == "starting"
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                if np.count_nonzero(zarr.open_group(str(store), mode="r")["done"][:]) >= 4:
                    break
            except Exception:  # not made yet
                pass
            time.sleep(0.05)
        workers = [c for c in psutil.Process(proc.pid).children()
                   if "--multiprocessing-fork" in " ".join(c.cmdline()) and "resource_tracker" not in
                   " ".join(c.cmdline())]
        assert len(workers) == 2, [c.cmdline() for c in workers]
        workers[0].send_signal(signal.SIGKILL)
    except BaseException:
        os.killpg(proc.pid, signal.SIGKILL)
        raise
    code, out, err = _finish(proc)
    assert code == 1 and "decoded" not in out, (out, err, [w.pid for w in workers])
    assert f"a worker process (pid {workers[0].pid}) was killed by SIGKILL while decoding" in err, err
    assert "the results that arrived are kept (in the store" in err
    kept = CohortResult.read(store)  # what arrived is intact
    assert 4 <= kept.done.sum() < 600


def test_ctrl_c_stops_the_pool(tmp_path):
    # Queries long enough (about 20 ms each) that the kill lands while they are decoded, and
    # few enough that the store's done flags are quick to read.
    f = _script(tmp_path, GUARDED, k=400, m=4000, q=600)
    proc = _start([str(f), str(tmp_path / "c.zarr")], tmp_path)
    try:
        assert proc.stdout.readline().strip() == "starting"
        time.sleep(2)  # decoding by now, on a loaded machine perhaps still starting
        os.killpg(proc.pid, signal.SIGINT)  # as a terminal does: every process of the group
    except BaseException:
        os.killpg(proc.pid, signal.SIGKILL)
        raise
    code, out, err = _finish(proc)
    assert code != 0 and "decoded" not in out
    assert err.count("Traceback") == 1 and err.rstrip().endswith("KeyboardInterrupt"), err  # no worker's
    assert err.count("decode_cohort interrupted: ") <= 1, err


# The engine in this process, no guard needed: a cohort of repeated queries long enough (a few
# ms per row with the store) that the signal lands while it runs on any machine.
ENGINE = """
import sys
import numpy as np
from vaskel.cohort import decode_cohort
from vaskel.copying import CopyingModel

rng = np.random.default_rng(5)
model = CopyingModel(rng.integers(0, 2, ({k}, {m})).astype(np.int8), switch_prob=0.01, mismatch=0.01)
queries = np.stack([model.sample(s)[0] for s in range(32)])[np.arange({q}) % 32]
print("starting", flush=True)
decode_cohort(model, queries, threads=2, store=sys.argv[1], progress=False)
print("decoded")
"""


def test_ctrl_c_stops_the_engine_with_one_line(tmp_path):
    zarr = pytest.importorskip("zarr")
    from vaskel.cohort import CohortResult

    f = _script(tmp_path, ENGINE, k=1000, m=1000, q=4000)
    store = tmp_path / "c.zarr"
    proc = _start([str(f), str(store)], tmp_path)
    try:
        assert proc.stdout.readline().strip() == "starting"
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                if np.count_nonzero(zarr.open_group(str(store), mode="r")["done"][:]) >= 16:
                    break
            except Exception:  # not made yet
                pass
            time.sleep(0.05)
        os.killpg(proc.pid, signal.SIGINT)
    except BaseException:
        os.killpg(proc.pid, signal.SIGKILL)
        raise
    code, out, err = _finish(proc)
    assert code != 0 and "decoded" not in out, err
    assert err.count("Traceback") == 1 and err.rstrip().endswith("KeyboardInterrupt"), err
    assert err.count("decode_cohort interrupted: ") == 1 and f"kept in the store {str(store)!r}" in err, err
    kept = CohortResult.read(store)  # what arrived is intact
    assert 16 <= kept.done.sum() < 4000


DASK = """
import sys
import numpy as np
from distributed import Client, LocalCluster
from vaskel.cohort import decode_cohort
from vaskel.copying import CopyingModel

if __name__ == "__main__":
    rng = np.random.default_rng(5)
    model = CopyingModel(rng.integers(0, 2, ({k}, {m})).astype(np.int8), switch_prob=0.01, mismatch=0.01)
    queries = np.stack([model.sample(s)[0] for s in range({q})])
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \\
            Client(cluster) as client:
        print("starting", flush=True)
        decode_cohort(model, queries, client=client, store=sys.argv[1], progress=False)
        print("decoded")
"""


def test_ctrl_c_stops_a_dask_run_with_one_line(tmp_path):
    pytest.importorskip("distributed")
    pytest.importorskip("zarr")
    f = _script(tmp_path, DASK, k=300, m=3000, q=3000)
    proc = _start([str(f), str(tmp_path / "c.zarr")], tmp_path)
    try:
        assert proc.stdout.readline().strip() == "starting"
        time.sleep(3)
        os.kill(proc.pid, signal.SIGINT)
        t0 = time.monotonic()
        code, out, err = _finish(proc)
    finally:
        if group_alive(proc.pid):
            os.killpg(proc.pid, signal.SIGKILL)
    assert code != 0 and "decoded" not in out
    assert "CancelledError" not in err, err
    assert err.count("decode_cohort interrupted: ") == 1, err
    assert time.monotonic() - t0 < BOUND
