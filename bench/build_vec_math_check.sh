#!/usr/bin/env bash
# Build the vectorised exp/log validation and speed programs into OUTDIR:
#   bench/build_vec_math_check.sh OUTDIR
# produces OUTDIR/vec_math_check and OUTDIR/vec_math_speed.  Compiled for baseline x86-64
# with the module's own flags (no -mavx2: the vector code selects its instructions per
# function), never fast-math.  CXX overrides the compiler (default g++); EXTRA_CXXFLAGS adds
# flags (e.g. -DVASKEL_PORTABLE for the portable scalar-only form).
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$1"
cxx="${CXX:-g++}"
flags=(-std=c++20 -O2 -Wall -Wextra -Werror -ffp-contract=off -fno-fast-math -pthread -I"$root")
# shellcheck disable=SC2206
flags+=(${EXTRA_CXXFLAGS:-})

mkdir -p "$out"
"$cxx" "${flags[@]}" "$root/bench/vec_math_check.cpp" "$root"/core/vmath/*.cpp -o "$out/vec_math_check" -lm -ldl
"$cxx" "${flags[@]}" "$root/bench/vec_math_speed.cpp" "$root"/core/vmath/*.cpp -o "$out/vec_math_speed" -lm -ldl
