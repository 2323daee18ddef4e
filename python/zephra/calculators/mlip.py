"""The MLIP calculator."""

from .._core import MLIP

__all__ = ["MLIP"]
