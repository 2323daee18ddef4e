"""zephra: native atomistic simulation with an ASE-style Python API."""

from . import _core
from ._core import (
    Atoms,
    ArraysDict,
    __core_api_version__,
    __dense_math_backend__,
    __version__,
    add_adsorbate,
    build_bulk,
    build_fcc111,
    build_molecule,
    has_mlip_gpu,
    molecule_names,
)

__all__ = [
    "Atoms",
    "ArraysDict",
    "__core_api_version__",
    "__dense_math_backend__",
    "__version__",
    "add_adsorbate",
    "build_bulk",
    "build_fcc111",
    "build_molecule",
    "has_mlip_gpu",
    "molecule_names",
]
