"""Running the kernels on every exp/log path the machine has.

The module chooses its exp/log path once per process (scalar, or the AVX2 or
AVX-512 vector path after a self-check); the kernels dispatch on it. Test
builds bind cfunc._math_path() and cfunc._set_math_path(name), so the
bit-for-bit tests can run each kernel on each path. Without those hooks (a
normal build) the tests run once, on the path the module chose ("default").
"""

import contextlib

import pytest

VECTOR_PATHS = ("avx2", "avx512")


def _hooks():
    try:
        from vaskel import cfunc
    except ImportError:
        return None
    if not hasattr(cfunc, "_set_math_path"):
        return None
    return cfunc


PATHS = ("scalar",) + VECTOR_PATHS if _hooks() is not None else ("default",)


def available(path):
    """True when `path` can be chosen on this machine (default always can)."""
    cfunc = _hooks()
    if path == "default" or cfunc is None:
        return path == "default"
    before = cfunc._math_path()
    try:
        return cfunc._set_math_path(path) == path
    finally:
        cfunc._set_math_path(before)


@contextlib.contextmanager
def on_path(path):
    """Run the block with the kernels on `path`; skip the test if the CPU lacks it."""
    cfunc = _hooks()
    if path == "default" or cfunc is None:
        yield path
        return
    before = cfunc._math_path()
    try:
        if cfunc._set_math_path(path) != path:
            pytest.skip(f"this CPU has no {path} path")
        yield path
    finally:
        cfunc._set_math_path(before)


@pytest.fixture(params=PATHS)
def math_path(request):
    """Each exp/log path in turn (the kernels use it for the whole test)."""
    with on_path(request.param) as path:
        yield path
