"""Nose-Hoover chain dynamics (NVT and isotropic MTK NPT)."""

from .._core import IsotropicMTKNPT, NoseHooverChainNVT

__all__ = ["NoseHooverChainNVT", "IsotropicMTKNPT"]
