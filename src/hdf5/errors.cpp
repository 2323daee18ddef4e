// Texts of the HDF5 container's errors. Every other file raises errors by kind; the words the
// user finally reads are all here.
#include <cstdio>

#include "zephra/hdf5/hdf5.hpp"
#include "zephra/support/format.hpp"

namespace zephra::hdf5 {
namespace {

struct KindName {
  HeaderMessageKind::Tag tag;
  std::uint16_t number;
  const char* name;
};
constexpr KindName kKindNames[] = {
    {HeaderMessageKind::Nil, 0x0000, "Nil"},
    {HeaderMessageKind::Dataspace, 0x0001, "Dataspace"},
    {HeaderMessageKind::LinkInfo, 0x0002, "LinkInfo"},
    {HeaderMessageKind::Datatype, 0x0003, "Datatype"},
    {HeaderMessageKind::FillValueOld, 0x0004, "FillValueOld"},
    {HeaderMessageKind::FillValue, 0x0005, "FillValue"},
    {HeaderMessageKind::Link, 0x0006, "Link"},
    {HeaderMessageKind::DataLayout, 0x0008, "DataLayout"},
    {HeaderMessageKind::GroupInfo, 0x000A, "GroupInfo"},
    {HeaderMessageKind::FilterPipeline, 0x000B, "FilterPipeline"},
    {HeaderMessageKind::Attribute, 0x000C, "Attribute"},
    {HeaderMessageKind::ObjectHeaderContinuation, 0x0010, "ObjectHeaderContinuation"},
    {HeaderMessageKind::SymbolTable, 0x0011, "SymbolTable"},
    {HeaderMessageKind::ObjectModificationTime, 0x0012, "ObjectModificationTime"},
    {HeaderMessageKind::BTreeKValues, 0x0013, "BTreeKValues"},
    {HeaderMessageKind::SharedMessageTable, 0x000F, "SharedMessageTable"},
    {HeaderMessageKind::AttributeInfo, 0x0015, "AttributeInfo"},
    {HeaderMessageKind::ObjectReferenceCount, 0x0016, "ObjectReferenceCount"},
    {HeaderMessageKind::FileSpaceInfo, 0x0017, "FileSpaceInfo"},
};

std::string hex_padded(std::uint64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llx", width - 2, static_cast<unsigned long long>(v));
  return buf;
}
std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

HeaderMessageKind HeaderMessageKind::from_type(std::uint16_t type) {
  for (const auto& k : kKindNames)
    if (k.number == type) return HeaderMessageKind(k.tag);
  return HeaderMessageKind(Unknown, type);
}

std::uint16_t HeaderMessageKind::type_number() const {
  if (tag == Unknown) return number;
  for (const auto& k : kKindNames)
    if (k.tag == tag) return k.number;
  return 0;
}

std::string HeaderMessageKind::display() const {
  if (tag == Unknown) return fmt("Unknown({})", number);
  for (const auto& k : kKindNames)
    if (k.tag == tag) return k.name;
  return "Unknown";
}

std::string Hdf5Error::display() const {
  using K = Hdf5ErrorKind;
  switch (kind) {
    case K::SignatureNotFound: return "HDF5 signature not found at any valid offset";
    case K::UnsupportedSuperblockVersion: return fmt("unsupported superblock version: {}", a);
    case K::UnexpectedEof: return fmt("unexpected EOF: need {} bytes, have {}", a, b);
    case K::InvalidOffsetSize: return fmt("invalid offset size: {} (must be 2, 4, or 8)", a);
    case K::InvalidLengthSize: return fmt("invalid length size: {} (must be 2, 4, or 8)", a);
    case K::InvalidObjectHeaderSignature: return "invalid object header signature";
    case K::InvalidObjectHeaderVersion: return fmt("invalid object header version: {}", a);
    case K::UnsupportedRequiredMessage:
      return fmt("unsupported message type {} marked as must-understand", hex_padded(a, 6));
    case K::InvalidDatatypeClass: return fmt("invalid datatype class: {}", a);
    case K::InvalidDatatypeVersion: return fmt("invalid datatype version {} for class {}", b, a);
    case K::InvalidStringPadding: return fmt("invalid string padding type: {}", a);
    case K::InvalidCharacterSet: return fmt("invalid character set: {}", a);
    case K::InvalidByteOrder: return fmt("invalid byte order: {}", a);
    case K::InvalidReferenceType: return fmt("invalid reference type: {}", a);
    case K::InvalidFileSpaceStrategy: return fmt("invalid file-space strategy code: {}", a);
    case K::UnsupportedFileSpaceInfoVersion: return fmt("unsupported File Space Info message version: {}", a);
    case K::MalformedFreeSpaceManager: return "malformed free-space manager block (FSHD/FSSE)";
    case K::CompoundSizeZero: return "compound datatype size must be greater than zero";
    case K::CompoundWithoutFields: return "compound datatype must contain at least one field";
    case K::DuplicateCompoundField: return fmt("duplicate compound field name: {}", text);
    case K::CompoundFieldOutOfBounds:
      return fmt("compound field {} at offset {} with size {} exceeds compound size {}", quote(text), a, b, c);
    case K::CompoundFieldsOverlap: return fmt("compound fields {} and {} overlap", quote(text), quote(text2));
    case K::CompoundFieldMissing: return fmt("compound field {} is missing", quote(text));
    case K::CompoundFieldIncompatible: return fmt("compound field {} has an incompatible datatype", quote(text));
    case K::InvalidDataspaceVersion: return fmt("invalid dataspace version: {}", a);
    case K::InvalidDataspaceType: return fmt("invalid dataspace type: {}", a);
    case K::InvalidLayoutVersion: return fmt("invalid data layout version: {}", a);
    case K::InvalidLayoutClass: return fmt("invalid data layout class: {}", a);
    case K::ContiguousDataNotAllocated: return "no data allocated for contiguous layout";
    case K::TypeMismatch: return fmt("type mismatch: expected {}, got {}", text, text2);
    case K::DataSizeMismatch: return fmt("data size mismatch: expected {} bytes, got {} bytes", a, b);
    case K::InvalidLocalHeapSignature: return "invalid local heap signature";
    case K::InvalidLocalHeapVersion: return fmt("invalid local heap version: {}", a);
    case K::InvalidBTreeV1Signature: return "invalid B-tree v1 signature";
    case K::InvalidBTreeNodeType: return fmt("invalid B-tree node type: {}", a);
    case K::InvalidSymbolTableNodeSignature: return "invalid symbol table node signature";
    case K::InvalidSymbolTableNodeVersion: return fmt("invalid symbol table node version: {}", a);
    case K::PathNotFound: return fmt("path not found: {}", text);
    case K::InvalidLinkMessageVersion: return fmt("invalid link message version: {}", a);
    case K::InvalidLinkType: return fmt("invalid link type: {}", a);
    case K::InvalidLinkInfoVersion: return fmt("invalid link info message version: {}", a);
    case K::InvalidBTreeV2Signature: return "invalid B-tree v2 signature";
    case K::InvalidBTreeV2Version: return fmt("invalid B-tree v2 version: {}", a);
    case K::InvalidFractalHeapSignature: return "invalid fractal heap signature";
    case K::InvalidFractalHeapVersion: return fmt("invalid fractal heap version: {}", a);
    case K::InvalidHeapIdType: return fmt("invalid heap ID type: {}", a);
    case K::HugeObjectNotFound: return fmt("fractal-heap huge object {} not found in B-tree", a);
    case K::FilteredFractalHeapUnsupported: return "filtered fractal-heap objects are not supported";
    case K::VirtualLayoutUnsupported: return "virtual (VDS) data layout is not supported";
    case K::InvalidAttributeVersion: return fmt("invalid attribute message version: {}", a);
    case K::InvalidAttributeInfoVersion: return fmt("invalid attribute info message version: {}", a);
    case K::InvalidSharedMessageVersion: return fmt("invalid shared message version: {}", a);
    case K::InvalidGlobalHeapSignature: return "invalid global heap collection signature";
    case K::InvalidGlobalHeapVersion: return fmt("invalid global heap version: {}", a);
    case K::GlobalHeapObjectNotFound:
      return fmt("global heap object not found: collection {}, index {}", hex(a), b);
    case K::VariableLengthData: return fmt("variable-length data error: {}", text);
    case K::VlElementLimitExceeded:
      return fmt("variable-length element limit exceeded: limit is {}, data contains {}", a, b);
    case K::VlPayloadLimitExceeded:
      return fmt("variable-length payload limit exceeded: limit is {} bytes, data requires {} bytes", a, b);
    case K::SerializationFailed: return fmt("serialization error: {}", text);
    case K::MissingData: return "dataset is missing data";
    case K::MissingShape: return "dataset is missing shape";
    case K::UnwritableVlStringLayout:
      return "chunked, filtered, or resizable variable-length string datasets cannot be written";
    case K::ShapeDataMismatch: {
      const std::uint64_t e = c == 0 ? 1 : c;
      return fmt("shape/data mismatch: shape requires {} elements ({} bytes), but {} elements ({} bytes) were supplied",
                 a / e, a, b / e, b);
    }
    case K::InvalidChunkGeometry: return fmt("invalid chunk geometry: {}", text);
    case K::InvalidFilterPipelineVersion: return fmt("invalid filter pipeline version: {}", a);
    case K::UnsupportedFilter: return fmt("unsupported filter: {}", a);
    case K::FilterFailed: return fmt("filter error: {}", text);
    case K::DecompressionFailed: return fmt("decompression error: {}", text);
    case K::CompressionFailed: return fmt("compression error: {}", text);
    case K::Fletcher32Mismatch:
      return fmt("fletcher32 mismatch: expected {}, computed {}", hex_padded(a, 10), hex_padded(b, 10));
    case K::ChunkedRead: return fmt("chunked read error: {}", text);
    case K::ChunkAssembly: return fmt("chunk assembly error: {}", text);
    case K::ChecksumMismatch:
      return fmt("checksum mismatch: expected {}, computed {}", hex_padded(a, 10), hex_padded(b, 10));
    case K::NestingTooDeep: return "maximum nesting/continuation depth exceeded";
    case K::DuplicateDatasetName: return fmt("duplicate dataset name during parallel merge: {}", text);
    case K::UnsupportedZfpConfiguration: return fmt("unsupported ZFP configuration: {}", text);
    case K::ValueTooLargeForPlatform:
      return fmt("file value {} does not fit in {} on this platform (a 64-bit HDF5 offset/length exceeds this "
                 "target's address width)",
                 a, text);
    case K::OffsetOverflow: return fmt("offset arithmetic overflow: {} + {} exceeds u64", a, b);
    case K::ByteSourceFailed: return fmt("byte source error: {}", text);
    case K::UnsatisfiableVersionBounds:
      return fmt("requested library-version bounds [{}, {}] cannot be satisfied: this writer produces only the {} format",
                 text, text2, text3);
    case K::InvalidObjectReference:
      return fmt("invalid HDF5 object reference: address {} is null/undefined or does not point at a group or dataset",
                 hex(a));
  }
  return "unknown HDF5 error";
}

std::string Hdf5FileError::display() const {
  switch (kind) {
    case Kind::Io: return fmt("I/O error: {}", text);
    case Kind::Format: return fmt("HDF5 format error: {}", format.display());
    case Kind::NotADataset: return fmt("not a dataset: {}", text);
    case Kind::MissingMessage: return fmt("missing required message: {}", message.display());
    case Kind::Alignment: return fmt("alignment error: {}", text);
    case Kind::Shape: return fmt("array shape error: {}", text);
    case Kind::SwmrRefresh: return "refresh requires a file opened with Hdf5File::open_swmr_read (live handle)";
    case Kind::UnsupportedSwmrAppend: return fmt("unsupported SWMR append target: {}", text);
    case Kind::UnsupportedInPlaceEdit: return fmt("unsupported in-place edit target: {}", text);
    case Kind::CannotRepack: return fmt("cannot repack faithfully: {}", text);
    case Kind::Locked: return fmt("file is locked: {}", text);
  }
  return "unknown HDF5 file error";
}

const char* datatype_class_name(DatatypeClass c) {
  static const char* const names[] = {"FixedPoint", "FloatingPoint", "Time",        "String",
                                      "BitField",   "Opaque",        "Compound",    "Reference",
                                      "Enumeration", "VariableLength", "Array"};
  const auto i = static_cast<unsigned>(c);
  return i < 11 ? names[i] : "Unknown";
}

const char* library_version_name(Hdf5LibraryVersion v) {
  switch (v) {
    case Hdf5LibraryVersion::Earliest: return "earliest";
    case Hdf5LibraryVersion::V18: return "v1.8";
    case Hdf5LibraryVersion::V110: return "v1.10";
    case Hdf5LibraryVersion::V112: return "v1.12";
    case Hdf5LibraryVersion::V114: return "v1.14";
  }
  return "unknown";
}

}  // namespace zephra::hdf5
