"""fwd_bkwd_fast and fwd_bkwd_lowmem on inputs aimed at the column form of the
pooled steps: every exp/log path, ties between the shared terms and a state's
own term, states whose own term is the strict maximum, infinities and NaN in
the columns, sizes around the register widths and the blocks of loci, the
checked steps after unchecked ones, and working arrays that the column form
cannot stand in for. Each result must equal the slow reference bit for bit.
"""

import zlib

import numpy as np
import pytest

import reference_pooled as ref
from conftest import pooled_model
from pooled_support import assert_matches_reference, module, module_result, same

pytestmark = [
    pytest.mark.filterwarnings("ignore::RuntimeWarning"),
    pytest.mark.usefixtures("math_path"),
]

LOG_SPACE = ("fwd_bkwd_fast", "fwd_bkwd_lowmem")

# k - 1 symmetric states just below, at and above 4 and 8 lanes, and the 32
# values of one unrolled round of the maximum scan.
K_AROUND_WIDTHS = [2, 3, 4, 5, 6, 8, 9, 10, 16, 17, 18, 32, 33, 34]


def seeded(*key):
    return np.random.default_rng(zlib.crc32(repr(key).encode()))


# --------------------------------------------------------------------------
# Models


def quantized_model(rng, k, l):
    """Probabilities from a few powers of two and zero, many rows alike.

    Logarithms of powers of two add up exactly, so maxima tie, differences
    are exactly 0 and the shared terms of a three-term sum meet a state's own
    term; zeros give -inf.
    """
    levels = np.array([0.0, 0.125, 0.25, 0.5, 1.0])
    base = rng.choice(levels[1:], size=(3, l))
    e_mat = base[rng.integers(3, size=k)]
    e_mat[rng.uniform(size=(k, l)) < 0.1] = 0.0
    t_mat = np.zeros((l, 3, 3))
    t12 = rng.choice([0.0, 0.0625, 0.125], size=l)
    t_mat[:, 1, 2] = t12
    t_mat[:, 1, 1] = t12 + rng.choice([0.0, 0.25, 0.5], size=l)
    for a, b in [(0, 0), (0, 1), (1, 0)]:
        t_mat[:, a, b] = rng.choice(levels, size=l)
    return e_mat, t_mat, float(rng.choice([0.0, 0.0625, 0.125]) / max(k - 1, 1))


def tie_with_entry_0(k, l):
    """Every symmetric state's own term equals the shared term 0 at locus 1.

    With k = 2**m and in_val = 2**-m, pi_0 = in_val exactly, so column 0 is
    constant and stay + log(in_val) = log(in_val) + t0[1,0,1] whenever
    t[1,1,1] - t[1,1,2] = t[1,0,1].
    """
    rng = np.random.default_rng(k * 1000 + l)
    e_mat, t_mat = pooled_model(rng, k, l, junk=False)
    t_mat[:, 1, 2] = 0.25 / k
    t_mat[:, 1, 1] = 0.5 + 0.25 / k
    t_mat[:, 0, 1] = 0.5
    return e_mat, t_mat, 1.0 / k


def tie_with_entry_1(k, l):
    """A single live symmetric state whose own term equals the shared term 1.

    The other symmetric states never emit (-inf), so f_l is the live state's
    value itself, and stay = t0[i,1,2] when t[i,1,1] = 2 t[i,1,2].
    """
    rng = np.random.default_rng(k * 1000 + l + 1)
    e_mat, t_mat = pooled_model(rng, k, l, junk=False)
    e_mat[2:, :] = 0.0
    t_mat[:, 1, 2] = 0.125
    t_mat[:, 1, 1] = 0.25
    return e_mat, t_mat, 0.001


def own_maximum_everywhere(k, l):
    """The own term is the strict maximum of every symmetric state: staying
    is far likelier than any jump and the start favours the symmetric states."""
    rng = np.random.default_rng(k * 1000 + l + 2)
    e_mat, t_mat = pooled_model(rng, k, l, junk=False)
    t_mat[:, 1, 2] = 1e-12
    t_mat[:, 1, 1] = 0.999
    t_mat[:, 0, 1] = 1e-12
    return e_mat, t_mat, 0.9 / max(k - 1, 1)


def shared_maximum_everywhere(k, l):
    """No state's own term exceeds the shared terms: staying is impossible."""
    rng = np.random.default_rng(k * 1000 + l + 3)
    e_mat, t_mat = pooled_model(rng, k, l, junk=False)
    t_mat[:, 1, 1] = t_mat[:, 1, 2]
    return e_mat, t_mat, 0.0001


def mixed_infinities(k, l):
    """+inf, -inf (zero) and NaN emissions scattered through the columns."""
    rng = np.random.default_rng(k * 1000 + l + 4)
    e_mat, t_mat = pooled_model(rng, k, l, junk=False)
    u = rng.uniform(size=e_mat.shape)
    e_mat[u < 0.15] = 0.0
    e_mat[(u > 0.5) & (u < 0.53)] = np.inf
    e_mat[(u > 0.8) & (u < 0.82)] = np.nan
    return e_mat, t_mat, 0.0001


def infinite_emissions(k, l):
    """Some symmetric states emit +inf: an infinite pooled mass f_l, so the
    shared maximum is infinite too."""
    rng = np.random.default_rng(k * 1000 + l + 5)
    e_mat, t_mat = pooled_model(rng, k, l, junk=False)
    e_mat[1 + rng.integers(k - 1, size=3), rng.integers(1, l, size=3)] = np.inf
    return e_mat, t_mat, 0.0001


def infinite_own_terms(k, l):
    """t[i,1,1] = +inf makes stay = +inf at a few loci: the own terms are +inf
    while the shared ones stay finite (the infinite-maximum rule of an own
    state); one locus has t[i,1,2] = +inf as well (stay NaN)."""
    rng = np.random.default_rng(k * 1000 + l + 10)
    e_mat, t_mat = pooled_model(rng, k, l, junk=False)
    e_mat[rng.uniform(size=e_mat.shape) < 0.2] = 0.0
    t_mat[[2, l // 2, l - 1], 1, 1] = np.inf
    t_mat[l // 3, 1, 1:] = np.inf
    return e_mat, t_mat, 0.0001


def symmetric_states_all_dead(k, l):
    """Columns where every symmetric state is -inf, and no symmetric start."""
    rng = np.random.default_rng(k * 1000 + l + 6)
    e_mat, t_mat = pooled_model(rng, k, l, junk=False)
    e_mat[1:, rng.integers(1, l, size=2)] = 0.0
    return e_mat, t_mat, 0.0


def everything_dead(k, l):
    """A column where no state emits at all: every maximum is -inf."""
    rng = np.random.default_rng(k * 1000 + l + 7)
    e_mat, t_mat = pooled_model(rng, k, l, junk=False)
    e_mat[:, l // 2] = 0.0
    return e_mat, t_mat, 0.0001


def nan_stay(k, l):
    """t[i,1,1] < t[i,1,2] at one locus: stay is NaN there."""
    rng = np.random.default_rng(k * 1000 + l + 8)
    e_mat, t_mat = pooled_model(rng, k, l, junk=False)
    t_mat[l // 3, 1, 1], t_mat[l // 3, 1, 2] = 0.01, 0.2
    return e_mat, t_mat, 0.0001


def far_apart(k, l):
    """Differences beyond the plain range of exp (|x| >= 512) and sums whose
    logarithms are subnormal or near 1: the vector lanes that fall back to the
    library's own call."""
    rng = np.random.default_rng(k * 1000 + l + 9)
    e_mat, t_mat = pooled_model(rng, k, l, junk=False)
    e_mat[1::2, :] *= 1e-300
    e_mat[2::3, :] *= 1e-250
    t_mat[:, 0, 1] = 1e-300
    return e_mat, t_mat, 1e-300


def state_0_out_of_reach(k, l):
    """No way into state 0 after locus 0 and no emission from it, as in a
    copying model: the first term of every symmetric state's three-term sum
    is -inf at every step of both passes, among zero emissions, one +inf and
    one NaN late in the columns."""
    rng = np.random.default_rng(k * 1000 + l + 11)
    e_mat, t_mat = pooled_model(rng, k, l, junk=False)
    e_mat[1:][rng.uniform(size=(k - 1, l)) < 0.15] = 0.0
    e_mat[0, 1:] = 0.0
    e_mat[k - 1, l - 3] = np.inf
    e_mat[k // 2, l - 2] = np.nan
    t_mat[:, 0, 1] = 0.0
    t_mat[:, 1, 0] = 0.0
    return e_mat, t_mat, 0.5 / max(k - 1, 1)


CASES = [
    tie_with_entry_0,
    tie_with_entry_1,
    own_maximum_everywhere,
    shared_maximum_everywhere,
    mixed_infinities,
    infinite_emissions,
    infinite_own_terms,
    symmetric_states_all_dead,
    everything_dead,
    nan_stay,
    far_apart,
    state_0_out_of_reach,
]


# --------------------------------------------------------------------------
# Values


@pytest.mark.parametrize("name", LOG_SPACE)
@pytest.mark.parametrize("case", CASES, ids=lambda f: f.__name__)
@pytest.mark.parametrize("k", [2, 4, 8, 9, 16, 17, 32])
def test_adversarial_columns(name, case, k):
    e_mat, t_mat, in_val = case(k, 13)
    assert_matches_reference(name, e_mat, t_mat, in_val)


@pytest.mark.parametrize("name", LOG_SPACE)
@pytest.mark.parametrize("seed", range(25))
def test_quantized_models(name, seed):
    rng = seeded("quantized", seed)
    k = int(rng.choice(K_AROUND_WIDTHS))
    e_mat, t_mat, in_val = quantized_model(rng, k, int(rng.integers(2, 30)))
    assert_matches_reference(name, e_mat, t_mat, in_val)


@pytest.mark.parametrize("name", LOG_SPACE)
@pytest.mark.parametrize("k", K_AROUND_WIDTHS)
def test_sizes_around_register_widths(name, k):
    e_mat, t_mat = pooled_model(seeded("widths", k), k, 11)
    assert_matches_reference(name, e_mat, t_mat, 0.5 / k)


@pytest.mark.parametrize("name", LOG_SPACE)
@pytest.mark.parametrize("l", [2, 7, 8, 9, 10, 16, 17, 23, 24, 25, 41, 64, 65])
def test_loci_around_blocks(name, l):
    """Blocks of 8 loci (on cache lines where e_mat0's rows allow): partial
    first and last blocks in both directions."""
    e_mat, t_mat = pooled_model(seeded("blocks", l), 5, l)
    assert_matches_reference(name, e_mat, t_mat)


@pytest.mark.parametrize("name", LOG_SPACE)
@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("l", [16, 21])
def test_emission_layouts(name, order, l):
    """Rows of e_mat0 a multiple of 64 bytes apart or not, and by columns."""
    e_mat, t_mat = pooled_model(seeded("layout", order, l), 9, l)
    assert_matches_reference(name, np.asarray(e_mat, order=order), t_mat)


# --------------------------------------------------------------------------
# Failures after unchecked steps


class RecordingNumpy:
    """numpy, keeping every array that `zeros` and `empty` return."""

    def __init__(self):
        self.made = {"zeros": [], "empty": []}

    def __getattr__(self, attr):
        real = getattr(np, attr)
        if attr not in self.made:
            return real

        def wrapped(*args, **kwargs):
            out = real(*args, **kwargs)
            self.made[attr].append(out)
            return out

        return wrapped


def run_recorded(monkeypatch, target, call):
    """Runs call() with `np` of `target` recording; returns (exception, arrays)."""
    recorder = RecordingNumpy()
    monkeypatch.setattr(target, "np", recorder)
    try:
        call()
    except IndexError as exc:
        return str(exc), recorder.made
    finally:
        monkeypatch.undo()
    return None, recorder.made


@pytest.mark.parametrize("name", LOG_SPACE)
@pytest.mark.parametrize("n_t", [0, 1, 2, 8, 9, 17, 30])
def test_writes_before_a_short_t_mat_fails(name, n_t, monkeypatch):
    """t_mat with n_t < l matrices: the steps below n_t run, the step at n_t
    raises at its first access; what the working arrays hold then (the
    forward columns, the moving columns, post) equals the reference's."""
    k, l = 11, 31
    e_mat, t_full = pooled_model(seeded("short", n_t), k, l)
    t_mat = np.ascontiguousarray(t_full[:n_t])
    got_exc, got = run_recorded(
        monkeypatch, module(), lambda: module_result(name, e_mat, t_mat)
    )
    want_exc, want = run_recorded(
        monkeypatch, ref, lambda: getattr(ref, name)(e_mat, t_mat, 0.0001)
    )
    assert got_exc == want_exc == "Out of bounds on buffer access (axis 0)"
    # fast: fwd0, bwd0; lowmem: fwd0, bwd0, tmp0.
    assert len(got["zeros"]) == len(want["zeros"])
    for a, b in zip(got["zeros"], want["zeros"]):
        assert same(a, b)
    if name == "fwd_bkwd_lowmem":
        written = max(n_t, 1)  # post[0] and the forward values of loci 1 .. n_t-1
        assert same(got["empty"][0][:written], want["empty"][0][:written])


class LogNarrowingNumpy(RecordingNumpy):
    """A recording numpy whose `log` cuts the 3-D result (t0) with `key`, so
    that t0 is smaller than t_mat: a step then fails part-way, after writing
    the state-0 value (axis 2), or t0 ends before t_mat does (axis 0)."""

    def __init__(self, key):
        super().__init__()
        self._key = key

    def __getattr__(self, attr):
        if attr != "log":
            return super().__getattr__(attr)

        def log(x):
            out = np.log(x)
            return out[self._key] if out.ndim == 3 else out

        return log


@pytest.mark.parametrize("name", LOG_SPACE)
@pytest.mark.parametrize(
    "key", [np.s_[:, :, :2], np.s_[:12], np.s_[:1]], ids=["axis2", "axis0", "one"]
)
def test_log_transitions_smaller_than_t_mat(name, key, monkeypatch):
    e_mat, t_mat = pooled_model(seeded("narrow", repr(key)), 7, 23)
    made = []
    for target, call in [
        (module(), lambda: module_result(name, e_mat, t_mat)),
        (ref, lambda: getattr(ref, name)(e_mat, t_mat, 0.0001)),
    ]:
        numpy = LogNarrowingNumpy(key)
        monkeypatch.setattr(target, "np", numpy)
        with pytest.raises(IndexError) as info:
            call()
        monkeypatch.undo()
        made.append((str(info.value), numpy.made["zeros"]))
    (got_exc, got), (want_exc, want) = made
    assert got_exc == want_exc
    assert len(got) == len(want)
    for a, b in zip(got, want):
        assert same(a, b)


@pytest.mark.parametrize("name", LOG_SPACE)
@pytest.mark.parametrize("shape", [(31, 1, 3), (31, 3, 2)])
def test_short_inner_axes_fail_at_the_first_step(name, shape, monkeypatch):
    e_mat, t_full = pooled_model(seeded("inner", shape), 9, 31)
    t_mat = np.ascontiguousarray(t_full[:, : shape[1], : shape[2]])
    got_exc, got = run_recorded(
        monkeypatch, module(), lambda: module_result(name, e_mat, t_mat)
    )
    want_exc, want = run_recorded(
        monkeypatch, ref, lambda: getattr(ref, name)(e_mat, t_mat, 0.0001)
    )
    assert got_exc == want_exc and got_exc is not None
    for a, b in zip(got["zeros"], want["zeros"]):
        assert same(a, b)


# --------------------------------------------------------------------------
# Working arrays the column form cannot stand in for


class ShapingNumpy:
    """numpy, except that `zeros` hands out a view of its result made by
    `shape` (the same elements seen through other strides)."""

    def __init__(self, shape):
        self._shape = shape

    def __getattr__(self, attr):
        real = getattr(np, attr)
        if attr != "zeros":
            return real
        return lambda *args, **kwargs: self._shape(real(*args, **kwargs))


SHAPES = {
    # every element of the array at the same address: each write replaces all
    "aliased": lambda a: np.lib.stride_tricks.as_strided(a, strides=(0,) * a.ndim),
    # negative strides on every axis
    "reversed": lambda a: a[(slice(None, None, -1),) * a.ndim],
}


@pytest.mark.parametrize("name", LOG_SPACE)
@pytest.mark.parametrize("shape", SHAPES)
def test_rebound_zeros(name, shape, monkeypatch):
    e_mat, t_mat = pooled_model(seeded("zeros", shape), 6, 20)
    monkeypatch.setattr(module(), "np", ShapingNumpy(SHAPES[shape]))
    got = module_result(name, e_mat, t_mat)
    monkeypatch.setattr(ref, "np", ShapingNumpy(SHAPES[shape]))
    want = getattr(ref, name)(e_mat, t_mat, 0.0001)
    monkeypatch.undo()
    for a, b in zip(got, (want.post, want.fwd, want.bwd, want.tot_ll)):
        assert same(a, b)


@pytest.mark.parametrize("name", LOG_SPACE)
def test_larger_models_equal_the_scalar_path(name, math_path):
    """A model larger than the reference can take: each path gives the bits
    of the scalar path."""
    e_mat, t_mat = pooled_model(seeded("paths"), 70, 300)
    e_mat[e_mat < 0.05] = 0.0
    got = module_result(name, e_mat, t_mat)
    if math_path == "default":
        pytest.skip("no _set_math_path: not a test build")
    module()._set_math_path("scalar")
    want = module_result(name, e_mat, t_mat)
    assert all(same(a, b) for a, b in zip(got, want))
