"""Models, memory layouts and capture helpers for the pooled-function tests."""

import contextlib
import sys

import numpy as np
import pytest

import reference_pooled as ref
from conftest import with_layout  # noqa: F401  (the pooled tests take it from here)

POOLED = ("fwd_bkwd_fast", "fwd_bkwd_lowmem", "fwd_bkwd_scaled")

REFERENCE = {
    "fwd_bkwd_fast": ref.fwd_bkwd_fast,
    "fwd_bkwd_lowmem": ref.fwd_bkwd_lowmem,
    "fwd_bkwd_scaled": ref.fwd_bkwd_scaled,
}


def module():
    from vaskel import cfunc

    return cfunc


def function(name):
    return getattr(module(), name)


# --------------------------------------------------------------------------
# Models


def pooled_model(rng, k, l, junk=True):
    """(e_mat, t_mat) for k states and l loci, t_mat of shape l x 3 x 3.

    The used entries make every A(i) a transition matrix with
    t_mat[i,1,1] > t_mat[i,1,2]. With `junk`, the entries the model never
    reads (row 2 and [i,0,2]) hold arbitrary values, NaN and negatives
    included.
    """
    e_mat = rng.uniform(0.01, 1.0, size=(k, l))
    t_mat = np.empty((l, 3, 3))
    for i in range(l):
        to_zero = rng.uniform(0.001, 0.3)
        back = rng.uniform(0.001, 0.3)
        other = rng.uniform(0.0, 0.5 / max(k - 1, 1)) * (1.0 - back)
        t_mat[i, 0] = [1.0 - to_zero, to_zero / max(k - 1, 1), 0.0]
        t_mat[i, 1] = [back, 1.0 - back - other * max(k - 2, 0), other]
        t_mat[i, 2] = 0.0
    if junk:
        t_mat[:, 2, :] = rng.normal(size=(l, 3))
        t_mat[:, 0, 2] = rng.normal(size=l)
        if l:
            t_mat[rng.integers(l), 2, 1] = np.nan
    return e_mat, t_mat


# --------------------------------------------------------------------------
# Memory layouts


# The layouts of conftest.with_layout that the pooled tests draw from.
LAYOUTS = ("c", "f", "step", "neg")


# --------------------------------------------------------------------------
# Comparing results


def module_result(name, e_mat, t_mat, in_val=0.0001):
    """The 4-tuple of the module's function, without monitoring output."""
    return function(name)(e_mat, t_mat, in_val, True, False)


def same(a, b):
    """Bit-for-bit equality, NaN equal to NaN, of arrays or numbers."""
    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


@contextlib.contextmanager
def unraisable_reports():
    """Collects (type, message, context) of the unraisable reports in the block."""
    seen = []
    saved = sys.unraisablehook
    sys.unraisablehook = lambda r: seen.append((r.exc_type, str(r.exc_value), r.object))
    try:
        yield seen
    finally:
        sys.unraisablehook = saved


def assert_matches_reference(name, e_mat, t_mat, in_val=0.0001):
    """The module's 4-tuple equals the reference's bit for bit, or both fail alike.

    The helpers' ignored errors must be reported as the reference predicts.
    """
    try:
        expected = REFERENCE[name](e_mat, t_mat, in_val)
    except Exception as exc:  # the module must fail in the same way
        with pytest.raises(type(exc)) as info:
            module_result(name, e_mat, t_mat, in_val)
        assert str(info.value) == str(exc)
        return None
    with unraisable_reports() as reports:
        got = module_result(name, e_mat, t_mat, in_val)
    bounds = (IndexError, "Out of bounds on buffer access (axis 0)")
    assert reports == [bounds + (context,) for context in expected.reports]
    assert len(got) == 4
    post, fwd, bwd, tot_ll = got
    assert same(post, expected.post), "post"
    assert same(fwd, expected.fwd), "forward values"
    assert same(bwd, expected.bwd), "backward values"
    assert same(tot_ll, expected.tot_ll), "tot_ll"
    return got


# --------------------------------------------------------------------------
# The exp/log paths


MATH_PATHS = ("scalar", "avx2", "avx512")


@pytest.fixture(params=MATH_PATHS)
def math_path(request):
    """Runs the test with the module's exp/log path set to each path in turn.

    Test builds bind _math_path() and _set_math_path(name); a path this CPU
    (or the self-check) does not allow is skipped, and the path in force
    before is restored. Without the hooks the test runs once, on the path the
    module chose.
    """
    cf = module()
    if not hasattr(cf, "_set_math_path"):
        if request.param != MATH_PATHS[0]:
            pytest.skip("no _set_math_path: not a test build")
        yield None
        return
    before = cf._math_path()
    try:
        if cf._set_math_path(request.param) != request.param:
            pytest.skip(f"no {request.param} path on this machine")
        yield request.param
    finally:
        cf._set_math_path(before)


# --------------------------------------------------------------------------
# Capturing reports


@pytest.fixture
def memory_marker(monkeypatch):
    """Replaces the module's print_memory_usage by one printing "MEMORY"."""
    calls = []

    def fake():
        calls.append(1)
        print("MEMORY")
        return "ignored"

    monkeypatch.setattr(module(), "print_memory_usage", fake)
    return calls
