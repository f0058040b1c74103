"""The NumPy calls each function of vaskel.cfunc makes, as plain Python.

Each function here makes the allocations, start-value assignments, whole-array
transforms and result expression of one module function, on the same inputs
and in the same order, and nothing else: no recursion.  overhead.py times them
on the smallest inputs (the price of the module boundary is the module's time
over theirs); run.py times them on the workloads, with touch=True: every page
of each k x l array that the recursions fill is then written once before the
transforms, as the recursions' first writes would fault it in.  That is the
work a call must do besides its recursions, and the bounds leave it out.
"""
from __future__ import annotations

import numpy as np

PAGE = 4096


def touch_pages(a: np.ndarray) -> None:
    """One write per page of a C-contiguous array."""
    flat = a.reshape(-1)
    flat[::max(1, PAGE // a.itemsize)] = 0


def numpy_fwd_bkwd(e_mat, t_mat, fwd, bwd, t, full=False, output=True):
    n_states, n_loci = e_mat.shape
    trans_ll = np.empty(n_states, dtype=np.float64)
    t_mat0 = np.log(np.eye(n_states) + t_mat)
    e_mat0 = np.log(e_mat)
    tot_ll = 0.0
    fwd1 = np.asarray(fwd)
    bwd1 = np.asarray(bwd)
    post = (fwd1 + bwd1) - tot_ll
    post = np.exp(post)
    del trans_ll, t_mat0, e_mat0
    if full == False:  # noqa: E712
        return post
    return None


def _log_start(k, in_val):
    return np.log(in_val), np.log(1.0 - float(k - 1) * in_val)


def numpy_fwd_bkwd_fast(e_mat, t_mat, in_val=0.0001, full=False, output=True, touch=False):
    k, l = e_mat.shape  # noqa: E741
    scratch = [np.empty(n, dtype=np.float64) for n in (k - 1, k, 3, 2)]
    t0 = np.log(t_mat)
    e_mat0 = np.log(e_mat)
    log_in, log_pi0 = _log_start(k, in_val)
    fwd0 = np.zeros((k, l), dtype="float")
    fwd0[:, 0] = log_in
    fwd0[0, 0] = log_pi0
    bwd0 = np.zeros((k, l), dtype="float")
    bwd0[:, -1] = log_in
    bwd0[0, -1] = log_pi0
    if touch:
        touch_pages(fwd0)
        touch_pages(bwd0)
    tot_ll = 0.0
    fwd1 = np.asarray(fwd0, dtype=np.float64)
    bwd1 = np.asarray(bwd0, dtype=np.float64)
    post = np.add(fwd1, bwd1)
    np.subtract(post, tot_ll, out=post)
    post = np.exp(post, out=post)
    del scratch, t0, e_mat0
    if full == False:  # noqa: E712
        return post
    return None


def numpy_fwd_bkwd_lowmem(e_mat, t_mat, in_val=0.0001, full=False, output=True, touch=False):
    k, l = e_mat.shape  # noqa: E741
    post = np.empty(l, dtype=np.float64)
    scratch = [np.empty(n, dtype=np.float64) for n in (k - 1, k, 3, 2)]
    t0 = np.log(t_mat)
    e_mat0 = np.log(e_mat)
    log_in, log_pi0 = _log_start(k, in_val)
    columns = []
    for _ in range(2):
        v = np.zeros(k, dtype=np.float64)
        v[:] = log_in
        v[0] = log_pi0
        columns.append(v)
    tmp0 = np.zeros(k, dtype=np.float64)
    if touch:
        post[:] = 0.0  # the recursions write every entry
    post = np.exp(post)
    del scratch, columns, tmp0, t0, e_mat0
    if full == False:  # noqa: E712
        return post[None, :]
    return None


def numpy_fwd_bkwd_scaled(e_mat, t_mat, in_val=0.0001, full=False, output=True, touch=False):
    k, l = e_mat.shape  # noqa: E741
    c = np.empty(l, dtype=np.float64)
    temp = np.empty(k, dtype=np.float64)
    temp1 = np.empty(k - 1, dtype=np.float64)
    fwd1 = np.zeros((k, l), dtype="float")
    fwd1[:, 0] = in_val
    fwd1[0, 0] = 1.0 - (k - 1) * in_val
    bwd1 = np.zeros((k, l), dtype="float")
    bwd1[:, -1] = 1
    if touch:
        touch_pages(fwd1)
        touch_pages(bwd1)
    post = fwd1 * bwd1
    del c, temp, temp1
    if full == False:  # noqa: E712
        return post
    return None


def numpy_viterbi_path(e_mat0, t_mat0, end_p0, with_print=False, touch=False):
    k, l = e_mat0.shape  # noqa: E741
    index = np.int16 if k <= 32768 else np.int32
    mp = np.empty((k, l), dtype=np.float64)
    pt = np.empty((k, l), dtype=index)
    three_v = np.empty(3, dtype=np.float64)
    three_vi = np.empty(3, dtype=int)
    two_v = np.empty(2, dtype=np.float64)
    two_vi = np.empty(2, dtype=int)
    if touch:
        touch_pages(mp)
        touch_pages(pt)
    path = -np.ones(l, dtype=index)
    x = np.argmax(mp[:, l - 1])
    if with_print:
        print("Log likelihood Path: " + format(-1.25, ".3f"))
    ok = np.min(path) >= 0
    del pt, three_v, three_vi, two_v, two_vi, x, ok
    return np.asarray(path)
