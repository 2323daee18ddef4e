// The D4 dispersion model of the tight-binding methods (Caldeweyher et al., J. Chem. Phys. 150,
// 154122 (2019)): per species the reference systems with their coordination numbers, charges and
// dynamic polarizabilities, the reference C6 from the Casimir-Polder integral, the reference
// weights of an atom from its coordination number and charge, the atomic C6 of every pair, the
// EEQ (2019) charges and the electronegativity-damped coordination number. Variants: D4, D4S
// (species-pair Gaussian widths) and DFT-revD4 (tanh charge scaling; its tables are not part of
// this build). Units: Bohr, Hartree, elementary charges; polarizabilities in Bohr^3.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "zephra/core/atomic_structure.hpp"
#include "zephra/linalg/matrix.hpp"
#include "zephra/tb/electronic_state.hpp"
#include "zephra/tb/tb_error.hpp"

namespace zephra::tb {

inline constexpr std::size_t kD4Frequencies = 23;
inline constexpr std::uint8_t kD4MaxElement = 118;
inline constexpr std::uint8_t kRevD4MaxElement = 103;
inline constexpr std::uint8_t kD4EeqMaxElement = 103;

// Reference C6 of species pair (i, j): an n_i x n_j matrix at [i][j], its transpose at [j][i].
using D4ReferenceC6 = std::vector<std::vector<linalg::Matrix>>;

// Per-species data; reference tables are [reference][species], polarizabilities
// [frequency][reference][species].
struct D4ModelData {
  std::vector<std::uint8_t> species;  // atomic numbers by first occurrence
  std::vector<double> covalent_radius;    // tabulated radius x 4/3 (Bohr)
  std::vector<double> electronegativity;  // Pauling
  std::vector<double> effective_charge;
  std::vector<double> hardness;
  std::vector<double> sqrt_zr4r2;         // sqrt(sqrt(Z) r4r2 / 2)
  std::vector<std::uint64_t> reference_count;
  std::vector<std::vector<std::uint64_t>> gaussian_count;
  linalg::Matrix reference_cn;      // maxref x nsp
  linalg::Matrix reference_charge;  // maxref x nsp
  Array3 reference_alpha;           // 23 x maxref x nsp
  D4ReferenceC6 reference_c6;
  std::uint64_t coupling_count = 1;
  double charge_scale_height = 3.0;      // ga
  double charge_scale_steepness = 2.0;   // gc
  double weighting_factor = 6.0;         // wf
};

struct D4SModelData {
  linalg::Matrix pair_weighting;  // nsp x nsp Gaussian width of a centre species against a partner species
  D4ModelData base;
};

struct RevD4ModelData {
  linalg::Matrix pair_weighting;
  std::vector<std::uint8_t> species;
  std::vector<double> covalent_radius, electronegativity, sqrt_zr4r2;
  std::vector<std::array<double, 4>> charge_scaling;  // a, b, c, d per species
  std::vector<std::uint64_t> reference_count;
  std::vector<std::vector<std::uint64_t>> gaussian_count;
  linalg::Matrix reference_cn, reference_charge;
  Array3 reference_alpha;
  D4ReferenceC6 reference_c6;
  std::uint64_t coupling_count = 0;  // atoms of the structure
};

// The DFT-revD4 tables by Z - 1 (Z = 1 .. 103): charge scaling (a, b, c, d), reference CNs,
// reference charges and scaling charges per reference slot, the pair weighting (103 x 103).
struct RevD4Tables {
  std::vector<std::array<double, 4>> charge_scaling;
  std::vector<std::array<double, 7>> reference_cn, reference_charge, scaling_charge;
  std::vector<double> pair_weighting;
};
// The DFT-revD4 tables of this build: none exist, so nothing.
const RevD4Tables* builtin_revd4_tables();

enum class D4Variant : std::uint8_t { D4, D4S, RevD4 };
struct D4Model {
  std::variant<D4ModelData, D4SModelData, RevD4ModelData> data;
  D4Variant variant() const { return static_cast<D4Variant>(data.index()); }
  const std::vector<std::uint8_t>& species() const;
  const linalg::Matrix& reference_cn() const;
  const Array3& reference_alpha() const;
  const std::vector<std::uint64_t>& reference_count() const;
  const std::vector<double>& covalent_radius() const;
  const std::vector<double>& electronegativity() const;
  const std::vector<double>& sqrt_zr4r2() const;
};

// The model of a variant for the structure's elements. RevD4 is refused while no tables exist:
// Message "backend unavailable: DFT-revD4 reference charges, reference CNs and charge scaling are
// not available in this build".
TbResult<D4Model> create_d4_model(D4Variant variant, const AtomicStructure& structure);

// Refusals: "D4 effective nuclear charge requires a positive atomic number", "D4 effective
// nuclear charge has no parameter for atomic number {} (maximum 118)".
TbResult<D4ModelData> new_d4_model(const std::vector<std::uint8_t>& atomic_numbers);
// D4 with the species-pair weighting of the embedded D4S table.
TbResult<D4SModelData> new_d4s_model(const std::vector<std::uint8_t>& atomic_numbers);
// Refusals: "g-xTB DFT-revD4 supports elements 1..=103, got '{symbol}' (Z={})", "g-xTB
// DFT-revD4 reference CN index is out of range".
TbResult<RevD4ModelData> gxtb_revd4_element_tables(const AtomicStructure& structure, const RevD4Tables& tables);
// (3/pi) sum_k w_k alpha_a(i w_k) alpha_b(i w_k) with trapezoidal weights.
D4ReferenceC6 d4_reference_c6(const Array3& reference_alpha, const std::vector<std::uint64_t>& reference_count);
// Species index of every atom; refusal "D4 model has no species entry for atomic number {}".
TbResult<std::vector<std::uint64_t>> d4_species_indices(const std::vector<std::uint8_t>& species,
                                                        const std::vector<std::uint8_t>& atomic_numbers);

// Reference weights gw[reference][centre][partner] (partner extent 1 for D4, nat otherwise) and
// optionally their derivatives by the centre's CN and charge (both or neither). Shape refusals
// name the variant ("D4 weight output has the wrong shape", ...).
TbStatus d4_weight_references(const D4Model& model, const AtomicStructure& structure, const std::vector<double>& cn,
                              const std::vector<double>& q, Array3& gw, Array3* dgwdcn = nullptr,
                              Array3* dgwdq = nullptr);
// c6[i][j] = sum_ab R_ab W_ia W_jb, and with all four derivative arguments dc6dcn[i][j] =
// dc6[i][j]/dcn_i, dc6dq likewise.
TbStatus d4_atomic_c6(const D4Model& model, const AtomicStructure& structure, const Array3& gw,
                      const Array3* dgwdcn, const Array3* dgwdq, linalg::Matrix& c6,
                      linalg::Matrix* dc6dcn = nullptr, linalg::Matrix* dc6dq = nullptr);

// ---- EEQ charges (2019 parameters) --------------------------------------------------------

struct EeqCharges {
  std::vector<double> charges;
  double total_charge = 0.0;
  double abs_charge_sum = 0.0;
};
// Nothing for an empty structure or a singular system. Refusal "D4 EEQ has no parameter for
// atomic number {} (maximum 103)".
TbResult<std::optional<EeqCharges>> d4_eeq_charges(const AtomicStructure& structure, double total_charge);

// ---- Coordination numbers -----------------------------------------------------------------

// cn_i = sum_j f_ij (1 + erf(-7.5 (r - R_ij) / R_ij)) / 2 over translations within r_cut, f the
// electronegativity damping when electronegativities are given. dcndr(c, a, b) = d cn_b / d x_ac,
// dcndl(a, b, i) the strain derivative. Outputs are cleared first.
struct D4CoordinationInput {
  const std::vector<std::uint64_t>& species_of_atom;
  const std::vector<Vec3>& positions;
  const std::vector<Vec3>& translations;
  const std::vector<double>& covalent_radius;
  const std::vector<double>* electronegativity = nullptr;
  double cutoff = 30.0;
};
void d4_coordination_numbers(const D4CoordinationInput& in, std::vector<double>& cn);
void d4_coordination_numbers_with_derivatives(const D4CoordinationInput& in, std::vector<double>& cn, Array3& dcndr,
                                              Array3& dcndl);

}  // namespace zephra::tb
