"""Cohorts (vaskel.cohort): the same bits whatever decodes them, and a results store that survives a crash."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from processes import group_alive

from vaskel.cohort import (CohortResult, available_cpus, decode_cohort, decode_query, default_workers,
                           worker_memory)
from vaskel.copying import Background, CopyingModel
from vaskel.haplotypes import HaplotypeSet

FIELDS = ("path", "score", "tot_ll", "post0", "best", "best_post")


def make_model(n=40, m=300, seed=0, **params):
    rng = np.random.default_rng(seed)
    panel = rng.integers(0, 2, (n, m)).astype(np.int8)
    panel[rng.random((n, m)) < 0.01] = -1
    positions = np.cumsum(rng.integers(100, 2000, m)).astype(float)
    params = params or dict(genetic_map=1.0, ne=10_000)
    names = [f"s{j // 2}:{j % 2}" for j in range(n)]
    return CopyingModel(HaplotypeSet(panel, positions, names), **params)


@pytest.fixture(scope="module")
def model():
    return make_model(background=Background(200, 800), genetic_map=2.0, ne=10_000)


@pytest.fixture(scope="module")
def queries(model):
    return np.stack([model.sample(seed)[0] for seed in range(64)])


def same(a, b, fields=FIELDS):
    return {f: np.array_equal(getattr(a, f), getattr(b, f)) for f in fields}


def all_true(d):
    return all(d.values()), d


# ----------------------------------------------------------------------
# One query


@pytest.mark.parametrize("engine", ["engine", "cfunc"])
@pytest.mark.parametrize("background", [None, Background(100, 400)])
@pytest.mark.parametrize("haplotype_posterior", [True, False])
def test_decode_query_is_what_the_model_functions_give(background, haplotype_posterior, engine):
    model = make_model(background=background, genetic_map=1.0, ne=10_000)
    q, _ = model.sample(3)
    r = decode_query(model, q, haplotype_posterior=haplotype_posterior, engine=engine)
    path = model.viterbi(q)
    assert r.path.dtype == np.int32 and np.array_equal(r.path, path.haplotypes) and r.score == path.score
    if haplotype_posterior:
        post = model.posterior(q, "fwd_bkwd_scaled")
        hap = post.post[1:]
        assert np.array_equal(r.best, hap.argmax(axis=0)) and r.best.dtype == np.int32
        assert np.array_equal(r.best_post, hap.max(axis=0))
    elif engine == "cfunc":
        post = model.posterior(q, "fwd_bkwd_lowmem")
        assert r.best is None and r.best_post is None
        assert np.array_equal(r.post0, model.posterior(q, "fwd_bkwd_fast").post[0])
    else:  # the engine's post0 and tot_ll are fwd_bkwd_scaled's either way
        post = model.posterior(q, "fwd_bkwd_scaled")
        assert r.best is None and r.best_post is None
    assert r.tot_ll == post.tot_ll and np.array_equal(r.post0, post.post[0])
    if background is None:
        assert np.all(r.post0 == 0) and np.all(r.path >= 0)
    else:
        assert np.any(r.path == -1)


def test_ties_go_to_the_first_haplotype():
    model = make_model()
    panel = model.panel.copy()
    panel[5] = panel[2]  # two identical haplotypes: equal posteriors at every site
    twin = CopyingModel(panel, switch_prob=0.01, mismatch=0.01)
    r = decode_query(twin, panel[2])
    assert np.all(r.best != 5)


# ----------------------------------------------------------------------
# Many queries: the same bits on any number of workers, or on a cluster


def test_cohort_is_the_same_on_any_number_of_workers(model, queries):
    one_by_one = CohortResult.empty([f"query{i}" for i in range(len(queries))], model.names, model.n_sites, True)
    for i, q in enumerate(queries):
        one_by_one.put(i, decode_query(model, q))
    for workers in (0, 1, 3):
        r = decode_cohort(model, queries, workers=workers, progress=False, engine="cfunc")
        assert r.names == one_by_one.names and r.done.all()
        assert all_true(same(r, one_by_one))
        assert (r.peak_worker_memory > 0) == (workers > 0)
    assert r.query("query7").score == one_by_one.score[7]


@pytest.fixture(scope="module")
def by_cfunc(model, queries):
    """decode_query(..., engine="cfunc") on each query, stacked."""
    r = CohortResult.empty([f"query{i}" for i in range(len(queries))], model.names, model.n_sites, True)
    for i, q in enumerate(queries):
        r.put(i, decode_query(model, q, engine="cfunc"))
    return r


def _engine_here(model, queries, tmp_path, kwargs):
    return decode_cohort(model, queries, progress=False, **kwargs)


def _engine_resumed(model, queries, tmp_path, kwargs):
    # A partial run (the first 20 queries, a store of its own inputs), then the rows cut short
    # as a killed run leaves them: the rerun decodes only the rows not done.
    import vaskel.decode

    path = tmp_path / "engine.zarr"
    zarr = pytest.importorskip("zarr")
    decode_cohort(model, queries, store=path, progress=False, **kwargs)
    done = zarr.open_group(str(path), mode="a")["done"]
    done[20:] = np.zeros(len(queries) - 20, bool)
    decoded = []
    real = vaskel.decode.decode
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(vaskel.decode, "decode", lambda m, q, **kw: decoded.extend(q) or real(m, q, **kw))
        r = decode_cohort(model, queries, store=path, progress=False, **kwargs)
    assert np.array_equal(np.array(decoded), queries[20:])
    assert all_true(same(CohortResult.read(path), r))
    return r


def _engine_on_dask(model, queries, tmp_path, kwargs):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        return decode_cohort(model, queries, client=client, progress=False, **kwargs)


@pytest.mark.parametrize("run, kwargs", [
    (_engine_here, dict(workers=0)),
    (_engine_here, dict(threads=1)),
    (_engine_here, dict(threads=3)),
    (_engine_here, dict(workers=3)),
    (_engine_here, dict()),
    (_engine_resumed, dict(threads=2)),
    (_engine_on_dask, dict()),
    (_engine_on_dask, dict(threads=2)),
], ids=["workers=0", "threads=1", "threads=3", "workers=3", "default", "resumed store", "dask",
        "dask threads=2"])
def test_the_engine_gives_decode_query_s_bits(model, queries, by_cfunc, tmp_path, run, kwargs):
    r = run(model, queries, tmp_path, kwargs)
    assert r.names == by_cfunc.names and r.done.all()
    assert all_true(same(r, by_cfunc))


@pytest.mark.parametrize("made_by, hp, resumed", [
    ("cfunc", True, True), ("engine", True, True),  # the same bits: either resumes the other's store
    ("cfunc", False, False), ("engine", False, False),  # fwd_bkwd_lowmem's post0 and tot_ll or the scaled
])
def test_a_store_is_resumed_by_the_other_engine_only_where_the_bits_agree(model, queries, tmp_path, zarr_module,
                                                                          made_by, hp, resumed):
    from vaskel.cohort_store import ResultsStore, StoreMismatch

    path = tmp_path / "cohort.zarr"
    other = "engine" if made_by == "cfunc" else "cfunc"
    first = decode_cohort(model, queries[:6], store=path, progress=False, engine=made_by, workers=0,
                          haplotype_posterior=hp)
    meta = ResultsStore.describe(path)
    assert meta["engine"] == made_by
    assert meta["functions"] == ["fwd_bkwd_lowmem" if (made_by, hp) == ("cfunc", False) else "fwd_bkwd_scaled",
                                 "viterbi_path"]
    zarr_module.open_group(str(path), mode="a")["done"][3] = False
    if resumed:
        again = decode_cohort(model, queries[:6], store=path, progress=False, engine=other, workers=0,
                              haplotype_posterior=hp)
        assert all_true(same(again, first))
    else:
        with pytest.raises(StoreMismatch, match=_re(f"then (engine={made_by!r})")) as err:
            decode_cohort(model, queries[:6], store=path, progress=False, engine=other, workers=0,
                          haplotype_posterior=hp)
        assert f"resume with engine={made_by!r}" in str(err.value)
        assert ResultsStore.progress(path) == (5, 6)


def test_lean_cohort_keeps_no_haplotype_posterior(model, queries):
    r = decode_cohort(model, queries[:8], workers=2, haplotype_posterior=False, progress=False)
    assert r.best is None and r.best_post is None
    for i in range(8):
        d = decode_query(model, queries[i], haplotype_posterior=False)
        assert np.array_equal(r.post0[i], d.post0) and r.tot_ll[i] == d.tot_ll and np.array_equal(r.path[i], d.path)


def test_cohort_on_a_local_cluster(model, queries, tmp_path, capsys):
    distributed = pytest.importorskip("distributed")
    pytest.importorskip("zarr")
    reference = decode_cohort(model, queries, workers=0, progress=False)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        r = decode_cohort(model, queries, client=client, store=tmp_path / "c.zarr", progress=False)
        assert all_true(same(r, reference))
        assert r.peak_worker_memory > 0
        capsys.readouterr()
        decode_cohort(model, queries[:4], client=client, progress=True)  # Dask's own bar
        assert "100% Completed" in capsys.readouterr().out
    assert all_true(same(CohortResult.read(tmp_path / "c.zarr"), reference))


def test_workers_print_nothing(model, queries, capfd):
    decode_cohort(model, queries[:6], workers=2, progress=False)
    decode_cohort(model, queries[:2], workers=0, progress=False)
    out, _ = capfd.readouterr()
    assert out == ""


def test_progress_bar_counts_the_queries(model, queries, capsys):
    pytest.importorskip("tqdm")
    decode_cohort(model, queries[:5], workers=0, progress=True)
    err = capsys.readouterr().err
    assert "5/5" in err


# ----------------------------------------------------------------------
# Sizing


def test_default_workers_fit_the_cpus_and_the_memory(model, monkeypatch):
    import vaskel.cohort as cohort

    need = worker_memory(model)
    assert need > 4 * 8 * model.n_states * model.n_loci
    assert worker_memory(model, haplotype_posterior=False) < need
    monkeypatch.setattr(cohort, "available_memory", lambda: model.panel.nbytes + 3 * need + 1)
    assert default_workers(model) == min(3, available_cpus())
    assert default_workers(model, 2) == min(2, available_cpus())
    monkeypatch.setattr(cohort, "available_memory", lambda: 1 << 50)
    assert default_workers(model) == available_cpus()
    monkeypatch.setattr(cohort, "available_memory", lambda: need // 2)
    with pytest.warns(ResourceWarning, match="one worker needs about"):
        assert default_workers(model) == 1


# ----------------------------------------------------------------------
# The results store

@pytest.fixture
def zarr_module():
    return pytest.importorskip("zarr")


def test_store_holds_the_results_and_what_made_them(model, queries, tmp_path, zarr_module, monkeypatch):
    path = tmp_path / "cohort.zarr"
    first = decode_cohort(model, queries[:10], workers=2, store=path, progress=False)
    assert all_true(same(CohortResult.read(path), first))
    meta = zarr_module.open_group(str(path), mode="r").attrs["vaskel"]
    assert meta["panel"]["fingerprint"] == model.fingerprint()["panel"]
    assert meta["model"]["parameters"]["ne"] == 10_000 and meta["model"]["parameters"]["background"]["rate_in"] == 200
    assert meta["queries"]["names"] == [f"query{i}" for i in range(10)]
    assert meta["vaskel_version"] and meta["functions"] == ["fwd_bkwd_scaled", "viterbi_path"]
    assert not list(tmp_path.glob(".*partial"))

    # A rerun decodes nothing; one with rows missing decodes those alone.
    calls = counting_decoded(monkeypatch)
    assert all_true(same(decode_cohort(model, queries[:10], workers=0, store=path), first))
    assert calls == []
    group = zarr_module.open_group(str(path), mode="a")
    group["done"][3] = False
    group["done"][7] = False
    group["path"][3] = np.zeros(model.n_sites, np.int32)  # a half-written row
    again = decode_cohort(model, queries[:10], workers=0, store=path, progress=False)
    assert len(calls) == 2 and all_true(same(again, first))
    assert all_true(same(CohortResult.read(path), first))


def counting_decoded(monkeypatch):
    """The queries that decode_cohort's engine decodes from now on (a list that grows)."""
    import vaskel.decode

    calls = []
    real = vaskel.decode.decode

    def counting(model, queries, **kw):
        calls.extend(np.asarray(queries))
        return real(model, queries, **kw)

    monkeypatch.setattr(vaskel.decode, "decode", counting)
    return calls


def _changed_model():
    return make_model(background=Background(200, 800), genetic_map=2.0, ne=20_000)


def _changed_panel():
    m = make_model(background=Background(200, 800), genetic_map=2.0, ne=10_000)
    panel = m.panel.copy()
    panel[0, 0] = 1 - max(panel[0, 0], 0)
    return CopyingModel(panel, m.positions, genetic_map=2.0, ne=10_000, background=Background(200, 800),
                        names=m.names)


@pytest.mark.parametrize("change, message", [
    (dict(model=_changed_model), "model parameters (ne=10000.0 then, 20000.0 now)"),
    (dict(model=_changed_panel), "panel (haplotypes x sites 40 x 300 then, 40 x 300 now"),
    (dict(queries=lambda q: q[::-1].copy()), "queries (the same names, other alleles)"),
    (dict(queries=lambda q: q[:5]), "queries (10 queries then, 5 now)"),
    (dict(haplotype_posterior=False), "haplotype_posterior: True then, False now"),
    (dict(version="9.9.9"), "vaskel version: the store's"),
])
def test_store_refuses_other_inputs(model, queries, tmp_path, zarr_module, monkeypatch, change, message):
    import vaskel.cohort_store as cohort_store
    from vaskel.cohort_store import StoreMismatch

    path = tmp_path / "cohort.zarr"
    decode_cohort(model, queries[:10], workers=0, store=path, progress=False)
    before = CohortResult.read(path)
    m = change["model"]() if "model" in change else model
    q = change["queries"](queries[:10]) if "queries" in change else queries[:10]
    if "version" in change:
        monkeypatch.setattr(cohort_store, "package_version", lambda: change["version"])
    with pytest.raises(StoreMismatch) as err:
        decode_cohort(m, q, workers=0, store=path, progress=False,
                      haplotype_posterior=change.get("haplotype_posterior", True))
    assert message in str(err.value) and "Decode into a new store, or delete this one" in str(err.value)
    assert all_true(same(CohortResult.read(path), before))


CRASH_SCRIPT = """
import sys
import numpy as np
from vaskel.cohort import decode_cohort
from vaskel.copying import CopyingModel

def cohort():
    rng = np.random.default_rng(5)
    model = CopyingModel(rng.integers(0, 2, (200, 2500)).astype(np.int8), switch_prob=0.01, mismatch=0.01)
    return model, np.stack([model.sample(s)[0] for s in range({n})])

if __name__ == "__main__":
    model, queries = cohort()
    decode_cohort(model, queries, workers=2, store=sys.argv[1], progress=False, engine="cfunc")
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="watches the killed run's processes in /proc")
def test_store_survives_a_killed_run(tmp_path, zarr_module):
    import runpy

    n = 150
    script = tmp_path / "crash.py"
    script.write_text(textwrap.dedent(CRASH_SCRIPT.format(n=n)))
    path = tmp_path / "crash.zarr"
    proc = subprocess.Popen([sys.executable, str(script), str(path)], start_new_session=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        done_at_kill = 0
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and proc.poll() is None:
            if (path / "done").exists():
                try:
                    done_at_kill = int(np.count_nonzero(zarr_module.open_group(str(path), mode="r")["done"][:]))
                except Exception:  # the store is being made
                    done_at_kill = 0
                if done_at_kill >= 10:
                    break
            time.sleep(0.02)
        assert proc.poll() is None, f"the run ended before it could be killed: {proc.communicate()[1]!r}"
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        # Its workers notice and leave by themselves.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and group_alive(proc.pid):
            time.sleep(0.1)
        assert not group_alive(proc.pid), "worker processes outlived the killed run"
        # The shared memory went once the workers had attached: nothing for the tracker to find.
        err = proc.stderr.read().decode()
        assert "leaked" not in err and "resource_tracker" not in err, err
        assert not [f for f in os.listdir("/dev/shm") if f.startswith(f"vaskel_{proc.pid}_")]
    finally:
        if group_alive(proc.pid):
            os.killpg(proc.pid, signal.SIGKILL)
    killed = CohortResult.read(path)
    assert 10 <= killed.done.sum() < n, killed.done.sum()

    rerun = subprocess.run([sys.executable, str(script), str(path)], capture_output=True, text=True, timeout=300)
    assert rerun.returncode == 0, rerun.stderr
    model, queries = runpy.run_path(str(script), run_name="crash")["cohort"]()
    reference = decode_cohort(model, queries, workers=0, progress=False)
    resumed = CohortResult.read(path)
    assert resumed.done.all() and all_true(same(resumed, reference))
    assert np.array_equal(resumed.best_post[killed.done], killed.best_post[killed.done])


# ----------------------------------------------------------------------
# Bad inputs


def test_bad_inputs_are_named(model, queries, tmp_path, monkeypatch):
    (tmp_path / "file").write_text("x")
    (tmp_path / "dir").mkdir()
    (tmp_path / "dir" / "x").write_text("x")
    other_sites = HaplotypeSet(queries[:2], model.positions + 1, ["a:0", "a:1"])
    cases = [
        (dict(queries=queries[0]), ValueError, "queries must be 2-D"),
        (dict(queries=queries[:, :-1]), ValueError, "the query has 299 sites but the panel has 300"),
        (dict(queries=queries.astype(float)), TypeError, "integer allele codes"),
        (dict(queries=queries[:2], names=["a", "a"]), ValueError, "'a' appears more than once"),
        (dict(queries=queries[:2], names=["a"]), ValueError, "1 names for 2 queries"),
        (dict(queries=other_sites), ValueError, "the queries' sites are not the panel's"),
        (dict(queries=queries[:2], workers=-1), ValueError, "workers must be an int >= 0"),
        (dict(queries=queries[:2], workers=2.0), ValueError, "workers must be an int >= 0, not 2.0"),
        (dict(queries=queries[:2], workers=2, client=object()), ValueError, "give workers= or client=, not both"),
        (dict(queries=queries[:2], engine="numba"), ValueError, "engine must be one of engine, cfunc, not 'numba'"),
        (dict(queries=queries[:2], threads=0), ValueError, "threads must be an int >= 1"),
        (dict(queries=queries[:2], threads=True), ValueError, "threads must be an int >= 1"),
        (dict(queries=queries[:2], threads=2, workers=2), ValueError, "give threads= or workers=, not both"),
        (dict(queries=queries[:2], threads=2, engine="cfunc"), ValueError, 'threads= is for engine="engine"'),
    ]
    if "zarr" in sys.modules or _importable("zarr"):
        cases += [
            (dict(queries=queries[:2], store=tmp_path / "file"), ValueError, "is not a results store of vaskel"),
            (dict(queries=queries[:2], store=tmp_path / "dir"), ValueError, "is not a results store of vaskel"),
        ]
    for kwargs, exc, message in cases:
        kwargs = dict(kwargs)
        q = kwargs.pop("queries")
        with pytest.raises(exc, match=_re(message)):
            decode_cohort(model, q, progress=False, **kwargs)
    monkeypatch.setitem(sys.modules, "zarr", None)
    with pytest.raises(ImportError, match=_re('a results store needs the optional package \'zarr\': pip install "vaskel[cohort]"')):
        decode_cohort(model, queries[:2], store=tmp_path / "new.zarr", workers=0)


@pytest.mark.parametrize("engine", ["engine", "cfunc"])
def test_a_query_whose_probability_underflows_raises_as_decode_query_does(engine):
    # The smallest mismatch probability there is, at a site where the query carries an allele
    # no haplotype has: every state's term rounds to 0.
    model = CopyingModel(np.zeros((3, 5), dtype=np.int8), switch_prob=0.1, mismatch=5e-324)
    q = np.array([0, 0, 1, 0, 0], dtype=np.int8)
    with pytest.raises(ZeroDivisionError):
        decode_query(model, q, engine=engine)
    message = "query 'b', row 1" if engine == "engine" else "float division"
    with pytest.raises(ZeroDivisionError, match=_re(message)):
        decode_cohort(model, np.stack([q * 0, q]), names=["a", "b"], workers=0, engine=engine, progress=False)


def _importable(name):
    import importlib.util

    return importlib.util.find_spec(name) is not None


def _re(text):
    import re

    return re.escape(text)


def test_model_fingerprint_and_shared_panel(model):
    fp = model.fingerprint()
    copy = model.with_panel(model.panel.copy())
    assert copy.fingerprint() == fp and copy.panel is not model.panel and copy.t_mat is model.t_mat
    q, _ = model.sample(1)
    assert all_true(same(decode_query(copy, q), decode_query(model, q)))
    assert make_model(background=Background(200, 800), genetic_map=2.0, ne=10_001).fingerprint()["model"] != fp["model"]
    assert json.loads(json.dumps(model.parameters)) == model.parameters
    with pytest.raises(ValueError, match="C-contiguous int8 array of shape"):
        model.with_panel(model.panel[:, ::2])


# ----------------------------------------------------------------------
# A damaged store is never read back as results


def _chunk(store, array, row):
    """The file of `array`'s chunk that holds `row` (Zarr 3 or Zarr 2 layout)."""
    for rel in (f"c/{row}/0", f"c/{row}", f"{row}.0", f"{row}"):
        f = store / array / rel
        if f.is_file():
            return f
    raise AssertionError(f"no chunk file for row {row} of {array} in {sorted(p.name for p in (store / array).iterdir())}")


def _delete(f, store, array):
    f.unlink()


def _truncate(f, store, array):
    data = f.read_bytes()
    f.write_bytes(data[: len(data) // 2])


def _swap(f, store, array):
    f.write_bytes(_chunk(store, array, 2).read_bytes())  # another row's intact chunk


@pytest.mark.parametrize("array, damage", [
    ("path", _delete), ("post0", _truncate), ("best_post", _swap), ("score", _delete), ("tot_ll", _truncate),
    ("checksum", _delete), ("best", _swap),
])
def test_a_damaged_row_is_never_read_as_results(model, queries, tmp_path, zarr_module, monkeypatch, array, damage):
    from vaskel.cohort_store import StoreDamaged

    path = tmp_path / "cohort.zarr"
    first = decode_cohort(model, queries[:6], workers=0, store=path, progress=False)
    damage(_chunk(path, array, 3), path, array)
    with pytest.raises(StoreDamaged) as err:
        CohortResult.read(path)
    text = str(err.value)
    assert repr(str(path)) in text and f"array {array!r} of query 'query3' (row 3)" in text, text

    calls = counting_decoded(monkeypatch)
    with pytest.warns(UserWarning, match=_re(f"array {array!r} of query 'query3' (row 3)")) as record:
        again = decode_cohort(model, queries[:6], workers=0, store=path, progress=False)
    assert repr(str(path)) in str(record[0].message)
    assert len(calls) == 1 and np.array_equal(calls[0], queries[3])
    assert all_true(same(again, first))
    assert all_true(same(CohortResult.read(path), first))


def test_damage_everywhere_is_counted_and_a_lost_done_flag_is_decoded_again(model, queries, tmp_path, zarr_module):
    from vaskel.cohort_store import ResultsStore, StoreDamaged

    path = tmp_path / "cohort.zarr"
    first = decode_cohort(model, queries[:8], workers=0, store=path, progress=False)
    for row in range(1, 6):
        _chunk(path, "post0", row).unlink()
    _chunk(path, "done", 7).unlink()  # reads as not done: decoded again, not an error
    assert ResultsStore.progress(path) == (7, 8)
    with pytest.raises(StoreDamaged, match=r"row 1\).*row 2\).*row 3\).*and 2 more damaged rows"):
        CohortResult.read(path)
    with pytest.warns(UserWarning, match="and 2 more damaged rows"):
        again = decode_cohort(model, queries[:8], workers=0, store=path, progress=False)
    assert all_true(same(again, first)) and ResultsStore.progress(path) == (8, 8)


def test_store_keeps_what_the_run_was_and_says_what_it_holds(model, queries, tmp_path, zarr_module):
    from vaskel.cohort_store import FORMAT, ResultsStore, StoreMismatch

    path = tmp_path / "cohort.zarr"
    run = {"command": ["vaskel", "decode", "--panel", "p.vcf.gz"], "targets": "t.vcf.gz", "threads": 2}
    r = decode_cohort(model, queries[:4], workers=0, store=path, progress=False, run_info=run)
    meta = ResultsStore.describe(path)
    assert meta["run"] == run and meta["format"] == FORMAT and meta["queries"]["names"] == list(r.names)
    assert ResultsStore.progress(path) == (4, 4)
    # Not compared on resume, and not replaced either: the store says how it was made.
    decode_cohort(model, queries[:4], workers=0, store=path, progress=False, run_info={"other": 1})
    assert ResultsStore.describe(path)["run"] == run
    with pytest.raises(ValueError, match="run_info must be a mapping of JSON values"):
        decode_cohort(model, queries[:4], workers=0, store=tmp_path / "new.zarr", run_info={"x": object()})
    assert not (tmp_path / "new.zarr").exists()

    # A store made before rows carried checksums is refused, never read unchecked.
    group = zarr_module.open_group(str(path), mode="a")
    old = dict(group.attrs["vaskel"], format=1)
    group.attrs["vaskel"] = old
    for call in (lambda: CohortResult.read(path),
                 lambda: decode_cohort(model, queries[:4], workers=0, store=path, progress=False)):
        with pytest.raises(StoreMismatch, match="was made by an older vaskel \\(store format 1"):
            call()
    assert ResultsStore.describe(path)["format"] == 1 and ResultsStore.progress(path) == (4, 4)
    with pytest.raises(ValueError, match="not a results store of vaskel"):
        ResultsStore.describe(tmp_path)
