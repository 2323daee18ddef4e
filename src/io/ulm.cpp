#include "zephra/io/ulm.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "zephra/io/text_scan.hpp"
#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"

namespace zephra::io {
namespace {

CalcError invalid(std::string m) { return CalcError::invalid_input(std::move(m)); }

std::int64_t load_i64_le(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return static_cast<std::int64_t>(v);
}

void store_i64_le(char* p, std::int64_t value) {
  auto v = static_cast<std::uint64_t>(value);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// Reads the 64-bit integer at `pos`, checking that it lies inside the file.
CalcResult<std::int64_t> read_i64_checked(const std::string& bytes, std::uint64_t pos) {
  const auto end = checked_add<std::uint64_t>(pos, 8);
  if (!end) return make_err(invalid("ULM file offset overflow"));
  if (*end > bytes.size()) return make_err(invalid("truncated ULM file: integer read past end of file"));
  return load_i64_le(bytes.data() + pos);
}

bool is_nonneg_integer(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

std::string shape_text(const std::vector<std::uint64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// Lists and objects may nest at most this deep; checked on the raw text before parsing so
// that neither the parser nor the destructor of the parsed value recurses without bound.
constexpr int kMaxJsonDepth = 127;

bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

template <class T>
T load_elem(const char* p, bool swap) {
  using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
            std::conditional_t<sizeof(T) == 2, std::uint16_t,
            std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  U u;
  std::memcpy(&u, p, sizeof(U));
  if constexpr (sizeof(U) == 2) { if (swap) u = __builtin_bswap16(u); }
  else if constexpr (sizeof(U) == 4) { if (swap) u = __builtin_bswap32(u); }
  else if constexpr (sizeof(U) == 8) { if (swap) u = __builtin_bswap64(u); }
  T t;
  std::memcpy(&t, &u, sizeof(T));
  return t;
}

// Decodes `count` elements of type T into `out` through `convert`; the byte-swapped and native
// paths are separate loops so the common case stays a straight copy-convert.
template <class T, class Out>
void decode_run(const char* p, std::size_t count, bool swap, Out* out) {
  if (swap) {
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<Out>(load_elem<T>(p + i * sizeof(T), true));
  } else {
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<Out>(load_elem<T>(p + i * sizeof(T), false));
  }
}

template <class Out>
void decode_as(UlmDtype dtype, const char* p, std::size_t count, bool swap, Out* out) {
  switch (dtype) {
    case UlmDtype::Bool:
    case UlmDtype::Uint8: decode_run<std::uint8_t>(p, count, false, out); break;
    case UlmDtype::Int8: decode_run<std::int8_t>(p, count, false, out); break;
    case UlmDtype::Int16: decode_run<std::int16_t>(p, count, swap, out); break;
    case UlmDtype::Uint16: decode_run<std::uint16_t>(p, count, swap, out); break;
    case UlmDtype::Int32: decode_run<std::int32_t>(p, count, swap, out); break;
    case UlmDtype::Uint32: decode_run<std::uint32_t>(p, count, swap, out); break;
    // uint64 is read bit for bit as signed: values of 2^63 and above arrive negative.
    case UlmDtype::Int64:
    case UlmDtype::Uint64: decode_run<std::int64_t>(p, count, swap, out); break;
    case UlmDtype::Float32: decode_run<float>(p, count, swap, out); break;
    case UlmDtype::Float64: decode_run<double>(p, count, swap, out); break;
  }
}

}  // namespace

CalcResult<UlmDtype> parse_ulm_dtype(std::string_view name) {
  static constexpr std::pair<std::string_view, UlmDtype> table[] = {
      {"bool", UlmDtype::Bool},     {"int8", UlmDtype::Int8},       {"uint8", UlmDtype::Uint8},
      {"int16", UlmDtype::Int16},   {"uint16", UlmDtype::Uint16},   {"int32", UlmDtype::Int32},
      {"uint32", UlmDtype::Uint32}, {"int64", UlmDtype::Int64},     {"uint64", UlmDtype::Uint64},
      {"float32", UlmDtype::Float32}, {"float64", UlmDtype::Float64}};
  for (const auto& [n, d] : table)
    if (n == name) return d;
  return make_err(invalid(fmt("unsupported ULM ndarray dtype {}", name)));
}

std::string_view ulm_dtype_name(UlmDtype dtype) {
  static constexpr std::string_view names[] = {"bool",   "int8",  "uint8",  "int16",   "uint16", "int32",
                                               "uint32", "int64", "uint64", "float32", "float64"};
  return names[static_cast<int>(dtype)];
}

std::size_t ulm_dtype_size(UlmDtype dtype) {
  static constexpr std::size_t sizes[] = {1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8};
  return sizes[static_cast<int>(dtype)];
}

// ---------------------------------------------------------------------------------------------
// Reader

CalcResult<UlmFile> UlmFile::parse(std::string bytes) {
  if (bytes.size() < kUlmHeaderSize)
    return make_err(invalid("not an ULM file: shorter than the 48-byte container header"));
  const std::string_view magic(bytes.data(), 8);
  if (magic != "- of Ulm" && magic != "AFFormat") return make_err(invalid("not an ULM file: bad magic prefix"));
  const std::string_view tag_bytes(bytes.data() + 8, 16);
  if (!is_valid_utf8(tag_bytes)) return make_err(invalid("ULM tag is not valid ASCII"));
  UlmFile f;
  f.tag_ = std::string(trim_end(tag_bytes));
  f.version_ = load_i64_le(bytes.data() + 24);
  const std::int64_t n = load_i64_le(bytes.data() + 32);
  const std::int64_t table = load_i64_le(bytes.data() + 40);
  if (n < 0 || table < 0) return make_err(invalid("corrupt ULM header: negative item count or offset"));
  // The table is read entry by entry; a count larger than the file can describe fails at the
  // first entry past the end instead of reserving memory for it.
  const auto un = static_cast<std::uint64_t>(n);
  f.positions_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(un, bytes.size() / 8)));
  for (std::uint64_t k = 0; k < un; ++k) {
    const auto off = checked_mul<std::uint64_t>(k, 8);
    const auto pos = off ? checked_add<std::uint64_t>(static_cast<std::uint64_t>(table), *off) : std::nullopt;
    if (!pos) return make_err(invalid("ULM file offset overflow"));
    const std::int64_t entry = ZTRY(read_i64_checked(bytes, *pos));
    if (entry < 0) return make_err(invalid(fmt("corrupt ULM offset table: item {} has no recorded position", k)));
    f.positions_.push_back(entry);
  }
  f.bytes_ = std::make_shared<const std::string>(std::move(bytes));
  return f;
}

CalcResult<UlmItem> UlmFile::item(std::size_t index) const {
  if (index >= positions_.size())
    return make_err(invalid(fmt("ULM item {} is out of range: the file holds {} item(s)", index, positions_.size())));
  const std::string& bytes = *bytes_;
  const auto p = static_cast<std::uint64_t>(positions_[index]);
  const std::int64_t len = ZTRY(read_i64_checked(bytes, p));
  if (len < 0) return make_err(invalid("corrupt ULM item: negative JSON length"));
  const auto end = checked_add<std::uint64_t>(p + 8, static_cast<std::uint64_t>(len));
  if (!end) return make_err(invalid("ULM item JSON length overflow"));
  if (*end > bytes.size()) return make_err(invalid("truncated ULM file: item JSON runs past end of file"));
  const std::string_view text(bytes.data() + p + 8, static_cast<std::size_t>(len));
  if (!is_valid_utf8(text)) return make_err(invalid("ULM item JSON is not valid UTF-8"));
  if (!nesting_within_limit(text))
    return make_err(invalid(fmt("bad ULM item JSON: lists and objects nest deeper than {} levels", kMaxJsonDepth)));
  Json dict;
  try {
    dict = Json::parse(text);
  } catch (const Json::exception& e) {
    return make_err(invalid(fmt("bad ULM item JSON: {}", e.what())));
  }
  if (!dict.is_object()) return make_err(invalid("bad ULM item JSON: expected a JSON object at line 1 column 1"));
  bool little = true;
  if (auto it = dict.find("_little_endian"); it != dict.end()) {
    if (it->is_boolean()) little = it->get<bool>();
    dict.erase(it);
  }
  return UlmItem(bytes_, std::move(dict), little);
}

const Json* UlmItem::get(std::string_view key) const {
  auto it = dict_.find(key);
  return it == dict_.end() ? nullptr : &*it;
}

CalcResult<std::optional<ArrayEntry>> UlmItem::array_entry(std::string_view name) const {
  const Json* v = get(std::string(name) + ".");
  if (!v || !v->is_object()) return std::optional<ArrayEntry>{};
  auto nd = v->find("ndarray");
  if (nd == v->end()) return std::optional<ArrayEntry>{};
  if (!nd->is_array() || nd->size() != 3) return make_err(invalid("ULM ndarray entry must be [shape, dtype, offset]"));
  const Json& shape = (*nd)[0];
  if (!shape.is_array()) return make_err(invalid("ULM ndarray shape must be a list"));
  ArrayEntry e;
  e.shape.reserve(shape.size());
  for (const auto& d : shape) {
    if (!is_nonneg_integer(d)) return make_err(invalid("ULM ndarray shape must hold non-negative integers"));
    e.shape.push_back(d.get<std::uint64_t>());
  }
  const Json& dtype = (*nd)[1];
  if (!dtype.is_string()) return make_err(invalid("ULM ndarray dtype must be a string"));
  e.dtype = ZTRY(parse_ulm_dtype(dtype.get_ref<const std::string&>()));
  const Json& off = (*nd)[2];
  if (!is_nonneg_integer(off)) return make_err(invalid("ULM ndarray offset must be a non-negative integer"));
  e.offset = off.get<std::uint64_t>();
  return std::optional<ArrayEntry>(std::move(e));
}

CalcResult<std::size_t> UlmItem::payload_elements(const ArrayEntry& entry) const {
  std::optional<std::uint64_t> count = 1;
  for (auto d : entry.shape) {
    count = checked_mul<std::uint64_t>(*count, d);
    if (!count) return make_err(invalid("ULM ndarray extent overflow"));
  }
  const auto extent = checked_mul<std::uint64_t>(*count, ulm_dtype_size(entry.dtype));
  const auto end = extent ? checked_add<std::uint64_t>(entry.offset, *extent) : std::nullopt;
  if (!end) return make_err(invalid("ULM ndarray extent overflow"));
  if (*end > bytes_->size()) return make_err(invalid("truncated ULM file: ndarray runs past end of file"));
  return static_cast<std::size_t>(*count);
}

std::vector<double> UlmItem::decode_floats(const ArrayEntry& entry, std::size_t count) const {
  std::vector<double> out(count);
  const bool swap = little_endian_ != (std::endian::native == std::endian::little);
  decode_as(entry.dtype, bytes_->data() + entry.offset, count, swap, out.data());
  return out;
}

CalcResult<std::optional<std::vector<double>>> UlmItem::read_float_array(std::string_view name) const {
  auto entry = ZTRY(array_entry(name));
  if (!entry) return std::optional<std::vector<double>>{};
  const std::size_t count = ZTRY(payload_elements(*entry));
  return std::optional<std::vector<double>>(decode_floats(*entry, count));
}

CalcResult<std::optional<std::vector<std::int64_t>>> UlmItem::read_int_array(std::string_view name) const {
  auto entry = ZTRY(array_entry(name));
  if (!entry) return std::optional<std::vector<std::int64_t>>{};
  if (entry->dtype == UlmDtype::Float32 || entry->dtype == UlmDtype::Float64)
    return make_err(invalid(fmt("ULM array {} is {} but an integer array was expected", quote(name),
                                ulm_dtype_name(entry->dtype))));
  const std::size_t count = ZTRY(payload_elements(*entry));
  std::vector<std::int64_t> out(count);
  const bool swap = little_endian_ != (std::endian::native == std::endian::little);
  decode_as(entry->dtype, bytes_->data() + entry->offset, count, swap, out.data());
  return std::optional<std::vector<std::int64_t>>(std::move(out));
}

CalcResult<std::optional<std::vector<Vec3>>> UlmItem::read_vec3_array(std::string_view name) const {
  auto entry = ZTRY(array_entry(name));
  if (!entry) return std::optional<std::vector<Vec3>>{};
  if (entry->shape.size() != 2 || entry->shape[1] != 3)
    return make_err(invalid(fmt("ULM array {} has shape {} but (n, 3) was expected", quote(name), shape_text(entry->shape))));
  const std::size_t count = ZTRY(payload_elements(*entry));
  const std::vector<double> flat = decode_floats(*entry, count);
  std::vector<Vec3> rows(count / 3);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = {flat[3 * i], flat[3 * i + 1], flat[3 * i + 2]};
  return std::optional<std::vector<Vec3>>(std::move(rows));
}

CalcResult<std::optional<UlmItem>> UlmItem::child(std::string_view name) const {
  const Json* v = get(std::string(name) + ".");
  if (!v) return std::optional<UlmItem>{};
  if (!v->is_object()) return make_err(invalid(fmt("ULM child {} is not a dictionary", quote(name))));
  if (v->contains("ndarray")) return std::optional<UlmItem>{};
  return std::optional<UlmItem>(UlmItem(bytes_, *v, little_endian_));
}

// ---------------------------------------------------------------------------------------------
// Sink

CalcResult<void> UlmSink::write(std::string_view bytes) {
  if (fd_ < 0) {
    const auto end = pos_ + bytes.size();
    if (end > buf_.size()) buf_.resize(static_cast<std::size_t>(end));
    std::memcpy(buf_.data() + pos_, bytes.data(), bytes.size());
    pos_ = end;
    return {};
  }
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t w = ::pwrite(fd_, p, left, static_cast<off_t>(pos_));
    if (w < 0) {
      if (errno == EINTR) continue;
      return make_err(CalcError::from_errno(errno));
    }
    if (w == 0) return make_err(CalcError::from_errno(EIO));
    p += w;
    left -= static_cast<std::size_t>(w);
    pos_ += static_cast<std::uint64_t>(w);
  }
  return {};
}

CalcResult<void> UlmSink::seek(std::uint64_t position) {
  pos_ = position;
  return {};
}

CalcResult<std::uint64_t> UlmSink::seek_end() {
  if (fd_ < 0) {
    pos_ = buf_.size();
    return pos_;
  }
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return make_err(CalcError::from_errno(errno));
  pos_ = static_cast<std::uint64_t>(end);
  return pos_;
}

// ---------------------------------------------------------------------------------------------
// Writer

std::uint64_t ulm_table_capacity(std::uint64_t n) {
  std::uint64_t cap = 1;
  while (cap < n) {
    const auto next = checked_mul<std::uint64_t>(cap, kUlmTableGrowth);
    if (!next) return n;
    cap = *next;
  }
  return cap;
}

UlmWriter UlmWriter::create(UlmSink sink, std::string_view tag) {
  UlmWriter w(std::move(sink));
  std::string header(kUlmHeaderSize + 8, ' ');
  std::memcpy(header.data(), "- of Ulm", 8);
  std::memcpy(header.data() + 8, tag.data(), std::min<std::size_t>(tag.size(), 16));
  store_i64_le(header.data() + 24, kUlmVersion);
  store_i64_le(header.data() + 32, 0);
  store_i64_le(header.data() + 40, static_cast<std::int64_t>(kUlmHeaderSize));
  store_i64_le(header.data() + 48, -1);
  w.pending_header_ = std::move(header);
  w.entries_ = {-1};
  w.table_position_ = kUlmHeaderSize;
  return w;
}

CalcResult<UlmWriter> UlmWriter::resume(UlmSink sink, std::uint64_t n, std::uint64_t table_position,
                                        std::vector<std::int64_t> entries) {
  UlmWriter w(std::move(sink));
  w.n_ = n;
  w.table_position_ = table_position;
  entries.resize(static_cast<std::size_t>(ulm_table_capacity(n)), 0);
  w.entries_ = std::move(entries);
  ZTRY(w.sink_.seek_end());
  return w;
}

CalcResult<void> UlmWriter::flush_header() {
  if (!pending_header_) return {};
  std::string header = std::move(*pending_header_);
  pending_header_.reset();
  return sink_.write(header);
}

CalcResult<void> UlmWriter::align8() {
  const std::uint64_t rem = sink_.position() % 8;
  if (rem == 0) return {};
  return sink_.write(std::string(static_cast<std::size_t>(8 - rem), '#'));
}

CalcResult<void> UlmWriter::write_i64_at(std::uint64_t position, std::int64_t value) {
  char b[8];
  store_i64_le(b, value);
  ZTRY_VOID(sink_.seek(position));
  return sink_.write(std::string_view(b, 8));
}

CalcResult<void> UlmWriter::set(const std::string& key, Json value) {
  ZTRY_VOID(flush_header());
  dict_[key] = std::move(value);
  return {};
}

CalcResult<std::uint64_t> UlmWriter::start_payload(std::string_view name, std::span<const std::uint64_t> shape,
                                                   std::size_t value_count, const char* dtype) {
  std::optional<std::uint64_t> expected = 1;
  for (auto d : shape) {
    expected = expected ? checked_mul<std::uint64_t>(*expected, d) : std::nullopt;
  }
  std::vector<std::uint64_t> shape_vec(shape.begin(), shape.end());
  if (!expected || *expected != value_count)
    return make_err(invalid(fmt("ULM array {} has shape {} ({} elements) but {} values", quote(name),
                                shape_text(shape_vec), expected ? *expected : 0, value_count)));
  ZTRY_VOID(flush_header());
  ZTRY_VOID(align8());
  const std::uint64_t p = sink_.position();
  Json shape_json = Json::array();
  for (auto d : shape) shape_json.push_back(d);
  dict_[std::string(name) + "."] = Json{{"ndarray", Json::array({shape_json, dtype, p})}};
  return p;
}

namespace {
template <class T>
std::string le_bytes(std::span<const T> values) {
  std::string out(values.size() * 8, '\0');
  if constexpr (std::endian::native == std::endian::little) {
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::uint64_t u;
      std::memcpy(&u, &values[i], 8);
      u = __builtin_bswap64(u);
      std::memcpy(out.data() + 8 * i, &u, 8);
    }
  }
  return out;
}
}  // namespace

CalcResult<void> UlmWriter::add_float_array(std::string_view name, std::span<const std::uint64_t> shape,
                                            std::span<const double> values) {
  ZTRY(start_payload(name, shape, values.size(), "float64"));
  if (values.empty()) return {};
  return sink_.write(le_bytes(values));
}

CalcResult<void> UlmWriter::add_int_array(std::string_view name, std::span<const std::uint64_t> shape,
                                          std::span<const std::int64_t> values) {
  ZTRY(start_payload(name, shape, values.size(), "int64"));
  if (values.empty()) return {};
  return sink_.write(le_bytes(values));
}

CalcResult<void> UlmWriter::begin_child(std::string name) {
  ZTRY_VOID(flush_header());
  open_children_.emplace_back(std::move(name), std::move(dict_));
  dict_ = Json::object();
  return {};
}

CalcResult<void> UlmWriter::end_child() {
  if (open_children_.empty()) return make_err(invalid("ULM end_child without a matching begin_child"));
  auto [name, parent] = std::move(open_children_.back());
  open_children_.pop_back();
  parent[name + "."] = std::move(dict_);
  dict_ = std::move(parent);
  return {};
}

CalcResult<void> UlmWriter::sync() {
  if (!open_children_.empty()) return make_err(invalid("ULM sync with an unclosed child dictionary"));
  ZTRY_VOID(flush_header());
  const std::uint64_t p = sink_.position();
  Json dict = std::move(dict_);
  dict_ = Json::object();
  std::string text(8, '\0');
  if (auto r = write_json(text, dict); !r) return make_err(invalid(fmt("cannot encode ULM item JSON: {}", r.error())));
  store_i64_le(text.data(), static_cast<std::int64_t>(text.size() - 8));
  ZTRY_VOID(sink_.write(text));
  if (n_ == entries_.size()) {
    const auto cap = checked_mul<std::uint64_t>(entries_.size(), kUlmTableGrowth);
    if (!cap) return make_err(invalid(overflows_usize("ULM offset table capacity")));
    entries_.resize(static_cast<std::size_t>(*cap), 0);
    ZTRY_VOID(align8());
    table_position_ = sink_.position();
    ZTRY_VOID(sink_.write(le_bytes(std::span<const std::int64_t>(entries_))));
    ZTRY_VOID(write_i64_at(40, static_cast<std::int64_t>(table_position_)));
  }
  entries_[static_cast<std::size_t>(n_)] = static_cast<std::int64_t>(p);
  ZTRY_VOID(write_i64_at(table_position_ + 8 * n_, static_cast<std::int64_t>(p)));
  ++n_;
  ZTRY_VOID(write_i64_at(32, static_cast<std::int64_t>(n_)));
  ZTRY(sink_.seek_end());
  return {};
}

CalcResult<UlmSink> UlmWriter::close() {
  if (!dict_.empty() || !open_children_.empty()) {
    ZTRY_VOID(sync());
  } else {
    ZTRY_VOID(flush_header());
  }
  return std::move(sink_);
}

}  // namespace zephra::io
