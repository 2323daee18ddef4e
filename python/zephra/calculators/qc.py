"""The QC calculator."""

from .._core import QC

__all__ = ["QC"]
