"""The DFTD3 calculator."""

from .._core import DFTD3

__all__ = ["DFTD3"]
