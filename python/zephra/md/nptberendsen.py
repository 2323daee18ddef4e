"""NPTBerendsen dynamics."""

from .._core import NPTBerendsen

__all__ = ["NPTBerendsen"]
