"""Numerical core of a hidden Markov model laid along a sequence of loci.

The compiled submodule :mod:`vaskel.cfunc` holds posterior decoding by
forward-backward and the Viterbi path. Beside it, in Python:
:mod:`vaskel.copying` builds the Li and Stephens copying model of a query
haplotype against a reference panel as cfunc's inputs, :mod:`vaskel.readers`
reads panels from tree sequences and VCF/BCF files into a
:class:`vaskel.haplotypes.HaplotypeSet`, :mod:`vaskel.genetic_map` gives
the sites' genetic positions, and :mod:`vaskel.cohort` decodes many queries
against one panel on all cores or on a Dask cluster, into a resumable Zarr
store. The command line ``vaskel`` (:mod:`vaskel.cli`) runs that on files:
``vaskel decode``, then ``segments``, ``plot`` and ``info`` on its store.
"""

from importlib.metadata import PackageNotFoundError, version

try:
    __version__: str = version("vaskel")
except PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "0+unknown"
del PackageNotFoundError, version
