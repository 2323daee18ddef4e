// The ULM container of ASE trajectory files: a 48-byte header, a table of item positions and
// a sequence of items, each one JSON object whose numeric arrays live as raw little- (or big-)
// endian payloads elsewhere in the file. The reader works on the whole file held in memory and
// checks every position, length and extent against the file before use, so hostile files fail
// with a message instead of reading out of bounds; the writer streams payloads as they are
// added and grows the offset table by a factor of 42.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zephra/core/vec3.hpp"
#include "zephra/io/json_text.hpp"
#include "zephra/support/errors.hpp"
#include "zephra/support/result.hpp"

namespace zephra::io {

inline constexpr std::uint64_t kUlmHeaderSize = 48;
inline constexpr std::int64_t kUlmVersion = 3;
inline constexpr std::uint64_t kUlmTableGrowth = 42;

enum class UlmDtype : std::uint8_t { Bool, Int8, Uint8, Int16, Uint16, Int32, Uint32, Int64, Uint64, Float32, Float64 };

// "bool", "int8", ..., "float64"; any other text fails with "unsupported ULM ndarray dtype {}".
CalcResult<UlmDtype> parse_ulm_dtype(std::string_view name);
std::string_view ulm_dtype_name(UlmDtype dtype);
std::size_t ulm_dtype_size(UlmDtype dtype);

struct ArrayEntry {
  std::vector<std::uint64_t> shape;
  UlmDtype dtype;
  std::uint64_t offset;
};



// One item: its JSON dictionary (without "_little_endian") over the shared file bytes.
class UlmItem {
 public:
  UlmItem(std::shared_ptr<const std::string> bytes, Json dict, bool little_endian)
      : bytes_(std::move(bytes)), dict_(std::move(dict)), little_endian_(little_endian) {}

  const Json& dict() const { return dict_; }
  bool little_endian() const { return little_endian_; }
  // The plain value under `key`, or null when absent.
  const Json* get(std::string_view key) const;

  // Array and child names are given without the trailing dot. Absence gives nothing.
  CalcResult<std::optional<ArrayEntry>> array_entry(std::string_view name) const;
  CalcResult<std::optional<std::vector<double>>> read_float_array(std::string_view name) const;
  CalcResult<std::optional<std::vector<std::int64_t>>> read_int_array(std::string_view name) const;
  CalcResult<std::optional<std::vector<Vec3>>> read_vec3_array(std::string_view name) const;
  CalcResult<std::optional<UlmItem>> child(std::string_view name) const;

 private:
  // Checks the payload extent of an entry against the file and returns its element count.
  CalcResult<std::size_t> payload_elements(const ArrayEntry& entry) const;
  std::vector<double> decode_floats(const ArrayEntry& entry, std::size_t count) const;

  std::shared_ptr<const std::string> bytes_;
  Json dict_;
  bool little_endian_;
};

class UlmFile {
 public:
  // Takes the complete file contents.
  static CalcResult<UlmFile> parse(std::string bytes);

  const std::string& tag() const { return tag_; }
  std::int64_t version() const { return version_; }
  std::size_t item_count() const { return positions_.size(); }
  const std::vector<std::int64_t>& positions() const { return positions_; }
  CalcResult<UlmItem> item(std::size_t index) const;

 private:
  std::shared_ptr<const std::string> bytes_;
  std::string tag_;
  std::int64_t version_ = 0;
  std::vector<std::int64_t> positions_;
};

// A seekable byte sink: an open file descriptor (not owned; the caller closes it) or a
// growable in-memory buffer.
class UlmSink {
 public:
  static UlmSink file(int fd) { return UlmSink(fd); }
  static UlmSink memory() { return UlmSink(-1); }

  CalcResult<void> write(std::string_view bytes);
  CalcResult<void> seek(std::uint64_t position);
  CalcResult<std::uint64_t> seek_end();
  std::uint64_t position() const { return pos_; }
  bool is_file() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The buffer of a memory sink.
  const std::string& buffer() const { return buf_; }
  std::string take_buffer() { return std::move(buf_); }

 private:
  explicit UlmSink(int fd) : fd_(fd) {}
  int fd_;
  std::uint64_t pos_ = 0;
  std::string buf_;
};

class UlmWriter {
 public:
  // A new container; the header and a one-entry table are written by the first operation.
  static UlmWriter create(UlmSink sink, std::string_view tag);
  // Continues a container of `n` items whose table lies at `table_position` and holds
  // `entries` (the n item positions); the sink is moved to its end.
  static CalcResult<UlmWriter> resume(UlmSink sink, std::uint64_t n, std::uint64_t table_position,
                                      std::vector<std::int64_t> entries);

  CalcResult<void> set(const std::string& key, Json value);
  // Shape of one or two dimensions; stored as "float64".
  CalcResult<void> add_float_array(std::string_view name, std::span<const std::uint64_t> shape,
                                   std::span<const double> values);
  // Shape of one dimension; stored as "int64".
  CalcResult<void> add_int_array(std::string_view name, std::span<const std::uint64_t> shape,
                                 std::span<const std::int64_t> values);
  CalcResult<void> begin_child(std::string name);
  CalcResult<void> end_child();
  CalcResult<void> sync();
  // Finishes the container and hands the sink back.
  CalcResult<UlmSink> close();

  std::uint64_t item_count() const { return n_; }
  std::uint64_t capacity() const { return entries_.size(); }
  const UlmSink& sink() const { return sink_; }

 private:
  explicit UlmWriter(UlmSink sink) : sink_(std::move(sink)) {}
  CalcResult<void> flush_header();
  CalcResult<void> align8();
  CalcResult<void> write_i64_at(std::uint64_t position, std::int64_t value);
  CalcResult<std::uint64_t> start_payload(std::string_view name, std::span<const std::uint64_t> shape,
                                          std::size_t value_count, const char* dtype);

  UlmSink sink_;
  std::optional<std::string> pending_header_;
  std::uint64_t n_ = 0;
  std::vector<std::int64_t> entries_;
  std::uint64_t table_position_ = kUlmHeaderSize;
  Json dict_ = Json::object();
  std::vector<std::pair<std::string, Json>> open_children_;
};

// The smallest power of 42 not below n (1 for n = 0 or 1): the table capacity a writer leaves.
std::uint64_t ulm_table_capacity(std::uint64_t n);

}  // namespace zephra::io
