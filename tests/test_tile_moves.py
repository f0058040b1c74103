"""The fast forms move blocks of columns between the k x l arrays and
contiguous scratch (tiles of loci, in transposed registers where rows are
contiguous). Their results equal the element-by-element references bit for
bit across tile boundaries and on rows of every alignment: a row of l doubles
starts on a register boundary only when l % 4 == 0 (l % 8 == 0 for a cache
line), so l = 131, 133, 134 and 136 put the rows at every phase."""

import zlib

import numpy as np
import pytest

import reference_path
from conftest import pooled_model
from pooled_support import assert_matches_reference

# Logarithms of zeros warn; the values are what matters.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

# k: within one register, a few registers, with a partial last one. l: more
# than a tile of 128 loci (the first cut short to an aligned column), and
# several of the log-space passes' blocks of 8.
SHAPES = [(k, l) for k in (3, 9, 17) for l in (131, 133, 134, 136)]


def seeded(*key):
    return np.random.default_rng(zlib.crc32(repr(key).encode()))


@pytest.mark.parametrize("name", ["fwd_bkwd_fast", "fwd_bkwd_lowmem", "fwd_bkwd_scaled"])
@pytest.mark.parametrize("k,l", SHAPES)
def test_posteriors_over_tiles_and_row_phases(math_path, name, k, l):
    e_mat, t_mat = pooled_model(seeded(name, k, l), k, l)
    assert_matches_reference(name, e_mat, t_mat, 0.9 / k)


@pytest.mark.parametrize("l", [83, 86])
def test_scaled_with_tiles_narrowed_for_many_states(math_path, l):
    # Above 2048 states a tile of the scaled passes has 64 loci (its scratch
    # stays in the cache): tile boundaries at 64 columns.
    k = 2100
    e_mat, t_mat = pooled_model(seeded(k, l), k, l)
    assert_matches_reference("fwd_bkwd_scaled", e_mat, t_mat, 0.9 / k)


# From 224 states on, the Viterbi scores move their tiles (of 64 loci here)
# beside the steps. Above about 3280 states the tiles have 32 loci and the
# back-pointers go out in whole cache lines from a ring of two tiles, streamed
# where pt's rows are aligned (l = 128: rows of 256 bytes) and stored as before
# where they are not (l = 131). The reference takes seconds there: one per
# shape, for every path.
_REFERENCE_PATHS = {}


@pytest.mark.parametrize("k,l", SHAPES + [(300, 131), (300, 136), (3300, 128), (3300, 131)])
def test_viterbi_over_tiles_and_row_phases(math_path, capsys, k, l):
    rng = seeded("viterbi", k, l)
    e_mat0 = np.log(rng.uniform(0.0, 1.0, size=(k, l)))
    t_mat0 = np.log(rng.uniform(0.0, 1.0, size=(l, 3, 3)))
    end_p0 = np.log(rng.uniform(0.0, 1.0, size=k))
    if (k, l) not in _REFERENCE_PATHS:
        _REFERENCE_PATHS[k, l] = reference_path.viterbi_path(e_mat0, t_mat0, end_p0)
    want_path, want_score = _REFERENCE_PATHS[k, l]
    from vaskel import cfunc

    capsys.readouterr()
    got = cfunc.viterbi_path(e_mat0, t_mat0, end_p0)
    assert np.array_equal(got, want_path)
    assert capsys.readouterr().out == f"Log likelihood Path: {want_score:.3f}\n"
