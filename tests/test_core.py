"""Builds and runs the C++ unit tests of the numeric core (tests/core/test_*.cpp)."""

import os
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CORE_TESTS = sorted((ROOT / "tests" / "core").glob("test_*.cpp"))
# Core sources each test links against (the hooks of the helpers' errors and of interrupts).
CORE_SOURCES = [ROOT / "core" / "vector_ops.cpp", ROOT / "core" / "interrupt.cpp"]
FLAGS = ["-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-ffp-contract=off", f"-I{ROOT}"]
SANITIZE = ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined", "-fno-omit-frame-pointer"]
RUN_ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=0", UBSAN_OPTIONS="print_stacktrace=1")
# The compiler the module was built with (CXX=clang++ make test), g++ by default.
CXX = shlex.split(os.environ.get("CXX", "g++"))

pytestmark = pytest.mark.skipif(shutil.which(CXX[0]) is None, reason=f"{CXX[0]} is not installed")


@pytest.fixture(scope="module")
def compile_flags(tmp_path_factory):
    """The common flags, with the sanitizers when this compiler can build and run them."""
    probe_dir = tmp_path_factory.mktemp("probe")
    source = probe_dir / "probe.cpp"
    source.write_text("#include <vector>\nint main() { std::vector<int> v(3); return v[1]; }\n")
    binary = probe_dir / "probe"
    built = subprocess.run([*CXX, *FLAGS, *SANITIZE, str(source), "-o", str(binary)], capture_output=True)
    if built.returncode == 0 and subprocess.run([str(binary)], env=RUN_ENV).returncode == 0:
        return FLAGS + SANITIZE
    return FLAGS


@pytest.mark.parametrize("source", CORE_TESTS, ids=[p.stem for p in CORE_TESTS])
def test_core_unit(source, compile_flags, tmp_path):
    binary = tmp_path / source.stem
    built = subprocess.run(
        [*CXX, *compile_flags, str(source), *map(str, CORE_SOURCES), "-o", str(binary)],
        capture_output=True,
        text=True,
        timeout=240,
    )
    assert built.returncode == 0, built.stderr
    ran = subprocess.run([str(binary)], capture_output=True, text=True, timeout=120, env=RUN_ENV)
    assert ran.returncode == 0, ran.stdout + ran.stderr
