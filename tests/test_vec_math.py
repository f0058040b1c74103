"""The vectorised exp and log of the numeric core against the system math library.

The C++ validation program (tests/core/vec_math_check.cpp), built by CMake beside the
module with its flags (cmake_build.py finds it), runs on about a million inputs per range;
every result must equal std::exp / std::log bit for bit.
"""

import os
import pickle
import platform
import re
import subprocess
import sys
from pathlib import Path

import cmake_build
import pytest
from conftest import same_result

ROOT = Path(__file__).resolve().parent.parent
GENERATOR = ROOT / "tools" / "gen_libm_tables.py"
TABLES = ROOT / "core" / "vmath" / "libm_tables.inc"
DATA_FILE = ROOT / "tools" / "data" / "libm-exp-log-tables.txt"

VECTOR_PATHS = ("avx2", "avx512")
ROW = re.compile(r"^(scalar|avx2|avx512)\s+(exp|log)\s+(.+?)\s+(\d+)\s+(\d+)$")


@pytest.fixture(scope="module")
def check_program():
    """(build kind, path of vec_math_check): "native", or "scalar-only" in a portable build
    (make test-portable)."""
    kind = "scalar-only" if cmake_build.option("VASKEL_PORTABLE") else "native"
    return kind, cmake_build.program("vec_math_check")


def _run(program, *args):
    done = subprocess.run([str(program), *args], capture_output=True, text=True, timeout=900)
    return done.returncode, done.stdout, done.stderr


def _value(text, label):
    match = re.search(rf"^{re.escape(label)}:\s*(.*)$", text, re.MULTILINE)
    assert match, f"no '{label}' line in:\n{text}"
    return match.group(1).strip()


def test_every_vector_path_is_bit_identical_to_the_library(check_program):
    kind, program = check_program
    code, out, err = _run(program, "1000000")
    assert code == 0, out + err
    paths = _value(out, "vector paths on this CPU").split()
    paths = [] if paths == ["none"] else paths
    if kind == "scalar-only":
        assert paths == []
    # Where GNU libc exports the inner routines behind exp and log, the scalar path calls them.
    # (A build with VASKEL_LIBM_INNER off, make test-libm-public, calls the public ones.)
    inner = (kind == "native" and platform.machine() == "x86_64"
             and platform.libc_ver()[0] == "glibc" and cmake_build.option("VASKEL_LIBM_INNER"))
    assert _value(out, "scalar exp and log") == (
        "the library's inner routines" if inner else "the library's public functions")
    rows = [m.groups() for m in map(ROW.match, out.splitlines()) if m]
    assert {row[0] for row in rows} == {"scalar", *paths}
    assert [row for row in rows if int(row[4]) != 0] == [], err
    # Random ranges (also under other rounding modes and flush-to-zero) for the vector paths;
    # edge values with errno and short or in-place arrays for every path.
    checked = {(path, fn, what) for path, fn, what, _, _ in rows}
    for path in ("scalar", *paths):
        for fn, what in (("exp", "uniform[-50,0]"), ("log", "uniform[1,4]"),
                         ("exp", "random-bits"), ("log", "random-bits"),
                         ("exp", "uniform[-50,0] (FTZ+DAZ)"), ("log", "uniform[1,4] (downward)")):
            assert (path, fn, what) in checked
    for path in ("scalar", *paths):
        for fn in ("exp", "log"):
            for what in ("edge values", "edge values: errno", "lengths 0..40, offsets, in place"):
                assert (path, fn, what) in checked
    assert _value(out, "total differences") == "0"
    # Every path found identical here must also pass the self-check; the widest one is used.
    assert _value(out, "self-check chose") == (paths[-1] if paths else "scalar")


def test_forced_scalar_path_gives_the_vector_paths_results(check_program):
    kind, program = check_program
    code, out, err = _run(program, "--paths", "200000")
    assert code == 0, out + err
    chosen = _value(out, "self-check chose")
    assert _value(out, "active path") == chosen
    if kind == "scalar-only":
        assert chosen == "scalar"
    available = [p for p in VECTOR_PATHS if _value(out, f"cpu has {p}") == "yes"]
    comparisons = re.findall(r"^(exp|log) forced scalar vs forced (\w+): (\d+) inputs, (\d+) "
                             r"differences$", out, re.MULTILINE)
    assert {(fn, p) for fn, p, _, _ in comparisons} == {
        (fn, p) for fn in ("exp", "log") for p in available}
    assert all(int(n) > 200000 and d == "0" for _, _, n, d in comparisons)
    assert "FAIL" not in out


# --------------------------------------------------------------------------
# The self-check inside the module

# Each function on small seeded models (the pooled ones with full and part-filled registers
# of states); the results pickled to the file named by argv[1].
DECODE_SCRIPT = """
import pickle, sys
import numpy as np
from vaskel import cfunc
results = {"path": cfunc._math_path()}
for k in (9, 12):
    rng = np.random.default_rng(k)
    l = 40
    e_mat = rng.uniform(0.01, 1.0, size=(k, l))
    t_mat = np.empty((l, 3, 3))
    t_mat[:] = [[0.97, 0.03 / (k - 1), 0.03 / (k - 1)], [0.03, 0.96, 0.001],
                [0.03, 0.001, 0.96]]
    t_mat[:, 0, 0] -= rng.uniform(0.0, 0.01, size=l)
    p = rng.uniform(0.01, 1.0, size=(k, k))
    p /= p.sum(axis=1, keepdims=True)
    fwd = np.zeros((k, l))
    fwd[:, 0] = np.log(1.0 / k) + np.log(e_mat[:, 0])
    bwd = np.zeros((k, l))
    results[k] = {
        "fwd_bkwd": cfunc.fwd_bkwd(e_mat, p - np.eye(k), fwd, bwd, None, full=True,
                                   output=False),
        "fwd_bkwd_fast": cfunc.fwd_bkwd_fast(e_mat, t_mat, full=True, output=False),
        "fwd_bkwd_lowmem": cfunc.fwd_bkwd_lowmem(e_mat, t_mat, full=True, output=False),
        "fwd_bkwd_scaled": cfunc.fwd_bkwd_scaled(e_mat, t_mat, full=True, output=False),
        "viterbi_path": cfunc.viterbi_path(np.log(e_mat), np.log(t_mat),
                                           np.full(k, -np.log(k))),
    }
with open(sys.argv[1], "wb") as f:
    pickle.dump(results, f)
"""


def _decode_in_subprocess(cfunc, tmp_path, env_var=None, value=None):
    env = dict(os.environ, PYTHONPATH=str(Path(cfunc.__file__).resolve().parent.parent))
    env.pop("VASKEL_TEST_LIBM_DRIFT", None)
    env.pop("VASKEL_TEST_BASELINE_CPU", None)
    if env_var:
        env[env_var] = value
    out = tmp_path / f"results-{env_var}-{value}.pickle"
    done = subprocess.run([sys.executable, "-c", DECODE_SCRIPT, str(out)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "Warning" not in done.stderr
    with open(out, "rb") as f:
        return done.stdout, pickle.load(f)


def _assert_same_results(results, normal):
    for k in (9, 12):
        for name in ("fwd_bkwd", "fwd_bkwd_fast", "fwd_bkwd_lowmem", "fwd_bkwd_scaled",
                     "viterbi_path"):
            assert same_result(results[k][name], normal[k][name]), (k, name)


@pytest.mark.parametrize("drift", ["exp", "log", "exp,log"])
def test_a_library_that_differs_from_the_vector_code_keeps_the_scalar_path(cfunc, tmp_path,
                                                                         drift):
    # The test build lets the self-check see a system library that differs from the vector
    # sequence on about 1e-4 of inputs, as another build of it would: the module must then run
    # on the scalar calls, silently, with unchanged results.
    if not hasattr(cfunc, "_math_path"):
        pytest.skip("a release build has no way to simulate another system library")
    normal_out, normal = _decode_in_subprocess(cfunc, tmp_path)
    drifted_out, drifted = _decode_in_subprocess(cfunc, tmp_path, "VASKEL_TEST_LIBM_DRIFT", drift)
    assert drifted["path"] == "scalar"
    assert drifted_out == normal_out
    _assert_same_results(drifted, normal)


def test_a_cpu_without_avx2_gives_the_same_results(cfunc, tmp_path):
    # The test build can hide AVX2 and AVX-512 from the module: every kernel then runs the
    # code of a baseline x86-64 CPU (the scalar calls with SSE2 arithmetic around them).
    if not hasattr(cfunc, "_math_path"):
        pytest.skip("a release build has no way to hide the CPU's instructions")
    normal_out, normal = _decode_in_subprocess(cfunc, tmp_path)
    base_out, base = _decode_in_subprocess(cfunc, tmp_path, "VASKEL_TEST_BASELINE_CPU", "1")
    assert base["path"] == "scalar"
    assert base_out == normal_out
    _assert_same_results(base, normal)


# --------------------------------------------------------------------------
# The generated tables


@pytest.mark.skipif(not DATA_FILE.exists(), reason="the measured data file is not present")
def test_committed_tables_match_the_generator(tmp_path):
    out = tmp_path / "libm_tables.inc"
    subprocess.run([sys.executable, str(GENERATOR), str(DATA_FILE), "-o", str(out)], check=True)
    assert out.read_text() == TABLES.read_text()


A_LINE = "exp.poly 0 0x3fdffffffffffdbd 0x1.ffffffffffdbdp-2"


@pytest.mark.skipif(not DATA_FILE.exists(), reason="the measured data file is not present")
@pytest.mark.parametrize("change, message", [
    (lambda lines: lines[:-1], "lacks entries"),
    (lambda lines: lines + [A_LINE], "duplicate"),
    (lambda lines: lines + ["exp.poly 7 0x3fdffffffffffdbd"], "out of range"),
    (lambda lines: lines + ["exp.bogus 0 0x0"], "unknown entry"),
    (lambda lines: [l.replace("0x1.ffffffffffdbdp-2", "0x1.ffffffffffdbcp-2") for l in lines],
     "does not match"),
], ids=["missing", "duplicate", "index", "unknown", "hexfloat"])
def test_generator_rejects_inconsistent_data(tmp_path, change, message):
    lines = DATA_FILE.read_text().splitlines()
    bad = tmp_path / "data.txt"
    bad.write_text("\n".join(change(lines)) + "\n")
    done = subprocess.run([sys.executable, str(GENERATOR), str(bad), "-o",
                           str(tmp_path / "out.inc")], capture_output=True, text=True)
    assert done.returncode != 0
    assert message in done.stderr
    assert not (tmp_path / "out.inc").exists()
