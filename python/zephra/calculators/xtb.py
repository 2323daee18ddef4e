"""The XTB calculator."""

from .._core import XTB

__all__ = ["XTB"]
