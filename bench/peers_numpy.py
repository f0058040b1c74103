"""What a competent NumPy user would write instead of vaskel.cfunc.

The same recursions, the loop over loci in Python and vector operations across
the states.  Internally everything is laid out loci-major (l x k) so that one
locus is one contiguous row; results are returned in the module's [state,
locus] orientation (as transposed views where that costs nothing).  Per-locus
scalars (stay terms, log transitions) are hoisted out of the loop into Python
lists, the scalar two-term log-sums use math.

Every function returns the same tuple as the module's full=True form:
(posterior, forward, backward, total log-likelihood); viterbi returns the path.
"""
from __future__ import annotations

import math

import numpy as np


def _lse(v: np.ndarray) -> float:
    m = v.max()
    return float(m + np.log(np.exp(v - m).sum()))


def _lae(a: float, b: float) -> float:
    """log(exp(a) + exp(b)) for finite scalars."""
    if a < b:
        a, b = b, a
    return a + math.log1p(math.exp(b - a))


def _log_loci_major(x: np.ndarray) -> np.ndarray:
    """np.log(x).T as a C-contiguous l x k array, without an extra copy."""
    out = np.empty(x.shape[::-1])
    np.log(x.T, out=out)
    return out


# --------------------------------------------------------------------------
# fwd_bkwd: one full k x k matrix


def fwd_bkwd(e_mat, t_mat, fwd, bwd):
    """Log-space forward-backward with one homogeneous matrix I + t_mat.

    fwd[:, 0] and bwd[:, -1] are the caller's; the rest is completed in place,
    as the module does.  Each step is a (k x k) broadcast, a column maximum and
    a log-sum-exp along one axis."""
    k, l = e_mat.shape  # noqa: E741
    lt = np.log(np.eye(k) + t_mat)
    le = _log_loci_major(e_mat)
    f = np.empty((l, k))
    b = np.empty((l, k))
    f[0] = fwd[:k, 0]
    b[l - 1] = bwd[:k, l - 1]
    for i in range(1, l):
        m = f[i - 1][:, None] + lt  # source x target
        mx = m.max(axis=0)
        f[i] = np.log(np.exp(m - mx).sum(axis=0)) + mx + le[i]
    for i in range(l - 1, 0, -1):
        m = lt + (le[i] + b[i])  # source x target
        mx = m.max(axis=1)
        b[i - 1] = np.log(np.exp(m - mx[:, None]).sum(axis=1)) + mx
    tot_ll = _lse(f[l - 1] + b[l - 1])
    fwd[:k, :l] = f.T
    bwd[:k, :l] = b.T
    post = np.exp((fwd + bwd) - tot_ll)
    return post, fwd, bwd, tot_ll


def fwd_bkwd_matvec(e_mat, t_mat, fwd, bwd):
    """The normal-space alternative: a scaled forward-backward with A @ v.

    Starts from the caller's log columns (shifted by their maxima), rescales
    every forward column to sum 1 and the backward columns by the same factors,
    and returns log values in the module's form."""
    k, l = e_mat.shape  # noqa: E741
    a = np.eye(k) + t_mat
    at = np.ascontiguousarray(a.T)
    e = np.ascontiguousarray(e_mat.T)
    alpha = np.empty((l, k))
    beta = np.empty((l, k))
    logc = np.empty(l)
    f0 = fwd[:k, 0]
    m0 = f0.max()
    v = np.exp(f0 - m0)
    s = v.sum()
    alpha[0] = v / s
    logc[0] = m0 + math.log(s)
    scale = np.empty(l)
    scale[0] = s
    for i in range(1, l):
        v = (at @ alpha[i - 1]) * e[i]
        s = v.sum()
        scale[i] = s
        alpha[i] = v / s
    logc[1:] = np.log(scale[1:])
    bl = bwd[:k, l - 1]
    mb = bl.max()
    beta[l - 1] = np.exp(bl - mb)
    for i in range(l - 1, 0, -1):
        beta[i - 1] = (a @ (e[i] * beta[i])) / scale[i]
    norm = float(alpha[l - 1] @ beta[l - 1])
    cum = np.cumsum(logc)
    tot_ll = float(cum[-1] + mb + math.log(norm))
    post = (alpha * beta / norm).T
    with np.errstate(divide="ignore"):
        fwd[:k, :l] = (np.log(alpha) + cum[:, None]).T
        bwd[:k, :l] = (np.log(beta) + (cum[-1] - cum)[:, None] + mb).T
    return post, fwd, bwd, tot_ll


# --------------------------------------------------------------------------
# the pooled model


def _start_log(k, in_val):
    lp = np.full(k, np.log(in_val))
    lp[0] = np.log(1.0 - float(k - 1) * in_val)
    return lp


def _pooled_scalars(t_mat, l):  # noqa: E741
    t0 = np.log(t_mat[:l])
    stay = np.log(t_mat[:l, 1, 1] - t_mat[:l, 1, 2])
    return (t0[:, 0, 0].tolist(), t0[:, 0, 1].tolist(), t0[:, 1, 0].tolist(),
            t0[:, 1, 2].tolist(), stay.tolist())


def _pooled_forward(le, t_mat, lp, keep):
    """Forward pass; keep=True returns all columns (l x k), keep=False only
    the state-0 values per locus and the last column."""
    l, k = le.shape  # noqa: E741
    t00, t01, t10, t12, stay = _pooled_scalars(t_mat, l)
    if keep:
        f = np.empty((l, k))
        f[0] = lp
    else:
        f0 = np.empty(l)
        f0[0] = lp[0]
    prev = lp.copy()
    cur = np.empty(k)
    for i in range(1, l):
        if keep:
            prev = f[i - 1]
            cur = f[i]
        sym = prev[1:]
        p0 = float(prev[0])
        f_l = _lse(sym)
        cur[0] = _lae(p0 + t00[i], t10[i] + f_l) + le[i, 0]
        base = _lae(p0 + t01[i], f_l + t12[i])
        np.logaddexp(base, sym + stay[i], out=cur[1:])
        cur[1:] += le[i, 1:]
        if not keep:
            f0[i] = cur[0]
            prev, cur = cur, prev
    return f if keep else (f0, prev)


def _pooled_backward_step(b_i, le_i, t00, t01, t10, t12, stay, out):
    eb = b_i + le_i
    sym = eb[1:]
    q0 = float(eb[0])
    f_l = _lse(sym)
    out[0] = _lae(q0 + t00, t01 + f_l)
    base = _lae(q0 + t10, f_l + t12)
    np.logaddexp(base, sym + stay, out=out[1:])


def fwd_bkwd_fast(e_mat, t_mat, in_val=1e-4):
    """Pooled log-space forward-backward keeping the full matrices."""
    k, l = e_mat.shape  # noqa: E741
    le = _log_loci_major(e_mat)
    lp = _start_log(k, in_val)
    f = _pooled_forward(le, t_mat, lp, keep=True)
    t00, t01, t10, t12, stay = _pooled_scalars(t_mat, l)
    b = np.empty((l, k))
    b[l - 1] = lp
    for i in range(l - 1, 0, -1):
        _pooled_backward_step(b[i], le[i], t00[i], t01[i], t10[i], t12[i], stay[i], b[i - 1])
    tot_ll = _lse(f[l - 1] + b[l - 1])
    post = np.exp((f + b) - tot_ll).T
    return post, f.T, b.T, tot_ll


def fwd_bkwd_lowmem(e_mat, t_mat, in_val=1e-4):
    """Pooled log-space forward-backward holding one column at a time; returns
    the state-0 posterior (1 x l), the last forward column, the first backward
    column and the total log-likelihood."""
    k, l = e_mat.shape  # noqa: E741
    le = _log_loci_major(e_mat)
    lp = _start_log(k, in_val)
    f0, last = _pooled_forward(le, t_mat, lp, keep=False)
    t00, t01, t10, t12, stay = _pooled_scalars(t_mat, l)
    tot_ll = _lse(last + lp)
    post = np.empty(l)
    b = lp.copy()
    nb = np.empty(k)
    post[l - 1] = (f0[l - 1] + b[0]) - tot_ll
    for i in range(l - 1, 0, -1):
        _pooled_backward_step(b, le[i], t00[i], t01[i], t10[i], t12[i], stay[i], nb)
        b, nb = nb, b
        post[i - 1] = (f0[i - 1] + b[0]) - tot_ll
    return np.exp(post)[None, :], last, b, tot_ll


def fwd_bkwd_scaled(e_mat, t_mat, in_val=1e-4):
    """Pooled normal-space forward-backward, every forward column rescaled to
    sum 1 and the backward columns by the same factors."""
    k, l = e_mat.shape  # noqa: E741
    e = np.ascontiguousarray(e_mat.T)
    tt = t_mat[:l]
    t00, t01, t10, t11, t12 = (tt[:, a, b].tolist() for a, b in
                               ((0, 0), (0, 1), (1, 0), (1, 1), (1, 2)))
    stay = (tt[:, 1, 1] - tt[:, 1, 2]).tolist()
    f = np.zeros((l, k))
    f[0] = in_val
    f[0, 0] = 1.0 - float(k - 1) * in_val
    c = np.empty(l)
    c[0] = 1.0
    tmp = np.empty(k)
    for i in range(1, l):
        prev = f[i - 1]
        p0 = float(prev[0])
        f_l = 1.0 - p0
        tmp[0] = (p0 * t00[i] + f_l * t10[i]) * e[i, 0]
        np.multiply(prev[1:], stay[i], out=tmp[1:])
        tmp[1:] += p0 * t01[i] + f_l * t12[i]
        tmp[1:] *= e[i, 1:]
        s = tmp.sum()
        c[i] = s
        np.divide(tmp, s, out=f[i])
    b = np.zeros((l, k))
    b[l - 1] = 1.0
    for i in range(l - 1, 0, -1):
        eb = e[i] * b[i]
        q0 = float(eb[0])
        f_l = eb[1:].sum()
        tmp[0] = q0 * t00[i] + f_l * t01[i]
        np.multiply(eb[1:], stay[i], out=tmp[1:])
        tmp[1:] += q0 * t10[i] + f_l * t12[i]
        np.divide(tmp, c[i], out=b[i - 1])
    post = (f * b).T
    tot_ll = float(np.sum(np.log(c)))
    return post, f.T, b.T, tot_ll


def viterbi(e_mat0, t_mat0, end_p0):
    """Pooled Viterbi path with the module's candidates and tie order: for
    state 0 (from 0, from the best copy state b), for copy state j (from 0,
    from b, from j itself), the earlier candidate winning an exact tie."""
    k, l = e_mat0.shape  # noqa: E741
    le = np.ascontiguousarray(e_mat0.T)
    tt = t_mat0[:l]
    t00, t01, t10, t11, t12 = (tt[:, a, b].tolist() for a, b in
                               ((0, 0), (0, 1), (1, 0), (1, 1), (1, 2)))
    ptype = np.int16 if k <= 32768 else np.int32
    mp = np.empty((l, k))
    pt = np.empty((l, k), dtype=ptype)
    mp[0] = end_p0[:k]
    own = np.arange(1, k, dtype=ptype)
    take = np.empty(k - 1, dtype=bool)
    for i in range(1, l):
        prev = mp[i - 1]
        sym = prev[1:]
        bst = int(sym.argmax()) + 1
        v = float(prev[bst])
        p0 = float(prev[0])
        c0, c1 = p0 + t00[i], v + t10[i]
        if c1 > c0:
            mp[i, 0] = c1 + le[i, 0]
            pt[i, 0] = bst
        else:
            mp[i, 0] = c0 + le[i, 0]
            pt[i, 0] = 0
        a, bb = p0 + t01[i], v + t12[i]
        best, frm = (bb, bst) if bb > a else (a, 0)
        c = sym + t11[i]
        np.greater(c, best, out=take)
        row = mp[i, 1:]
        row[:] = best
        np.copyto(row, c, where=take)
        row += le[i, 1:]
        prow = pt[i, 1:]
        prow[:] = frm
        np.copyto(prow, own, where=take)
    path = np.empty(l, dtype=ptype)
    path[l - 1] = int(np.argmax(mp[l - 1]))
    for i in range(l - 1, 0, -1):
        path[i - 1] = pt[i, path[i]]
    return path, float(mp[l - 1, path[l - 1]])


def path_score(path, e_mat0, t_mat0, end_p0):
    """Log score of a state sequence under the pooled model (log tensor), with
    the start value at locus 0 and no emission there."""
    path = np.asarray(path, dtype=np.int64)
    l = path.shape[0]  # noqa: E741
    s_prev, s = path[:-1], path[1:]
    i = np.arange(1, l)
    tt = t_mat0[1:l]
    trans = np.where(
        s_prev == 0,
        np.where(s == 0, tt[:, 0, 0], tt[:, 0, 1]),
        np.where(s == 0, tt[:, 1, 0], np.where(s == s_prev, tt[:, 1, 1], tt[:, 1, 2])))
    return float(end_p0[path[0]] + np.sum(trans + e_mat0[s, i]))
