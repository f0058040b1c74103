"""Exact counts of the exp and log calls of the pooled log-space recursions,
read off their forward and backward matrices.

Each step of fwd_bkwd_fast (and fwd_bkwd_lowmem, which performs the same
steps) reads one column and the model's values at its locus, so the calls a
step needs follow from that column alone: given fwd and bwd, the counts of
all steps are taken side by side, a block of loci at a time, in NumPy. The
rules are bounds.simulate_pooled's (a difference exactly 0 to its maximum
needs no exp; in the pooled three-term sums the two shared entries cost their
exps once per locus for the states whose maximum is one of them), with one
more skip that matters only for models with impossible states (log-values
-inf, as state 0 of a plain copying model): exp of a difference that is -inf
is exactly 0, and log-sums whose terms are all -inf need no exp. The pooled
mass f_l of each step, on which the comparisons of the three-term sums turn,
is computed as the module computes it (maximum, in-order sum of the system
library's exp of the differences, its log plus the maximum), so every tie is
seen as it really occurs.

`count_pooled` is checked against bounds.simulate_pooled's counts (its own
forward and backward matrices) by `self_check`.
"""
from __future__ import annotations

import numpy as np

import bounds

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


def self_check() -> None:
    """count_pooled on the exact simulation's matrices gives its counts."""
    import workloads as wl

    w = wl.pooled("count-check", 40, 600)
    sim = bounds.simulate_pooled(w.e_mat, w.t_mat, w.in_val)
    got = count_pooled(w.e_mat, w.t_mat, sim["fwd"], sim["bwd"])
    for key in ("exp_calls", "log_calls"):
        if got[key] != sim[key]:
            raise RuntimeError(f"call counts from the matrices: {key} {got[key]} against the "
                               f"simulation's {sim[key]}")
