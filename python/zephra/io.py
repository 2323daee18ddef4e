"""Structure and trajectory files."""

import inspect
import json
import os
import warnings

from ._core import (
    Atoms,
    read_structures,
    read_structures_from_path,
    sniff_format,
    write_structure,
    write_structures,
    write_structures_to_path,
)



def _format_of(path, format):
    fmt = format if format is not None else sniff_format(path)
    if fmt is None:
        raise ValueError(f"cannot tell the structure format of {path!r} from its name; pass format=")
    return fmt


def write(filename, images, format=None, append=False):
    """Write one Atoms object or a sequence of them to a file (format from the name by default)."""
    path = os.fspath(filename)
    if isinstance(images, Atoms):
        images = [images]
    write_structures_to_path(path, list(images), _format_of(path, format), append=append)


def _as_tuples(value):
    """Nested lists (JSON's only sequence) as nested tuples, for pairs and triples of indices."""
    if isinstance(value, list):
        return tuple(_as_tuples(v) for v in value)
    return value


def _constraints_from_ase_json(text):
    """zephra constraint objects from ASE's constraint JSON (kinds without a zephra class warn).

    Metadata that is not ASE's form (not a list of {"name": ..., "kwargs": {...}} records) raises
    ValueError, as any other fault of the file does.
    """
    from . import constraints as zc

    try:
        items = json.loads(text)
        if isinstance(items, dict):
            items = [items]
        if not isinstance(items, list):
            raise TypeError(f"a {type(items).__name__}, not a list of constraint records")
        records = []
        for item in items:
            if not isinstance(item, dict) or not isinstance(item.get("name"), str):
                raise TypeError(f"record {item!r:.80} has no constraint name")
            kwargs = item.get("kwargs", {})
            if not isinstance(kwargs, dict):
                raise TypeError(f"the kwargs of {item['name']!r} are a {type(kwargs).__name__}, not a mapping")
            records.append((item["name"], dict(kwargs)))
    except (TypeError, ValueError, AttributeError, RecursionError) as exc:
        raise ValueError(f"trajectory constraint metadata is malformed: {exc}") from None

    made = []
    for name, kwargs in records:
        cls = getattr(zc, name, None) if name in zc.__all__ else None
        if cls is None:
            warnings.warn(f"trajectory constraint {name!r} has no zephra equivalent and was left out")
            continue
        params = inspect.signature(cls).parameters
        if "a" in kwargs and "a" not in params and "indices" in params:
            kwargs["indices"] = kwargs.pop("a")
        for key in ("pairs", "triples"):
            if key in kwargs:
                kwargs[key] = _as_tuples(kwargs[key])
        try:
            made.append(cls(**{k: v for k, v in kwargs.items() if k in params}))
        except (TypeError, ValueError, OverflowError) as exc:
            warnings.warn(f"trajectory constraint {name!r} could not be rebuilt ({exc}) and was left out")
    return made


def read(filename, index=-1, format=None):
    """Read a file: the last image by default, a list for a slice or ":"."""
    path = os.fspath(filename)
    frames = []
    for atoms, constraints_json in read_structures_from_path(path, _format_of(path, format)):
        if constraints_json:
            atoms.set_constraint(_constraints_from_ase_json(constraints_json))
        frames.append(atoms)
    if index == ":" or index is None:
        return frames
    if isinstance(index, str):
        index = slice(*[int(x) if x else None for x in index.split(":")]) if ":" in index else int(index)
    return frames[index]


__all__ = [
    "read",
    "write",
    "read_structures",
    "read_structures_from_path",
    "write_structure",
    "write_structures",
    "write_structures_to_path",
    "sniff_format",
]
