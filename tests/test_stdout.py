"""Monitoring output to a failing sys.stdout.

The error of the failing write (or of a closed stream, or of a stdout
without `write`) reaches the caller unchanged, with the function's traceback
frame, after the lines printed before it; every buffer and reference the
call took is given back, and the next call with a working stdout is normal.
"""

import io
import sys
import traceback

import numpy as np
import pytest

from conftest import require, valid_arguments


class WriteFailed(Exception):
    pass


class FailingStdout:
    """Accepts `ok_prints` print calls, then raises from the next write."""

    def __init__(self, ok_prints, error=None):
        self.writes = []
        self.ok_writes = 2 * ok_prints  # print writes the text, then "\n"
        self.error = error if error is not None else WriteFailed("stdout is gone")

    def write(self, text):
        if len(self.writes) >= self.ok_writes:
            raise self.error
        self.writes.append(text)
        return len(text)

    def flush(self):
        pass


class NoWrite:
    pass


def closed_stream():
    s = io.StringIO()
    s.close()
    return s


# How many prints each call makes with output on: (function, full) -> count.
PRINTS = {
    ("fwd_bkwd", False): 1, ("fwd_bkwd", True): 1,
    ("fwd_bkwd_fast", False): 3, ("fwd_bkwd_fast", True): 3,
    ("fwd_bkwd_lowmem", False): 2, ("fwd_bkwd_lowmem", True): 2,
    ("fwd_bkwd_scaled", False): 2, ("fwd_bkwd_scaled", True): 3,
    ("viterbi_path", None): 1,
    ("print_memory_usage", None): 1,
}
# The prints that come from the memory report inside the pooled functions.
MEMORY_REPORT = {("fwd_bkwd_fast", 2), ("fwd_bkwd_lowmem", 2), ("fwd_bkwd_scaled", 2)}
CASES = [(name, full, n) for (name, full), count in PRINTS.items() for n in range(1, count + 1)]


def over_bytearrays(args):
    """The arguments as writable memoryviews over bytearrays: (views, bytearrays)."""
    views, memory = [], []
    for a in args:
        b = bytearray(np.ascontiguousarray(a).tobytes())
        views.append(memoryview(b).cast("d", a.shape) if a.size else memoryview(b))
        memory.append(b)
    return views, memory


def assert_released(views, memory):
    for v in views:
        v.release()  # BufferError while an export of the view is alive
    for b in memory:
        b.extend(b"x")  # BufferError while an export of the bytearray is alive
        del b[-1:]


def call(name, full, args):
    func = require(name)
    if name in ("print_memory_usage", "viterbi_path"):
        return func(*args)
    return func(*args, full=full, output=True)


def arguments(name):
    if name == "print_memory_usage":
        return []
    return list(valid_arguments(name, np.random.default_rng(5), k=3, l=6))


def frame_names(exc):
    return [f.name for f in traceback.extract_tb(exc.__traceback__)]


@pytest.mark.parametrize("name, full, failing_print", CASES)
def test_failing_write_propagates(monkeypatch, name, full, failing_print):
    require(name)
    views, memory = over_bytearrays(arguments(name))
    stdout = FailingStdout(failing_print - 1)
    refcounts = [sys.getrefcount(o) for o in views + [stdout]]
    monkeypatch.setattr(sys, "stdout", stdout)
    with np.errstate(all="ignore"), pytest.raises(WriteFailed) as info:
        call(name, full, views)
    monkeypatch.undo()

    assert info.value is stdout.error
    frames = frame_names(info.value)
    assert f"vaskel.cfunc.{name}" in frames
    if (name, failing_print) in MEMORY_REPORT:
        assert "vaskel.cfunc.print_memory_usage" in frames
    # The prints before the failing one were made in full.
    assert len(stdout.writes) == 2 * (failing_print - 1)
    assert stdout.writes[1::2] == ["\n"] * (failing_print - 1)

    info = None
    stdout.error.__traceback__ = None  # its frames hold the stream itself
    assert [sys.getrefcount(o) for o in views + [stdout]] == refcounts
    assert_released(views, memory)


@pytest.mark.parametrize("name", sorted({name for name, _ in PRINTS}))
@pytest.mark.parametrize("stream, error", [
    (closed_stream, ValueError),
    (NoWrite, AttributeError),
    (lambda: FailingStdout(0, BrokenPipeError(32, "Broken pipe")), BrokenPipeError),
])
def test_unusable_stdout(monkeypatch, capsys, name, stream, error):
    require(name)
    views, memory = over_bytearrays(arguments(name))
    monkeypatch.setattr(sys, "stdout", stream())
    with np.errstate(all="ignore"), pytest.raises(error) as info:
        call(name, False, views)
    monkeypatch.undo()
    assert f"vaskel.cfunc.{name}" in frame_names(info.value)
    info = None
    assert_released(views, memory)

    # A working stdout afterwards: the call succeeds and prints as usual.
    views, memory = over_bytearrays(arguments(name))
    with np.errstate(all="ignore"):
        call(name, False, views)
    assert capsys.readouterr().out.endswith("\n")
    assert_released(views, memory)


@pytest.mark.parametrize("name", sorted({name for name, _ in PRINTS}))
def test_stdout_none_prints_nothing(monkeypatch, name):
    """print() with sys.stdout None writes nothing and raises nothing."""
    require(name)
    views, memory = over_bytearrays(arguments(name))
    monkeypatch.setattr(sys, "stdout", None)
    with np.errstate(all="ignore"):
        result = call(name, False, views)
    monkeypatch.undo()
    if name == "print_memory_usage":
        assert result is None
    else:
        assert isinstance(result, np.ndarray)
    result = None
    assert_released(views, memory)
