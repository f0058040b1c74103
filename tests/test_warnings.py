"""RuntimeWarnings where the arguments make the numbers meaningless.

The arithmetic stays as it is; the call warns once, before its work, naming
the argument and the values.
"""

import traceback
import warnings

import numpy as np
import pytest

from conftest import full_model, pooled_model, require, same_result

POOLED = ("fwd_bkwd_fast", "fwd_bkwd_lowmem", "fwd_bkwd_scaled")

# (k = 1: the scaled backward pass reports its empty symmetric sum as unraisable.)
pytestmark = pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")

# (k, in_val, what the warning says after "<name>: "), or None for no warning.
START_VALUES = [
    (100, 0.02, "in_val = 0.02 with k = 100 states gives state 0 the start probability "
                "1 - (k-1)*in_val = 1 - 99*0.02 = -0.98 < 0 (in_val can be at most 1/(k-1) = "
                "0.010101010101010102), so the results are not probabilities"),
    (4, -0.1, "in_val = -0.1 is negative: the symmetric states start with a negative "
              "probability, so the results are not probabilities"),
    (4, float("nan"), "in_val is nan, and so is every result"),
    (4, float("inf"), "in_val = inf with k = 4 states gives state 0 the start probability "
                      "1 - (k-1)*in_val = 1 - 3*inf = -inf < 0 (in_val can be at most 1/(k-1) = "
                      "0.3333333333333333), so the results are not probabilities"),
    (1, float("inf"), "in_val = inf with k = 1 states gives state 0 the start probability "
                      "1 - (k-1)*in_val = 1 - 0*inf = nan, so the results are not probabilities"),
    (4, 0.0, None),
    (4, 1e-4, None),
    (50, 1 / 49, None),  # pi_0 = 0 up to rounding (never below: n * (1/n) <= 1)
    (4, -0.0, None),
    (1, 5.0, None),  # no symmetric states: pi is (1,) whatever in_val is
]


def module_warnings(record, name):
    return [w for w in record if str(w.message).startswith(name + ": ")]


@pytest.mark.parametrize("k, in_val, text", START_VALUES)
@pytest.mark.parametrize("name", POOLED)
def test_start_values_that_are_no_distribution(name, k, in_val, text, rng):
    func = require(name)
    e_mat, t_mat = pooled_model(rng, k, 6, junk=False)
    with warnings.catch_warnings(record=True) as record, np.errstate(all="ignore"):
        warnings.simplefilter("always")
        warned = func(e_mat, t_mat, in_val, full=True, output=False)
    found = module_warnings(record, name)
    if text is None:
        assert found == []
        return
    [w] = found
    assert w.category is RuntimeWarning and str(w.message) == f"{name}: {text}"
    assert w.filename == __file__  # attributed to the caller's line
    # The numbers are those of the arithmetic as it stands.
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        assert same_result(func(e_mat, t_mat, in_val, full=True, output=False), warned)


@pytest.mark.parametrize("name", POOLED)
def test_warning_as_error_ends_the_call(name, rng, capsys):
    func = require(name)
    e_mat, t_mat = pooled_model(rng, 5, 6, junk=False)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning) as info:
            func(e_mat, t_mat, 0.5)
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == f"vaskel.cfunc.{name}"
    assert capsys.readouterr().out == ""  # before any work


# (shape of fwd, shape of bwd, the start of the warning after "fwd_bkwd: "), for k x l = 3 x 5.
MATRICES = [
    ((4, 7), (4, 7), "fwd has shape (4, 7) and bwd (4, 7), larger than e_mat's k x l = 3 x 5: "
                     "the recursions fill fwd and bwd over those states and loci only, so post[3:] "
                     "and post[:, 5:] are not posteriors"),
    ((3, 7), (3, 7), "fwd has shape (3, 7) and bwd (3, 7), larger than e_mat's k x l = 3 x 5: "
                     "the recursions fill fwd and bwd over those states and loci only, so "
                     "post[:, 5:] are not posteriors"),
    ((3, 5), (4, 5), "bwd has shape (4, 5), larger than e_mat's k x l = 3 x 5: the recursions "
                     "fill fwd and bwd over those states and loci only, so post[3:] are not "
                     "posteriors"),
    ((3, 5), (3, 5), None),
    ((3, 4), (3, 7), None),  # too small: the call raises IndexError instead
]


@pytest.mark.filterwarnings("ignore:divide by zero:RuntimeWarning")
@pytest.mark.parametrize("fwd_shape, bwd_shape, text", MATRICES)
def test_fwd_bkwd_matrices_larger_than_the_model(fwd_shape, bwd_shape, text, rng):
    func = require("fwd_bkwd")
    e_mat, t_mat, fwd0, bwd0 = full_model(rng, 3, 5)

    def call():
        fwd, bwd = np.zeros(fwd_shape), np.zeros(bwd_shape)
        fwd[:3, :4] = fwd0[:, :4]  # (the start column and anything the caller left)
        bwd[:3, :4] = bwd0[:, :4]
        try:
            return func(e_mat, t_mat, fwd, bwd, None, full=True, output=False)
        except (IndexError, ValueError) as exc:  # (shapes NumPy cannot broadcast)
            return type(exc)

    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        result = call()
    found = module_warnings(record, "fwd_bkwd")
    if text is None:
        assert found == []
        return
    [w] = found
    assert str(w.message) == f"fwd_bkwd: {text} (they come from the values the arrays held there)"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert same_result(call(), result)
