// The HDF5 container of zephra: a reader for HDF5 images (superblock versions 0 to 3, both object
// header versions, symbol-table, compact and dense groups, compact, contiguous and chunked
// layouts, shuffle, Fletcher-32 and scale-offset filters, strings) and a writer that describes a
// whole file in memory and serialises it in the "v1.10" format (superblock 3, version-2 object
// headers). Everything here is our own code; the files open in the HDF5 library's tools.
//
// Reading is safe on hostile images: every offset, length, count and recursion is checked before
// use, and nothing is allocated from a size the file declares without a bound. Every failure is a
// value: format-level `Hdf5Error`, file-level `Hdf5FileError`. The reader returns raw element
// bytes in the file's encoding; conversion is left to the callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zephra/support/result.hpp"

namespace zephra::hdf5 {

using Bytes = std::vector<std::uint8_t>;
inline constexpr std::uint64_t kUndefinedAddress = ~std::uint64_t{0};
inline constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};

// ---------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------

// Kind of an object-header message. `Unknown` carries the raw type number.
struct HeaderMessageKind {
  enum Tag : std::uint8_t {
    Nil, Dataspace, LinkInfo, Datatype, FillValueOld, FillValue, Link, DataLayout, GroupInfo,
    FilterPipeline, Attribute, ObjectHeaderContinuation, SymbolTable, ObjectModificationTime,
    BTreeKValues, SharedMessageTable, AttributeInfo, ObjectReferenceCount, FileSpaceInfo, Unknown
  };
  Tag tag = Nil;
  std::uint16_t number = 0;  // meaningful for Unknown only

  constexpr HeaderMessageKind() = default;
  constexpr HeaderMessageKind(Tag t, std::uint16_t n = 0) : tag(t), number(n) {}
  // Kind of a stored type number (0 gives Nil; callers skip those).
  static HeaderMessageKind from_type(std::uint16_t type);
  // The HDF5 type number written for this kind.
  std::uint16_t type_number() const;
  // "DataLayout", "Unknown(7)".
  std::string display() const;
  friend bool operator==(const HeaderMessageKind& a, const HeaderMessageKind& b) {
    return a.tag == b.tag && (a.tag != Unknown || a.number == b.number);
  }
};

enum class Hdf5ErrorKind : std::uint8_t {
  SignatureNotFound, UnsupportedSuperblockVersion, UnexpectedEof, InvalidOffsetSize,
  InvalidLengthSize, InvalidObjectHeaderSignature, InvalidObjectHeaderVersion,
  UnsupportedRequiredMessage,
  InvalidDatatypeClass, InvalidDatatypeVersion, InvalidStringPadding, InvalidCharacterSet,
  InvalidByteOrder, InvalidReferenceType, InvalidFileSpaceStrategy, UnsupportedFileSpaceInfoVersion,
  MalformedFreeSpaceManager,
  CompoundSizeZero, CompoundWithoutFields, DuplicateCompoundField, CompoundFieldOutOfBounds,
  CompoundFieldsOverlap, CompoundFieldMissing, CompoundFieldIncompatible,
  InvalidDataspaceVersion, InvalidDataspaceType, InvalidLayoutVersion, InvalidLayoutClass,
  ContiguousDataNotAllocated, TypeMismatch, DataSizeMismatch,
  InvalidLocalHeapSignature, InvalidLocalHeapVersion, InvalidBTreeV1Signature, InvalidBTreeNodeType,
  InvalidSymbolTableNodeSignature, InvalidSymbolTableNodeVersion, PathNotFound,
  InvalidLinkMessageVersion, InvalidLinkType, InvalidLinkInfoVersion, InvalidBTreeV2Signature,
  InvalidBTreeV2Version, InvalidFractalHeapSignature, InvalidFractalHeapVersion, InvalidHeapIdType,
  HugeObjectNotFound, FilteredFractalHeapUnsupported, VirtualLayoutUnsupported,
  InvalidAttributeVersion, InvalidAttributeInfoVersion, InvalidSharedMessageVersion,
  InvalidGlobalHeapSignature, InvalidGlobalHeapVersion, GlobalHeapObjectNotFound,
  VariableLengthData, VlElementLimitExceeded, VlPayloadLimitExceeded, SerializationFailed,
  MissingData, MissingShape, UnwritableVlStringLayout, ShapeDataMismatch, InvalidChunkGeometry,
  InvalidFilterPipelineVersion, UnsupportedFilter, FilterFailed, DecompressionFailed,
  CompressionFailed, Fletcher32Mismatch, ChunkedRead, ChunkAssembly, ChecksumMismatch,
  NestingTooDeep,
  DuplicateDatasetName, UnsupportedZfpConfiguration, ValueTooLargeForPlatform, OffsetOverflow,
  ByteSourceFailed, UnsatisfiableVersionBounds, InvalidObjectReference,
};

// A format-level failure: the kind and its fields. Numbers go in a, b, c (in the order of the
// text's placeholders unless the kind says otherwise), texts in text and text2.
struct Hdf5Error {
  Hdf5ErrorKind kind = Hdf5ErrorKind::SignatureNotFound;
  std::uint64_t a = 0, b = 0, c = 0;
  std::string text, text2, text3;

  static Hdf5Error of(Hdf5ErrorKind k, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0) {
    Hdf5Error e;
    e.kind = k;
    e.a = a;
    e.b = b;
    e.c = c;
    return e;
  }
  static Hdf5Error with_text(Hdf5ErrorKind k, std::string t, std::uint64_t a = 0, std::uint64_t b = 0,
                             std::uint64_t c = 0) {
    Hdf5Error e = of(k, a, b, c);
    e.text = std::move(t);
    return e;
  }
  static Hdf5Error eof(std::uint64_t need, std::uint64_t have) { return of(Hdf5ErrorKind::UnexpectedEof, need, have); }
  static Hdf5Error overflow(std::uint64_t x, std::uint64_t y) { return of(Hdf5ErrorKind::OffsetOverflow, x, y); }
  static Hdf5Error chunked(std::string t) { return with_text(Hdf5ErrorKind::ChunkedRead, std::move(t)); }
  static Hdf5Error filter(std::string t) { return with_text(Hdf5ErrorKind::FilterFailed, std::move(t)); }
  static Hdf5Error vl(std::string t) { return with_text(Hdf5ErrorKind::VariableLengthData, std::move(t)); }
  static Hdf5Error geometry(std::string reason) { return with_text(Hdf5ErrorKind::InvalidChunkGeometry, std::move(reason)); }
  static Hdf5Error too_large_u32(std::uint64_t v) { return with_text(Hdf5ErrorKind::ValueTooLargeForPlatform, "u32", v); }
  // ShapeDataMismatch from required bytes, supplied bytes and the element size.
  static Hdf5Error shape_data(std::uint64_t required, std::uint64_t supplied, std::uint64_t esize) {
    return of(Hdf5ErrorKind::ShapeDataMismatch, required, supplied, esize);
  }
  std::string display() const;
  friend bool operator==(const Hdf5Error&, const Hdf5Error&) = default;
};

// A file-level failure; `Format` wraps an Hdf5Error.
struct Hdf5FileError {
  enum class Kind : std::uint8_t {
    Io, Format, NotADataset, MissingMessage, Alignment, Shape, SwmrRefresh, UnsupportedSwmrAppend,
    UnsupportedInPlaceEdit, CannotRepack, Locked
  };
  Kind kind = Kind::Format;
  Hdf5Error format;            // Format
  std::string text;            // Io, NotADataset and the detail texts
  HeaderMessageKind message;   // MissingMessage

  Hdf5FileError() = default;
  Hdf5FileError(Hdf5Error e) : kind(Kind::Format), format(std::move(e)) {}  // NOLINT: implicit on purpose
  static Hdf5FileError io(std::string t) { Hdf5FileError e; e.kind = Kind::Io; e.text = std::move(t); return e; }
  static Hdf5FileError not_a_dataset(std::string p) { Hdf5FileError e; e.kind = Kind::NotADataset; e.text = std::move(p); return e; }
  static Hdf5FileError missing(HeaderMessageKind k) { Hdf5FileError e; e.kind = Kind::MissingMessage; e.message = k; return e; }
  std::string display() const;
  friend bool operator==(const Hdf5FileError&, const Hdf5FileError&) = default;
};

template <class T>
using H5Result = Result<T, Hdf5Error>;
template <class T>
using H5FileResult = Result<T, Hdf5FileError>;

// ---------------------------------------------------------------------------------------------
// Datatypes (shared by reader and writer)
// ---------------------------------------------------------------------------------------------

enum class DatatypeClass : std::uint8_t {
  FixedPoint = 0, FloatingPoint = 1, Time = 2, String = 3, BitField = 4, Opaque = 5, Compound = 6,
  Reference = 7, Enumeration = 8, VariableLength = 9, Array = 10
};
// "FixedPoint", "FloatingPoint", ... as error texts name the classes.
const char* datatype_class_name(DatatypeClass c);

struct Hdf5Datatype;
struct CompoundMember {
  std::string name;
  std::uint64_t offset = 0;
  friend bool operator==(const CompoundMember&, const CompoundMember&) = default;
};

// One datatype; the fields that a class does not use stay at their defaults. Contained datatypes
// (compound members, the base of enumerations, variable-length types and arrays) are owned in
// `children`: one per compound member in member order, or the single base type.
struct Hdf5Datatype {
  DatatypeClass cls = DatatypeClass::FixedPoint;
  std::uint32_t size = 0;
  std::uint16_t bit_offset = 0, precision = 0;
  std::uint8_t byte_order = 0;  // 0 little, 1 big, 2 VAX (floats)
  bool is_signed = false;
  std::uint32_t exponent_bias = 0;
  std::uint8_t exponent_location = 0, exponent_size = 0, mantissa_location = 0, mantissa_size = 0;
  std::uint8_t padding = 0;        // strings: 0 null terminate, 1 null pad, 2 space pad
  std::uint8_t charset = 0;        // 0 ASCII, 1 UTF-8
  std::uint8_t reference_type = 0;
  bool vl_string = false;          // variable-length: string flag
  Bytes tag;                       // opaque tag
  std::vector<CompoundMember> members;
  std::vector<Bytes> enum_values;  // enumeration values, one per member name in `members`
  std::vector<std::uint32_t> dims; // array extents
  std::vector<Hdf5Datatype> children;

  static Hdf5Datatype fixed(std::uint32_t size, bool is_signed, std::uint8_t byte_order = 0);
  static Hdf5Datatype ieee_f64(std::uint8_t byte_order = 0);
  static Hdf5Datatype ieee_f32(std::uint8_t byte_order = 0);
  static Hdf5Datatype fixed_string(std::uint32_t size, std::uint8_t padding, std::uint8_t charset);
  // Variable-length UTF-8 string over an unsigned byte (what set_vl_strings writes).
  static Hdf5Datatype vl_utf8_string();
  // Variable-length sequence of a 1-byte null-terminated ASCII string (string-list attributes).
  static Hdf5Datatype vl_ascii_sequence();
  friend bool operator==(const Hdf5Datatype&, const Hdf5Datatype&) = default;
};

// Decodes the datatype at the start of `bytes`; returns it with the number of bytes it occupies.
H5Result<std::pair<Hdf5Datatype, std::size_t>> decode_datatype(std::span<const std::uint8_t> bytes);
// Bytes of one element in the file; 16 for variable-length types; saturating for arrays.
std::uint32_t element_size(const Hdf5Datatype& t);

// What the filters need to know about a dataset's elements.
struct ElementDescriptor {
  bool supported = false;
  std::uint8_t cls = 0;  // 0 integer, 1 floating point
  bool is_signed = false;
  std::uint8_t byte_order = 0;
  std::vector<std::uint64_t> chunk_dims;
  std::uint32_t size = 0;
  static ElementDescriptor of(const Hdf5Datatype& t, std::vector<std::uint64_t> chunk_dims);
};

// ---------------------------------------------------------------------------------------------
// Primitives
// ---------------------------------------------------------------------------------------------

// Jenkins lookup3 hashlittle with initial value 0: the metadata checksum of HDF5.
std::uint32_t lookup3_checksum(std::span<const std::uint8_t> bytes);
// Little-endian unsigned of 2, 4 or 8 bytes at `pos`.
H5Result<std::uint64_t> read_sized_uint(std::span<const std::uint8_t> bytes, std::uint64_t pos, unsigned size);
// As read_sized_uint, also accepting 1-byte fields.
H5Result<std::uint64_t> read_var_uint(std::span<const std::uint8_t> bytes, std::uint64_t pos, unsigned size);

// ---------------------------------------------------------------------------------------------
// Header messages and object headers
// ---------------------------------------------------------------------------------------------

struct HeaderMessage {
  HeaderMessageKind kind;
  std::uint16_t raw_type = 0;
  std::uint8_t flags = 0;
  std::optional<std::uint16_t> creation_order;
  Bytes payload;
};

struct ObjectHeader {
  std::uint8_t version = 2;
  std::vector<HeaderMessage> messages;
  std::optional<std::uint32_t> reference_count;
  std::uint8_t flags = 0;
  std::optional<std::uint32_t> access_time, modification_time, change_time, birth_time;
  const HeaderMessage* first(HeaderMessageKind::Tag tag) const;
};

struct DataspaceMessage {
  enum class Kind : std::uint8_t { Scalar = 0, Simple = 1, Null = 2 };
  Kind kind = Kind::Scalar;
  std::uint8_t rank = 0;
  std::vector<std::uint64_t> dims;
  std::optional<std::vector<std::uint64_t>> max_dims;
  // 1 for Scalar, 0 for Null, the product of dims for Simple; nothing on overflow.
  std::optional<std::uint64_t> element_count() const;
};

struct DataLayout {
  enum class Kind : std::uint8_t { Compact, Contiguous, Chunked, Virtual };
  Kind kind = Kind::Contiguous;
  Bytes compact_data;
  std::optional<std::uint64_t> address;  // contiguous data
  std::uint64_t size = 0;
  std::uint8_t version = 4;
  std::optional<std::uint8_t> index_type;
  std::optional<std::uint64_t> index_address;
  std::vector<std::uint32_t> chunk_dims;  // last entry: the element size
  std::optional<std::uint64_t> filtered_size;
  std::uint32_t filter_mask = 0;
};

struct FilterDescription {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::optional<std::string> name;
  std::vector<std::uint32_t> client_data;
  friend bool operator==(const FilterDescription&, const FilterDescription&) = default;
};

H5Result<DataspaceMessage> decode_dataspace_message(std::span<const std::uint8_t> body, unsigned length_size);
H5Result<DataLayout> decode_layout_message(std::span<const std::uint8_t> body, unsigned offset_size,
                                           unsigned length_size);
H5Result<std::vector<FilterDescription>> decode_filter_pipeline_message(std::span<const std::uint8_t> body);

// ---------------------------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------------------------

struct FileSpaceInfo {
  std::uint8_t strategy = 0;
  std::uint8_t persist = 0;
  std::uint64_t threshold = 0, page_size = 0;
  std::uint16_t page_end_threshold = 0;
  std::uint64_t end_of_allocation = 0;
};

struct ChunkCacheSettings {
  std::uint64_t budget = 1048576;
  std::uint64_t entry_limit = 16;
  bool index_caching = true;
};

// One stored chunk as an index lists it.
struct ChunkRecord {
  std::vector<std::uint64_t> offsets;
  std::uint64_t address = 0;  // relative to the base address
  std::uint32_t size = 0;
  std::uint32_t filter_mask = 0;
  friend bool operator==(const ChunkRecord&, const ChunkRecord&) = default;
};

// Recently decoded chunks of one dataset handle and its chunk list; bounded by bytes and count,
// least recently used out first.
class ChunkCache {
 public:
  explicit ChunkCache(ChunkCacheSettings s = {});
  // Offers decoded bytes; kept unless larger than the budget.
  void insert(const std::vector<std::uint64_t>& key, Bytes bytes);
  // Copy of the cached chunk list, or nothing.
  std::optional<std::vector<ChunkRecord>> index_snapshot() const;
  void store_index(const std::vector<ChunkRecord>& records, std::size_t rank);
  // Runs f(bytes) on the cached chunk under the lock; false on a miss.
  template <class F>
  bool with_entry(const std::vector<std::uint64_t>& key, F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++clock_;
    for (auto& e : entries_)
      if (e.key == key) {
        e.stamp = clock_;
        f(std::span<const std::uint8_t>(e.data));
        return true;
      }
    return false;
  }
  std::size_t entry_count() const;
  std::uint64_t held_bytes() const;
  const ChunkCacheSettings& settings() const { return settings_; }

 private:
  struct Entry {
    std::vector<std::uint64_t> key;
    Bytes data;
    std::uint64_t stamp = 0;
  };
  mutable std::mutex mutex_;
  ChunkCacheSettings settings_;
  std::vector<Entry> entries_;
  std::uint64_t held_ = 0, clock_ = 0;
  std::optional<std::vector<ChunkRecord>> index_;
};

class Hdf5File;

// The second way to reach a file's bytes: random access to a file that is not held in memory.
// Failures are `ByteSourceFailed` errors (or any other the source chooses) and pass through the
// reader unchanged.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Total size in bytes.
  virtual H5Result<std::uint64_t> length() const = 0;
  // Fills `buffer` with the bytes from the absolute position `address` on.
  virtual H5Result<Unit> read_exact(std::uint64_t address, std::span<std::uint8_t> buffer) const = 0;
  // Exactly `count` bytes from `address`; a range past the end is "unexpected EOF".
  H5Result<Bytes> read_at(std::uint64_t address, std::uint64_t count) const;
};

// A byte source over a file on disk, read with positioned reads (the file stays closed to other
// users of the descriptor's offset, so one source serves several threads).
class FileByteSource final : public ByteSource {
 public:
  static H5Result<std::shared_ptr<FileByteSource>> open(const std::string& path);
  ~FileByteSource() override;
  FileByteSource(const FileByteSource&) = delete;
  FileByteSource& operator=(const FileByteSource&) = delete;
  H5Result<std::uint64_t> length() const override;
  H5Result<Unit> read_exact(std::uint64_t address, std::span<std::uint8_t> buffer) const override;

 private:
  FileByteSource() = default;
  int fd_ = -1;
  std::uint64_t length_ = 0;
  std::string path_;
};

// `count` bytes at the stored address `address` of a file whose base address is `base`: the range
// must lie within the source's length minus the base ("unexpected EOF" otherwise, also on
// overflow of address plus count, which is an offset-overflow error).
H5Result<Bytes> read_source_range(const ByteSource& source, std::uint64_t base, std::uint64_t address, std::uint64_t count);

// Bytes of the file as the reader reached them: a view into the in-memory image (valid while the
// file handle lives) or a buffer fetched from a byte source (owned here).
class StorageBytes {
 public:
  StorageBytes() = default;
  explicit StorageBytes(std::span<const std::uint8_t> view) : view_(view) {}
  explicit StorageBytes(Bytes owned) : owned_(std::move(owned)), view_(owned_) {}
  // Moving a vector keeps its buffer, so the view stays right; copies would not.
  StorageBytes(StorageBytes&&) noexcept = default;
  StorageBytes& operator=(StorageBytes&&) noexcept = default;
  StorageBytes(const StorageBytes&) = delete;
  StorageBytes& operator=(const StorageBytes&) = delete;

  const std::uint8_t* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  std::uint8_t operator[](std::size_t i) const { return view_[i]; }
  auto begin() const { return view_.begin(); }
  auto end() const { return view_.end(); }
  std::span<const std::uint8_t> span() const { return view_; }
  std::span<const std::uint8_t> subspan(std::size_t at, std::size_t n = std::dynamic_extent) const { return view_.subspan(at, n); }
  operator std::span<const std::uint8_t>() const { return view_; }  // NOLINT: a view of the bytes

 private:
  Bytes owned_;
  std::span<const std::uint8_t> view_;
};

// An open dataset: its object header and its chunk cache. Keeps the file alive.
struct Hdf5Dataset {
  std::shared_ptr<const Hdf5File> file;
  ObjectHeader header;
  std::uint64_t header_address = 0;  // absolute
  std::unique_ptr<ChunkCache> cache;
};

class Hdf5File : public std::enable_shared_from_this<Hdf5File> {
 public:
  // Decodes the superblock of a complete in-memory image; the handle owns the image.
  static H5Result<std::shared_ptr<Hdf5File>> from_bytes(Bytes image);
  // Decodes the superblock through a byte source; every later read fetches only the ranges it
  // decodes (metadata structures, one chunk at a time), so files far larger than memory open.
  static H5Result<std::shared_ptr<Hdf5File>> from_source(std::shared_ptr<const ByteSource> source);

  // Opens the dataset at a slash-separated path from the root group (hard links only).
  H5FileResult<Hdf5Dataset> open_path(std::string_view path) const;
  // Raw bytes of a whole dataset in row-major order, in the file's element encoding.
  H5FileResult<Bytes> read_dataset(const Hdf5Dataset& ds) const;
  // One text per element of a variable-length or fixed-length string dataset.
  H5FileResult<std::vector<std::string>> read_vl_strings(const Hdf5Dataset& ds) const;

  // Parses the object header at an absolute image position.
  H5Result<ObjectHeader> parse_object_header(std::uint64_t address) const;
  // Members (name, stored address) of the group whose header is given, in storage order.
  H5Result<std::vector<std::pair<std::string, std::uint64_t>>> list_group_members(const ObjectHeader& h) const;

  std::uint8_t superblock_version() const { return sb_version_; }
  unsigned offset_size() const { return offset_size_; }
  unsigned length_size() const { return length_size_; }
  std::uint64_t base_address() const { return base_; }
  std::uint64_t root_address() const { return root_; }  // absolute
  std::uint64_t end_of_file_address() const { return eof_; }
  std::optional<std::uint64_t> extension_address() const { return extension_; }
  std::uint32_t consistency_flags() const { return flags_; }
  std::uint16_t group_leaf_k() const { return leaf_k_; }
  std::uint16_t group_internal_k() const { return internal_k_; }
  std::uint16_t indexed_storage_k() const { return storage_k_; }
  const std::optional<FileSpaceInfo>& file_space() const { return file_space_; }
  const ChunkCacheSettings& cache_settings() const { return cache_settings_; }
  // The in-memory image; empty when the file is read through a byte source.
  std::span<const std::uint8_t> image() const { return image_; }
  const std::shared_ptr<const ByteSource>& source() const { return source_; }
  // Bytes in the file: the image's length or the source's.
  std::uint64_t storage_length() const { return source_ ? source_length_ : image_.size(); }

  // Hardening bound: a dataset read never allocates more than this many output bytes (a hostile
  // dataspace could otherwise ask for any amount). Default 16 GiB.
  std::uint64_t read_limit_bytes() const { return read_limit_; }
  void set_read_limit_bytes(std::uint64_t n) { read_limit_ = n; }

  // Internal storage access used by the reading code: `n` bytes at an absolute position.
  H5Result<StorageBytes> bytes_at(std::uint64_t abs, std::uint64_t n) const;
  // Up to `n` bytes at an absolute position (fewer at the end of the file).
  H5Result<StorageBytes> bytes_up_to(std::uint64_t abs, std::uint64_t n) const;
  // The checks of bytes_at without fetching anything.
  H5Result<Unit> check_range(std::uint64_t abs, std::uint64_t n) const;
  // Base address plus a stored address.
  H5Result<std::uint64_t> absolute(std::uint64_t stored) const;

 private:
  static H5Result<std::shared_ptr<Hdf5File>> open_storage(std::shared_ptr<Hdf5File> f);

  Bytes image_;
  std::shared_ptr<const ByteSource> source_;
  std::uint64_t source_length_ = 0;
  std::uint8_t sb_version_ = 0;
  unsigned offset_size_ = 8, length_size_ = 8;
  std::uint64_t base_ = 0, root_ = 0, eof_ = 0;
  std::optional<std::uint64_t> extension_;
  std::uint32_t flags_ = 0;
  std::uint16_t leaf_k_ = 0, internal_k_ = 0, storage_k_ = 0;
  std::optional<FileSpaceInfo> file_space_;
  ChunkCacheSettings cache_settings_;
  std::uint64_t read_limit_ = std::uint64_t{1} << 34;
};

// ---------------------------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------------------------

enum class Hdf5LibraryVersion : std::uint8_t { Earliest, V18, V110, V112, V114 };
const char* library_version_name(Hdf5LibraryVersion v);

struct Hdf5FileSpace {
  bool persist = false;
  std::uint8_t strategy = 0;
  std::uint64_t threshold = 1;
};

// An object reference: an explicit header address, or the slash-joined path from the root.
struct Hdf5ObjectRef {
  std::optional<std::uint64_t> address;
  std::string path;
  static Hdf5ObjectRef to_address(std::uint64_t a) { return {a, {}}; }
  static Hdf5ObjectRef to_path(std::string p) { return {std::nullopt, std::move(p)}; }
};

struct Hdf5ScaleOffset {
  enum class Mode : std::uint8_t { Integer, DScale };
  Mode mode = Mode::Integer;
  std::int32_t factor = 0;
};

struct Hdf5Attribute {
  enum class Kind : std::uint8_t {
    F64, F64Array, I32, I64, I64Array, U32, U64, Utf8String, Utf8StringArray, AsciiString,
    AsciiStringArray, VlStringArray
  };
  std::string name;
  Kind kind = Kind::F64;
  std::vector<double> f64s;          // F64 (one value), F64Array
  std::vector<std::int64_t> i64s;    // I32, I64 (one value), I64Array
  std::uint64_t u = 0;               // U32, U64
  std::vector<std::string> texts;    // strings (one value for the scalar kinds)

  static Hdf5Attribute f64(std::string n, double v);
  static Hdf5Attribute f64_array(std::string n, std::vector<double> v);
  static Hdf5Attribute i32(std::string n, std::int32_t v);
  static Hdf5Attribute i64(std::string n, std::int64_t v);
  static Hdf5Attribute i64_array(std::string n, std::vector<std::int64_t> v);
  static Hdf5Attribute u32(std::string n, std::uint32_t v);
  static Hdf5Attribute u64(std::string n, std::uint64_t v);
  static Hdf5Attribute utf8(std::string n, std::string v);
  static Hdf5Attribute utf8_array(std::string n, std::vector<std::string> v);
  static Hdf5Attribute ascii(std::string n, std::string v);
  static Hdf5Attribute ascii_array(std::string n, std::vector<std::string> v);
  static Hdf5Attribute vl_string_array(std::string n, std::vector<std::string> v);
};

struct Hdf5StagedStrings {
  Bytes descriptors;
  Bytes collection;  // empty when there are no strings
  std::vector<bool> present;
};

struct PlannedChunk {
  std::uint64_t stored_size = 0;
  std::uint32_t filter_mask = 0;
};

// Streams precomputed chunk bytes while the image is written; asked once per chunk, in order.
class ChunkProvider {
 public:
  virtual ~ChunkProvider() = default;
  virtual H5Result<Bytes> chunk_bytes(std::uint64_t chunk_number) = 0;
};

struct VerbatimChunkSource {
  std::vector<std::uint64_t> chunk_shape;
  std::vector<PlannedChunk> planned_chunks;
  std::optional<Bytes> filter_pipeline;
  std::unique_ptr<ChunkProvider> provider;
  std::uint64_t element_size = 0;
  std::uint64_t raw_chunk_size = 0;
};

struct Hdf5DatasetSpec {
  std::string name;
  std::vector<Hdf5Attribute> attributes;
  std::optional<std::vector<std::uint64_t>> shape;
  std::optional<std::vector<std::uint64_t>> max_shape;  // kUnlimited for unlimited extents
  std::optional<Bytes> data;
  std::optional<std::vector<std::uint64_t>> chunk_shape;
  std::optional<std::uint32_t> deflate;
  std::optional<Hdf5ScaleOffset> scale_offset;
  bool shuffle = false;
  bool fletcher32 = false;
  std::optional<VerbatimChunkSource> verbatim;
  std::optional<std::vector<Hdf5ObjectRef>> object_refs;
  std::optional<Hdf5StagedStrings> staged_strings;
  std::optional<Hdf5Datatype> datatype;

  Hdf5DatasetSpec& set_shape(std::vector<std::uint64_t> extents);
  Hdf5DatasetSpec& set_u8(std::span<const std::uint8_t> bytes);
  Hdf5DatasetSpec& set_f64(std::span<const double> values);
  Hdf5DatasetSpec& set_i32(std::span<const std::int32_t> values);
  Hdf5DatasetSpec& set_i64(std::span<const std::int64_t> values);
  Hdf5DatasetSpec& set_u64(std::span<const std::uint64_t> values);
  Hdf5DatasetSpec& set_typed_bytes(Hdf5Datatype type, Bytes data, std::uint64_t element_count);
  Hdf5DatasetSpec& set_vl_strings(const std::vector<std::string>& texts);
  // Object references replace the data at write time (one 8-byte address each).
  Hdf5DatasetSpec& set_object_refs(std::vector<Hdf5ObjectRef> refs);
  bool is_chunked() const;
};

// Compound element types: fields back to back in list order.
using Hdf5Fields = std::vector<std::pair<std::string, Hdf5Datatype>>;
void push_f64_field(Hdf5Fields& fields, char name);
Hdf5Datatype compound_from_fields(Hdf5Fields fields);

struct Hdf5Group {
  std::string name;
  std::vector<Hdf5DatasetSpec> datasets;
  std::vector<Hdf5Group> groups;
  std::vector<Hdf5Attribute> attributes;

  explicit Hdf5Group(std::string n = {}) : name(std::move(n)) {}
  // Appends a dataset; the reference stays valid until the next dataset is added.
  Hdf5DatasetSpec& add_dataset(std::string name);
  Hdf5Group& add_group(std::string name);
};

struct Hdf5Writer {
  std::optional<std::uint64_t> page_size;
  std::vector<Hdf5DatasetSpec> datasets;
  std::vector<Hdf5Attribute> attributes;
  std::vector<Hdf5Group> groups;
  std::optional<Hdf5FileSpace> file_space;
  std::uint64_t user_block_size = 0;
  std::optional<std::pair<Hdf5LibraryVersion, Hdf5LibraryVersion>> version_bounds;

  Hdf5DatasetSpec& add_dataset(std::string name);
  Hdf5Group& add_group(std::string name);
  // Lays the whole file out and appends its image to `out` (pass an empty vector).
  static H5FileResult<Unit> write(Hdf5Writer description, Bytes& out);
};

}  // namespace zephra::hdf5
