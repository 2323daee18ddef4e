"""The LennardJones calculator."""

from .._core import LennardJones

__all__ = ["LennardJones"]
