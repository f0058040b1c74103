"""Numerical core of a hidden Markov model laid along a sequence of loci.

The compiled submodule :mod:`vaskel.cfunc` holds posterior decoding by
forward-backward and the Viterbi path.
"""

from importlib.metadata import PackageNotFoundError, version

try:
    __version__: str = version("vaskel")
except PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "0+unknown"
del PackageNotFoundError, version
