"""The engine on the panel in bits (vaskel.decode) against decode_query, bit for bit.

Every field of decode_query(model, q, haplotype_posterior=True) (path, score,
tot_ll, post0, best, best_post) must come out of the engine with the same
bits, whatever the batch, the threads and the checkpoint interval.

Queries run side by side in the lanes of the registers (8 with AVX-512, 4
with AVX2, 1 on the portable path); test builds choose the width with
_engine._set_lanes, and the bit-for-bit tests run on each width the CPU has
(the `lanes` fixture).
"""
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from vaskel.cohort import QueryResult, decode_query
from vaskel.copying import Background, CopyingModel
from vaskel.decode import Decoded, decode, decode_one, default_threads, engine_memory

FIELDS = QueryResult._fields
LANE_SETS = ("scalar", "avx2", "avx512")


def _engine():
    from vaskel import _engine as module

    return module


@pytest.fixture(params=LANE_SETS if hasattr(_engine(), "_set_lanes") else ("default",))
def lanes(request):
    """Each register width this build and CPU offer in turn, the one before restored after."""
    engine = _engine()
    if request.param == "default":
        yield request.param
        return
    before = engine.lanes()
    try:
        if engine._set_lanes(request.param) != request.param:
            pytest.skip(f"this CPU or build has no {request.param} lanes")
        yield request.param
    finally:
        engine._set_lanes(before)
SOON = 0.5 * float(os.environ.get("VASKEL_TEST_TIME_SCALE", "1"))


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def references(model, queries):
    return [decode_query(model, q, haplotype_posterior=True, engine="cfunc") for q in queries]


def assert_same(decoded, refs, posterior=True):
    assert isinstance(decoded, Decoded)
    for i, ref in enumerate(refs):
        for f in FIELDS:
            got = getattr(decoded, f)
            if not posterior and f in ("best", "best_post"):
                assert got is None
                continue
            assert same_bits(got[i], getattr(ref, f)), (i, f, got[i], getattr(ref, f))


def random_model(seed, *, background, missing, alleles, ties):
    rng = np.random.default_rng(seed)
    n, m = int(rng.integers(1, 60)), int(rng.integers(1, 80))
    panel = rng.integers(0, alleles, size=(n, m)).astype(np.int8)
    if missing:
        panel[rng.random((n, m)) < 0.15] = -1
    if ties and n >= 4:
        panel[2] = panel[0]
        panel[n - 1] = panel[0]
    bg = None
    if background:
        bg = Background(rate_in=float(rng.uniform(0, 40)), rate_out=float(rng.uniform(0, 40)),
                        start=float(rng.uniform(0, 0.5)))
    model = CopyingModel(panel, cm=np.sort(rng.uniform(0, 4, m)), ne=float(rng.uniform(10, 5e4)),
                         background=bg, mismatch=None if n >= 3 else 0.02)
    queries = rng.integers(-1 if missing else 0, alleles + 1, size=(5, m)).astype(np.int8)
    if ties and n >= 4:
        queries[0] = np.where(panel[0] < 0, 0, panel[0])  # copies the tied haplotypes exactly
    return model, queries


@pytest.mark.parametrize("background", [False, True], ids=["no-bg", "bg"])
@pytest.mark.parametrize("missing", [False, True], ids=["called", "missing"])
@pytest.mark.parametrize("alleles,ties", [(2, False), (2, True), (4, False), (4, True)])
@pytest.mark.parametrize("seed", range(4))
def test_random_models_bit_for_bit(seed, background, missing, alleles, ties, lanes):
    model, queries = random_model(seed, background=background, missing=missing, alleles=alleles,
                                  ties=ties)
    refs = references(model, queries)
    for every in (None, 1, 3):
        assert_same(decode(model, queries, threads=2, checkpoint_every=every), refs)


@pytest.fixture(scope="module")
def msprime_model():
    msprime = pytest.importorskip("msprime")
    ts = msprime.sim_ancestry(150, sequence_length=2e5, recombination_rate=1e-8, population_size=1e4,
                              random_seed=5)
    ts = msprime.sim_mutations(ts, rate=2e-8, random_seed=5)
    g = ts.genotype_matrix().T.astype(np.int8)
    panel, queries = g[:-17], g[-17:].copy()
    queries[3, ::7] = -1
    positions = ts.tables.sites.position
    plain = CopyingModel(panel, positions, genetic_map=1.0, ne=1e4)
    with_bg = CopyingModel(panel, positions, genetic_map=1.0, ne=1e4,
                           background=Background(rate_in=2.0, rate_out=50.0))
    return plain, with_bg, queries


@pytest.mark.parametrize("which", [0, 1], ids=["no-bg", "bg"])
def test_msprime_panel_every_batch_size_and_thread_count(msprime_model, which, lanes):
    model, queries = msprime_model[which], msprime_model[2]
    refs = references(model, queries)
    for threads in (1, 2, 3):
        for size in range(1, 18):
            assert_same(decode(model, queries[:size], threads=threads), refs[:size])


def test_checkpoint_intervals_give_the_same_bits(msprime_model, lanes):
    model, queries = msprime_model[1], msprime_model[2][:3]
    refs = references(model, queries)
    for every in (1, 2, 5, 64, model.n_loci - 2, model.n_loci - 1, 10 * model.n_loci):
        assert_same(decode(model, queries, threads=1, checkpoint_every=every), refs)


@pytest.mark.parametrize("every", [None, 50, 7])
def test_a_thousand_states(lanes, every):
    # Columns larger than a core's cache, missing panel entries, no background.
    rng = np.random.default_rng(7)
    panel = (rng.random((1000, 400)) < 0.3).astype(np.int8)
    panel[rng.random(panel.shape) < 0.01] = -1
    model = CopyingModel(panel, switch_prob=0.02, background=None)
    queries = (rng.random((3, 400)) < 0.3).astype(np.int8)
    assert_same(decode(model, queries, threads=2, checkpoint_every=every), references(model, queries))


def test_without_the_haplotype_posterior(msprime_model, lanes):
    model, queries = msprime_model[1], msprime_model[2][:4]
    decoded = decode(model, queries, haplotype_posterior=False, threads=2)
    assert_same(decoded, references(model, queries), posterior=False)


def test_an_unreachable_background_whose_backward_values_overflow(lanes):
    # Nothing enters the background (rate_in 0, start 0), which emits more
    # than the copying states do: its scaled backward value overflows to inf,
    # and the products 0 * inf are zeros (the guarded statements).
    rng = np.random.default_rng(1)
    n, m = 20, 4000
    panel = (rng.random((n, m)) < 0.1).astype(np.int8)
    model = CopyingModel(panel, cm=np.linspace(0, 1, m), ne=1000.0, mismatch=0.3,
                         background=Background(rate_in=0.0, rate_out=1.0, start=0.0))
    queries = np.zeros((3, m), dtype=np.int8)
    queries[1, ::5] = 1
    queries[2, ::3] = -1
    refs = references(model, queries)
    assert_same(decode(model, queries, threads=2, checkpoint_every=50), refs)


def test_decode_one_and_the_method(msprime_model):
    model, queries = msprime_model[1], msprime_model[2][:2]
    refs = references(model, queries)
    one = decode_one(model, queries[0])
    assert isinstance(one, QueryResult)
    assert all(same_bits(getattr(one, f), getattr(refs[0], f)) for f in FIELDS if f not in
               ("score", "tot_ll"))
    assert type(one.score) is float and one.score == refs[0].score
    assert type(one.tot_ll) is float and one.tot_ll == refs[0].tot_ll
    assert decode_one(model, queries[0], haplotype_posterior=False).best is None
    assert_same(model.decode(queries, threads=1), refs)


def test_model_pickles_and_changes_panel_after_a_decode(msprime_model):
    model, queries = msprime_model[0], msprime_model[2][:2]
    first = decode(model, queries, threads=1)
    again = pickle.loads(pickle.dumps(model))
    assert "_bit_panel" not in again.__dict__
    assert_same(decode(again, queries, threads=1), references(model, queries))
    other = model.with_panel(np.ascontiguousarray(model.panel[::-1]))
    assert not same_bits(decode(other, queries, threads=1).path, first.path)
    assert_same(decode(other, queries, threads=1), references(other, queries))


def test_tiny_models(lanes):
    # One haplotype, one site; the query's allele absent from the panel.
    for panel, query in [([[0]], [1]), ([[1]], [-1]), ([[0], [0]], [0]), ([[-1], [-1], [-1]], [0])]:
        model = CopyingModel(np.array(panel, dtype=np.int8), switch_prob=0.1, mismatch=0.01)
        q = np.array([query], dtype=np.int8)
        assert_same(decode(model, q, threads=1), references(model, q))


def test_no_queries():
    model = CopyingModel(np.zeros((3, 4), dtype=np.int8), switch_prob=0.1)
    d = decode(model, np.zeros((0, 4), dtype=np.int8))
    assert d.path.shape == (0, 4) and d.score.shape == (0,) and d.best is not None


def test_a_zero_forward_column_raises_as_decode_query_does(lanes):
    # The smallest mismatch probability there is, at a site where the query
    # carries an allele no haplotype has: every state's term rounds to 0.
    panel = np.zeros((3, 5), dtype=np.int8)
    model = CopyingModel(panel, switch_prob=0.1, mismatch=5e-324)
    q = np.array([0, 0, 1, 0, 0], dtype=np.int8)
    with pytest.raises(ZeroDivisionError):
        decode_query(model, q, engine="cfunc")
    with pytest.raises(ZeroDivisionError, match="query 1"):
        decode(model, np.stack([q * 0, q]), threads=2)
    with pytest.raises(ZeroDivisionError, match="^float division$"):
        decode_one(model, q)


@pytest.mark.parametrize("kwargs,error,match", [
    ({"threads": 0}, ValueError, "threads"),
    ({"threads": 1.5}, ValueError, "threads"),
    ({"threads": True}, ValueError, "threads"),
    ({"checkpoint_every": 0}, ValueError, "checkpoint_every"),
])
def test_bad_arguments(kwargs, error, match):
    model = CopyingModel(np.zeros((3, 4), dtype=np.int8), switch_prob=0.1)
    with pytest.raises(error, match=match):
        decode(model, np.zeros((1, 4), dtype=np.int8), **kwargs)


@pytest.mark.parametrize("queries,error,match", [
    (np.zeros((2, 5), dtype=np.int8), ValueError, "5 sites but the panel has 4"),
    (np.zeros(4, dtype=np.int8), ValueError, "2-D"),
    (np.full((1, 4), 0.5), TypeError, "integer allele codes"),
    (np.full((1, 4), 200), ValueError, "allele code 200"),
])
def test_bad_queries(queries, error, match):
    model = CopyingModel(np.zeros((3, 4), dtype=np.int8), switch_prob=0.1)
    with pytest.raises(error, match=match):
        decode(model, queries)


def test_engine_memory_is_flat_in_the_sites():
    lanes = _engine().lane_width()
    per_thread = []
    for m in (10_000, 160_000):
        model = CopyingModel(np.zeros((100, m), dtype=np.int8), switch_prob=0.01)
        per_thread.append(engine_memory(model, threads=2) - engine_memory(model, threads=1))
        # Checkpoints of both recursions and one segment: about 3 sqrt(l) columns of k x lanes doubles.
        assert per_thread[-1] < 5 * np.sqrt(m + 2) * 101 * lanes * 8 + 2 * (m + 2)
    assert per_thread[1] < 4.5 * per_thread[0]  # 16 times the sites
    assert default_threads() >= 1


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs POSIX signals")
def test_ctrl_c_ends_a_long_call_promptly():
    rng = np.random.default_rng(3)
    panel = rng.integers(0, 2, size=(400, 20_000)).astype(np.int8)
    model = CopyingModel(panel, switch_prob=0.01)
    queries = rng.integers(0, 2, size=(64, 20_000)).astype(np.int8)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, interrupt)
    try:
        for threads in (1, 2):
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            start = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                decode(model, queries, threads=threads)
            assert time.monotonic() - start < 0.2 + SOON
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    # And the next call runs as before.
    small = queries[:2, :]
    assert_same(decode(model, small, threads=2), references(model, small))


@pytest.mark.skipif(bool(os.environ.get("VASKEL_SANITIZED")),
                    reason="the sanitizers hold freed memory in quarantine")
def test_ctrl_c_in_a_child_leaks_nothing(tmp_path):
    # Many interrupted calls in a fresh interpreter: its memory and threads stay flat.
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent("""
        import resource, signal, threading, numpy as np
        from vaskel.copying import CopyingModel
        from vaskel.decode import decode
        rng = np.random.default_rng(1)
        model = CopyingModel(rng.integers(0, 2, size=(300, 8000)).astype(np.int8), switch_prob=0.01)
        queries = rng.integers(0, 2, size=(32, 8000)).astype(np.int8)
        def stop(signum, frame):
            raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, stop)
        peaks = []
        for i in range(30):
            signal.setitimer(signal.ITIMER_REAL, 0.02)
            try:
                decode(model, queries, threads=3)
            except KeyboardInterrupt:
                pass
            peaks.append(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
        print(peaks[9], peaks[-1], threading.active_count())
    """))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    peak10, peak30, threads = map(int, out.stdout.split())
    assert peak30 - peak10 < 20_000  # kB
    assert threads == 1
