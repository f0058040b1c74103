"""Typing stubs for vaskel.cfunc.

Array parameters accept any object exporting a writable buffer of float64
(NumPy arrays of any strides, memoryviews cast to "d") or None. The posterior
functions return their short result when ``full`` equals False (the default),
the 4-tuple when it equals True, and None for any other value.
"""

import types
from typing import Any, Literal, Optional, SupportsFloat, SupportsIndex, Tuple, Union, overload

import numpy as _np

_Float64 = _np.dtype[_np.float64]
_Array1D = _np.ndarray[Tuple[int], _Float64]
_Array2D = _np.ndarray[Tuple[int, int], _Float64]
# What an array parameter accepts: a float64 buffer of the right dimensions, or None.
_In1D = Union[_np.ndarray[Any, _Float64], memoryview, None]
_In2D = Union[_np.ndarray[Any, _Float64], memoryview, None]
_In3D = Union[_np.ndarray[Any, _Float64], memoryview, None]
_Value = Union[SupportsFloat, SupportsIndex]
_False = Literal[False, 0]
_True = Literal[True, 1]

np: types.ModuleType
psutil: types.ModuleType
os: types.ModuleType
DTYPE: type[_np.float64]

def print_memory_usage() -> None: ...

# fwd_bkwd: post has the common shape of fwd and bwd.
@overload
def fwd_bkwd(
    e_mat: _In2D, t_mat: _In2D, fwd: _In2D, bwd: _In2D, t: _In3D,
    full: _False = ..., output: object = ...,
) -> _Array2D: ...
@overload
def fwd_bkwd(
    e_mat: _In2D, t_mat: _In2D, fwd: _In2D, bwd: _In2D, t: _In3D,
    full: _True, output: object = ...,
) -> Tuple[_Array2D, _Array2D, _Array2D, float]: ...
@overload
def fwd_bkwd(
    e_mat: _In2D, t_mat: _In2D, fwd: _In2D, bwd: _In2D, t: _In3D,
    full: object = ..., output: object = ...,
) -> Optional[Union[_Array2D, Tuple[_Array2D, _Array2D, _Array2D, float]]]: ...

# fwd_bkwd_fast: post, fwd1, bwd1 are k x l; tot_ll a float.
@overload
def fwd_bkwd_fast(
    e_mat: _In2D, t_mat: _In3D, in_val: _Value = ..., full: _False = ..., output: object = ...
) -> _Array2D: ...
@overload
def fwd_bkwd_fast(
    e_mat: _In2D, t_mat: _In3D, in_val: _Value, full: _True, output: object = ...
) -> Tuple[_Array2D, _Array2D, _Array2D, float]: ...
@overload
def fwd_bkwd_fast(
    e_mat: _In2D, t_mat: _In3D, in_val: _Value = ..., *, full: _True, output: object = ...
) -> Tuple[_Array2D, _Array2D, _Array2D, float]: ...
@overload
def fwd_bkwd_fast(
    e_mat: _In2D, t_mat: _In3D, in_val: _Value = ..., full: object = ..., output: object = ...
) -> Optional[Union[_Array2D, Tuple[_Array2D, _Array2D, _Array2D, float]]]: ...

# fwd_bkwd_lowmem: the state-0 posterior as a (1, l) array; with full also the
# forward column of the last locus, the backward column of locus 0 and tot_ll.
@overload
def fwd_bkwd_lowmem(
    e_mat: _In2D, t_mat: _In3D, in_val: _Value = ..., full: _False = ..., output: object = ...
) -> _Array2D: ...
@overload
def fwd_bkwd_lowmem(
    e_mat: _In2D, t_mat: _In3D, in_val: _Value, full: _True, output: object = ...
) -> Tuple[_Array2D, _Array1D, _Array1D, float]: ...
@overload
def fwd_bkwd_lowmem(
    e_mat: _In2D, t_mat: _In3D, in_val: _Value = ..., *, full: _True, output: object = ...
) -> Tuple[_Array2D, _Array1D, _Array1D, float]: ...
@overload
def fwd_bkwd_lowmem(
    e_mat: _In2D, t_mat: _In3D, in_val: _Value = ..., full: object = ..., output: object = ...
) -> Optional[Union[_Array2D, Tuple[_Array2D, _Array1D, _Array1D, float]]]: ...

# fwd_bkwd_scaled: tot_ll is a NumPy float64 scalar.
@overload
def fwd_bkwd_scaled(
    e_mat: _In2D, t_mat: _In3D, in_val: _Value = ..., full: _False = ..., output: object = ...
) -> _Array2D: ...
@overload
def fwd_bkwd_scaled(
    e_mat: _In2D, t_mat: _In3D, in_val: _Value, full: _True, output: object = ...
) -> Tuple[_Array2D, _Array2D, _Array2D, _np.float64]: ...
@overload
def fwd_bkwd_scaled(
    e_mat: _In2D, t_mat: _In3D, in_val: _Value = ..., *, full: _True, output: object = ...
) -> Tuple[_Array2D, _Array2D, _Array2D, _np.float64]: ...
@overload
def fwd_bkwd_scaled(
    e_mat: _In2D, t_mat: _In3D, in_val: _Value = ..., full: object = ..., output: object = ...
) -> Optional[Union[_Array2D, Tuple[_Array2D, _Array2D, _Array2D, _np.float64]]]: ...

# viterbi_path: one state index per locus, int16 (int32 for more than 32768 states).
def viterbi_path(
    e_mat0: _In2D, t_mat0: _In3D, end_p0: _In1D
) -> _np.ndarray[Tuple[int], _np.dtype[Union[_np.int16, _np.int32]]]: ...
