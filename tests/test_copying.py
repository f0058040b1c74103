"""Copying models (vaskel.copying) against a plain Li and Stephens HMM written
out state by state, and the builder's checks of its inputs."""
import math

import numpy as np
import pytest

from vaskel import copying
from vaskel.copying import Background, CopyingModel, default_mismatch, switch_probabilities
from vaskel.genetic_map import GeneticMap, MapError

POSTERIORS = ("fwd_bkwd_fast", "fwd_bkwd_lowmem", "fwd_bkwd_scaled")


# ----------------------------------------------------------------------
# A plain reference: the model's definition, one state and one site at a time


def reference(panel, query, r, mu, cm=None, bg=None):
    """Posterior (states x sites), log-likelihood and best path score of the copying model.

    States: 0 the background (impossible without `bg`), j = 1 .. n panel haplotype j-1.
    """
    n, m = panel.shape
    k = n + 1
    emis = np.zeros((k, m))
    for i in range(m):
        calls = [a for a in panel[:, i] if a >= 0]
        alleles = set(calls) | ({int(query[i])} if query[i] >= 0 else set())
        a = len(alleles)
        for j in range(n):
            if query[i] < 0 or panel[j, i] < 0:
                emis[j + 1, i] = 1.0
            else:
                emis[j + 1, i] = 1 - (a - 1) * mu[i] if panel[j, i] == query[i] else mu[i]
        if bg is not None:
            emis[0, i] = 1.0 if query[i] < 0 else (calls.count(query[i]) + 1) / (len(calls) + a)
    start = np.zeros(k)
    start[0] = bg.start if bg else 0.0
    start[1:] = (1 - start[0]) / n
    mats = []
    for i in range(1, m):
        a_mat = np.zeros((k, k))
        d = (cm[i] - cm[i - 1]) / 100 if bg else 0.0
        q_in = 1 - math.exp(-bg.rate_in * d) if bg else 0.0
        j_out = 1 - math.exp(-bg.rate_out * d) if bg else 1.0
        a_mat[0, 0] = 1 - j_out
        a_mat[0, 1:] = j_out / n
        for s in range(1, k):
            a_mat[s, 0] = q_in
            a_mat[s, 1:] = (1 - q_in) * r[i] / n
            a_mat[s, s] += (1 - q_in) * (1 - r[i])
        mats.append(a_mat)
    fwd = np.zeros((k, m))
    bwd = np.ones((k, m))
    fwd[:, 0] = start * emis[:, 0]
    for i in range(1, m):
        fwd[:, i] = (fwd[:, i - 1] @ mats[i - 1]) * emis[:, i]
    for i in range(m - 2, -1, -1):
        bwd[:, i] = mats[i] @ (emis[:, i + 1] * bwd[:, i + 1])
    like = fwd[:, -1].sum()
    with np.errstate(divide="ignore"):
        best = np.log(start) + np.log(emis[:, 0])
        for i in range(1, m):
            best = (best[:, None] + np.log(mats[i - 1])).max(axis=0) + np.log(emis[:, i])
    return fwd * bwd / like, math.log(like), best.max()


def random_case(seed, n=5, m=30, codes=2, missing=0.0):
    rng = np.random.default_rng(seed)
    panel = rng.integers(0, codes, size=(n, m)).astype(np.int8)
    query = panel[rng.integers(n)].copy()
    query[m // 2 :] = panel[rng.integers(n), m // 2 :]
    query[rng.random(m) < 0.1] = codes  # an allele the panel lacks, now and then
    if missing:
        panel[rng.random((n, m)) < missing] = -1
        query[rng.random(m) < missing] = -1
    positions = np.sort(rng.choice(np.arange(1, 10**6), size=m, replace=False)).astype(float)
    return panel, query, positions


CASES = {
    "biallelic": dict(case=dict(seed=1), params=dict(ne=20_000, genetic_map=2.0)),
    "multi-allelic, missing calls": dict(case=dict(seed=2, codes=3, missing=0.1),
                                         params=dict(switch_rate=300.0, genetic_map=1.0)),
    "per-site switch and mismatch": dict(case=dict(seed=3, m=12),
                                         params=dict(switch_prob=np.linspace(0, 0.3, 12),
                                                     mismatch=np.linspace(0.01, 0.2, 12))),
    "background": dict(case=dict(seed=4, missing=0.05),
                       params=dict(ne=50_000, genetic_map=3.0,
                                   background=Background(rate_in=300.0, rate_out=900.0, start=0.2))),
    "one haplotype": dict(case=dict(seed=5, n=1, m=8),
                          params=dict(switch_prob=0.1, mismatch=0.05)),
}


@pytest.mark.parametrize("name", CASES)
def test_every_function_computes_the_copying_model(name):
    case = CASES[name]
    panel, query, positions = random_case(**case["case"])
    model = CopyingModel(panel, positions, **case["params"])
    cm = getattr(model, "cm", None)
    want_post, want_ll, want_best = reference(panel, query, model.switch_prob, model.mismatch, cm,
                                              case["params"].get("background"))
    for function in POSTERIORS:
        got = model.posterior(query, function)
        assert got.post.shape == ((1,) if function == "fwd_bkwd_lowmem" else (model.n_states,)) + (panel.shape[1],)
        np.testing.assert_allclose(got.post, want_post[: got.post.shape[0]], rtol=0, atol=1e-12,
                                   err_msg=function)
        assert got.tot_ll == pytest.approx(want_ll, rel=1e-12), function
    path = model.viterbi(query)
    assert path.score == pytest.approx(want_best, rel=1e-12)
    assert np.array_equal(path.haplotypes, path.states - 1)
    assert path.states.min() >= (0 if model.background else 1)


def test_fwd_bkwd_inputs_give_the_same_model():
    from vaskel import cfunc

    panel, query, _ = random_case(6, n=6, m=25)
    model = CopyingModel(panel, switch_prob=0.05, mismatch=0.02)
    with np.errstate(divide="ignore"):
        post, _, _, tot_ll = cfunc.fwd_bkwd(*model.inputs("fwd_bkwd", query), full=True, output=False)
    fast = model.posterior(query)
    np.testing.assert_allclose(post, fast.post, rtol=0, atol=1e-12)
    assert float(tot_ll) == pytest.approx(fast.tot_ll, rel=1e-12)


def test_emissions_in_blocks_and_into_a_given_array(monkeypatch):
    panel, query, positions = random_case(7, n=9, m=40, codes=3, missing=0.1)
    model = CopyingModel(panel, positions, ne=1e4, genetic_map=1.0,
                         background=Background(100.0, 100.0))
    whole = model.emissions(query)
    monkeypatch.setattr(copying, "CHUNK_ELEMENTS", 7)  # a block of one haplotype at a time
    buf = np.full((model.n_states, model.n_loci), np.nan)
    assert model.emissions(query, out=buf) is buf
    assert np.array_equal(buf, whole)
    logged = model.emissions(query, log=True)
    assert np.array_equal(logged, np.log(whole))
    assert np.all(whole[:, [0, -1]] == 1.0)  # the start and end loci emit nothing
    # The log emissions are the logarithms of the emissions, bit for bit, -inf for an impossible state 0.
    plain = CopyingModel(panel, positions, ne=1e4, genetic_map=1.0)
    with np.errstate(divide="ignore"):
        assert np.array_equal(plain.emissions(query, log=True, out=buf), np.log(plain.emissions(query)))
    assert np.all(buf[0, model.sites][query >= 0] == -np.inf)


def test_conventions_of_the_start_and_end_loci():
    panel, query, positions = random_case(8)
    model = CopyingModel(panel, positions, ne=1e4, genetic_map=1.0)
    n = model.n_haplotypes
    assert model.in_val == 0.0 and model.n_loci == panel.shape[1] + 2
    assert model.t_mat[1, 0].tolist() == [0.0, 1 / n, 1 / n]  # the start: each haplotype 1/n
    assert np.all(model.t_mat[-1, :2, 0] == 1.0) and np.all(model.t_mat[-1, :2, 1:] == 0.0)
    assert model.log_start.tolist() == [0.0] + [-np.inf] * n
    e_mat = model.emissions(query)
    assert np.all(e_mat[0, model.sites] == 0.0)  # state 0 is impossible at every site
    steps = model.t_mat[2:-1]
    np.testing.assert_allclose(steps[:, 1, 0] + steps[:, 1, 1] + (n - 1) * steps[:, 1, 2], 1.0)


def test_scaled_stays_finite_on_a_long_unlikely_query():
    # State 0 is impossible and the query's log-likelihood is far below -709,
    # where a state that stayed in itself would overflow the scaled backward values.
    rng = np.random.default_rng(9)
    panel = rng.integers(0, 2, size=(3, 4000)).astype(np.int8)
    query = rng.integers(0, 2, size=4000).astype(np.int8)
    model = CopyingModel(panel, switch_prob=0.01, mismatch=0.2)
    scaled = model.posterior(query, "fwd_bkwd_scaled")
    fast = model.posterior(query, "fwd_bkwd_fast")
    assert fast.tot_ll < -2000
    assert np.all(np.isfinite(scaled.post))
    np.testing.assert_allclose(scaled.post, fast.post, rtol=0, atol=1e-9)
    assert scaled.tot_ll == pytest.approx(fast.tot_ll, rel=1e-12)


def test_sampled_queries_follow_the_model():
    rng = np.random.default_rng(10)
    panel = rng.integers(0, 2, size=(20, 3000)).astype(np.int8)
    still = CopyingModel(panel, switch_prob=0.0, mismatch=1e-12)
    query, states = still.sample(seed=1)
    assert np.all(states == states[0]) and np.array_equal(query, panel[states[0] - 1])
    model = CopyingModel(panel, switch_prob=0.01, mismatch=0.05)
    query, states = model.sample(seed=2)
    switches = np.count_nonzero(np.diff(states))
    assert 20 < switches < 40  # about 3000 * 0.01 * 19/20 = 28.5
    copied = panel[states - 1, np.arange(3000)]
    assert 0.02 < np.mean(query != copied) < 0.08
    bg = CopyingModel(panel, cm=np.linspace(0, 30, 3000), ne=1e4,
                      background=Background(rate_in=20.0, rate_out=20.0, start=0.5))
    _, states = bg.sample(seed=3)
    assert 0.2 < np.mean(states == 0) < 0.8
    assert np.array_equal(bg.sample(seed=4)[0], bg.sample(seed=4)[0])


def test_parameters_from_the_literature():
    assert default_mismatch(3) == pytest.approx(0.5 * 1 / (3 + 1))  # theta = 1 / (1/1)
    theta = 1 / sum(1 / j for j in range(1, 99))
    assert default_mismatch(100) == pytest.approx(0.5 * theta / (100 + theta))
    r = switch_probabilities([0.0, 0.1, 0.1, 0.6], 50, ne=10_000)  # cM
    assert r.tolist() == pytest.approx([0.0, 1 - math.exp(-800 * 0.001), 0.0, 1 - math.exp(-800 * 0.005)])
    assert switch_probabilities([0.0, 1.0], 5, switch_rate=3.0)[1] == pytest.approx(1 - math.exp(-0.03))


PANEL = np.zeros((4, 5), dtype=np.int8)
POS = [10.0, 20.0, 30.0, 40.0, 50.0]

BAD = [
    ("query of the wrong length", dict(switch_prob=0.1), np.zeros(4, np.int8), ValueError,
     "the query has 4 sites but the panel has 5"),
    ("query of floats", dict(switch_prob=0.1), np.zeros(5), TypeError, "integer allele codes, not float64"),
    ("allele code below -1", dict(switch_prob=0.1), np.full(5, -3), ValueError, "allele code -3"),
    ("no switch parameter", dict(mismatch=0.1), None, ValueError, "give exactly one of ne, switch_rate"),
    ("two switch parameters", dict(ne=1e4, switch_prob=0.1), None, ValueError, "(got ne, switch_prob)"),
    ("ne without genetic positions", dict(ne=1e4), None, ValueError, "give the sites' genetic positions"),
    ("map not covering the sites", dict(ne=1e4, positions=POS, genetic_map=GeneticMap([15, 60], [0, 1])),
     None, MapError, "covers 15-60 bp; site 0 at 10 bp lies outside it (1 of 5 sites)"),
    ("unsorted positions", dict(ne=1e4, positions=[10, 30, 20, 40, 50], genetic_map=1.0), None, ValueError,
     "unsorted positions 30 (entry 1) and 20 (entry 2)"),
    ("duplicate positions", dict(ne=1e4, positions=[10, 20, 20, 40, 50], genetic_map=1.0), None, ValueError,
     "duplicate positions 20 (entry 1) and 20 (entry 2)"),
    ("positions of another length", dict(ne=1e4, positions=POS[:3], genetic_map=1.0), None, ValueError,
     "3 positions for a panel of 5 sites"),
    ("decreasing cM", dict(ne=1e4, cm=[0, 1, 0.5, 2, 3]), None, ValueError, "non-decreasing: 1 cM at site 1"),
    ("mismatch too large", dict(switch_prob=0.1, mismatch=1.5), None, ValueError, "mismatch at site 0 is 1.5"),
    ("mismatch zero", dict(switch_prob=0.1, mismatch=0.0), None, ValueError, "it must be > 0"),
    ("switch probability above 1", dict(switch_prob=[0, 0.5, 2, 0, 0]), None, ValueError, "probabilities"),
    ("background without genetic positions", dict(switch_prob=0.1, background=Background(1, 1)), None,
     ValueError, "a background state needs the sites' genetic positions"),
]


@pytest.mark.parametrize("what, params, query, error, message", BAD, ids=[b[0] for b in BAD])
def test_bad_inputs_are_named(what, params, query, error, message):
    with pytest.raises(error) as info:
        model = CopyingModel(PANEL, **params)
        model.emissions(query)
    assert message in str(info.value)


def test_other_misuse():
    with pytest.raises(ValueError, match="needs at least 3 panel haplotypes"):
        CopyingModel(PANEL[:2], switch_prob=0.1)
    model = CopyingModel(PANEL, [10, 20, 35, 40, 50], ne=1e4, genetic_map=1.0)
    with pytest.raises(ValueError, match="fwd_bkwd takes one transition matrix for every step"):
        model.inputs("fwd_bkwd", np.zeros(5, np.int8))
    with pytest.raises(ValueError, match="no such function 'fwd_bkwd_slow'"):
        model.inputs("fwd_bkwd_slow", np.zeros(5, np.int8))
    with pytest.raises(ValueError, match="out must be a C-contiguous float64 array of shape"):
        model.emissions(np.zeros(5, np.int8), out=np.empty((7, 5)))
    with pytest.raises(ValueError, match="Background.rate_in must be finite"):
        Background(rate_in=-1.0, rate_out=1.0)
