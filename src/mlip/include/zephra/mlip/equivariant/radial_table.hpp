// Radial lookup tables: the radial network of an interaction layer (a Bessel basis of the edge
// length under a polynomial cut-off envelope, fed through a bias-free multilayer perceptron)
// tabulated once on a uniform grid from 0 to the cut-off and evaluated per edge by cubic Hermite
// interpolation, which also gives the length derivative that forces and stress need.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephra/support/result.hpp"

namespace zephra::mlip {

struct RadialTableError {
  enum class Kind { Length, InvalidTableDomain };
  Kind kind = Kind::Length;
  std::string name;  // the weight list, for Length
  std::size_t expected = 0;
  std::size_t found = 0;
  // "radial {name} length mismatch: expected {expected}, found {found}" or
  // "radial table requires a positive finite cutoff and at least eight intervals".
  std::string display() const;
  // The variant name with its fields: Length { name: "first", expected: 4, found: 3 }.
  std::string debug() const;
};

enum class RadialKind { Nequip, Nequix };

// NequIP: sinc basis with frequency multipliers, n_basis -> hidden (SiLU) -> out, output scaled by
// sqrt(2 / hidden). Nequix: Bessel basis 2/r_c sin(n pi r / r_c) / r, n_basis -> hidden (SiLU) ->
// hidden (SiLU) -> out. Weights row-major [input][output], no biases.
struct RadialTableSpec {
  RadialKind kind = RadialKind::Nequix;
  std::vector<float> frequencies;  // NequIP only
  std::vector<float> first, second, third;
  std::size_t n_basis = 0, hidden = 0, out = 0;
  float cutoff = 0.0f;
  float polynomial_p = 5.0f;
  float basis_scale = 1.0f;  // NequIP only
  std::uint32_t intervals = 0;
};

// Row k (k = 0..intervals) holds f(r_k), f(r_{k+1}) - f(r_k) (zero in the last row) and f'(r_k),
// `out` values each.
struct RadialTable {
  std::vector<float> values;
  std::size_t out = 0;
  std::uint32_t intervals = 0;
  float spacing = 0.0f;
  float inverse_spacing = 0.0f;
};

// A validated table description with its table, built by the first reader and shared afterwards.
class RadialTableCell {
 public:
  const RadialTableSpec& spec() const { return spec_; }

 private:
  struct Slot {
    std::once_flag once;
    std::shared_ptr<const RadialTable> table;
  };
  RadialTableSpec spec_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  friend Result<RadialTableCell, RadialTableError> make_radial_table_cell(RadialTableSpec spec);
  friend std::shared_ptr<const RadialTable> radial_table_get(const RadialTableCell& cell);
};

Result<RadialTableCell, RadialTableError> make_radial_table_cell(RadialTableSpec spec);

Result<RadialTableCell, RadialTableError> new_nequip_radial_table(std::vector<float> frequencies, std::vector<float> first,
                                                                  std::vector<float> second, std::size_t hidden,
                                                                  std::size_t out, float cutoff, float basis_scale,
                                                                  std::uint32_t intervals);

Result<RadialTableCell, RadialTableError> new_nequix_radial_table(std::size_t n_basis, std::size_t hidden, std::size_t out,
                                                                  std::vector<float> first, std::vector<float> second,
                                                                  float cutoff, float polynomial_p,
                                                                  std::vector<float> third, std::uint32_t intervals);

Result<RadialTable, RadialTableError> build_radial_table(const RadialTableSpec& spec);

// The table of a validated cell, built once (concurrent first readers wait for the builder).
std::shared_ptr<const RadialTable> radial_table_get(const RadialTableCell& cell);

// One row of `out` interpolated values per listed edge, in list order; `output` is resized to
// indices.size() * out. An index beyond the edge vectors (3 floats each) is refused.
Result<Unit, std::string> radial_lookup_edges(const RadialTable& table, std::span<const float> edge_vectors,
                                              std::span<const std::size_t> indices, std::vector<float>& output);

// Values and their derivatives with respect to r at one length; both spans hold at least `out`.
Result<Unit, std::string> radial_lookup(const RadialTable& table, float r, std::span<float> values,
                                        std::span<float> derivatives);

// Header (intervals, inverse spacing, spacing, 0), then per grid point the values and the
// derivatives: 4 + (2 intervals + 2) out floats.
std::vector<float> pack_radial_table_for_device(const RadialTable& table);

// The interval count: MLIP_RADIAL_TABLE_INTERVALS (read at every call) when it is a whole number
// of at least 8, else `default_intervals`.
std::uint32_t radial_table_intervals(std::uint32_t default_intervals);
// The rule applied to one text (absent: nullopt).
std::uint32_t parse_radial_table_intervals(std::optional<std::string_view> text, std::uint32_t default_intervals);

// Threads a parallel section of the equivariant kernels may use (at least 1): the calling
// thread's cap when one is set, else NEVRIN_THREADS (read once per process) bounded by the
// available parallelism.
std::size_t equivariant_thread_count();
// NEVRIN_THREADS as a positive whole number (untrimmed, optional '+'); nullopt means unset.
std::optional<std::uint64_t> parse_thread_setting(std::optional<std::string_view> text);
// The count rule for a given available parallelism and setting.
std::size_t thread_count_for(std::size_t available, std::optional<std::uint64_t> setting);

// Caps equivariant_thread_count on the calling thread for the scope's lifetime (nested parallel
// sections set 1), restoring the previous cap afterwards.
class EquivariantThreadCap {
 public:
  explicit EquivariantThreadCap(std::size_t cap);
  ~EquivariantThreadCap();
  EquivariantThreadCap(const EquivariantThreadCap&) = delete;
  EquivariantThreadCap& operator=(const EquivariantThreadCap&) = delete;

 private:
  std::optional<std::size_t> previous_;
};

}  // namespace zephra::mlip
