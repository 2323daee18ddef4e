// Tight-binding restart files: the NumPy array layer (.npy headers, stored .npz archives) and the
// twelve wavefunction fields a restart carries, under the entry names of the tblite wavefunction
// ("tblite0_" + field, entry name + ".npy"; the names are the file format). The ZIP layer is the
// shared reader of zephra/support/zip_archive.hpp; only stored entries are accepted here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephra/linalg/matrix.hpp"
#include "zephra/support/result.hpp"
#include "zephra/tb/tb_error.hpp"

namespace zephra::tb {

// ---- .npy ---------------------------------------------------------------------------------

struct NpyError {
  enum class Kind : std::uint8_t {
    Io,                  // "I/O error: {}"
    InvalidMagicByte,    // "Invalid magic byte: expected 0x93, got 0x{:02x}"
    InvalidMagicString,  // "Invalid magic string: expected 'NUMPY', got '{}'"
    UnsupportedVersion,  // "Unsupported numpy format version {}.{}"
    DescriptorLength,    // "Descriptor length does not match"
    NulByte,             // "Nul byte not allowed in descriptor string"
    TypeMismatch,        // "Type mismatch: file contains '{}', expected '{}'"
    RankMismatch,        // "Rank mismatch: file contains {} dimensions, expected {}"
    MissingField,        // "Missing required field: {}"
    InvalidTuple,        // "Invalid tuple value: {}"
  };
  Kind kind = Kind::Io;
  std::string message;  // the full display text
  const std::string& display() const { return message; }
};

// A byte source with a read position over owned bytes.
class ByteReader {
 public:
  static ByteReader from_buffer(std::vector<std::uint8_t> bytes) { return ByteReader(std::move(bytes)); }
  // Exactly n bytes; fewer remaining fails with "unexpected end of buffer" and moves nothing.
  Result<std::vector<std::uint8_t>, NpyError> read_exact(std::size_t n);
  // n bytes without trailing NULs, decoded as UTF-8 (invalid sequences become U+FFFD).
  Result<std::string, NpyError> read_text(std::size_t n);
  // n little-endian IEEE-754 doubles; checked against the remaining bytes before allocating.
  Result<std::vector<double>, NpyError> read_f64_le(std::uint64_t n);
  std::size_t position() const { return position_; }
  std::size_t remaining() const { return buffer_.size() - position_; }

 private:
  explicit ByteReader(std::vector<std::uint8_t> bytes) : buffer_(std::move(bytes)) {}
  std::vector<std::uint8_t> buffer_;
  std::size_t position_ = 0;
};

struct NpyHeader {
  std::string descr;
  std::vector<std::uint64_t> shape;
  bool fortran_order = false;
};

// Reads the preamble (versions 0.0 to 3.0) and the header keys; the reader then stands on the
// first data byte.
Result<NpyHeader, NpyError> read_npy_header(ByteReader& reader);
// The three keys found by text search in a header dictionary.
Result<NpyHeader, NpyError> parse_npy_header_dict(std::string_view header);

// ---- .npz ---------------------------------------------------------------------------------

struct NpzError {
  enum class Kind : std::uint8_t { Io, CrcMismatch, VariableNotFound };
  Kind kind = Kind::Io;
  std::string message;  // the full display text
  const std::string& display() const { return message; }
};

// The stored bytes of "{variable}.npy" for every variable, in order, CRC-32 verified. Any entry
// stored with compression, requested or not, is refused.
Result<std::vector<std::vector<std::uint8_t>>, NpzError> load_npz_buffers(const std::string& path,
                                                                         std::span<const std::string> variables);
// The same over an archive held in memory; `path` only names it in messages.
Result<std::vector<std::vector<std::uint8_t>>, NpzError> load_npz_buffers_from_bytes(
    std::vector<std::uint8_t> bytes, const std::string& path, std::span<const std::string> variables);

// ---- Restart fields -----------------------------------------------------------------------

// The fields in the order the loader reads them.
inline constexpr std::array<const char*, 12> kRestartFields = {"kt",  "nel", "n0at", "n0sh", "density", "coeff",
                                                               "emo", "focc", "qat", "qsh",  "dpat",    "qpat"};
// "tblite0_" followed by the field name.
std::string restart_variable_name(std::string_view field);

using RestartVector = std::vector<double>;
using RestartChannels = std::vector<std::vector<double>>;
using RestartMatrices = std::vector<linalg::Matrix>;

// Readers of one .npy entry as a rank-1, rank-2 (one vector per channel) or rank-3 (one matrix
// per channel) field of "<f8" values. Failures read "I/O error: Failed to load restart field
// '{field}' from '{path}': {reason}".
TbResult<RestartVector> read_restart_vector(const std::string& path, std::string_view field,
                                            std::vector<std::uint8_t> buffer);
TbResult<RestartChannels> read_restart_vector_channels(const std::string& path, std::string_view field,
                                                       std::vector<std::uint8_t> buffer);
TbResult<RestartMatrices> read_restart_matrix_channels(const std::string& path, std::string_view field,
                                                       std::vector<std::uint8_t> buffer);

// The next of the buffers returned for the twelve fields; running out is an internal fault.
TbResult<std::vector<std::uint8_t>> next_restart_buffer(std::vector<std::vector<std::uint8_t>>& buffers,
                                                        std::size_t& cursor, std::string_view field);

// The twelve fields of a restart archive, as stored (checks against a layout are the loader's).
struct RestartFields {
  RestartVector kt, nel, n0at, n0sh;
  RestartMatrices density, coeff;
  RestartChannels emo, focc, qat, qsh;
  RestartMatrices dpat, qpat;
};
TbResult<RestartFields> read_npz_restart_fields(const std::string& path);

// Rebuild of HDF5 payloads (lists of rows per channel) into arrays.
TbResult<linalg::Matrix> rebuild_matrix_payload(const std::vector<std::vector<double>>& rows);
TbResult<RestartMatrices> rebuild_matrix_channels(const std::vector<std::vector<std::vector<double>>>& channels);
RestartChannels rebuild_vector_channels(std::vector<std::vector<double>> channels);

}  // namespace zephra::tb

namespace zephra::tb {

// ---- HDF5 wavefunction file ---------------------------------------------------------------

// One wavefunction as the HDF5 restart file stores it ("tb/format" = "ctb-wavefunction",
// "tb/schema_version" = 1, fifteen datasets in "tb/wavefunction"), row-major with the spin
// channel first; shapes and electron counts checked against each other.
struct NativeWavefunction {
  std::vector<double> nel, n0at, n0sh;
  std::vector<std::vector<std::vector<double>>> density, coeff;  // channels of rows
  std::vector<std::vector<double>> emo, focc, qat, qsh;          // rows
  std::vector<std::vector<std::vector<double>>> dpat, qpat;
  double kt = 0.0, nocc = 0.0, nuhf = 0.0;
  std::uint64_t nspin = 1;
};
// Failures read "I/O error: native HDF5 wavefunction '{path}' dataset '{dataset}' {detail}"
// (opening: "I/O error: failed to open native HDF5 wavefunction '{path}': {reason}").
TbResult<NativeWavefunction> read_native_wavefunction(const std::string& path);
TbResult<NativeWavefunction> read_native_wavefunction_bytes(std::vector<std::uint8_t> image, const std::string& path);

}  // namespace zephra::tb
