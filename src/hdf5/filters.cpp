// Filters of chunked datasets: shuffle, Fletcher-32 and scale-offset, both directions.
#include <algorithm>
#include <cmath>

#include "internal.hpp"
#include "zephra/support/checked.hpp"

namespace zephra::hdf5 {
namespace {

using K = Hdf5ErrorKind;

void append_sized_value(Bytes& out, std::uint64_t v, unsigned n, bool big_endian) {
  for (unsigned i = 0; i < n; ++i) {
    const unsigned shift = big_endian ? 8 * (n - 1 - i) : 8 * i;
    out.push_back(static_cast<std::uint8_t>(shift >= 64 ? 0 : v >> shift));
  }
}

std::uint64_t read_sized(const std::uint8_t* p, unsigned n, bool big_endian) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) {
    const unsigned byte = big_endian ? n - 1 - i : i;
    v |= std::uint64_t{p[byte]} << (8 * i);
  }
  return v;
}

// 10^D by repeated squaring, the reciprocal for negative D.
double decimal_scale(std::int32_t d) {
  std::uint64_t e = d < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(d)) : static_cast<std::uint64_t>(d);
  double result = 1.0, base = 10.0;
  while (e) {
    if (e & 1) result *= base;
    base *= base;
    e >>= 1;
  }
  return d < 0 ? 1.0 / result : result;
}

// Unpacked (full-width) scale-offset payloads hold the elements in the byte order of the machine
// that wrote them, which the HDF5 library takes to be little-endian; big-endian datasets are
// turned around on the way in and out.
Bytes full_width_payload(std::span<const std::uint8_t> elements, unsigned size, bool big_endian) {
  Bytes out(elements.begin(), elements.end());
  if (big_endian)
    for (std::size_t at = 0; at + size <= out.size(); at += size) std::reverse(out.begin() + at, out.begin() + at + size);
  return out;
}

unsigned bit_length(std::uint64_t v) { return v == 0 ? 0 : 64 - static_cast<unsigned>(__builtin_clzll(v)); }

Result<Unit, Hdf5Error> scaleoffset_common_checks(const std::vector<std::uint32_t>& cd) {
  if (cd.size() < 8) return make_err(Hdf5Error::filter("scaleoffset: too few cd_values"));
  if (cd[3] > 1) return make_err(Hdf5Error::filter("scaleoffset: unsupported datatype class"));
  if (cd[4] == 0 || cd[4] > 8) return make_err(Hdf5Error::filter("scaleoffset: unsupported datatype size"));
  if (cd[3] == 1 && cd[4] != 4 && cd[4] != 8) return make_err(Hdf5Error::filter("scaleoffset: float size must be 4 or 8"));
  if (cd[6] > 1) return make_err(Hdf5Error::filter("scaleoffset: bad byte order"));
  return unit;
}

void write_scaleoffset_header(Bytes& out, std::uint32_t minbits, std::uint64_t minimum) {
  put_le(out, minbits, 4);
  out.push_back(8);
  put_le(out, minimum, 8);
  put_zeros(out, 8);
}

}  // namespace

Bytes shuffle_encode(std::span<const std::uint8_t> bytes, std::uint32_t e) {
  if (e < 2 || bytes.size() % e != 0) return Bytes(bytes.begin(), bytes.end());
  const std::size_t n = bytes.size() / e;
  Bytes out(bytes.size());
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < e; ++k) out[k * n + i] = bytes[i * e + k];
  return out;
}

H5Result<Bytes> shuffle_decode(std::span<const std::uint8_t> bytes, std::uint32_t e) {
  if (e < 2) return Bytes(bytes.begin(), bytes.end());
  if (bytes.size() % e != 0) return make_err(Hdf5Error::filter("shuffle: data length not a multiple of element size"));
  const std::size_t n = bytes.size() / e;
  Bytes out(bytes.size());
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < e; ++k) out[i * e + k] = bytes[k * n + i];
  return out;
}

Bytes fletcher32_append(std::span<const std::uint8_t> bytes) {
  Bytes out(bytes.begin(), bytes.end());
  put_le(out, fletcher32(bytes), 4);
  return out;
}

H5Result<Bytes> scaleoffset_decode(std::span<const std::uint8_t> c, const std::vector<std::uint32_t>& cd,
                                   std::optional<std::uint64_t> expected) {
  ZTRY(scaleoffset_common_checks(cd));
  if (cd[0] == 1) return make_err(Hdf5Error::filter("scaleoffset: float E-scale method is not supported"));
  const unsigned size = cd[4];
  const bool big = cd[6] == 1;
  if (cd[0] != 0 && cd[1] == 8 * size) return Bytes(c.begin(), c.end());
  if (c.size() < 5) return make_err(Hdf5Error::filter("scaleoffset: chunk shorter than header"));
  const std::uint32_t minbits = static_cast<std::uint32_t>(load_le(c.data(), 4));
  if (minbits > 8 * size) return make_err(Hdf5Error::filter("scaleoffset: minbits exceeds datatype size"));
  const unsigned m = std::min<unsigned>(c[4], 8);
  if (c.size() < 5 + m) return make_err(Hdf5Error::filter("scaleoffset: chunk too short for minval"));
  const std::uint64_t minval = load_le(c.data() + 5, m);
  const std::uint64_t n = cd[2];
  const std::uint64_t len = n * size;
  // Hardening: the element count comes from the file; a count that disagrees with the chunk's
  // known size is refused before anything is allocated for it.
  if (expected && *expected != len) return make_err(Hdf5Error::of(K::DataSizeMismatch, *expected, len));
  if (len > 0xFFFFFFFFu) return make_err(Hdf5Error::too_large_u32(len));
  if (minbits == 8 * size) {
    if (c.size() < 21 + len) return make_err(Hdf5Error::filter("scaleoffset: chunk too short for raw payload"));
    return full_width_payload(c.subspan(21, len), size, big);
  }
  Bytes out;
  out.reserve(len);
  if (minbits == 0) {
    for (std::uint64_t i = 0; i < n; ++i) append_sized_value(out, minval, size, big);
    return out;
  }
  if (c.size() < 21) return make_err(Hdf5Error::filter("scaleoffset: chunk too short for packed payload"));
  if (8 * (c.size() - 21) < n * minbits) return make_err(Hdf5Error::filter("scaleoffset: payload too short for packed data"));
  std::optional<std::uint64_t> fill;
  if (cd[7] == 1) {
    const std::size_t words = (size + 3) / 4;
    if (cd.size() < 8 + words) return make_err(Hdf5Error::filter("scaleoffset: cd_values missing fill value"));
    Bytes raw;
    for (std::size_t i = 0; i < words; ++i) put_le(raw, cd[8 + i], 4);
    fill = load_le(raw.data(), size);
  }
  const std::uint64_t all_ones_code = minbits >= 64 ? kUndefinedAddress : (std::uint64_t{1} << minbits) - 1;
  const double p = decimal_scale(static_cast<std::int32_t>(cd[1]));
  const auto payload = c.subspan(21);
  std::uint64_t bit = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t v = 0;
    for (unsigned b = 0; b < minbits; ++b, ++bit) {
      const std::uint64_t byte = bit / 8;
      const unsigned value = byte < payload.size() ? (payload[byte] >> (7 - bit % 8)) & 1 : 0;
      v = (v << 1) | value;
    }
    const bool is_fill = fill && v == all_ones_code;
    std::uint64_t element;
    if (cd[3] == 0) {
      element = is_fill ? *fill : v + minval;
    } else if (size == 4) {
      if (is_fill) {
        element = *fill & 0xFFFFFFFFu;
      } else {
        float mn;
        const std::uint32_t bits32 = static_cast<std::uint32_t>(minval);
        std::memcpy(&mn, &bits32, 4);
        const float r = static_cast<float>(v) / static_cast<float>(p) + mn;
        std::uint32_t rb;
        std::memcpy(&rb, &r, 4);
        element = rb;
      }
    } else {
      if (is_fill) {
        element = *fill;
      } else {
        double mn;
        std::memcpy(&mn, &minval, 8);
        const double r = static_cast<double>(v) / p + mn;
        std::memcpy(&element, &r, 8);
      }
    }
    append_sized_value(out, element, size, big);
  }
  return out;
}

H5Result<Bytes> scaleoffset_encode(std::span<const std::uint8_t> c, const std::vector<std::uint32_t>& cd) {
  ZTRY(scaleoffset_common_checks(cd));
  if (cd[7] == 1) return make_err(Hdf5Error::filter("scaleoffset: encoding with a defined fill value is not supported"));
  if (cd[3] == 0 && cd[0] != 2) return make_err(Hdf5Error::filter("scaleoffset: integer class requires integer scale type"));
  if (cd[3] == 1 && cd[0] != 0) return make_err(Hdf5Error::filter("scaleoffset: float class requires D-scale scale type"));
  const unsigned e = cd[4];
  const std::uint64_t n = cd[2];
  if (c.size() != n * e)
    return make_err(Hdf5Error::with_text(K::CompressionFailed, "scaleoffset: chunk size does not match nelmts * datatype size"));
  const bool big = cd[6] == 1;
  Bytes out;
  if (n == 0) {
    write_scaleoffset_header(out, 0, 0);
    out.push_back(0);
    return out;
  }
  std::vector<std::uint64_t> codes(n);
  std::uint32_t minbits = 0;
  std::uint64_t header_min = 0;
  bool full = false;
  if (cd[3] == 0) {
    const bool is_signed = cd[5] == 1;
    std::vector<std::uint64_t> vals(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint64_t v = read_sized(c.data() + i * e, e, big);
      if (is_signed && e < 8 && (v >> (8 * e - 1)) & 1) v |= ~std::uint64_t{0} << (8 * e);
      vals[i] = v;
    }
    std::uint64_t mn = vals[0], mx = vals[0];
    for (auto v : vals) {
      const bool less = is_signed ? static_cast<std::int64_t>(v) < static_cast<std::int64_t>(mn) : v < mn;
      const bool more = is_signed ? static_cast<std::int64_t>(v) > static_cast<std::int64_t>(mx) : v > mx;
      if (less) mn = v;
      if (more) mx = v;
    }
    const std::uint64_t span = mx - mn;
    const std::uint64_t limit = e == 8 ? ~std::uint64_t{0} - 2 : (std::uint64_t{1} << (8 * e)) - 3;
    header_min = mn;
    if (span > limit) {
      full = true;
    } else {
      minbits = bit_length(span);
      if (minbits >= 8 * e) full = true;
      for (std::uint64_t i = 0; i < n; ++i) codes[i] = vals[i] - mn;
    }
  } else {
    const double p = decimal_scale(static_cast<std::int32_t>(cd[1]));
    if (e == 8) {
      std::vector<double> x(n);
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t b = read_sized(c.data() + i * 8, 8, big);
        std::memcpy(&x[i], &b, 8);
      }
      double mn = x[0], mx = x[0];
      for (double v : x) {
        if (v < mn) mn = v;
        if (v > mx) mx = v;
      }
      std::memcpy(&header_min, &mn, 8);
      const double a = mn * p;
      const double span = mx * p - a;
      if (!(span <= 9223372036854775808.0)) {
        full = true;
      } else {
        const std::uint64_t s = static_cast<std::uint64_t>(std::round(span));
        minbits = bit_length(s);
        if (minbits >= 64) full = true;
        for (std::uint64_t i = 0; i < n; ++i) {
          const double q = std::round(x[i] * p - a);
          codes[i] = static_cast<std::uint64_t>(saturating_cast<std::int64_t>(q));
        }
      }
    } else {
      const float pf = static_cast<float>(p);
      std::vector<float> x(n);
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint32_t b = static_cast<std::uint32_t>(read_sized(c.data() + i * 4, 4, big));
        std::memcpy(&x[i], &b, 4);
      }
      float mn = x[0], mx = x[0];
      for (float v : x) {
        if (v < mn) mn = v;
        if (v > mx) mx = v;
      }
      std::uint32_t mb;
      std::memcpy(&mb, &mn, 4);
      header_min = mb;
      const float a = mn * pf;
      const float span = mx * pf - a;
      if (!(span <= 2147483648.0f)) {
        full = true;
      } else {
        const std::uint64_t s = static_cast<std::uint64_t>(std::round(span));
        minbits = bit_length(s);
        if (minbits >= 32) full = true;
        for (std::uint64_t i = 0; i < n; ++i) {
          const float q = std::round(x[i] * pf - a);
          codes[i] = static_cast<std::uint64_t>(saturating_cast<std::int64_t>(static_cast<double>(q)));
        }
      }
    }
  }
  if (full) {
    write_scaleoffset_header(out, 8 * e, header_min);
    put_bytes(out, full_width_payload(c, e, big));
    return out;
  }
  write_scaleoffset_header(out, minbits, header_min);
  const std::uint64_t payload = n * minbits / 8 + 1;
  const std::size_t start = out.size();
  out.resize(start + payload, 0);
  std::uint64_t bit = 0;
  for (std::uint64_t i = 0; i < n; ++i)
    for (unsigned b = minbits; b-- > 0; ++bit)
      if ((codes[i] >> b) & 1) out[start + bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  return out;
}

H5Result<Bytes> decode_chunk_filters(std::span<const std::uint8_t> stored, const std::vector<FilterDescription>& pipeline,
                                     std::uint32_t mask, const ElementDescriptor& element) {
  std::optional<std::uint64_t> expected = checked_product<std::uint64_t>(element.chunk_dims);
  if (expected) expected = checked_mul<std::uint64_t>(*expected, element.size);
  if (expected && *expected == 0) expected.reset();
  Bytes cur(stored.begin(), stored.end());
  for (std::size_t i = pipeline.size(); i-- > 0;) {
    if (i < 32 && (mask >> i) & 1) continue;
    const auto& f = pipeline[i];
    switch (f.id) {
      case 2: cur = ZTRY(shuffle_decode(cur, element.size)); break;
      case 3: {
        if (cur.size() < 4) return make_err(Hdf5Error::filter("fletcher32: data too short for checksum"));
        const std::size_t d = cur.size() - 4;
        const std::uint32_t want = static_cast<std::uint32_t>(load_le(cur.data() + d, 4));
        const std::uint32_t got = fletcher32(std::span<const std::uint8_t>(cur).subspan(0, d));
        // Files of old library versions stored the checksum byte-swapped; the library accepts
        // both orders, and so do we.
        if (want != got && want != __builtin_bswap32(got))
          return make_err(Hdf5Error::of(K::Fletcher32Mismatch, want, got));
        cur.resize(d);
        break;
      }
      case 6: cur = ZTRY(scaleoffset_decode(cur, f.client_data, expected)); break;
      default: return make_err(Hdf5Error::of(K::UnsupportedFilter, f.id));
    }
  }
  if (expected && *expected != cur.size())
    return make_err(Hdf5Error::of(K::DataSizeMismatch, *expected, cur.size()));
  return cur;
}

H5Result<std::vector<FilterDescription>> build_filter_pipeline(const FilterRequests& req, const ElementDescriptor& e) {
  std::vector<FilterDescription> p;
  if (req.scale_offset) {
    if (!e.supported)
      return make_err(Hdf5Error::filter(
          "scale-offset requires an integer or floating-point scalar datatype with a definite (little/big endian) byte order"));
    auto count = checked_product<std::uint64_t>(e.chunk_dims);
    if (!count || *count > 0xFFFFFFFFu) return make_err(Hdf5Error::filter("scale-offset: chunk has too many elements"));
    const bool integer = req.scale_offset->mode == Hdf5ScaleOffset::Mode::Integer;
    if (integer && e.cls == 1) return make_err(Hdf5Error::filter("scaleoffset: integer mode requires an integer dataset"));
    if (!integer && e.cls == 0)
      return make_err(Hdf5Error::filter("scaleoffset: float D-scale mode requires a floating-point dataset"));
    FilterDescription f;
    f.id = 6;
    f.client_data.assign(20, 0);
    f.client_data[0] = integer ? 2 : 0;
    f.client_data[1] = static_cast<std::uint32_t>(req.scale_offset->factor);
    f.client_data[2] = static_cast<std::uint32_t>(*count);
    f.client_data[3] = e.cls;
    f.client_data[4] = e.size;
    f.client_data[5] = e.cls == 0 && e.is_signed ? 1 : 0;
    f.client_data[6] = e.byte_order;
    p.push_back(std::move(f));
  } else if (req.shuffle) {
    p.push_back(FilterDescription{2, 0, std::nullopt, {e.size}});
  }
  if (req.deflate) p.push_back(FilterDescription{1, 0, std::nullopt, {*req.deflate}});
  if (req.fletcher32) p.push_back(FilterDescription{3, 0, std::nullopt, {}});
  return p;
}

Bytes encode_filter_pipeline_message(const std::vector<FilterDescription>& pipeline) {
  Bytes out{2, static_cast<std::uint8_t>(pipeline.size())};
  for (const auto& f : pipeline) {
    put_le(out, f.id, 2);
    if (f.id >= 256) put_le(out, (f.name ? f.name->size() : 0) + 1, 2);
    put_le(out, f.flags, 2);
    put_le(out, f.client_data.size(), 2);
    if (f.id >= 256) {
      if (f.name) put_text(out, *f.name);
      out.push_back(0);
    }
    for (auto v : f.client_data) put_le(out, v, 4);
  }
  return out;
}

H5Result<Bytes> encode_chunk_filters(std::span<const std::uint8_t> chunk, const std::vector<FilterDescription>& pipeline,
                                     std::uint32_t esize) {
  Bytes cur(chunk.begin(), chunk.end());
  for (const auto& f : pipeline) {
    switch (f.id) {
      case 2:
        if (esize >= 2 && cur.size() % esize != 0)
          return make_err(Hdf5Error::filter("shuffle: data length not a multiple of element size"));
        cur = shuffle_encode(cur, esize);
        break;
      case 6: cur = ZTRY(scaleoffset_encode(cur, f.client_data)); break;
      case 3: cur = fletcher32_append(cur); break;
      default: return make_err(Hdf5Error::of(K::UnsupportedFilter, f.id));
    }
  }
  return cur;
}

}  // namespace zephra::hdf5
