"""Slow, element-by-element Viterbi path of the pooled model, in Python floats.

`viterbi_path` follows the module's procedure one element at a time: every
element access is bounds-checked the way the module's views check it (negative
indices are not wrapped, the highest failing axis is named), so the reference
fails with the same IndexError at the same access. NumPy is used only where the
module uses it: the argmax that picks the end state.

`full_viterbi_best`, `path_score` and `brute_force_best` are independent
oracles over the equivalent k x k transition matrices.
"""

import itertools
import math

import numpy as np

INT16_STATES = 32768  # up to this many states, state indices are int16


class Grid:
    """A bounds-checked n-dimensional array of Python values."""

    def __init__(self, shape, values=None):
        self.shape = tuple(int(n) for n in shape)
        size = math.prod(self.shape)
        self.values = list(values) if values is not None else [None] * size

    @classmethod
    def of(cls, array, ndim):
        if array is None:  # the empty view: extent 0 on every axis
            return cls((0,) * ndim)
        a = np.asarray(array)
        assert a.ndim == ndim
        return cls(a.shape, a.ravel().tolist())

    def _offset(self, idx):
        failing = -1
        for axis, (i, n) in enumerate(zip(idx, self.shape)):
            if i < 0 or i >= n:
                failing = axis
        if failing >= 0:
            raise IndexError(f"Out of bounds on buffer access (axis {failing})")
        offset = 0
        for i, n in zip(idx, self.shape):
            offset = offset * n + i
        return offset

    def get(self, *idx):
        return self.values[self._offset(idx)]

    def set(self, value, *idx):
        self.values[self._offset(idx)] = value


class Trace:
    """What a reference run saw: helper error reports and the kinds of exact ties."""

    def __init__(self):
        self.reports = []  # context strings of the helpers' swallowed errors
        self.ties = set()  # "state0", "symmetric", "scan", "last"


def _argmax(values, trace, tie_kind=None):
    """First maximum by strict comparison; empty: reported, 0."""
    if not values:
        trace.reports.append("vaskel.cfunc.argmax")
        return 0
    m, v = 0, values[0]
    for k in range(1, len(values)):
        if values[k] > v:
            m, v = k, values[k]
    if tie_kind is not None and sum(1 for x in values if x == v) > 1:
        trace.ties.add(tie_kind)
    return m


def state_dtype(n_states):
    return np.int16 if n_states <= INT16_STATES else np.int32


def viterbi_path(e_mat0, t_mat0, end_p0, trace=None):
    """(path as a NumPy array, score) or the module's exception.

    The score is what the module prints after "Log likelihood Path: ".
    """
    trace = trace if trace is not None else Trace()
    e = Grid.of(e_mat0, 2)
    t = Grid.of(t_mat0, 3)
    end = Grid.of(end_p0, 1)
    n_states, n_loci = e.shape
    if n_states == 0:
        raise ValueError("e_mat0 has no rows: a Viterbi path needs at least one state")

    mp = Grid((n_states, n_loci))
    pt = Grid((n_states, n_loci))
    three_v, three_vi = Grid((3,)), Grid((3,))
    two_v, two_vi = Grid((2,)), Grid((2,))

    for k in range(n_states):
        mp.set(end.get(k), k, 0)
        two_vi.set(0, 0)
        three_vi.set(0, 0)

    for i in range(1, n_loci):
        column = [mp.get(k, i - 1) for k in range(1, n_states)]
        m = _argmax(column, trace, "scan") + 1
        v = mp.get(m, i - 1)
        two_vi.set(m, 1)
        three_vi.set(m, 1)
        two_v.set(v + t.get(i, 1, 0), 1)
        three_v.set(v + t.get(i, 1, 2), 1)
        two_v.set(mp.get(0, i - 1) + t.get(i, 0, 0), 0)

        m = _argmax(two_v.values, trace, "state0")
        v = two_v.get(m)
        mp.set(v + e.get(0, i), 0, i)
        pt.set(two_vi.get(m), 0, i)

        three_v.set(mp.get(0, i - 1) + t.get(i, 0, 1), 0)
        for k in range(1, n_states):
            three_v.set(mp.get(k, i - 1) + t.get(i, 1, 1), 2)
            three_vi.set(k, 2)
            m = _argmax(three_v.values, trace, "symmetric")
            v = three_v.get(m)
            mp.set(v + e.get(k, i), k, i)
            pt.set(three_vi.get(m), k, i)

    path = [-1] * n_loci
    last_column = np.array([mp.get(k, n_loci - 1) for k in range(n_states)], dtype=np.float64)
    x = int(np.argmax(last_column))  # NumPy's argmax: a NaN counts as the maximum
    if np.sum(last_column == last_column[x]) > 1:
        trace.ties.add("last")
    path[n_loci - 1] = x
    for i in range(n_loci - 1, 0, -1):
        path[i - 1] = pt.get(path[i], i)
    score = mp.get(path[n_loci - 1], n_loci - 1)
    return np.array(path, dtype=state_dtype(n_states)), score


# --------------------------------------------------------------------------
# Oracles over the full k x k transition matrix of each locus


def transition(t_mat0, i, m, n):
    """Log transition from state m at locus i-1 to state n at locus i."""
    if m == 0:
        return float(t_mat0[i, 0, 0] if n == 0 else t_mat0[i, 0, 1])
    if n == 0:
        return float(t_mat0[i, 1, 0])
    return float(t_mat0[i, 1, 1] if n == m else t_mat0[i, 1, 2])


def full_matrix(t_mat0, i, n_states):
    return np.array(
        [[transition(t_mat0, i, m, n) for n in range(n_states)] for m in range(n_states)]
    )


def path_score(path, e_mat0, t_mat0, end_p0):
    """Score of one state sequence: ((score + transition) + emission) along the loci."""
    s = float(end_p0[path[0]])
    for i in range(1, len(path)):
        s = (s + transition(t_mat0, i, int(path[i - 1]), int(path[i]))) + float(e_mat0[path[i], i])
    return s


def full_viterbi_best(e_mat0, t_mat0, end_p0):
    """Best path score of a plain Viterbi over the full matrices (no NaN inputs)."""
    n_states, n_loci = e_mat0.shape
    best = [float(end_p0[k]) for k in range(n_states)]
    for i in range(1, n_loci):
        best = [
            max(best[m] + transition(t_mat0, i, m, n) for m in range(n_states))
            + float(e_mat0[n, i])
            for n in range(n_states)
        ]
    return max(best)


def brute_force_best(e_mat0, t_mat0, end_p0):
    """Best score over every state sequence, by enumeration (small models only)."""
    n_states, n_loci = e_mat0.shape
    seqs = np.array(list(itertools.product(range(n_states), repeat=n_loci)))
    scores = np.asarray(end_p0, dtype=np.float64)[seqs[:, 0]]
    for i in range(1, n_loci):
        a = full_matrix(t_mat0, i, n_states)
        scores = (scores + a[seqs[:, i - 1], seqs[:, i]]) + e_mat0[seqs[:, i], i]
    return float(scores.max())
