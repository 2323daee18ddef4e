#include "zephra/io/trajectory.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zephra/core/element.hpp"
#include "zephra/constraints/constraints.hpp"
#include "zephra/core/units.hpp"
#include "zephra/io/structure_io.hpp"
#include "zephra/io/text_scan.hpp"
#include "zephra/support/format.hpp"

namespace zephra::io {
namespace {

CalcError invalid(std::string m) { return CalcError::invalid_input(std::move(m)); }

constexpr double kHartreePerEv = 0.03674932217565499;

Json reals_to_json_list(std::span<const double> values) {
  Json list = Json::array();
  for (double v : values) list.push_back(std::isfinite(v) ? Json(v) : Json());
  return list;
}

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(); }

}  // namespace

bool operator==(const TrajHeader& a, const TrajHeader& b) {
  // Plain double comparison: a NaN mass never compares equal.
  return a.pbc == b.pbc && a.numbers == b.numbers && a.masses == b.masses && a.constraints == b.constraints;
}

// ---------------------------------------------------------------------------------------------
// Reading

CalcResult<TrajHeader> read_traj_header(const UlmItem& item) {
  TrajHeader h;
  const Json* pbc = item.get("pbc");
  if (!pbc) return make_err(invalid("trajectory image has no 'pbc' entry"));
  if (!pbc->is_array() || pbc->size() != 3 || !(*pbc)[0].is_boolean() || !(*pbc)[1].is_boolean() || !(*pbc)[2].is_boolean())
    return make_err(invalid("trajectory 'pbc' must be a list of three booleans"));
  for (int k = 0; k < 3; ++k) h.pbc[k] = (*pbc)[k].get<bool>();
  auto numbers = ZTRY(item.read_int_array("numbers"));
  if (!numbers) return make_err(invalid("trajectory image has no 'numbers' array"));
  h.numbers = std::move(*numbers);
  h.masses = ZTRY(item.read_float_array("masses"));
  if (const Json* c = item.get("constraints"); c && c->is_string()) {
    const std::string& text = c->get_ref<const std::string&>();
    if (trim(text) != "[]") h.constraints = text;
  }
  return h;
}

CalcResult<TrajFrame> read_traj_frame(const UlmItem& item, const TrajHeader& first_header) {
  TrajHeader own;
  const TrajHeader* header = &first_header;
  if (item.get("numbers") || item.get("numbers.")) {
    own = ZTRY(read_traj_header(item));
    header = &own;
  }
  auto positions = ZTRY(item.read_vec3_array("positions"));
  if (!positions) return make_err(invalid("trajectory image has no 'positions' array"));
  if (positions->size() != header->numbers.size())
    return make_err(invalid(fmt("trajectory image has {} positions but {} atomic numbers", positions->size(), header->numbers.size())));
  std::vector<std::uint8_t> numbers;
  numbers.reserve(header->numbers.size());
  for (std::size_t i = 0; i < header->numbers.size(); ++i) {
    const std::int64_t z = header->numbers[i];
    if (z < 1 || z > 255)
      return make_err(invalid(fmt("trajectory atom {} has atomic number {}, which zephra's one-byte element table cannot "
                                  "represent (ASE dummy atoms are not supported by the .traj reader)",
                                  i, z)));
    auto e = element_from_atomic_number(static_cast<std::uint8_t>(z));
    if (!e) return make_err(CalcError(std::move(e).error()));
    numbers.push_back(static_cast<std::uint8_t>(z));
  }
  for (auto& p : *positions)
    for (double& x : p) x *= units::kAngstromToBohr;
  auto structure = AtomicStructure::from_numbers_and_positions(std::move(numbers), std::move(*positions));
  if (!structure) return make_err(CalcError(std::move(structure).error()));
  TrajFrame frame;
  frame.atoms = NativeAtoms::from_structure(std::move(*structure));
  NativeAtoms& atoms = frame.atoms;
  std::optional<Mat3> lattice;
  if (const Json* cell = item.get("cell")) {
    if (!cell->is_array() || cell->size() != 3) return make_err(invalid("trajectory 'cell' must be three lattice vectors"));
    Mat3 m;
    bool all_zero = true;
    for (int r = 0; r < 3; ++r) {
      const Json& row = (*cell)[static_cast<std::size_t>(r)];
      if (!row.is_array() || row.size() != 3) return make_err(invalid("each trajectory lattice vector needs three components"));
      for (int c = 0; c < 3; ++c) {
        const Json& v = row[static_cast<std::size_t>(c)];
        if (!v.is_number()) return make_err(invalid("trajectory cell components must be numbers"));
        m[r][c] = v.get<double>();
        all_zero = all_zero && m[r][c] == 0.0;
      }
    }
    if (!all_zero) {
      for (auto& row : m)
        for (double& x : row) x *= units::kAngstromToBohr;
      lattice = m;
    }
  }
  if (lattice) {
    atoms.set_cell(*lattice, header->pbc);
  } else {
    atoms.pbc = header->pbc;
  }
  if (header->masses) ZTRY_VOID(atoms.set_masses(*header->masses));
  if (auto tags = ZTRY(item.read_int_array("tags"))) {
    std::vector<std::int32_t> t;
    t.reserve(tags->size());
    for (std::int64_t v : *tags) {
      if (v < INT32_MIN || v > INT32_MAX) return make_err(invalid(fmt("tag {} does not fit in a 32-bit integer", v)));
      t.push_back(static_cast<std::int32_t>(v));
    }
    ZTRY_VOID(atoms.set_tags(std::move(t)));
  }
  if (auto charges = ZTRY(item.read_float_array("charges"))) ZTRY_VOID(atoms.set_initial_charges(std::move(*charges)));
  if (auto magmoms = ZTRY(item.read_float_array("magmoms"))) ZTRY_VOID(atoms.set_initial_magnetic_moments(std::move(*magmoms)));
  if (auto momenta = ZTRY(item.read_vec3_array("momenta"))) {
    if (momenta->size() != atoms.atom_count())
      return make_err(invalid(fmt("trajectory image has {} momenta but {} atoms", momenta->size(), atoms.atom_count())));
    const std::vector<double> masses = atoms.masses();
    std::vector<Vec3> velocities(momenta->size());
    for (std::size_t i = 0; i < velocities.size(); ++i)
      for (int d = 0; d < 3; ++d) velocities[i][d] = (*momenta)[i][d] / (masses[i] * kAseMomentumPerAuVelocityAmu);
    ZTRY_VOID(atoms.set_velocities(std::move(velocities)));
  }
  frame.constraints_json = header->constraints;
  if (const Json* info = item.get("info"); info && info->is_object()) frame.info = *info;
  if (auto calc = ZTRY(item.child("calculator"))) {
    if (const Json* name = calc->get("name"); name && name->is_string()) frame.calculator_name = name->get<std::string>();
    if (const Json* e = calc->get("energy"); e && e->is_number()) frame.energy = e->get<double>() * kHartreePerEv;
    if (const Json* e = calc->get("free_energy"); e && e->is_number()) frame.free_energy = e->get<double>() * kHartreePerEv;
    if (auto forces = ZTRY(calc->read_vec3_array("forces"))) {
      for (auto& f : *forces)
        for (double& x : f) x /= units::kHartreePerBohrToEvPerAngstrom;
      frame.forces = std::move(*forces);
    }
    std::optional<std::vector<double>> stress;
    if (const Json* s = calc->get("stress")) {
      if (!s->is_array()) return make_err(invalid("trajectory 'stress' must be a list"));
      stress.emplace();
      for (const auto& v : *s) {
        if (!v.is_number()) return make_err(invalid("trajectory stress components must be numbers"));
        stress->push_back(v.get<double>());
      }
    } else {
      stress = ZTRY(calc->read_float_array("stress"));
    }
    if (stress) {
      if (stress->size() != 6)
        return make_err(invalid(fmt("trajectory stress has {} components but Voigt order needs 6", stress->size())));
      std::array<double, 6> voigt;
      for (int k = 0; k < 6; ++k) voigt[k] = (*stress)[k] / units::kHartreePerBohr3ToEvPerAngstrom3;
      frame.stress = voigt;
    }
  }
  return frame;
}

CalcResult<std::vector<TrajFrame>> read_trajectory(std::string bytes) {
  const UlmFile file = ZTRY(UlmFile::parse(std::move(bytes)));
  if (file.tag() != kTrajectoryTag)
    return make_err(invalid(fmt("this is an ULM file tagged {}, not an ASE trajectory (expected {})", quote(file.tag()),
                                quote(kTrajectoryTag))));
  std::vector<TrajFrame> frames;
  if (file.item_count() == 0) return frames;
  const UlmItem first = ZTRY(file.item(0));
  const TrajHeader header = ZTRY(read_traj_header(first));
  frames.push_back(ZTRY(read_traj_frame(first, header)));
  for (std::size_t k = 1; k < file.item_count(); ++k) {
    const UlmItem item = ZTRY(file.item(k));
    frames.push_back(ZTRY(read_traj_frame(item, header)));
  }
  for (const TrajFrame& f : frames) ZTRY_VOID(f.atoms.check_input_geometry());
  return frames;
}

// ---------------------------------------------------------------------------------------------
// Writing

TrajHeader traj_header_of(const TrajFrame& frame) {
  TrajHeader h;
  h.pbc = frame.atoms.pbc;
  h.numbers.assign(frame.atoms.structure.atomic_numbers.begin(), frame.atoms.structure.atomic_numbers.end());
  if (frame.atoms.masses_explicit) h.masses = frame.atoms.masses();
  h.constraints = frame.constraints_json;
  return h;
}

TrajWriterState scan_traj_headers(std::span<const TrajFrame> frames) {
  TrajWriterState state;
  if (frames.empty()) return state;
  state.stored = traj_header_of(frames[0]);
  for (std::size_t k = 1; k < frames.size(); ++k) {
    if (!(traj_header_of(frames[k]) == *state.stored)) {
      state.multiple_headers = true;
      break;
    }
  }
  return state;
}

namespace {

Json index_list(const std::vector<std::uint64_t>& indices) {
  Json list = Json::array();
  for (auto i : indices) list.push_back(i);
  return list;
}

Json vec_json(const Vec3& v) { return Json::array({v[0], v[1], v[2]}); }

// ASE's dictionary form of one constraint ({"name": ..., "kwargs": {...}}), for the kinds ASE
// reads back with the same meaning; nothing for the others.
std::optional<Json> ase_constraint_dict(const Constraint& c, const Lattice* lattice) {
  if (const auto* fix = dynamic_cast<const FixAtoms*>(&c))
    return Json{{"name", "FixAtoms"}, {"kwargs", Json{{"indices", index_list(fix->indices())}}}};
  if (const auto* cart = dynamic_cast<const FixCartesian*>(&c)) {
    const auto& m = cart->mask();
    return Json{{"name", "FixCartesian"},
                {"kwargs", Json{{"a", index_list(cart->indices())}, {"mask", Json::array({m[0], m[1], m[2]})}}}};
  }
  if (const auto* line = dynamic_cast<const FixedLine*>(&c))
    return Json{{"name", "FixedLine"}, {"kwargs", Json{{"a", index_list(line->indices())}, {"direction", vec_json(line->direction())}}}};
  if (const auto* plane = dynamic_cast<const FixedPlane*>(&c))
    return Json{{"name", "FixedPlane"}, {"kwargs", Json{{"a", index_list(plane->indices())}, {"direction", vec_json(plane->normal())}}}};
  if (dynamic_cast<const FixCom*>(&c)) return Json{{"name", "FixCom"}, {"kwargs", Json::object()}};
  if (const auto* bonds = dynamic_cast<const FixBondLengths*>(&c)) {
    Json pairs = Json::array();
    for (const auto& [a, b] : bonds->pairs()) pairs.push_back(Json::array({a, b}));
    Json kwargs{{"pairs", std::move(pairs)}};
    if (auto lengths = bonds->lengths()) {
      Json l = Json::array();
      for (double x : *lengths) l.push_back(x * units::kBohrToAngstrom);
      kwargs["bondlengths"] = std::move(l);
    }
    return Json{{"name", "FixBondLengths"}, {"kwargs", std::move(kwargs)}};
  }
  if (const auto* scaled = dynamic_cast<const FixScaled*>(&c)) {
    const auto& m = scaled->mask();
    Json kwargs{{"a", index_list(scaled->indices())}, {"mask", Json::array({m[0], m[1], m[2]})}};
    // ASE's own form carries the cell the constraint was made with; the frame's cell is that cell.
    if (lattice) {
      Json cell = Json::array();
      for (const Vec3& row : lattice->matrix) cell.push_back(vec_json(units::kBohrToAngstrom * row));
      kwargs["cell"] = std::move(cell);
    }
    return Json{{"name", "FixScaled"}, {"kwargs", std::move(kwargs)}};
  }
  if (const auto* linear = dynamic_cast<const FixLinearTriatomic*>(&c)) {
    Json triples = Json::array();
    for (const auto& t : linear->triples()) triples.push_back(Json::array({t[0], t[1], t[2]}));
    return Json{{"name", "FixLinearTriatomic"}, {"kwargs", Json{{"triples", std::move(triples)}}}};
  }
  if (const auto* spring = dynamic_cast<const Hookean*>(&c)) {
    // k in eV/Å², the threshold r_t in Å.
    const double per_bohr2_to_per_angstrom2 = 1.0 / (units::kBohrToAngstrom * units::kBohrToAngstrom);
    return Json{{"name", "Hookean"},
                {"kwargs", Json{{"a1", spring->a()},
                                {"a2", spring->b()},
                                {"k", spring->spring() * units::kHartreeToEv * per_bohr2_to_per_angstrom2},
                                {"rt", spring->threshold() * units::kBohrToAngstrom}}}};
  }
  if (const auto* push = dynamic_cast<const ExternalForce*>(&c))
    return Json{{"name", "ExternalForce"},
                {"kwargs", Json{{"a1", push->a()}, {"a2", push->b()},
                                {"f_ext", push->force() * units::kHartreePerBohrToEvPerAngstrom}}}};
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ase_constraints_json(const NativeAtoms& atoms, std::vector<std::string>& warnings) {
  Json list = Json::array();
  for (const auto& c : atoms.constraints) {
    if (auto d = ase_constraint_dict(*c, atoms.structure.lattice ? &*atoms.structure.lattice : nullptr))
      list.push_back(std::move(*d));
    else warnings.push_back(fmt("constraint {} has no ASE trajectory form and was left out of the trajectory frame", c->debug()));
  }
  if (list.empty()) return std::nullopt;
  return compact_json_text(list);
}

namespace {

CalcResult<void> write_header_keys(UlmWriter& w, const TrajHeader& h) {
  ZTRY_VOID(w.set("pbc", Json::array({h.pbc[0], h.pbc[1], h.pbc[2]})));
  const std::uint64_t n[] = {h.numbers.size()};
  ZTRY_VOID(w.add_int_array("numbers", n, h.numbers));
  if (h.constraints) ZTRY_VOID(w.set("constraints", *h.constraints));
  if (h.masses) ZTRY_VOID(w.add_float_array("masses", n, *h.masses));
  return {};
}

}  // namespace

CalcResult<void> write_traj_frames(UlmWriter& w, std::span<const TrajFrame> frames, TrajWriterState& state,
                                   std::vector<std::string>& warnings) {
  for (const TrajFrame& frame : frames) {
    const NativeAtoms& atoms = frame.atoms;
    const std::size_t n = atoms.atom_count();
    TrajHeader h = traj_header_of(frame);
    if (!h.constraints && !atoms.constraints.empty()) h.constraints = ase_constraints_json(atoms, warnings);
    // Check before anything of this frame reaches the file.
    if (frame.forces && frame.forces->size() != n)
      return make_err(invalid(fmt("frame has {} force rows but {} atoms", frame.forces->size(), n)));
    bool write_header;
    if (!state.stored) {
      ZTRY_VOID(w.set("version", 1));
      ZTRY_VOID(w.set("ase_version", std::string(kTrajectoryAseVersion)));
      state.stored = h;
      write_header = true;
    } else if (!state.multiple_headers) {
      write_header = !(h == *state.stored);
      if (write_header) state.multiple_headers = true;
    } else {
      write_header = true;
    }
    if (write_header) ZTRY_VOID(write_header_keys(w, h));
    std::vector<double> flat(3 * n);
    for (std::size_t i = 0; i < n; ++i)
      for (int d = 0; d < 3; ++d) flat[3 * i + d] = atoms.structure.positions[i][d] * units::kBohrToAngstrom;
    const std::uint64_t shape_n3[] = {n, 3};
    const std::uint64_t shape_n[] = {n};
    ZTRY_VOID(w.add_float_array("positions", shape_n3, flat));
    Json cell = Json::array();
    for (int r = 0; r < 3; ++r) {
      std::array<double, 3> row{0.0, 0.0, 0.0};
      if (atoms.structure.lattice)
        for (int c = 0; c < 3; ++c) row[c] = atoms.structure.lattice->matrix[r][c] * units::kBohrToAngstrom;
      cell.push_back(reals_to_json_list(row));
    }
    ZTRY_VOID(w.set("cell", std::move(cell)));
    if (std::any_of(atoms.tags.begin(), atoms.tags.end(), [](std::int32_t t) { return t != 0; })) {
      std::vector<std::int64_t> tags(atoms.tags.begin(), atoms.tags.end());
      ZTRY_VOID(w.add_int_array("tags", shape_n, tags));
    }
    if (atoms.velocities_set) {
      const std::vector<double> masses = atoms.masses();
      const std::size_t rows = std::min(masses.size(), atoms.velocities.size());
      std::vector<double> p(3 * rows);
      for (std::size_t i = 0; i < rows; ++i)
        for (int d = 0; d < 3; ++d) p[3 * i + d] = atoms.velocities[i][d] * masses[i] * kAseMomentumPerAuVelocityAmu;
      const std::uint64_t shape[] = {rows, 3};
      ZTRY_VOID(w.add_float_array("momenta", shape, p));
    }
    auto nonzero = [](const std::vector<double>& v) { return std::any_of(v.begin(), v.end(), [](double x) { return x != 0.0; }); };
    if (nonzero(atoms.initial_magnetic_moments)) ZTRY_VOID(w.add_float_array("magmoms", shape_n, atoms.initial_magnetic_moments));
    if (nonzero(atoms.initial_charges)) ZTRY_VOID(w.add_float_array("charges", shape_n, atoms.initial_charges));
    if (frame.energy || frame.free_energy || frame.forces || frame.stress) {
      ZTRY_VOID(w.begin_child("calculator"));
      ZTRY_VOID(w.set("name", frame.calculator_name.value_or("unknown")));
      ZTRY_VOID(w.set("parameters", Json::object()));
      if (frame.energy) ZTRY_VOID(w.set("energy", finite_or_null(*frame.energy * units::kHartreeToEv)));
      if (frame.forces) {
        std::vector<double> f(3 * n);
        for (std::size_t i = 0; i < n; ++i)
          for (int d = 0; d < 3; ++d) f[3 * i + d] = (*frame.forces)[i][d] * units::kHartreePerBohrToEvPerAngstrom;
        ZTRY_VOID(w.add_float_array("forces", shape_n3, f));
      }
      if (frame.stress) {
        std::array<double, 6> s;
        for (int k = 0; k < 6; ++k) s[k] = (*frame.stress)[k] * units::kHartreePerBohr3ToEvPerAngstrom3;
        ZTRY_VOID(w.set("stress", reals_to_json_list(s)));
      }
      if (frame.free_energy) ZTRY_VOID(w.set("free_energy", finite_or_null(*frame.free_energy * units::kHartreeToEv)));
      ZTRY_VOID(w.end_child());
    }
    if (frame.info.is_object() && !frame.info.empty()) ZTRY_VOID(w.set("info", frame.info));
    ZTRY_VOID(w.sync());
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Files

namespace {

CalcError os_error() { return CalcError::from_errno(errno); }

// Reads everything from an open descriptor.
CalcResult<std::string> read_all(int fd) {
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return make_err(os_error());
    }
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// Closes a descriptor on every path out of a scope.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

mode_t creation_mode() {
  // New files get 0666 minus the process's creation mask, as open(2) would give them.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// A temporary file next to `path`; the caller renames it over `path` or removes it.
CalcResult<std::pair<int, std::string>> make_temp_beside(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpl = dir + "/." + base + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return make_err(os_error());
  struct stat st;
  // Keep the permissions of the file being replaced; new files get the usual 0666 & ~umask.
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : creation_mode();
  if (::fchmod(fd, mode) != 0) {
    const CalcError e = os_error();
    ::close(fd);
    ::unlink(tmpl.c_str());
    return make_err(e);
  }
  return std::pair<int, std::string>{fd, tmpl};
}

// The file a path names once its symbolic links are followed (also a dangling link's target, which
// the write then creates), so that a replace-write changes the target instead of the link.
CalcResult<std::string> follow_links(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0) return make_err(os_error());
    link.resize(static_cast<std::size_t>(n));
    const std::size_t slash = target.rfind('/');
    target = (link.starts_with('/') || slash == std::string::npos) ? link : target.substr(0, slash + 1) + link;
  }
  return make_err(CalcError::from_errno(ELOOP));
}

// Runs `fill` on a temporary file beside `path` and renames it over `path` on success; a failure
// removes the temporary file. Links are followed to their target; a target that exists and is
// not a regular file (a FIFO, a device) is written in place, since renaming over it would
// replace the node itself.
template <class F>
CalcResult<void> replace_file(const std::string& path, F&& fill) {
  const std::string target = ZTRY(follow_links(path));
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return make_err(CalcError::from_errno(EISDIR));
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return make_err(os_error());
    FdGuard guard{fd};
    return fill(fd);
  }
  auto [fd, tmp] = ZTRY(make_temp_beside(target));
  auto r = fill(fd);
  if (r && ::fsync(fd) != 0) r = make_err(os_error());
  if (::close(fd) != 0 && r) r = make_err(os_error());
  if (r && ::rename(tmp.c_str(), target.c_str()) != 0) r = make_err(os_error());
  if (!r) ::unlink(tmp.c_str());
  return r;
}

// Sequential writes, so that pipes and devices (which cannot seek) take text too.
CalcResult<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t w = ::write(fd, text.data(), text.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return make_err(os_error());
    }
    if (w == 0) return make_err(CalcError::from_errno(EIO));
    text.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

std::int64_t load_le(const char* p) {
  std::int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

CalcResult<std::string> read_file_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_err(os_error());
  FdGuard guard{fd};
  return read_all(fd);
}

CalcResult<std::string> read_text_file(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return make_err(CalcError::message(fmt("cannot read {}: {}", path, bytes.error().display())));
  if (!is_valid_utf8(*bytes))
    return make_err(CalcError::message(fmt("cannot read {}: stream did not contain valid UTF-8", path)));
  return std::move(*bytes);
}

CalcResult<void> write_text_file(const std::string& path, std::string_view text, bool append) {
  CalcResult<void> r;
  if (append) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      r = make_err(os_error());
    } else {
      FdGuard guard{fd};
      // O_APPEND sends every write to the end, whatever the position the sink keeps. A write
      // that fails half-way (disk full) is cut back to the old length, so that no partial frame
      // spoils the frames before it.
      struct stat st;
      const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
      r = write_all(fd, text);
      if (!r && sized) (void)::ftruncate(fd, st.st_size);
    }
  } else {
    r = replace_file(path, [&](int fd) { return write_all(fd, text); });
  }
  if (!r) return make_err(CalcError::message(fmt("cannot write {}: {}", path, r.error().display())));
  return {};
}

CalcResult<std::vector<std::string>> write_trajectory_file(const std::string& path, std::span<const TrajFrame> frames) {
  std::vector<std::string> warnings;
  ZTRY_VOID(replace_file(path, [&](int fd) -> CalcResult<void> {
    UlmWriter w = UlmWriter::create(UlmSink::file(fd), kTrajectoryTag);
    TrajWriterState state;
    ZTRY_VOID(write_traj_frames(w, frames, state, warnings));
    ZTRY(w.close());
    return {};
  }));
  return warnings;
}

namespace {

// The writer state of an existing trajectory open at `fd`: its offset table and header scan.
CalcResult<std::pair<UlmWriter, TrajWriterState>> resume_trajectory(const std::string& path, int fd) {
  std::string bytes = ZTRY(read_file_bytes(path));
  if (bytes.size() < kUlmHeaderSize) return make_err(invalid("cannot append: file is shorter than an ULM header"));
  const std::string_view magic(bytes.data(), 8);
  if (magic != "- of Ulm" && magic != "AFFormat") return make_err(invalid("cannot append: not an ULM file"));
  const std::int64_t version = load_le(bytes.data() + 24);
  const std::int64_t n = load_le(bytes.data() + 32);
  const std::int64_t table = load_le(bytes.data() + 40);
  if (version != kUlmVersion)
    return make_err(invalid(fmt("cannot append to ULM version {}; this writer produces version {}", version, kUlmVersion)));
  if (n < 0 || table < 0) return make_err(invalid("cannot append: corrupt ULM header"));
  const std::uint64_t capacity = ulm_table_capacity(static_cast<std::uint64_t>(n));
  // The whole table (all `capacity` entries) must lie inside the file: entries are patched in
  // place, and a table running past the end would be overwritten by the appended items.
  const auto un = static_cast<std::uint64_t>(n);
  const auto ut = static_cast<std::uint64_t>(table);
  if (ut > bytes.size() || capacity > (bytes.size() - ut) / 8)
    return make_err(invalid("cannot append: truncated ULM offset table"));
  std::vector<std::int64_t> entries(static_cast<std::size_t>(un));
  for (std::uint64_t k = 0; k < un; ++k) entries[static_cast<std::size_t>(k)] = load_le(bytes.data() + ut + 8 * k);
  auto existing = ZTRY(read_trajectory(std::move(bytes)));
  TrajWriterState state = existing.empty() ? TrajWriterState{} : scan_traj_headers(existing);
  existing.clear();
  UlmWriter w = ZTRY(UlmWriter::resume(UlmSink::file(fd), un, ut, std::move(entries)));
  return std::pair<UlmWriter, TrajWriterState>{std::move(w), std::move(state)};
}

}  // namespace

CalcResult<TrajectoryFileWriter> TrajectoryFileWriter::open(const std::string& path, bool append) {
  bool fresh = !append;
  if (append) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return make_err(os_error());
      fresh = true;
    } else if (st.st_size == 0) {
      fresh = true;
    }
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (fresh ? O_TRUNC : 0), 0666);
  if (fd < 0) return make_err(os_error());
  FdGuard guard{fd};
  if (fresh) {
    guard.fd = -1;
    return TrajectoryFileWriter(fd, UlmWriter::create(UlmSink::file(fd), kTrajectoryTag), TrajWriterState{});
  }
  auto [w, state] = ZTRY(resume_trajectory(path, fd));
  guard.fd = -1;
  return TrajectoryFileWriter(fd, std::move(w), std::move(state));
}

TrajectoryFileWriter::TrajectoryFileWriter(TrajectoryFileWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), writer_(std::move(o.writer_)), state_(std::move(o.state_)) {}

TrajectoryFileWriter::~TrajectoryFileWriter() {
  if (fd_ >= 0) {
    (void)writer_.close();
    ::close(fd_);
  }
}

CalcResult<std::vector<std::string>> TrajectoryFileWriter::write(std::span<const TrajFrame> frames) {
  std::vector<std::string> warnings;
  ZTRY_VOID(write_traj_frames(writer_, frames, state_, warnings));
  return warnings;
}

CalcResult<std::vector<std::string>> append_trajectory_file(const std::string& path, std::span<const TrajFrame> frames) {
  if (frames.empty()) return std::vector<std::string>{};
  TrajectoryFileWriter w = ZTRY(TrajectoryFileWriter::open(path, true));
  return w.write(frames);
}

}  // namespace zephra::io
