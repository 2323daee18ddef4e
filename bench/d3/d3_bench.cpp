// D3(BJ) energy, forces and stress of periodic water boxes of about 1,000 and 10,000 atoms:
// the DFTD3 calculator engine (one thread) and the tight-binding path (one thread and every core).
// Usage: d3_bench [atoms...]   (default: 1000 10000)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "zephra/dispersion/d3_engine.hpp"
#include "zephra/dispersion/d3_tb.hpp"

using namespace zephra::dispersion;

namespace {

constexpr double kBohr = 1.8897261246257702;  // Bohr per Angstrom

// Water molecules on a simple cubic grid at liquid density (29.9 A^3 per molecule), each turned
// by a fixed pseudo-random rotation.
zephra::AtomicStructure water_box(std::size_t target_atoms) {
  const std::size_t molecules = (target_atoms + 2) / 3;
  std::size_t side = 1;
  while (side * side * side < molecules) ++side;
  const double spacing = std::cbrt(29.9);  // Angstrom
  std::vector<std::uint8_t> z;
  std::vector<zephra::Vec3> r;
  unsigned state = 12345u;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return double((state >> 8) & 0xffff) / 65536.0;
  };
  for (std::size_t m = 0; m < molecules; ++m) {
    const double cx = spacing * double(m % side), cy = spacing * double((m / side) % side),
                 cz = spacing * double(m / (side * side));
    const double a = 2 * M_PI * next(), b = std::acos(2 * next() - 1), c = 2 * M_PI * next();
    // O-H 0.9572 A, H-O-H 104.52 degrees, rotated by Euler angles (a, b, c).
    const double h = 0.9572, half = 0.5 * 104.52 * M_PI / 180.0;
    const zephra::Vec3 local[3] = {{0, 0, 0}, {h * std::sin(half), h * std::cos(half), 0}, {-h * std::sin(half), h * std::cos(half), 0}};
    const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b), cc = std::cos(c), sc = std::sin(c);
    const double rot[9] = {ca * cc - sa * cb * sc, -ca * sc - sa * cb * cc, sa * sb, sa * cc + ca * cb * sc,
                           -sa * sc + ca * cb * cc, -ca * sb, sb * sc, sb * cc, cb};
    for (int k = 0; k < 3; ++k) {
      const zephra::Vec3& p = local[k];
      zephra::Vec3 q{cx + rot[0] * p[0] + rot[1] * p[1] + rot[2] * p[2], cy + rot[3] * p[0] + rot[4] * p[1] + rot[5] * p[2],
                     cz + rot[6] * p[0] + rot[7] * p[1] + rot[8] * p[2]};
      for (double& x : q) x *= kBohr;
      z.push_back(k == 0 ? 8 : 1);
      r.push_back(q);
    }
  }
  auto s = zephra::AtomicStructure::from_numbers_and_positions(std::move(z), std::move(r));
  const double edge = spacing * double(side) * kBohr;
  s->lattice = zephra::Lattice::from_matrix(zephra::Mat3{{{edge, 0, 0}, {0, edge, 0}, {0, 0, edge}}});
  s->periodic_dimensions = 3;
  return *s;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1000, 10000};
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t target : sizes) {
    const zephra::AtomicStructure s = water_box(target);
    const std::size_t n = s.atomic_numbers.size();
    std::printf("water box: %zu atoms, edge %.2f Bohr\n", n, s.lattice->matrix[0][0]);

    auto engine = D3Engine::build("pbe", "bj");
    D3System sys;
    sys.numbers = s.atomic_numbers;
    sys.positions = s.positions;
    Mat3 cell{};
    for (int a = 0; a < 3; ++a) for (int b = 0; b < 3; ++b) cell[3 * a + b] = s.lattice->matrix[a][b];
    sys.cell = cell;
    sys.periodic = {true, true, true};
    auto t0 = std::chrono::steady_clock::now();
    auto out = engine->compute(sys, true);
    if (!out) {
      std::printf("  error: %s\n", out.error().display().c_str());
      return 1;
    }
    std::printf("  DFTD3 calculator (cut-offs 40/60 Bohr), 1 thread: %8.3f s  E = %.10f Ha\n", seconds_since(t0), out->energy);

    for (std::size_t threads : {std::size_t(1), cores}) {
      auto model = D3Model::create(1.0, 0.7875, 0.0, 0.4289, 4.4407, 14.0, s);
      if (!model) {
        std::printf("  error: %s\n", model.error().display().c_str());
        return 1;
      }
      model->threads = threads;
      t0 = std::chrono::steady_clock::now();
      auto d = d3_evaluate_with_derivatives(*model, s);
      if (!d) {
        std::printf("  error: %s\n", d.error().display().c_str());
        return 1;
      }
      double e = 0.0;
      for (double x : d->energies) e += x;
      std::printf("  tight-binding path (cut-offs 25/50 Bohr), %2zu threads: %8.3f s  E = %.10f Ha\n", threads,
                  seconds_since(t0), e);
    }
  }
  return 0;
}
