"""Geometry optimisers with ASE's names."""

from ._core import ABCFIRE, BFGS, FIRE, FIRE2, LBFGS, LBFGSLineSearch, MDMin, Optimizer

__all__ = ["Optimizer", "BFGS", "LBFGS", "LBFGSLineSearch", "FIRE", "FIRE2", "ABCFIRE", "MDMin"]
