// Dataspace, Data Layout and Filter Pipeline message bodies.
#include "internal.hpp"

namespace zephra::hdf5 {

H5Result<DataspaceMessage> decode_dataspace_message(std::span<const std::uint8_t> body, unsigned l) {
  using K = Hdf5ErrorKind;
  if (body.size() < 4) return make_err(Hdf5Error::eof(4, body.size()));
  DataspaceMessage d;
  const std::uint8_t version = body[0];
  d.rank = body[1];
  const std::uint8_t flags = body[2];
  std::uint64_t pos;
  if (version == 1) {
    if (body.size() < 8) return make_err(Hdf5Error::eof(8, body.size()));
    d.kind = d.rank > 0 ? DataspaceMessage::Kind::Simple : DataspaceMessage::Kind::Scalar;
    pos = 8;
  } else if (version == 2) {
    if (body[3] > 2) return make_err(Hdf5Error::of(K::InvalidDataspaceType, body[3]));
    d.kind = static_cast<DataspaceMessage::Kind>(body[3]);
    pos = 4;
  } else {
    return make_err(Hdf5Error::of(K::InvalidDataspaceVersion, version));
  }
  auto field = [&]() -> H5Result<std::uint64_t> {
    if (pos + l > body.size()) return make_err(Hdf5Error::eof(pos + l, body.size()));
    if (l != 2 && l != 4 && l != 8) return make_err(Hdf5Error::of(K::InvalidLengthSize, l));
    const std::uint64_t v = load_le(body.data() + pos, l);
    pos += l;
    return v;
  };
  for (unsigned i = 0; i < d.rank; ++i) d.dims.push_back(ZTRY(field()));
  if (flags & 1) {
    std::vector<std::uint64_t> m;
    for (unsigned i = 0; i < d.rank; ++i) {
      std::uint64_t v = ZTRY(field());
      // A maximum field of all ones means unlimited, whatever the length size.
      if (l < 8 && v == (std::uint64_t{1} << (8 * l)) - 1) v = kUnlimited;
      m.push_back(v);
    }
    d.max_dims = std::move(m);
  }
  return d;
}

H5Result<DataLayout> decode_layout_message(std::span<const std::uint8_t> body, unsigned o, unsigned l) {
  using K = Hdf5ErrorKind;
  auto need = [&](std::uint64_t n) -> Result<Unit, Hdf5Error> {
    if (body.size() < n) return make_err(Hdf5Error::eof(n, body.size()));
    return unit;
  };
  ZTRY(need(2));
  DataLayout d;
  const std::uint8_t version = body[0], cls = body[1];
  if (version != 3 && version != 4) return make_err(Hdf5Error::of(K::InvalidLayoutVersion, version));
  d.version = version;
  switch (cls) {
    case 0: {
      ZTRY(need(4));
      const std::size_t s = load_le(body.data() + 2, 2);
      ZTRY(need(4 + s));
      d.kind = DataLayout::Kind::Compact;
      d.compact_data.assign(body.begin() + 4, body.begin() + 4 + static_cast<std::ptrdiff_t>(s));
      return d;
    }
    case 1: {
      ZTRY(need(2 + o + l));
      d.kind = DataLayout::Kind::Contiguous;
      if (!all_ones(body.data() + 2, o)) d.address = load_le(body.data() + 2, o);
      d.size = load_le(body.data() + 2 + o, l);
      return d;
    }
    case 2: {
      d.kind = DataLayout::Kind::Chunked;
      if (version == 3) {
        ZTRY(need(3));
        const std::size_t n = body[2];
        ZTRY(need(3 + o));
        if (!all_ones(body.data() + 3, o)) d.index_address = load_le(body.data() + 3, o);
        ZTRY(need(3 + o + 4 * n));
        for (std::size_t i = 0; i < n; ++i)
          d.chunk_dims.push_back(static_cast<std::uint32_t>(load_le(body.data() + 3 + o + 4 * i, 4)));
        return d;
      }
      ZTRY(need(5));
      const std::uint8_t flags = body[2];
      const std::size_t n = body[3], w = body[4];
      ZTRY(need(5 + n * w));
      // The library sizes the dimension fields by the largest value, so every width from 1 to 8
      // bytes occurs (3 bytes for a chunk extent of 65,536, for example).
      if (n > 0 && (w < 1 || w > 8)) return make_err(Hdf5Error::eof(w + 5, body.size()));
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t v = load_le(body.data() + 5 + i * w, static_cast<unsigned>(w));
        if (v > 0xFFFFFFFFu) return make_err(Hdf5Error::too_large_u32(v));
        d.chunk_dims.push_back(static_cast<std::uint32_t>(v));
      }
      const std::size_t p = 5 + n * w;
      ZTRY(need(p + 1));
      d.index_type = body[p];
      std::size_t at;
      if (body[p] == 1 && (flags & 0x02)) {
        ZTRY(need(p + 1 + l + 4 + o));
        d.filtered_size = load_le(body.data() + p + 1, l);
        d.filter_mask = static_cast<std::uint32_t>(load_le(body.data() + p + 1 + l, 4));
        at = p + 1 + l + 4;
      } else if (body[p] == 3) {
        at = p + 2;
      } else if (body[p] == 4) {
        at = p + 6;
      } else if (body[p] == 5) {
        at = p + 7;
      } else {
        at = p + 1;
      }
      ZTRY(need(at + o));
      if (!all_ones(body.data() + at, o)) d.index_address = load_le(body.data() + at, o);
      return d;
    }
    case 3:
      if (version == 4) {
        d.kind = DataLayout::Kind::Virtual;
        return d;
      }
      [[fallthrough]];
    default:
      return make_err(Hdf5Error::of(K::InvalidLayoutClass, cls));
  }
}

H5Result<std::vector<FilterDescription>> decode_filter_pipeline_message(std::span<const std::uint8_t> body) {
  using K = Hdf5ErrorKind;
  auto need = [&](std::uint64_t n) -> Result<Unit, Hdf5Error> {
    if (body.size() < n) return make_err(Hdf5Error::eof(n, body.size()));
    return unit;
  };
  ZTRY(need(2));
  const std::uint8_t version = body[0], count = body[1];
  std::vector<FilterDescription> out;
  auto name_of = [](std::span<const std::uint8_t> raw) {
    std::size_t n = 0;
    while (n < raw.size() && raw[n] != 0) ++n;
    auto s = raw.subspan(0, n);
    return valid_utf8(s) ? std::string(s.begin(), s.end()) : std::string();
  };
  if (version == 1) {
    ZTRY(need(8));
    std::uint64_t pos = 8;
    for (unsigned i = 0; i < count; ++i) {
      ZTRY(need(pos + 8));
      FilterDescription f;
      f.id = static_cast<std::uint16_t>(load_le(body.data() + pos, 2));
      const std::uint64_t name_len = load_le(body.data() + pos + 2, 2);
      f.flags = static_cast<std::uint16_t>(load_le(body.data() + pos + 4, 2));
      const std::uint64_t ncd = load_le(body.data() + pos + 6, 2);
      pos += 8;
      if (name_len > 0) {
        ZTRY(need(pos + name_len));
        f.name = name_of(body.subspan(pos, name_len));
        pos += round_up(name_len, 8);
      }
      ZTRY(need(pos + 4 * ncd));
      for (std::uint64_t j = 0; j < ncd; ++j) f.client_data.push_back(static_cast<std::uint32_t>(load_le(body.data() + pos + 4 * j, 4)));
      pos += 4 * ncd;
      if (ncd % 2 == 1) pos += 4;
      out.push_back(std::move(f));
    }
    return out;
  }
  if (version == 2) {
    std::uint64_t pos = 2;
    for (unsigned i = 0; i < count; ++i) {
      ZTRY(need(pos + 2));
      FilterDescription f;
      f.id = static_cast<std::uint16_t>(load_le(body.data() + pos, 2));
      pos += 2;
      std::uint64_t name_len = 0;
      if (f.id >= 256) {
        ZTRY(need(pos + 2));
        name_len = load_le(body.data() + pos, 2);
        pos += 2;
      }
      ZTRY(need(pos + 4));
      f.flags = static_cast<std::uint16_t>(load_le(body.data() + pos, 2));
      const std::uint64_t ncd = load_le(body.data() + pos + 2, 2);
      pos += 4;
      if (f.id >= 256 && name_len > 0) {
        ZTRY(need(pos + name_len));
        f.name = name_of(body.subspan(pos, name_len));
        pos += name_len;
      }
      ZTRY(need(pos + 4 * ncd));
      for (std::uint64_t j = 0; j < ncd; ++j) f.client_data.push_back(static_cast<std::uint32_t>(load_le(body.data() + pos + 4 * j, 4)));
      pos += 4 * ncd;
      out.push_back(std::move(f));
    }
    return out;
  }
  return make_err(Hdf5Error::of(K::InvalidFilterPipelineVersion, version));
}

}  // namespace zephra::hdf5
