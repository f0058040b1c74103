"""The `full` and `output` flags, the monitoring lines and the memory report."""

import io
import math
import sys
import traceback
import types

import numpy as np
import psutil
import pytest

import reference_full
from conftest import full_model, require

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


def frame_names(exc):
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


def single_value(value):
    """Arguments of fwd_bkwd for one state and one locus whose total log-likelihood is `value`."""
    return np.ones((1, 1)), np.zeros((1, 1)), np.full((1, 1), value), np.zeros((1, 1)), None


def model(rng):
    e_mat, t_mat, fwd, bwd = full_model(rng, 3, 5)
    return e_mat, t_mat, fwd, bwd, None


def expected_for(args):
    e_mat, t_mat, fwd, bwd, _ = args
    fwd, bwd = fwd.copy(), bwd.copy()
    post, tot_ll = reference_full.fwd_bkwd(e_mat, t_mat, fwd, bwd)
    return post, fwd, bwd, tot_ll


# --------------------------------------------------------------------------
# The total log-likelihood line


@pytest.mark.parametrize(
    "value, line",
    [
        (-1234.56789, "Total Log likelihood: -1234.568"),
        (0.5, "Total Log likelihood:  0.500"),
        (12.34567, "Total Log likelihood:  12.346"),
        (-12.34567, "Total Log likelihood: -12.346"),
        (0.0, "Total Log likelihood:  0.000"),
        (-0.0004999, "Total Log likelihood: -0.000"),
        (-0.0001, "Total Log likelihood: -0.000"),
        (0.0005, "Total Log likelihood:  0.001"),
        (1e20, "Total Log likelihood:  100000000000000000000.000"),
        (math.nan, "Total Log likelihood:  nan"),
        (math.inf, "Total Log likelihood:  inf"),
        (-math.inf, "Total Log likelihood: -inf"),
    ],
)
def test_total_log_likelihood_line(value, line, printed):
    fwd_bkwd = require("fwd_bkwd")
    result = fwd_bkwd(*single_value(value), full=True)
    assert printed() == [line]
    tot_ll = result[3]
    assert type(tot_ll) is float
    assert tot_ll == value or (math.isnan(tot_ll) and math.isnan(value))
    assert math.copysign(1.0, tot_ll) == math.copysign(1.0, value) or math.isnan(value)


def test_default_output_prints_one_line(rng, printed):
    fwd_bkwd = require("fwd_bkwd")
    args = model(rng)
    expected = expected_for(args)
    fwd_bkwd(*args)
    assert printed() == ["Total Log likelihood: " + format(expected[3], " .3f")]


def test_lines_go_to_the_current_stdout(rng, monkeypatch, capsys):
    fwd_bkwd = require("fwd_bkwd")
    replaced = io.StringIO()
    monkeypatch.setattr(sys, "stdout", replaced)
    fwd_bkwd(*single_value(-2.0))
    assert replaced.getvalue() == "Total Log likelihood: -2.000\n"
    monkeypatch.undo()
    assert capsys.readouterr().out == ""


class BrokenStream:
    def write(self, text):
        raise OSError("stream closed")

    def flush(self):
        pass


def test_failing_print_propagates_after_the_writes(rng, monkeypatch):
    fwd_bkwd = require("fwd_bkwd")
    args = model(rng)
    expected = expected_for(args)
    monkeypatch.setattr(sys, "stdout", BrokenStream())
    with pytest.raises(OSError, match="stream closed") as info:
        fwd_bkwd(*args)
    assert "vaskel.cfunc.fwd_bkwd" in frame_names(info.value)
    assert np.array_equal(args[2], expected[1])
    assert np.array_equal(args[3], expected[2])


# --------------------------------------------------------------------------
# full


@pytest.mark.parametrize("full", [False, 0, 0.0, np.False_, np.float64(0.0)], ids=repr)
def test_full_false_gives_the_posterior(full, rng, printed):
    fwd_bkwd = require("fwd_bkwd")
    args = model(rng)
    expected = expected_for(args)
    post = fwd_bkwd(*args, full=full)
    assert isinstance(post, np.ndarray)
    assert np.array_equal(post, expected[0])
    assert len(printed()) == 1


@pytest.mark.parametrize("full", [True, 1, 1.0, np.True_], ids=repr)
def test_full_true_gives_the_tuple(full, rng, printed):
    fwd_bkwd = require("fwd_bkwd")
    args = model(rng)
    expected = expected_for(args)
    result = fwd_bkwd(*args, full=full)
    assert type(result) is tuple and len(result) == 4
    post, fwd1, bwd1, tot_ll = result
    assert np.array_equal(post, expected[0])
    assert np.array_equal(fwd1, expected[1])
    assert np.array_equal(bwd1, expected[2])
    assert type(tot_ll) is float and tot_ll == expected[3]
    assert len(printed()) == 1


@pytest.mark.parametrize("full", [None, 2, -1, 0.5, "x", "", [], (), object()], ids=repr)
def test_other_full_gives_none_after_all_work(full, rng, printed):
    fwd_bkwd = require("fwd_bkwd")
    args = model(rng)
    expected = expected_for(args)
    assert fwd_bkwd(*args, full=full) is None
    assert printed() == ["Total Log likelihood: " + format(expected[3], " .3f")]
    assert np.array_equal(args[2], expected[1])
    assert np.array_equal(args[3], expected[2])


class Comparisons:
    """Records what it is compared with and answers `answer(other)`."""

    def __init__(self, answer):
        self.answer = answer
        self.seen = []

    def __eq__(self, other):
        self.seen.append(other)
        return self.answer(other)

    __hash__ = None


@pytest.mark.parametrize(
    "answer, seen, form",
    [
        (lambda other: False, [False, True], "none"),
        (lambda other: True, [False], "short"),
        (lambda other: other is True, [False, True], "tuple"),
    ],
    ids=["equal to neither", "equal to both", "equal to True"],
)
def test_full_compared_with_false_then_true(answer, seen, form, rng, printed):
    fwd_bkwd = require("fwd_bkwd")
    full = Comparisons(answer)
    result = fwd_bkwd(*model(rng), full=full)
    assert full.seen == seen
    assert all(type(item) is bool for item in full.seen)
    if form == "none":
        assert result is None
    elif form == "short":
        assert isinstance(result, np.ndarray)
    else:
        assert type(result) is tuple and len(result) == 4
    assert len(printed()) == 1


class Untruthful:
    def __bool__(self):
        raise ArithmeticError("no truth value")


def raising_eq(other):
    raise LookupError("cannot compare")


@pytest.mark.parametrize(
    "answer, error",
    [
        (raising_eq, LookupError),
        (lambda other: Untruthful(), ArithmeticError),
        (lambda other: np.array([True, False]), ValueError),
    ],
    ids=["__eq__ raises", "result has no truth value", "result is an array"],
)
def test_full_comparison_failure_propagates_after_all_work(answer, error, rng, printed):
    fwd_bkwd = require("fwd_bkwd")
    args = model(rng)
    expected = expected_for(args)
    with pytest.raises(error) as info:
        fwd_bkwd(*args, full=Comparisons(answer))
    assert "vaskel.cfunc.fwd_bkwd" in frame_names(info.value)
    assert len(printed()) == 1
    assert np.array_equal(args[2], expected[1])


# --------------------------------------------------------------------------
# output


@pytest.mark.parametrize("output, lines", [
    (True, 1), (1, 1), ("x", 1), ([0], 1), (object(), 1), (np.True_, 1),
    (False, 0), (None, 0), (0, 0), (0.0, 0), ([], 0), ("", 0), (np.False_, 0),
], ids=repr)
def test_output_by_truth_value(output, lines, rng, printed):
    fwd_bkwd = require("fwd_bkwd")
    args = model(rng)
    expected = expected_for(args)
    post = fwd_bkwd(*args, output=output)
    assert np.array_equal(post, expected[0])
    assert len(printed()) == lines


class CountingTruth:
    def __init__(self, value):
        self.value = value
        self.tests = 0

    def __bool__(self):
        self.tests += 1
        return self.value


@pytest.mark.parametrize("value", [True, False])
def test_output_tested_once(value, rng, printed):
    fwd_bkwd = require("fwd_bkwd")
    output = CountingTruth(value)
    fwd_bkwd(*model(rng), output=output)
    assert output.tests == 1
    assert len(printed()) == int(value)


@pytest.mark.parametrize(
    "output, error",
    [(np.array([1.0, 2.0]), ValueError), (Untruthful(), ArithmeticError)],
    ids=["two-element array", "__bool__ raises"],
)
def test_output_truth_failure_propagates_after_the_recursions(output, error, rng, printed):
    fwd_bkwd = require("fwd_bkwd")
    args = model(rng)
    expected = expected_for(args)
    full = Comparisons(lambda other: False)
    with pytest.raises(error) as info:
        fwd_bkwd(*args, full=full, output=output)
    assert "vaskel.cfunc.fwd_bkwd" in frame_names(info.value)
    assert printed() == []
    assert full.seen == []
    assert np.array_equal(args[2], expected[1])
    assert np.array_equal(args[3], expected[2])


# --------------------------------------------------------------------------
# The memory report


class Logged:
    """An object whose attribute lookups are written to a shared log."""

    def __init__(self, label, log, **attributes):
        self._label = label
        self._log = log
        self._attributes = attributes

    def __getattr__(self, name):
        self._log.append(f"{self._label}.{name}")
        return self._attributes[name]


def fake_system(monkeypatch, cfunc, rss, pid=4242):
    log = []

    def getpid():
        log.append("getpid()")
        return pid

    def memory_info():
        log.append("memory_info()")
        return types.SimpleNamespace(rss=rss)

    def process(*args, **kwargs):
        log.append(f"Process{args}{kwargs or ''}")
        return types.SimpleNamespace(memory_info=memory_info)

    monkeypatch.setattr(cfunc, "os", Logged("os", log, getpid=getpid))
    monkeypatch.setattr(cfunc, "psutil", Logged("psutil", log, Process=process))
    return log


@pytest.mark.parametrize(
    "rss, text",
    [
        (2000000, "2.0"),
        (1, "1e-06"),
        (123456789, "123.456789"),
        (0, "0.0"),
        (2**70, str(2**70 / 1e6)),
        (1500, "0.0015"),
        (2.5, "2.5e-06"),
    ],
)
def test_memory_report_line(cfunc, monkeypatch, rss, text, printed):
    print_memory_usage = require("print_memory_usage")
    log = fake_system(monkeypatch, cfunc, rss)
    assert print_memory_usage() is None
    assert printed() == [f"Memory Usage: {text} mB"]
    assert log == ["psutil.Process", "os.getpid", "getpid()", "Process(4242,)", "memory_info()"]


def test_memory_report_of_this_process(printed):
    print_memory_usage = require("print_memory_usage")
    before = psutil.Process().memory_info().rss / 1e6
    for _ in range(3):
        assert print_memory_usage() is None
    after = psutil.Process().memory_info().rss / 1e6
    lines = printed()
    assert len(lines) == 3
    for line in lines:
        assert line.startswith("Memory Usage: ") and line.endswith(" mB")
        value = float(line[len("Memory Usage: "):-len(" mB")])
        assert before - 50 <= value <= after + 50


@pytest.mark.parametrize(
    "deleted, missing", [(["psutil"], "psutil"), (["os"], "os"), (["os", "psutil"], "psutil")]
)
def test_memory_report_with_a_module_removed(cfunc, monkeypatch, deleted, missing, printed):
    print_memory_usage = require("print_memory_usage")
    for name in deleted:
        monkeypatch.delattr(cfunc, name)
    with pytest.raises(NameError) as info:
        print_memory_usage()
    assert str(info.value) == f"name '{missing}' is not defined"
    assert "vaskel.cfunc.print_memory_usage" in frame_names(info.value)
    assert printed() == []


def test_memory_report_without_rss(cfunc, monkeypatch, printed):
    print_memory_usage = require("print_memory_usage")
    monkeypatch.setattr(
        cfunc,
        "psutil",
        types.SimpleNamespace(Process=lambda pid: types.SimpleNamespace(memory_info=lambda: object())),
    )
    with pytest.raises(AttributeError):
        print_memory_usage()
    assert printed() == []


def test_memory_report_with_a_failing_print(monkeypatch):
    print_memory_usage = require("print_memory_usage")
    monkeypatch.setattr(sys, "stdout", BrokenStream())
    with pytest.raises(OSError) as info:
        print_memory_usage()
    assert "vaskel.cfunc.print_memory_usage" in frame_names(info.value)
