// Unit conversions and physical constants, in the exact double values the whole system uses.
// Inside the engines everything is atomic units (Bohr, Hartree, electron masses, atomic time);
// the Python surface and the structure files speak Å, eV, amu and fs.
#pragma once

namespace zephra::units {

// Length. The two factors are exact reciprocals in double precision: 1 / 0.52917721092 rounds to
// 1.8897261245650618. Readers and writers of structure files convert with this pair only.
inline constexpr double kBohrToAngstrom = 0.52917721092;
inline constexpr double kAngstromToBohr = 1.8897261245650618;
// The Å constructor of the geometry record (AtomicStructure::from_numbers_and_angstrom_positions)
// keeps its historical, slightly larger factor; it is part of that constructor's behaviour.
inline constexpr double kAngstromToBohrStructure = 1.8897261246204404;
// Å² per Bohr² (0.52917721092²), for spring constants.
inline constexpr double kAngstrom2PerBohr2 = 0.2800285205570702;

// Energy and its derivatives.
inline constexpr double kHartreeToEv = 27.211386245988;
inline constexpr double kHartreePerBohrToEvPerAngstrom = 51.42206747467393;
inline constexpr double kHartreePerBohr2ToEvPerAngstrom2 = 97.17362428603867;
inline constexpr double kHartreePerBohr3ToEvPerAngstrom3 = 183.63153643199723;

// Mass: electron masses per unified atomic mass unit.
inline constexpr double kAmuToElectronMass = 1822.888486192;

// Boltzmann's constant.
inline constexpr double kBoltzmannHartreePerKelvin = 3.16681048856441e-6;
inline constexpr double kBoltzmannEvPerKelvin = 8.617330337217213e-05;

// Velocities: atomic units → ASE units is × kVelocityAuToAngstromPerFs, then ÷ kAseTimeFs;
// the way back is × kAseTimeFs, then ÷ kVelocityAuToAngstromPerFs (in that order).
inline constexpr double kVelocityAuToAngstromPerFs = 21.876912637843997;
inline constexpr double kAseTimeFs = 0.09822694788464063;

// Geometry.
inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kDegreesToRadians = 0.017453292519943295;

}  // namespace zephra::units
