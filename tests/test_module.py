"""The module object: namespace, function objects, initialisation and name lookups."""

import builtins
import importlib.metadata
import inspect
import json
import os
import pydoc
import subprocess
import sys
import traceback
import types
from pathlib import Path

import numpy as np
import psutil
import pytest

from conftest import (FUNCTION_NAMES, TEST_HOOK_NAMES, full_model, require, same_result,
                      valid_arguments)

DOCSTRINGS = {
    "print_memory_usage": (
        "Print the current Memory Usage in mB"
    ),
    "fwd_bkwd": (
        "Takes emission and transition probabilities, and calculates posteriors.\n"
        "    Input: kxl matrices of emission, transition\n"
        "    and initialized fwd and bwd probabilities. Given in normal space\n"
        "    full: Boolean whether to return everything.\n"
        "    output: Whether to print output useful for monitoring"
    ),
    "fwd_bkwd_fast": (
        "Takes emission and transition probabilities, and calculates posteriors.\n"
        "    Uses speed-up specific for Genotype data (pooling same transition rates)\n"
        "    Input:\n"
        "    e_mat: Emission probabilities [k x l] (normal space)\n"
        "    t_mat: Transition Matrix: [l x 3 x 3]  (normal space)\n"
        "    in_val: Intitial probability of single symmetric state (normal space)\n"
        "    full: Boolean whether to return everything (post, fwd1, bwd1, tot_ll)\n"
        "    output: Whether to print output useful for monitoring\n"
        "    Otherwise only posterior mat [kxl] of post is returned\n"
        "    "
    ),
    "fwd_bkwd_lowmem": (
        "Takes emission and transition probabilities, and calculates posteriors.\n"
        "    Uses speed-up specific for Genotype data (pooling same transition rates)\n"
        "    Low-Mem: Do no save the full FWD BWD and Posterior. Use temporary\n"
        "    Arrays for saving. Only return 0-posterior. useful for large symmetric state arrays.\n"
        "    Input:\n"
        "    e_mat0: Emission probabilities [k x l] (normal space)\n"
        "    t_mat: Transition Matrix: [l x 3 x 3]  (normal space)\n"
        "    in_val: Intitial probability of single symmetric state (normal space)\n"
        "    full: Boolean whether to return everything (post, fwd1, bwd1, tot_ll)\n"
        "    Otherwise only posterior mat [kxl] of post is returned"
    ),
    "fwd_bkwd_scaled": (
        "Takes emission and transition probabilities, and calculates posteriors.\n"
        "    Uses speed-up specific for Genotype data (pooling same transition rates)\n"
        "    Uses rescaling of fwd and bwd matrices\n"
        "    e_mat: Emission probabilities [k x l] (normal space)\n"
        "    t_mat: Transition Matrix: [l x 3 x 3]  (normal space)\n"
        "    in_val: Intitial probability of single symmetric state (normal space)\n"
        "    full: Boolean whether to return everything (post, fwd1, bwd1, tot_ll)\n"
        "    output: Whether to print output useful for monitoring\n"
        "    Otherwise only posterior mat [kxl] of post is returned\n"
        "    "
    ),
    "viterbi_path": (
        "Implementation of a Viterbi Path.\n"
        "    e_mat0  Matrices with Emission Probabilities, [k,l] (log space)\n"
        "    t_mat: Transition Matrix: [l x 3 x 3]  (normal space)\n"
        "    end_p: probability to begin/end in states [k]"
    ),
}


def frame_names(exc):
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


def present(cfunc):
    return [name for name in FUNCTION_NAMES if hasattr(cfunc, name)]


def test_namespace_after_import(cfunc):
    assert cfunc.np is np
    assert cfunc.psutil is psutil
    assert cfunc.os is os
    assert cfunc.DTYPE is np.float64


def test_namespace_order_after_import(cfunc):
    # In a fresh interpreter: tests that delete and restore attributes reorder them here.
    script = (
        "import json, vaskel.cfunc as m; "
        "print(json.dumps([n for n in vars(m) if not (n.startswith('__') and n.endswith('__'))]))"
    )
    proc = subprocess.run(
        [sys.executable, "-c", script], env=package_env(cfunc), capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
    names = json.loads(proc.stdout)
    # A test build adds its hooks after the six functions.
    while names and names[-1] in TEST_HOOK_NAMES:
        names.pop()
    assert names == ["np", "psutil", "os", "DTYPE"] + present(cfunc)


def package_env(cfunc):
    package_root = Path(cfunc.__file__).resolve().parent.parent
    return dict(os.environ, PYTHONPATH=str(package_root))


def test_module_has_no_docstring(cfunc):
    assert cfunc.__doc__ is None


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_function_object(name):
    func = require(name)
    assert type(func) is types.BuiltinFunctionType
    assert func.__self__ is None
    assert func.__name__ == name
    assert func.__module__ == "vaskel.cfunc"
    assert func.__doc__ == DOCSTRINGS[name]


SIGNATURE_TEXTS = {
    "print_memory_usage": "()",
    "fwd_bkwd": "(e_mat, t_mat, fwd, bwd, t, full=False, output=True)",
    "fwd_bkwd_fast": "(e_mat, t_mat, in_val=0.0001, full=False, output=True)",
    "fwd_bkwd_lowmem": "(e_mat, t_mat, in_val=0.0001, full=False, output=True)",
    "fwd_bkwd_scaled": "(e_mat, t_mat, in_val=0.0001, full=False, output=True)",
    "viterbi_path": "(e_mat0, t_mat0, end_p0)",
}


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_signature(name, capsys):
    func = require(name)
    sig = inspect.signature(func)
    assert str(sig) == SIGNATURE_TEXTS[name]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert f"{name}{SIGNATURE_TEXTS[name]}" in pydoc.render_doc(func, renderer=pydoc.plaintext)
    # The names are the ones the call matches keywords against, and the
    # defaults are the values a call without them uses.
    if name == "print_memory_usage":
        return
    args = valid_arguments(name, np.random.default_rng(5), k=3, l=6)
    required = [p.name for p in sig.parameters.values() if p.default is p.empty]
    defaults = {p.name: p.default for p in sig.parameters.values() if p.default is not p.empty}
    quiet = {"output": False} if "output" in defaults else {}
    # (fresh copies: fwd_bkwd completes two of them in place)
    positional = func(*[np.array(a) for a in args], **quiet)
    by_keyword = dict(zip(required, [np.array(a) for a in args]), **dict(defaults, **quiet))
    assert same_result(positional, func(**by_keyword))
    capsys.readouterr()


def test_version():
    import vaskel

    assert vaskel.__version__ == importlib.metadata.version("vaskel")
    pyproject = (Path(__file__).resolve().parent.parent / "pyproject.toml").read_text()
    assert f'\nversion = "{vaskel.__version__}"\n' in pyproject


IMPORT_SCRIPT = r"""
import importlib, json, sys, traceback
import numpy, os, psutil, vaskel
blocked = sys.argv[1].split(",")
saved = {name: sys.modules.get(name) for name in blocked}
for name in blocked:
    sys.modules[name] = None
result = {}
failure = None
try:
    importlib.import_module("vaskel.cfunc")
except ImportError as exc:
    failure = exc
    result["kept"] = "vaskel.cfunc" in sys.modules
# The blocked modules come back before the traceback is read: reading it may import them
# (Python 3.13's traceback module imports os).
for name, module in saved.items():
    if module is None:
        del sys.modules[name]
    else:
        sys.modules[name] = module
if failure is not None:
    result["type"] = "ImportError"
    result["name"] = failure.name
    result["frames"] = [f.name for f in traceback.extract_tb(failure.__traceback__)]
cfunc = importlib.import_module("vaskel.cfunc")
result["retry"] = cfunc.np is numpy and cfunc.psutil is psutil and cfunc.os is os
result["functions"] = hasattr(cfunc, "print_memory_usage") and hasattr(cfunc, "fwd_bkwd")
print(json.dumps(result))
"""


@pytest.mark.parametrize(
    "blocked, failing",
    [
        ("psutil", "psutil"),
        ("numpy", "numpy"),
        ("os", "os"),
        # The imports run in the order numpy, psutil, os: the first missing one fails.
        ("numpy,psutil", "numpy"),
        ("psutil,os", "psutil"),
    ],
)
def test_failed_import_and_retry(cfunc, blocked, failing):
    proc = subprocess.run(
        [sys.executable, "-c", IMPORT_SCRIPT, blocked],
        env=package_env(cfunc),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout.splitlines()[-1])
    assert result.get("type") == "ImportError"
    assert result["name"] == failing
    assert "init vaskel.cfunc" in result["frames"]
    assert not result["kept"]
    assert result["retry"] and result["functions"]


# --------------------------------------------------------------------------
# Module-level names are looked up at each use


def fwd_bkwd_args(rng):
    e_mat, t_mat, fwd, bwd = full_model(rng, 3, 5)
    return e_mat, t_mat, fwd, bwd, None


class RecordingNumpy:
    """Stands for NumPy and records the NumPy functions called, in order."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        target = getattr(np, name)
        if not callable(target) or isinstance(target, type):
            return target

        def call(*args, **kwargs):
            self.calls.append(name)
            return target(*args, **kwargs)

        return call


def test_rebinding_np_changes_what_is_called(cfunc, monkeypatch, rng):
    fwd_bkwd = require("fwd_bkwd")
    args = fwd_bkwd_args(rng)
    expected = fwd_bkwd(*[a.copy() if a is not None else None for a in args], output=False)
    recorder = RecordingNumpy()
    monkeypatch.setattr(cfunc, "np", recorder)
    post = fwd_bkwd(*args, output=False)
    assert recorder.calls == ["empty", "eye", "log", "log", "asarray", "asarray", "exp"]
    assert np.array_equal(post, expected)


def test_deleted_np_raises_name_error(cfunc, monkeypatch, rng):
    fwd_bkwd = require("fwd_bkwd")
    args = fwd_bkwd_args(rng)
    fwd_before = args[2].copy()
    monkeypatch.delattr(cfunc, "np")
    with pytest.raises(NameError, match=r"^name 'np' is not defined$") as info:
        fwd_bkwd(*args)
    assert "vaskel.cfunc.fwd_bkwd" in frame_names(info.value)
    assert np.array_equal(args[2], fwd_before)


def test_deleted_np_falls_back_to_builtins(cfunc, monkeypatch, rng):
    fwd_bkwd = require("fwd_bkwd")
    args = fwd_bkwd_args(rng)
    expected = fwd_bkwd(*[a.copy() if a is not None else None for a in args], output=False)
    recorder = RecordingNumpy()
    monkeypatch.delattr(cfunc, "np")
    monkeypatch.setattr(builtins, "np", recorder, raising=False)
    post = fwd_bkwd(*args, output=False)
    assert recorder.calls
    assert np.array_equal(post, expected)


def test_rebinding_dtype_changes_the_scratch_type(cfunc, monkeypatch, rng):
    fwd_bkwd = require("fwd_bkwd")
    args = fwd_bkwd_args(rng)
    monkeypatch.setattr(cfunc, "DTYPE", np.float32)
    with pytest.raises(ValueError) as info:
        fwd_bkwd(*args)
    assert str(info.value) == "Buffer dtype mismatch, expected 'double' but got 'float'"
    assert "vaskel.cfunc.fwd_bkwd" in frame_names(info.value)


def test_rebinding_dtype_to_an_equivalent_type(cfunc, monkeypatch, rng):
    fwd_bkwd = require("fwd_bkwd")
    args = fwd_bkwd_args(rng)
    expected = fwd_bkwd(*[a.copy() if a is not None else None for a in args], output=False)
    monkeypatch.setattr(cfunc, "DTYPE", "float64")
    assert np.array_equal(fwd_bkwd(*args, output=False), expected)


def test_deleted_dtype_raises_name_error(cfunc, monkeypatch, rng):
    fwd_bkwd = require("fwd_bkwd")
    monkeypatch.delattr(cfunc, "DTYPE")
    with pytest.raises(NameError, match=r"^name 'DTYPE' is not defined$"):
        fwd_bkwd(*fwd_bkwd_args(rng))


POOLED = ("fwd_bkwd_fast", "fwd_bkwd_lowmem", "fwd_bkwd_scaled")


@pytest.mark.parametrize("name", POOLED)
def test_rebinding_print_memory_usage_replaces_the_report(cfunc, monkeypatch, rng, name, capsys):
    from conftest import pooled_model

    func = require(name)
    calls = []
    monkeypatch.setattr(cfunc, "print_memory_usage", lambda *a, **k: calls.append((a, k)))
    func(*pooled_model(rng, 3, 6, junk=False), output=True)
    assert calls == [((), {})]
    assert not any(line.startswith("Memory Usage: ") for line in capsys.readouterr().out.splitlines())


@pytest.mark.parametrize("name", POOLED)
def test_deleted_print_memory_usage_raises_name_error(cfunc, monkeypatch, rng, name, capsys):
    from conftest import pooled_model

    func = require(name)
    monkeypatch.delattr(cfunc, "print_memory_usage")
    with pytest.raises(NameError, match=r"^name 'print_memory_usage' is not defined$"):
        func(*pooled_model(rng, 3, 6, junk=False), output=True)
    func(*pooled_model(rng, 3, 6, junk=False), output=False)


# --------------------------------------------------------------------------
# Every failure leaves with one frame named after the function


def _arity_failure(name):
    return lambda cfunc, rng: getattr(cfunc, name)()


class Falsy:
    def __bool__(self):
        raise ZeroDivisionError("truth test")


def _failing_calls():
    def conversion(cfunc, rng):
        e_mat, t_mat, fwd, bwd, t = fwd_bkwd_args(rng)
        cfunc.fwd_bkwd(e_mat, t_mat, fwd, bwd[0], t)

    def bounds(cfunc, rng):
        e_mat, t_mat, fwd, bwd, t = fwd_bkwd_args(rng)
        cfunc.fwd_bkwd(e_mat, t_mat, fwd[:2], bwd, t)

    def numpy_error(cfunc, rng):
        e_mat, t_mat, fwd, bwd, t = fwd_bkwd_args(rng)
        cfunc.fwd_bkwd(e_mat, np.zeros((2, 2)), fwd, bwd, t)

    def truth_test(cfunc, rng):
        cfunc.fwd_bkwd(*fwd_bkwd_args(rng), output=Falsy())

    def keyword(cfunc, rng):
        cfunc.fwd_bkwd(*fwd_bkwd_args(rng), bogus=1)

    cases = [
        ("fwd_bkwd", conversion, ValueError),
        ("fwd_bkwd", bounds, IndexError),
        ("fwd_bkwd", numpy_error, ValueError),
        ("fwd_bkwd", truth_test, ZeroDivisionError),
        ("fwd_bkwd", keyword, TypeError),
    ]
    for name in FUNCTION_NAMES[1:]:
        cases.append((name, _arity_failure(name), TypeError))
    return cases


@pytest.mark.parametrize(
    "name, call, error",
    _failing_calls(),
    ids=lambda value: getattr(value, "__name__", None) if callable(value) else None,
)
def test_failure_has_the_function_frame(cfunc, rng, name, call, error, capsys):
    require(name)
    with pytest.raises(error) as info:
        call(cfunc, rng)
    names = frame_names(info.value)
    assert names.count(f"vaskel.cfunc.{name}") == 1
    # The module's frame sits between the caller's frame and any frame of the
    # Python code that raised.
    position = names.index(f"vaskel.cfunc.{name}")
    assert names[position - 1] == call.__name__ or names[position - 1] == "<lambda>"
    if error is ZeroDivisionError:
        assert names[position + 1] == "__bool__"


def test_print_memory_usage_failure_has_its_frame(cfunc, monkeypatch):
    require("print_memory_usage")

    class BrokenPsutil:
        @staticmethod
        def Process(pid):
            raise ProcessLookupError(pid)

    monkeypatch.setattr(cfunc, "psutil", BrokenPsutil)
    with pytest.raises(ProcessLookupError) as info:
        cfunc.print_memory_usage()
    names = frame_names(info.value)
    assert names.count("vaskel.cfunc.print_memory_usage") == 1
    assert names[names.index("vaskel.cfunc.print_memory_usage") + 1] == "Process"
