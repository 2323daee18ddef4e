"""Calculators: Lennard-Jones, DFT-D3, tight binding, machine-learned potentials and DFT."""

from .._core import DFTD3, MLIP, QC, XTB, LennardJones

__all__ = ["LennardJones", "DFTD3", "XTB", "MLIP", "QC"]
