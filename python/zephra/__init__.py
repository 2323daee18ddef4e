"""zephra: native atomistic simulation with an ASE-style Python API."""

from . import _core
from ._core import __version__

__all__ = ["__version__"]
