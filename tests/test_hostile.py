"""Hostile arguments: no call may crash, leak, keep a buffer or write out of place.

Every exported function is called with arguments drawn by hypothesis: arrays of
every dtype and byte order, 0 to 4 dimensions, zero-size axes, arbitrary byte
strides (negative, zero, unaligned) over a guarded byte buffer, read-only
arrays, memoryviews of bytes and bytearray, bytearray and array.array (also
cast to 'd' with a shape), ctypes arrays and hand-made buffer descriptions,
None, plain objects, objects whose __bool__, __eq__ or __float__ raise, wrong
argument counts and keyword mixes (also non-string keywords, passed through
the C API). Each call must

* return a result of the documented form, or raise a documented exception
  type; which one is predicted exactly for argument matching and conversion;
* afterwards hold no reference and no buffer of any argument;
* leave every byte of the arguments' memory unchanged, except the elements
  that the function completes in place (fwd and bwd of fwd_bkwd);
* when every argument is accepted, behave exactly as the same call on
  contiguous copies: same result or same exception, same in-place writes,
  same printed lines.

The number of calls per function and the outcomes are printed at the end of
the module (pytest's terminal summary, visible without -s).

Further down: a NumPy, DTYPE, psutil, os or print_memory_usage rebound to
something hostile; extents beyond a 32-bit count; hooks of the helpers' error
report that re-enter or fail; the module object dropped during a call; and
memory that must not grow over repeated calls on every path.
"""

import array
import contextlib
import ctypes
import gc
import io
import math
import os
import re
import subprocess
import sys
import textwrap
import warnings
from collections import Counter, defaultdict

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import FUNCTION_NAMES, CraftedBuffer, require, same_result, valid_arguments

EXAMPLES = int(os.environ.get("VASKEL_HOSTILE_EXAMPLES", "300"))
SETTINGS = settings(
    max_examples=EXAMPLES,
    deadline=None,
    database=None,
    derandomize=True,  # the same draws in every run, so CI is reproducible
    suppress_health_check=list(HealthCheck),
)


# --------------------------------------------------------------------------
# Hostile objects


class Hostile(Exception):
    """Raised by the hostile special methods below."""


class RaisingBool:
    def __bool__(self):
        raise Hostile("__bool__")


class BoolGivesInt:
    def __bool__(self):
        return 1  # the host refuses: TypeError


class RaisingLen:
    def __len__(self):
        raise Hostile("__len__")


class RaisingEq:
    def __eq__(self, other):
        raise Hostile("__eq__")

    __hash__ = object.__hash__


class EqGivesRaisingBool:
    def __eq__(self, other):
        return RaisingBool()

    __hash__ = object.__hash__


class RaisingFloat:
    def __float__(self):
        raise Hostile("__float__")


class FloatGivesStr:
    def __float__(self):
        return "0.5"  # the host refuses: TypeError


class IndexOnly:
    def __index__(self):
        return 3


class RaisingEqStr(str):
    """A keyword name whose comparison with a str raises (reached on a hash match)."""

    def __eq__(self, other):
        if isinstance(other, str):
            raise Hostile("key __eq__")
        return NotImplemented

    __hash__ = str.__hash__


HOSTILE_TYPES = (RaisingBool, BoolGivesInt, RaisingLen, RaisingEq, EqGivesRaisingBool,
                 RaisingFloat, FloatGivesStr, IndexOnly)

# Objects for the flags and for in_val. Each is built fresh per call.
FLAG_VALUES = (
    lambda: False, lambda: True, lambda: 0, lambda: 1, lambda: 1.0, lambda: 0.0, lambda: None,
    lambda: 2, lambda: "", lambda: "yes", lambda: [], lambda: [0], lambda: np.array([1, 2]),
    lambda: np.array([0]), lambda: np.float64(1.0), RaisingBool, BoolGivesInt, RaisingLen,
    RaisingEq, EqGivesRaisingBool, object,
)
FLOAT_VALUES = (
    lambda: 0.0001, lambda: 0.0, lambda: -0.5, lambda: 0.5, lambda: 1.0, lambda: 2.0,
    lambda: math.nan, lambda: math.inf, lambda: 1, lambda: True, lambda: 10**400,
    lambda: np.float64(0.25), lambda: np.float32(0.25), lambda: np.array(0.1),
    lambda: np.array([0.1]), lambda: "0.1", lambda: None, lambda: [0.1], RaisingFloat,
    FloatGivesStr, IndexOnly, object,
)


# --------------------------------------------------------------------------
# Signatures


ARRAY_PARAMS = {
    "fwd_bkwd": {"e_mat": 2, "t_mat": 2, "fwd": 2, "bwd": 2, "t": 3},
    "fwd_bkwd_fast": {"e_mat": 2, "t_mat": 3},
    "fwd_bkwd_lowmem": {"e_mat": 2, "t_mat": 3},
    "fwd_bkwd_scaled": {"e_mat": 2, "t_mat": 3},
    "viterbi_path": {"e_mat0": 2, "t_mat0": 3, "end_p0": 1},
}
POOLED = ("e_mat", "t_mat", "in_val", "full", "output")
PARAMS = {
    "fwd_bkwd": (("e_mat", "t_mat", "fwd", "bwd", "t", "full", "output"), 5),
    "fwd_bkwd_fast": (POOLED, 2),
    "fwd_bkwd_lowmem": (POOLED, 2),
    "fwd_bkwd_scaled": (POOLED, 2),
    "viterbi_path": (("e_mat0", "t_mat0", "end_p0"), 3),
}
ARGUMENT_FUNCTIONS = tuple(PARAMS)


def shape_hints(name, k, l):
    """The documented shape of each array parameter for k states and l loci."""
    if name == "fwd_bkwd":
        return {"e_mat": (k, l), "t_mat": (k, k), "fwd": (k, l), "bwd": (k, l), "t": (1, 1, 1)}
    if name == "viterbi_path":
        return {"e_mat0": (k, l), "t_mat0": (l, 3, 3), "end_p0": (k,)}
    return {"e_mat": (k, l), "t_mat": (l, 3, 3)}


def written_elements(name, param, k, l):
    """Predicate (row, col) -> may the call write this element of `param`?"""
    if name == "fwd_bkwd" and param == "fwd":
        return lambda idx: idx[0] < k and 1 <= idx[1] < l
    if name == "fwd_bkwd" and param == "bwd":
        return lambda idx: idx[0] < k and idx[1] < l - 1
    return None


# --------------------------------------------------------------------------
# Describing and building array-like arguments
#
# Hypothesis draws plain descriptions; the objects are built inside the test
# so that no one but the test holds a reference to them.

DTYPES = ("<f8", "<f8", "<f8", "<f8", ">f8", "=f8", "<f4", "<f2", "<c16", "<c8", "?", "i1",
          "u1", "<i4", "<i8", ">i8", "<u8", "<M8[s]", "<m8[ms]", "O", "S8", "<U2",
          [("a", "<f8")], ("<f8", ()), "<f16" if np.dtype(np.longdouble).itemsize == 16 else "<f8")
# ctypes arrays export "<d" (accepted), ">d" (big-endian), "<f", "<q", "<?". They
# report no strides (C order implied), which a consumer must handle.
CTYPES = ("c_double", "c_double", "c_double_be", "c_float", "c_int64", "c_bool")


def run_isolated(script):
    """Runs `script` in a fresh interpreter (for calls that may take the process down)."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                          text=True, timeout=300)


# Whether a ctypes array can be passed at all without killing the process; if
# not, test_ctypes_arrays fails and the property suite leaves them out.
CTYPES_SAFE = run_isolated("""
    import ctypes, vaskel.cfunc as cfunc
    try:
        cfunc.fwd_bkwd(((ctypes.c_double * 2) * 2)(), None, None, None, None)
    except Exception:
        pass
""").returncode == 0
SPECIAL = (0.0, -0.0, 1.0, -1.0, 0.5, 1e-300, 1e300, math.nan, math.inf, -math.inf)


@st.composite
def extents(draw, hint, ndim):
    if len(hint) == ndim and draw(st.integers(0, 3)) > 0:
        # Near the documented shape: exact, or one axis off by a little.
        shape = list(hint)
        if draw(st.integers(0, 4)) == 0:
            a = draw(st.integers(0, ndim - 1))
            shape[a] = max(0, shape[a] + draw(st.integers(-2, 2)))
        return tuple(shape)
    return tuple(draw(st.lists(st.integers(0, 4), min_size=ndim, max_size=ndim)))


STRIDE_CHOICES = (0, 1, 8, -8, 16, -24, 12, -11)  # in units of bytes for float64


@st.composite
def strides_for(draw, shape, itemsize):
    layout = draw(st.sampled_from(["c", "f", "strided", "strided"]))
    if layout != "strided":
        return layout
    return tuple(draw(st.sampled_from(STRIDE_CHOICES)) * max(itemsize // 8, 1)
                 if itemsize >= 8 else draw(st.sampled_from((0, 1, -1, 3, -5)))
                 for _ in shape)


@st.composite
def accepted_desc(draw, ndim, hint):
    """An argument the conversion accepts: a writable native float64 buffer (or None)."""
    kind = draw(st.sampled_from(["ndarray"] * 16 + ["memoryview_bytearray"] * 2
                                + ["array_cast"] * 2 + ["none"]))
    seed = draw(st.integers(0, 2**32 - 1))
    shape = draw(extents(hint, ndim))
    if kind == "ndarray":
        dtype = draw(st.sampled_from(["<f8", "=f8"]))
        fill = draw(st.sampled_from(["prob", "prob", "log", "special"]))
        return ("ndarray", dtype, shape, draw(strides_for(shape, 8)), fill, False, seed)
    if kind == "none":
        return ("none",)
    return (kind, shape, seed)


@st.composite
def hostile_desc(draw, ndim, hint):
    """Anything: any dtype, dimensionality, writability or exporter, or no buffer at all."""
    kind = draw(st.sampled_from(
        ["ndarray"] * 6 + ["memoryview_bytearray", "memoryview_bytes", "bytearray",
                           "array", "array_cast", "crafted", "object", "none"]
        + (["ctypes"] if CTYPES_SAFE else [])))
    seed = draw(st.integers(0, 2**32 - 1))
    dims = ndim if draw(st.integers(0, 2)) else draw(st.integers(0, 4))
    shape = draw(extents(hint, dims))
    if kind == "ndarray":
        dtype = draw(st.sampled_from(DTYPES))
        itemsize = np.dtype(dtype).itemsize
        fill = draw(st.sampled_from(["prob", "log", "special"]))
        readonly = draw(st.integers(0, 3)) == 0
        return ("ndarray", dtype, shape, draw(strides_for(shape, itemsize)), fill, readonly, seed)
    if kind in ("memoryview_bytearray", "memoryview_bytes", "array_cast"):
        return (kind, shape, seed)
    if kind == "bytearray":
        return (kind, draw(st.integers(0, 24)), seed)
    if kind == "array":
        return (kind, draw(st.sampled_from("dfbiq")), draw(st.integers(0, 6)), seed)
    if kind == "crafted":
        fmt = draw(st.sampled_from(["d", "<d", "=d", "@d", ">d", "!d", "f", "2d", "Zd", "T{d:a:}",
                                    "q", "d:x:", "", "dd"]))
        itemsize = draw(st.sampled_from([8, 8, 4, 16]))
        indirect = draw(st.sampled_from([None, None, -1, 0]))
        return (kind, fmt, itemsize, shape, indirect)
    if kind == "ctypes":
        return (kind, draw(st.sampled_from(CTYPES)), shape)
    if kind == "object":
        return (kind, draw(st.integers(0, len(HOSTILE_TYPES) + 4)))
    return ("none",)


def fill_values(rng, n, fill):
    if fill == "prob":
        return rng.uniform(0.01, 1.0, n)
    if fill == "log":
        return np.log(rng.uniform(0.01, 1.0, n))
    return rng.choice(np.array(SPECIAL), n)


class Built:
    """An argument object, the memory under it and how to check it afterwards."""

    def __init__(self, obj, base=None, keeper=None):
        self.obj = obj
        self.base = base  # bytearray or ctypes memory under the object, if any
        self.keeper = keeper  # keeps crafted memory alive
        self.memory = None  # or a function giving the bytes under the object
        self.offset = 0
        self.shape = None
        self.strides = None
        self.itemsize = 8


def strided_over_bytes(shape, strides, dtype, rng, guard=16):
    """An ndarray with these byte strides over a bytearray with guard bytes on both sides."""
    dtype = np.dtype(dtype)
    if strides == "c" or strides == "f":
        probe = np.empty(shape, dtype=dtype, order=strides.upper())
        strides = probe.strides
    lo = hi = 0
    if all(n > 0 for n in shape):
        lo = sum(min(0, (n - 1) * s) for n, s in zip(shape, strides))
        hi = sum(max(0, (n - 1) * s) for n, s in zip(shape, strides)) + dtype.itemsize
    base = bytearray(rng.bytes(hi - lo + 2 * guard))
    arr = np.ndarray(shape, dtype=dtype, buffer=base, offset=guard - lo, strides=strides)
    return arr, base, guard - lo, tuple(strides)


def c_ordered(built, shape, itemsize):
    """Records the layout of a C-ordered buffer from its start (for the write check)."""
    built.shape, built.itemsize, built.offset = tuple(shape), itemsize, 0
    built.strides = tuple(int(np.prod(shape[a + 1:], dtype=np.int64)) * itemsize
                          for a in range(len(shape)))
    return built


def build(desc, rng):
    kind = desc[0]
    if kind == "none":
        return Built(None)
    if kind == "ndarray":
        _, dtype, shape, strides, fill, readonly, seed = desc
        rng = np.random.default_rng(seed)
        dt = np.dtype(dtype)
        if dt.hasobject:
            arr = np.empty(shape, dtype=dt)
            arr[...] = 1.0
            if strides == "f":
                arr = arr.T
            built = Built(arr)
        else:
            arr, base, offset, strides = strided_over_bytes(shape, strides, dt, rng)
            if dt.kind == "f" and dt.itemsize == 8:
                # Write values only where elements are (over overlapping
                # elements the last write wins, which is fine).
                vals = fill_values(rng, arr.size, fill).astype(dt)
                for idx, v in zip(np.ndindex(arr.shape), vals):
                    arr[idx] = v
            built = Built(arr, base)
            built.offset, built.shape, built.strides, built.itemsize = (
                offset, arr.shape, strides, dt.itemsize)
        if readonly:
            arr.flags.writeable = False
        return built
    if kind in ("memoryview_bytearray", "memoryview_bytes", "array_cast"):
        _, shape, seed = desc
        n = int(np.prod(shape, dtype=np.int64))
        vals = fill_values(np.random.default_rng(seed), n, "prob")
        raw = vals.astype("<f8").tobytes()
        if kind == "memoryview_bytes":
            return Built(memoryview(raw).cast("d", shape) if shape and n else memoryview(raw))
        # (memoryview cannot cast a view with no elements, nor to 0-d.)
        if not n and len(shape) > 1:
            return Built(memoryview(np.empty(shape)))  # NumPy exports the empty shape
        if not n:
            shape = (0,)
        if kind == "memoryview_bytearray":
            base = bytearray(raw)
            built = Built(memoryview(base).cast("d", shape) if shape and n else memoryview(base),
                          base)
        else:
            base = array.array("d", vals.tolist())
            if not shape:
                built = Built(base, base)
            elif not n:
                built = Built(memoryview(base), base)
            else:
                built = Built(memoryview(base).cast("B").cast("d", shape), base)
        return c_ordered(built, shape, 8)
    if kind == "bytearray":
        b = bytearray(rng.bytes(desc[1]))
        return Built(b, b)
    if kind == "array":
        _, code, n, seed = desc
        a = array.array(code, [1] * n)
        return Built(a, a)
    if kind == "crafted":
        _, fmt, itemsize, shape, indirect = desc
        sub = None if indirect is None else [indirect] * len(shape)
        crafted = CraftedBuffer(fmt, itemsize, shape, suboffsets=sub)
        return c_ordered(Built(crafted.view, None, crafted), shape, itemsize)
    if kind == "ctypes":
        _, name, shape = desc
        ctype = (ctypes.c_double.__ctype_be__ if name == "c_double_be"
                 else getattr(ctypes, name))
        for n in reversed(shape):
            ctype = ctype * n
        obj = ctype()
        built = Built(obj)
        built.memory = lambda: bytes(memoryview(obj).cast("B")) if ctypes.sizeof(obj) else b""
        return c_ordered(built, shape, memoryview(obj).itemsize)
    if kind == "object":
        i = desc[1]
        makers = HOSTILE_TYPES + (object, list, dict, lambda: 1.5, lambda: "text")
        return Built(makers[i]())
    raise AssertionError(desc)


def memory_of(built):
    """Bytes of the memory under an argument (for the unchanged-memory check)."""
    if isinstance(built.base, bytearray):
        return bytes(built.base)
    if isinstance(built.base, array.array):
        return built.base.tobytes()
    if built.keeper is not None:
        return bytes(built.keeper._memory)  # the crafted buffer's own memory
    if built.memory is not None:
        return built.memory()
    return None


def writable_bytes(built, may_write):
    """Byte offsets into the base that the call may change."""
    if may_write is None or built.shape is None or len(built.shape) != 2 or 0 in built.shape:
        return set()
    out = set()
    for idx in np.ndindex(*built.shape):
        if may_write(idx):
            start = built.offset + sum(i * s for i, s in zip(idx, built.strides))
            out.update(range(start, start + built.itemsize))
    return out


def self_overlapping(built):
    if built.shape is None or 0 in built.shape:
        return False
    starts = sorted(built.offset + sum(i * s for i, s in zip(idx, built.strides))
                    for idx in np.ndindex(*built.shape))
    return any(b - a < built.itemsize for a, b in zip(starts, starts[1:]))


# --------------------------------------------------------------------------
# Predicting the conversion of one argument, through the C API itself


class PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int),
                ("ndim", ctypes.c_int), ("format", ctypes.c_char_p),
                ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)),
                ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)), ("internal", ctypes.c_void_p)]


_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(PyBuffer), ctypes.c_int]
_get_buffer.restype = ctypes.c_int
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.argtypes = [ctypes.POINTER(PyBuffer)]
_release_buffer.restype = None
_as_double = ctypes.pythonapi.PyFloat_AsDouble
_as_double.argtypes = [ctypes.py_object]
_as_double.restype = ctypes.c_double
_object_call = ctypes.pythonapi.PyObject_Call
_object_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
_object_call.restype = ctypes.py_object
PyBUF_RECORDS = 0x0001 | 0x0004 | 0x0010 | 0x0008  # WRITABLE | FORMAT | STRIDES (with ND)


def array_conversion_error(obj, ndim):
    """The exception type converting `obj` to a `ndim`-D float64 view raises, or None."""
    if obj is None:
        return None
    info = PyBuffer()
    try:
        _get_buffer(obj, ctypes.byref(info), PyBUF_RECORDS)
    except Exception as exc:  # the exporter's own error, or TypeError without buffer support
        return type(exc)
    try:
        fmt = (info.format or b"B").decode()
        if info.ndim != ndim or fmt not in ("d", "@d", "=d", "<d") or info.itemsize != 8:
            return ValueError
        if info.len > 0 and info.suboffsets and any(info.suboffsets[a] >= 0 for a in range(ndim)):
            return ValueError
        return None
    finally:
        _release_buffer(ctypes.byref(info))


def float_conversion_error(obj):
    if obj is None:
        return None
    try:
        _as_double(obj)
    except Exception as exc:
        return type(exc)
    return None


# --------------------------------------------------------------------------
# Calls


ALLOWED = (TypeError, ValueError, IndexError, ZeroDivisionError, NameError, AssertionError,
           BufferError, Hostile)
MEMORY_LINE = re.compile(r"^Memory Usage: .* mB$", re.M)

STATS = defaultdict(Counter)


class _Summary:
    """Prints STATS in pytest's terminal summary (visible without -s)."""

    @staticmethod
    def pytest_terminal_summary(terminalreporter):
        if not STATS:
            return
        terminalreporter.section("hostile calls per function")
        for name in sorted(STATS, key=lambda n: (n.split()[0] not in FUNCTION_NAMES, n)):
            counts = STATS[name]
            detail = ", ".join(f"{k} {v}" for k, v in sorted(counts.items()) if k != "calls")
            terminalreporter.write_line(f"{name}: {counts['calls']} calls; {detail}")


@pytest.fixture(scope="module", autouse=True)
def outcome_summary(request):
    plugins = request.config.pluginmanager
    if not plugins.has_plugin("vaskel-hostile-summary"):
        plugins.register(_Summary(), "vaskel-hostile-summary")
    yield


class Outcome:
    def __init__(self):
        self.result = None
        self.error = None  # (type, message)
        self.stdout = ""
        self.stderr = ""
        self.unraisable = []


def run(func, args, kwargs, via_capi):
    out = Outcome()
    saved_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: out.unraisable.append((type(u.exc_value), str(u.exc_value),
                                                          u.object))
    so, se = io.StringIO(), io.StringIO()
    try:
        with contextlib.redirect_stdout(so), contextlib.redirect_stderr(se), \
                warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            if via_capi:
                out.result = _object_call(func, tuple(args), dict(kwargs))
            else:
                out.result = func(*args, **kwargs)
    except BaseException as exc:  # noqa: B902 - everything is judged below
        out.error = (type(exc), str(exc))
        del exc
    finally:
        sys.unraisablehook = saved_hook
        # A helper's error is also recorded as the interpreter's last exception, and on
        # Python 3.12+ its traceback holds this frame and so the arguments: forget the
        # record, as the next error would, so that only the module's own references count.
        for slot in ("last_exc", "last_type", "last_value", "last_traceback"):
            if hasattr(sys, slot):
                setattr(sys, slot, None)
    out.stdout = MEMORY_LINE.sub("Memory Usage: <rss> mB", so.getvalue())
    out.stderr = se.getvalue()
    return out


def result_form(name, result, selected, k, l):
    """None when `result` has the documented form, else a description of the fault."""
    def array(x, shape=None, kinds="fO" if name == "fwd_bkwd" else "f"):
        # (fwd_bkwd's posterior is NumPy's fwd + bwd, an object array when one is None)
        return isinstance(x, np.ndarray) and x.dtype.kind in kinds and (
            shape is None or x.shape == shape)

    if name == "viterbi_path":
        if not (array(result, (l,), "i") and result.dtype.itemsize in (2, 4, 8)):
            return f"not a length-{l} integer array: {result!r}"
        if l and not (result.min() >= 0 and result.max() < k):
            return f"state out of range: {result!r}"
        return None
    if selected is None:
        return None if result is None else f"expected None, got {result!r}"
    post_shape = {"fwd_bkwd": None, "fwd_bkwd_lowmem": (1, l)}.get(name, (k, l))
    if selected == "short":
        return None if array(result, post_shape) else f"expected the posterior, got {result!r}"
    column = (k,) if name == "fwd_bkwd_lowmem" else (None if name == "fwd_bkwd" else (k, l))
    tot_types = (float, np.floating) if name == "fwd_bkwd_scaled" else (float,)
    ok = (isinstance(result, tuple) and len(result) == 4 and array(result[0], post_shape)
          and array(result[1], column) and array(result[2], column)
          and isinstance(result[3], tot_types))
    return None if ok else f"expected the 4-tuple, got {result!r}"


def selection(full):
    """'short', 'full' or None, as the function chooses its result by `full`."""
    if full == False:  # noqa: E712 - equality, exactly as the function tests it
        return "short"
    if full == True:  # noqa: E712
        return "full"
    return None


BENIGN_FLAGS = (0, 1, 2, 3, 4, 5, 6, 7, 8)  # indices into FLAG_VALUES
BENIGN_FLOATS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 13)  # indices into FLOAT_VALUES


@st.composite
def call_desc(draw, name):
    """One call: sizes, a description per parameter, and how the arguments are passed.

    Half the calls are benign but for at most one parameter, so that the
    numerical paths run on odd layouts; the rest are hostile throughout.
    """
    params, n_required = PARAMS[name]
    k = draw(st.sampled_from([0, 1, 2, 2, 3, 3, 4, 4, 17, 40]))
    l = draw(st.sampled_from([0, 1, 2, 3, 4, 5, 6, 7, 12]))
    hints = shape_hints(name, k, l)
    mode = draw(st.sampled_from(["benign", "benign", "benign", "one", "one", "hostile"]))
    odd_one = draw(st.sampled_from(params)) if mode == "one" else None
    values = {}
    for p in params:
        hostile = mode == "hostile" or p == odd_one
        if p in ARRAY_PARAMS[name]:
            earlier = [q for q in values if q in ARRAY_PARAMS[name]
                       and ARRAY_PARAMS[name][q] == ARRAY_PARAMS[name][p]]
            if earlier and draw(st.integers(0, 15)) == 0:
                values[p] = ("alias", draw(st.sampled_from(earlier)))
            else:
                desc = hostile_desc if hostile else accepted_desc
                values[p] = draw(desc(ARRAY_PARAMS[name][p], hints[p]))
        elif p == "in_val":
            values[p] = draw(st.integers(0, len(FLOAT_VALUES) - 1) if hostile
                             else st.sampled_from(BENIGN_FLOATS))
        else:
            values[p] = draw(st.integers(0, len(FLAG_VALUES) - 1) if hostile
                             else st.sampled_from(BENIGN_FLAGS))
    # Argument passing: well-formed unless hostile.
    wild = mode == "hostile" and draw(st.booleans())
    n_pos = draw(st.integers(0, len(params) + 1) if wild
                 else st.integers(n_required, len(params)))
    by_kw = [p for p in params[n_pos:] if draw(st.integers(0, 3)) > 0]
    omitted_required = [p for p in params[n_pos:n_required] if p not in by_kw]
    if omitted_required and draw(st.integers(0, 3)):
        by_kw += omitted_required
    extra = draw(st.lists(st.sampled_from(
        ["inval", "E_mat", "", "dup", "evil", "int", "bytes"]), min_size=1, max_size=2)
        if wild else st.just([]))
    via_capi = any(x in ("int", "bytes") for x in extra) or draw(st.integers(0, 7)) == 0
    order = draw(st.permutations(range(len(by_kw) + len(extra))))
    return k, l, values, n_pos, by_kw, extra, tuple(order), via_capi


def expected_matching_error(params, n_required, n_pos, kw_keys):
    """TypeError when matching must fail; Hostile possible with a hostile key."""
    if n_pos > len(params):
        return {TypeError}
    possible = set()
    if any(isinstance(k, RaisingEqStr) for k in kw_keys):
        possible.add(Hostile)
    given = {k for k in kw_keys if isinstance(k, str) and not isinstance(k, RaisingEqStr)}
    found = [p for p in params[n_pos:] if p in given]
    missing = any(p not in given for p in params[n_pos:n_required])
    leftover = len(kw_keys) > len(found)
    if missing or leftover or n_pos < n_required and not kw_keys:
        possible.add(TypeError)
        return possible
    return possible or None


def make_call(name, desc, rng):
    """The objects of one call: (args, kwargs, built per parameter, flag objects)."""
    k, l, values, n_pos, by_kw, extra, order, via_capi = desc
    params, _ = PARAMS[name]
    built, objs = {}, {}
    for p in params:
        v = values[p]
        if p in ARRAY_PARAMS[name]:
            if v[0] == "alias":
                built[p] = built[v[1]]
            else:
                built[p] = build(v, rng)
            objs[p] = built[p].obj
        elif p == "in_val":
            objs[p] = FLOAT_VALUES[v]()
        else:
            objs[p] = FLAG_VALUES[v]()
    args = [objs[p] for p in params[:n_pos]] + [None] * max(0, n_pos - len(params))
    items = [(p, objs[p]) for p in by_kw]
    for n, x in enumerate(extra):
        # A str key compares with every key of the same hash, b"..." included:
        # the dict could not even be built.
        if x == "evil" and (params[-1] in by_kw or "evil" in extra[:n] or "bytes" in extra[:n]):
            continue
        if x == "bytes" and "evil" in extra[:n]:
            continue
        key = {"dup": params[0], "evil": RaisingEqStr(params[-1]), "int": 1,
               "bytes": params[-1].encode()}.get(x, x)
        items.append((key, None))
    items = [items[i] for i in order if i < len(items)]
    return args, dict(items), built, objs


def contiguous_copies(built):
    """id(argument object) -> a C-contiguous float64 copy of it, for every array argument."""
    return {id(b.obj): np.array(b.obj, dtype=np.float64, copy=True)
            for b in built.values() if b.obj is not None}


def buffer_shape(obj):
    """The extents the module sees: an array's shape, else its buffer's (ctypes arrays)."""
    shape = getattr(obj, "shape", None)
    if shape is None and obj is not None:
        try:
            shape = memoryview(obj).shape
        except (TypeError, ValueError):
            shape = ()
    return tuple(shape or ())


def check_call(name, desc):
    func = require(name)
    params, n_required = PARAMS[name]
    rng = np.random.default_rng(0)
    args, kwargs, built, objs = make_call(name, desc, rng)
    given = dict(zip(params, args))
    given.update({p: v for p, v in kwargs.items() if type(p) is str and p in params})
    e_obj = given.get(params[0])
    shape = buffer_shape(e_obj)
    k, l = (shape + (0, 0))[:2] if len(shape) == 2 else (0, 0)

    # What matching and conversion must raise, if anything.
    expected = expected_matching_error(params, n_required, len(args), list(kwargs))
    all_accepted = expected is None
    if expected is None:
        for p in params:
            if p not in given:
                continue
            if p in ARRAY_PARAMS[name]:
                err = array_conversion_error(given[p], ARRAY_PARAMS[name][p])
            elif p == "in_val":
                err = float_conversion_error(given[p])
            else:
                continue
            if err is not None:
                expected = {err}
                all_accepted = False
                break

    before = {id(b): (b, memory_of(b)) for b in built.values()}
    may_write = defaultdict(set)
    for p, b in built.items():
        may_write[id(b)] |= writable_bytes(b, written_elements(name, p, k, l))
    # (Shared immutable scalars have refcounts that move with unrelated code.)
    watched = [o for o in list(objs.values()) + args
               if not isinstance(o, (type(None), bool, int, float, str, bytes))]
    refcounts = [sys.getrefcount(o) for o in watched]
    contiguous = contiguous_copies(built) if all_accepted else None

    outcome = run(func, args, kwargs, via_capi=desc[-1])
    STATS[name]["calls"] += 1
    STATS[name]["ok" if outcome.error is None else outcome.error[0].__name__] += 1

    # 1. The outcome is documented: the predicted matching or conversion
    # error (the host's own, e.g. OverflowError for in_val=10**400), else one
    # of the documented types.
    if outcome.error is not None:
        etype, message = outcome.error
        if expected is not None:
            assert etype in expected, f"expected {expected}, got {etype.__name__}: {message}"
        else:
            assert issubclass(etype, ALLOWED), f"undocumented {etype.__name__}: {message}"
    else:
        assert expected is None, f"expected {expected}, the call returned {outcome.result!r}"
        fault = result_form(name, outcome.result, selection(given.get("full", False)), k, l)
        assert fault is None, fault

    # 2. Nothing outside the writable elements changed.
    for key, (b, memory) in before.items():
        if memory is None:
            continue
        now = memory_of(b)
        changed = [i for i, (x, y) in enumerate(zip(memory, now)) if x != y]
        stray = [i for i in changed if i not in may_write[key]]
        assert len(now) == len(memory) and not stray, f"bytes changed at {stray[:8]}"

    # 3. Same behaviour as on contiguous copies.
    if contiguous is not None and not any(
            self_overlapping(built[p]) for p in ("fwd", "bwd") if p in built) and not (
            name == "fwd_bkwd" and len({id(objs[p]) for p in ARRAY_PARAMS[name]
                                        if objs[p] is not None})
            < len([p for p in ARRAY_PARAMS[name] if objs[p] is not None])):
        fresh = lambda o: contiguous.get(id(o), o) if o is not None else None  # noqa: E731
        c_args = [fresh(a) for a in args]
        c_kwargs = {key: fresh(v) for key, v in kwargs.items()}
        again = run(func, c_args, c_kwargs, via_capi=desc[-1])
        assert (outcome.error is None) == (again.error is None), (outcome.error, again.error)
        if outcome.error is not None:
            assert outcome.error == again.error
        else:
            assert same_result(outcome.result, again.result), (outcome.result, again.result)
        assert outcome.stdout == again.stdout
        assert outcome.stderr == again.stderr
        assert outcome.unraisable == again.unraisable
        for p in ("fwd", "bwd"):
            if given.get(p) is not None:
                assert np.array_equal(np.asarray(given[p]), fresh(given[p]), equal_nan=True), p
        del again, fresh, c_args, c_kwargs

    # 4. No reference and no buffer is kept.
    outcome = None
    assert [sys.getrefcount(o) for o in watched] == refcounts, "a reference was kept"
    # Each raises BufferError while an export is alive: first of the
    # memoryviews passed, then (with those released) of the memory under them.
    for o in watched:
        if isinstance(o, memoryview):
            o.release()
    for b in built.values():
        if isinstance(b.base, bytearray):
            b.base.extend(b"x")
            del b.base[-1:]
        elif isinstance(b.base, array.array):
            b.base.append(b.base[0] if b.base else 0)
            b.base.pop()


@pytest.mark.parametrize("name", ARGUMENT_FUNCTIONS)
def test_hostile_arguments(name):
    require(name)

    @SETTINGS
    @given(st.data())
    def prop(data):
        check_call(name, data.draw(call_desc(name)))

    prop()


# --------------------------------------------------------------------------
# print_memory_usage takes nothing


@pytest.mark.parametrize("args, kwargs", [
    ((object(),), {}), ((), {"x": object()}), ((RaisingBool(), RaisingEq()), {}),
    ((RaisingBool(),), {"y": RaisingEq()}),
])
def test_print_memory_usage_refuses_arguments(args, kwargs):
    func = require("print_memory_usage")
    before = [sys.getrefcount(a) for a in args + tuple(kwargs.values())]
    out = run(func, args, kwargs, via_capi=False)
    STATS["print_memory_usage"]["calls"] += 1
    STATS["print_memory_usage"][out.error[0].__name__ if out.error else "ok"] += 1
    assert out.error is not None and out.error[0] is TypeError and out.stdout == ""
    assert [sys.getrefcount(a) for a in args + tuple(kwargs.values())] == before


# --------------------------------------------------------------------------
# Extents that do not fit a 32-bit count: refused before any work


@pytest.mark.parametrize("name", ARGUMENT_FUNCTIONS)
# A zero extent on the other axis keeps every k x l array empty, whatever happens.
@pytest.mark.parametrize("shape", [(2**31, 0), (0, 2**31), (2**40, 0), (0, 2**40)])
def test_huge_extents_are_refused(name, shape):
    func = require(name)
    huge = np.ndarray(shape, dtype=np.float64, buffer=bytearray(8), strides=(0, 0))
    args = list(valid_arguments(name, np.random.default_rng(1), k=2, l=2))
    args[0] = huge
    out = run(func, args, {"output": False} if name != "viterbi_path" else {}, via_capi=False)
    assert out.error is not None and out.error[0] is ValueError, out.error


# --------------------------------------------------------------------------
# A hostile NumPy: the module looks `np` and `DTYPE` up at each use, so a
# rebound name can hand the kernels arrays of the wrong size, layout or type.


def damaged(result, how):
    if isinstance(result, np.integer):  # argmax: an index out of every range
        return {"shrink": -1, "empty": 7, "first_axis": 40000, "ndim": 2**40}.get(how, result)
    if not isinstance(result, np.ndarray) or result.ndim == 0:
        return result
    if how == "shrink":
        return result[tuple(slice(0, max(n - 1, 0)) for n in result.shape)]
    if how == "empty":
        return result[(slice(0, 0),) * result.ndim]
    if how == "first_axis":
        return result[:1]
    if how == "readonly":
        result = result.view()
        result.flags.writeable = False
        return result
    if how == "float32":
        return result.astype(np.float32)
    if how == "int64":
        return result.astype(np.int64)
    if how == "reversed":
        return result[(slice(None, None, -1),) * result.ndim]
    if how == "ndim":
        return result.reshape(-1)
    if how == "alias_zero_stride":
        return np.lib.stride_tricks.as_strided(result, strides=(0,) * result.ndim)
    raise AssertionError(how)


class HostileNumpy:
    """numpy, except that one function damages its result, raises or returns junk."""

    def __init__(self, target, how):
        self._target, self._how = target, how

    def __getattr__(self, attr):
        real = getattr(np, attr)
        if attr != self._target:
            return real

        def wrapped(*args, **kwargs):
            if self._how == "raise":
                raise Hostile(attr)
            if self._how == "none":
                return None
            if self._how == "list":
                return [1.0, 2.0]
            return damaged(real(*args, **kwargs), self._how)

        return wrapped


NUMPY_FUNCTIONS = ("empty", "zeros", "ones", "eye", "log", "exp", "asarray", "argmax", "min", "sum")
DAMAGES = ("shrink", "empty", "first_axis", "readonly", "float32", "int64", "reversed", "ndim",
           "alias_zero_stride", "raise", "none", "list")


@pytest.mark.parametrize("name", ARGUMENT_FUNCTIONS)
@pytest.mark.parametrize("how", DAMAGES)
def test_hostile_numpy(cfunc, monkeypatch, name, how):
    func = require(name)
    for target in NUMPY_FUNCTIONS:
        for k, l in ((3, 5), (1, 2), (2, 1)):
            args = valid_arguments(name, np.random.default_rng(k * 10 + l), k=k, l=l)
            saved = [np.array(a) for a in args]
            watched = list(args)
            refcounts = [sys.getrefcount(a) for a in watched]
            monkeypatch.setattr(cfunc, "np", HostileNumpy(target, how))
            try:
                out = run(func, args, {}, via_capi=False)
            finally:
                monkeypatch.setattr(cfunc, "np", np)
            STATS[name + " (hostile np)"]["calls"] += 1
            STATS[name + " (hostile np)"][out.error[0].__name__ if out.error else "ok"] += 1
            if out.error is not None:
                # (OverflowError: an end state that does not fit the path's integers.)
                allowed = ALLOWED + ((OverflowError,) if target == "argmax" else ())
                assert issubclass(out.error[0], allowed), (target, out.error)
            out = None
            assert [sys.getrefcount(a) for a in watched] == refcounts, target
            # Only fwd and bwd of fwd_bkwd may change.
            for p, (a, s) in enumerate(zip(args, saved)):
                if name == "fwd_bkwd" and p in (2, 3):
                    continue
                assert np.array_equal(a, s, equal_nan=True), (target, p)


@pytest.mark.parametrize("name", ARGUMENT_FUNCTIONS)
@pytest.mark.parametrize("dtype", [np.float32, np.int16, np.int64, np.complex128, object, "f8",
                                   ">f8", None, RaisingEq])
def test_rebound_dtype(cfunc, monkeypatch, name, dtype):
    func = require(name)
    monkeypatch.setattr(cfunc, "DTYPE", dtype)
    args = valid_arguments(name, np.random.default_rng(3), k=3, l=4)
    out = run(func, args, {}, via_capi=False)
    if out.error is not None:
        assert issubclass(out.error[0], ALLOWED), out.error


# --------------------------------------------------------------------------
# Exporters that leave the strides out: ctypes arrays (C order implied)

CTYPES_SCRIPT = """
    import contextlib, ctypes, io, sys
    import numpy as np
    sys.path.insert(0, {tests!r})
    from conftest import FUNCTION_NAMES, valid_arguments
    import vaskel.cfunc as cfunc

    def as_ctypes(a):
        ctype = ctypes.c_double
        for n in reversed(a.shape):
            ctype = ctype * n
        c = ctype()
        np.asarray(memoryview(c))[...] = a  # numpy reads the implied strides
        return c

    def same(x, y):
        if isinstance(x, tuple):
            return all(map(same, x, y))
        if isinstance(x, np.ndarray):
            return np.array_equal(x, y, equal_nan=True)
        return x == y or x != x and y != y

    np.seterr(all="ignore")
    for name in FUNCTION_NAMES[1:]:
        if not hasattr(cfunc, name):
            continue
        f = getattr(cfunc, name)
        numpy_args = list(valid_arguments(name, np.random.default_rng(2), k=3, l=5))
        ctypes_args = [as_ctypes(a) for a in numpy_args]
        kwargs = {{}} if name == "viterbi_path" else {{"full": True, "output": False}}
        with contextlib.redirect_stdout(io.StringIO()):
            want = f(*numpy_args, **kwargs)
            got = f(*ctypes_args, **kwargs)
        assert same(got, want), name
        for a, c in zip(numpy_args, ctypes_args):  # fwd and bwd of fwd_bkwd completed alike
            assert np.array_equal(np.asarray(memoryview(c)), a, equal_nan=True), name
"""


def test_ctypes_arrays():
    """A buffer without strides is C-ordered; it is read like the NumPy array it copies."""
    out = run_isolated(CTYPES_SCRIPT.format(tests=os.path.dirname(os.path.abspath(__file__))))
    assert out.returncode == 0, out.stderr[-3000:]


# --------------------------------------------------------------------------
# The namespace turned hostile: psutil, os and print_memory_usage rebound


class FakeProcess:
    def __init__(self, rss):
        self._rss = rss

    def memory_info(self):
        return self

    @property
    def rss(self):
        if isinstance(self._rss, Exception):
            raise self._rss
        return self._rss


class RaisingDivision:
    def __truediv__(self, other):
        raise Hostile("__truediv__")


class FormatGives:
    def __init__(self, result):
        self.result = result

    def __truediv__(self, other):
        return self

    def __format__(self, spec):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


class FakePsutil:
    def __init__(self, process=None, error=None):
        self._process, self._error = process, error

    def Process(self, pid):  # noqa: N802 - psutil's name
        if self._error is not None:
            raise self._error
        return self._process


class FakeOs:
    @staticmethod
    def getpid():
        raise Hostile("getpid")


def failing_report():
    raise Hostile("print_memory_usage")


# (attribute, replacement, exception expected from the memory report or None)
NAMESPACES = [
    ("psutil", lambda: FakePsutil(error=Hostile("Process")), Hostile),
    ("psutil", lambda: FakePsutil(FakeProcess(Hostile("rss"))), Hostile),
    ("psutil", lambda: FakePsutil(object()), AttributeError),
    ("psutil", lambda: FakePsutil(FakeProcess(RaisingDivision())), Hostile),
    ("psutil", lambda: FakePsutil(FakeProcess(FormatGives(Hostile("__format__")))), Hostile),
    ("psutil", lambda: FakePsutil(FakeProcess(FormatGives(3))), TypeError),
    ("psutil", lambda: FakePsutil(FakeProcess(FormatGives("many"))), None),
    ("psutil", lambda: FakePsutil(FakeProcess(10**400)), OverflowError),
    ("psutil", lambda: None, AttributeError),
    ("os", FakeOs, Hostile),
    ("print_memory_usage", lambda: failing_report, Hostile),
    ("print_memory_usage", lambda: lambda: None, None),
]
REPORTERS = ("print_memory_usage", "fwd_bkwd_fast", "fwd_bkwd_lowmem", "fwd_bkwd_scaled")


@pytest.mark.parametrize("name", REPORTERS)
@pytest.mark.parametrize("attribute, replacement, error", NAMESPACES)
def test_hostile_namespace(cfunc, monkeypatch, name, attribute, replacement, error):
    func = require(name)
    if name == "print_memory_usage" and attribute == "print_memory_usage":
        pytest.skip("the report does not call itself")
    args = [] if name == "print_memory_usage" else list(
        valid_arguments(name, np.random.default_rng(4), k=3, l=5))
    saved = [np.array(a) for a in args]
    refcounts = [sys.getrefcount(a) for a in args]
    monkeypatch.setattr(cfunc, attribute, replacement())
    out = run(func, args, {}, via_capi=False)
    monkeypatch.undo()
    got = out.error[0] if out.error else None
    assert got is error, out.error
    out = None
    assert [sys.getrefcount(a) for a in args] == refcounts
    assert all(np.array_equal(a, s) for a, s in zip(args, saved))


@pytest.mark.parametrize("name", REPORTERS[1:])
def test_memory_report_reentering_the_caller(cfunc, monkeypatch, name):
    """print_memory_usage rebound to a call of the very function that is reporting."""
    func = require(name)
    args = valid_arguments(name, np.random.default_rng(6), k=3, l=5)
    inner = []

    def report():
        if not inner:
            inner.append(None)
            inner[0] = func(*[np.array(a) for a in args], output=True)

    monkeypatch.setattr(cfunc, "print_memory_usage", report)
    first = run(func, args, {}, via_capi=False)
    monkeypatch.undo()
    assert first.error is None, first.error
    assert same_result(first.result, inner[0])


# --------------------------------------------------------------------------
# The helpers' error report runs Python code (the hooks) in the middle of a
# kernel; the hooks may call the module again or fail themselves.

HELPER_ERRORS = {
    # function: arguments that make a helper report an empty vector
    "fwd_bkwd": lambda: (np.ones((0, 3)), np.ones((1, 1)), np.zeros((0, 3)), np.zeros((0, 3)),
                         None),
    "fwd_bkwd_scaled": lambda: (np.full((1, 4), 0.5), np.full((4, 3, 3), 0.5)),
    "viterbi_path": lambda: (np.zeros((1, 3)), np.zeros((3, 3, 3)), np.zeros(1)),
}


@pytest.mark.parametrize("name", sorted(HELPER_ERRORS))
@pytest.mark.parametrize("hook", ["reenter", "raise", "excepthook_raises"])
def test_helper_error_hooks(monkeypatch, name, hook):
    func = require(name)
    args = HELPER_ERRORS[name]()
    kwargs = {} if name == "viterbi_path" else {"output": False}
    depth = []

    def unraisable(report):
        if hook == "raise":
            raise Hostile("unraisablehook")
        if len(depth) < 50:  # bounded re-entry, 50 levels deep
            depth.append(1)
            try:
                func(*HELPER_ERRORS[name](), **kwargs)
            except (IndexError, ValueError):
                pass

    def excepthook(*exc_info):
        raise Hostile("excepthook")

    want = run(func, args, kwargs, via_capi=False)
    monkeypatch.setattr(sys, "unraisablehook", unraisable)
    if hook == "excepthook_raises":
        monkeypatch.setattr(sys, "excepthook", excepthook)
    with contextlib.redirect_stderr(io.StringIO()):
        try:
            result = func(*args, **kwargs)
            got = None
        except Exception as exc:
            result, got = None, (type(exc), str(exc))
    monkeypatch.undo()
    # The hooks change nothing of what the call returns or raises.
    assert got == want.error
    if got is None:
        assert same_result(result, want.result)
    if hook == "reenter":
        assert len(depth) == 50


# --------------------------------------------------------------------------
# The module object goes away during a call: the functions are not bound to
# it, so nothing but the call's own references keeps its state alive.

MODULE_DROPPED = {
    # a rebound psutil whose Process lookup drops every reference to the module
    "memory report": """
        import gc, sys
        import psutil, vaskel, vaskel.cfunc
        report = vaskel.cfunc.print_memory_usage

        class DropsTheModule:
            def __getattr__(self, name):
                sys.modules.pop("vaskel.cfunc", None)
                vaskel.__dict__.pop("cfunc", None)
                gc.collect()
                return getattr(psutil, name)

        vaskel.cfunc.psutil = DropsTheModule()
        call = report
    """,
    # a key in the namespace whose comparison (during the lookup of np) drops it
    "name lookup": """
        import gc, sys
        import numpy as np, vaskel, vaskel.cfunc
        fast = vaskel.cfunc.fwd_bkwd_fast
        namespace = vaskel.cfunc.__dict__

        class DropsTheModule(str):
            armed = False
            __hash__ = str.__hash__

            def __eq__(self, other):
                if DropsTheModule.armed:
                    DropsTheModule.armed = False
                    sys.modules.pop("vaskel.cfunc", None)
                    vaskel.__dict__.pop("cfunc", None)
                    gc.collect()
                return False

        del namespace["np"]
        namespace[DropsTheModule("np")] = np
        DropsTheModule.armed = True
        call = lambda: fast(np.ones((2, 3)), np.full((3, 3, 3), 0.5), output=False)
    """,
    # output's truth test drops it, before the monitoring lines
    "truth test": """
        import gc, sys
        import numpy as np, vaskel, vaskel.cfunc
        fast = vaskel.cfunc.fwd_bkwd_fast

        class DropsTheModule:
            def __bool__(self):
                sys.modules.pop("vaskel.cfunc", None)
                vaskel.__dict__.pop("cfunc", None)
                gc.collect()
                return True

        call = lambda: fast(np.ones((2, 3)), np.full((3, 3, 3), 0.5), output=DropsTheModule())
    """,
}
MODULE_DROPPED_CALL = """
    import contextlib, io
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            call()
        print("returned")
    except Exception as exc:
        print(type(exc).__name__)
"""


@pytest.mark.parametrize("case", sorted(MODULE_DROPPED))
def test_module_dropped_during_a_call(case):
    out = run_isolated(textwrap.dedent(MODULE_DROPPED[case]) + textwrap.dedent(MODULE_DROPPED_CALL))
    assert out.returncode == 0, out.stderr[-3000:]
    # The call completes, or fails with an ordinary error; never SystemError.
    assert out.stdout.split() in (["returned"], ["NameError"], ["ImportError"]), out.stdout


# --------------------------------------------------------------------------
# No growth over repeated calls: every success and failure path, many times.
# A reference kept per call shows as steady growth of the memory Python
# traces (objects, and NumPy's array data); caches only fill once.


def repeated_variants(name):
    good = list(valid_arguments(name, np.random.default_rng(0), k=3, l=5))
    params, _ = PARAMS[name]
    out = [(good, {})]
    for i in range(len(good)):
        for bad in (np.zeros((2, 2), np.float32), np.zeros(3), object(), RaisingBool(),
                    np.zeros((3, 0)), None):
            out.append((good[:i] + [bad] + good[i + 1:], {}))
    if "full" in params:
        for v in (RaisingBool(), RaisingEq(), EqGivesRaisingBool(), np.array([1, 2]), None, 1):
            out.append((good, {"full": v, "output": False}))
            out.append((good, {"output": v}))
        out.append((good, {"in_val": RaisingFloat()} if "in_val" in params else {}))
    out.append((good[:1], {}))
    out.append((good, {"bogus": 1}))
    return out


@pytest.mark.parametrize("name", ARGUMENT_FUNCTIONS)
def test_no_growth_over_repeated_calls(name):
    import tracemalloc

    func = require(name)
    variants = repeated_variants(name)

    def rounds(n):
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()), \
                warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            saved_hook, sys.unraisablehook = sys.unraisablehook, lambda u: None
            try:
                for _ in range(n):
                    for args, kwargs in variants:
                        try:
                            func(*args, **kwargs)
                        except Exception:  # noqa: BLE001 - only the memory is judged here
                            pass
            finally:
                sys.unraisablehook = saved_hook

    def live():
        # Cyclic garbage is not kept, only waiting; and the interpreter's
        # method cache holds the attribute names of recent lookups (a new
        # string per lookup by a C string, 4096 entries at most).
        gc.collect()
        sys._clear_type_cache()
        return tracemalloc.get_traced_memory()[0]

    tracemalloc.start()
    try:
        rounds(60)  # caches fill
        marks = [live()]
        for _ in range(2):
            rounds(60)
            marks.append(live())
    finally:
        tracemalloc.stop()
    growth = min(b - a for a, b in zip(marks, marks[1:]))
    # One 24-byte object kept per call would add 60 * len(variants) * 24 bytes.
    assert growth < 8192, f"{growth} bytes more per {60 * len(variants)} calls"
