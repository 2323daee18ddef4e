// The wavefunction fields of a restart archive. Values are always taken in stored order: a
// row-major array of dimensions (a, b[, c]) is the column-major array (b, a) or (c, b, a) over the
// same bytes, so both orders give one run of consecutive values per channel.
#include <algorithm>

#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"
#include "zephra/tb/restart_files.hpp"

namespace zephra::tb {

namespace {

Err<TbError> field_failure(std::string_view field, const std::string& path, const std::string& reason) {
  return make_err(TbError::io(TbIoError{fmt("Failed to load restart field '{}' from '{}': {}", field, path, reason)}));
}

// Header, descriptor and rank checks, then the values; the shape in column-major order.
struct FieldValues {
  std::vector<std::uint64_t> dims;  // fastest-varying first
  std::vector<double> values;
};

TbResult<FieldValues> read_field(const std::string& path, std::string_view field, std::vector<std::uint8_t> buffer,
                                 std::size_t rank) {
  ByteReader reader = ByteReader::from_buffer(std::move(buffer));
  auto header = read_npy_header(reader);
  if (!header) return field_failure(field, path, header.error().display());
  if (header->descr != "<f8")
    return field_failure(field, path, fmt("Type mismatch: file contains '{}', expected '{}'", header->descr, "<f8"));
  if (header->shape.size() != rank)
    return field_failure(field, path,
                         fmt("Rank mismatch: file contains {} dimensions, expected {}", header->shape.size(), rank));
  std::uint64_t count = 1;
  for (std::uint64_t d : header->shape) {
    const auto next = checked_mul<std::uint64_t>(count, d);
    if (!next) return field_failure(field, path, "element count overflows 64 bits");
    count = *next;
  }
  auto values = reader.read_f64_le(count);
  if (!values) return field_failure(field, path, values.error().display());
  if (rank > 1 && values->size() != count)
    return make_err(TbError::io(
        TbIoError{fmt("Restart field '{}' has {} values but shape requires {}", field, values->size(), count)}));
  FieldValues out;
  out.dims = header->shape;
  if (!header->fortran_order) std::reverse(out.dims.begin(), out.dims.end());
  out.values = std::move(values).value();
  return out;
}

}  // namespace

std::string restart_variable_name(std::string_view field) { return "tblite0_" + std::string(field); }

TbResult<RestartVector> read_restart_vector(const std::string& path, std::string_view field,
                                            std::vector<std::uint8_t> buffer) {
  return ZTRY(read_field(path, field, std::move(buffer), 1)).values;
}

TbResult<RestartChannels> read_restart_vector_channels(const std::string& path, std::string_view field,
                                                       std::vector<std::uint8_t> buffer) {
  const FieldValues f = ZTRY(read_field(path, field, std::move(buffer), 2));
  const std::size_t length = f.dims[0], channels = f.dims[1];
  // A zero-length channel with a non-zero channel count would claim channels out of no data.
  if (length == 0 && channels != 0)
    return field_failure(field, path, fmt("{} channels of length 0", channels));
  RestartChannels out(channels);
  for (std::size_t k = 0; k < channels; ++k)
    out[k].assign(f.values.begin() + static_cast<std::ptrdiff_t>(k * length),
                  f.values.begin() + static_cast<std::ptrdiff_t>((k + 1) * length));
  return out;
}

TbResult<RestartMatrices> read_restart_matrix_channels(const std::string& path, std::string_view field,
                                                       std::vector<std::uint8_t> buffer) {
  const FieldValues f = ZTRY(read_field(path, field, std::move(buffer), 3));
  const std::size_t rows = f.dims[0], cols = f.dims[1], channels = f.dims[2];
  if (rows * cols == 0 && channels != 0)
    return field_failure(field, path, fmt("{} channels of {} x {} values", channels, rows, cols));
  RestartMatrices out;
  out.reserve(channels);
  for (std::size_t k = 0; k < channels; ++k) {
    linalg::Matrix m(rows, cols);
    const double* v = f.values.data() + k * rows * cols;
    for (std::size_t c = 0; c < cols; ++c)
      for (std::size_t r = 0; r < rows; ++r) m(r, c) = v[c * rows + r];
    out.push_back(std::move(m));
  }
  return out;
}

TbResult<std::vector<std::uint8_t>> next_restart_buffer(std::vector<std::vector<std::uint8_t>>& buffers,
                                                        std::size_t& cursor, std::string_view field) {
  if (cursor >= buffers.size())
    return make_err(TbError::internal(fmt("load_npz_buffers returned no buffer for restart field '{}'", field)));
  return std::move(buffers[cursor++]);
}

TbResult<RestartFields> read_npz_restart_fields(const std::string& path) {
  std::vector<std::string> variables;
  for (const char* f : kRestartFields) variables.push_back(restart_variable_name(f));
  auto loaded = load_npz_buffers(path, variables);
  if (!loaded) return field_failure("archive", path, loaded.error().display());
  std::vector<std::vector<std::uint8_t>> buffers = std::move(loaded).value();
  std::size_t cursor = 0;
  RestartFields out;
  auto read = [&](const char* name, auto& into, auto reader) -> TbStatus {
    into = ZTRY(reader(path, name, ZTRY(next_restart_buffer(buffers, cursor, name))));
    return {};
  };
  ZTRY_VOID(read("kt", out.kt, read_restart_vector));
  ZTRY_VOID(read("nel", out.nel, read_restart_vector));
  ZTRY_VOID(read("n0at", out.n0at, read_restart_vector));
  ZTRY_VOID(read("n0sh", out.n0sh, read_restart_vector));
  ZTRY_VOID(read("density", out.density, read_restart_matrix_channels));
  ZTRY_VOID(read("coeff", out.coeff, read_restart_matrix_channels));
  ZTRY_VOID(read("emo", out.emo, read_restart_vector_channels));
  ZTRY_VOID(read("focc", out.focc, read_restart_vector_channels));
  ZTRY_VOID(read("qat", out.qat, read_restart_vector_channels));
  ZTRY_VOID(read("qsh", out.qsh, read_restart_vector_channels));
  ZTRY_VOID(read("dpat", out.dpat, read_restart_matrix_channels));
  ZTRY_VOID(read("qpat", out.qpat, read_restart_matrix_channels));
  return out;
}

TbResult<linalg::Matrix> rebuild_matrix_payload(const std::vector<std::vector<double>>& rows) {
  const std::size_t cols = rows.empty() ? 0 : rows.front().size();
  for (const auto& row : rows)
    if (row.size() != cols) return make_err(TbError::invalid_input("Restart matrix payload has ragged rows"));
  linalg::Matrix m(rows.size(), cols);
  for (std::size_t r = 0; r < rows.size(); ++r) std::copy(rows[r].begin(), rows[r].end(), m.data.begin() + static_cast<std::ptrdiff_t>(r * cols));
  return m;
}

TbResult<RestartMatrices> rebuild_matrix_channels(const std::vector<std::vector<std::vector<double>>>& channels) {
  RestartMatrices out;
  out.reserve(channels.size());
  for (const auto& c : channels) out.push_back(ZTRY(rebuild_matrix_payload(c)));
  return out;
}

RestartChannels rebuild_vector_channels(std::vector<std::vector<double>> channels) { return channels; }

}  // namespace zephra::tb
