"""Slow element-by-element reference of the pooled posterior functions.

fwd_bkwd_fast, fwd_bkwd_lowmem and fwd_bkwd_scaled are written out here with
Python floats, math.exp and math.log (wrapped to behave like the C library),
each operation in the order the module performs it, so that results can be
compared bit for bit. Everything the module hands to NumPy (the working
arrays, the logarithms of the inputs and of the start values, the start-column
assignments, the posterior) is done here with the same NumPy calls.

Element access goes through a bounds-checked wrapper with the module's rule,
so inputs that are too small fail at the same access with the same IndexError.

Two behaviours of the module are reproduced deliberately:
- logsumexp whose largest element is infinite sums exp(x) without the shift,
  so all -inf gives -inf (not NaN) and any +inf gives +inf;
- with a single state, the log-space functions take -inf as the pooled mass of
  the (absent) symmetric states and report nothing, while the scaled function
  reports an ignored IndexError from sum_array at every backward step and uses
  0.0 (recorded in `Result.reports`);
- in the scaled function a product with an exact-zero factor is exactly 0,
  also when the other factor is infinite (IEEE arithmetic gives NaN), in the
  passes and in the posterior; `products="ieee"` gives the plain products.
"""

import math
from dataclasses import dataclass, field

import numpy as np

# The C library's exp and log and the module's log-sum of exponentials are
# shared with the full-matrix reference.
from reference_full import INF, bounds_error, c_exp, c_log, logsumexp


class Checked:
    """Bounds-checked element access (None is the empty array)."""

    def __init__(self, array, ndim):
        self.array = array
        self.shape = (0,) * ndim if array is None else array.shape

    def _check(self, index):
        failing = -1
        for axis, i in enumerate(index):
            if i < 0 or i >= self.shape[axis]:
                failing = axis
        if failing >= 0:
            raise bounds_error(failing)

    def __getitem__(self, index):
        if not isinstance(index, tuple):
            index = (index,)
        self._check(index)
        return float(self.array[index])

    def __setitem__(self, index, value):
        if not isinstance(index, tuple):
            index = (index,)
        self._check(index)
        self.array[index] = value


@dataclass
class Result:
    post: np.ndarray
    fwd: np.ndarray
    bwd: np.ndarray
    tot_ll: object
    # Context strings of the ignored errors the helpers reported, in order.
    reports: list = field(default_factory=list)


def times(a, b):
    """a * b, except that a product with an exact-zero factor (and no NaN) is a zero."""
    r = a * b
    if r == r:
        return r
    if (a == 0.0 and b == b) or (b == 0.0 and a == a):
        return math.copysign(0.0, a) * math.copysign(1.0, b)
    return r


def ieee_times(a, b):
    return a * b


def _sizes(e_mat):
    return (0, 0) if e_mat is None else e_mat.shape


def start_state0(k, in_val):
    return 1.0 - float(k - 1) * in_val


def symmetric_log_mass(terms):
    """Pooled log-mass of the symmetric states; -inf when there are none."""
    return logsumexp(terms) if terms else -INF


# --------------------------------------------------------------------------
# Pooled log-space steps over column accessors: `prev` and `nxt` are
# functions get(s) and set(s, x).


def log_stay(t_mat, i):
    same = t_mat[i, 1, 1]
    other = t_mat[i, 1, 2]
    return c_log(same - other)


def forward_step(t_mat, t0, e_mat0, k, i, get, put):
    stay = log_stay(t_mat, i)
    trans_ll = [get(j) for j in range(1, k)]
    f_l = symmetric_log_mass(trans_ll)
    two_v = [get(0) + t0[i, 0, 0], t0[i, 1, 0] + f_l]
    put(0, logsumexp(two_v) + e_mat0[0, i])
    shared0 = get(0) + t0[i, 0, 1]
    shared1 = f_l + t0[i, 1, 2]
    for j in range(1, k):
        three_v = [shared0, shared1, stay + get(j)]
        put(j, logsumexp(three_v) + e_mat0[j, i])


def backward_step(t_mat, t0, e_mat0, k, i, get, put):
    stay = log_stay(t_mat, i)
    trans_ll = [get(j) + e_mat0[j, i] for j in range(1, k)]
    f_l = symmetric_log_mass(trans_ll)
    two_v = [(get(0) + t0[i, 0, 0]) + e_mat0[0, i], t0[i, 0, 1] + f_l]
    put(0, logsumexp(two_v))
    shared0 = (e_mat0[0, i] + get(0)) + t0[i, 1, 0]
    shared1 = f_l + t0[i, 1, 2]
    for j in range(1, k):
        three_v = [shared0, shared1, (e_mat0[j, i] + get(j)) + stay]
        put(j, logsumexp(three_v))


def _scratch(k):
    """The module's scratch allocations, for their failures (k = 0)."""
    return [np.empty(k - 1, dtype=np.float64), np.empty(k, dtype=np.float64)]


# --------------------------------------------------------------------------


def fwd_bkwd_fast(e_mat, t_mat, in_val=0.0001):
    """Result(post, fwd1, bwd1, tot_ll) of fwd_bkwd_fast."""
    in_val = float(in_val)
    k, l = _sizes(e_mat)
    _scratch(k)
    t0 = Checked(np.log(t_mat), 3)
    e_mat0 = Checked(np.log(e_mat), 2)
    t = Checked(t_mat, 3)

    pi0 = start_state0(k, in_val)
    fwd0 = np.zeros((k, l), dtype="float")
    fwd0[:, 0] = np.log(in_val)
    fwd0[0, 0] = np.log(pi0)
    bwd0 = np.zeros((k, l), dtype="float")
    bwd0[:, -1] = np.log(in_val)
    bwd0[0, -1] = np.log(pi0)
    fwd = Checked(fwd0, 2)
    bwd = Checked(bwd0, 2)

    for i in range(1, l):
        forward_step(
            t, t0, e_mat0, k, i,
            lambda s: fwd[s, i - 1],
            lambda s, x: fwd.__setitem__((s, i), x),
        )
    for i in range(l - 1, 0, -1):
        backward_step(
            t, t0, e_mat0, k, i,
            lambda s: bwd[s, i],
            lambda s, x: bwd.__setitem__((s, i - 1), x),
        )

    tot_ll = logsumexp([fwd[s, l - 1] + bwd[s, l - 1] for s in range(k)])
    fwd1 = np.asarray(fwd0, dtype=np.float64)
    bwd1 = np.asarray(bwd0, dtype=np.float64)
    post = np.exp((fwd1 + bwd1) - tot_ll)
    return Result(post, fwd1, bwd1, tot_ll)


def fwd_bkwd_lowmem(e_mat, t_mat, in_val=0.0001):
    """Result(post[None, :], fwd0, bwd0, tot_ll) of fwd_bkwd_lowmem."""
    in_val = float(in_val)
    k, l = _sizes(e_mat)
    post = Checked(np.empty(l, dtype=np.float64), 1)
    _scratch(k)
    t0 = Checked(np.log(t_mat), 3)
    e_mat0 = Checked(np.log(e_mat), 2)
    t = Checked(t_mat, 3)

    pi0 = start_state0(k, in_val)
    columns = []
    for _ in range(2):
        v = np.zeros(k, dtype=np.float64)
        v[:] = np.log(in_val)
        v[0] = np.log(pi0)
        columns.append(v)
    fwd0, bwd0 = columns
    fwd = Checked(fwd0, 1)
    bwd = Checked(bwd0, 1)
    tmp = Checked(np.zeros(k, dtype=np.float64), 1)

    post[0] = fwd[0]
    for i in range(1, l):
        forward_step(t, t0, e_mat0, k, i, lambda s: fwd[s], tmp.__setitem__)
        for j in range(k):
            fwd[j] = tmp[j]
        post[i] = fwd[0]

    tot_ll = logsumexp([fwd[j] + bwd[j] for j in range(k)])
    post[l - 1] = (post[l - 1] + bwd[0]) - tot_ll
    for i in range(l - 1, 0, -1):
        backward_step(t, t0, e_mat0, k, i, lambda s: bwd[s], tmp.__setitem__)
        for j in range(k):
            bwd[j] = tmp[j]
        post[i - 1] = (post[i - 1] + bwd[0]) - tot_ll

    result = np.exp(post.array)
    return Result(result[None, :], fwd0, bwd0, tot_ll)


def fwd_bkwd_scaled(e_mat, t_mat, in_val=0.0001, products="zero_factor"):
    """Result(post, fwd1, bwd1, tot_ll) of fwd_bkwd_scaled, with `c` attached.

    Raises ZeroDivisionError("float division") for a zero scaling factor.
    """
    mul = {"zero_factor": times, "ieee": ieee_times}[products]
    in_val = float(in_val)
    k, l = _sizes(e_mat)
    c_arr = np.empty(l, dtype=np.float64)
    c = Checked(c_arr, 1)
    temp = [0.0] * k
    np.empty(k - 1, dtype=np.float64)
    t = Checked(t_mat, 3)
    e = Checked(e_mat, 2)
    reports = []

    fwd1 = np.zeros((k, l), dtype="float")
    fwd1[:, 0] = in_val
    fwd1[0, 0] = start_state0(k, in_val)
    fwd = Checked(fwd1, 2)
    c[0] = 1.0
    bwd1 = np.zeros((k, l), dtype="float")
    bwd1[:, -1] = 1
    bwd = Checked(bwd1, 2)

    def scale_into(i, put):
        for s in range(k):
            if c[i] == 0.0:
                raise ZeroDivisionError("float division")
            put(s, temp[s] / c[i])

    for i in range(1, l):
        stay = t[i, 1, 1] - t[i, 1, 2]
        f_l = 1.0 - fwd[0, i - 1]
        x1 = mul(f_l, t[i, 1, 0])
        temp[0] = mul(mul(fwd[0, i - 1], t[i, 0, 0]) + x1, e[0, i])
        x1 = mul(fwd[0, i - 1], t[i, 0, 1])
        x2 = mul(f_l, t[i, 1, 2])
        for j in range(1, k):
            x3 = mul(fwd[j, i - 1], stay)
            temp[j] = mul((x1 + x2) + x3, e[j, i])
        total = temp[0]
        for s in range(1, k):
            total = total + temp[s]
        c[i] = total
        scale_into(i, lambda s, x: fwd.__setitem__((s, i), x))

    for i in range(l - 1, 0, -1):
        stay = t[i, 1, 1] - t[i, 1, 2]
        temp1 = [mul(bwd[j, i], e[j, i]) for j in range(1, k)]
        if temp1:
            f_l = temp1[0]
            for x in temp1[1:]:
                f_l = f_l + x
        else:
            reports.append("vaskel.cfunc.sum_array")
            f_l = 0.0
        x1 = mul(mul(bwd[0, i], t[i, 0, 0]), e[0, i])
        x2 = mul(f_l, t[i, 0, 1])
        temp[0] = x1 + x2
        x1 = mul(mul(e[0, i], bwd[0, i]), t[i, 1, 0])
        x2 = mul(f_l, t[i, 1, 2])
        for j in range(1, k):
            x3 = mul(mul(e[j, i], bwd[j, i]), stay)
            temp[j] = (x1 + x2) + x3
        scale_into(i, lambda s, x: bwd.__setitem__((s, i - 1), x))

    with np.errstate(invalid="ignore"):
        post = fwd1 * bwd1
    if products == "zero_factor":
        zero_factor = np.isnan(post) & ~np.isnan(fwd1) & ~np.isnan(bwd1) & ((fwd1 == 0) | (bwd1 == 0))
        post[zero_factor] = (np.copysign(0.0, fwd1) * np.copysign(1.0, bwd1))[zero_factor]
    tot_ll = np.sum(np.log(c_arr))
    result = Result(post, fwd1, bwd1, tot_ll, reports)
    result.c = c_arr
    return result


# --------------------------------------------------------------------------
# The same models without pooling, for agreement up to rounding.


def full_matrix(t_i, k):
    """The k x k matrix A(i) that the pooled 3 x 3 matrix t_i stands for."""
    a = np.empty((k, k))
    a[0, 0] = t_i[0, 0]
    a[0, 1:] = t_i[0, 1]
    a[1:, 0] = t_i[1, 0]
    a[1:, 1:] = t_i[1, 2]
    for m in range(1, k):
        a[m, m] = t_i[1, 1]
    return a


def start_distribution(k, in_val):
    pi = np.full(k, float(in_val))
    pi[0] = start_state0(k, in_val)
    return pi


def plain_forward_backward(e_mat, t_mat, start, end):
    """Normal-space forward-backward over the full matrices A(i).

    No emission at locus 0; `end` weights the last locus. Returns
    (post, alpha, beta, total) with alpha and beta unscaled.
    """
    k, l = e_mat.shape
    alpha = np.empty((k, l))
    beta = np.empty((k, l))
    alpha[:, 0] = start
    for i in range(1, l):
        alpha[:, i] = (alpha[:, i - 1] @ full_matrix(t_mat[i], k)) * e_mat[:, i]
    beta[:, l - 1] = end
    for i in range(l - 1, 0, -1):
        beta[:, i - 1] = full_matrix(t_mat[i], k) @ (e_mat[:, i] * beta[:, i])
    total = float(np.sum(alpha[:, l - 1] * beta[:, l - 1]))
    return alpha * beta / total, alpha, beta, total
