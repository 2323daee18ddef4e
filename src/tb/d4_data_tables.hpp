// The embedded D4 reference data (generated into d4_data_tables.cpp by tools/gen_d4_data.py).
// Element tables are indexed Z - 1 (Z = 1 .. 118), reference tables [Z - 1][reference], the
// secondary systems [s - 1] (s = 1 .. 17), the EEQ parameters Z - 1 for Z = 1 .. 103. Bohr.
#pragma once

namespace zephra::tb::d4data {

inline constexpr int kElements = 118;
inline constexpr int kReferences = 7;
inline constexpr int kFrequencies = 23;
inline constexpr int kSecondarySystems = 17;
inline constexpr int kEeqElements = 103;

extern const double kCovalentRadius[kElements];     // Bohr
extern const double kElectronegativity[kElements];  // Pauling
extern const double kHardness[kElements];
extern const double kEffectiveCharge[kElements];
extern const double kR4r2[kElements];
extern const unsigned char kReferenceCount[kElements];
extern const double kCountingCn[kElements][kReferences];
extern const double kReferenceCn[kElements][kReferences];
extern const double kReferenceCharge[kElements][kReferences];
extern const double kScalingCharge[kElements][kReferences];
extern const double kPolarizabilityScale[kElements][kReferences];
extern const double kHydrogenCount[kElements][kReferences];
extern const unsigned char kSecondarySystem[kElements][kReferences];
extern const double kReferenceAlpha[kElements][kReferences][kFrequencies];
extern const double kSecondaryAlpha[kSecondarySystems][kFrequencies];
extern const double kSecondaryScale[kSecondarySystems];
extern const double kPairWeighting[kElements][kElements];  // D4S Gaussian weighting by element pair
extern const double kEeqChi[kEeqElements];
extern const double kEeqHardness[kEeqElements];
extern const double kEeqRadius[kEeqElements];  // Bohr
extern const double kEeqKappa[kEeqElements];

}  // namespace zephra::tb::d4data
