"""The copying models against lshmm's Li and Stephens HMM: the checks of
`make peers` (tools/peers.py) on a small simulated panel, in both of its
parameter settings; skipped where lshmm or msprime is not installed."""
import sys
from pathlib import Path

import pytest

pytest.importorskip("lshmm")
pytest.importorskip("msprime")

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
import peers  # noqa: E402


@pytest.fixture(scope="module")
def rows():
    return peers.run([80], length_mb=0.5, seed=5, progress=lambda _: None)


def test_every_function_agrees_with_lshmm(rows):
    assert {r.function for r in rows} == {"fwd_bkwd", "fwd_bkwd_fast", "fwd_bkwd_lowmem", "fwd_bkwd_scaled",
                                          "viterbi_path"}
    assert {r.setting for r in rows} == set(peers.SETTINGS)
    bad = [r for r in rows if not r.ok]
    assert not bad, peers.table(bad)


def test_the_default_mismatch_is_lshmms():
    import lshmm

    from vaskel.copying import default_mismatch

    for n in (3, 10, 500, 2000):
        assert default_mismatch(n) == pytest.approx(lshmm.core.estimate_mutation_probability(n), rel=1e-15)


def test_a_disagreement_fails():
    # A model whose emissions use another mismatch probability than lshmm is given.
    from simulated import simulate

    from vaskel.copying import CopyingModel
    from vaskel.readers import read_tree_sequence

    class Wrong(CopyingModel):
        def emissions(self, query, **kwargs):
            given = self.mismatch
            self.mismatch = given * 1.5
            try:
                return super().emissions(query, **kwargs)
            finally:
                self.mismatch = given

    panel, query = read_tree_sequence(simulate(40, 0.2, seed=2)).split("tsk_0:0")
    rows = peers.check(Wrong(panel, switch_prob=0.01, mismatch=0.01), query, "40", "wrong")
    assert rows and not any(r.ok for r in rows)
