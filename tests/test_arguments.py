"""Argument matching, buffer acceptance and conversion, for every function with parameters."""

import sys

import numpy as np
import pytest

from conftest import ARRAY_PARAMS, SIGNATURES, CraftedBuffer, require, valid_arguments

NAMES = tuple(SIGNATURES)
POOLED = ("fwd_bkwd_fast", "fwd_bkwd_lowmem", "fwd_bkwd_scaled")


def count_message(name, given, too_many=False):
    params, required = SIGNATURES[name]
    if required == len(params):
        how, bound = "exactly", required
    elif too_many:
        how, bound = "at most", len(params)
    else:
        how, bound = "at least", required
    return f"{name}() takes {how} {bound} positional arguments ({given} given)"


def raises_exactly(error, message, func, *args, kwargs=None):
    kwargs = {} if kwargs is None else kwargs
    with pytest.raises(error) as info:
        func(*args, **kwargs)
    assert str(info.value) == message
    return info.value


def placeholders(n):
    return [object() for _ in range(n)]


# --------------------------------------------------------------------------
# Matching


def too_few_cases():
    for name, (params, required) in SIGNATURES.items():
        for n in range(required):
            yield name, n


@pytest.mark.parametrize("name, n", list(too_few_cases()))
def test_too_few_positional(name, n):
    func = require(name)
    raises_exactly(TypeError, count_message(name, n), func, *placeholders(n))


@pytest.mark.parametrize("name", NAMES)
def test_too_many_positional(name):
    func = require(name)
    m = len(SIGNATURES[name][0])
    raises_exactly(TypeError, count_message(name, m + 1, too_many=True), func, *placeholders(m + 1))


def missing_with_keywords_cases():
    """(name, n positional, keyword names, expected count): the count is the first missing position."""
    for name, (params, required) in SIGNATURES.items():
        for missing in range(required):
            for n in range(missing + 1):
                keywords = [p for p in params[n:required] if p != params[missing]]
                keywords += params[required : required + 1]
                if keywords:
                    yield name, n, tuple(keywords), missing


@pytest.mark.parametrize("name, n, keywords, expected", list(missing_with_keywords_cases()))
def test_missing_required_with_keywords(name, n, keywords, expected):
    func = require(name)
    kwargs = {key: object() for key in keywords}
    raises_exactly(TypeError, count_message(name, expected), func, *placeholders(n), kwargs=kwargs)


@pytest.mark.parametrize("name", NAMES)
def test_missing_required_is_reported_before_bad_keywords(name):
    func = require(name)
    params, required = SIGNATURES[name]
    n = required - 1
    # 'bogus' is unexpected and params[0] is given twice, but the missing one comes first.
    message = count_message(name, n)
    raises_exactly(TypeError, message, func, *placeholders(n), kwargs={"bogus": 1})
    if n > 0:
        raises_exactly(TypeError, message, func, *placeholders(n), kwargs={params[0]: 1})


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("n_positional", ["required", "all"])
def test_multiple_values(name, n_positional):
    func = require(name)
    params, required = SIGNATURES[name]
    n = required if n_positional == "required" else len(params)
    for key in params[:n]:
        message = f"{name}() got multiple values for keyword argument '{key}'"
        raises_exactly(TypeError, message, func, *placeholders(n), kwargs={key: 1})


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("key", ["bogus", "inval", "E_MAT", "e_mat_"])
def test_unexpected_keyword(name, key):
    func = require(name)
    params, required = SIGNATURES[name]
    message = f"{name}() got an unexpected keyword argument '{key}'"
    raises_exactly(TypeError, message, func, *placeholders(required), kwargs={key: 1})


@pytest.mark.parametrize("name", NAMES)
def test_first_offending_keyword_decides(name):
    func = require(name)
    params, required = SIGNATURES[name]
    args = placeholders(required)
    first = params[0]
    raises_exactly(
        TypeError,
        f"{name}() got an unexpected keyword argument 'bogus'",
        func,
        *args,
        kwargs={"bogus": 1, first: 2},
    )
    raises_exactly(
        TypeError,
        f"{name}() got multiple values for keyword argument '{first}'",
        func,
        *args,
        kwargs={first: 2, "bogus": 1},
    )


@pytest.mark.parametrize("name", NAMES)
def test_non_string_keyword(name):
    func = require(name)
    params, required = SIGNATURES[name]
    args = placeholders(required)
    message = f"{name}() keywords must be strings"
    raises_exactly(TypeError, message, func, *args, kwargs={1: 2})
    raises_exactly(TypeError, message, func, *args, kwargs={1: 2, "bogus": 3})
    raises_exactly(
        TypeError, f"{name}() got an unexpected keyword argument 'bogus'", func, *args, kwargs={"bogus": 3, 1: 2}
    )


@pytest.mark.parametrize("name", NAMES)
def test_keywords_match_positions(name, rng, capsys):
    func = require(name)
    params, required = SIGNATURES[name]
    args = valid_arguments(name, rng)
    copies = [np.copy(a) if a is not None else None for a in args]
    by_position = func(*args)
    by_keyword = func(**dict(reversed(list(zip(params, copies)))))
    assert np.array_equal(np.asarray(by_position), np.asarray(by_keyword), equal_nan=True)


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1}), ((None,), {})])
def test_print_memory_usage_takes_no_arguments(args, kwargs, capsys):
    func = require("print_memory_usage")
    with pytest.raises(TypeError):
        func(*args, **kwargs)
    assert capsys.readouterr().out == ""


# --------------------------------------------------------------------------
# Accepting arrays


def array_param_cases(last=True):
    for name, params in ARRAY_PARAMS.items():
        names = list(params)
        for i, param in enumerate(names):
            if last or i < len(names) - 1:
                yield name, param, params[param]


def call_with(name, rng, **replace):
    """Call `name` with valid arguments except those in `replace` (by parameter name)."""
    func = require(name)
    params, _ = SIGNATURES[name]
    args = list(valid_arguments(name, rng))
    kwargs = {"output": False} if "output" in params else {}
    for key, value in replace.items():
        if params.index(key) < len(args):
            args[params.index(key)] = value
        else:
            kwargs[key] = value
    return func(*args, **kwargs)


def next_array_param(name, param):
    names = list(ARRAY_PARAMS[name])
    later = names[names.index(param) + 1]
    return later, ARRAY_PARAMS[name][later]


def assert_accepted(name, param, value, rng):
    """`value` passes conversion for `param`: the error comes from the next array parameter."""
    later, d = next_array_param(name, param)
    with pytest.raises(ValueError) as info:
        call_with(name, rng, **{param: value, later: np.zeros((1,) * (d + 1))})
    assert str(info.value) == f"Buffer has wrong number of dimensions (expected {d}, got {d + 1})"


@pytest.mark.parametrize("name, param, d", list(array_param_cases()))
def test_wrong_number_of_dimensions(name, param, d, rng):
    for got in sorted({0, 1, 2, 3, 4} - {d}):
        message = f"Buffer has wrong number of dimensions (expected {d}, got {got})"
        with pytest.raises(ValueError) as info:
            call_with(name, rng, **{param: np.zeros((2,) * got)})
        assert str(info.value) == message


DTYPE_DESCRIPTIONS = [
    (np.bool_, "'bool'"),
    (np.int8, "'signed char'"),
    (np.uint8, "'unsigned char'"),
    (np.int16, "'short'"),
    (np.uint16, "'unsigned short'"),
    (np.intc, "'int'"),
    (np.uintc, "'unsigned int'"),
    (np.int64, "'long'"),
    (np.uint64, "'unsigned long'"),
    (np.longlong, "'long long'"),
    (np.ulonglong, "'unsigned long long'"),
    (np.float32, "'float'"),
    (np.longdouble, "'long double'"),
    (np.complex64, "'complex float'"),
    (np.complex128, "'complex double'"),
    (np.clongdouble, "'complex long double'"),
    ([("a", "f8")], "a struct"),
    ([("a", "f8"), ("b", "i4")], "a struct"),
    (object, "Python object"),
    ("S3", "a string"),
    (np.float16, "unparseable format string"),
]


@pytest.mark.parametrize(
    "dtype, described", DTYPE_DESCRIPTIONS, ids=[str(np.dtype(d)) for d, _ in DTYPE_DESCRIPTIONS]
)
@pytest.mark.parametrize("name", NAMES)
def test_dtype_mismatch_names_the_type(name, dtype, described, rng):
    param = next(iter(ARRAY_PARAMS[name]))
    value = np.zeros((2,) * ARRAY_PARAMS[name][param], dtype=dtype)
    with pytest.raises(ValueError) as info:
        call_with(name, rng, **{param: value})
    assert str(info.value) == f"Buffer dtype mismatch, expected 'double' but got {described}"


@pytest.mark.parametrize("dtype, described", [(np.float32, "'float'"), (np.int64, "'long'")])
@pytest.mark.parametrize("name, param, d", list(array_param_cases()))
def test_dtype_mismatch(name, param, d, dtype, described, rng):
    value = np.zeros((2,) * d, dtype=dtype)
    with pytest.raises(ValueError) as info:
        call_with(name, rng, **{param: value})
    assert str(info.value) == f"Buffer dtype mismatch, expected 'double' but got {described}"


@pytest.mark.parametrize("name, param, d", list(array_param_cases()))
def test_big_endian_refused(name, param, d, rng):
    big = np.zeros((2,) * d, dtype=">f8")
    message = "Big-endian buffer not supported on little-endian compiler"
    with pytest.raises(ValueError) as info:
        call_with(name, rng, **{param: big})
    assert str(info.value) == message
    network = CraftedBuffer("!d", 8, (2,) * d)
    with pytest.raises(ValueError) as info:
        call_with(name, rng, **{param: network.view})
    assert str(info.value) == message


@pytest.mark.parametrize("itemsize", [1, 4, 16])
@pytest.mark.parametrize("name, param, d", list(array_param_cases()))
def test_item_size_mismatch(name, param, d, itemsize, rng):
    odd = CraftedBuffer("d", itemsize, (2,) * d)
    plural = "" if itemsize == 1 else "s"
    with pytest.raises(ValueError) as info:
        call_with(name, rng, **{param: odd.view})
    assert str(info.value) == (
        f"Item size of buffer ({itemsize} byte{plural}) does not match size of 'double' (8 bytes)"
    )


@pytest.mark.parametrize("name, param, d", list(array_param_cases()))
def test_indirect_buffer_refused(name, param, d, rng):
    indirect = CraftedBuffer("d", 8, (2,) * d, suboffsets=[0] + [-1] * (d - 1))
    # Asked for strides without indirection, the exporter itself refuses;
    # asked with indirection allowed, the module refuses the indirect axis.
    with pytest.raises((BufferError, ValueError)) as info:
        call_with(name, rng, **{param: indirect.view})
    if isinstance(info.value, ValueError):
        assert str(info.value) == "Buffer not compatible with direct access in dimension 0."


@pytest.mark.parametrize("name, param, d", list(array_param_cases()))
def test_read_only_array_refused(name, param, d, rng):
    frozen = np.zeros((2,) * d)
    frozen.flags.writeable = False
    with pytest.raises(ValueError):
        call_with(name, rng, **{param: frozen})


@pytest.mark.parametrize(
    "value, error",
    [([[1.0, 2.0], [3.0, 4.0]], TypeError), (3.0, TypeError), ("ab", TypeError), (b"abcdefgh", BufferError)],
    ids=["list", "float", "str", "bytes"],
)
@pytest.mark.parametrize("name, param, d", list(array_param_cases()))
def test_objects_without_a_writable_buffer(name, param, d, value, error, rng):
    with pytest.raises(error):
        call_with(name, rng, **{param: value})


# What the note of a failed conversion says for each kind of fault: what was
# passed, and the remedy (formatted with the parameter's name).
NOTED = {
    "float32": (lambda d: np.zeros((2,) * d, np.float32), "dtype float32",
                "; pass {p}.astype(np.float64)."),
    "big-endian": (lambda d: np.zeros((2,) * d, ">f8"), "dtype >f8",
                   "; pass {p}.astype(np.float64)."),
    "read-only": (lambda d: np.broadcast_to(np.zeros(1), (2,) * d), "dtype float64, read-only",
                  "; pass {p}.copy(): every array argument must be writable"),
    "read-only memoryview": (lambda d: memoryview(bytes(8 * 2**d)).cast("B").cast("d", (2,) * d),
                             "format 'd', read-only", "; pass np.array({p}): every array"),
    "list": (lambda d: [0.0, 1.0], "list.", "; pass np.asarray({p}, dtype=np.float64)."),
    "extra axis": (lambda d: np.zeros((2,) * (d + 1)), "dtype float64.",
                   "here (this one has {d1})."),
}


@pytest.mark.skipif(sys.version_info < (3, 11), reason="notes on exceptions are new in 3.11")
@pytest.mark.parametrize("fault", list(NOTED))
@pytest.mark.parametrize("name, param, d", list(array_param_cases()))
def test_failed_conversion_notes_the_argument(name, param, d, fault, rng):
    make, passed, remedy = NOTED[fault]
    value = make(d)
    with pytest.raises(Exception) as info:
        call_with(name, rng, **{param: value})
    position = SIGNATURES[name][0].index(param) + 1
    kind = type(value)
    kind = kind.__name__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__name__}"
    shape = "" if fault == "list" else f" of shape {np.shape(value)}"
    [note] = info.value.__notes__
    assert note.startswith(f"{param} (argument {position} of {name}): {kind}{shape}"), note
    assert passed in note, note
    assert f"{name} needs a writable {d}-dimensional float64 array here" in note
    assert remedy.format(p=param, d1=d + 1) in note, note


@pytest.mark.parametrize("name", POOLED)
def test_failed_in_val_conversion_notes_the_argument(name, rng):
    with pytest.raises(TypeError) as info:
        call_with(name, rng, in_val="0.1")
    if sys.version_info < (3, 11):
        assert not hasattr(info.value, "__notes__")
    else:
        assert info.value.__notes__ == [f"in_val (argument 3 of {name}): str. {name} needs a number "
                                        "here (anything float() accepts)."]


def test_no_notes_before_3_11(rng):
    if sys.version_info >= (3, 11):
        pytest.skip("notes are added from 3.11 on")
    with pytest.raises(ValueError) as info:
        call_with("fwd_bkwd_fast", rng, t_mat=np.zeros((2, 2, 2), np.float32))
    assert not hasattr(info.value, "__notes__")


ACCEPTED = {
    "native": lambda d: np.zeros((2,) * d),
    "none": lambda d: None,
    "little-endian prefix": lambda d: CraftedBuffer("<d", 8, (2,) * d),
    "native prefix": lambda d: CraftedBuffer("@d", 8, (2,) * d),
    "standard prefix": lambda d: CraftedBuffer("=d", 8, (2,) * d),
    "unaligned": lambda d: np.frombuffer(bytearray(8 * 2**d + 1), offset=1).reshape((2,) * d),
    "negative strides": lambda d: np.zeros((3,) * d)[(slice(None, None, -2),) * d],
    "zero strides": lambda d: np.lib.stride_tricks.as_strided(
        np.zeros(1), shape=(4,) * d, strides=(0,) * d, writeable=True
    ),
    "empty indirect": lambda d: CraftedBuffer("d", 8, (0,) * d, suboffsets=[0] * d),
}


@pytest.mark.parametrize("kind", list(ACCEPTED))
@pytest.mark.parametrize("name, param, d", list(array_param_cases(last=False)))
def test_accepted_buffers(name, param, d, kind, rng):
    value = ACCEPTED[kind](d)
    if isinstance(value, CraftedBuffer):
        holder, value = value, value.view
        if kind == "empty indirect":
            # An exporter that refuses indirection to a strided request is fine too.
            try:
                assert_accepted(name, param, value, rng)
            except BufferError:
                pass
            return
    assert_accepted(name, param, value, rng)


def conversion_order_cases():
    for name, params in ARRAY_PARAMS.items():
        names = list(params)
        for i, first in enumerate(names):
            yield name, first, names[i + 1:]


@pytest.mark.parametrize("name, first, later", list(conversion_order_cases()))
def test_conversion_runs_left_to_right(name, first, later, rng):
    replace = {first: np.zeros((2,) * ARRAY_PARAMS[name][first], dtype=np.float32)}
    for param in later:
        replace[param] = [1.0]
    if "in_val" in SIGNATURES[name][0]:
        replace["in_val"] = "not a number"
    with pytest.raises(ValueError) as info:
        call_with(name, rng, **replace)
    assert str(info.value) == "Buffer dtype mismatch, expected 'double' but got 'float'"


@pytest.mark.parametrize("name", POOLED)
def test_in_val_converted_after_the_arrays(name, rng):
    with pytest.raises(ValueError, match="wrong number of dimensions"):
        call_with(name, rng, t_mat=np.zeros(3), in_val="x")


# --------------------------------------------------------------------------
# in_val


class AsFloat:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class FloatSubclass(float):
    pass


@pytest.mark.filterwarnings("ignore:divide by zero:RuntimeWarning")
@pytest.mark.parametrize(
    "given, same_as",
    [(0, 0.0), (1, 1.0), (AsFloat(0.01), 0.01), (FloatSubclass(0.02), 0.02), (np.float64(0.03), 0.03),
     (True, 1.0)],
    ids=["int 0", "int 1", "__float__", "float subclass", "numpy float", "bool"],
)
@pytest.mark.parametrize("name", POOLED)
def test_in_val_conversion(name, given, same_as, rng, capsys):
    func = require(name)
    # Two states: in_val 1 is still a distribution (pi_0 = 0, pi_1 = 1).
    e_mat, t_mat = valid_arguments(name, rng, k=2)
    expected = func(e_mat, t_mat, same_as, True, False)
    result = func(e_mat, t_mat, given, True, False)
    for a, b in zip(result, expected):
        assert np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


@pytest.mark.parametrize("name", POOLED)
def test_in_val_default(name, rng):
    func = require(name)
    e_mat, t_mat = valid_arguments(name, rng)
    expected = func(e_mat, t_mat, 0.0001, True, False)
    result = func(e_mat, t_mat, full=True, output=False)
    for a, b in zip(result, expected):
        assert np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


@pytest.mark.parametrize("bad", ["0.1", object(), None, [0.1], 1j], ids=["str", "object", "None", "list", "complex"])
@pytest.mark.parametrize("name", POOLED)
def test_in_val_not_convertible(name, bad, rng, capsys):
    with pytest.raises(TypeError):
        call_with(name, rng, in_val=bad)
    assert capsys.readouterr().out == ""


# --------------------------------------------------------------------------
# Counts that do not fit 32 bits


class NumpyGuard:
    """Bound as np: any use of NumPy means work has started."""

    def __getattr__(self, name):
        raise AssertionError(f"np.{name} used before the sizes were checked")


E_MAT_PARAM = {name: next(iter(params)) for name, params in ARRAY_PARAMS.items()}


@pytest.mark.parametrize("axis", [0, 1])
@pytest.mark.parametrize("name", NAMES)
def test_extent_beyond_32_bits(cfunc, monkeypatch, name, axis, rng, capsys):
    param = E_MAT_PARAM[name]
    shape = (1, 2**31) if axis == 1 else (2**31, 1)
    huge = np.lib.stride_tricks.as_strided(np.ones(1), shape=shape, strides=(0, 0), writeable=True)
    args = {param: huge}
    require(name)
    monkeypatch.setattr(cfunc, "np", NumpyGuard())
    with pytest.raises(ValueError) as info:
        call_with(name, rng, **args)
    message = str(info.value)
    assert message.startswith(f"{param} has 2147483648 ")
    assert ("rows" if axis == 0 else "columns") in message
    assert "2147483647" in message
    assert capsys.readouterr().out == ""
