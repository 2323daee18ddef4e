// Policies of the LAPACK-style kernels.
//
// The kernels exist in two instances that differ only in where their parallel steps run and
// how they multiply matrices: the one used by the quantum-chemistry engine hands its steps
// to the shared work-stealing pool (oneTBB) and its products to the platform BLAS; the
// tight-binding instance runs on the persistent algebra thread team and multiplies with its
// own strided kernel. The serial kernels are written once and take these two policies as
// arguments (the public entry points pass pool_executor() and blas_product()); the team
// instance supplies its own Executor (team cohorts, TB_THREADS read once per process) and
// strided_product(), and reuses every kernel unchanged. Messages are the same in both
// instances; the few routines whose behaviour differs (the Value-range cap of the selected
// eigenpairs) take it as an explicit argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <string_view>

#include "zephra/linalg/linalg_error.hpp"
#include "zephra/linalg/matrix.hpp"

namespace zephra::linalg {

// A reference to a callable of one task index, not owning it: executors and teams run their
// tasks before returning, so the callable a caller passes outlives every call. Unlike
// std::function, taking the reference never allocates, which the solves of an SCF loop rely on.
template <class R>
class IndexTaskRef {
 public:
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, IndexTaskRef> && std::is_invocable_r_v<R, const F&, std::size_t>)
  IndexTaskRef(const F& f)  // NOLINT: implicit, so that a lambda is passed as it is
      : object_(&f), call_([](const void* o, std::size_t i) -> R { return (*static_cast<const F*>(o))(i); }) {}
  R operator()(std::size_t i) const { return call_(object_, i); }

 private:
  const void* object_;
  R (*call_)(const void*, std::size_t);
};
using TaskRef = IndexTaskRef<void>;
// A task that can fail.
using StatusTaskRef = IndexTaskRef<LStatus>;

class Executor {
 public:
  virtual ~Executor() = default;
  // Threads the executor can run on, and whether the caller is one of them.
  virtual std::size_t threads() const = 0;
  virtual bool on_worker() const = 0;
  // Worker count of a routine that passed its size gate (its thread setting, the work, a
  // divisor and an item count); 1 means serial.
  virtual LResult<std::size_t> setting_threads(std::string_view variable, std::uint64_t work, std::uint64_t divisor,
                                               std::uint64_t items) const = 0;
  // Runs f(i) for every i < count and waits for all of them.
  virtual void run_tasks(std::size_t count, TaskRef f) const = 0;
  // Runs f and g, possibly at the same time, and waits for both.
  virtual void fork_join(const std::function<void()>& f, const std::function<void()>& g) const = 0;
};

class Product {
 public:
  virtual ~Product() = default;
  // C := alpha A B + beta C on strided views of matching shapes.
  virtual LStatus dgemm(ConstMatView a, ConstMatView b, MatView c, double alpha, double beta) const = 0;
  // Symmetric rank-2k (rank-k when q is null) update of a strip of rows of an upper triangle:
  // for the r x L strip C whose leading r x r block sits on the diagonal, C(i, j) += alpha
  // sum_t (P(t, i) Q(t, j) + Q(t, i) P(t, j)) (alpha P^T P) for j >= i only; P, Q are k x L.
  // The default forms every entry with the same two products, whatever the strip's height.
  virtual LStatus upper_rank_update(MatView c, ConstMatView p, const ConstMatView* q, double alpha) const;
};

// How the merge of divide and conquer spreads its rank-one work (the secular roots, the
// updated weights and the eigenvectors of the rank-one problem) over threads. Every root,
// weight and vector is computed by one task with the operations of the serial loop, so the
// results do not depend on the task count.
class MergeParallelism {
 public:
  virtual ~MergeParallelism() = default;
  // Task count for a merge with k secular roots; 1 runs the loops on the caller.
  virtual LResult<std::size_t> tasks(std::size_t k) const = 0;
  // Runs task(0) ... task(count - 1) and returns the failure of the lowest failed task.
  virtual LStatus run(std::size_t count, StatusTaskRef task) const = 0;
};
// Every merge on the calling thread.
const MergeParallelism& serial_merge();

// The shared work-stealing pool under the TB_* thread settings.
const Executor& pool_executor();
// Runs everything on the calling thread.
const Executor& serial_executor();
// The platform BLAS (dgemm_backend), and the own strided kernel.
const Product& blas_product();
const Product& strided_product();

}  // namespace zephra::linalg
