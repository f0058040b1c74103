"""Calling the pooled functions: result forms, monitoring lines, failures,
single-state models and the entries that never matter."""

import re
import traceback

import numpy as np
import pytest

from conftest import pooled_model, unraisable_reports
from pooled_support import (
    POOLED,
    REFERENCE,
    function,
    memory_marker,  # noqa: F401 (fixture)
    module,
    module_result,
    same,
)

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

BOUNDS = "Out of bounds on buffer access (axis {})"


@pytest.fixture
def case():
    return pooled_model(np.random.default_rng(5), 3, 8)


def tot_ll_line(value):
    return "Total Log likelihood: " + format(value, " .3f")


# --------------------------------------------------------------------------
# Result forms


@pytest.mark.parametrize("name", POOLED)
@pytest.mark.parametrize("full", [False, 0, 0.0])
def test_short_result(name, full, case):
    e_mat, t_mat = case
    result = function(name)(e_mat, t_mat, full=full, output=False)
    expected = module_result(name, e_mat, t_mat)[0]
    assert isinstance(result, np.ndarray) and same(result, expected)
    if name == "fwd_bkwd_lowmem":
        # post[None, :]: a view with a leading axis over the l values.
        assert result.shape == (1, 8) and result.base is not None
    else:
        assert result.shape == (3, 8)


@pytest.mark.parametrize("name", POOLED)
@pytest.mark.parametrize("full", [True, 1, 1.0])
def test_full_result(name, full, case):
    e_mat, t_mat = case
    post, fwd, bwd, tot_ll = function(name)(e_mat, t_mat, full=full, output=False)
    shapes = {"fwd_bkwd_lowmem": [(1, 8), (3,), (3,)]}.get(name, [(3, 8)] * 3)
    assert [a.shape for a in (post, fwd, bwd)] == shapes
    assert all(a.dtype == np.float64 for a in (post, fwd, bwd))
    if name == "fwd_bkwd_scaled":
        assert type(tot_ll) is np.float64
    else:
        assert type(tot_ll) is float


@pytest.mark.parametrize("name", POOLED)
@pytest.mark.parametrize("full", [None, 2, "yes", [1]])
def test_no_result_for_other_full_values(name, full, case, memory_marker):
    e_mat, t_mat = case
    assert function(name)(e_mat, t_mat, full=full) is None
    assert memory_marker == [1]  # all the work and the monitoring were done


def test_defaults_and_keywords(case, memory_marker, capsys):
    e_mat, t_mat = case
    for name in POOLED:
        f = function(name)
        by_position = f(e_mat, t_mat)
        by_keyword = f(t_mat=t_mat, e_mat=e_mat, in_val=0.0001, full=False, output=True)
        assert same(by_position, by_keyword)
        assert same(by_position, module_result(name, e_mat, t_mat, 0.0001)[0])
    assert memory_marker == [1] * 6  # output defaults to True
    capsys.readouterr()


@pytest.mark.parametrize("name", POOLED)
def test_in_val_conversion(name, case):
    e_mat, t_mat = case
    from_int = module_result(name, e_mat, t_mat, 0)
    assert all(same(a, b) for a, b in zip(from_int, module_result(name, e_mat, t_mat, 0.0)))
    with pytest.raises(TypeError):
        function(name)(e_mat, t_mat, "0.1")


# --------------------------------------------------------------------------
# Monitoring lines


def expected_lines(name, tot_ll, output, full):
    if not output:
        return []
    if name == "fwd_bkwd_fast":
        return ["Memory Usage Full:", "MEMORY", tot_ll_line(tot_ll)]
    if name == "fwd_bkwd_lowmem":
        return [tot_ll_line(tot_ll), "MEMORY"]
    lines = ["Memory Usage at end of HMM:", "MEMORY"]
    return lines + [tot_ll_line(tot_ll)] if full is True else lines


@pytest.mark.parametrize("name", POOLED)
@pytest.mark.parametrize("output", [True, "x", 1, False, None, 0, "", []])
@pytest.mark.parametrize("full", [True, False, None])
def test_monitoring_lines(name, output, full, case, memory_marker, capsys):
    e_mat, t_mat = case
    tot_ll = module_result(name, e_mat, t_mat)[3]
    capsys.readouterr()
    function(name)(e_mat, t_mat, 0.0001, full, output)
    assert capsys.readouterr().out.splitlines() == expected_lines(name, tot_ll, output, full)


@pytest.mark.parametrize("name", POOLED)
def test_real_memory_report(name, case, capsys):
    function(name)(*case, full=True)
    lines = capsys.readouterr().out.splitlines()
    memory = [line for line in lines if line.startswith("Memory Usage: ")]
    assert len(memory) == 1 and re.fullmatch(r"Memory Usage: \d+(\.\d+)?(e[+-]\d+)? mB", memory[0])


@pytest.mark.parametrize(
    "name, line",
    [
        # One locus and one state: tot_ll = log(1) = 0, printed with two blanks.
        ("fwd_bkwd_fast", "Total Log likelihood:  0.000"),
        ("fwd_bkwd_lowmem", "Total Log likelihood:  0.000"),
        ("fwd_bkwd_scaled", "Total Log likelihood:  0.000"),
    ],
)
def test_total_ll_format_non_negative(name, line, memory_marker, capsys):
    function(name)(np.ones((1, 1)), np.empty((0, 0, 0)), full=True)
    assert line in capsys.readouterr().out.splitlines()


def test_total_ll_format_negative_and_nan(memory_marker, capsys):
    e_mat = np.full((2, 2), 0.5)
    t_mat = np.full((2, 3, 3), 0.5)  # stay term: log(0) = -inf
    tot_ll = function("fwd_bkwd_fast")(e_mat, t_mat, 0.25, True, True)[3]
    assert tot_ll < 0
    assert capsys.readouterr().out.splitlines()[-1] == "Total Log likelihood: " + format(
        tot_ll, ".3f"
    )
    function("fwd_bkwd_fast")(e_mat, t_mat, 1.5, True, True)  # pi_0 < 0: NaN
    assert capsys.readouterr().out.splitlines()[-1] == "Total Log likelihood:  nan"


@pytest.mark.parametrize("name", POOLED)
def test_print_memory_usage_failure_propagates(name, case, monkeypatch, capsys):
    def broken():
        raise RuntimeError("no memory report")

    monkeypatch.setattr(module(), "print_memory_usage", broken)
    with pytest.raises(RuntimeError, match="no memory report"):
        function(name)(*case)


@pytest.mark.parametrize("name", POOLED)
def test_truth_tests_that_raise(name, case, memory_marker, capsys):
    e_mat, t_mat = case
    with pytest.raises(ValueError):
        function(name)(e_mat, t_mat, output=np.array([1.0, 2.0]))
    assert capsys.readouterr().out == ""
    with pytest.raises(ValueError):
        function(name)(e_mat, t_mat, full=np.array([1.0, 2.0]))
    assert capsys.readouterr().out != ""  # the comparison comes after the monitoring


def test_names_are_looked_up_at_call_time(case, monkeypatch):
    monkeypatch.delattr(module(), "np")
    for name in POOLED:
        with pytest.raises(NameError, match="name 'np' is not defined"):
            function(name)(*case, output=False)


# --------------------------------------------------------------------------
# Failures


def frame_names(exc_info):
    return [frame.name for frame in traceback.extract_tb(exc_info.tb)]


def raises_with_frame(name, exc_type, *args, match=None):
    with pytest.raises(exc_type, match=match) as info:
        function(name)(*args)
    assert frame_names(info)[-1] == "vaskel.cfunc." + name
    return info


@pytest.mark.parametrize("name", POOLED)
@pytest.mark.parametrize(
    "shape, axis",
    [
        ((4, 3, 3), 0),  # fails at locus 4
        ((1, 3, 3), 0),
        ((0, 3, 3), 0),
        ((5, 1, 3), 1),
        ((5, 3, 2), 2),  # [i,1,1] is there, [i,1,2] is not
        ((5, 1, 2), 1),  # [i,1,1] fails first, on axis 1 only
        ((3, 1, 3), 1),
        ((1, 1, 3), 1),  # axes 0 and 1 fail at once: the higher is named
        ((0, 0, 0), 2),
    ],
)
def test_t_mat_too_short(name, shape, axis, memory_marker, capsys):
    e_mat, t_full = pooled_model(np.random.default_rng(1), 3, 5)
    t_mat = np.ones(shape)
    common = tuple(slice(0, min(a, b)) for a, b in zip(shape, t_full.shape))
    t_mat[common] = t_full[common]
    raises_with_frame(name, IndexError, e_mat, t_mat, match=re.escape(BOUNDS.format(axis)))
    with pytest.raises(IndexError, match=re.escape(BOUNDS.format(axis))):
        REFERENCE[name](e_mat, t_mat)
    assert capsys.readouterr().out == "" and memory_marker == []


@pytest.mark.parametrize("name", POOLED)
def test_t_mat_missing(name):
    e_mat, _ = pooled_model(np.random.default_rng(1), 3, 5)
    if name == "fwd_bkwd_scaled":
        # Read directly: the empty view fails its first access, on its last axis.
        raises_with_frame(name, IndexError, e_mat, None, match=re.escape(BOUNDS.format(2)))
    else:
        raises_with_frame(name, TypeError, e_mat, None)  # NumPy's log of None


@pytest.mark.parametrize("name", POOLED)
def test_no_loci(name, capsys):
    e_mat, t_mat = np.ones((3, 0)), np.ones((0, 3, 3))
    if name == "fwd_bkwd_lowmem":
        raises_with_frame(name, IndexError, e_mat, t_mat, match=re.escape(BOUNDS.format(0)))
    else:
        # NumPy's own IndexError from the start-column assignment.
        info = raises_with_frame(name, IndexError, e_mat, t_mat)
        assert "Out of bounds on buffer access" not in str(info.value)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("name", POOLED)
@pytest.mark.parametrize("e_mat", [np.ones((0, 4)), None], ids=["no_rows", "none"])
def test_no_states(name, e_mat):
    # NumPy refuses the scratch vector of k - 1 = -1 elements.
    raises_with_frame(name, ValueError, e_mat, np.ones((4, 3, 3)), match="negative")


@pytest.mark.parametrize("column", [1, 4, 7])
def test_zero_scaling_factor(column, memory_marker, capsys):
    e_mat, t_mat = pooled_model(np.random.default_rng(2), 3, 8)
    e_mat[:, column] = 0.0
    raises_with_frame(
        "fwd_bkwd_scaled", ZeroDivisionError, e_mat, t_mat, match="^float division$"
    )
    assert capsys.readouterr().out == "" and memory_marker == []
    # The log-space functions carry -inf instead.
    post = module_result("fwd_bkwd_fast", e_mat, t_mat)[0]
    assert np.all(np.isnan(post))


def test_zero_column_0_is_not_a_zero_factor():
    e_mat, t_mat = pooled_model(np.random.default_rng(2), 3, 8)
    e_mat[:, 0] = 0.0
    module_result("fwd_bkwd_scaled", e_mat, t_mat)


@pytest.mark.parametrize("name", POOLED)
@pytest.mark.parametrize(
    "e_mat, t_mat, exc",
    [
        (np.ones((3, 4), dtype=np.float32), np.ones((4, 3, 3)), ValueError),
        (np.ones(4), np.ones((4, 3, 3)), ValueError),
        (np.ones((3, 4)), np.ones((4, 9)), ValueError),
        ([[1.0]], np.ones((1, 3, 3)), TypeError),
    ],
)
def test_argument_errors(name, e_mat, t_mat, exc):
    raises_with_frame(name, exc, e_mat, t_mat)


# --------------------------------------------------------------------------
# A single state


@pytest.mark.parametrize("name", ["fwd_bkwd_fast", "fwd_bkwd_lowmem"])
@pytest.mark.parametrize("l", [1, 2, 9])
def test_single_state_log_space(name, l):
    """No symmetric states: a one-state chain, nothing reported."""
    rng = np.random.default_rng(l)
    e_mat, t_mat = pooled_model(rng, 1, l)
    with unraisable_reports() as reports:
        post, fwd, bwd, tot_ll = module_result(name, e_mat, t_mat)
    assert reports == []
    assert np.allclose(post, 1.0, rtol=0, atol=1e-14)
    t0, e0 = np.log(t_mat), np.log(e_mat)
    value = 0.0  # log pi_0 = log 1
    for i in range(1, l):
        value = (value + float(t0[i, 0, 0])) + float(e0[0, i])
    assert tot_ll == value
    if name == "fwd_bkwd_fast":
        assert fwd[0, -1] == value and bwd[0, -1] == 0.0
    else:
        assert fwd[0] == value


@pytest.mark.parametrize("l", [1, 2, 9])
def test_single_state_scaled_reports_each_backward_step(l):
    e_mat, t_mat = pooled_model(np.random.default_rng(l), 1, l)
    with unraisable_reports() as reports:
        post, fwd, bwd, _ = module_result("fwd_bkwd_scaled", e_mat, t_mat)
    assert reports == [(IndexError, BOUNDS.format(0), "vaskel.cfunc.sum_array")] * (l - 1)
    assert np.all(post == 1.0) and np.all(fwd == 1.0) and np.all(bwd == 1.0)


# --------------------------------------------------------------------------
# Entries that never matter


def unread_changes(e_mat, t_mat):
    """Variants of (e_mat, t_mat) differing only where nothing is read."""
    e = e_mat.copy()
    e[:, 0] = [np.nan, 0.0, -1.0][: e.shape[0]]
    yield "column 0 of e_mat", e, t_mat
    t = t_mat.copy()
    t[0] = np.nan
    yield "t_mat[0]", e_mat, t
    t = t_mat.copy()
    t[:, 2, :] = np.nan
    yield "row 2", e_mat, t
    t = t_mat.copy()
    t[:, 0, 2] = -7.0
    yield "[i,0,2]", e_mat, t


@pytest.mark.parametrize("name", POOLED)
@pytest.mark.parametrize("k", [1, 2, 3])
def test_unread_entries_change_nothing(name, k):
    e_mat, t_mat = pooled_model(np.random.default_rng(k), k, 10, junk=False)
    with unraisable_reports():
        expected = module_result(name, e_mat, t_mat)
        for what, e, t in unread_changes(e_mat, t_mat):
            got = module_result(name, e, t)
            assert all(same(a, b) for a, b in zip(got, expected)), what


@pytest.mark.parametrize("name", POOLED)
def test_inputs_are_only_read(name, case):
    e_mat, t_mat = case
    e_copy, t_copy = e_mat.copy(), t_mat.copy()
    module_result(name, e_mat, t_mat)
    assert same(e_mat, e_copy) and same(t_mat, t_copy)


# --------------------------------------------------------------------------
# NumPy calls and sizes


class RecordingNumpy:
    """Stands in for the module's `np`, recording which attributes are used."""

    def __init__(self):
        self.names = []

    def __getattr__(self, name):
        self.names.append(name)
        return getattr(np, name)


NUMPY_CALLS = {
    # scratch vectors, logs of the inputs, fwd0 and its start values, bwd0
    # and its start values, the arrays over fwd and bwd, the posterior
    # computed in place in one array
    "fwd_bkwd_fast": ["empty"] * 4 + ["log", "log"] + ["zeros", "log", "log"] * 2
    + ["asarray", "asarray", "add", "subtract", "exp"],
    # post and the scratch vectors, logs of the inputs, fwd0, bwd0, tmp0, the posterior
    "fwd_bkwd_lowmem": ["empty"] * 5 + ["log", "log"] + ["zeros", "log", "log"] * 2
    + ["zeros", "exp"],
    # c, temp, temp1, fwd1, bwd1, then tot_ll for the 4-tuple
    "fwd_bkwd_scaled": ["empty"] * 3 + ["zeros", "zeros", "sum", "log"],
}


@pytest.mark.parametrize("name", POOLED)
def test_numpy_is_used_through_the_module_namespace(name, case, monkeypatch):
    recording = RecordingNumpy()
    monkeypatch.setattr(module(), "np", recording)
    got = function(name)(*case, full=True, output=False)
    monkeypatch.undo()
    assert recording.names == NUMPY_CALLS[name]
    expected = module_result(name, *case)
    assert all(same(a, b) for a, b in zip(got, expected))


@pytest.mark.parametrize("name", POOLED)
def test_dtype_is_looked_up_at_call_time(name, case, monkeypatch):
    monkeypatch.setattr(module(), "DTYPE", np.float32)
    raises_with_frame(
        name, ValueError, *case, match="Buffer dtype mismatch, expected 'double' but got 'float'"
    )


@pytest.mark.parametrize("name", POOLED)
@pytest.mark.parametrize("axis", [0, 1])
def test_counts_beyond_32_bits_are_refused(name, axis):
    shape = (2**31, 1) if axis == 0 else (1, 2**31)
    e_mat = np.lib.stride_tricks.as_strided(np.ones(1), shape=shape, strides=(0, 0), writeable=True)
    info = raises_with_frame(name, ValueError, e_mat, np.ones((1, 3, 3)))
    assert "e_mat" in str(info.value) and "2147483648" in str(info.value)
