"""hmmlearn as a peer, where it computes the same thing.

hmmlearn works with one homogeneous k x k transition matrix, a start
distribution and per-sample emission log-probabilities ("framelogprob",
samples x states).  Its forward pass includes the emission of sample 0,
its backward pass ends in zeros (log 1), and it takes the logarithms of
startprob and transmat itself.  The wrappers below map each module function
onto that convention through the public model API (a BaseHMM whose emissions
are given per locus):

* fwd_bkwd (one full matrix A = I + t_mat): the caller's fwd[:, 0] = log
  start + log e_mat[:, 0] and bwd[:, -1] = 0 are exactly hmmlearn's start,
  so framelogprob = log e_mat.T.
* the pooled posteriors, only for a constant tensor (every t_mat[i] equal),
  with A the expanded k x k matrix: no emission at locus 0 means
  framelogprob[0] = 0; fwd_bkwd_scaled ends in ones, like hmmlearn;
  fwd_bkwd_fast and fwd_bkwd_lowmem end in the start distribution pi, which
  is folded into the last locus (framelogprob[l-1] += log pi).
* viterbi_path, for a constant tensor with t[1,1] >= t[1,2]: the pooled
  candidates then give the same scores as a full Viterbi over the expanded
  matrix; start values exp(end_p0), no emission at locus 0.  hmmlearn breaks
  exact ties by its own order, so the paths may differ where several paths
  have the same score; the scores must agree.
"""
from __future__ import annotations

import numpy as np
from hmmlearn.base import BaseHMM

import workloads


class GivenEmissionsHMM(BaseHMM):
    """An HMM whose emission (log-)probabilities are given per sample: the
    observation of sample i is simply its index, X = arange(l)[:, None]."""

    def __init__(self, startprob, transmat, frame_logprob, frame_prob=None,
                 implementation="log"):
        super().__init__(n_components=len(startprob), implementation=implementation)
        self.startprob_ = np.asarray(startprob, dtype=float)
        self.transmat_ = np.asarray(transmat, dtype=float)
        self._flp = frame_logprob
        self._fp = frame_prob

    def _compute_log_likelihood(self, X):
        return self._flp if len(X) == len(self._flp) else self._flp[X[:, 0]]

    def _compute_likelihood(self, X):
        fp = self._fp if self._fp is not None else np.exp(self._flp)
        return fp if len(X) == len(fp) else fp[X[:, 0]]


def _x(l):  # noqa: E741
    return np.arange(l)[:, None]


def _frames_loci_major(e_mat, log=True):
    out = np.empty(e_mat.shape[::-1])
    if log:
        with np.errstate(divide="ignore"):
            np.log(e_mat.T, out=out)
    else:
        out[:] = e_mat.T
    return out


# --------------------------------------------------------------------------
# fwd_bkwd


def fwd_bkwd(e_mat, t_mat, start, implementation="log"):
    """hmmlearn's posterior and log-likelihood for the full-matrix workload.
    Returns (posterior k x l, total log-likelihood)."""
    k, l = e_mat.shape  # noqa: E741
    a = np.eye(k) + t_mat
    flp = _frames_loci_major(e_mat, log=True)
    fp = _frames_loci_major(e_mat, log=False) if implementation == "scaling" else None
    model = GivenEmissionsHMM(start, a, flp, fp, implementation=implementation)
    ll, post = model.score_samples(_x(l))
    return post.T, ll


# --------------------------------------------------------------------------
# pooled model with a constant tensor


def _constant_matrix(w: workloads.Pooled):
    if not np.all(w.t_mat[1:] == w.t_mat[1]):
        raise ValueError("hmmlearn needs one homogeneous matrix: the tensor is not constant")
    return workloads.expand(w.t_mat[1], w.k)


def pooled_posterior(w: workloads.Pooled, end_weighted: bool, implementation="log"):
    """Posterior (k x l) and log-likelihood of the pooled model with a constant
    tensor: start pi, no emission at locus 0, the end weighted by pi when
    end_weighted (fwd_bkwd_fast, fwd_bkwd_lowmem) and by ones otherwise
    (fwd_bkwd_scaled)."""
    a = _constant_matrix(w)
    pi = w.start()
    flp = _frames_loci_major(w.e_mat, log=True)
    flp[0] = 0.0
    if end_weighted:
        flp[-1] += np.log(pi)
    fp = np.exp(flp) if implementation == "scaling" else None
    model = GivenEmissionsHMM(pi, a, flp, fp, implementation=implementation)
    ll, post = model.score_samples(_x(w.l))
    return post.T, ll


def viterbi(w: workloads.Pooled):
    """(path, log score) of hmmlearn's Viterbi over the expanded matrix."""
    a = _constant_matrix(w)
    e0, _, end_p0 = w.viterbi_inputs()
    flp = np.ascontiguousarray(e0.T)
    flp[0] = 0.0
    model = GivenEmissionsHMM(np.exp(end_p0), a, flp)
    score, path = model.decode(_x(w.l), algorithm="viterbi")
    return path, score
