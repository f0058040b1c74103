"""Slow element-by-element reference of fwd_bkwd.

Written with Python floats, math.exp and math.log, in the same order of
operations as the module, so that its results can be compared bit for bit.
The whole-array transforms that the module hands to NumPy (the logarithms of
the inputs, identity + t_mat, the posterior) are made here with the same
NumPy calls. Element access is bounds-checked with the module's rule, so a
run on arrays that are too small stops at the same access, after the same
writes, with the same IndexError.
"""

import math

import numpy as np

INF = math.inf


def c_exp(x):
    """exp as the C library gives it: overflow is inf, not an exception."""
    try:
        return math.exp(x)
    except OverflowError:
        return INF


def c_log(x):
    """log as the C library gives it: log(0) is -inf, log(negative) is NaN."""
    if math.isnan(x):
        return x
    if x == 0.0:
        return -INF
    if x < 0.0:
        return math.nan
    return math.log(x)


def logsumexp(values):
    """The module's log-sum of exponentials.

    The largest element is the first one, replaced by every later one that is
    strictly greater. When it is infinite the exponentials are summed as they
    are (all -inf gives -inf, any +inf gives +inf, NaN stays NaN); otherwise
    the largest element is subtracted before exponentiating and added back
    after the logarithm. An empty vector has no value here: the module reports
    an ignored IndexError and uses 0.0.
    """
    if not values:
        return 0.0
    largest = values[0]
    for x in values[1:]:
        if x > largest:
            largest = x
    result = 0.0
    if math.isinf(largest):
        for x in values:
            result = result + c_exp(x)
        return c_log(result)
    for x in values:
        result = result + c_exp(x - largest)
    return c_log(result) + largest


def bounds_error(axis):
    return IndexError(f"Out of bounds on buffer access (axis {axis})")


def _check(shape, index):
    failing = -1
    for axis in range(len(shape)):
        i = index[axis]
        if i < 0 or i >= shape[axis]:
            failing = axis
    if failing >= 0:
        raise bounds_error(failing)


class Checked:
    """Bounds-checked element access to an array (None is the empty array)."""

    def __init__(self, array, ndim):
        self.array = array
        self.shape = (0,) * ndim if array is None else array.shape

    def __getitem__(self, index):
        _check(self.shape, index)
        return float(self.array[index])

    def __setitem__(self, index, value):
        _check(self.shape, index)
        self.array[index] = value


def fwd_bkwd(e_mat, t_mat, fwd, bwd):
    """Complete `fwd` and `bwd` in place; return (post, tot_ll).

    Raises IndexError exactly where the module's bounds check fails, with the
    writes made before it left in `fwd` and `bwd`.
    """
    n_states, n_loci = (0, 0) if e_mat is None else e_mat.shape
    t_mat0 = Checked(np.log(np.eye(n_states) + t_mat), 2)
    e_mat0 = Checked(np.log(e_mat), 2)
    f = Checked(fwd, 2)
    b = Checked(bwd, 2)
    trans_ll = [0.0] * n_states

    for i in range(1, n_loci):
        for j in range(n_states):
            for k in range(n_states):
                trans_ll[k] = f[k, i - 1] + t_mat0[k, j]
            value = logsumexp(trans_ll) + e_mat0[j, i]
            f[j, i] = value

    for i in range(n_loci - 1, 0, -1):
        for j in range(n_states):
            for k in range(n_states):
                trans_ll[k] = t_mat0[j, k] + e_mat0[k, i] + b[k, i]
            value = logsumexp(trans_ll)
            b[j, i - 1] = value

    last = n_loci - 1
    for k in range(n_states):
        trans_ll[k] = f[k, last] + b[k, last]
    tot_ll = logsumexp(trans_ll)

    fwd1 = np.asarray(fwd)
    bwd1 = np.asarray(bwd)
    post = (fwd1 + bwd1) - tot_ll
    post = np.exp(post)
    return post, tot_ll


def forward_backward_normal(e_mat, t_mat, fwd_start, bwd_end):
    """Plain forward-backward in normal space with matrix products.

    Returns (post, tot_ll, log_fwd, log_bwd) for comparison up to rounding.
    """
    trans = np.eye(e_mat.shape[0]) + t_mat
    k, l = e_mat.shape
    alpha = np.empty((k, l))
    beta = np.empty((k, l))
    alpha[:, 0] = np.exp(fwd_start)
    for i in range(1, l):
        alpha[:, i] = (alpha[:, i - 1] @ trans) * e_mat[:, i]
    beta[:, l - 1] = np.exp(bwd_end)
    for i in range(l - 1, 0, -1):
        beta[:, i - 1] = trans @ (e_mat[:, i] * beta[:, i])
    total = float(np.sum(alpha[:, l - 1] * beta[:, l - 1]))
    post = alpha * beta / total
    with np.errstate(divide="ignore"):
        return post, math.log(total), np.log(alpha), np.log(beta)
