"""Andersen dynamics."""

from .._core import Andersen

__all__ = ["Andersen"]
