"""Langevin dynamics."""

from .._core import Langevin

__all__ = ["Langevin"]
