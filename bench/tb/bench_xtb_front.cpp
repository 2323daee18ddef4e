// Energy and forces through the XTB calculator for benzene and the (H2O)64 anchor cluster,
// against Debian's xtb 6.5.1 on the same geometries in the same run (both on the thread count
// given, 16 by default). Goal: no slower than xtb (anchor: 3.61 s for (H2O)64 with xtb).
//
//   build/bench/tb/tb_xtb_front [threads] [repeats]
//
// xtb is run as a black box (`xtb mol.xyz --gfn 2 --grad`) in a scratch directory; when it is not
// installed only our own times are printed. A calculation this build cannot do yet prints the
// refusal instead of a time.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_common.hpp"
#include "zephra/core/native_atoms.hpp"
#include "zephra/core/units.hpp"
#include "zephra/tb/tb_calculator.hpp"

namespace {

using namespace zephra;

AtomicStructure benzene() {
  std::vector<std::uint8_t> z;
  std::vector<Vec3> r;
  for (int k = 0; k < 6; ++k) {
    const double a = k * 3.14159265358979323846 / 3.0;
    z.push_back(6);
    r.push_back({1.39 * std::cos(a), 1.39 * std::sin(a), 0.0});
    z.push_back(1);
    r.push_back({2.47 * std::cos(a), 2.47 * std::sin(a), 0.0});
  }
  return *AtomicStructure::from_numbers_and_angstrom_positions(std::move(z), std::move(r));
}

// 4 x 4 x 4 water molecules: the anchor cluster.
AtomicStructure water64() { return bench::water_grid(4); }

const char* symbol(int z) { return z == 1 ? "H" : z == 6 ? "C" : z == 8 ? "O" : "X"; }

double xtb_seconds(const AtomicStructure& s, int threads, int repeats) {
  if (std::system("command -v xtb > /dev/null 2>&1") != 0) return -1.0;
  const auto dir = std::filesystem::temp_directory_path() / "zephra_bench_xtb";
  std::filesystem::create_directories(dir);
  {
    std::ofstream xyz(dir / "mol.xyz");
    xyz << s.positions.size() << "\n\n";
    for (std::size_t i = 0; i < s.positions.size(); ++i) {
      xyz << symbol(s.atomic_numbers[i]);
      for (double c : s.positions[i]) xyz << " " << c / units::kAngstromToBohrStructure;
      xyz << "\n";
    }
  }
  const std::string cmd = "cd " + dir.string() + " && OMP_NUM_THREADS=" + std::to_string(threads) +
                          " OMP_STACKSIZE=1G xtb mol.xyz --gfn 2 --grad > xtb.out 2>&1";
  int status = 0;
  const double ms = bench::best_ms(repeats, [&] { status = std::system(cmd.c_str()); });
  return status == 0 ? ms / 1000.0 : -1.0;
}

void run(const char* label, const AtomicStructure& s, int threads, int repeats) {
  NativeAtoms atoms;
  atoms.structure = s;
  auto calc = tb::TbCalculator::build(XtbSpec{}, atoms);
  std::string refusal;
  const std::vector<std::string> names{"energy", "forces"};
  double ms = -1.0;
  if (!calc) {
    refusal = calc.error().display();
  } else {
    ms = bench::best_ms(repeats, [&] {
      NativeAtoms moved = atoms;
      moved.structure.positions[0][0] += 1e-6;  // a new geometry each time: no cached result
      auto r = (*calc)->calculate(moved, names);
      if (!r) refusal = r.error().display();
    });
  }
  const double xtb = xtb_seconds(s, threads, repeats);
  std::printf("%-10s %5zu atoms  zephra: ", label, s.positions.size());
  if (refusal.empty()) std::printf("%8.3f s", ms / 1000.0);
  else std::printf("refused (%s)", refusal.c_str());
  if (xtb >= 0.0) std::printf("  xtb: %8.3f s\n", xtb);
  else std::printf("  xtb: not run\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 16;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  setenv("TB_THREADS", std::to_string(threads).c_str(), 1);
  std::printf("energy + forces, %d threads, best of %d\n", threads, repeats);
  run("benzene", benzene(), threads, repeats);
  run("(H2O)64", water64(), threads, repeats);
  return 0;
}
