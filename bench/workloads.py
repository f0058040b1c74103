"""Seeded, realistic inputs for the benchmarks.

The model is a copying model over genotype-like data: state 0 is the
background (the observation is drawn from the population allele frequency),
states 1..k-1 copy reference haplotypes 0..k-2 of a random 0/1 panel with a
small error rate.  The observed sequence copies a few of the references in
planted stretches and is background elsewhere.

Transitions come from random map distances between neighbouring loci:

* background -> any copy state with total probability J0 = 1 - exp(-rho0 d),
  spread evenly over the k-1 copy states;
* copy -> background with probability Q = 1 - exp(-rho1 d);
* copy -> a uniformly chosen copy state (itself included) with probability
  (1 - Q) R, R = 1 - exp(-rho2 d) (a Li-Stephens jump).

So t[i,0,0] = 1 - J0, t[i,0,1] = J0/(k-1), t[i,1,0] = Q,
t[i,1,2] = (1-Q) R/(k-1), t[i,1,1] = (1-Q)(1-R) + t[i,1,2] >= t[i,1,2],
and every row of the equivalent k x k matrix sums to 1.  Entries [i,0,2] and
row 2 play no part in the pooled model; they are filled with plausible values.

Everything is float64, C-contiguous, built from a seed, so two processes
build bit-identical inputs.
"""
from __future__ import annotations

import pathlib
import sys
from dataclasses import dataclass, field

import numpy as np

# The copying model is the demo's (examples/model.py): the same rates, start
# distribution and pooled tensor; the workloads here only fix sizes and seeds.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from model import ERROR, IN_VAL, MEAN_DIST, RHO0, RHO1, RHO2, start_distribution  # noqa: E402,F401
from model import full_matrix as expand  # noqa: E402,F401
from model import transition_tensor as pooled_tensor  # noqa: E402,F401


@dataclass
class Pooled:
    """Inputs of the pooled functions (fwd_bkwd_fast/lowmem/scaled, viterbi_path)."""

    name: str
    e_mat: np.ndarray  # k x l emission probabilities
    t_mat: np.ndarray  # l x 3 x 3 transition probabilities
    in_val: float = IN_VAL
    constant: bool = False  # every t_mat[i] is the same matrix
    seed: int = 0

    @property
    def k(self) -> int:
        return self.e_mat.shape[0]

    @property
    def l(self) -> int:  # noqa: E743
        return self.e_mat.shape[1]

    def start(self) -> np.ndarray:
        """The start distribution pi built from in_val (normal space)."""
        return start_distribution(self.k, self.in_val)

    def viterbi_inputs(self):
        """(e_mat0, t_mat0, end_p0): log emissions, log tensor, log start values."""
        with np.errstate(divide="ignore"):
            return np.log(self.e_mat), np.log(self.t_mat), np.log(self.start())


@dataclass
class Full:
    """Inputs of fwd_bkwd: one homogeneous k x k matrix given as A - I."""

    name: str
    e_mat: np.ndarray  # k x l
    a_mat: np.ndarray  # k x k transition matrix (rows sum to 1)
    start: np.ndarray  # k start probabilities
    seed: int = 0
    t: np.ndarray = field(default_factory=lambda: np.zeros((1, 1, 1)))

    @property
    def k(self) -> int:
        return self.e_mat.shape[0]

    @property
    def l(self) -> int:  # noqa: E743
        return self.e_mat.shape[1]

    @property
    def t_mat(self) -> np.ndarray:
        return self.a_mat - np.eye(self.k)

    def fwd_bwd(self):
        """Caller-filled forward and backward matrices: fwd[:, 0] = log(start) +
        log(e_mat[:, 0]) (the emission of locus 0 included, as hmmlearn does),
        bwd[:, -1] = 0; the rest is left for the function to complete."""
        fwd = np.zeros((self.k, self.l))
        bwd = np.zeros((self.k, self.l))
        fwd[:, 0] = np.log(self.start) + np.log(self.e_mat[:, 0])
        return fwd, bwd


def map_distances(rng: np.random.Generator, l: int, constant: bool = False) -> np.ndarray:  # noqa: E741
    """Distances in Morgans: log-normal around MEAN_DIST (a dense genotyping array)."""
    if constant:
        return np.full(l, MEAN_DIST)
    d = rng.lognormal(mean=0.0, sigma=1.0, size=l)
    return d * (MEAN_DIST / np.exp(0.5))  # mean MEAN_DIST


def copying_emissions(rng: np.random.Generator, k: int, l: int,  # noqa: E741
                      n_sources: int = 5, error: float = ERROR) -> np.ndarray:
    """k x l emission probabilities of a copying model on a random 0/1 panel."""
    freq = np.clip(rng.beta(0.5, 0.5, size=l), 0.02, 0.98)
    n_ref = max(k - 1, 1)
    panel = (rng.random((n_ref, l)) < freq).astype(np.int8)
    # The observed haplotype: alternating background and copied stretches.
    obs = (rng.random(l) < freq).astype(np.int8)
    sources = rng.choice(n_ref, size=min(n_sources, n_ref), replace=False)
    pos = 0
    mean_len = max(l // 40, 5)
    copying = False
    while pos < l:
        run = int(rng.geometric(1.0 / mean_len))
        end = min(l, pos + run)
        if copying:
            src = panel[rng.choice(sources), pos:end]
            flips = rng.random(end - pos) < error
            obs[pos:end] = np.where(flips, 1 - src, src)
        pos = end
        copying = not copying
    e = np.empty((k, l))
    e[0] = np.where(obs == 1, freq, 1.0 - freq)
    if k > 1:
        rows = e[1:]
        rows.fill(error)
        rows[panel == obs] = 1.0 - error
    return e


def pooled(name: str, k: int, l: int, seed: int = 1, constant: bool = False) -> Pooled:  # noqa: E741
    rng = np.random.default_rng([seed, k, l, int(constant)])
    e = copying_emissions(rng, k, l)
    t = pooled_tensor(map_distances(rng, l, constant), k)
    return Pooled(name=name, e_mat=e, t_mat=t, constant=constant, seed=seed)


def full(name: str, k: int, l: int, seed: int = 2) -> Full:  # noqa: E741
    """A dense homogeneous matrix: the copying model at the mean distance with
    every copy -> copy entry perturbed at random, rows renormalised."""
    rng = np.random.default_rng([seed, k, l])
    e = copying_emissions(rng, k, l)
    a = expand(pooled_tensor(np.array([MEAN_DIST]), k)[0], k)
    a[1:, 1:] *= rng.uniform(0.5, 1.5, size=(k - 1, k - 1))
    a /= a.sum(axis=1, keepdims=True)
    return Full(name=name, e_mat=e, a_mat=a, start=start_distribution(k), seed=seed)


# Named workloads: (k, l) and (k, l) for --quick.
POOLED = {
    "typical": dict(k=100, l=20000, quick_l=2000),
    "panel": dict(k=1000, l=20000, quick_l=1000),
    # a modern reference panel: one k x l array is 610 MiB
    "large": dict(k=4000, l=20000, quick_l=1000),
    "long": dict(k=5, l=200000, quick_l=10000),
    # constant tensor, so that hmmlearn (one homogeneous matrix) can take part
    "const": dict(k=50, l=20000, quick_l=2000, constant=True),
}
FULL = {
    "full": dict(k=50, l=5000, quick_l=500),
}


def named_pooled(name: str, quick: bool = False) -> Pooled:
    spec = POOLED[name]
    l = spec["quick_l"] if quick else spec["l"]  # noqa: E741
    return pooled(name, spec["k"], l, constant=spec.get("constant", False))


def named_full(name: str, quick: bool = False) -> Full:
    spec = FULL[name]
    l = spec["quick_l"] if quick else spec["l"]  # noqa: E741
    return full(name, spec["k"], l)
