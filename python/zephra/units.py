"""Units of the Python surface (ASE's: eV, Å, amu; time in ASE units)."""

eV = 1.0
Ang = 1.0
Bohr = 0.52917721092
Hartree = 27.211386245988
kB = 8.617330337217213e-05
fs = 0.09822694788464063

__all__ = ["eV", "Ang", "Bohr", "Hartree", "kB", "fs"]
