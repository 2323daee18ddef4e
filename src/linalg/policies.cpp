// The executors and products that the kernels of this layer are parameterised with.
#include "zephra/linalg/policies.hpp"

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
  void run_tasks(std::size_t count, const std::function<void(std::size_t)>& f) const override {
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
  void run_tasks(std::size_t count, const std::function<void(std::size_t)>& f) const override {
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

}  // namespace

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
