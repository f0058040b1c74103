"""Numerical core of a hidden Markov model laid along a sequence of loci.

The compiled submodule :mod:`vaskel.cfunc` holds posterior decoding by
forward-backward and the Viterbi path.
"""
