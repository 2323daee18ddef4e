// Datatype messages: decoding every class, encoding the ones the writer produces, element sizes.
#include "internal.hpp"
#include "zephra/support/checked.hpp"

namespace zephra::hdf5 {
namespace {

// Nesting of datatypes is bounded only by the message length in the format; we refuse beyond
// this depth so that recursion stays shallow on hostile input.
constexpr int kMaxDatatypeDepth = 32;

// Byte width of a compound member offset, as the HDF5 library sizes it: floor(log2 size)/8 + 1.
unsigned member_offset_width(std::uint32_t compound_size) {
  if (compound_size == 0) return 1;
  unsigned lg = 31 - static_cast<unsigned>(__builtin_clz(compound_size));
  return lg / 8 + 1;
}

// Zero-terminated name at `pos`; returns (name, bytes consumed including the zero).
H5Result<std::pair<std::string, std::size_t>> read_name(std::span<const std::uint8_t> b, std::size_t pos) {
  if (pos >= b.size()) return make_err(Hdf5Error::eof(pos + 1, b.size()));
  for (std::size_t i = pos; i < b.size(); ++i)
    if (b[i] == 0) return std::make_pair(utf8_lossy(b.subspan(pos, i - pos)), i - pos + 1);
  return make_err(Hdf5Error::eof(b.size() + 1, b.size()));
}

H5Result<std::pair<Hdf5Datatype, std::size_t>> decode(std::span<const std::uint8_t> b, int depth) {
  using K = Hdf5ErrorKind;
  if (depth > kMaxDatatypeDepth) return make_err(Hdf5Error::of(K::NestingTooDeep));
  if (b.size() < 8) return make_err(Hdf5Error::eof(8, b.size()));
  const unsigned cls = b[0] & 0x0F, version = b[0] >> 4;
  const std::uint32_t bits = static_cast<std::uint32_t>(load_le(b.data() + 1, 3));
  Hdf5Datatype t;
  t.size = static_cast<std::uint32_t>(load_le(b.data() + 4, 4));
  auto needs = [&](std::size_t n) -> Result<Unit, Hdf5Error> {
    if (b.size() < n) return make_err(Hdf5Error::eof(n, b.size()));
    return unit;
  };
  switch (cls) {
    case 0:
    case 4: {
      ZTRY(needs(12));
      t.cls = cls == 0 ? DatatypeClass::FixedPoint : DatatypeClass::BitField;
      t.byte_order = bits & 1;
      t.is_signed = cls == 0 && (bits & 0x08);
      t.bit_offset = static_cast<std::uint16_t>(load_le(b.data() + 8, 2));
      t.precision = static_cast<std::uint16_t>(load_le(b.data() + 10, 2));
      return std::make_pair(std::move(t), std::size_t{12});
    }
    case 1: {
      ZTRY(needs(20));
      t.cls = DatatypeClass::FloatingPoint;
      t.byte_order = (bits & 0x40) ? 2 : (bits & 1);
      t.bit_offset = static_cast<std::uint16_t>(load_le(b.data() + 8, 2));
      t.precision = static_cast<std::uint16_t>(load_le(b.data() + 10, 2));
      t.exponent_location = b[12];
      t.exponent_size = b[13];
      t.mantissa_location = b[14];
      t.mantissa_size = b[15];
      t.exponent_bias = static_cast<std::uint32_t>(load_le(b.data() + 16, 4));
      return std::make_pair(std::move(t), std::size_t{20});
    }
    case 2: {
      ZTRY(needs(10));
      t.cls = DatatypeClass::Time;
      t.byte_order = bits & 1;
      t.precision = static_cast<std::uint16_t>(load_le(b.data() + 8, 2));
      return std::make_pair(std::move(t), std::size_t{10});
    }
    case 3: {
      t.cls = DatatypeClass::String;
      t.padding = bits & 0x0F;
      t.charset = (bits >> 4) & 0x0F;
      if (t.padding > 2) return make_err(Hdf5Error::of(K::InvalidStringPadding, t.padding));
      if (t.charset > 1) return make_err(Hdf5Error::of(K::InvalidCharacterSet, t.charset));
      return std::make_pair(std::move(t), std::size_t{8});
    }
    case 5: {
      t.cls = DatatypeClass::Opaque;
      const std::size_t tag_len = bits & 0xFF;
      ZTRY(needs(8 + tag_len));
      t.tag.assign(b.begin() + 8, b.begin() + 8 + static_cast<std::ptrdiff_t>(tag_len));
      return std::make_pair(std::move(t), std::size_t{8 + round_up(tag_len, 8)});
    }
    case 7: {
      t.cls = DatatypeClass::Reference;
      t.reference_type = bits & 0x0F;
      if (t.reference_type > 1) return make_err(Hdf5Error::of(K::InvalidReferenceType, t.reference_type));
      return std::make_pair(std::move(t), std::size_t{8});
    }
    case 6:
    case 11: {
      t.cls = DatatypeClass::Compound;
      const unsigned v = cls == 11 ? 3 : version;
      if (v < 1 || v > 4) return make_err(Hdf5Error::of(K::InvalidDatatypeVersion, 6, version));
      const std::size_t count = bits & 0xFFFF;
      std::size_t pos = 8;
      for (std::size_t m = 0; m < count; ++m) {
        const std::size_t start = pos;
        auto [name, used] = ZTRY(read_name(b, pos));
        std::uint64_t offset;
        if (v <= 2) {
          pos = start + round_up(used, 8);
          if (b.size() < pos + 4) return make_err(Hdf5Error::eof(pos + 4, b.size()));
          offset = load_le(b.data() + pos, 4);
          pos += v == 1 ? 32 : 4;
        } else {
          pos += used;
          const unsigned w = member_offset_width(t.size);
          if (b.size() < pos + w) return make_err(Hdf5Error::eof(pos + w, b.size()));
          offset = load_le(b.data() + pos, w);
          pos += w;
        }
        if (pos > b.size()) return make_err(Hdf5Error::eof(pos, b.size()));
        auto [member, mlen] = ZTRY(decode(b.subspan(pos), depth + 1));
        pos += mlen;
        t.members.push_back({std::move(name), offset});
        t.children.push_back(std::move(member));
      }
      return std::make_pair(std::move(t), pos);
    }
    case 8: {
      t.cls = DatatypeClass::Enumeration;
      auto [base, blen] = ZTRY(decode(b.subspan(8), depth + 1));
      std::size_t pos = 8 + blen;
      const std::size_t count = bits & 0xFFFF;
      for (std::size_t m = 0; m < count; ++m) {
        auto [name, used] = ZTRY(read_name(b, pos));
        pos += version < 3 ? round_up(used, 8) : used;
        t.members.push_back({std::move(name), 0});
      }
      const std::size_t vs = element_size(base);
      for (std::size_t m = 0; m < count; ++m) {
        if (b.size() < pos + vs) return make_err(Hdf5Error::eof(pos + vs, b.size()));
        t.enum_values.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(pos),
                                   b.begin() + static_cast<std::ptrdiff_t>(pos + vs));
        pos += vs;
      }
      t.children.push_back(std::move(base));
      return std::make_pair(std::move(t), pos);
    }
    case 9: {
      t.cls = DatatypeClass::VariableLength;
      t.vl_string = (bits & 0x0F) == 1;
      if (t.vl_string) {
        t.padding = (bits >> 4) & 0x0F;
        t.charset = (bits >> 8) & 0x0F;
        if (t.padding > 2) return make_err(Hdf5Error::of(K::InvalidStringPadding, t.padding));
        if (t.charset > 1) return make_err(Hdf5Error::of(K::InvalidCharacterSet, t.charset));
      } else {
        t.padding = 255;
        t.charset = 2;
      }
      auto [base, blen] = ZTRY(decode(b.subspan(8), depth + 1));
      t.children.push_back(std::move(base));
      return std::make_pair(std::move(t), 8 + blen);
    }
    case 10: {
      t.cls = DatatypeClass::Array;
      std::size_t pos;
      if (version == 2) {
        ZTRY(needs(12));
        const std::size_t rank = b[8];
        ZTRY(needs(12 + 8 * rank));
        for (std::size_t i = 0; i < rank; ++i)
          t.dims.push_back(static_cast<std::uint32_t>(load_le(b.data() + 12 + 4 * i, 4)));
        pos = 12 + 8 * rank;
      } else if (version == 3) {
        ZTRY(needs(9));
        const std::size_t rank = b[8];
        ZTRY(needs(9 + 4 * rank));
        for (std::size_t i = 0; i < rank; ++i)
          t.dims.push_back(static_cast<std::uint32_t>(load_le(b.data() + 9 + 4 * i, 4)));
        pos = 9 + 4 * rank;
      } else {
        return make_err(Hdf5Error::of(K::InvalidDatatypeVersion, 10, version));
      }
      auto [base, blen] = ZTRY(decode(b.subspan(pos), depth + 1));
      t.children.push_back(std::move(base));
      return std::make_pair(std::move(t), pos + blen);
    }
    default:
      return make_err(Hdf5Error::of(K::InvalidDatatypeClass, cls));
  }
}

void encode_into(Bytes& out, const Hdf5Datatype& t) {
  auto head = [&](unsigned version, unsigned cls, std::uint32_t bits, std::uint32_t size) {
    out.push_back(static_cast<std::uint8_t>(version * 16 + cls));
    put_le(out, bits, 3);
    put_le(out, size, 4);
  };
  switch (t.cls) {
    case DatatypeClass::FixedPoint:
    case DatatypeClass::BitField:
      head(1, static_cast<unsigned>(t.cls), (t.byte_order & 1) | (t.is_signed && t.cls == DatatypeClass::FixedPoint ? 0x08 : 0),
           t.size);
      put_le(out, t.bit_offset, 2);
      put_le(out, t.precision, 2);
      break;
    case DatatypeClass::FloatingPoint: {
      std::uint32_t b1 = 0x20;
      if (t.byte_order == 1) b1 |= 0x01;
      if (t.byte_order == 2) b1 |= 0x41;
      const std::uint32_t sign = t.size == 0 ? 0 : (8 * t.size - 1) & 0xFF;
      head(1, 1, b1 | (sign << 8), t.size);
      put_le(out, t.bit_offset, 2);
      put_le(out, t.precision, 2);
      out.push_back(t.exponent_location);
      out.push_back(t.exponent_size);
      out.push_back(t.mantissa_location);
      out.push_back(t.mantissa_size);
      put_le(out, t.exponent_bias, 4);
      break;
    }
    case DatatypeClass::Time:
      head(1, 2, t.byte_order & 1, t.size);
      put_le(out, t.precision, 2);
      break;
    case DatatypeClass::String:
      head(1, 3, (t.padding & 0x0F) | ((t.charset & 0x0F) << 4), t.size);
      break;
    case DatatypeClass::Opaque: {
      const std::uint64_t padded = round_up(t.tag.size(), 8);
      head(1, 5, static_cast<std::uint32_t>(padded & 0xFF), t.size);
      put_bytes(out, t.tag);
      put_zeros(out, padded - t.tag.size());
      break;
    }
    case DatatypeClass::Compound: {
      head(3, 6, static_cast<std::uint32_t>(t.members.size() & 0xFFFF), t.size);
      const unsigned w = member_offset_width(t.size);
      for (std::size_t i = 0; i < t.members.size(); ++i) {
        put_text(out, t.members[i].name);
        out.push_back(0);
        put_le(out, t.members[i].offset, w);
        if (i < t.children.size()) encode_into(out, t.children[i]);
      }
      break;
    }
    case DatatypeClass::Reference:
      head(1, 7, t.reference_type & 0x0F, t.size);
      break;
    case DatatypeClass::Enumeration:
      head(3, 8, static_cast<std::uint32_t>(t.members.size() & 0xFFFF), t.size);
      if (!t.children.empty()) encode_into(out, t.children[0]);
      for (const auto& m : t.members) {
        put_text(out, m.name);
        out.push_back(0);
      }
      for (const auto& v : t.enum_values) put_bytes(out, v);
      break;
    case DatatypeClass::VariableLength: {
      std::uint32_t bits = 0;
      if (t.vl_string) {
        const std::uint32_t pad = t.padding == 255 ? 0 : t.padding, cs = t.charset == 2 ? 0 : t.charset;
        bits = 1 | ((pad & 0x0F) << 4) | ((cs & 0x0F) << 8);
      }
      head(1, 9, bits, 16);
      if (!t.children.empty()) encode_into(out, t.children[0]);
      break;
    }
    case DatatypeClass::Array:
      head(3, 10, 0, element_size(t));
      out.push_back(static_cast<std::uint8_t>(t.dims.size()));
      for (auto d : t.dims) put_le(out, d, 4);
      if (!t.children.empty()) encode_into(out, t.children[0]);
      break;
  }
}

}  // namespace

H5Result<std::pair<Hdf5Datatype, std::size_t>> decode_datatype(std::span<const std::uint8_t> bytes) {
  return decode(bytes, 0);
}

Bytes encode_datatype(const Hdf5Datatype& t) {
  Bytes out;
  encode_into(out, t);
  return out;
}

std::uint32_t element_size(const Hdf5Datatype& t) {
  switch (t.cls) {
    case DatatypeClass::VariableLength: return 16;
    case DatatypeClass::Array: {
      std::uint32_t n = t.children.empty() ? 0 : element_size(t.children[0]);
      for (auto d : t.dims) n = saturating_mul<std::uint32_t>(n, d);
      return n;
    }
    default: return t.size;
  }
}

ElementDescriptor ElementDescriptor::of(const Hdf5Datatype& t, std::vector<std::uint64_t> chunk_dims) {
  ElementDescriptor d;
  d.chunk_dims = std::move(chunk_dims);
  d.size = element_size(t);
  if (t.cls == DatatypeClass::FixedPoint && (t.size == 1 || t.size == 2 || t.size == 4 || t.size == 8)) {
    d.supported = true;
    d.cls = 0;
    d.is_signed = t.is_signed;
    d.byte_order = t.byte_order;
  } else if (t.cls == DatatypeClass::FloatingPoint && (t.size == 4 || t.size == 8) && t.byte_order < 2) {
    d.supported = true;
    d.cls = 1;
    d.byte_order = t.byte_order;
  }
  return d;
}

Hdf5Datatype Hdf5Datatype::fixed(std::uint32_t size, bool is_signed, std::uint8_t byte_order) {
  Hdf5Datatype t;
  t.cls = DatatypeClass::FixedPoint;
  t.size = size;
  t.precision = static_cast<std::uint16_t>(8 * size);
  t.is_signed = is_signed;
  t.byte_order = byte_order;
  return t;
}

namespace {
Hdf5Datatype ieee(std::uint32_t size, std::uint8_t order, std::uint8_t exp_loc, std::uint8_t exp_size, std::uint32_t bias) {
  Hdf5Datatype t;
  t.cls = DatatypeClass::FloatingPoint;
  t.size = size;
  t.precision = static_cast<std::uint16_t>(8 * size);
  t.byte_order = order;
  t.exponent_location = exp_loc;
  t.exponent_size = exp_size;
  t.mantissa_location = 0;
  t.mantissa_size = exp_loc;
  t.exponent_bias = bias;
  return t;
}
}  // namespace

Hdf5Datatype Hdf5Datatype::ieee_f64(std::uint8_t byte_order) { return ieee(8, byte_order, 52, 11, 1023); }
Hdf5Datatype Hdf5Datatype::ieee_f32(std::uint8_t byte_order) { return ieee(4, byte_order, 23, 8, 127); }

Hdf5Datatype Hdf5Datatype::fixed_string(std::uint32_t size, std::uint8_t padding, std::uint8_t charset) {
  Hdf5Datatype t;
  t.cls = DatatypeClass::String;
  t.size = size;
  t.padding = padding;
  t.charset = charset;
  return t;
}

Hdf5Datatype Hdf5Datatype::vl_utf8_string() {
  Hdf5Datatype t;
  t.cls = DatatypeClass::VariableLength;
  t.size = 16;
  t.vl_string = true;
  t.padding = 0;
  t.charset = 1;
  t.children.push_back(fixed(1, false));
  return t;
}

Hdf5Datatype Hdf5Datatype::vl_ascii_sequence() {
  Hdf5Datatype t;
  t.cls = DatatypeClass::VariableLength;
  t.size = 16;
  t.vl_string = false;
  t.padding = 255;
  t.charset = 2;
  t.children.push_back(fixed_string(1, 0, 0));
  return t;
}

void push_f64_field(Hdf5Fields& fields, char name) { fields.emplace_back(std::string(1, name), Hdf5Datatype::ieee_f64()); }

Hdf5Datatype compound_from_fields(Hdf5Fields fields) {
  Hdf5Datatype t;
  t.cls = DatatypeClass::Compound;
  std::uint64_t offset = 0;
  for (auto& [name, type] : fields) {
    t.members.push_back({name, offset});
    offset += element_size(type);
    t.children.push_back(std::move(type));
  }
  t.size = static_cast<std::uint32_t>(offset);
  return t;
}

}  // namespace zephra::hdf5
