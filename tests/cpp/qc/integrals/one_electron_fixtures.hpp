// Shells, molecules and small linear-algebra helpers shared by the one-electron tests.
#pragma once

#include <Eigen/Dense>

#include <array>
#include <cmath>
#include <vector>

#include "zephra/qc/integrals/one_electron.hpp"

namespace zephra::qc::fixtures {

struct RawShell {
  std::size_t l;
  std::vector<double> exponents;
  std::vector<double> coefficients;
};

// d·r^(n−2)·exp(−ζr²) as (ζ, d, n).
struct RawEcpTerm {
  double exponent;
  double coefficient;
  int power;
};

#include "one_electron_reference.inc"

inline PositionedShell shell(std::size_t l, std::array<double, 3> center, std::vector<double> exponents,
                             std::vector<double> coefficients, bool spherical) {
  return *normalize_shell_coefficients(l, center, std::move(exponents), std::move(coefficients), spherical);
}

// The contraction scaled to unit self-overlap of its x^l component, as the basis library does.
inline PositionedShell normalized_shell(const RawShell& raw, std::array<double, 3> center, bool spherical) {
  const PositionedShell probe = shell(raw.l, {0, 0, 0}, raw.exponents, raw.coefficients, false);
  const double s00 = overlap_pair_block(probe, probe)[0];
  std::vector<double> c = raw.coefficients;
  for (double& x : c) x /= std::sqrt(s00);
  return shell(raw.l, center, raw.exponents, c, spherical);
}

inline void append_atom(std::vector<PositionedShell>& out, const std::vector<RawShell>& basis,
                        std::array<double, 3> center, bool spherical = true) {
  for (const RawShell& r : basis) out.push_back(normalized_shell(r, center, spherical));
}

inline std::size_t nao(const std::vector<PositionedShell>& shells) {
  std::size_t n = 0;
  for (const PositionedShell& s : shells) n += shell_ao_count(s);
  return n;
}

// Water (O 0, 0, 0.225373; H 0, ±1.442312, −0.901495 bohr) in def2-SVP.
inline std::vector<PositionedShell> water_def2_svp(bool spherical = true) {
  std::vector<PositionedShell> s;
  append_atom(s, kOxygenDef2Svp, {0, 0, 0.225373}, spherical);
  append_atom(s, kHydrogenDef2Svp, {0, 1.442312, -0.901495}, spherical);
  append_atom(s, kHydrogenDef2Svp, {0, -1.442312, -0.901495}, spherical);
  return s;
}

inline std::vector<PointCharge> water_nuclei() {
  return {{0, 0, 0.225373, 8.0}, {0, 1.442312, -0.901495, 1.0}, {0, -1.442312, -0.901495, 1.0}};
}

// HI (I at the origin, H at 0, 0, 3.04 bohr) in def2-SVP with the def2-ECP on iodine.
inline std::vector<PositionedShell> hydrogen_iodide(bool spherical) {
  std::vector<PositionedShell> s;
  append_atom(s, kIodineDef2Svp, {0, 0, 0}, spherical);
  append_atom(s, kHydrogenDef2Svp, {0, 0, 3.04}, spherical);
  return s;
}

// A molecule without symmetry with s to f shells, contracted and uncontracted, spherical and
// Cartesian, on three atoms.
inline std::vector<PositionedShell> mixed_molecule() {
  const std::array<double, 3> a{0.1, -0.2, 0.3}, b{1.4, 0.5, -0.6}, c{-0.7, 1.3, 0.9};
  return {shell(0, a, {3.0, 0.8, 0.2}, {0.3, 0.5, 0.4}, true),
          shell(1, a, {1.7, 0.4}, {0.6, 0.5}, true),
          shell(2, a, {0.9}, {1.0}, false),
          shell(3, a, {0.7}, {1.0}, true),
          shell(0, b, {1.2, 0.3}, {0.5, 0.6}, false),
          shell(1, b, {0.6}, {1.0}, false),
          shell(2, b, {1.1, 0.35}, {0.4, 0.7}, true),
          shell(0, c, {0.5}, {1.0}, true),
          shell(3, c, {0.9}, {1.0}, false)};
}

inline std::vector<PointCharge> mixed_molecule_nuclei() {
  return {{0.1, -0.2, 0.3, 6.0}, {1.4, 0.5, -0.6, 3.0}, {-0.7, 1.3, 0.9, 1.0}};
}

inline Eigen::MatrixXd as_matrix(const std::vector<double>& m, std::size_t n) {
  Eigen::MatrixXd a(n, n);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) a(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = m[r * n + c];
  return a;
}

// Ascending eigenvalues.
inline std::vector<double> symmetric_eigenvalues(const std::vector<double>& m, std::size_t n) {
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(as_matrix(m, n), Eigen::EigenvaluesOnly);
  return std::vector<double>(es.eigenvalues().data(), es.eigenvalues().data() + n);
}

inline std::vector<double> generalized_eigenvalues(const std::vector<double>& h, const std::vector<double>& s,
                                                   std::size_t n) {
  Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> es(as_matrix(h, n), as_matrix(s, n), Eigen::EigenvaluesOnly);
  return std::vector<double>(es.eigenvalues().data(), es.eigenvalues().data() + n);
}

}  // namespace zephra::qc::fixtures
