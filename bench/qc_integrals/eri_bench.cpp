// Four-centre electron-repulsion integrals of benzene in def2-TZVP (90 shells, 222 spherical or
// 270 Cartesian AOs): all 8,386,560 unique shell quartets (ab|cd) with a ≥ b, c ≥ d, ab ≥ cd,
// one thread, no screening, Cartesian blocks. Times the quartet front on the chosen path
// (automatic by default; `recursion`: pair lists, class kernels up to (6, 6), horizontal transfer;
// `rys`: Rys quadrature throughout) against libint2's Coulomb engine on the same shells when
// libint2 is available, and the (pp|pp), (dd|dd) and (ff|ff) quartets on their own (def2-TZVP
// has no g shells). The sums of squares of all integrals must agree between the two engines.
//
//   build/bench/qc_integrals/eri [--path auto|recursion|rys] [--classes-only] [--no-libint2]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "eri_test_support.hpp"
#include "zephra/core/units.hpp"

#ifdef ZEPHRA_BENCH_LIBINT2
#include <libint2.hpp>
#endif

namespace {

using zephra::qc::ncart;
using zephra::qc::test::TestShell;

struct BenchShell {
  std::size_t l;
  std::array<double, 3> angstrom;
  std::vector<double> exponents, coefficients;
};

const BenchShell kBenzene[] = {
#include "benzene_def2_tzvp.inc"
};

using Visit = std::function<void(std::size_t, std::size_t, std::size_t, std::size_t)>;

// Every unique quartet whose four shells pass the filter, in canonical order.
void for_each_quartet(const std::vector<TestShell>& shells, const std::function<bool(std::size_t)>& keep,
                      const Visit& visit) {
  const std::size_t n = shells.size();
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b <= a; ++b) {
      if (!keep(a) || !keep(b)) continue;
      const std::size_t ab = a * (a + 1) / 2 + b;
      for (std::size_t c = 0; c <= a; ++c)
        for (std::size_t d = 0; d <= c; ++d) {
          if (c * (c + 1) / 2 + d > ab || !keep(c) || !keep(d)) continue;
          visit(a, b, c, d);
        }
    }
}

struct Timing {
  double seconds = 0;
  double sum_squares = 0;
  std::size_t quartets = 0;
  std::size_t rys_quartets = 0;
};

Timing run_front(const std::vector<TestShell>& shells, zephra::qc::EriPath path,
                 const std::function<bool(std::size_t)>& keep) {
  // Positioned shells whose normalised coefficients are those of the test shells.
  std::vector<zephra::qc::PositionedShell> positioned;
  for (const TestShell& t : shells) {
    zephra::qc::PositionedShell p;
    p.exponents = std::make_shared<const std::vector<double>>(t.exponents);
    p.coefficients = std::make_shared<const std::vector<double>>(t.coefficients);
    p.normalized_coefficients = p.coefficients;
    p.l = t.l;
    p.center = t.center;
    positioned.push_back(p);
  }
  std::vector<double> block(ncart(3) * ncart(3) * ncart(3) * ncart(3));
  Timing t;
  const auto start = std::chrono::steady_clock::now();
  for_each_quartet(shells, keep, [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
    const zephra::qc::QuartetShell q[4] = {{&positioned[a], shells[a].coefficients},
                                           {&positioned[b], shells[b].coefficients},
                                           {&positioned[c], shells[c].coefficients},
                                           {&positioned[d], shells[d].coefficients}};
    const std::size_t n = zephra::qc::test::block_size(shells[a], shells[b], shells[c], shells[d]);
    std::fill_n(block.begin(), n, 0.0);
    zephra::qc::eri_quartet_select(path, q[0], q[1], q[2], q[3], std::span<double>(block.data(), n));
    for (std::size_t i = 0; i < n; ++i) t.sum_squares += block[i] * block[i];
    const std::uint64_t P = shells[a].exponents.size() * shells[b].exponents.size() * shells[c].exponents.size() *
                            shells[d].exponents.size();
    t.rys_quartets +=
        !zephra::qc::eri_quartet_uses_recursion(path, shells[a].l, shells[b].l, shells[c].l, shells[d].l, P);
    ++t.quartets;
  });
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return t;
}

#ifdef ZEPHRA_BENCH_LIBINT2
Timing run_libint2(const std::vector<TestShell>& shells, const std::vector<BenchShell>& raw,
                   const std::function<bool(std::size_t)>& keep) {
  std::vector<libint2::Shell> ls;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto& r = raw[i];
    libint2::svector<double> e(r.exponents.begin(), r.exponents.end()), c(r.coefficients.begin(), r.coefficients.end());
    ls.push_back(libint2::Shell{e,
                                {libint2::Shell::Contraction{static_cast<int>(r.l), false, c}},
                                {{shells[i].center[0], shells[i].center[1], shells[i].center[2]}}});
  }
  libint2::Engine engine(libint2::Operator::coulomb, 6, 3, 0, 0.0);
  const auto& results = engine.results();
  Timing t;
  const auto start = std::chrono::steady_clock::now();
  for_each_quartet(shells, keep, [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
    engine.compute(ls[a], ls[b], ls[c], ls[d]);
    const double* v = results[0];
    const std::size_t n = ls[a].size() * ls[b].size() * ls[c].size() * ls[d].size();
    if (v)
      for (std::size_t i = 0; i < n; ++i) t.sum_squares += v[i] * v[i];
    ++t.quartets;
  });
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return t;
}
#endif

void report(const char* label, const Timing& ours, const Timing* ref) {
  std::printf("%-10s %9zu quartets (%5.1f%% Rys)  zephra %8.3f s", label, ours.quartets,
              100.0 * static_cast<double>(ours.rys_quartets) / static_cast<double>(ours.quartets), ours.seconds);
  if (ref) {
    std::printf("  libint2 %8.3f s  ratio %5.2f  sum of squares %.15e / %.15e", ref->seconds,
                ours.seconds / ref->seconds, ours.sum_squares, ref->sum_squares);
  } else {
    std::printf("  sum of squares %.15e", ours.sum_squares);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool classes_only = false, use_libint2 = true;
  zephra::qc::EriPath path = zephra::qc::EriPath::Automatic;
  const char* path_name = "auto";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--classes-only") == 0) {
      classes_only = true;
    } else if (std::strcmp(argv[i], "--no-libint2") == 0) {
      use_libint2 = false;
    } else if (std::strcmp(argv[i], "--path") == 0 && i + 1 < argc) {
      path_name = argv[++i];
      if (std::strcmp(path_name, "recursion") == 0)
        path = zephra::qc::EriPath::Recursion;
      else if (std::strcmp(path_name, "rys") == 0)
        path = zephra::qc::EriPath::Rys;
      else if (std::strcmp(path_name, "auto") != 0)
        path_name = nullptr;
    } else {
      path_name = nullptr;
    }
    if (!path_name) {
      std::fprintf(stderr, "usage: %s [--path auto|recursion|rys] [--classes-only] [--no-libint2]\n", argv[0]);
      return 2;
    }
  }
  std::vector<BenchShell> raw(std::begin(kBenzene), std::end(kBenzene));
  std::vector<TestShell> shells;
  for (const auto& r : raw) {
    std::array<double, 3> bohr;
    for (int k = 0; k < 3; ++k) bohr[k] = r.angstrom[k] * zephra::units::kAngstromToBohr;
    shells.push_back(zephra::qc::test::contraction_normalised(r.l, bohr, r.exponents, r.coefficients));
  }
#ifdef ZEPHRA_BENCH_LIBINT2
  if (use_libint2) libint2::initialize();
#else
  use_libint2 = false;
#endif
  std::printf("benzene/def2-TZVP: %zu shells, one thread, no screening, Cartesian blocks, path %s\n", shells.size(),
              path_name);

  struct Subset {
    const char* label;
    std::function<bool(std::size_t)> keep;
  };
  std::vector<Subset> subsets;
  if (!classes_only) subsets.push_back({"all", [](std::size_t) { return true; }});
  for (std::size_t l = 1; l <= 3; ++l) {
    static const char* names[] = {"", "(pp|pp)", "(dd|dd)", "(ff|ff)"};
    subsets.push_back({names[l], [&shells, l](std::size_t i) { return shells[i].l == l; }});
  }
  for (const auto& s : subsets) {
    const Timing ours = run_front(shells, path, s.keep);
#ifdef ZEPHRA_BENCH_LIBINT2
    if (use_libint2) {
      const Timing ref = run_libint2(shells, raw, s.keep);
      report(s.label, ours, &ref);
      continue;
    }
#endif
    report(s.label, ours, nullptr);
  }
#ifdef ZEPHRA_BENCH_LIBINT2
  if (use_libint2) libint2::finalize();
#endif
  return 0;
}
