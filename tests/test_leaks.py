"""Repeated calls, succeeding and failing, hold on to nothing."""

import sys
import weakref

import numpy as np
import psutil
import pytest

from conftest import FUNCTION_NAMES, Sink, pooled_model, require, valid_arguments

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


class Flag:
    """A flag object of our own, so that its reference count can be watched."""

    def __init__(self, value, fail=False):
        self.value = value
        self.fail = fail

    def __bool__(self):
        if self.fail:
            raise ArithmeticError("truth test")
        return self.value

    def __eq__(self, other):
        if self.fail:
            raise LookupError("comparison")
        return self.value == other

    __hash__ = object.__hash__


def read_only(shape):
    a = np.zeros(shape)
    a.flags.writeable = False
    return a


def cases(name, rng):
    """(label, args, kwargs, expected exception or None) for function `name`."""
    if name == "print_memory_usage":
        return [("report", (), {}, None)]
    args = valid_arguments(name, rng, k=16, l=128)
    out = [("too few", args[:1], {}, TypeError), ("unexpected keyword", args, {"bogus": 1}, TypeError)]
    e_mat = args[0]
    wrong_last = list(args)
    wrong_last[-1 if name != "fwd_bkwd" else 4] = np.zeros((2, 2))
    out.append(("last array refused", tuple(wrong_last), {}, ValueError))
    out.append(("first array refused", (e_mat.astype(np.float32),) + tuple(args[1:]), {}, ValueError))
    out.append(("read-only", (e_mat, read_only(args[1].shape)) + tuple(args[2:]), {}, ValueError))
    if name == "viterbi_path":
        out.append(("path", args, {}, None))
        out.append(("end_p0 too short", args[:2] + (args[2][:-1].copy(),), {}, IndexError))
        return out
    quiet = {"output": Flag(False)}
    out.append(("short", args, dict(quiet, full=Flag(False)), None))
    out.append(("full", args, dict(quiet, full=Flag(True)), None))
    out.append(("neither", args, dict(quiet, full=Flag(2)), None))
    out.append(("printing", args, {"full": Flag(True)}, None))
    out.append(("truth test fails", args, {"output": Flag(True, fail=True)}, ArithmeticError))
    out.append(("comparison fails", args, dict(quiet, full=Flag(True, fail=True)), LookupError))
    if name == "fwd_bkwd":
        e_mat, t_mat, fwd, bwd, t = args
        out.append(("bounds", (e_mat, t_mat, fwd[:, :5].copy(), bwd, t), quiet, IndexError))
        out.append(("broadcast", (e_mat, np.zeros((3, 3)), fwd, bwd, t), quiet, ValueError))
        out.append(("t none", (e_mat, t_mat, fwd, bwd, None), quiet, None))
    else:
        out.append(("in_val refused", args + ("x",), quiet, TypeError))
        out.append(("in_val int", args + (0,), dict(quiet, full=Flag(True)), None))
    return out


def objects_of(args, kwargs):
    # Singletons and small ints are shared with the whole interpreter, so their
    # counts move with everything else that runs; only the call's own objects tell.
    shared = (type(None), bool, int, float, str)
    return [o for o in list(args) + list(kwargs.values()) if not isinstance(o, shared)]


def run(func, args, kwargs, error, times):
    for _ in range(times):
        if error is None:
            result = func(*args, **kwargs)
            del result
        else:
            try:
                func(*args, **kwargs)
            except error:
                pass
            else:
                raise AssertionError("the call did not fail")


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_reference_counts_stay_flat(name, rng, monkeypatch):
    func = require(name)
    monkeypatch.setattr(sys, "stdout", Sink())
    for label, args, kwargs, error in cases(name, rng):
        run(func, args, kwargs, error, 3)
        objects = objects_of(args, kwargs)
        before = [sys.getrefcount(o) for o in objects]
        run(func, args, kwargs, error, 100)
        after = [sys.getrefcount(o) for o in objects]
        assert after == before, label


@pytest.mark.parametrize("name", [n for n in FUNCTION_NAMES if n != "print_memory_usage"])
def test_results_are_released(name, rng, monkeypatch):
    func = require(name)
    monkeypatch.setattr(sys, "stdout", Sink())
    for label, args, kwargs, error in cases(name, rng):
        if error is not None:
            continue
        result = func(*args, **kwargs)
        items = result if isinstance(result, tuple) else (result,)
        arrays = [item for item in items if isinstance(item, np.ndarray)]
        refs = [weakref.ref(a) for a in arrays]
        del arrays, items, result
        assert all(ref() is None for ref in refs), label


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_resident_memory_stays_flat(name, rng, monkeypatch):
    func = require(name)
    monkeypatch.setattr(sys, "stdout", Sink())
    all_cases = cases(name, rng)
    process = psutil.Process()

    def round_of_calls(times):
        for _, args, kwargs, error in all_cases:
            run(func, args, kwargs, error, times)

    round_of_calls(30)
    before = process.memory_info().rss
    round_of_calls(600)
    growth = process.memory_info().rss - before
    assert growth < 8_000_000, f"resident memory grew by {growth} bytes"


def test_buffers_released_after_a_failed_conversion(rng):
    """Views made before a failing conversion are released: the arrays can be resized."""
    func = require("fwd_bkwd")
    e_mat, t_mat, fwd, bwd = (np.array(a) for a in valid_arguments("fwd_bkwd", rng)[:4])
    with pytest.raises(ValueError):
        func(e_mat, t_mat, fwd, bwd, np.zeros((2, 2)))
    # resize refuses while anything else holds a reference to the array.
    e_mat.resize(e_mat.size + 1, refcheck=True)
    t_mat.resize(t_mat.size + 1, refcheck=True)
    fwd.resize(fwd.size + 1, refcheck=True)
    bwd.resize(bwd.size + 1, refcheck=True)
