// ASE as a black-box peer for what the Python functions cannot carry: calculator results.
// Frames with energies, forces and stresses written here are read by ase.io; a trajectory ASE
// writes with single-point results is read here. Skipped when Debian's python3-ase is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "zephra/core/units.hpp"
#include "zephra/io/trajectory.hpp"

using namespace zephra;
using namespace zephra::io;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

bool ase_available() {
  return std::system((std::string(kPython) + " -c 'import ase.io' > /dev/null 2>&1").c_str()) == 0;
}

// Runs a Python script and returns its standard output.
std::string run_python(const std::string& script, const std::filesystem::path& dir) {
  const auto file = dir / "peer.py";
  FILE* f = std::fopen(file.c_str(), "w");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  const std::string cmd = std::string(kPython) + " " + file.string();
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  return out;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "zephra-ase-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(AsePeer, AseReadsOurCalculatorResultsAcrossTableGrowth) {
  if (!ase_available()) GTEST_SKIP() << "python3-ase is not installed";
  TempDir dir;
  std::vector<TrajFrame> frames;
  for (int k = 0; k < 45; ++k) {
    const bool small = k % 9 == 4;  // composition changes now and then
    auto s = small ? AtomicStructure::from_numbers_and_positions({6, 8}, {Vec3{0, 0, 0}, Vec3{0, 0, 2.1}})
                   : AtomicStructure::from_numbers_and_positions({8, 1, 1}, {Vec3{0, 0, 0.1 * k}, Vec3{0, 1.4, -0.9}, Vec3{0, -1.4, -0.9}});
    TrajFrame f;
    f.atoms = NativeAtoms::from_structure(std::move(*s));
    f.atoms.set_cell(Mat3{Vec3{15, 0, 0}, Vec3{0, 15, 0}, Vec3{0, 0, 15}}, Pbc{true, true, true});
    const std::size_t n = f.atoms.atom_count();
    f.energy = -1.0 - 0.01 * k;
    f.free_energy = -1.1 - 0.01 * k;
    f.forces = std::vector<Vec3>(n, Vec3{0.01 * k, -0.02, 0.03});
    f.stress = std::array<double, 6>{1e-5, 2e-5, 3e-5, 0, -1e-6, 4e-6 * k};
    f.calculator_name = "lj";
    f.info = Json{{"k", k}};
    frames.push_back(std::move(f));
  }
  const std::string path = (dir.path / "ours.traj").string();
  ASSERT_TRUE(write_trajectory_file(path, frames));
  const std::string out = run_python(
      "import ase.io\n"
      "for a in ase.io.read('" + path + "', ':'):\n"
      "    c = a.calc\n"
      "    print(len(a), a.info['k'], repr(c.get_potential_energy()), repr(c.get_property('free_energy', a)),"
      " repr(float(c.get_forces()[0][0])), repr(float(c.get_stress()[5])))\n",
      dir.path);
  std::istringstream lines(out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::size_t natoms;
    int k;
    double e, fe, fx, s5;
    ASSERT_EQ(std::sscanf(line.c_str(), "%zu %d %lf %lf %lf %lf", &natoms, &k, &e, &fe, &fx, &s5), 6) << line;
    const TrajFrame& f = frames[static_cast<std::size_t>(count)];
    EXPECT_EQ(k, count);
    EXPECT_EQ(natoms, f.atoms.atom_count());
    EXPECT_NEAR(e, *f.energy * units::kHartreeToEv, 1e-12);
    EXPECT_NEAR(fe, *f.free_energy * units::kHartreeToEv, 1e-12);
    EXPECT_NEAR(fx, (*f.forces)[0][0] * units::kHartreePerBohrToEvPerAngstrom, 1e-12);
    EXPECT_NEAR(s5, (*f.stress)[5] * units::kHartreePerBohr3ToEvPerAngstrom3, 1e-12);
  }
  EXPECT_EQ(count, 45);
}

TEST(AsePeer, WeReadAseSinglePointResults) {
  if (!ase_available()) GTEST_SKIP() << "python3-ase is not installed";
  TempDir dir;
  const std::string path = (dir.path / "ase.traj").string();
  run_python(
      "import numpy as np\n"
      "from ase import Atoms\n"
      "from ase.calculators.singlepoint import SinglePointCalculator\n"
      "from ase.io.trajectory import Trajectory\n"
      "with Trajectory('" + path + "', 'w') as t:\n"
      "    for k in range(44):\n"
      "        a = Atoms('NH3' if k % 5 else 'N2', positions=np.arange(12 if k % 5 else 6).reshape(-1, 3) * 0.5,"
      " cell=[5, 6, 7], pbc=[True, False, True])\n"
      "        a.set_tags(range(len(a)))\n"
      "        a.calc = SinglePointCalculator(a, energy=-2.0 * k, forces=np.full((len(a), 3), 0.5 * k),"
      " stress=[1, 2, 3, 4, 5, 6.0 * k])\n"
      "        t.write(a)\n",
      dir.path);
  auto bytes = read_file_bytes(path);
  ASSERT_TRUE(bytes);
  auto frames = read_trajectory(std::move(*bytes));
  ASSERT_TRUE(frames) << frames.error().display();
  ASSERT_EQ(frames->size(), 44u);
  for (std::size_t k = 0; k < 44; ++k) {
    const TrajFrame& f = (*frames)[k];
    EXPECT_EQ(f.atoms.atom_count(), k % 5 ? 4u : 2u);
    EXPECT_EQ(f.atoms.pbc, (Pbc{true, false, true}));
    EXPECT_EQ(f.atoms.tags.back(), static_cast<std::int32_t>(f.atoms.atom_count() - 1));
    ASSERT_TRUE(f.energy && f.forces && f.stress);
    EXPECT_NEAR(*f.energy * units::kHartreeToEv, -2.0 * k, 1e-12);
    EXPECT_NEAR((*f.forces)[1][2] * units::kHartreePerBohrToEvPerAngstrom, 0.5 * k, 1e-12);
    EXPECT_NEAR((*f.stress)[5] * units::kHartreePerBohr3ToEvPerAngstrom3, 6.0 * k, 1e-12);
    EXPECT_NEAR(f.atoms.structure.positions[1][0] * units::kBohrToAngstrom, 1.5, 1e-12);
  }
}
