"""Vibrational analysis."""

from ._core import vibrations_run

__all__ = ["vibrations_run"]
