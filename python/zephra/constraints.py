"""Constraint classes with ASE's names."""

from ._core import (
    ExternalForce,
    FixAtoms,
    FixBondLength,
    FixBondLengths,
    FixCartesian,
    FixCom,
    FixedLine,
    FixedMode,
    FixedPlane,
    FixLinearTriatomic,
    FixScaled,
    FixSubsetCom,
    Hookean,
)

__all__ = [
    "FixAtoms",
    "FixBondLength",
    "FixBondLengths",
    "FixLinearTriatomic",
    "Hookean",
    "FixCom",
    "FixSubsetCom",
    "FixCartesian",
    "FixScaled",
    "FixedPlane",
    "FixedLine",
    "FixedMode",
    "ExternalForce",
]
