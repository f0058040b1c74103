"""fwd_bkwd_scaled: the fast passes (tiles of loci, all states side by side in
SIMD lanes, the in-order sums taken in order) equal the element-by-element
reference bit for bit on every exp/log path's kernels, also where the checked
statements take over from the fast ones."""

import warnings
import zlib

import numpy as np
import pytest

import reference_pooled as ref
from conftest import pooled_model, with_layout
from pooled_support import assert_matches_reference, function, same

# Logarithms of zeros and negatives warn; the values are what matters.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

NAME = "fwd_bkwd_scaled"


def seeded(*key):
    return np.random.default_rng(zlib.crc32(repr(key).encode()))


@pytest.mark.parametrize("k", [2, 3, 4, 5, 7, 8, 9, 13, 16, 17, 33])
@pytest.mark.parametrize("l", [2, 3, 130, 300])
def test_lane_widths_and_tiles(math_path, k, l):
    # l = 130 and 300: several tiles of loci, the first one cut short so that
    # the later ones start on aligned columns.
    e_mat, t_mat = pooled_model(seeded(k, l), k, l)
    assert_matches_reference(NAME, e_mat, t_mat, 0.9 / k)


@pytest.mark.parametrize("e_kind", ["c", "f", "step", "neg"])
@pytest.mark.parametrize("t_kind", ["c", "neg"])
def test_layouts_over_several_tiles(math_path, e_kind, t_kind):
    # Row-contiguous e_mat moves in transposed registers, the others element
    # by element.
    e_mat, t_mat = pooled_model(seeded(e_kind, t_kind), 11, 270)
    assert_matches_reference(NAME, with_layout(e_mat, e_kind), with_layout(t_mat, t_kind))


def zero_column_in_a_later_tile(e_mat, t_mat):
    e_mat[:, 200] = 0.0  # c[200] = 0: ZeroDivisionError at that step


def nan_and_inf(e_mat, t_mat):
    k = e_mat.shape[0]
    e_mat[3 % k, 150] = np.nan
    e_mat[5 % k, 40] = np.inf
    t_mat[170, 1, 1] = np.nan


def underflow(e_mat, t_mat):
    e_mat *= 1e-300
    e_mat[:, ::7] = 5e-324


def negatives_and_zeros(e_mat, t_mat):
    e_mat[e_mat < 0.1] = 0.0
    e_mat[0, 100:110] = -0.5
    t_mat[50, 1, 0] = 0.0
    t_mat[60, 1, 1] = t_mat[60, 1, 2]  # stay = 0


def state0_takes_everything(e_mat, t_mat):
    e_mat[1:, 120:140] = 0.0


@pytest.mark.parametrize(
    "change",
    [zero_column_in_a_later_tile, nan_and_inf, underflow, negatives_and_zeros,
     state0_takes_everything],
    ids=lambda f: f.__name__,
)
@pytest.mark.parametrize("k", [2, 9, 17])
def test_adversarial_values_over_several_tiles(math_path, change, k):
    e_mat, t_mat = pooled_model(seeded(change.__name__, k), k, 260)
    change(e_mat, t_mat)
    assert_matches_reference(NAME, e_mat, t_mat)


@pytest.mark.parametrize(
    "t_shape",
    [(150, 3, 3), (1, 3, 3), (0, 3, 3), (260, 1, 3), (260, 2, 2), (150, 2, 2)],
    ids=["short after tiles", "one matrix", "none", "one row", "two columns", "two axes"],
)
def test_short_t_mat_fails_where_the_statements_do(math_path, t_shape):
    # The fast steps run as far as t_mat reaches; the checked ones raise at
    # the first step that reads past it, with the statements' axis.
    e_mat, t_mat = pooled_model(seeded(t_shape), 9, 260)
    short = np.ascontiguousarray(t_mat[: t_shape[0], : t_shape[1], : t_shape[2]])
    assert_matches_reference(NAME, e_mat, short)


@pytest.mark.parametrize("k, l", [(1, 5), (1, 300)])
def test_single_state(math_path, k, l):
    e_mat, t_mat = pooled_model(seeded(k, l), k, l)
    assert_matches_reference(NAME, e_mat, t_mat)


# --------------------------------------------------------------------------
# States that cannot be reached but emit: over long data their scaled
# backward values overflow to inf, and a product with an exact-zero factor
# (a zero transition or emission times that inf, or their posterior: forward
# value 0 times inf) stays exactly 0 instead of NaN.


def copying_model(rng, k, l):
    """State 0 unreachable (pi_0 = 0, no transition into it): a plain copying
    model, with a state 0 that would explain every observation."""
    e_mat = rng.uniform(0.01, 0.4, size=(k, l))
    e_mat[0] = 1.0
    t_mat = np.empty((l, 3, 3))
    t_mat[:] = [[1.0, 0.0, 1.0], [0.0, 0.9, 0.1 / (k - 1)], [1.0, 1.0, 1.0]]
    return e_mat, t_mat, 1.0 / (k - 1), [0]


def copying_model_state0_silent(rng, k, l):
    """The same, state 0 emitting nothing at two loci that its backward value
    reaches as inf (0 * inf in its own products)."""
    e_mat, t_mat, in_val, unreachable = copying_model(rng, k, l)
    e_mat[0, [100, 200]] = 0.0
    return e_mat, t_mat, in_val, unreachable


def background_only(rng, k, l):
    """Only state 0 is reachable (no start in, no transition into the symmetric
    states); they would explain the data better, and emit nothing at two loci
    that their backward values reach as inf (0 * inf in the per-state products)."""
    e_mat = rng.uniform(0.3, 0.9, size=(k, l))
    e_mat[0] = rng.uniform(0.01, 0.2, size=l)
    e_mat[1:, [100, 200]] = 0.0
    t_mat = np.empty((l, 3, 3))
    t_mat[:] = [[0.9, 0.0, 1.0], [0.1, 0.8, 0.0], [1.0, 1.0, 1.0]]
    return e_mat, t_mat, 0.0, list(range(1, k))


def minimal(rng, k, l):
    """Two states, state 0 unreachable."""
    e_mat = np.vstack([np.ones(l), np.full(l, 0.3)])
    t_mat = np.empty((l, 3, 3))
    t_mat[:] = [[1, 0, 1], [0, 1, 1], [1, 1, 1]]
    return e_mat, t_mat, 1.0, [0]


@pytest.mark.parametrize(
    "model, k",
    [(copying_model, 6), (copying_model, 19), (copying_model_state0_silent, 9),
     (background_only, 5), (background_only, 12), (minimal, 2)],
    ids=lambda x: getattr(x, "__name__", str(x)),
)
def test_unreachable_states_stay_impossible(math_path, model, k):
    l = 700
    e_mat, t_mat, in_val, unreachable = model(seeded(model.__name__, k), k, l)
    post, fwd, bwd, tot_ll = assert_matches_reference(NAME, e_mat, t_mat, in_val)
    assert np.isinf(bwd[unreachable]).any()  # (the case at hand)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no "invalid value" from the posterior's product
        assert same(function(NAME)(e_mat, t_mat, in_val, output=False), post)
    assert np.all(np.isfinite(post)) and np.all(np.isfinite(fwd))
    assert np.all(post[unreachable] == 0.0)
    assert np.allclose(post.sum(axis=0), 1.0, rtol=0, atol=1e-12)
    # Bit for bit what the plain products give wherever they give no NaN.
    with np.errstate(all="ignore"):
        ieee = ref.fwd_bkwd_scaled(e_mat, t_mat, in_val, products="ieee")
    assert np.isnan(ieee.post).any()
    for got, plain in ((post, ieee.post), (fwd, ieee.fwd), (bwd, ieee.bwd)):
        defined = ~np.isnan(plain)
        assert same(got[defined], plain[defined])
    assert same(tot_ll, ieee.tot_ll)
    # The log-space function agrees (its end weight is the same for every
    # reachable state here).
    with np.errstate(divide="ignore"):
        fast = function("fwd_bkwd_fast")(e_mat, t_mat, in_val, output=False)
    assert np.abs(fast - post).max() < 1e-9
