"""The C++ programs of the test build (tests/core), found in its CMake build directory.

`make test` and the other suites build the package with -DVASKEL_BUILD_TESTS=ON, so that
the module and these programs share one build and its flags, and name the build directory
in VASKEL_BUILD_DIR: either the CMake build directory itself or a directory with one per
wheel tag (pip's -Cbuild-dir=DIR/{wheel_tag}). Where no build directory is named (an
installed wheel, a bare pytest run), the tests that run the programs skip; where one is
named but lacks them, they fail.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

ENV_VAR = "VASKEL_BUILD_DIR"


def build_dir() -> Path:
    """The CMake build directory of the package under test."""
    named = os.environ.get(ENV_VAR)
    if not named:
        pytest.skip(f"{ENV_VAR} is not set: no build directory with the C++ test programs "
                    "(make test and the other suites set it)")
    root = Path(named)
    if (root / "CMakeCache.txt").exists():
        return root
    found = sorted(cache.parent for cache in root.glob("*/CMakeCache.txt"))
    if len(found) > 1:
        # One per wheel tag: the one of this interpreter.
        tag = f"cp{sys.version_info.major}{sys.version_info.minor}-"
        found = [d for d in found if d.name.startswith(tag)]
    if len(found) != 1:
        pytest.fail(f"{ENV_VAR}={named}: expected one CMake build directory, found {found}")
    return found[0]


def program(name: str) -> Path:
    """The path of a program the test build made (CMake option VASKEL_BUILD_TESTS)."""
    path = build_dir() / "programs" / name
    if not path.exists():
        pytest.fail(f"{path} was not built (configure with -DVASKEL_BUILD_TESTS=ON)")
    return path


def option(name: str) -> bool:
    """Whether the CMake option `name` is ON in the build directory's cache."""
    for line in (build_dir() / "CMakeCache.txt").read_text().splitlines():
        key, _, value = line.partition("=")
        if key.split(":")[0] == name:
            return value.upper() in ("ON", "1", "TRUE", "YES")
    pytest.fail(f"{name} is not in the CMake cache of {build_dir()}")
