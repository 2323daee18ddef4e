"""NVTBerendsen dynamics."""

from .._core import NVTBerendsen

__all__ = ["NVTBerendsen"]
