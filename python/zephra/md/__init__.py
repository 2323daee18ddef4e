"""Molecular dynamics: drivers and velocity distributions with ASE's names."""

from .._core import (
    Andersen,
    Bussi,
    IsotropicMTKNPT,
    Langevin,
    MaxwellBoltzmannDistribution,
    NoseHooverChainNVT,
    NPTBerendsen,
    NVTBerendsen,
    Stationary,
    VelocityVerlet,
    ZeroRotation,
)
from .logger import MDLogger

__all__ = [
    "MDLogger",
    "VelocityVerlet",
    "Langevin",
    "NVTBerendsen",
    "NPTBerendsen",
    "Bussi",
    "Andersen",
    "NoseHooverChainNVT",
    "IsotropicMTKNPT",
    "MaxwellBoltzmannDistribution",
    "Stationary",
    "ZeroRotation",
]
