// Executor and product policies of the LAPACK-style kernels.
//
// The kernels of this layer exist in two instances: the one declared in lapack.hpp, which
// hands its parallel steps to the shared work-stealing pool (oneTBB) and its matrix products
// to the platform BLAS, and the tight-binding instance, which runs on the persistent algebra
// thread team and multiplies with its own strided kernel. The serial kernels are written once
// as templates over three policies and both instances instantiate them:
//   Executor  threads(), on_worker(), run_tasks(count, f) (spawn-and-wait of f(0..count)),
//             fork_join(f, g), and setting_threads(variable, work, divisor, items), the
//             worker count of a routine that passed its size gate;
//   Product   dgemm(A, B, C, alpha, beta): C := alpha A B + beta C on strided views;
//   Messages  the routine-name prefixes that differ between the instances.
// PoolExecutor and BlasProduct below are this instance's policies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <tbb/parallel_invoke.h>
#include <tbb/task_group.h>

#include "zephra/linalg/linalg_error.hpp"
#include "zephra/linalg/matrix.hpp"
#include "zephra/linalg/products.hpp"
#include "zephra/linalg/threads.hpp"

namespace zephra::linalg::detail {

struct PoolExecutor {
  static std::size_t threads() { return pool_thread_count(); }
  static bool on_worker() { return on_pool_worker(); }
  static LResult<std::size_t> setting_threads(std::string_view variable, std::uint64_t work, std::uint64_t divisor,
                                              std::uint64_t items) {
    return resolve_pool_threads(variable, work, divisor, items);
  }
  // Runs f(i) for every i < count as pool tasks and waits for all; OpenBLAS stays
  // single-threaded meanwhile so that tasks calling BLAS do not oversubscribe the cores.
  template <class F>
  static void run_tasks(std::size_t count, F&& f) {
    if (count == 0) return;
    BlasSerialScope pin;
    tbb::task_group group;
    for (std::size_t i = 1; i < count; ++i) group.run([&f, i] { f(i); });
    f(0);
    group.wait();
  }
  template <class F, class G>
  static void fork_join(F&& f, G&& g) {
    BlasSerialScope pin;
    tbb::parallel_invoke(f, g);
  }
};

struct BlasProduct {
  static LStatus dgemm(ConstMatView a, ConstMatView b, MatView c, double alpha, double beta) {
    return dgemm_backend(a, b, c, alpha, beta);
  }
};

// Plain strided product, C := alpha A B + beta C (used where no BLAS is wanted and as the
// general road of the BLAS fronts).
void strided_dgemm(ConstMatView a, ConstMatView b, MatView c, double alpha, double beta);

}  // namespace zephra::linalg::detail
