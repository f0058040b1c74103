"""What the pooled-function tests share: the references, comparing results, capturing reports."""

import numpy as np
import pytest

import reference_pooled as ref
from conftest import unraisable_reports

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
# Comparing results


def module_result(name, e_mat, t_mat, in_val=0.0001):
    """The 4-tuple of the module's function, without monitoring output."""
    return function(name)(e_mat, t_mat, in_val, True, False)


def same(a, b):
    """Bit-for-bit equality, NaN equal to NaN, of arrays or numbers."""
    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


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
