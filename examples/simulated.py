"""Simulated reference panels (msprime), for the demo, `make peers` and the tests.

A panel is the sample haplotypes of a coalescent simulation of diploid
individuals (human-like by default: Ne = 10,000, 1.25e-8 mutations and 1e-8
recombinations per base pair and generation, so 1 cM per Mb), on a discrete
genome with no site at position 0 (which VCF cannot hold).
"""
from __future__ import annotations

from typing import Any

import numpy as np

NE = 10_000
MUTATION_RATE = 1.25e-8
RECOMBINATION_RATE = 1e-8  # per bp and generation: 1 cM per Mb
CM_PER_MB = RECOMBINATION_RATE * 1e8


def simulate(n_haplotypes: int, length_mb: float, seed: int, ne: float = NE) -> Any:
    """A tree sequence of n_haplotypes / 2 diploid individuals over length_mb megabases."""
    import msprime

    if n_haplotypes < 2 or n_haplotypes % 2:
        raise ValueError("n_haplotypes must be even (diploid individuals)")
    ts = msprime.sim_ancestry(samples=n_haplotypes // 2, ploidy=2, sequence_length=length_mb * 1e6,
                              recombination_rate=RECOMBINATION_RATE, population_size=ne, random_seed=seed)
    ts = msprime.sim_mutations(ts, rate=MUTATION_RATE, random_seed=seed)
    at_zero = np.flatnonzero(ts.tables.sites.position == 0)
    return ts.delete_sites(at_zero) if at_zero.size else ts
