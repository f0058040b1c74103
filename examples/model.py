"""A synthetic copying model over genotype-like data, for the demo.

The observed sequence is one haplotype of 0/1 alleles at ``l`` loci.  The
hidden state at each locus says where that allele comes from:

* state 0, the background: the allele is drawn from the population allele
  frequency of the locus;
* state j = 1 .. k-1: the allele is copied from reference haplotype j-1 of
  a random 0/1 panel, with a small error rate.

The observed sequence is background except in a few planted stretches, in
each of which it copies one reference (with copying errors).

Transitions come from random map distances d (in Morgans) between
neighbouring loci:

* background -> any copy state, total probability J0 = 1 - exp(-RHO0 d),
  spread evenly over the k-1 copy states;
* copy -> background: Q = 1 - exp(-RHO1 d);
* copy -> a uniformly chosen copy state (itself included): (1 - Q) R with
  R = 1 - exp(-RHO2 d).

Pooled into the per-locus 3 x 3 tensor of the module's pooled functions
(class 0 = state 0, class 1 = the same copy state, class 2 = another copy
state):

    t[i,0,0] = 1 - J0        t[i,0,1] = J0 / (k-1)
    t[i,1,0] = Q             t[i,1,2] = (1-Q) R / (k-1)
    t[i,1,1] = (1-Q)(1-R) + t[i,1,2]   (so t[i,1,1] >= t[i,1,2])

Every row of the equivalent k x k matrix sums to 1.  The entry [i,0,2] and
row 2 play no part in the pooled model; they hold plausible values (the
row of a copy state seen from another copy state) so that no entry is zero.

Everything is float64, C-contiguous and built from a seed: the same
arguments give bit-identical models.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import List

import numpy as np

IN_VAL = 1e-4  # start probability of one copy state (the module's default)
RHO0 = 300.0  # background -> copy, per Morgan
RHO1 = 100.0  # copy -> background, per Morgan
RHO2 = 500.0  # copy -> random copy state, per Morgan
MEAN_DIST = 1e-5  # mean map distance between neighbouring loci, Morgans
ERROR = 0.01  # copying error rate
MIN_FREQ = 0.02  # allele frequencies are kept in [MIN_FREQ, 1 - MIN_FREQ]


@dataclass(frozen=True)
class Stretch:
    """Loci start .. end-1 copy the reference of hidden state `state`."""

    start: int
    end: int
    state: int

    def __len__(self) -> int:
        return self.end - self.start


@dataclass
class Model:
    """Inputs of the pooled functions plus the truth they were drawn from."""

    e_mat: np.ndarray  # k x l emission probabilities (normal space)
    t_mat: np.ndarray  # l x 3 x 3 pooled transition probabilities
    dist: np.ndarray  # l map distances (dist[i]: between loci i-1 and i)
    freqs: np.ndarray  # l allele frequencies
    panel: np.ndarray  # (k-1) x l reference haplotypes, 0/1
    obs: np.ndarray  # l observed alleles, 0/1
    stretches: List[Stretch] = field(default_factory=list)
    in_val: float = IN_VAL
    seed: int = 0

    @property
    def k(self) -> int:
        return self.e_mat.shape[0]

    @property
    def l(self) -> int:  # noqa: E743
        return self.e_mat.shape[1]

    def truth(self) -> np.ndarray:
        """The hidden state of every locus (0 outside the planted stretches)."""
        states = np.zeros(self.l, dtype=np.int64)
        for s in self.stretches:
            states[s.start : s.end] = s.state
        return states

    def start(self) -> np.ndarray:
        """The start distribution built from in_val: pi_0 = 1 - (k-1) in_val."""
        return start_distribution(self.k, self.in_val)

    def viterbi_inputs(self):
        """(e_mat0, t_mat0, end_p0) for viterbi_path: everything in log space."""
        return np.log(self.e_mat), np.log(self.t_mat), np.log(self.start())

    def homogeneous(self, n_loci: int | None = None):
        """Inputs of fwd_bkwd on the first `n_loci` loci (all by default).

        One k x k matrix serves every locus: the model's transitions at the
        mean map distance.  Returns (e_mat, t_mat, fwd, bwd, t) with t_mat =
        A - I, column 0 of fwd holding log(pi) + log(e_mat[:, 0]) and the
        last column of bwd holding 0, as fwd_bkwd expects them filled.
        """
        n = self.l if n_loci is None else min(n_loci, self.l)
        e_mat = np.ascontiguousarray(self.e_mat[:, :n])
        a_mat = full_matrix(transition_tensor(np.array([self.dist.mean()]), self.k)[0], self.k)
        fwd = np.zeros((self.k, n))
        bwd = np.zeros((self.k, n))
        fwd[:, 0] = np.log(self.start()) + np.log(e_mat[:, 0])
        bwd[:, -1] = 0.0
        return e_mat, a_mat - np.eye(self.k), fwd, bwd, np.zeros((1, 1, 1))


def start_distribution(k: int, in_val: float = IN_VAL) -> np.ndarray:
    """pi: in_val for each copy state, 1 - (k-1) in_val for the background."""
    pi = np.full(k, in_val)
    pi[0] = 1.0 - float(k - 1) * in_val
    return pi


def transition_tensor(dist: np.ndarray, k: int) -> np.ndarray:
    """The pooled len(dist) x 3 x 3 transition tensor for these map distances."""
    j0 = -np.expm1(-RHO0 * dist)
    q = -np.expm1(-RHO1 * dist)
    r = -np.expm1(-RHO2 * dist)
    n_copy = max(k - 1, 1)
    t = np.empty((len(dist), 3, 3))
    t[:, 0, 0] = 1.0 - j0
    t[:, 0, 1] = j0 / n_copy
    t[:, 0, 2] = j0 / n_copy
    t[:, 1, 0] = q
    t[:, 1, 2] = (1.0 - q) * r / n_copy
    t[:, 1, 1] = (1.0 - q) * (1.0 - r) + t[:, 1, 2]
    t[:, 2, 0] = q
    t[:, 2, 1] = t[:, 1, 2]
    t[:, 2, 2] = t[:, 1, 1]
    return t


def full_matrix(t3: np.ndarray, k: int) -> np.ndarray:
    """The k x k matrix that one pooled 3 x 3 matrix stands for (rows: source)."""
    a = np.full((k, k), t3[1, 2])
    a[0, :] = t3[0, 1]
    a[:, 0] = t3[1, 0]
    a[0, 0] = t3[0, 0]
    idx = np.arange(1, k)
    a[idx, idx] = t3[1, 1]
    return a


def plant_stretches(rng: np.random.Generator, k: int, l: int, n: int) -> List[Stretch]:
    """`n` non-overlapping stretches, one in each of n equal segments, distinct states."""
    if n <= 0 or k < 2 or l < 10:
        return []
    n = min(n, k - 1, l // 10)
    seg = l // n
    states = rng.choice(np.arange(1, k), size=n, replace=False)
    out = []
    for s in range(n):
        length = int(rng.integers(max(seg // 10, 1), max(seg * 4 // 10, 2)))
        first = s * seg + int(rng.integers(seg // 10, seg - length - seg // 10 + 1))
        out.append(Stretch(first, first + length, int(states[s])))
    return out


def make_model(
    k: int = 100,
    l: int = 20000,  # noqa: E741
    seed: int = 1,
    n_stretches: int | None = None,
    error: float = ERROR,
    in_val: float = IN_VAL,
) -> Model:
    """Draw a model with k states over l loci (defaults: one stretch per 4000 loci, at least 2)."""
    if k < 2:
        raise ValueError("the copying model needs k >= 2 (a background and a copy state)")
    if l < 2:
        raise ValueError("the copying model needs l >= 2 loci")
    rng = np.random.default_rng(seed)
    dist = rng.exponential(MEAN_DIST, size=l)
    freqs = np.clip(rng.beta(0.5, 0.5, size=l), MIN_FREQ, 1.0 - MIN_FREQ)
    panel = (rng.random((k - 1, l)) < freqs).astype(np.int8)
    obs = (rng.random(l) < freqs).astype(np.int8)
    if n_stretches is None:
        n_stretches = max(2, l // 4000)
    stretches = plant_stretches(rng, k, l, n_stretches)
    for s in stretches:
        copied = panel[s.state - 1, s.start : s.end].copy()
        flips = rng.random(len(s)) < error
        copied[flips] ^= 1
        obs[s.start : s.end] = copied

    e_mat = np.empty((k, l))
    e_mat[0] = np.where(obs == 1, freqs, 1.0 - freqs)
    e_mat[1:] = np.where(panel == obs[None, :], 1.0 - error, error)
    t_mat = transition_tensor(dist, k)
    return Model(e_mat, t_mat, dist, freqs, panel, obs, stretches, in_val, seed)
