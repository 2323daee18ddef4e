// The screened weighted AO product (sparse_ao_dot) on blocks of 56 k points of (H2O)n in
// def2-SVP, on one thread and on 16, against the dense product bra diag(w) ket^T of the same
// block through dgemm_backend in the same run; prints the fraction of (block, shell pair) terms
// the screen keeps. Goal: faster than the dense product when fewer than half the terms survive.
// Usage: sparse_ao_bench [n] [k]   (defaults 64 and 4)
#include <tbb/task_arena.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zephra/linalg/products.hpp"
#include "zephra/qc/basis/basis_resolution.hpp"
#include "zephra/qc/xc/grid_screening.hpp"
#include "zephra/qc/xc/numint.hpp"
#include "zephra/qc/xc/sparse_ao.hpp"
#include "../common/bench_support.hpp"

using namespace zephra;
using namespace zephra::qc;

namespace {

template <class F>
double best_of(int reps, F&& f) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 64;
  const std::size_t k = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 4;
  const auto atoms = bench::water_cluster(n);
  const auto basis = resolve_basis_set("def2-svp", atoms);
  if (!basis) {
    std::fprintf(stderr, "basis: %s\n", basis.error().message.c_str());
    return 1;
  }
  Grids grid;
  if (!grid.build(atoms, *basis, true)) return 1;
  const auto loc = make_ao_loc(*basis);
  const std::size_t nbas = loc.size() - 1, nao = loc.back();
  const auto cond_r = get_overlap_cond(atoms, *basis);
  if (!cond_r) {
    std::fprintf(stderr, "overlap: %s\n", cond_r.error().message.c_str());
    return 1;
  }
  const auto& cond = *cond_r;
  ByteTable mask(nbas, nbas);
  for (std::size_t i = 0; i < mask.data.size(); ++i) mask.data[i] = cond.data[i] < kOverlapCondKeep ? 1 : 0;
  const std::size_t nblk_all = (grid.weights->size() + 55) / 56;
  for (std::size_t first : {nblk_all / 4, nblk_all / 2}) {
    const std::size_t ng = 56 * k;
    if (56 * first + ng > grid.weights->size()) continue;
    const auto& c = *grid.coords;
    const linalg::ConstMatView rows(c.data.data() + 3 * 56 * first, ng, 3);
    ByteTable si(k, nbas);
    for (std::size_t b = 0; b < k; ++b)
      for (std::size_t s = 0; s < nbas; ++s) si(b, s) = (*grid.non0tab)(first + b, s);
    const auto ao_r = eval_ao(atoms, *basis, rows, &si, 4);
    if (!ao_r) {
      std::fprintf(stderr, "eval_ao: %s\n", ao_r.error().message.c_str());
      return 1;
    }
    const auto& ao = *ao_r;
    const linalg::ConstMatView bra(ao.data.data(), nao, ng);
    const std::span<const double> w(grid.weights->data() + 56 * first, ng);
    std::size_t kept = 0;
    const std::uint64_t nbins = xc_nbins(grid.cutoff);
    for (std::size_t b = 0; b < k; ++b)
      for (std::size_t s = 0; s < nbas; ++s)
        for (std::size_t t = 0; t < nbas; ++t) {
          const std::uint64_t a = si(b, s), thr = nbins > a ? nbins - a : 1;
          kept += (a && si(b, t) >= thr && mask(s, t)) ? 1 : 0;
        }
    linalg::Matrix out(nao, nao), dense(nao, nao), bw(nao, ng);
    double t_sparse[2] = {}, t_dense[2] = {};
    const int threads[2] = {1, 16};
    for (int i = 0; i < 2; ++i) {
      tbb::task_arena arena(threads[i]);
      arena.execute([&] {
        t_sparse[i] = best_of(5, [&] {
          (void)sparse_ao_dot(out.view(), bra, bra, w, nbas, 1, nbins, si, mask, loc);
        });
        t_dense[i] = best_of(5, [&] {
          for (std::size_t mu = 0; mu < nao; ++mu)
            for (std::size_t g = 0; g < ng; ++g) bw(mu, g) = bra(mu, g) * w[g];
          (void)linalg::dgemm_backend(bw.view(), bra.transposed(), dense.view(), 1.0, 0.0);
        });
      });
    }
    std::printf("(H2O)%d def2-SVP nao=%zu block %zu x 56 points from block %zu: kept %.3f of (block, shell pair) "
                "terms; sparse_ao_dot 1 thread %.3e s, 16 threads %.3e s; dense product 1 thread %.3e s, 16 "
                "threads %.3e s\n",
                n, nao, k, first, double(kept) / double(k * nbas * nbas), t_sparse[0], t_sparse[1], t_dense[0],
                t_dense[1]);
  }
  return 0;
}
