// The HDF5 restart file: typed dataset readers over the shared HDF5 reader that check rank,
// datatype class and element count, then the cross-checks of shapes and electron counts.
#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>

#include "zephra/hdf5/hdf5.hpp"
#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"
#include "zephra/tb/restart_files.hpp"

namespace zephra::tb {

namespace {

using hdf5::DatatypeClass;
using hdf5::Hdf5Datatype;
using hdf5::Hdf5File;
using hdf5::Hdf5FileError;
using hdf5::HeaderMessageKind;

constexpr const char* kGroup = "tb/wavefunction/";

std::string dims_text(const std::vector<std::uint64_t>& d) {
  std::string s = "[";
  for (std::size_t i = 0; i < d.size(); ++i) s += (i ? ", " : "") + std::to_string(d[i]);
  return s + "]";
}

struct Reader {
  const Hdf5File& file;
  const std::string& path;

  Err<TbError> fail(std::string_view dataset, const std::string& detail) const {
    return make_err(TbError::io(TbIoError{fmt("native HDF5 wavefunction '{}' dataset '{}' {}", path, dataset, detail)}));
  }
  Err<TbError> fail_op(std::string_view dataset, const char* op, const std::string& reason) const {
    return fail(dataset, fmt("failed to {}: {}", op, reason));
  }

  TbResult<std::vector<std::uint64_t>> shape(std::string_view dataset) const {
    auto ds = file.open_path(dataset);
    if (!ds) return fail_op(dataset, "open", ds.error().display());
    const auto* msg = ds->header.first(HeaderMessageKind::Dataspace);
    if (!msg) return fail_op(dataset, "read shape", Hdf5FileError::missing(HeaderMessageKind::Dataspace).display());
    auto space = hdf5::decode_dataspace_message(msg->payload, file.length_size());
    if (!space) return fail_op(dataset, "read shape", Hdf5FileError(space.error()).display());
    return space->dims;
  }

  // Raw bytes and the datatype (enumerations replaced by their base).
  TbResult<std::pair<hdf5::Bytes, Hdf5Datatype>> raw(std::string_view dataset, const char* op) const {
    auto ds = file.open_path(dataset);
    if (!ds) return fail_op(dataset, "open", ds.error().display());
    auto bytes = file.read_dataset(*ds);
    if (!bytes) return fail_op(dataset, op, bytes.error().display());
    const auto* msg = ds->header.first(HeaderMessageKind::Datatype);
    if (!msg) return fail_op(dataset, op, Hdf5FileError::missing(HeaderMessageKind::Datatype).display());
    auto type = hdf5::decode_datatype(msg->payload);
    if (!type) return fail_op(dataset, op, Hdf5FileError(type.error()).display());
    Hdf5Datatype t = type->first;
    while (t.cls == DatatypeClass::Enumeration && !t.children.empty()) t = Hdf5Datatype(t.children.front());
    return std::make_pair(std::move(bytes).value(), std::move(t));
  }

  static std::uint64_t word_of(const std::uint8_t* p, std::uint32_t size, bool big) {
    std::uint64_t w = 0;
    const std::uint32_t n = std::min<std::uint32_t>(size, 8);
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint8_t b = big ? p[size - 1 - k] : p[k];
      w |= static_cast<std::uint64_t>(b) << (8 * k);
    }
    return w;
  }

  // The stored bits of one fixed-point element, shifted and masked to its precision.
  static std::uint64_t fixed_bits(const std::uint8_t* p, const Hdf5Datatype& t) {
    const std::uint32_t s = t.size;
    const std::uint64_t w = word_of(p, s, t.byte_order == 1);
    if (t.bit_offset == 0 && t.precision == 8 * s && (s == 1 || s == 2 || s == 4 || s == 8)) return w;
    if (t.bit_offset >= 64 || t.precision == 0) return 0;
    const std::uint64_t shifted = w >> t.bit_offset;
    return t.precision >= 64 ? shifted : shifted & ((std::uint64_t{1} << t.precision) - 1);
  }

  // Raw bytes of a numeric dataset (fixed point, or also floating point when allowed), whole
  // elements only.
  TbResult<std::pair<hdf5::Bytes, Hdf5Datatype>> typed_raw(std::string_view dataset, const char* op,
                                                           bool floating) const {
    auto [bytes, t] = ZTRY(raw(dataset, op));
    if (t.cls != DatatypeClass::FixedPoint && !(floating && t.cls == DatatypeClass::FloatingPoint))
      return fail_op(dataset, op,
                     fmt("HDF5 format error: type mismatch: expected {}, got {}",
                         floating ? "FloatingPoint or FixedPoint" : "FixedPoint (unsigned)",
                         hdf5::datatype_class_name(t.cls)));
    const std::uint32_t s = hdf5::element_size(t);
    if (s == 0 || bytes.size() % s != 0)
      return fail_op(dataset, op,
                     fmt("HDF5 format error: data size mismatch: expected {} bytes, got {} bytes", s, bytes.size()));
    return std::make_pair(std::move(bytes), std::move(t));
  }

  TbResult<std::uint64_t> u64_scalar(std::string_view dataset) const {
    const auto dims = ZTRY(shape(dataset));
    if (!dims.empty()) return fail(dataset, fmt("has rank {}, expected scalar", dims.size()));
    auto [bytes, t] = ZTRY(typed_raw(dataset, "read u64 data", false));
    const std::size_t n = bytes.size() / hdf5::element_size(t);
    if (n != 1) return fail(dataset, fmt("contains {} values for its scalar shape", n));
    return fixed_bits(bytes.data(), t);
  }

  struct F64Data {
    std::vector<double> values;
    std::vector<std::uint64_t> dims;
  };

  TbResult<F64Data> f64_dataset(std::string_view dataset, std::size_t rank) const {
    F64Data out;
    out.dims = ZTRY(shape(dataset));
    if (out.dims.size() != rank) return fail(dataset, fmt("has rank {}, expected {}", out.dims.size(), rank));
    auto [bytes, t] = ZTRY(typed_raw(dataset, "read f64 data", true));
    const std::uint32_t s = hdf5::element_size(t);
    const std::size_t n = bytes.size() / s;
    const bool big = t.byte_order == 1;
    out.values.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* p = bytes.data() + i * s;
      if (t.cls == DatatypeClass::FloatingPoint) {
        if (s == 8) out.values[i] = std::bit_cast<double>(word_of(p, 8, big));
        else if (s == 4) out.values[i] = std::bit_cast<float>(static_cast<std::uint32_t>(word_of(p, 4, big)));
        else return fail_op(dataset, "read f64 data", fmt("HDF5 format error: data size mismatch: expected 8 bytes, got {} bytes", s));
        continue;
      }
      std::uint64_t bits = fixed_bits(p, t);
      const bool plain = t.bit_offset == 0 && t.precision == 8 * s && (s == 1 || s == 2 || s == 4 || s == 8);
      const unsigned width = plain ? 8 * s : t.precision;
      if (t.is_signed && width >= 1 && width <= 63 && (bits >> (width - 1)) & 1) bits |= ~std::uint64_t{0} << width;
      out.values[i] = t.is_signed ? static_cast<double>(static_cast<std::int64_t>(bits)) : static_cast<double>(bits);
    }
    std::uint64_t count = 1;
    for (std::uint64_t d : out.dims) {
      const auto next = checked_mul<std::uint64_t>(count, d);
      if (!next) return fail(dataset, fmt("shape {} overflows element count", dims_text(out.dims)));
      count = *next;
    }
    if (count != n)
      return fail(dataset, fmt("contains {} values but shape {} requires {}", n, dims_text(out.dims), count));
    return out;
  }

  TbResult<double> f64_scalar(std::string_view dataset) const { return ZTRY(f64_dataset(dataset, 0)).values[0]; }

  TbResult<std::vector<double>> f64_vector(std::string_view dataset) const {
    F64Data d = ZTRY(f64_dataset(dataset, 1));
    if (d.values.empty()) return fail(dataset, "must not be empty");
    return std::move(d.values);
  }

  TbResult<std::pair<std::vector<std::vector<double>>, std::vector<std::uint64_t>>> f64_rank2(std::string_view dataset) const {
    F64Data d = ZTRY(f64_dataset(dataset, 2));
    if (d.dims[0] == 0 || d.dims[1] == 0) return fail(dataset, fmt("has an empty dimension in shape {}", dims_text(d.dims)));
    std::vector<std::vector<double>> rows(d.dims[0]);
    for (std::size_t r = 0; r < rows.size(); ++r)
      rows[r].assign(d.values.begin() + static_cast<std::ptrdiff_t>(r * d.dims[1]),
                     d.values.begin() + static_cast<std::ptrdiff_t>((r + 1) * d.dims[1]));
    return std::make_pair(std::move(rows), d.dims);
  }

  TbResult<std::pair<std::vector<std::vector<std::vector<double>>>, std::vector<std::uint64_t>>> f64_rank3(
      std::string_view dataset) const {
    F64Data d = ZTRY(f64_dataset(dataset, 3));
    if (d.dims[0] == 0 || d.dims[1] == 0 || d.dims[2] == 0)
      return fail(dataset, fmt("has an empty dimension in shape {}", dims_text(d.dims)));
    if (!checked_mul<std::uint64_t>(d.dims[1], d.dims[2]))
      return fail(dataset, fmt("shape {} overflows channel size", dims_text(d.dims)));
    std::vector<std::vector<std::vector<double>>> channels(d.dims[0]);
    std::size_t at = 0;
    for (auto& channel : channels) {
      channel.resize(d.dims[1]);
      for (auto& row : channel) {
        row.assign(d.values.begin() + static_cast<std::ptrdiff_t>(at), d.values.begin() + static_cast<std::ptrdiff_t>(at + d.dims[2]));
        at += d.dims[2];
      }
    }
    return std::make_pair(std::move(channels), d.dims);
  }

  TbStatus check_shape(std::string_view dataset, const std::vector<std::uint64_t>& found,
                       const std::vector<std::uint64_t>& expected) const {
    if (found != expected)
      return fail(dataset, fmt("has shape {}, expected {}", dims_text(found), dims_text(expected)));
    return {};
  }
};

}  // namespace

TbResult<NativeWavefunction> read_native_wavefunction_bytes(std::vector<std::uint8_t> image, const std::string& path) {
  auto opened = Hdf5File::from_bytes(std::move(image));
  if (!opened)
    return make_err(TbError::io(TbIoError{fmt("failed to open native HDF5 wavefunction '{}': {}", path,
                                              Hdf5FileError(opened.error()).display())}));
  const Reader rd{**opened, path};

  const std::uint64_t version = ZTRY(rd.u64_scalar("tb/schema_version"));
  if (version != 1) return rd.fail("tb/schema_version", fmt("is {}, supported version is {}", version, 1));

  const char* format_path = "tb/format";
  const auto format_dims = ZTRY(rd.shape(format_path));
  if (!format_dims.empty()) return rd.fail(format_path, fmt("has rank {}, expected scalar", format_dims.size()));
  auto format_ds = (*opened)->open_path(format_path);
  if (!format_ds) return rd.fail_op(format_path, "open", format_ds.error().display());
  // The format name is a variable-length string; the shared reader would also decode a
  // fixed-length one, which this format does not allow.
  if (const auto* msg = format_ds->header.first(HeaderMessageKind::Datatype)) {
    auto type = hdf5::decode_datatype(msg->payload);
    if (type && !(type->first.cls == DatatypeClass::VariableLength && type->first.vl_string))
      return rd.fail_op(format_path, "read string data",
                        fmt("HDF5 format error: type mismatch: expected variable-length string, got {}",
                            hdf5::datatype_class_name(type->first.cls)));
  }
  auto texts = (*opened)->read_vl_strings(*format_ds);
  if (!texts) return rd.fail_op(format_path, "read string data", texts.error().display());
  if (texts->size() != 1) return rd.fail(format_path, fmt("contains {} values for its scalar shape", texts->size()));
  if ((*texts)[0] != "ctb-wavefunction")
    return rd.fail(format_path, fmt("is '{}', expected '{}'", (*texts)[0], "ctb-wavefunction"));

  auto at = [](const char* name) { return std::string(kGroup) + name; };
  NativeWavefunction w;
  w.kt = ZTRY(rd.f64_scalar(at("kt")));
  w.nocc = ZTRY(rd.f64_scalar(at("nocc")));
  w.nuhf = ZTRY(rd.f64_scalar(at("nuhf")));
  w.nspin = ZTRY(rd.u64_scalar(at("nspin")));
  if (w.nspin != 1 && w.nspin != 2) return rd.fail(at("nspin"), fmt("is {}, expected one or two spin channels", w.nspin));
  w.nel = ZTRY(rd.f64_vector(at("nel")));
  ZTRY_VOID(rd.check_shape(at("nel"), {w.nel.size()}, {2}));
  w.n0at = ZTRY(rd.f64_vector(at("n0at")));
  w.n0sh = ZTRY(rd.f64_vector(at("n0sh")));
  const std::uint64_t nat = w.n0at.size(), nsh = w.n0sh.size(), ns = w.nspin;

  auto density = ZTRY(rd.f64_rank3(at("density")));
  auto coeff = ZTRY(rd.f64_rank3(at("coeff")));
  auto emo = ZTRY(rd.f64_rank2(at("emo")));
  auto focc = ZTRY(rd.f64_rank2(at("focc")));
  auto qat = ZTRY(rd.f64_rank2(at("qat")));
  auto qsh = ZTRY(rd.f64_rank2(at("qsh")));
  auto dpat = ZTRY(rd.f64_rank3(at("dpat")));
  auto qpat = ZTRY(rd.f64_rank3(at("qpat")));
  const std::uint64_t nao = density.second[1], nmo = coeff.second[2];
  ZTRY_VOID(rd.check_shape(at("density"), density.second, {ns, nao, nao}));
  ZTRY_VOID(rd.check_shape(at("coeff"), coeff.second, {ns, nao, nmo}));
  ZTRY_VOID(rd.check_shape(at("emo"), emo.second, {ns, nmo}));
  ZTRY_VOID(rd.check_shape(at("focc"), focc.second, {2, nmo}));
  ZTRY_VOID(rd.check_shape(at("qat"), qat.second, {ns, nat}));
  ZTRY_VOID(rd.check_shape(at("qsh"), qsh.second, {ns, nsh}));
  ZTRY_VOID(rd.check_shape(at("dpat"), dpat.second, {ns, 3, nat}));
  ZTRY_VOID(rd.check_shape(at("qpat"), qpat.second, {ns, 6, nat}));

  const double total = w.nel[0] + w.nel[1], difference = w.nel[0] - w.nel[1];
  auto tol = [](double a, double b) { return 1e-10 * std::max({std::abs(a), std::abs(b), 1.0}); };
  if (!(std::abs(w.nocc - total) <= tol(w.nocc, total)))
    return rd.fail(at("nocc"), fmt("is {}, inconsistent with electron counts totaling {}", w.nocc, total));
  if (!(std::abs(w.nuhf - difference) <= tol(w.nuhf, difference)))
    return rd.fail(at("nuhf"), fmt("is {}, inconsistent with spin counts differing by {}", w.nuhf, difference));

  w.density = std::move(density.first);
  w.coeff = std::move(coeff.first);
  w.emo = std::move(emo.first);
  w.focc = std::move(focc.first);
  w.qat = std::move(qat.first);
  w.qsh = std::move(qsh.first);
  w.dpat = std::move(dpat.first);
  w.qpat = std::move(qpat.first);
  return w;
}

TbResult<NativeWavefunction> read_native_wavefunction(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return make_err(TbError::io(TbIoError{fmt("failed to open native HDF5 wavefunction '{}': I/O error: cannot read {}", path, path)}));
  std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return read_native_wavefunction_bytes(std::move(image), path);
}

}  // namespace zephra::tb
