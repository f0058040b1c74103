"""The pooled posterior functions equal the slow reference bit for bit."""

import zlib

import numpy as np
import pytest

from conftest import LAYOUTS, pooled_model, with_layout
from pooled_support import POOLED, assert_matches_reference, module_result, same

# Logarithms of zeros, negatives and junk entries warn; the values are what
# matters. Every test runs on each exp/log path the machine has.
pytestmark = [
    pytest.mark.filterwarnings("ignore::RuntimeWarning"),
    pytest.mark.usefixtures("math_path"),
]


def random_case(seed):
    """A model of random size (k 1..8, l 1..50) with random layouts and in_val."""
    rng = np.random.default_rng(seed)
    k = int(rng.integers(1, 9))
    l = int(rng.integers(1, 51))
    e_mat, t_mat = pooled_model(rng, k, l)
    in_val = float(rng.uniform(0.0, 0.9 / max(k - 1, 1)))
    e_kind, t_kind = rng.choice(LAYOUTS, size=2)
    return with_layout(e_mat, e_kind), with_layout(t_mat, t_kind), in_val


@pytest.mark.parametrize("name", POOLED)
@pytest.mark.parametrize("seed", range(40))
def test_random_models(name, seed):
    e_mat, t_mat, in_val = random_case(seed)
    assert_matches_reference(name, e_mat, t_mat, in_val)


@pytest.mark.parametrize("name", POOLED)
@pytest.mark.parametrize("k, l", [(1, 1), (1, 2), (2, 1), (2, 2), (3, 3), (8, 50), (20, 5)])
def test_boundary_sizes(name, k, l):
    rng = np.random.default_rng(k * 100 + l)
    e_mat, t_mat = pooled_model(rng, k, l)
    assert_matches_reference(name, e_mat, t_mat)


# Each case changes a random model of k states and l loci in place and may
# return an in_val to use instead of the default.


def zero_emissions(rng, e_mat, t_mat):
    e_mat[rng.uniform(size=e_mat.shape) < 0.25] = 0.0


def zero_emission_column(rng, e_mat, t_mat):
    e_mat[:, e_mat.shape[1] // 2] = 0.0


def zero_transitions(rng, e_mat, t_mat):
    for a, b in [(0, 0), (0, 1), (1, 0), (1, 1), (1, 2)]:
        t_mat[rng.integers(t_mat.shape[0]), a, b] = 0.0


def all_transitions_zero(rng, e_mat, t_mat):
    t_mat[:] = 0.0


def stay_equal(rng, e_mat, t_mat):
    t_mat[:, 1, 1] = t_mat[:, 1, 2]


def stay_below(rng, e_mat, t_mat):
    i = rng.integers(t_mat.shape[0])
    t_mat[i, 1, 1], t_mat[i, 1, 2] = 0.01, 0.2


def in_val_zero(rng, e_mat, t_mat):
    return 0.0


def pi0_zero(rng, e_mat, t_mat):
    # (k-1) * in_val is exactly 1 for the sizes used below.
    return 1.0 / (e_mat.shape[0] - 1)


def pi0_negative(rng, e_mat, t_mat):
    return 1.5 / (e_mat.shape[0] - 1)


def nan_emission(rng, e_mat, t_mat):
    e_mat[rng.integers(e_mat.shape[0]), rng.integers(1, e_mat.shape[1])] = np.nan


def nan_transition(rng, e_mat, t_mat):
    i = rng.integers(1, t_mat.shape[0])
    t_mat[i, rng.integers(2), rng.integers(3)] = np.nan


def inf_emission(rng, e_mat, t_mat):
    e_mat[rng.integers(e_mat.shape[0]), rng.integers(1, e_mat.shape[1])] = np.inf


def tiny_emissions(rng, e_mat, t_mat):
    # Underflow of the normal-space products and far-apart log terms.
    e_mat *= 1e-300


def negative_entries(rng, e_mat, t_mat):
    e_mat[0, -1] = -0.5
    t_mat[-1, 1, 0] = -0.1


ADVERSARIAL = [
    zero_emissions,
    zero_emission_column,
    zero_transitions,
    all_transitions_zero,
    stay_equal,
    stay_below,
    in_val_zero,
    pi0_zero,
    pi0_negative,
    nan_emission,
    nan_transition,
    inf_emission,
    tiny_emissions,
    negative_entries,
]


@pytest.mark.parametrize("name", POOLED)
@pytest.mark.parametrize("change", ADVERSARIAL, ids=lambda f: f.__name__)
@pytest.mark.parametrize("k, l", [(2, 7), (3, 12), (5, 20)])
def test_adversarial_values(name, change, k, l):
    rng = np.random.default_rng(zlib.crc32(f"{change.__name__} {k} {l}".encode()))
    e_mat, t_mat = pooled_model(rng, k, l)
    in_val = change(rng, e_mat, t_mat)
    assert_matches_reference(name, e_mat, t_mat, 0.0001 if in_val is None else in_val)


@pytest.mark.parametrize("name", POOLED)
@pytest.mark.parametrize("e_kind", LAYOUTS)
@pytest.mark.parametrize("t_kind", LAYOUTS)
def test_layouts_give_the_results_of_contiguous_copies(name, e_kind, t_kind):
    rng = np.random.default_rng(7)
    e_mat, t_mat = pooled_model(rng, 4, 15)
    expected = module_result(name, e_mat, t_mat)
    got = module_result(name, with_layout(e_mat, e_kind), with_layout(t_mat, t_kind))
    for a, b in zip(got, expected):
        assert same(a, b)


@pytest.mark.parametrize("name", POOLED)
def test_longer_t_mat_and_sliced_views(name):
    """Extra matrices are ignored; a slice of a larger tensor is read in place."""
    rng = np.random.default_rng(11)
    e_mat, t_mat = pooled_model(rng, 3, 9)
    longer = np.concatenate([t_mat, np.full((5, 3, 3), np.nan)])
    wide = np.full((9, 4, 5), np.nan)
    wide[:, :3, :3] = t_mat
    expected = module_result(name, e_mat, t_mat)
    for variant in (longer, wide, wide[:, :3, :3]):
        got = module_result(name, e_mat, variant)
        for a, b in zip(got, expected):
            assert same(a, b)
