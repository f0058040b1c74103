"""Shared fixtures and helpers for the vaskel.cfunc test suite."""

import ctypes
import importlib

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


# Test builds can choose the exp/log path of the kernels; every path must give
# the same bits. A release build runs its one path.
try:
    _TEST_HOOKS = hasattr(_module(), "_set_math_path")
except ImportError:
    _TEST_HOOKS = False
TEST_HOOK_NAMES = ("_math_path", "_set_math_path")


@pytest.fixture(params=("scalar", "avx2", "avx512") if _TEST_HOOKS else ("default",))
def math_path(request):
    """Runs the test with each exp/log path that this build and CPU offer."""
    if request.param == "default":
        yield request.param
        return
    module = _module()
    previous = module._math_path()
    if module._set_math_path(request.param) != request.param:
        module._set_math_path(previous)
        pytest.skip(f"this CPU has no {request.param} path")
    try:
        yield request.param
    finally:
        module._set_math_path(previous)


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


def pooled_model(rng, k, l):
    """Random inputs of the pooled functions: (e_mat, t_mat) with t_mat l x 3 x 3."""
    e_mat = rng.uniform(0.01, 1.0, size=(k, l))
    t_mat = np.empty((l, 3, 3))
    for i in range(l):
        to_zero = rng.uniform(0.001, 0.05)
        other = rng.uniform(0.0, 0.01)
        # Row 2 and entry [0, 2] play no part; they get plausible values all the same.
        t_mat[i] = [
            [1.0 - to_zero, to_zero / max(k - 1, 1), to_zero / max(k - 1, 1)],
            [to_zero, 1.0 - to_zero - other * max(k - 2, 0), other],
            [to_zero, other, 1.0 - to_zero - other * max(k - 2, 0)],
        ]
    return e_mat, t_mat


def valid_arguments(name, rng, k=3, l=6):
    """A tuple of valid positional arguments (required ones only) for function `name`."""
    if name == "fwd_bkwd":
        e_mat, t_mat, fwd, bwd = full_model(rng, k, l)
        return (e_mat, t_mat, fwd, bwd, np.zeros((1, 1, 1)))
    if name in ("fwd_bkwd_fast", "fwd_bkwd_lowmem", "fwd_bkwd_scaled"):
        return pooled_model(rng, k, l)
    if name == "viterbi_path":
        e_mat, t_mat = pooled_model(rng, k, l)
        return (np.log(e_mat), np.log(t_mat), np.log(np.full(k, 1.0 / k)))
    raise ValueError(name)


# --------------------------------------------------------------------------
# Output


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
