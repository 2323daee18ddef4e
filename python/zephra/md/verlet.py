"""VelocityVerlet dynamics."""

from .._core import VelocityVerlet

__all__ = ["VelocityVerlet"]
