// One-electron matrices of (H2O)64 on a 3.1 Å simple cubic lattice in def2-SVP (192 atoms, 768
// shells, 1,536 AOs): S, T and V (192 point charges) on one thread and on every thread of the pool,
// next to libint2's one-body engines on one thread when the benchmark was built with libint2-dev;
// then the ECP matrix of (HI)16 (def2-SVP, def2-ECP on iodine) on one thread and on every thread.
// Usage: one_electron_bench [n]   (an n × n × n water lattice; default 4)
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "one_electron_fixtures.hpp"
#include "zephra/qc/integrals/ecp.hpp"
#include "zephra/qc/integrals/one_electron.hpp"

#ifdef ZEPHRA_BENCH_LIBINT2
// libint2's headers (and the Boost containers they use) do not build warning-free here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libint2.hpp>
#pragma GCC diagnostic pop
#endif

using namespace zephra::qc;

namespace {

constexpr double kBohrPerAngstrom = 1.8897261246257702;

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double time_on(int threads, const std::function<void()>& f) {
  double t = 0.0;
  tbb::task_arena(threads).execute([&] { t = seconds(f); });
  return t;
}

struct Molecule {
  std::vector<PositionedShell> shells;
  std::vector<PointCharge> nuclei;
};

// n³ copies of the water of the tests (O 0, 0, 0.225373; H 0, ±1.442312, −0.901495 bohr).
Molecule water_lattice(int n, double spacing_angstrom) {
  Molecule m;
  const double a = spacing_angstrom * kBohrPerAngstrom;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) {
        const double x = a * i, y = a * j, z = a * k;
        const std::array<double, 3> o{x, y, z + 0.225373}, h1{x, y + 1.442312, z - 0.901495},
            h2{x, y - 1.442312, z - 0.901495};
        fixtures::append_atom(m.shells, fixtures::kOxygenDef2Svp, o);
        fixtures::append_atom(m.shells, fixtures::kHydrogenDef2Svp, h1);
        fixtures::append_atom(m.shells, fixtures::kHydrogenDef2Svp, h2);
        m.nuclei.push_back({o[0], o[1], o[2], 8.0});
        m.nuclei.push_back({h1[0], h1[1], h1[2], 1.0});
        m.nuclei.push_back({h2[0], h2[1], h2[2], 1.0});
      }
  return m;
}

#ifdef ZEPHRA_BENCH_LIBINT2
// The same matrices through libint2's engines, upper shell-pair triangle, one thread.
void libint2_reference(const Molecule& m) {
  libint2::initialize();
  std::vector<libint2::Shell> shells;
  std::size_t max_nprim = 0;
  int max_l = 0;
  for (const PositionedShell& s : m.shells) {
    shells.push_back(libint2::Shell{libint2::svector<double>(s.exponents->begin(), s.exponents->end()),
                                    {{static_cast<int>(s.l), s.spherical,
                                      libint2::svector<double>(s.coefficients->begin(), s.coefficients->end())}},
                                    {{s.center[0], s.center[1], s.center[2]}}});
    max_nprim = std::max(max_nprim, s.exponents->size());
    max_l = std::max(max_l, static_cast<int>(s.l));
  }
  std::vector<std::pair<double, std::array<double, 3>>> charges;
  for (const PointCharge& q : m.nuclei) charges.push_back({q.charge, {{q.x, q.y, q.z}}});
  for (auto op : {libint2::Operator::overlap, libint2::Operator::kinetic, libint2::Operator::nuclear}) {
    libint2::Engine engine(op, max_nprim, max_l);
    if (op == libint2::Operator::nuclear) engine.set_params(charges);
    double sum = 0.0;
    const double t = seconds([&] {
      const auto& buf = engine.results();
      for (std::size_t i = 0; i < shells.size(); ++i)
        for (std::size_t j = i; j < shells.size(); ++j) {
          engine.compute(shells[i], shells[j]);
          if (buf[0]) sum += buf[0][0];
        }
    });
    std::printf("  libint2 %-8s 1 thread: %8.3f s   (checksum %.6e)\n",
                op == libint2::Operator::overlap ? "S" : op == libint2::Operator::kinetic ? "T" : "V", t, sum);
  }
  libint2::finalize();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const int all = tbb::info::default_concurrency();
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const Molecule w = water_lattice(n, 3.1);
  std::printf("(H2O)%d def2-SVP: %zu shells, %zu AOs, %zu charges\n", n * n * n, w.shells.size(), fixtures::nao(w.shells),
              w.nuclei.size());
  for (int threads : {1, all}) {
    std::vector<double> m;
    std::printf("  zephra  S        %2d threads: %8.3f s\n", threads, time_on(threads, [&] { m = build_overlap_matrix(w.shells); }));
    std::printf("  zephra  T        %2d threads: %8.3f s\n", threads, time_on(threads, [&] { m = build_kinetic_matrix(w.shells); }));
    std::printf("  zephra  V        %2d threads: %8.3f s\n", threads,
                time_on(threads, [&] { m = build_nuclear_matrix(w.shells, w.nuclei); }));
  }
#ifdef ZEPHRA_BENCH_LIBINT2
  libint2_reference(w);
#else
  std::printf("  (built without libint2-dev: no libint2 comparison)\n");
#endif

  // (HI)16: HI molecules (I at the origin, H at 3.04 bohr along z) on a 4 × 2 × 2 grid, 4 Å apart.
  std::vector<PositionedShell> hi;
  std::vector<Ecp> ecps;
  Ecp iodine;
  for (const auto& t : fixtures::kIodineEcpLocal) iodine.local.push_back({t.exponent, t.coefficient, t.power});
  for (const auto& ch : fixtures::kIodineEcpSemilocal) {
    iodine.semilocal.emplace_back();
    for (const auto& t : ch) iodine.semilocal.back().push_back({t.exponent, t.coefficient, t.power});
  }
  const double a = 4.0 * kBohrPerAngstrom;
  std::size_t atom = 0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k) {
        fixtures::append_atom(hi, fixtures::kIodineDef2Svp, {a * i, a * j, a * k});
        iodine.atom = atom;
        ecps.push_back(iodine);
        fixtures::append_atom(hi, fixtures::kHydrogenDef2Svp, {a * i, a * j, a * k + 3.04});
        atom += 2;
      }
  std::printf("(HI)16 def2-SVP + def2-ECP: %zu shells, %zu AOs\n", hi.size(), fixtures::nao(hi));
  for (int threads : {1, all}) {
    std::vector<double> u;
    std::printf("  zephra  ECP      %2d threads: %8.3f s\n", threads,
                time_on(threads, [&] { u = *build_ecp_matrix(hi, ecps); }));
  }
  return 0;
}
