// The DFT-D3 dispersion engine: geometry and lattice translations, coordination numbers, C6
// interpolation, two- and three-body terms, and the calculator-level evaluation.
//
// Units: Bohr, Hartree; C6 in Hartree Bohr^6. Gradients are dE/dr (n x 3, row per atom); the
// virial accumulator `sigma` (9 values, entry 3a + b) is the strain derivative of the energy.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zephra/dispersion/d3_parameters.hpp"
#include "zephra/support/errors.hpp"
#include "zephra/support/result.hpp"

namespace zephra::dispersion {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<double, 9>;  // row-major; for a lattice, row k is lattice vector k

// The geometry of one evaluation.
struct D3Geometry {
  std::optional<Mat3> lattice;  // present when any axis is periodic
  std::vector<std::uint8_t> numbers;
  std::vector<Vec3> positions;  // Bohr
  std::array<bool, 3> periodic{false, false, false};
  std::size_t size() const { return numbers.size(); }
  bool any_periodic() const { return periodic[0] || periodic[1] || periodic[2]; }
};

// Lattice translations i a1 + j a2 + k a3 with |i| <= N1, |j| <= N2, |k| <= N3, ordered with i
// outermost; the zero vector is the middle entry. A molecule has the zero vector alone.
struct LatticeTranslations {
  std::array<std::int64_t, 3> images{0, 0, 0};
  std::vector<Vec3> vectors;
  // Inverse lattice (row-major) and the lengths of its columns, for a regular lattice.
  std::optional<Mat3> inverse;
  std::array<double, 3> column_norms{0.0, 0.0, 0.0};

  // The zero translation alone (a molecule).
  static LatticeTranslations single_zero() {
    LatticeTranslations t;
    t.vectors.push_back({0.0, 0.0, 0.0});
    return t;
  }

  // Calls f(T) for the translations, in list order, that may lie within `cutoff` of the
  // displacement d: |d - T| <= rc implies |(d - T) . b_k| <= rc |b_k| for every column b_k of the
  // inverse lattice, which bounds each image index. The skipped ones are all farther than rc.
  template <class F>
  void for_each_near(const Vec3& d, double cutoff, F&& f) const {
    if (!inverse || vectors.size() == 1) {
      for (const Vec3& t : vectors) f(t);
      return;
    }
    const Mat3& inv = *inverse;
    std::array<std::int64_t, 3> lo{}, hi{};
    for (int k = 0; k < 3; ++k) {
      const double fk = d[0] * inv[k] + d[1] * inv[3 + k] + d[2] * inv[6 + k];
      const double reach = cutoff * column_norms[k] * (1.0 + 1e-12) + 1e-12;
      const double a = std::ceil(fk - reach), b = std::floor(fk + reach);
      lo[k] = a < double(-images[k]) ? -images[k] : static_cast<std::int64_t>(a);
      hi[k] = b > double(images[k]) ? images[k] : static_cast<std::int64_t>(b);
      if (lo[k] > hi[k]) return;
    }
    const std::int64_t w2 = 2 * images[1] + 1, w3 = 2 * images[2] + 1;
    for (std::int64_t i = lo[0]; i <= hi[0]; ++i) {
      for (std::int64_t j = lo[1]; j <= hi[1]; ++j) {
        const std::int64_t row = ((i + images[0]) * w2 + (j + images[1])) * w3 + images[2];
        for (std::int64_t k = lo[2]; k <= hi[2]; ++k) f(vectors[static_cast<std::size_t>(row + k)]);
      }
    }
  }
};

// Most translations one cut-off may need; a cell far smaller than the cut-off is refused.
inline constexpr std::int64_t kMaxTranslations = 2'000'000;

// Determinant of a 3 x 3 row-major matrix.
double lattice_determinant(const Mat3& m);
// Maps every atom into the central cell along the periodic axes (non-periodic coordinates are
// kept). Fails with InvalidInput for a singular lattice or a periodic geometry without one.
CalcResult<D3Geometry> wrap_to_central_cell(const D3Geometry& geometry);
// The translations of the periodic axes whose images may lie within `cutoff` (Bohr).
CalcResult<LatticeTranslations> translations_within_cutoff(const std::array<bool, 3>& periodic,
                                                           const std::optional<Mat3>& lattice, double cutoff);

// Per-structure reference data: species in order of first appearance.
struct D3ReferenceTable {
  std::vector<std::uint8_t> species_numbers;
  std::vector<std::size_t> species_of_atom;
  std::vector<std::size_t> reference_count;  // per species
  std::vector<double> reference_cn;          // species x maxref
  std::vector<double> reference_c6;          // species x species x maxref x maxref
  std::size_t maxref = 1;
  std::size_t species_count() const { return species_numbers.size(); }
  double c6(std::size_t sa, std::size_t sb, std::size_t ra, std::size_t rb) const {
    return reference_c6[((sa * species_count() + sb) * maxref + ra) * maxref + rb];
  }
};
D3ReferenceTable build_reference_table(const std::vector<std::uint8_t>& numbers);

// Adds the coordination-number terms of the atom rows [first, end) of the lower pair triangle
// (pairs j <= i over all translations) to cn, with per-atom radii (Bohr).
void coordination_number_rows(const std::vector<Vec3>& positions, const std::vector<double>& radius,
                              const LatticeTranslations& translations, double cutoff, std::size_t first, std::size_t end,
                              double* cn);
// Coordination numbers with the D3 counting function 1 / (1 + exp(-16 ((R_i + R_j) / r - 1))).
std::vector<double> count_coordination_numbers(const D3Geometry& geometry, const LatticeTranslations& translations,
                                               double cutoff);

// Gaussian reference weights (maxref x n, reference-major) and their CN derivatives.
struct ReferenceWeights {
  std::vector<double> gwvec;
  std::optional<std::vector<double>> gwdcn;
};
ReferenceWeights weight_references(const D3ReferenceTable& table, std::size_t n, const std::vector<double>& cn,
                                   bool want_derivs, double weighting_factor);

// Pair C6 (n x n, symmetric) and dC6_ab/dCN_a (row a, column b).
struct PairC6 {
  std::vector<double> c6;
  std::optional<std::vector<double>> dc6dcn;
};
PairC6 interpolate_c6(const D3ReferenceTable& table, std::size_t n, const std::vector<double>& gwvec,
                      const std::vector<double>* gwdcn);
// Fills the pairs (i, j <= i) of the rows [first, end) of an n x n PairC6 already sized (and with
// dc6dcn present exactly when gwdcn is given); rows never write each other's entries.
void interpolate_c6_rows(const D3ReferenceTable& table, std::size_t n, const std::vector<double>& gwvec,
                         const std::vector<double>* gwdcn, std::size_t first, std::size_t end, PairC6& out);

// Adds the coordination-number chain rule (dE/dCN -> gradient and sigma) of the atom rows
// [first, end) of the lower pair triangle.
void add_cn_derivatives(const std::vector<Vec3>& positions, const std::vector<double>& cn_radius,
                        const LatticeTranslations& translations, double cutoff, const std::vector<double>& dEdcn,
                        std::size_t first, std::size_t end, double* gradient, double* sigma);

// Two-body outputs; any pointer may be null when that output is not wanted.
struct TwoBodyOutputs {
  double* energies = nullptr;   // n
  double* dEdcn = nullptr;      // n
  double* gradient = nullptr;   // n x 3
  double* sigma = nullptr;      // 9
  double* pair_energies = nullptr;  // n x n
};
// Adds the two-body energy of the atom rows [first, end) over all translations. `dc6dcn` is read
// only when dEdcn is wanted. The taper switches off when width <= 0 or width >= cutoff.
void two_body_rows(const DampingModel& model, const D3Geometry& geometry, const LatticeTranslations& translations,
                   const std::vector<double>& c6, const std::vector<double>* dc6dcn, double cutoff, double width,
                   std::size_t first, std::size_t end, const TwoBodyOutputs& out);

// Images of atoms 0..c around atom c within the three-body cut-off, in order of partner atom,
// then translation; `offsets[i + 1]` counts the entries with partner at most i.
struct AtmImage {
  std::size_t partner;
  Vec3 d;     // position of the image minus position of c
  double r2;  // |d|^2
};
struct AtmImageList {
  std::vector<AtmImage> entries;
  std::vector<std::size_t> offsets;
};
AtmImageList atm_image_list(const D3Geometry& geometry, const LatticeTranslations& translations, std::size_t c,
                            double cutoff);

// Three-body outputs; null pointers are skipped. Derivatives need dc6dcn, dEdcn, gradient and sigma.
struct ThreeBodyOutputs {
  double* energies = nullptr;
  double* dEdcn = nullptr;
  double* gradient = nullptr;
  double* sigma = nullptr;
  double* pair_energies = nullptr;
};
// Adds the Axilrod-Teller-Muto energy of the triples anchored at atom c whose first partner
// entry lies in [first_entry, end_entry) of c's image list, with damping exponent alp + 2.
void three_body_anchor(const D3Geometry& geometry, const AtmImageList& list, std::size_t c, std::size_t first_entry,
                       std::size_t end_entry, const std::vector<double>& r3_radius, const std::vector<double>& c6,
                       const std::vector<double>* dc6dcn, double s9, double alp, double cutoff, double width,
                       const ThreeBodyOutputs& out);
// All triples of the geometry. Derivatives are formed when dc6dcn, dEdcn, gradient and sigma are
// all given. A molecule without taper (and without pair energies) takes the pair-cached path,
// on the three-body pool from 32 atoms; everything else runs on the calling thread. The only
// error is a three-body pool that cannot be built.
CalcResult<void> three_body(const D3Geometry& geometry, const LatticeTranslations& translations,
                            const std::vector<double>& c6, const std::vector<double>* dc6dcn, double s9, double alp,
                            double cutoff, double width, const ThreeBodyOutputs& out);

// Checks that every atomic number names an element (1..118).
CalcResult<void> d3_check_elements(const std::vector<std::uint8_t>& numbers);

// The input of one calculator evaluation.
struct D3System {
  std::vector<std::uint8_t> numbers;
  std::vector<Vec3> positions;  // Bohr
  std::optional<Mat3> cell;     // lattice vectors as rows, Bohr
  std::array<bool, 3> periodic{false, false, false};
};

struct D3Output {
  double energy = 0.0;                     // Hartree
  std::vector<double> energies;            // per atom
  std::optional<std::vector<double>> gradient;  // n x 3, Hartree/Bohr
  std::optional<std::vector<double>> forces;    // -gradient
  std::optional<Mat3> stress;              // Hartree/Bohr^3, present with derivatives and a regular cell
  Mat3 sigma{};                            // strain derivative of the energy, Hartree
};

// The DFT-D3 evaluation of one functional and damping variant: the damping model, the weighting
// factor of the reference weights and the cut-offs (Bohr); the calculator adapter wraps it.
class D3Engine {
 public:
  // method and version as passed by the user; an empty version takes the recommended variant.
  static CalcResult<D3Engine> build(const std::string& method, const std::string& version);
  D3Engine(std::string method, std::string version, DampingModel damping)
      : method_(std::move(method)), version_(std::move(version)), damping_(damping) {}

  // One evaluation; with want_derivs also gradient, forces and (with a cell) stress.
  CalcResult<D3Output> compute(const D3System& system, bool want_derivs) const;

  const std::string& method() const { return method_; }
  const std::string& version() const { return version_; }
  const DampingModel& damping() const { return damping_; }

  double weighting_factor = 4.0;
  double cn_cutoff = 40.0;
  double two_body_cutoff = 60.0;
  double three_body_cutoff = 40.0;
  double two_body_taper = 0.0;
  double three_body_taper = 0.0;

 private:
  CalcResult<D3Output> compute_unguarded(const D3System& system, bool want_derivs) const;
  std::string method_;
  std::string version_;
  DampingModel damping_;
};

}  // namespace zephra::dispersion
