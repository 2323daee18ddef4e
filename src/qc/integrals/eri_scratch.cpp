// The per-thread scratch of the recursion path, lent out one lease at a time.
#include "zephra/qc/integrals/integrals.hpp"

namespace zephra::qc {
namespace {

// The scratch the thread keeps between leases; empty while a lease holds it.
thread_local std::unique_ptr<EriScratch> thread_scratch;

}  // namespace

EriScratchLease::EriScratchLease() : scratch_(std::move(thread_scratch)) {
  if (!scratch_) scratch_ = std::make_unique<EriScratch>();
}

EriScratchLease::~EriScratchLease() {
  if (scratch_ && !thread_scratch) thread_scratch = std::move(scratch_);
}

}  // namespace zephra::qc
