"""Velocity distributions, as in ase.md.velocitydistribution."""

from .._core import MaxwellBoltzmannDistribution, Stationary, ZeroRotation

__all__ = ["MaxwellBoltzmannDistribution", "Stationary", "ZeroRotation"]
