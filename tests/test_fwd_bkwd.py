"""fwd_bkwd: forward-backward in log space over one full transition matrix."""

import math
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import reference_full
from conftest import LAYOUTS, PATHS, full_model, on_path, require, with_layout

# Zeros and negative probabilities are part of the tests; NumPy warns about them.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


@pytest.fixture
def fwd_bkwd():
    return require("fwd_bkwd")


def assert_bits_equal(actual, expected):
    """Same shape, same bits; any NaN matches any NaN."""
    actual = np.asarray(actual, dtype=np.float64)
    expected = np.asarray(expected, dtype=np.float64)
    assert actual.shape == expected.shape
    nan_a, nan_e = np.isnan(actual), np.isnan(expected)
    assert np.array_equal(nan_a, nan_e), "NaN positions differ"
    bits_a = np.ascontiguousarray(actual).view(np.uint64)
    bits_e = np.ascontiguousarray(expected).view(np.uint64)
    differ = (bits_a != bits_e) & ~nan_a
    if differ.any():
        where = tuple(np.argwhere(differ)[0])
        raise AssertionError(
            f"{differ.sum()} elements differ, first at {where}: "
            f"{actual[where]!r} != {expected[where]!r}"
        )


def reference_run(e_mat, t_mat, fwd, bwd):
    """Run the reference on copies of fwd and bwd: (post, fwd, bwd, tot_ll, error)."""
    fwd = None if fwd is None else np.array(fwd, order="K")
    bwd = None if bwd is None else np.array(bwd, order="K")
    try:
        post, tot_ll = reference_full.fwd_bkwd(e_mat, t_mat, fwd, bwd)
    except (IndexError, ValueError) as exc:
        return None, fwd, bwd, None, exc
    return post, fwd, bwd, tot_ll, None


def assert_matches_reference(fwd_bkwd, e_mat, t_mat, fwd, bwd, t=None):
    post_r, fwd_r, bwd_r, tot_r, error_r = reference_run(e_mat, t_mat, fwd, bwd)
    assert error_r is None
    post, fwd1, bwd1, tot_ll = fwd_bkwd(e_mat, t_mat, fwd, bwd, t, True, False)
    assert_bits_equal(post, post_r)
    assert_bits_equal(fwd, fwd_r)
    assert_bits_equal(bwd, bwd_r)
    assert_bits_equal(fwd1, fwd_r)
    assert_bits_equal(bwd1, bwd_r)
    assert type(tot_ll) is float
    assert_bits_equal(tot_ll, tot_r)
    return post, tot_ll


# --------------------------------------------------------------------------
# Bit for bit against the element-by-element reference


@pytest.mark.parametrize("seed", range(60))
def test_random_models_match_reference(fwd_bkwd, math_path, seed):
    rng = np.random.default_rng(seed)
    k = int(rng.integers(1, 9))
    l = int(rng.integers(1, 31))
    extra_rows = int(rng.integers(0, 3)) if seed % 3 == 0 else 0
    extra_cols = int(rng.integers(0, 3)) if seed % 4 == 0 else 0
    e_mat, t_mat, fwd, bwd = full_model(rng, k, l, extra_rows, extra_cols)
    layouts = rng.choice(LAYOUTS, size=4)
    e_mat, t_mat, fwd, bwd = (with_layout(a, kind) for a, kind in zip((e_mat, t_mat, fwd, bwd), layouts))
    assert_matches_reference(fwd_bkwd, e_mat, t_mat, fwd, bwd)


@pytest.mark.parametrize("kind", LAYOUTS)
def test_layouts_give_the_results_of_contiguous_copies(fwd_bkwd, math_path, rng, kind):
    e_mat, t_mat, fwd, bwd = full_model(rng, 4, 9)
    post_c, fwd1_c, bwd1_c, tot_c = fwd_bkwd(e_mat, t_mat, fwd.copy(), bwd.copy(), None, True, False)
    args = [with_layout(a, kind) for a in (e_mat, t_mat, fwd, bwd)]
    post, fwd1, bwd1, tot_ll = fwd_bkwd(*args, None, True, False)
    assert np.allclose(post, post_c, rtol=1e-13, atol=0)
    assert np.allclose(args[2], fwd1_c, rtol=1e-13, atol=0)
    assert np.allclose(args[3], bwd1_c, rtol=1e-13, atol=0)
    assert tot_ll == pytest.approx(tot_c, rel=1e-13)


@pytest.mark.parametrize("kind", ["step", "step_neg"])
def test_writes_stay_inside_a_sliced_view(fwd_bkwd, math_path, rng, kind):
    e_mat, t_mat, fwd, bwd = full_model(rng, 3, 7)
    fwd, bwd = with_layout(fwd, kind), with_layout(bwd, kind)
    fwd_bkwd(e_mat, t_mat, fwd, bwd, None, False, False)
    for view in (fwd, bwd):
        base = view.base
        assert np.isnan(base).sum() == base.size - view.size
        assert not np.isnan(view).any()


ADVERSARIAL = [0.0, -0.0, 1.0, 0.5, 0.25, 1e-300, 5e-324, 1e300, math.inf, math.nan, -0.5, 2.0]
START = [0.0, -0.0, -1.0, -math.inf, math.nan, math.inf, -1e308, 1e308, 709.0, 710.0, -745.0, -746.0]


@st.composite
def adversarial_models(draw):
    k = draw(st.integers(1, 5))
    l = draw(st.integers(1, 6))
    values = st.sampled_from(ADVERSARIAL) | st.floats(0.0, 1.0)
    e_mat = np.array(draw(st.lists(values, min_size=k * l, max_size=k * l))).reshape(k, l)
    t_values = st.sampled_from(ADVERSARIAL + [-1.0, -2.0]) | st.floats(-1.0, 1.0)
    t_mat = np.array(draw(st.lists(t_values, min_size=k * k, max_size=k * k))).reshape(k, k)
    starts = st.sampled_from(START) | st.floats(-800.0, 10.0)
    fwd = np.full((k, l), 7.0)
    bwd = np.full((k, l), -7.0)
    fwd[:, 0] = draw(st.lists(starts, min_size=k, max_size=k))
    bwd[:, l - 1] = draw(st.lists(starts, min_size=k, max_size=k))
    return e_mat, t_mat, fwd, bwd


@settings(
    max_examples=400,
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)
@given(model=adversarial_models())
def test_adversarial_values_match_reference(math_path, model):
    fwd_bkwd = require("fwd_bkwd")
    assert_matches_reference(fwd_bkwd, *model)


@pytest.mark.parametrize(
    "case",
    ["all ties", "zero emissions", "zero transitions", "single state at -inf", "nan start"],
)
def test_hand_made_values_match_reference(fwd_bkwd, math_path, case):
    k, l = 4, 6
    e_mat = np.full((k, l), 0.5)
    t_mat = np.full((k, k), 0.25) - np.eye(k)
    fwd = np.zeros((k, l))
    bwd = np.zeros((k, l))
    if case == "zero emissions":
        e_mat[1, :] = 0.0
        e_mat[:, 3] = 0.0
    elif case == "zero transitions":
        t_mat[:, 2] = -np.eye(k)[:, 2]
        t_mat[0, :] = -np.eye(k)[0, :]
    elif case == "single state at -inf":
        fwd[:, 0] = [-math.inf, 0.0, 0.0, 0.0]
        bwd[:, -1] = [0.0, -math.inf, 0.0, 0.0]
    elif case == "nan start":
        fwd[2, 0] = math.nan
    assert_matches_reference(fwd_bkwd, e_mat, t_mat, fwd, bwd)


def test_aliased_forward_and_backward_arrays(fwd_bkwd, math_path, rng):
    e_mat, t_mat, fwd, _ = full_model(rng, 3, 8)
    for make in (lambda: (fwd.copy(),) * 2, lambda: shifted(fwd)):
        a, b = make()
        a_r, b_r = make()
        post_r, tot_r = reference_full.fwd_bkwd(e_mat, t_mat, a_r, b_r)
        post, _, _, tot_ll = fwd_bkwd(e_mat, t_mat, a, b, None, True, False)
        assert_bits_equal(post, post_r)
        assert_bits_equal(a, a_r)
        assert_bits_equal(b, b_r)
        assert tot_ll == tot_r


def shifted(fwd):
    """fwd and bwd over one buffer, bwd one column to the right of fwd."""
    k, l = fwd.shape
    big = np.zeros((k, l + 1))
    big[:, :l] = fwd
    return big[:, :l], big[:, 1:]


# --------------------------------------------------------------------------
# Agreement with the plain recursion in normal space


@pytest.mark.parametrize("seed", range(20))
def test_agrees_with_normal_space_forward_backward(fwd_bkwd, seed):
    rng = np.random.default_rng(1000 + seed)
    k = int(rng.integers(1, 9))
    l = int(rng.integers(1, 31))
    e_mat, t_mat, fwd, bwd = full_model(rng, k, l)
    post_n, tot_n, log_alpha, log_beta = reference_full.forward_backward_normal(
        e_mat, t_mat, fwd[:, 0], bwd[:, -1]
    )
    post, fwd1, bwd1, tot_ll = fwd_bkwd(e_mat, t_mat, fwd, bwd, None, True, False)
    assert np.allclose(post, post_n, rtol=1e-9, atol=1e-12)
    assert np.allclose(fwd1, log_alpha, rtol=1e-9, atol=1e-9)
    assert np.allclose(bwd1, log_beta, rtol=1e-9, atol=1e-9)
    assert tot_ll == pytest.approx(tot_n, rel=1e-10, abs=1e-10)
    # Column 0 of fwd holds start * emission and the last column of bwd 0:
    # every locus's posterior is a distribution.
    assert np.allclose(post.sum(axis=0), 1.0, rtol=0, atol=1e-12)


def test_all_zero_transitions_keep_every_state_on_its_own_path(fwd_bkwd, math_path, rng):
    k, l = 4, 7
    e_mat, _, fwd, bwd = full_model(rng, k, l)
    log_e = np.log(e_mat)
    fwd_bkwd(e_mat, np.zeros((k, k)), fwd, bwd, None, False, False)
    for i in range(1, l):
        assert_bits_equal(fwd[:, i], fwd[:, i - 1] + log_e[:, i])
        assert_bits_equal(bwd[:, i - 1], log_e[:, i] + bwd[:, i])


def test_unreachable_state_has_posterior_zero(fwd_bkwd, rng):
    k, l = 3, 6
    e_mat, t_mat, fwd, bwd = full_model(rng, k, l)
    # State 2 has start probability 0 and no transition leads into it.
    trans = t_mat + np.eye(k)
    trans[:, 2] = 0.0
    trans /= trans.sum(axis=1, keepdims=True)
    t_mat = trans - np.eye(k)
    fwd[2, 0] = -math.inf
    post, fwd1, _, tot_ll = fwd_bkwd(e_mat, t_mat, fwd, bwd, None, True, False)
    assert np.all(fwd1[2] == -math.inf)
    assert not np.isnan(post).any()
    assert np.all(post[2] == 0.0)
    assert math.isfinite(tot_ll)
    assert np.allclose(post.sum(axis=0), 1.0, atol=1e-12)


# --------------------------------------------------------------------------
# In-place completion and the returned arrays


def test_completed_in_place(fwd_bkwd, rng):
    k, l = 3, 6
    e_mat, t_mat, fwd, bwd = full_model(rng, k, l, extra_rows=2, extra_cols=3)
    fwd_before, bwd_before = fwd.copy(), bwd.copy()
    post, fwd1, bwd1, tot_ll = fwd_bkwd(e_mat, t_mat, fwd, bwd, None, True, False)
    assert_bits_equal(fwd[:, 0], fwd_before[:, 0])
    assert_bits_equal(bwd[:, l - 1], bwd_before[:, l - 1])
    # Outside k x l nothing is touched, and the posterior formula covers it too.
    for after, before in ((fwd, fwd_before), (bwd, bwd_before)):
        assert_bits_equal(after[k:], before[k:])
        assert_bits_equal(after[:, l:], before[:, l:])
    assert not np.array_equal(fwd[:k, 1:l], fwd_before[:k, 1:l])
    assert not np.array_equal(bwd[:k, : l - 1], bwd_before[:k, : l - 1])
    assert post.shape == fwd.shape
    assert_bits_equal(post, np.exp((fwd + bwd) - tot_ll))


def test_returned_arrays_share_the_callers_memory(fwd_bkwd, rng):
    e_mat, t_mat, fwd, bwd = full_model(rng, 3, 5, extra_cols=1)
    fwd = with_layout(fwd, "step")
    post, fwd1, bwd1, _ = fwd_bkwd(e_mat, t_mat, fwd, bwd, None, True, False)
    for returned, caller in ((fwd1, fwd), (bwd1, bwd)):
        assert isinstance(returned, np.ndarray)
        assert returned is not caller
        assert returned.shape == caller.shape
        assert returned.strides == caller.strides
        assert returned.__array_interface__["data"][0] == caller.__array_interface__["data"][0]
        caller[1, 2] = 12345.0
        assert returned[1, 2] == 12345.0
    assert not np.shares_memory(post, fwd) and not np.shares_memory(post, bwd)


def test_short_result_is_the_posterior(fwd_bkwd, rng):
    e_mat, t_mat, fwd, bwd = full_model(rng, 3, 5)
    post_r, _, _, _, _ = reference_run(e_mat, t_mat, fwd, bwd)
    post = fwd_bkwd(e_mat, t_mat, fwd, bwd, None, False, False)
    assert isinstance(post, np.ndarray) and post.dtype == np.float64
    assert_bits_equal(post, post_r)


def test_posterior_takes_the_broadcast_shape_of_fwd_and_bwd(fwd_bkwd, rng):
    # One locus: fwd needs one column, bwd may have more, NumPy broadcasts them.
    e_mat, t_mat, fwd, _ = full_model(rng, 3, 1)
    bwd = rng.normal(size=(3, 4))
    post_r, _, _, tot_r, _ = reference_run(e_mat, t_mat, fwd, bwd)
    post, _, _, tot_ll = fwd_bkwd(e_mat, t_mat, fwd, bwd, None, True, False)
    assert post.shape == (3, 4)
    assert_bits_equal(post, post_r)


def test_fwd_and_bwd_that_do_not_broadcast(fwd_bkwd, rng, printed):
    e_mat, t_mat, fwd, _ = full_model(rng, 3, 5)
    _, _, _, bwd = full_model(rng, 3, 5, extra_cols=2)
    _, fwd_r, bwd_r, _, error_r = reference_run(e_mat, t_mat, fwd, bwd)
    assert isinstance(error_r, ValueError)
    tot_r = reference_run(e_mat, t_mat, fwd, bwd[:, :5])[3]
    with pytest.raises(ValueError):
        fwd_bkwd(e_mat, t_mat, fwd, bwd, None)
    # The posterior comes last: the recursions and the line are done.
    assert printed() == ["Total Log likelihood: " + format(tot_r, " .3f")]
    assert_bits_equal(fwd, fwd_r)
    assert_bits_equal(bwd, bwd_r)


# --------------------------------------------------------------------------
# t_mat broadcasting and the unused t


@pytest.mark.parametrize("shape", [(1, 4), (4, 1), (1, 1)])
def test_t_mat_broadcast_against_the_identity(fwd_bkwd, rng, shape):
    e_mat, _, fwd, bwd = full_model(rng, 4, 6)
    t_mat = rng.uniform(0.01, 0.3, size=shape)
    post, tot_ll = assert_matches_reference(fwd_bkwd, e_mat, t_mat, fwd.copy(), bwd.copy())
    explicit = np.array(np.broadcast_to(t_mat, (4, 4)))
    post_e, _, _, tot_e = fwd_bkwd(e_mat, explicit, fwd.copy(), bwd.copy(), None, True, False)
    assert_bits_equal(post, post_e)
    assert_bits_equal(tot_ll, tot_e)
    assert not np.isnan(post).any()


@pytest.mark.parametrize("shape", [(5, 5), (2, 4), (4, 3), (3, 3)])
def test_t_mat_that_does_not_broadcast(fwd_bkwd, rng, shape, printed):
    e_mat, _, fwd, bwd = full_model(rng, 4, 6)
    fwd_before, bwd_before = fwd.copy(), bwd.copy()
    with pytest.raises(ValueError):
        fwd_bkwd(e_mat, np.zeros(shape), fwd, bwd, None)
    assert printed() == []
    assert_bits_equal(fwd, fwd_before)
    assert_bits_equal(bwd, bwd_before)


def test_t_mat_none_is_handed_to_numpy(fwd_bkwd, rng):
    e_mat, _, fwd, bwd = full_model(rng, 2, 3)
    with pytest.raises(TypeError):
        fwd_bkwd(e_mat, None, fwd, bwd, None)


def test_e_mat_none_is_handed_to_numpy(fwd_bkwd, rng, printed):
    # No states and no loci; NumPy's log receives None.
    with pytest.raises(TypeError):
        fwd_bkwd(None, np.zeros((0, 0)), np.zeros((1, 1)), np.zeros((1, 1)), None)
    assert printed() == []


@pytest.mark.parametrize("l, fails", [(1, False), (3, True)])
def test_one_state_with_an_empty_t_mat(fwd_bkwd, rng, l, fails):
    e_mat, _, fwd, bwd = full_model(rng, 1, l)
    t_mat = np.zeros((1, 0))
    if fails:
        with pytest.raises(IndexError) as info:
            fwd_bkwd(e_mat, t_mat, fwd, bwd, None, True, False)
        assert str(info.value) == "Out of bounds on buffer access (axis 1)"
    else:
        assert_matches_reference(fwd_bkwd, e_mat, t_mat, fwd, bwd)


@pytest.mark.parametrize(
    "t",
    [None, np.zeros((1, 1, 1)), np.full((2, 3, 4), np.nan), np.zeros((0, 0, 0)),
     with_layout(np.arange(24.0).reshape(2, 3, 4), "step_neg")],
    ids=["none", "zeros", "nan", "empty", "strided"],
)
def test_t_is_never_read(fwd_bkwd, rng, t):
    e_mat, t_mat, fwd, bwd = full_model(rng, 3, 5)
    expected = fwd_bkwd(e_mat, t_mat, fwd.copy(), bwd.copy(), None, True, False)
    t_before = None if t is None else t.copy()
    result = fwd_bkwd(e_mat, t_mat, fwd, bwd, t, True, False)
    for a, b in zip(result, expected):
        assert_bits_equal(a, b)
    if t is not None:
        assert_bits_equal(t, t_before)


def test_two_dimensional_t_refused(fwd_bkwd, rng):
    e_mat, t_mat, fwd, bwd = full_model(rng, 3, 5)
    fwd_before = fwd.copy()
    with pytest.raises(ValueError) as info:
        fwd_bkwd(e_mat, t_mat, fwd, bwd, np.zeros((3, 3)))
    assert str(info.value) == "Buffer has wrong number of dimensions (expected 3, got 2)"
    assert_bits_equal(fwd, fwd_before)


# --------------------------------------------------------------------------
# Sizes at the edges


def test_one_locus(fwd_bkwd, rng):
    e_mat, t_mat, fwd, bwd = full_model(rng, 4, 1)
    bwd[:, 0] = rng.normal(size=4)
    terms = [float(f) + float(b) for f, b in zip(fwd[:, 0], bwd[:, 0])]
    tot_expected = reference_full.logsumexp(terms)
    fwd_before, bwd_before = fwd.copy(), bwd.copy()
    post, fwd1, bwd1, tot_ll = fwd_bkwd(e_mat, t_mat, fwd, bwd, None, True, False)
    assert tot_ll == tot_expected
    assert_bits_equal(fwd, fwd_before)
    assert_bits_equal(bwd, bwd_before)
    assert_bits_equal(post, np.exp((fwd + bwd) - tot_ll))


@pytest.mark.parametrize("columns", [0, 3])
def test_no_loci(fwd_bkwd, rng, columns, printed):
    e_mat = np.ones((3, 0))
    t_mat = np.zeros((3, 3))
    fwd = rng.normal(size=(3, columns))
    bwd = rng.normal(size=(3, columns))
    fwd_before, bwd_before = fwd.copy(), bwd.copy()
    with pytest.raises(IndexError) as info:
        fwd_bkwd(e_mat, t_mat, fwd, bwd, None)
    # Index -1 of the last column is not wrapped around, even with columns there.
    assert str(info.value) == "Out of bounds on buffer access (axis 1)"
    assert printed() == []
    assert_bits_equal(fwd, fwd_before)
    assert_bits_equal(bwd, bwd_before)


class UnraisableRecorder:
    def __init__(self):
        self.reports = []

    def __call__(self, report):
        self.reports.append((report.exc_type, str(report.exc_value), report.object))


@pytest.mark.parametrize("l", [0, 1, 4])
@pytest.mark.parametrize("t_shape", [(0, 0), (1, 1), (1, 0)])
def test_no_states_reports_the_empty_log_sum(fwd_bkwd, monkeypatch, capsys, l, t_shape):
    recorder = UnraisableRecorder()
    monkeypatch.setattr(sys, "unraisablehook", recorder)
    monkeypatch.setattr(sys, "last_value", None, raising=False)
    monkeypatch.setattr(sys, "last_type", None, raising=False)
    monkeypatch.setattr(sys, "last_traceback", None, raising=False)
    fwd = np.zeros((0, l))
    bwd = np.zeros((0, l))
    post, fwd1, bwd1, tot_ll = fwd_bkwd(np.ones((0, l)), np.zeros(t_shape), fwd, bwd, None, True)
    assert tot_ll == 0.0
    assert post.shape == (0, l)
    assert recorder.reports == [
        (IndexError, "Out of bounds on buffer access (axis 0)", "vaskel.cfunc.logsumexp")
    ]
    captured = capsys.readouterr()
    assert captured.out == "Total Log likelihood:  0.000\n"
    assert "IndexError: Out of bounds on buffer access (axis 0)" in captured.err
    assert sys.last_type is IndexError
    assert str(sys.last_value) == "Out of bounds on buffer access (axis 0)"


def test_no_states_with_the_default_unraisable_hook(fwd_bkwd, monkeypatch, capsys):
    monkeypatch.setattr(sys, "unraisablehook", sys.__unraisablehook__)
    monkeypatch.setattr(sys, "last_value", None, raising=False)
    monkeypatch.setattr(sys, "last_type", None, raising=False)
    monkeypatch.setattr(sys, "last_traceback", None, raising=False)
    fwd_bkwd(np.ones((0, 2)), np.zeros((0, 0)), np.zeros((0, 2)), np.zeros((0, 2)), None, False, False)
    err = capsys.readouterr().err
    assert "vaskel.cfunc.logsumexp" in err
    assert err.count("Out of bounds on buffer access (axis 0)") == 2


# --------------------------------------------------------------------------
# fwd or bwd smaller than k x l


def truncated(array, shape):
    return np.array(array[: shape[0], : shape[1]])


BOUNDS_CASES = [
    # (k, l, fwd shape, bwd shape, failing axis)
    (3, 5, (2, 5), (3, 5), 0),
    (3, 5, (3, 1), (3, 5), 1),
    (3, 5, (3, 3), (3, 5), 1),
    (3, 5, (1, 2), (3, 5), 0),
    (3, 5, (3, 5), (2, 5), 0),
    (3, 5, (3, 5), (3, 4), 1),
    (3, 5, (3, 5), (3, 1), 1),
    (3, 5, (3, 5), (1, 5), 0),
    (1, 4, (1, 4), (0, 4), 0),
    (3, 1, (2, 1), (3, 1), 0),
    (3, 1, (3, 1), (2, 1), 0),
    (3, 1, (0, 0), (3, 1), 1),
    (3, 1, (3, 1), (0, 0), 1),
    (2, 3, None, (2, 3), 1),
    (2, 3, (2, 3), None, 1),
    (2, 1, None, None, 1),
]


@pytest.mark.parametrize("k, l, fwd_shape, bwd_shape, axis", BOUNDS_CASES)
def test_too_small_fwd_or_bwd(fwd_bkwd, math_path, rng, printed, k, l, fwd_shape, bwd_shape, axis):
    e_mat, t_mat, fwd_full, bwd_full = full_model(rng, k, l)
    fwd = None if fwd_shape is None else truncated(fwd_full, fwd_shape)
    bwd = None if bwd_shape is None else truncated(bwd_full, bwd_shape)
    _, fwd_r, bwd_r, _, error_r = reference_run(e_mat, t_mat, fwd, bwd)
    message = f"Out of bounds on buffer access (axis {axis})"
    assert str(error_r) == message
    with pytest.raises(IndexError) as info:
        fwd_bkwd(e_mat, t_mat, fwd, bwd, None, True, True)
    assert str(info.value) == message
    assert printed() == []
    # Values written before the failing access stay written, nothing after it.
    if fwd is not None:
        assert_bits_equal(fwd, fwd_r)
    if bwd is not None:
        assert_bits_equal(bwd, bwd_r)


def test_small_bwd_fails_after_the_forward_pass(fwd_bkwd, math_path, rng):
    e_mat, t_mat, fwd, bwd = full_model(rng, 3, 6)
    post_r, fwd_r, _, _, _ = reference_run(e_mat, t_mat, fwd, bwd)
    with pytest.raises(IndexError):
        fwd_bkwd(e_mat, t_mat, fwd, truncated(bwd, (2, 6)), None)
    assert_bits_equal(fwd, fwd_r)


# --------------------------------------------------------------------------
# The fast kernels: several targets side by side in SIMD lanes, each lane its
# own maximum scan and in-order sum; the checked loops from the first locus
# that can fail


@pytest.mark.parametrize("k", [1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 16, 17, 20, 25])
def test_sizes_around_the_lane_widths(fwd_bkwd, math_path, k):
    rng = np.random.default_rng(300 + k)
    e_mat, t_mat, fwd, bwd = full_model(rng, k, 6)
    assert_matches_reference(fwd_bkwd, e_mat, t_mat, fwd, bwd)


def special_targets(k, offset=0):
    """A model whose targets each hold a different kind of log-sum, so that the
    lanes of one register mix them: NaN as the first term and as a later one,
    all terms -inf, a +inf term, exact ties of the maximum, differences that
    underflow exp, exact 0 terms, and ordinary ones. Target j holds kind
    (j + offset) mod 8."""
    rng = np.random.default_rng(k)
    e_mat, t_mat, fwd, bwd = full_model(rng, k, 5)
    eye = np.eye(k)
    kinds = ["plain", "nan first", "nan later", "all -inf", "+inf", "ties", "underflow", "zeros"]
    for j in range(k):
        kind = kinds[(j + offset) % len(kinds)]
        # Column j feeds target j of the forward pass, row j target j of the backward pass.
        if kind == "nan first":
            t_mat[0, j] = t_mat[j, 0] = np.nan
        elif kind == "nan later" and k > 1:
            t_mat[k - 1, j] = t_mat[j, k - 1] = np.nan
        elif kind == "all -inf":
            t_mat[:, j] = -eye[:, j]
            t_mat[j, :] = -eye[j, :]
        elif kind == "+inf":
            t_mat[k // 2, j] = t_mat[j, k // 2] = np.inf
        elif kind == "ties":
            t_mat[:, j] = 0.5 - eye[:, j]
            t_mat[j, :] = 0.5 - eye[j, :]
        elif kind == "underflow":
            t_mat[::2, j] = 1e-320 - eye[::2, j]
            t_mat[j, ::2] = 1e-320 - eye[j, ::2]
        elif kind == "zeros":
            t_mat[:, j] = 1.0 - eye[:, j]
            t_mat[j, :] = 1.0 - eye[j, :]
    # Equal start values make ties of whole columns; one state starts at 0.
    fwd[:, 0] = -1.5
    fwd[k // 3, 0] = 0.0
    bwd[:, -1] = 0.0
    return e_mat, t_mat, fwd, bwd


# With 11 and 19 states the last three targets fill a narrow register (or
# part of a full one); the offsets put every kind on them.
@pytest.mark.parametrize("k, offset", [(3, 0), (5, 0), (8, 0), (9, 0), (13, 0), (17, 0), (24, 0),
                                       (11, 3), (11, 6), (19, 3), (19, 6)])
def test_mixed_special_targets_in_one_register(fwd_bkwd, math_path, k, offset):
    assert_matches_reference(fwd_bkwd, *special_targets(k, offset))


SPECIAL_PROBABILITIES = [0.0, -0.5, 1e-320, 5e-324, 1.0, math.inf, math.nan]
SPECIAL_TRANSITIONS = SPECIAL_PROBABILITIES + [-1.0, 0.5]
SPECIAL_LOGS = [-math.inf, math.inf, math.nan, -800.0, -745.0, 0.0, -0.0, 709.0, 710.0]


@st.composite
def sparse_adversarial_models(draw):
    """A random model of up to 20 states (SIMD blocks and their narrow tails)
    with a few special values placed anywhere."""
    k = draw(st.integers(1, 20))
    l = draw(st.integers(2, 5))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    e_mat, t_mat, fwd, bwd = full_model(rng, k, l)
    for _ in range(draw(st.integers(0, 8))):
        target = draw(st.sampled_from(["e_mat", "t_mat", "fwd", "bwd", "tie"]))
        a = draw(st.integers(0, k - 1))
        if target == "e_mat":
            e_mat[a, draw(st.integers(0, l - 1))] = draw(st.sampled_from(SPECIAL_PROBABILITIES))
        elif target == "t_mat":
            t_mat[a, draw(st.integers(0, k - 1))] = draw(st.sampled_from(SPECIAL_TRANSITIONS))
        elif target == "fwd":
            fwd[a, 0] = draw(st.sampled_from(SPECIAL_LOGS))
        elif target == "bwd":
            bwd[a, l - 1] = draw(st.sampled_from(SPECIAL_LOGS))
        else:
            # Source a gets the same start and transitions as source b: ties.
            b = draw(st.integers(0, k - 1))
            fwd[a, 0] = fwd[b, 0]
            t_mat[a, :] = t_mat[b, :] + np.eye(k)[b, :] - np.eye(k)[a, :]
    return e_mat, t_mat, fwd, bwd


@settings(max_examples=300, deadline=None, derandomize=True, suppress_health_check=[HealthCheck.too_slow])
@given(sparse_adversarial_models())
def check_sparse_adversarial_values(model):
    assert_matches_reference(require("fwd_bkwd"), *model)


@pytest.mark.parametrize("path", PATHS)
def test_sparse_adversarial_values_in_wider_models(path):
    with on_path(path):
        check_sparse_adversarial_values()


TAIL_CASES = [
    # (fwd shape, bwd shape, failing axis) for k = 10, l = 7
    ((10, 4), (10, 7), 1),  # loci 1..3 complete, the write at locus 4 fails
    ((10, 2), (10, 7), 1),
    ((10, 1), (10, 7), 1),
    ((9, 7), (10, 7), 0),
    ((10, 7), (10, 6), 1),  # forward complete; the first backward locus fails
    ((10, 7), (10, 1), 1),
    ((10, 7), (9, 7), 0),
    ((10, 7), (3, 7), 0),
]


@pytest.mark.parametrize("fwd_shape, bwd_shape, axis", TAIL_CASES)
def test_checked_loops_continue_the_fast_ones(fwd_bkwd, math_path, rng, fwd_shape, bwd_shape, axis):
    e_mat, t_mat, fwd_full, bwd_full = full_model(rng, 10, 7)
    fwd = truncated(fwd_full, fwd_shape)
    bwd = truncated(bwd_full, bwd_shape)
    _, fwd_r, bwd_r, _, error_r = reference_run(e_mat, t_mat, fwd, bwd)
    message = f"Out of bounds on buffer access (axis {axis})"
    assert str(error_r) == message
    with pytest.raises(IndexError) as info:
        fwd_bkwd(e_mat, t_mat, fwd, bwd, None, True, False)
    assert str(info.value) == message
    assert_bits_equal(fwd, fwd_r)
    assert_bits_equal(bwd, bwd_r)


def self_overlapping(a, kind):
    """A writable k x l view whose elements share memory: every column the same
    memory ("columns"), or column i one row below column i-1 ("diagonal")."""
    k, l = a.shape
    if kind == "columns":
        base = np.array(a[:, :1])
        return np.lib.stride_tricks.as_strided(base, shape=(k, l), strides=(8, 0)), base
    base = np.zeros(k + l)
    view = np.lib.stride_tricks.as_strided(base, shape=(k, l), strides=(8, 8))
    view[:, 0] = a[:, 0]
    return view, base


@pytest.mark.parametrize("which", ["fwd", "bwd"])
@pytest.mark.parametrize("kind", ["columns", "diagonal"])
def test_self_overlapping_fwd_or_bwd_as_the_statements_order_them(fwd_bkwd, math_path, which, kind):
    rng = np.random.default_rng(5)
    e_mat, t_mat, fwd, bwd = full_model(rng, 9, 4)
    if which == "bwd":
        bwd[:, 0] = bwd[:, -1]  # the column the overlapping view starts from
    results = []
    for run in ("module", "reference"):
        arrays = {"fwd": fwd.copy(), "bwd": bwd.copy()}
        arrays[which], base = self_overlapping(arrays[which], kind)
        if run == "module":
            fwd_bkwd(e_mat, t_mat, arrays["fwd"], arrays["bwd"], None, False, False)
        else:
            reference_full.fwd_bkwd(e_mat, t_mat, arrays["fwd"], arrays["bwd"])
        results.append((np.array(base), np.array(arrays["fwd" if which == "bwd" else "bwd"])))
    assert_bits_equal(results[0][0], results[1][0])
    assert_bits_equal(results[0][1], results[1][1])
