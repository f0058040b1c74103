"""viterbi_path: the most likely state sequence of the pooled model."""

import math
import os
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

import reference_path as ref
import vaskel.cfunc as cfunc
from conftest import unraisable_reports, with_layout

NEG_INF = -np.inf


@pytest.fixture
def rng():
    return np.random.default_rng(424242)


@pytest.fixture
def run(capsys):
    """Calls viterbi_path; returns (result, lines printed to stdout)."""

    def call(*args, **kwargs):
        capsys.readouterr()
        result = cfunc.viterbi_path(*args, **kwargs)
        return result, capsys.readouterr().out.splitlines()

    return call


def score_line(score):
    return "Log likelihood Path: " + format(score, ".3f")


# --------------------------------------------------------------------------
# Models

TIE_VALUES = np.array([0.0, -1.0, -2.0, NEG_INF])
# Signed zeros compare equal but add differently: -0.0 + -0.0 is -0.0.
ZERO_VALUES = np.array([0.0, -0.0, -1.0, NEG_INF])


def model(rng, k, l, kind="continuous", ordered=False):
    """(e_mat0, t_mat0, end_p0) in log space.

    continuous: log-uniform values; ties: small integers and -inf, so exact
    ties are everywhere; nan: continuous with some NaN and -inf entries.
    ordered: t_mat0[i, 1, 1] >= t_mat0[i, 1, 2] at every locus.
    """
    shapes = ((k, l), (l, 3, 3), (k,))
    if kind == "ties":
        arrays = [rng.choice(TIE_VALUES, size=s, p=[0.4, 0.3, 0.2, 0.1]) for s in shapes]
    elif kind == "zeros":
        arrays = [rng.choice(ZERO_VALUES, size=s, p=[0.35, 0.35, 0.2, 0.1]) for s in shapes]
    else:
        arrays = [np.log(rng.uniform(0.0, 1.0, size=s)) for s in shapes]
        if kind == "nan":
            for a in arrays:
                a[rng.uniform(size=a.shape) < 0.05] = np.nan
                a[rng.uniform(size=a.shape) < 0.05] = NEG_INF
    e_mat0, t_mat0, end_p0 = arrays
    if ordered:
        hi = np.maximum(t_mat0[:, 1, 1], t_mat0[:, 1, 2])
        lo = np.minimum(t_mat0[:, 1, 1], t_mat0[:, 1, 2])
        t_mat0[:, 1, 1], t_mat0[:, 1, 2] = hi, lo
    return e_mat0, t_mat0, end_p0


def check_against_reference(run, e_mat0, t_mat0, end_p0, layouts=("c", "c", "c"), trace=None):
    want_path, want_score = ref.viterbi_path(e_mat0, t_mat0, end_p0, trace)
    args = [with_layout(a, kind) for a, kind in zip((e_mat0, t_mat0, end_p0), layouts)]
    copies = [a.copy() for a in args]
    got, lines = run(*args)
    assert got.dtype == want_path.dtype
    assert np.array_equal(got, want_path)
    assert lines == [score_line(want_score)]
    for a, c in zip(args, copies):  # the inputs are only read
        assert np.array_equal(a, c, equal_nan=True)
    return got, want_score


# --------------------------------------------------------------------------
# Results against the element-by-element reference

SHAPES = [(1, 1), (2, 1), (2, 2), (2, 9), (3, 7), (5, 20), (17, 13), (40, 3)]


@pytest.mark.parametrize("kind", ["continuous", "ties", "nan"])
@pytest.mark.parametrize("k,l", SHAPES)
def test_matches_reference(run, rng, kind, k, l):
    for layouts in [("c", "c", "c"), ("f", "step", "neg"), ("neg", "step_neg", "step"),
                    ("step_neg", "f", "c")]:
        check_against_reference(run, *model(rng, k, l, kind), layouts=layouts)


def test_ties_of_every_kind_follow_the_tie_order(run, rng):
    trace = ref.Trace()
    for _ in range(60):
        k, l = int(rng.integers(2, 7)), int(rng.integers(1, 8))
        check_against_reference(run, *model(rng, k, l, "ties"), trace=trace)
    # The sample exercises every kind of tie the order decides.
    assert trace.ties == {"state0", "symmetric", "scan", "last"}


# Hand-made two-locus models; each row: end_p0, the transitions used at locus 1
# as (t00, t01, t10, t11, t12), emissions of locus 1, expected path.
D = 2.0**-54  # 1 - D rounds to 1, 1 - 2 * D does not
TWO_LOCUS_CASES = {
    # state 0 at locus 1: from 0 and from b = 1 tie -> from state 0
    "tie_state0_from_0_before_b": ([0.0, 0.0], (-1.0, -9.0, -1.0, -9.0, -9.0), [0.0, -9.0],
                                   [0, 0]),
    # symmetric target 2: from 0 and from b = 1 tie -> from state 0
    "tie_symmetric_from_0_before_b": (
        [0.0, 0.0, NEG_INF], (-9.0, -1.0, -9.0, -5.0, -1.0), [-9.0, -9.0, 0.0], [0, 2]),
    # target 2: b = 1 (scan tie 1 / 2 -> lowest) and itself tie -> from b = 1
    "tie_symmetric_b_before_itself": (
        [NEG_INF, 0.0, 0.0], (-9.0, -9.0, -9.0, -1.0, -1.0), [-9.0, -9.0, 0.0], [1, 2]),
    # last locus: states 1 and 2 tie -> lowest index
    "tie_last_locus_lowest": (
        [NEG_INF, NEG_INF, 0.0], (0.0, 0.0, 0.0, 0.0, 0.0), [-9.0, 0.0, 0.0], [2, 1]),
    # everything -inf: every choice takes its first candidate
    "all_minus_inf": ([NEG_INF] * 3, (NEG_INF,) * 5, [NEG_INF] * 3, [0, 0]),
    # Scores are (previous + transition) + emission: in that order the chosen
    # candidate's score below rounds back to 1.0 and ties with a higher state
    # at 1.0, so the lower state is kept; previous + (transition + emission)
    # would be 1 - 2 * D and lose. One row per kind of candidate.
    "order_state0_from_0": ([1.0, 1.0, NEG_INF], (-D, NEG_INF, NEG_INF, 0.0, NEG_INF),
                            [-D, 0.0, 0.0], [0, 0]),
    "order_state0_from_b": ([NEG_INF, 1.0, NEG_INF], (0.0, 0.0, -D, 0.0, NEG_INF),
                            [-D, 0.0, 0.0], [1, 0]),
    "order_symmetric_from_0": ([1.0, NEG_INF, NEG_INF], (NEG_INF, -D, 0.0, 0.0, 0.0),
                               [0.0, -D, 0.0], [0, 1]),
    "order_symmetric_from_b": ([NEG_INF, NEG_INF, 1.0], (0.0, 0.0, NEG_INF, NEG_INF, -D),
                               [0.0, -D, 0.0], [2, 1]),
    "order_symmetric_itself": ([NEG_INF, 1.0, 1.0], (0.0, 0.0, NEG_INF, -D, NEG_INF),
                               [0.0, -D, 0.0], [1, 1]),
}


@pytest.mark.parametrize("case", TWO_LOCUS_CASES)
def test_two_locus_models_by_hand(run, case):
    end_p0, (t00, t01, t10, t11, t12), e1, want = TWO_LOCUS_CASES[case]
    k = len(end_p0)
    e_mat0 = np.stack([np.full(k, np.nan), e1], axis=1)
    t_mat0 = np.full((2, 3, 3), np.nan)
    t_mat0[1, 0, 0], t_mat0[1, 0, 1], t_mat0[1, 1, 0] = t00, t01, t10
    t_mat0[1, 1, 1], t_mat0[1, 1, 2] = t11, t12
    got, _ = check_against_reference(run, e_mat0, t_mat0, np.array(end_p0))
    assert got.tolist() == want


def test_a_state_is_its_own_predecessor_through_the_jump_entry(run):
    # One symmetric state, which is always the best one: with t12 > t11 the
    # step 1 -> 1 goes through entry 1 (t12) and names state 1 as predecessor.
    l = 4
    e_mat0 = np.zeros((2, l))
    t_mat0 = np.full((l, 3, 3), NEG_INF)
    t_mat0[:, 1, 1], t_mat0[:, 1, 2] = -2.0, -0.5
    got, lines = run(e_mat0, t_mat0, np.array([NEG_INF, 0.0]))
    assert got.tolist() == [1, 1, 1, 1]
    assert lines == [score_line(-1.5)]


def test_score_line_format(run):
    got, lines = run(np.zeros((2, 1)), np.zeros((1, 3, 3)), np.array([-7.25, -8.0]))
    assert got.tolist() == [0]
    assert lines == ["Log likelihood Path: -7.250"]


# --------------------------------------------------------------------------
# Agreement with plain decoders over the full k x k matrices


@pytest.mark.parametrize("kind", ["continuous", "ties"])
def test_score_equals_full_matrix_viterbi(run, rng, kind):
    for _ in range(25):
        k, l = int(rng.integers(2, 9)), int(rng.integers(1, 25))
        e_mat0, t_mat0, end_p0 = model(rng, k, l, kind, ordered=True)
        got, lines = run(e_mat0, t_mat0, end_p0)
        best = ref.full_viterbi_best(e_mat0, t_mat0, end_p0)
        assert ref.path_score(got, e_mat0, t_mat0, end_p0) == best
        assert lines == [score_line(best)]


@pytest.mark.parametrize("kind", ["continuous", "ties"])
@pytest.mark.parametrize("k,l", [(1, 1), (2, 8), (3, 6), (4, 4), (4, 8)])
def test_score_equals_best_of_every_sequence(run, rng, kind, k, l):
    for _ in range(3):
        e_mat0, t_mat0, end_p0 = model(rng, k, l, kind, ordered=True)
        got, lines = run(e_mat0, t_mat0, end_p0)
        best = ref.brute_force_best(e_mat0, t_mat0, end_p0)
        assert ref.path_score(got, e_mat0, t_mat0, end_p0) == best
        assert lines == [score_line(best)]


# --------------------------------------------------------------------------
# Single locus, unread entries


@pytest.mark.parametrize(
    "end_p0,want",
    [([0.0, 2.0, 2.0], 1), ([-3.0], 0), ([np.nan, 5.0], 0), ([2.0, np.nan, 5.0], 1),
     ([NEG_INF, NEG_INF], 0)],
)
def test_single_locus_takes_numpys_argmax_of_end_p0(run, end_p0, want):
    end_p0 = np.array(end_p0)
    k = len(end_p0)
    # t_mat0 is never read with one locus, not even its shape.
    got, lines = run(np.full((k, 1), np.nan), None, np.append(end_p0, 99.0))
    assert got.tolist() == [want]
    assert lines == [score_line(end_p0[want])]


def test_unread_entries_change_nothing(run, rng):
    k, l = 6, 12
    e_mat0, t_mat0, end_p0 = model(rng, k, l)
    want, lines = run(e_mat0, t_mat0, end_p0)
    for fill in (np.nan, np.inf, NEG_INF, 1e300):
        e2, t2 = e_mat0.copy(), t_mat0.copy()
        e2[:, 0] = fill
        t2[0] = fill
        t2[:, 0, 2] = fill
        t2[:, 2, :] = fill
        # Extra loci, classes and states beyond those used are ignored too.
        t_big = np.full((l + 2, 4, 5), fill)
        t_big[:l, :3, :3] = t2
        end_big = np.append(end_p0, [fill, 1e300])
        got, got_lines = run(e2, t_big, end_big)
        assert np.array_equal(got, want)
        assert got_lines == lines


# --------------------------------------------------------------------------
# Failures


def array_or_none(shape, fill=0.0):
    return None if shape is None else np.full(shape, fill)


FAILURES = {
    # name: (e_mat0 shape, t_mat0 shape, end_p0 length, exception, axis)
    "no_states": ((0, 5), (5, 3, 3), 3, ValueError, None),
    "no_states_one_locus": ((0, 1), (1, 3, 3), 3, ValueError, None),
    "no_states_no_loci": ((0, 0), (1, 3, 3), 3, ValueError, None),
    "e_mat0_none": (None, (1, 3, 3), 3, ValueError, None),
    "end_p0_short": ((3, 4), (4, 3, 3), 2, IndexError, 0),
    "end_p0_empty": ((3, 4), (4, 3, 3), 0, IndexError, 0),
    "end_p0_none": ((3, 4), (4, 3, 3), None, IndexError, 0),
    "no_loci": ((3, 0), (1, 3, 3), 3, IndexError, 1),
    "no_loci_end_p0_empty": ((3, 0), (1, 3, 3), 0, IndexError, 0),
    "no_loci_end_p0_short": ((3, 0), (1, 3, 3), 2, IndexError, 1),
    "t_mat0_short_loci": ((3, 5), (4, 3, 3), 3, IndexError, 0),
    "t_mat0_one_locus_of_two": ((3, 2), (1, 3, 3), 3, IndexError, 0),
    "t_mat0_no_loci": ((3, 5), (0, 3, 3), 3, IndexError, 0),
    "t_mat0_one_class_row": ((3, 5), (5, 1, 3), 3, IndexError, 1),
    "t_mat0_two_class_columns": ((3, 5), (5, 2, 2), 3, IndexError, 2),
    "t_mat0_one_class_column": ((3, 5), (5, 3, 1), 3, IndexError, 2),
    "t_mat0_1x1_classes": ((3, 5), (5, 1, 1), 3, IndexError, 1),
    "t_mat0_no_class_columns": ((3, 5), (5, 1, 0), 3, IndexError, 2),
    # locus 1 reads t_mat0[1, 1, 0] before it needs locus 4
    "t_mat0_short_on_two_axes": ((3, 5), (4, 1, 3), 3, IndexError, 1),
    "t_mat0_none": ((3, 5), None, 3, IndexError, 2),
}


@pytest.mark.parametrize("case", FAILURES)
def test_failures(run, capsys, case):
    e_shape, t_shape, end_len, exc, axis = FAILURES[case]
    args = (array_or_none(e_shape, -1.0), array_or_none(t_shape, -1.0),
            array_or_none(None if end_len is None else (end_len,), -1.0))
    with pytest.raises(exc) as want:
        ref.viterbi_path(*args)
    with unraisable_reports() as reports, pytest.raises(exc) as got:
        run(*args)
    assert str(got.value) == str(want.value)
    if axis is not None:
        assert str(got.value) == f"Out of bounds on buffer access (axis {axis})"
    assert got.traceback[-1].name == "vaskel.cfunc.viterbi_path"
    assert reports == []
    assert capsys.readouterr().out == ""  # no score line


@pytest.mark.parametrize("l", [2, 5])
def test_single_state_fails_after_the_argmax_report(capsys, l):
    with unraisable_reports() as reports, pytest.raises(
        IndexError, match=r"^Out of bounds on buffer access \(axis 0\)$"
    ):
        cfunc.viterbi_path(np.zeros((1, l)), np.zeros((l, 3, 3)), np.zeros(1))
    # One report, at locus 1, where the call ends.
    assert reports == [(IndexError, "Out of bounds on buffer access (axis 0)",
                        "vaskel.cfunc.argmax")]
    captured = capsys.readouterr()
    assert captured.out == ""
    assert "IndexError: Out of bounds on buffer access (axis 0)" in captured.err


def test_single_state_single_locus(run):
    with unraisable_reports() as reports:
        got, lines = run(np.zeros((1, 1)), None, np.array([-0.5]))
    assert got.tolist() == [0]
    assert lines == [score_line(-0.5)]
    assert reports == []


def test_calling_convention(run, rng):
    e_mat0, t_mat0, end_p0 = model(rng, 3, 4)
    want, _ = run(e_mat0, t_mat0, end_p0)
    got, _ = run(end_p0=end_p0, t_mat0=t_mat0, e_mat0=e_mat0)
    assert np.array_equal(got, want)
    with pytest.raises(TypeError, match=r"^viterbi_path\(\) takes exactly 3 positional "
                                        r"arguments \(2 given\)$"):
        cfunc.viterbi_path(e_mat0, t_mat0)
    assert cfunc.viterbi_path.__doc__ == (
        "Implementation of a Viterbi Path.\n"
        "    e_mat0  Matrices with Emission Probabilities, [k,l] (log space)\n"
        "    t_mat: Transition Matrix: [l x 3 x 3]  (normal space)\n"
        "    end_p: probability to begin/end in states [k]"
    )


# --------------------------------------------------------------------------
# The check on the path, which runs only when the interpreter is not optimised


class NumpyWith(types.SimpleNamespace):
    """NumPy, except for the functions given."""

    def __getattr__(self, name):
        return getattr(np, name)


def args_small():
    return np.zeros((2, 3)), np.zeros((3, 3, 3)), np.zeros(2)


def test_negative_path_entry_fails_the_check(monkeypatch, capsys):
    monkeypatch.setattr(cfunc, "np", NumpyWith(min=lambda a: np.int16(-1)))
    with pytest.raises(AssertionError) as got:
        cfunc.viterbi_path(*args_small())
    assert got.value.args == ()
    assert got.traceback[-1].name == "vaskel.cfunc.viterbi_path"
    # The line comes before the check.
    assert capsys.readouterr().out == score_line(0.0) + "\n"


def test_check_sees_the_path(monkeypatch, run):
    seen = []
    monkeypatch.setattr(cfunc, "np", NumpyWith(min=lambda a: seen.append(np.asarray(a)) or 0))
    got, _ = run(*args_small())
    assert len(seen) == 1 and np.array_equal(seen[0], got)


def test_check_skipped_when_flags_say_optimised(monkeypatch, run):
    def fail(a):
        raise RuntimeError("np.min called")

    monkeypatch.setattr(cfunc, "np", NumpyWith(min=fail))
    monkeypatch.setattr(sys, "flags", types.SimpleNamespace(optimize=1))  # read at call time
    got, lines = run(*args_small())
    assert got.tolist() == [0, 0, 0]
    assert lines == [score_line(0.0)]


SCRIPT = textwrap.dedent(
    """
    import numpy as np
    import vaskel.cfunc as cfunc

    class Np:
        def __getattr__(self, name):
            return getattr(np, name)

        def min(self, a):
            return -1

    cfunc.np = Np()
    try:
        cfunc.viterbi_path(np.zeros((2, 3)), np.zeros((3, 3, 3)), np.zeros(2))
        print("returned")
    except AssertionError:
        print("AssertionError")
    """
)


@pytest.mark.parametrize("flags,want", [([], "AssertionError"), (["-O"], "returned"),
                                        (["-OO"], "returned")])
def test_check_under_interpreter_flags(flags, want):
    env = dict(os.environ)
    pkg_root = os.path.dirname(os.path.dirname(os.path.abspath(cfunc.__file__)))
    env["PYTHONPATH"] = os.pathsep.join([pkg_root] + [p for p in sys.path if p])
    out = subprocess.run([sys.executable, *flags, "-c", SCRIPT], env=env, capture_output=True,
                         text=True, check=True).stdout.splitlines()
    assert out == [score_line(0.0), want]


# --------------------------------------------------------------------------
# State index type


@pytest.mark.parametrize(
    "k,dtype", [(2, np.int16), (32768, np.int16), (32769, np.int32), (40000, np.int32)]
)
def test_state_index_type_holds_every_state(run, rng, k, dtype):
    e_mat0, t_mat0, end_p0 = model(rng, k, 3)
    # High states: the path ends in the highest one.
    e_mat0[k - 1, 2] = 50.0
    end_p0[k - 2] = 5.0
    got, _ = check_against_reference(run, e_mat0, t_mat0, end_p0)
    assert got.dtype == dtype
    assert got[-1] == k - 1
    assert got.min() >= 0


@pytest.mark.parametrize(
    "end_state,exc,message",
    [(-1, IndexError, "Out of bounds on buffer access (axis 0)"),
     (40000, OverflowError, "value too large to convert to short")],
)
def test_end_state_outside_the_states(monkeypatch, capsys, end_state, exc, message):
    # Only a replaced np.argmax can name such a state; the path is not wrapped.
    monkeypatch.setattr(cfunc, "np", NumpyWith(argmax=lambda a: np.intp(end_state)))
    with pytest.raises(exc) as got:
        cfunc.viterbi_path(*args_small())
    assert str(got.value) == message
    assert capsys.readouterr().out == ""


# --------------------------------------------------------------------------
# The fast kernel: tiles of loci, the symmetric states side by side in SIMD
# lanes (candidates, strict comparisons, the next locus's first-maximum scan)


@pytest.mark.parametrize("kind", ["continuous", "ties", "nan", "zeros"])
@pytest.mark.parametrize("k", [2, 3, 4, 5, 8, 9, 12, 13, 16, 17])
def test_lane_widths_and_tiles_match_reference(run, math_path, kind, k):
    # 140 loci: a first tile cut short to an aligned column, then a second one.
    rng = np.random.default_rng(1000 * k + len(kind))
    check_against_reference(run, *model(rng, k, 140, kind))


@pytest.mark.parametrize("layouts", [("f", "step", "neg"), ("step_neg", "c", "step")])
def test_layouts_over_several_tiles(run, math_path, layouts):
    # Row-contiguous inputs move in transposed registers, the others element by element.
    rng = np.random.default_rng(77)
    check_against_reference(run, *model(rng, 11, 300, "ties"), layouts=layouts)


def scan_model(k, l, case):
    """A model whose best symmetric state of some locus is decided by a rule
    of the first-maximum scan: equal maxima in different lanes, NaN as the
    scan's first element or later, every score -inf, signed zeros."""
    e_mat0 = np.full((k, l), -1.0)
    t_mat0 = np.zeros((l, 3, 3))
    t_mat0[:, 1, 2] = -0.5  # jumping costs: the best state matters
    end_p0 = np.full(k, -3.0)
    for i in range(1, l, 7):
        column = e_mat0[:, i]
        if case == "equal maxima":
            column[[k - 2, 3 % k, k - 1]] = 2.0  # lanes of different registers
        elif case == "nan first":
            column[1] = np.nan
            column[k - 1] = 4.0
        elif case == "nan later":
            column[k - 1] = np.nan
            column[2 % k] = 4.0
        elif case == "all -inf":
            column[:] = NEG_INF
        elif case == "signed zeros":
            column[:] = -0.0
            column[k - 1] = 0.0
            t_mat0[i + 1 :, :, :] = -0.0
    return e_mat0, t_mat0, end_p0


@pytest.mark.parametrize("case", ["equal maxima", "nan first", "nan later", "all -inf",
                                  "signed zeros"])
@pytest.mark.parametrize("k", [3, 9, 17])
def test_first_maximum_rules_across_lanes(run, math_path, case, k):
    trace = ref.Trace()
    check_against_reference(run, *scan_model(k, 150, case), trace=trace)


@pytest.mark.parametrize("t_loci", [0, 1, 100, 150])
def test_short_t_mat0_fails_after_the_fast_steps(run, capsys, math_path, rng, t_loci):
    # The fast steps run as far as t_mat0 reaches, the checked statements
    # raise at the first locus that reads past it; nothing is printed.
    e_mat0, t_mat0, end_p0 = model(rng, 9, 200)
    args = (e_mat0, np.ascontiguousarray(t_mat0[:t_loci]), end_p0)
    with pytest.raises(IndexError) as want:
        ref.viterbi_path(*args)
    with pytest.raises(IndexError) as got:
        run(*args)
    assert str(got.value) == str(want.value) == "Out of bounds on buffer access (axis 0)"
    assert capsys.readouterr().out == ""


def test_best_state_keeps_the_sign_of_its_zero(run, math_path):
    # Locus 1: states 3 (-0.0) and 9 (+0.0, another register) share the
    # maximum; the scan takes state 3 and its -0.0, which the -0.0
    # transitions carry into the score: "-0.000", not "0.000".
    k = 10
    e_mat0 = np.full((k, 3), -1.0)
    e_mat0[0, :] = -5.0
    e_mat0[3, 1] = -0.0
    e_mat0[9, 1] = 0.0
    e_mat0[1:, 2] = -0.0
    t_mat0 = np.full((3, 3, 3), -0.0)
    end_p0 = np.full(k, -0.0)
    got, score = check_against_reference(run, e_mat0, t_mat0, end_p0)
    assert math.copysign(1.0, score) == -1.0
