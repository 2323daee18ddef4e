// Writes and reads a many-frame extended XYZ file and ASE trajectory, timing each step.
//   io_bench [frames=10000] [atoms=1000] [dir=/tmp]
// The files are left in place (dir/bench.extxyz, dir/bench.traj) so that ase_compare.py can
// time ase.io on exactly the same data.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "zephra/core/element.hpp"
#include "zephra/core/units.hpp"
#include "zephra/io/structure_io.hpp"
#include "zephra/io/trajectory.hpp"

using namespace zephra;
using namespace zephra::io;

namespace {

// Process CPU time: the figures stay meaningful on a machine busy with other work.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Clock {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = cpu_seconds();
};

std::string since(const Clock& c) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.3f s wall, %.3f s cpu",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - c.wall).count(), cpu_seconds() - c.cpu);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  const std::size_t atoms = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  const std::string dir = argc > 3 ? argv[3] : "/tmp";
  // "traj" or "extxyz" limits the run to one format (for profiling).
  const std::string only = argc > 4 ? argv[4] : "";
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> box(0.0, 20.0 * units::kAngstromToBohr);
  std::uniform_real_distribution<double> small(-0.05, 0.05);
  const std::uint8_t elements[] = {1, 6, 7, 8};

  std::vector<TrajFrame> traj(frames);
  std::vector<StructureFrame> text_frames;
  text_frames.reserve(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    std::vector<std::uint8_t> z(atoms);
    std::vector<Vec3> p(atoms);
    for (std::size_t i = 0; i < atoms; ++i) {
      z[i] = elements[i % 4];
      p[i] = {box(rng), box(rng), box(rng)};
    }
    auto s = AtomicStructure::from_numbers_and_positions(std::move(z), std::move(p));
    NativeAtoms a = NativeAtoms::from_structure(std::move(*s));
    const double l = 20.0 * units::kAngstromToBohr;
    a.set_cell(Mat3{Vec3{l, 0, 0}, Vec3{0, l, 0}, Vec3{0, 0, l}}, Pbc{true, true, true});
    std::vector<Vec3> forces(atoms);
    for (auto& v : forces) v = {small(rng), small(rng), small(rng)};
    TrajFrame& t = traj[f];
    t.atoms = a.clone();
    t.energy = -0.01 * static_cast<double>(f);
    t.forces = forces;
    (void)a.insert_site_array("forces", SiteArray::vector3(std::move(forces)));
    std::vector<std::string> symbols;
    for (auto zz : a.structure.atomic_numbers) symbols.emplace_back(symbol_of_atomic_number(zz));
    StructureFrame sf{std::move(a), std::move(symbols), {}};
    sf.info["energy"] = -0.01 * static_cast<double>(f);
    text_frames.push_back(std::move(sf));
  }
  const std::string xyz_path = dir + "/bench.extxyz";
  const std::string traj_path = dir + "/bench.traj";

  std::string t_xyz_write = "skipped", t_xyz_read = "skipped", t_traj_write = "skipped", t_traj_read = "skipped";
  if (only != "traj") {
  Clock t0;
  auto text = write_frames_text(text_frames, StructureFormat::Extxyz);
  if (!text || !write_text_file(xyz_path, *text, false)) {
    std::fprintf(stderr, "extxyz write failed\n");
    return 1;
  }
  t_xyz_write = since(t0);
  text->clear();
  text->shrink_to_fit();

  t0 = Clock();
  auto xyz_text = read_text_file(xyz_path);
  auto back = xyz_text ? read_frames_from_text(*xyz_text, StructureFormat::Extxyz) : decltype(read_frames_from_text("", StructureFormat::Xyz))(make_err(xyz_text.error()));
  if (!back || back->size() != frames) {
    std::fprintf(stderr, "extxyz read failed: %s\n", back ? "frame count" : back.error().display().c_str());
    return 1;
  }
  t_xyz_read = since(t0);
  }
  if (only != "extxyz") {
  Clock t0;

  if (!write_trajectory_file(traj_path, traj)) {
    std::fprintf(stderr, "traj write failed\n");
    return 1;
  }
  t_traj_write = since(t0);

  t0 = Clock();
  auto bytes = read_file_bytes(traj_path);
  auto tback = bytes ? read_trajectory(std::move(*bytes)) : decltype(read_trajectory(""))(make_err(bytes.error()));
  if (!tback || tback->size() != frames) {
    std::fprintf(stderr, "traj read failed\n");
    return 1;
  }
  t_traj_read = since(t0);
  }

  std::printf("frames %zu atoms %zu\n", frames, atoms);
  std::printf("extxyz write %s\nextxyz read  %s\n", t_xyz_write.c_str(), t_xyz_read.c_str());
  std::printf("traj   write %s\ntraj   read  %s\n", t_traj_write.c_str(), t_traj_read.c_str());
  return 0;
}
