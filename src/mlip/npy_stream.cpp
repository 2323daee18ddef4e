// NumPy .npy arrays written back to back (format versions 1 to 3, C order). The header
// dictionary is read with a small scanner of its own: the three fields are found by their quoted
// keys, not by parsing a Python literal.
#include <bit>
#include <cstring>

#include "zephra/mlip/nqx_file.hpp"
#include "byte_order.hpp"
#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"
#include "zephra/support/text_scan.hpp"

namespace zephra::mlip {

namespace {

Err<ContextError> fail(std::string message) { return make_err(ContextError(std::move(message))); }

constexpr std::uint8_t kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
constexpr const char* kEarlyEnd = "failed to fill whole buffer";

bool is_ascii_space(std::uint8_t b) { return b == 0x20 || b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D; }

bool all_ascii_space(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes)
    if (!is_ascii_space(b)) return false;
  return true;
}

struct DtypeInfo {
  NpyDtype dtype;
  std::size_t size;
};

std::optional<DtypeInfo> dtype_of(std::string_view descr) {
  struct Row {
    const char* text;
    NpyDtype dtype;
    std::size_t size;
  };
  static constexpr Row rows[] = {
      {"<f4", NpyDtype::F32Le, 4}, {"|f4", NpyDtype::F32Le, 4}, {">f4", NpyDtype::F32Be, 4},
      {"<f8", NpyDtype::F64Le, 8}, {"|f8", NpyDtype::F64Le, 8}, {">f8", NpyDtype::F64Be, 8},
      {"<i4", NpyDtype::I32Le, 4}, {"|i4", NpyDtype::I32Le, 4}, {">i4", NpyDtype::I32Be, 4},
      {"<i8", NpyDtype::I64Le, 8}, {"|i8", NpyDtype::I64Le, 8}, {">i8", NpyDtype::I64Be, 8},
      {"|b1", NpyDtype::Bool, 1},
  };
  for (const Row& r : rows)
    if (descr == r.text) return DtypeInfo{r.dtype, r.size};
  return std::nullopt;
}

void convert(NpyDtype dtype, std::span<const std::uint8_t> data, std::vector<float>& out) {
  if (out.empty()) return;
  const bool big = dtype == NpyDtype::F32Be || dtype == NpyDtype::F64Be || dtype == NpyDtype::I32Be || dtype == NpyDtype::I64Be;
  switch (dtype) {
    case NpyDtype::F32Le:
    case NpyDtype::F32Be:
      if (!big && std::endian::native == std::endian::little) {
        std::memcpy(out.data(), data.data(), data.size());
        return;
      }
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::bit_cast<float>(load_word<std::uint32_t>(data.data() + 4 * i, big));
      return;
    case NpyDtype::F64Le:
    case NpyDtype::F64Be:
      for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(std::bit_cast<double>(load_word<std::uint64_t>(data.data() + 8 * i, big)));
      return;
    case NpyDtype::I32Le:
    case NpyDtype::I32Be:
      for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(static_cast<std::int32_t>(load_word<std::uint32_t>(data.data() + 4 * i, big)));
      return;
    case NpyDtype::I64Le:
    case NpyDtype::I64Be:
      for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(static_cast<std::int64_t>(load_word<std::uint64_t>(data.data() + 8 * i, big)));
      return;
    case NpyDtype::Bool:
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = data[i] != 0 ? 1.0f : 0.0f;
      return;
  }
}

CheckpointResult<std::string_view> string_field(std::string_view header, std::string_view field) {
  const std::string_view text = ZTRY(find_npy_field(header, field));
  const std::size_t dq = text.find('"');
  const char quote_char = dq != std::string_view::npos ? '"' : '\'';
  const std::size_t open = dq != std::string_view::npos ? dq : text.find('\'');
  if (open == std::string_view::npos) return fail(fmt("field {} has no string quote", field));
  const std::size_t close = text.find(quote_char, open + 1);
  if (close == std::string_view::npos) return fail(fmt("field {} string not terminated", field));
  return text.substr(open + 1, close - open - 1);
}

CheckpointResult<bool> bool_field(std::string_view header, std::string_view field) {
  std::string_view text = ZTRY(find_npy_field(header, field));
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = text::whitespace_length_at(text, i);
    if (n == 0) break;
    i += n;
  }
  text.remove_prefix(i);
  if (text.size() < 4) return fail(fmt("field {} is not a Python bool", field));
  if (text.starts_with("True")) return true;
  if (text.starts_with("False")) return false;
  return fail(fmt("field {} is not a Python bool", field));
}

CheckpointResult<std::vector<std::uint64_t>> shape_field(std::string_view header) {
  const std::string_view text = ZTRY(find_npy_field(header, "shape"));
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos) return fail("shape missing '('");
  const std::size_t close = text.find(')', open + 1);
  if (close == std::string_view::npos) return fail("shape missing ')'");
  std::vector<std::uint64_t> shape;
  std::string_view inner = text.substr(open + 1, close - open - 1);
  for (;;) {
    const std::size_t comma = inner.find(',');
    const std::string_view piece = text::trim(inner.substr(0, comma));
    if (!piece.empty()) {
      auto dim = parse_int<std::uint64_t>(piece);
      if (!dim) return make_err(ContextError("invalid shape dim", ContextError(dim.error().display())));
      shape.push_back(*dim);
    }
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return shape;
}

template <class T>
CheckpointResult<T> framed(CheckpointResult<T> r, const char* context) {
  if (r) return std::move(r).value();
  return make_err(std::move(r).error().context(context));
}

}  // namespace

std::string_view npy_dtype_name(NpyDtype dtype) {
  static constexpr const char* names[] = {"F32Le", "F32Be", "F64Le", "F64Be", "I32Le", "I32Be", "I64Le", "I64Be", "Bool"};
  return names[static_cast<int>(dtype)];
}

CheckpointResult<std::string_view> find_npy_field(std::string_view header, std::string_view field) {
  const std::string key = fmt("'{}':", field);
  const std::size_t at = header.find(key);
  if (at == std::string_view::npos) return fail(fmt("field {} not found", field));
  return header.substr(at + key.size());
}

CheckpointResult<std::vector<NpyArray>> read_npy_stream(std::span<const std::uint8_t> stream) {
  std::vector<NpyArray> arrays;
  std::size_t pos = 0;
  auto take = [&](std::uint64_t n) -> CheckpointResult<std::span<const std::uint8_t>> {
    if (stream.size() - pos < n) return fail(kEarlyEnd);
    auto bytes = stream.subspan(pos, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    return bytes;
  };
  while (pos < stream.size()) {
    const std::size_t left = stream.size() - pos;
    if (left < 6) {
      if (all_ascii_space(stream.subspan(pos))) break;
      return fail("truncated npy magic prefix");
    }
    if (std::memcmp(stream.data() + pos, kMagic, 6) != 0) {
      if (all_ascii_space(stream.subspan(pos))) break;
      return fail("non-whitespace trailing bytes encountered after NPY arrays");
    }
    pos += 6;
    const auto version = ZTRY(take(2));
    std::uint64_t header_len = 0;
    if (version[0] == 1) {
      const auto b = ZTRY(take(2));
      header_len = b[0] | (b[1] << 8);
    } else if (version[0] == 2 || version[0] == 3) {
      const auto b = ZTRY(take(4));
      header_len = static_cast<std::uint64_t>(b[0]) | (static_cast<std::uint64_t>(b[1]) << 8) |
                   (static_cast<std::uint64_t>(b[2]) << 16) | (static_cast<std::uint64_t>(b[3]) << 24);
    } else {
      return fail(fmt("unsupported npy major version: {}", version[0]));
    }
    // Checked against the bytes left before it is read: a claimed length cannot allocate.
    const auto header_bytes = ZTRY(take(header_len));
    const std::string_view raw(reinterpret_cast<const char*>(header_bytes.data()), header_bytes.size());
    if (!text::is_valid_utf8(raw)) return fail("stream did not contain valid UTF-8");
    const std::string_view header = text::trim(raw);

    const std::string_view descr = ZTRY(framed(string_field(header, "descr"), "missing npy 'descr'"));
    if (ZTRY(framed(bool_field(header, "fortran_order"), "missing 'fortran_order'"))) {
      return fail("fortran-order arrays are not supported");
    }
    NpyArray array;
    array.shape = ZTRY(framed(shape_field(header), "missing or invalid 'shape'"));
    const auto info = dtype_of(descr);
    if (!info) return fail(fmt("unsupported npy dtype: {}", descr));
    array.dtype = info->dtype;
    const auto count = checked_product<std::uint64_t>(array.shape);
    const auto bytes = count ? checked_mul<std::uint64_t>(*count, info->size) : std::nullopt;
    if (!bytes) return fail("npy array element count overflows");
    const auto data = ZTRY(take(*bytes));
    array.values.resize(static_cast<std::size_t>(*count));
    convert(info->dtype, data, array.values);
    arrays.push_back(std::move(array));
  }
  return arrays;
}

}  // namespace zephra::mlip
