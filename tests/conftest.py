"""Shared fixtures and helpers for the vaskel.cfunc test suite."""

import contextlib
import ctypes
import importlib
import sys

import numpy as np
import pytest

FUNCTION_NAMES = (
    "print_memory_usage",
    "fwd_bkwd",
    "fwd_bkwd_fast",
    "fwd_bkwd_lowmem",
    "fwd_bkwd_scaled",
    "viterbi_path",
)

# The functions with parameters: their names in order and how many are required.
_POOLED_PARAMS = ("e_mat", "t_mat", "in_val", "full", "output")
SIGNATURES = {
    "fwd_bkwd": (("e_mat", "t_mat", "fwd", "bwd", "t", "full", "output"), 5),
    "fwd_bkwd_fast": (_POOLED_PARAMS, 2),
    "fwd_bkwd_lowmem": (_POOLED_PARAMS, 2),
    "fwd_bkwd_scaled": (_POOLED_PARAMS, 2),
    "viterbi_path": (("e_mat0", "t_mat0", "end_p0"), 3),
}

# The array parameters of each function and their numbers of dimensions.
ARRAY_PARAMS = {
    "fwd_bkwd": {"e_mat": 2, "t_mat": 2, "fwd": 2, "bwd": 2, "t": 3},
    "fwd_bkwd_fast": {"e_mat": 2, "t_mat": 3},
    "fwd_bkwd_lowmem": {"e_mat": 2, "t_mat": 3},
    "fwd_bkwd_scaled": {"e_mat": 2, "t_mat": 3},
    "viterbi_path": {"e_mat0": 2, "t_mat0": 3, "end_p0": 1},
}


def _module():
    return importlib.import_module("vaskel.cfunc")


@pytest.fixture(scope="session")
def cfunc():
    return _module()


def require(name):
    """Return the module function `name`, or skip the test while it is not built yet."""
    func = getattr(_module(), name, None)
    if func is None:
        pytest.skip(f"vaskel.cfunc has no {name} yet")
    return func


# --------------------------------------------------------------------------
# The exp/log paths
#
# The module chooses its exp/log path once per process (scalar, or the AVX2 or
# AVX-512 vector path after a self-check); the kernels dispatch on it. Test
# builds bind cfunc._math_path() and cfunc._set_math_path(name), so that the
# bit-for-bit tests run each kernel on each path. Without those hooks (a
# release build) they run once, on the path the module chose ("default").

try:
    _TEST_HOOKS = hasattr(_module(), "_set_math_path")
except ImportError:
    _TEST_HOOKS = False
TEST_HOOK_NAMES = ("_math_path", "_set_math_path")
VECTOR_PATHS = ("avx2", "avx512")
PATHS = ("scalar",) + VECTOR_PATHS if _TEST_HOOKS else ("default",)


def available(path):
    """True when `path` can be chosen on this machine (default always can)."""
    if path == "default" or not _TEST_HOOKS:
        return path == "default"
    module = _module()
    before = module._math_path()
    try:
        return module._set_math_path(path) == path
    finally:
        module._set_math_path(before)


@contextlib.contextmanager
def on_path(path):
    """Run the block with the kernels on `path`; skip the test if the CPU lacks it."""
    if path == "default" or not _TEST_HOOKS:
        yield path
        return
    module = _module()
    before = module._math_path()
    try:
        if module._set_math_path(path) != path:
            pytest.skip(f"this CPU has no {path} path")
        yield path
    finally:
        module._set_math_path(before)


@pytest.fixture(params=PATHS)
def math_path(request):
    """Each exp/log path this build and CPU offer in turn (the kernels use it
    for the whole test), the path in force before restored after it."""
    with on_path(request.param) as path:
        yield path


@pytest.fixture
def rng():
    """A NumPy generator with a fixed seed."""
    return np.random.default_rng(20240601)


def same_result(a, b):
    """The same result: equal types, arrays of equal dtype and shape equal bit
    for bit (NaN equal to NaN), tuples and lists element by element."""
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same_result, a, b))
    if isinstance(a, np.ndarray):
        return (isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape
                and np.array_equal(a, b, equal_nan=a.dtype.kind in "fc"))
    if isinstance(a, (float, np.floating)):
        return type(a) is type(b) and (a == b or (a != a and b != b))
    return a == b


# --------------------------------------------------------------------------
# Memory layouts


LAYOUTS = ("c", "f", "step", "neg", "step_neg", "unaligned", "odd_stride")


def with_layout(a, kind):
    """A writable float64 array equal to `a` whose memory is laid out as `kind`.

    c          C-contiguous copy
    f          Fortran-ordered (transposed) copy
    step       step-sliced view into a larger array filled with NaN
    neg        view with negative strides on every axis
    step_neg   step-sliced view with negative strides
    unaligned  contiguous, but the data address is not a multiple of 8
    odd_stride strides that are not multiples of 8 (and an unaligned start)
    """
    a = np.asarray(a, dtype=np.float64)
    if kind == "c":
        out = np.array(a, order="C")
    elif kind == "f":
        out = np.array(a, order="F")
    elif kind == "step":
        big = np.full(tuple(2 * n + 1 for n in a.shape), np.nan)
        out = big[tuple(slice(1, None, 2) for _ in a.shape)][tuple(slice(0, n) for n in a.shape)]
        out[...] = a
    elif kind == "neg":
        out = np.array(a[tuple(slice(None, None, -1) for _ in a.shape)])[
            tuple(slice(None, None, -1) for _ in a.shape)
        ]
    elif kind == "step_neg":
        big = np.full(tuple(3 * n + 2 for n in a.shape), np.nan)
        out = big[tuple(slice(None, None, -3) for _ in a.shape)][tuple(slice(0, n) for n in a.shape)]
        out[...] = a
    elif kind == "unaligned":
        raw = bytearray(a.size * 8 + 1)
        out = np.frombuffer(raw, dtype=np.float64, count=a.size, offset=1).reshape(a.shape)
        out[...] = a
    elif kind == "odd_stride":
        # Each element is 8 bytes followed by a 4-byte gap; rows get 4 more.
        strides = []
        step = 12
        for n in reversed(a.shape):
            strides.insert(0, step)
            step = step * max(n, 1) + 4
        raw = bytearray(step + 16)
        out = np.ndarray(a.shape, dtype=np.float64, buffer=raw, offset=3, strides=tuple(strides))
        out[...] = a
    else:
        raise ValueError(kind)
    assert out.flags.writeable
    assert np.array_equal(out, a, equal_nan=True)
    return out


# --------------------------------------------------------------------------
# Buffers with a chosen format, item size and sub-offsets


class _PyBuffer(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
        ("strides", ctypes.POINTER(ctypes.c_ssize_t)),
        ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)),
        ("internal", ctypes.c_void_p),
    ]


_from_buffer = ctypes.pythonapi.PyMemoryView_FromBuffer
_from_buffer.argtypes = [ctypes.POINTER(_PyBuffer)]
_from_buffer.restype = ctypes.py_object


class CraftedBuffer:
    """A writable memoryview over zeroed memory, described exactly as asked.

    `view` is the object to pass; this holder keeps the memory and the
    descriptions alive and must outlive every use of `view`.
    """

    def __init__(self, fmt, itemsize, shape, suboffsets=None):
        n = 1
        for s in shape:
            n *= s
        self._memory = (ctypes.c_char * max(n * itemsize, 1))()
        self._format = ctypes.create_string_buffer(fmt.encode())
        ndim = len(shape)
        strides = []
        step = itemsize
        for s in reversed(shape):
            strides.insert(0, step)
            step *= s
        self._shape = (ctypes.c_ssize_t * max(ndim, 1))(*shape)
        self._strides = (ctypes.c_ssize_t * max(ndim, 1))(*strides)
        info = _PyBuffer()
        info.buf = ctypes.addressof(self._memory)
        info.obj = None
        info.len = n * itemsize
        info.itemsize = itemsize
        info.readonly = 0
        info.ndim = ndim
        info.format = ctypes.cast(self._format, ctypes.c_char_p)
        info.shape = ctypes.cast(self._shape, ctypes.POINTER(ctypes.c_ssize_t))
        info.strides = ctypes.cast(self._strides, ctypes.POINTER(ctypes.c_ssize_t))
        if suboffsets is not None:
            self._suboffsets = (ctypes.c_ssize_t * max(ndim, 1))(*suboffsets)
            info.suboffsets = ctypes.cast(self._suboffsets, ctypes.POINTER(ctypes.c_ssize_t))
        self.view = _from_buffer(ctypes.byref(info))


# --------------------------------------------------------------------------
# Models


def full_model(rng, k, l, extra_rows=0, extra_cols=0):
    """Random inputs of fwd_bkwd: (e_mat, t_mat, fwd, bwd).

    Rows of identity + t_mat are probability vectors; column 0 of fwd holds
    log(start * emission), the last column of bwd holds 0, every other entry
    of fwd and bwd holds junk that the recursions must overwrite (or, beyond
    k x l, leave alone).
    """
    e_mat = rng.uniform(0.01, 1.0, size=(k, l))
    p = rng.uniform(0.01, 1.0, size=(k, k))
    p /= p.sum(axis=1, keepdims=True)
    t_mat = p - np.eye(k)
    start = rng.uniform(0.01, 1.0, size=k)
    start /= start.sum()
    fwd = rng.normal(size=(k + extra_rows, l + extra_cols))
    bwd = rng.normal(size=(k + extra_rows, l + extra_cols))
    if l > 0:
        fwd[:k, 0] = np.log(start) + np.log(e_mat[:, 0])
        bwd[:k, l - 1] = 0.0
    return e_mat, t_mat, fwd, bwd


def pooled_model(rng, k, l, junk=True):
    """(e_mat, t_mat) for k states and l loci, t_mat of shape l x 3 x 3.

    The used entries make every A(i) a transition matrix with
    t_mat[i,1,1] > t_mat[i,1,2]. With `junk`, the entries the model never
    reads (row 2 and [i,0,2]) hold arbitrary values, NaN and negatives
    included (NumPy's log of them warns); without, plausible probabilities
    (the mirror of row 1, and the jump to one symmetric state).
    """
    e_mat = rng.uniform(0.01, 1.0, size=(k, l))
    t_mat = np.empty((l, 3, 3))
    for i in range(l):
        to_zero = rng.uniform(0.001, 0.3)
        back = rng.uniform(0.001, 0.3)
        other = rng.uniform(0.0, 0.5 / max(k - 1, 1)) * (1.0 - back)
        stay = 1.0 - back - other * max(k - 2, 0)
        t_mat[i, 0] = [1.0 - to_zero, to_zero / max(k - 1, 1), to_zero / max(k - 1, 1)]
        t_mat[i, 1] = [back, stay, other]
        t_mat[i, 2] = [back, other, stay]
    if junk:
        t_mat[:, 2, :] = rng.normal(size=(l, 3))
        t_mat[:, 0, 2] = rng.normal(size=l)
        if l:
            t_mat[rng.integers(l), 2, 1] = np.nan
    return e_mat, t_mat


def valid_arguments(name, rng, k=3, l=6):
    """A tuple of valid positional arguments (required ones only) for function `name`."""
    if name == "fwd_bkwd":
        e_mat, t_mat, fwd, bwd = full_model(rng, k, l)
        return (e_mat, t_mat, fwd, bwd, np.zeros((1, 1, 1)))
    if name in ("fwd_bkwd_fast", "fwd_bkwd_lowmem", "fwd_bkwd_scaled"):
        return pooled_model(rng, k, l, junk=False)
    if name == "viterbi_path":
        e_mat, t_mat = pooled_model(rng, k, l, junk=False)
        return (np.log(e_mat), np.log(t_mat), np.log(np.full(k, 1.0 / k)))
    raise ValueError(name)


# --------------------------------------------------------------------------
# Output and reports


@contextlib.contextmanager
def unraisable_reports():
    """Collects what reaches sys.unraisablehook in the block, as (type,
    message, object). Installed inside the test body, where no plugin's own
    hook replaces it."""
    seen = []
    saved = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append((u.exc_type, str(u.exc_value), u.object))
    try:
        yield seen
    finally:
        sys.unraisablehook = saved


@pytest.fixture
def printed(capsys):
    """Call to get the lines printed to standard output since the last call."""

    def lines():
        return capsys.readouterr().out.splitlines()

    return lines


class Sink:
    """A stand-in for sys.stdout that drops everything written to it."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass
