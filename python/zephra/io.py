"""Structure and trajectory files."""

from ._core import (
    read_structures,
    read_structures_from_path,
    sniff_format,
    write_structure,
    write_structures,
    write_structures_to_path,
)

__all__ = [
    "read_structures",
    "read_structures_from_path",
    "write_structure",
    "write_structures",
    "write_structures_to_path",
    "sniff_format",
]
