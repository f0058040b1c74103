"""What the pooled posteriors must satisfy whatever the arithmetic's details."""

import numpy as np
import pytest

import reference_pooled as ref
from conftest import pooled_model
from pooled_support import POOLED, module_result

# Junk in the unread entries makes NumPy's log warn; k = 1 makes the scaled
# function report ignored errors (both checked elsewhere). Every test runs on
# each exp/log path the machine has.
pytestmark = [
    pytest.mark.filterwarnings("ignore::RuntimeWarning"),
    pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning"),
    pytest.mark.usefixtures("math_path"),
]

SIZES = [(1, 1), (1, 9), (2, 1), (2, 10), (3, 25), (6, 40), (8, 50)]


def model(k, l, seed=3):
    return pooled_model(np.random.default_rng(seed * 1000 + k * 50 + l), k, l)


def log_sum_columns(a):
    m = np.max(a, axis=0)
    return np.log(np.sum(np.exp(a - m), axis=0)) + m


@pytest.mark.parametrize("k, l", SIZES)
@pytest.mark.parametrize("in_val", [0.0001, 0.05, 0.0])
def test_lowmem_is_row_0_of_fast(k, l, in_val):
    e_mat, t_mat = model(k, l)
    post, fwd1, bwd1, tot_ll = module_result("fwd_bkwd_fast", e_mat, t_mat, in_val)
    low_post, fwd0, bwd0, low_ll = module_result("fwd_bkwd_lowmem", e_mat, t_mat, in_val)
    assert low_post.shape == (1, l)
    assert np.array_equal(low_post[0], post[0])
    assert low_ll == tot_ll and type(low_ll) is float
    assert np.array_equal(fwd0, fwd1[:, l - 1])
    assert np.array_equal(bwd0, bwd1[:, 0])


@pytest.mark.parametrize("name", ["fwd_bkwd_fast", "fwd_bkwd_scaled"])
@pytest.mark.parametrize("k, l", SIZES)
@pytest.mark.parametrize("in_val", [0.0001, 0.1, 0.0])
def test_posterior_columns_sum_to_one(name, k, l, in_val):
    if in_val * (k - 1) >= 1:
        pytest.skip("no start distribution")
    e_mat, t_mat = model(k, l)
    post = module_result(name, e_mat, t_mat, in_val)[0]
    assert post.shape == (k, l)
    assert np.allclose(post.sum(axis=0), 1.0, rtol=0, atol=1e-12)
    assert np.all(post >= 0)


@pytest.mark.parametrize("k, l", SIZES)
@pytest.mark.parametrize("in_val", [0.0001, 0.0])
def test_forward_backward_identity_at_every_locus(k, l, in_val):
    e_mat, t_mat = model(k, l)
    _, fwd1, bwd1, tot_ll = module_result("fwd_bkwd_fast", e_mat, t_mat, in_val)
    assert np.allclose(log_sum_columns(fwd1 + bwd1), tot_ll, rtol=1e-12, atol=1e-12)


# What each function keeps, from the full-matrix forward-backward with start
# distribution pi and no emission at locus 0: the end distribution it weights
# the last locus by (pi in log space, none when scaled), the type of its
# tot_ll, its space (the first forward and last backward column are the
# start and end distribution there), and its forward and backward matrices
# from the unscaled alpha and beta (logarithms; or each forward column scaled
# to sum 1 and the backward column divided by the same running product of
# factors, i.e. multiplied by alpha's column sum over the last one's).
FULL_MATRICES = {
    "fwd_bkwd_fast": (
        lambda pi: pi,
        float,
        np.log,
        lambda alpha, beta: (np.log(alpha), np.log(beta)),
    ),
    "fwd_bkwd_scaled": (
        np.ones_like,
        np.float64,
        lambda p: p,
        lambda alpha, beta: (alpha / alpha.sum(axis=0),
                             beta * alpha.sum(axis=0) / alpha[:, -1].sum()),
    ),
}


@pytest.mark.parametrize("k, l", SIZES)
@pytest.mark.parametrize("name, in_val", [("fwd_bkwd_fast", 0.0001), ("fwd_bkwd_fast", 0.1),
                                          ("fwd_bkwd_fast", 0.0), ("fwd_bkwd_scaled", 0.0001),
                                          ("fwd_bkwd_scaled", 0.1)])
def test_agrees_with_full_matrices(name, k, l, in_val):
    if in_val * (k - 1) >= 1:
        pytest.skip("no start distribution")
    end_of, tot_ll_type, in_space, matrices = FULL_MATRICES[name]
    e_mat, t_mat = model(k, l)
    post, fwd1, bwd1, tot_ll = module_result(name, e_mat, t_mat, in_val)
    pi = ref.start_distribution(k, in_val)
    end = end_of(pi)
    expected, alpha, beta, total = ref.plain_forward_backward(e_mat, t_mat, pi, end)
    assert np.allclose(post, expected, rtol=1e-10, atol=1e-13)
    assert isinstance(tot_ll, tot_ll_type)
    # In the scaled function observations at loci 1..l-1 only; c[0] = 1 adds nothing.
    assert np.isclose(tot_ll, np.log(total), rtol=1e-12, atol=1e-14)
    with np.errstate(divide="ignore"):
        want_fwd, want_bwd = matrices(alpha, beta)
        assert np.allclose(fwd1, want_fwd, rtol=1e-12, atol=1e-12)
        assert np.allclose(bwd1, want_bwd, rtol=1e-12, atol=1e-12)
        # The start values are NumPy's function of each value as a Python float, as the
        # module takes them: on some CPUs and NumPy releases the array loop differs in the
        # last bit (NumPy 1.20's AVX-512 log).
        assert np.array_equal(fwd1[:, 0], [in_space(float(p)) for p in pi])
        assert np.array_equal(bwd1[:, -1], [in_space(float(p)) for p in end])
    if name == "fwd_bkwd_scaled":
        assert np.allclose(fwd1.sum(axis=0), 1.0, rtol=0, atol=1e-13)


@pytest.mark.parametrize("k", [1, 2, 5])
def test_one_locus(k):
    """No step runs: results from the start distribution alone, t_mat never read."""
    in_val = 0.1 / k
    e_mat = np.random.default_rng(k).uniform(size=(k, 1))
    empty_t = np.empty((0, 0, 0))
    pi = ref.start_distribution(k, in_val)

    post, fwd1, bwd1, tot_ll = module_result("fwd_bkwd_fast", e_mat, empty_t, in_val)
    assert np.array_equal(fwd1[:, 0], np.log(pi)) and np.array_equal(bwd1[:, 0], np.log(pi))
    assert np.isclose(tot_ll, np.log(np.sum(pi**2)), rtol=1e-14)
    assert np.allclose(post[:, 0], pi**2 / np.sum(pi**2), rtol=1e-14)

    low = module_result("fwd_bkwd_lowmem", e_mat, empty_t, in_val)
    assert np.allclose(low[0], pi[0] ** 2 / np.sum(pi**2), rtol=1e-14)
    assert np.array_equal(low[1], np.log(pi)) and np.array_equal(low[2], np.log(pi))

    post, fwd1, bwd1, tot_ll = module_result("fwd_bkwd_scaled", e_mat, None, in_val)
    assert np.array_equal(fwd1[:, 0], pi) and np.array_equal(bwd1[:, 0], np.ones(k))
    assert np.array_equal(post[:, 0], pi)
    assert tot_ll == 0.0 and isinstance(tot_ll, np.float64)


@pytest.mark.parametrize("name", POOLED)
def test_in_val_zero_gives_posteriors_not_nan(name):
    """All-(-inf) symmetric start values still give a proper posterior."""
    e_mat, t_mat = model(4, 12)
    post = module_result(name, e_mat, t_mat, 0.0)[0]
    assert not np.any(np.isnan(post))
    assert np.isclose(post[0, 0], 1.0, rtol=1e-14)
    assert np.all(post[1:, 0] == 0.0)
    assert np.allclose(post.sum(axis=0), 1.0) or post.shape[0] == 1


@pytest.mark.parametrize("name", ["fwd_bkwd_fast", "fwd_bkwd_lowmem"])
def test_stay_equal_to_other_matches_full_matrices(name):
    """A -inf stay term drops the own-state term and nothing else."""
    e_mat, t_mat = model(4, 15)
    t_mat[:, 1, 1] = t_mat[:, 1, 2]
    pi = ref.start_distribution(4, 0.0001)
    expected = ref.plain_forward_backward(e_mat, t_mat, pi, pi)[0]
    post = module_result(name, e_mat, t_mat)[0]
    assert np.allclose(post, expected[: post.shape[0]], rtol=1e-10, atol=1e-13)


@pytest.mark.parametrize("name", ["fwd_bkwd_fast", "fwd_bkwd_lowmem"])
def test_stay_below_other_spreads_nan(name):
    e_mat, t_mat = model(3, 10)
    t_mat[4, 1, 1], t_mat[4, 1, 2] = 0.01, 0.2
    post, fwd, _, _ = module_result(name, e_mat, t_mat)
    if name == "fwd_bkwd_fast":
        assert not np.any(np.isnan(fwd[:, :4]))
        assert np.all(np.isnan(fwd[1:, 4:]))
    assert np.all(np.isnan(post))
