"""Exact counts of the exp and log calls of the log-space recursions, read off
their forward and backward matrices.

Each step of fwd_bkwd_fast (and fwd_bkwd_lowmem, which performs the same
steps) and of fwd_bkwd reads one column and the model's values at its locus,
so the calls a step needs follow from that column alone: given fwd and bwd,
the counts of all steps are taken side by side, a block of loci at a time, in
NumPy. A call is counted where the arithmetic needs one: exp of a difference
that is exactly 0 (the maximum's own term and every exact tie with it) or -inf
(impossible states, as state 0 of a plain copying model) is exact without a
call, log-sums whose terms are all -inf need no exp, and in the pooled
three-term sums the two entries shared by all copy states cost their exps
once per locus for the states whose maximum is one of them. The pooled mass
f_l of each step, on which the comparisons of the three-term sums turn, is
computed as the module computes it (maximum, in-order sum of the system
library's exp of the differences, its log plus the maximum), so every tie is
seen as it really occurs.

The matrices are the module's own, so the counts are those of the arithmetic
only where the module computes it exactly: `check_against_references` runs the
module against the test suite's element-by-element references
(tests/reference_pooled.py, tests/reference_full.py) on small workloads of the
bench's generators, bit for bit.
"""
from __future__ import annotations

import contextlib
import io
import sys
from pathlib import Path
from typing import Dict

import numpy as np

import bounds
import workloads as wl

TESTS = Path(__file__).resolve().parent.parent / "tests"

BLOCK = 256  # loci counted together


def _needs_exp(diff: np.ndarray) -> np.ndarray:
    """Where exp(diff) is a call: the difference is neither 0 nor -inf."""
    return (diff != 0.0) & (diff != -np.inf)


def _log_sum(v: np.ndarray):
    """The module's log-sum of each column of v (terms along axis 0) and the
    exps it needs. A column whose maximum is infinite is summed without the
    shift (all -inf gives -inf)."""
    m = v.max(axis=0)
    finite = np.isfinite(m)
    val = m.copy()
    exps = 0
    if finite.any():
        d = v[:, finite] - m[finite]
        exps += int(np.count_nonzero(_needs_exp(d)))
        s = np.add.accumulate(bounds.vexp(d), axis=0)[-1]  # in index order
        val[finite] = bounds.vlog(s) + m[finite]
    if not finite.all():
        rest = v[:, ~finite]
        exps += int(np.count_nonzero(np.isfinite(rest)))
        with np.errstate(invalid="ignore"):
            val[~finite] = bounds.vlog(np.add.accumulate(bounds.vexp(rest), axis=0)[-1])
    return val, exps


def _two(x0: np.ndarray, x1: np.ndarray) -> int:
    m = np.where(x1 > x0, x1, x0)
    with np.errstate(invalid="ignore"):
        return int(np.count_nonzero(_needs_exp(x0 - m)) + np.count_nonzero(_needs_exp(x1 - m)))


def _three(a: np.ndarray, b: np.ndarray, c: np.ndarray) -> int:
    """Exps of the three-term sums (a, b, c[j]) of every copy state j (c has
    the states along axis 0, a and b one value per locus)."""
    m = np.where(b > a, b, a)
    own = c > m
    with np.errstate(invalid="ignore"):
        exps = np.count_nonzero(own & _needs_exp(a - c)) + np.count_nonzero(own & _needs_exp(b - c))
        exps += np.count_nonzero(~own & _needs_exp(c - m))
        shared = (~own).any(axis=0)
        exps += np.count_nonzero(shared & _needs_exp(a - m)) + np.count_nonzero(shared & _needs_exp(b - m))
    return int(exps)


def count_pooled(e_mat: np.ndarray, t_mat: np.ndarray, fwd: np.ndarray, bwd: np.ndarray) -> dict:
    """exp and log calls of the forward and backward passes and tot_ll, from
    the k x l matrices fwd and bwd the passes fill (log space)."""
    k, l = e_mat.shape  # noqa: E741
    with np.errstate(divide="ignore"):
        t0 = np.log(t_mat)
        stay_all = bounds.vlog(t_mat[:, 1, 1] - t_mat[:, 1, 2])
    n_exp = n_log = 0
    for lo in range(1, l, BLOCK):
        hi = min(l, lo + BLOCK)
        n = hi - lo
        st = slice(lo, hi)
        stay = stay_all[st]
        with np.errstate(divide="ignore"):
            le = np.log(e_mat[:, st])
        # forward steps i = lo .. hi-1, each from column i-1
        prev = fwd[:, lo - 1:hi - 1]
        p0, sym = prev[0], prev[1:]
        f_l, ne = _log_sum(sym)
        n_exp += ne + _two(p0 + t0[st, 0, 0], t0[st, 1, 0] + f_l)
        n_exp += _three(p0 + t0[st, 0, 1], f_l + t0[st, 1, 2], stay + sym)
        # backward steps i = hi-1 .. lo, each from column i
        cur = bwd[:, st]
        q0, e0 = cur[0], le[0]
        f_l, ne = _log_sum(cur[1:] + le[1:])
        n_exp += ne + _two((q0 + t0[st, 0, 0]) + e0, t0[st, 0, 1] + f_l)
        n_exp += _three((e0 + q0) + t0[st, 1, 0], f_l + t0[st, 1, 2], (le[1:] + cur[1:]) + stay)
        n_log += 2 * n * (1 + 1 + 1 + (k - 1))  # stay, f_l, the two-term sum, the k-1 three-term sums
    _, ne = _log_sum((fwd[:, l - 1] + bwd[:, l - 1])[:, None])
    return {"exp_calls": n_exp + ne, "log_calls": n_log + 1,
            "exp_calls_plain": 2 * (l - 1) * (4 * k - 2) + k}


def count_full(e_mat: np.ndarray, t_mat: np.ndarray, fwd: np.ndarray, bwd: np.ndarray) -> dict:
    """exp and log calls of fwd_bkwd's passes and tot_ll, from the k x l
    matrices fwd and bwd the passes fill (log space; t_mat is A - I)."""
    k, l = e_mat.shape  # noqa: E741
    with np.errstate(divide="ignore"):
        lt = np.log(np.eye(k) + t_mat)  # [source, target]
        le = np.log(e_mat)
    block = max(1, (1 << 22) // (k * k))
    n_exp = 0
    for lo in range(1, l, block):
        hi = min(l, lo + block)
        n = hi - lo
        # forward step i: target t sums fwd[s, i-1] + lt[s, t] over the sources s
        terms = fwd[:, lo - 1:hi - 1, None] + lt[:, None, :]
        n_exp += _log_sum(terms.reshape(k, n * k))[1]
        # backward step i: source j sums (lt[j, t] + le[t, i]) + bwd[t, i] over t
        terms = (lt.T[:, None, :] + le[:, lo:hi, None]) + bwd[:, lo:hi, None]
        n_exp += _log_sum(terms.reshape(k, n * k))[1]
    _, ne = _log_sum((fwd[:, l - 1] + bwd[:, l - 1])[:, None])
    return {"exp_calls": n_exp + ne, "log_calls": 2 * (l - 1) * k + 1,
            "exp_calls_plain": 2 * (l - 1) * k * k + k}


def check_against_references(cf) -> Dict[str, Dict[str, bool]]:
    """For fwd_bkwd_fast, fwd_bkwd_lowmem and fwd_bkwd: which of the module's
    results equal the test references' bit for bit, on small workloads of the
    bench's generators (a second or so: the references are plain Python)."""
    if str(TESTS) not in sys.path:
        sys.path.insert(0, str(TESTS))
    import reference_full
    import reference_pooled

    def same(a, b) -> bool:
        return bool(np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True))

    out: Dict[str, Dict[str, bool]] = {}
    quiet = contextlib.redirect_stdout(io.StringIO())
    w = wl.pooled("reference-check", 12, 80)
    for name in ("fwd_bkwd_fast", "fwd_bkwd_lowmem"):
        if hasattr(cf, name):
            ref = getattr(reference_pooled, name)(w.e_mat, w.t_mat, w.in_val)
            with np.errstate(divide="ignore"), quiet:
                post, fwd, bwd, tot_ll = getattr(cf, name)(w.e_mat, w.t_mat, w.in_val, True, False)
            out[name] = {"post": same(post, ref.post), "fwd": same(fwd, ref.fwd),
                         "bwd": same(bwd, ref.bwd), "tot_ll": same(tot_ll, ref.tot_ll)}
    if hasattr(cf, "fwd_bkwd"):
        f = wl.full("reference-check", 8, 60)
        fwd_ref, bwd_ref = f.fwd_bwd()
        post_ref, tot_ref = reference_full.fwd_bkwd(f.e_mat, f.t_mat, fwd_ref, bwd_ref)
        fwd, bwd = f.fwd_bwd()
        with quiet:
            post, fwd1, bwd1, tot_ll = cf.fwd_bkwd(f.e_mat, f.t_mat, fwd, bwd, f.t, True, False)
        out["fwd_bkwd"] = {"post": same(post, post_ref), "fwd": same(fwd1, fwd_ref),
                           "bwd": same(bwd1, bwd_ref), "tot_ll": same(tot_ll, tot_ref)}
    return out


def module_counts(kind: str, w, cf) -> dict:
    """The counts of one workload (kind "pooled": a wl.Pooled, "full": a wl.Full)
    from the module's matrices."""
    quiet = contextlib.redirect_stdout(io.StringIO())
    if kind == "pooled":
        with np.errstate(divide="ignore"), quiet:
            _, fwd, bwd, _ = cf.fwd_bkwd_fast(w.e_mat, w.t_mat, w.in_val, True, False)
        return count_pooled(w.e_mat, w.t_mat, fwd, bwd)
    fwd, bwd = w.fwd_bwd()
    with quiet:
        _, fwd1, bwd1, _ = cf.fwd_bkwd(w.e_mat, w.t_mat, fwd, bwd, w.t, True, False)
    return count_full(w.e_mat, w.t_mat, fwd1, bwd1)
