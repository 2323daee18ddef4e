// The executors and products that the kernels of this layer are parameterised with.
#include "zephra/linalg/policies.hpp"

#include <algorithm>

#include <cblas.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_group.h>

#include "pool.hpp"

namespace zephra::linalg {

namespace {

class PoolExecutor final : public Executor {
 public:
  std::size_t threads() const override { return pool_thread_count(); }
  bool on_worker() const override { return on_pool_worker(); }
  LResult<std::size_t> setting_threads(std::string_view variable, std::uint64_t work, std::uint64_t divisor,
                                       std::uint64_t items) const override {
    return resolve_pool_threads(variable, work, divisor, items);
  }
  // OpenBLAS stays single-threaded while pool tasks run, so that tasks calling BLAS do not
  // oversubscribe the cores.
  void run_tasks(std::size_t count, TaskRef f) const override {
    if (count == 0) return;
    BlasSerialScope pin;
    tbb::task_group group;
    for (std::size_t i = 1; i < count; ++i) group.run([&f, i] { f(i); });
    f(0);
    group.wait();
  }
  void fork_join(const std::function<void()>& f, const std::function<void()>& g) const override {
    BlasSerialScope pin;
    tbb::parallel_invoke(f, g);
  }
};

class SerialExecutor final : public Executor {
 public:
  std::size_t threads() const override { return 1; }
  bool on_worker() const override { return false; }
  LResult<std::size_t> setting_threads(std::string_view, std::uint64_t, std::uint64_t, std::uint64_t) const override {
    return std::size_t{1};
  }
  void run_tasks(std::size_t count, TaskRef f) const override {
    for (std::size_t i = 0; i < count; ++i) f(i);
  }
  void fork_join(const std::function<void()>& f, const std::function<void()>& g) const override {
    f();
    g();
  }
};

class BlasProduct final : public Product {
 public:
  LStatus dgemm(ConstMatView a, ConstMatView b, MatView c, double alpha, double beta) const override {
    return dgemm_backend(a, b, c, alpha, beta);
  }
  // Unit column strides (the callers' row-major storage): the diagonal block through
  // dsyrk/dsyr2k, the rest of the strip through dgemm.
  LStatus upper_rank_update(MatView c, ConstMatView p, const ConstMatView* q, double alpha) const override {
    const std::size_t r = c.rows, L = c.cols, k = p.rows;
    if (r == 0 || k == 0) return {};
    const int ir = ZTRY(cblas_i32("upper rank update rows", r));
    const int ik = ZTRY(cblas_i32("upper rank update k", k));
    const int ldc = static_cast<int>(c.rs), ldp = static_cast<int>(p.rs);
    if (q)
      cblas_dsyr2k(CblasRowMajor, CblasUpper, CblasTrans, ir, ik, alpha, p.data, ldp, q->data,
                   static_cast<int>(q->rs), 1.0, c.data, ldc);
    else
      cblas_dsyrk(CblasRowMajor, CblasUpper, CblasTrans, ir, ik, alpha, p.data, ldp, 1.0, c.data, ldc);
    if (r >= L) return {};
    const MatView strip = c.block(0, r, r, L - r);
    ZTRY_VOID(dgemm(p.block(0, 0, k, r).transposed(), (q ? *q : p).block(0, r, k, L - r), strip, alpha, 1.0));
    if (q) ZTRY_VOID(dgemm(q->block(0, 0, k, r).transposed(), p.block(0, r, k, L - r), strip, alpha, 1.0));
    return {};
  }
};

class StridedProduct final : public Product {
 public:
  LStatus dgemm(ConstMatView a, ConstMatView b, MatView c, double alpha, double beta) const override {
    if (c.cols != b.cols || c.rows != a.rows || a.cols != b.rows)
      return invalid_input("DGEMM backend: matrix dimensions are inconsistent");
    detail::strided_dgemm(a, b, c, alpha, beta);
    return {};
  }
};

class SerialMerge final : public MergeParallelism {
 public:
  LResult<std::size_t> tasks(std::size_t) const override { return std::size_t{1}; }
  LStatus run(std::size_t count, StatusTaskRef task) const override {
    for (std::size_t i = 0; i < count; ++i) ZTRY_VOID(task(i));
    return {};
  }
};

}  // namespace

LStatus Product::upper_rank_update(MatView c, ConstMatView p, const ConstMatView* q, double alpha) const {
  const std::size_t r = c.rows, L = c.cols, k = p.rows;
  if (r == 0 || k == 0) return {};
  // Rows in tiles of 32: the square on the diagonal goes through a copy (only its upper
  // triangle is written back), the rest of the tile's rows is updated in place.
  constexpr std::size_t kTile = 32;
  double tile[kTile * kTile];
  for (std::size_t i0 = 0; i0 < r; i0 += kTile) {
    const std::size_t h = std::min(kTile, r - i0);
    const MatView t(tile, h, h);
    for (std::size_t i = 0; i < h; ++i)
      for (std::size_t j = i; j < h; ++j) t(i, j) = c(i0 + i, i0 + j);
    auto update = [&](MatView dst, std::size_t col, std::size_t width) -> LStatus {
      const ConstMatView pr = p.block(0, i0, k, h).transposed();
      ZTRY_VOID(dgemm(pr, (q ? *q : p).block(0, col, k, width), dst, alpha, 1.0));
      if (q) ZTRY_VOID(dgemm(q->block(0, i0, k, h).transposed(), p.block(0, col, k, width), dst, alpha, 1.0));
      return {};
    };
    ZTRY_VOID(update(t, i0, h));
    for (std::size_t i = 0; i < h; ++i)
      for (std::size_t j = i; j < h; ++j) c(i0 + i, i0 + j) = t(i, j);
    if (i0 + h < L) ZTRY_VOID(update(c.block(i0, i0 + h, h, L - i0 - h), i0 + h, L - i0 - h));
  }
  return {};
}

const MergeParallelism& serial_merge() {
  static const SerialMerge m;
  return m;
}

const Executor& pool_executor() {
  static const PoolExecutor e;
  return e;
}
const Executor& serial_executor() {
  static const SerialExecutor e;
  return e;
}
const Product& blas_product() {
  static const BlasProduct p;
  return p;
}
const Product& strided_product() {
  static const StridedProduct p;
  return p;
}

}  // namespace zephra::linalg
