"""Bussi dynamics."""

from .._core import Bussi

__all__ = ["Bussi"]
