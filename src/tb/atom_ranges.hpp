// Contiguous atom ranges on scoped worker threads, for kernels in which every range writes only
// entries owned by its own atoms: the result is then the same for every split and thread count.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "zephra/linalg/threads.hpp"
#include "zephra/tb/scf_support.hpp"

namespace zephra::tb {

// fn(first, end) over [0, n): once on the calling thread, or over ranges balanced by `weights`
// on scoped workers when TB_THREADS asks for them and `work` reaches `grain` per worker.
template <class Fn>
TbStatus run_over_atom_ranges(const std::vector<std::uint64_t>& weights, std::uint64_t work, std::uint64_t grain,
                              Fn fn) {
  const std::size_t n = weights.size();
  const std::size_t k = ZTRY(tb_thread_count(n, static_cast<std::size_t>(work), static_cast<std::size_t>(grain)));
  if (k < 2) return fn(std::size_t{0}, n);
  const std::vector<linalg::WorkRange> ranges = linalg::split_into_ranges(weights, k);
  if (ranges.size() < 2) return fn(std::size_t{0}, n);
  std::vector<TbStatus> status(ranges.size());
  {
    std::vector<std::jthread> workers;
    workers.reserve(ranges.size());
    for (std::size_t r = 0; r < ranges.size(); ++r)
      workers.emplace_back([&, r] { status[r] = fn(ranges[r].first, ranges[r].second); });
  }
  for (TbStatus& s : status)
    if (!s) return s;
  return {};
}

}  // namespace zephra::tb
