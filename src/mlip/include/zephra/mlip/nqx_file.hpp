// Nequix model files (.nqx): one JSON configuration line, then the weights as NumPy .npy arrays
// written back to back. Every array element is converted to a 32-bit float on reading. The
// layout recognition decides, before any compilation, whether the arrays follow the one weight
// layout the runtime knows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephra/checkpoint/context_error.hpp"
#include "zephra/mlip/mlip_errors.hpp"
#include "zephra/support/json_reader.hpp"

namespace zephra::mlip {

using checkpoint::CheckpointResult;
using checkpoint::ContextError;

enum class NpyDtype : std::uint8_t { F32Le, F32Be, F64Le, F64Be, I32Le, I32Be, I64Le, I64Be, Bool };

// "F32Le", ...
std::string_view npy_dtype_name(NpyDtype dtype);

struct NpyArray {
  std::vector<std::uint64_t> shape;  // empty for a scalar
  std::vector<float> values;         // C order
  NpyDtype dtype = NpyDtype::F32Le;
  friend bool operator==(const NpyArray&, const NpyArray&) = default;
};

// The arrays of `stream` in file order, up to its end; only ASCII white space may follow the
// last one. Header counts and lengths are checked against the bytes left before anything is
// allocated.
CheckpointResult<std::vector<NpyArray>> read_npy_stream(std::span<const std::uint8_t> stream);

// The text after the key "'{field}':" in a .npy header dictionary.
CheckpointResult<std::string_view> find_npy_field(std::string_view header, std::string_view field);

// The configuration line of a Nequix file.
struct NqxConfig {
  float cutoff = 0.0f;
  std::vector<std::uint32_t> atomic_numbers;
  std::map<std::string, float> atom_energies;
  std::string hidden_irreps;
  std::uint64_t lmax = 0;
  std::uint64_t n_layers = 0;
  std::uint64_t radial_basis_size = 0;
  std::uint64_t radial_mlp_size = 0;
  std::uint64_t radial_mlp_layers = 0;
  float radial_polynomial_p = 0.0f;
  float mlp_init_scale = 0.0f;
  bool index_weights = false;
  bool layer_norm = false;
  float shift = 0.0f;
  float scale = 0.0f;
  float avg_n_neighbors = 0.0f;
  // Every other key with its JSON value, ordered by key; a repeated key keeps its later value.
  std::map<std::string, jsonr::Node> extra_keys;

  // Reads the JSON object: all sixteen keys required, each once; messages as a JSON record
  // reader gives them ("missing field `cutoff` at line 1 column 40").
  static Result<NqxConfig, std::string> deserialize(std::string_view json);
};

struct NqxFile {
  NqxConfig config;
  std::vector<NpyArray> arrays;
  LayoutBackend layout = LayoutBackend::Unknown;
};

// Reads a whole Nequix file; `path` names it in messages.
CheckpointResult<NqxFile> read_nqx_bytes(std::span<const std::uint8_t> bytes, const std::filesystem::path& path);
CheckpointResult<NqxFile> read_nqx_file(const std::filesystem::path& path);

// NequixE3nn when the configuration and the array count fit the runtime's weight layout.
LayoutBackend recognise_nqx_layout(const NqxConfig& config, std::size_t array_count);
// The number of arrays that layout needs, or nothing when the configuration does not fit it.
std::optional<std::size_t> expected_nqx_array_count(const NqxConfig& config);

}  // namespace zephra::mlip
