"""Runs the C++ unit tests of the numeric core (tests/core/test_*.cpp).

They are built by CMake beside the module, with its flags (cmake_build.py finds them);
in a sanitizer build they run under the sanitizers too.
"""

import subprocess
from pathlib import Path

import pytest
from cmake_build import program

ROOT = Path(__file__).resolve().parent.parent
CORE_TESTS = sorted((ROOT / "tests" / "core").glob("test_*.cpp"))


@pytest.mark.parametrize("source", CORE_TESTS, ids=[p.stem for p in CORE_TESTS])
def test_core_unit(source):
    ran = subprocess.run([str(program(source.stem))], capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stdout + ran.stderr
