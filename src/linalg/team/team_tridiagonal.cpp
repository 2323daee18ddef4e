// Householder tridiagonal reduction of the tight-binding instance, on the upper triangle
// only: panels of 32 columns whose symmetric matrix-vector products are split over the
// algebra thread team, and a trailing rank-2k update in 64 x 64 tiles whose off-diagonal
// stripes run as one cohort. The strict lower triangle is neither read nor written (callers
// keep stale values there).
//
// Every parallel step gives the same bits as the serial one: the symmetric product keeps one
// partial vector per block row of 32 rows, whatever worker forms it, and sums them in block
// order; the stripes of the trailing update are disjoint and every entry is formed by the
// same two products.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "team_internal.hpp"
#include "zephra/linalg/team.hpp"
#include "zephra/support/format.hpp"

namespace zephra::linalg::team {

namespace {

constexpr std::size_t kTile = 64;           // tiles of the trailing update
constexpr std::size_t kSymvBlock = 32;      // block rows of the symmetric product
constexpr std::uint64_t kPanelGrain = 15000;     // elements of the panel block per thread
constexpr std::uint64_t kStripeGrain = 1000000;  // multiply-adds per stripe item
// Spinning workers of a panel at most: its symmetric products are bound by memory bandwidth,
// which about eight cores saturate; more spinners gain nothing and take the cores that the
// leader's serial steps and the rest of the system need, so the panel stalls whenever the
// leader is preempted.
constexpr std::size_t kPanelWorkers = 8;

// row . x over n entries (four running sums, combined pairwise), and y += s row when s != 0.
template <bool kUnit>
double fused_dot_axpy(const double* row, std::ptrdiff_t cs, const double* x, double* y, std::size_t n, double s) {
  auto at = [&](std::size_t j) { return kUnit ? row[j] : row[static_cast<std::ptrdiff_t>(j) * cs]; };
  double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const double a0 = at(j), a1 = at(j + 1), a2 = at(j + 2), a3 = at(j + 3);
    d0 += a0 * x[j];
    d1 += a1 * x[j + 1];
    d2 += a2 * x[j + 2];
    d3 += a3 * x[j + 3];
    if (s != 0.0) {
      y[j] += s * a0;
      y[j + 1] += s * a1;
      y[j + 2] += s * a2;
      y[j + 3] += s * a3;
    }
  }
  double d = (d0 + d1) + (d2 + d3);
  for (; j < n; ++j) {
    d += at(j) * x[j];
    if (s != 0.0) y[j] += s * at(j);
  }
  return d;
}

// The partial vector of block row b (rows 32b .. 32b + 31 of the order-n block) covers the
// entries 32b .. n - 1; the vectors are stored one after the other.
std::size_t partial_offset(std::size_t n, std::size_t b) { return b * n - kSymvBlock * (b * (b - 1) / 2); }

// q := the contribution of the rows of block row b to A x (upper triangle of A(0..n, 0..n)):
// for each row r, its dot product right of the diagonal (into q[r]) and, by symmetry, its
// multiples of x[r] (into q[j], j > r).
void symv_block_row(MatView a, std::size_t n, const double* x, std::size_t b, double* q) {
  const std::size_t r0 = b * kSymvBlock, r1 = std::min(n, r0 + kSymvBlock);
  std::fill(q, q + (n - r0), 0.0);
  for (std::size_t r = r0; r < r1; ++r) {
    const double* row = a.ptr(r, 0);
    const std::size_t len = n - r - 1;
    const double* right = len > 0 ? a.ptr(r, r + 1) : row;
    double* qr = q + (r - r0);
    const double dot = a.cs == 1 ? fused_dot_axpy<true>(right, 1, x + r + 1, qr + 1, len, x[r])
                                 : fused_dot_axpy<false>(right, a.cs, x + r + 1, qr + 1, len, x[r]);
    qr[0] += x[r] * a(r, r) + dot;
  }
}

// The hand-off between a panel's leader and the workers it borrowed for the panel: the
// workers spin between the panel's products instead of sleeping, so each of the up to 32
// products per panel costs no wake-up. A product is a list of items that the leader and the
// workers claim one at a time from a counter tagged with the product's generation, so a
// worker that the system has descheduled delays nobody: the others take its share, and a
// late claim for a finished product fails on the tag. Generation, counter and completion
// count live on their own cache lines.
struct SpinSlot {
  alignas(128) std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> stop{false};
  std::atomic<const TaskRef*> job{nullptr};
  // One snapshot of the running product: generation tag (20 bits), item count and next
  // unclaimed item (22 bits each), so that a claim sees a consistent count.
  alignas(128) std::atomic<std::uint64_t> next{0};
  alignas(128) std::atomic<std::size_t> done{0};
};

constexpr unsigned kItemBits = 22;
constexpr std::uint64_t kItemMask = (std::uint64_t{1} << kItemBits) - 1;
constexpr std::uint64_t kTagMask = (std::uint64_t{1} << (64 - 2 * kItemBits)) - 1;

// Busy-waits with the processor's spin hint, yielding the core now and then so that a
// machine shared with other work keeps moving.
template <class Ready>
void spin_until(Ready&& ready) {
  for (unsigned turns = 1; !ready(); ++turns) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (turns % 64 == 0) std::this_thread::yield();
  }
}

// Claims and runs items of the product of generation g until none is left.
void claim_items(SpinSlot& slot, std::uint64_t g, const TaskRef& job) {
  std::uint64_t cur = slot.next.load(std::memory_order_acquire);
  while ((cur >> (2 * kItemBits)) == (g & kTagMask) && (cur & kItemMask) < ((cur >> kItemBits) & kItemMask)) {
    if (!slot.next.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) continue;
    job(cur & kItemMask);
    slot.done.fetch_add(1, std::memory_order_release);
    cur = slot.next.load(std::memory_order_acquire);
  }
}

void spin_worker_loop(SpinSlot& slot) {
  std::uint64_t seen = 0;
  while (true) {
    std::uint64_t g = seen;
    spin_until([&] { return (g = slot.generation.load(std::memory_order_acquire)) != seen; });
    seen = g;
    if (slot.stop.load(std::memory_order_acquire)) return;
    claim_items(slot, g, *slot.job.load(std::memory_order_acquire));
  }
}

// Releases the spinning workers when the panel ends, also on failure.
struct SlotRelease {
  SpinSlot& slot;
  ~SlotRelease() {
    slot.stop.store(true, std::memory_order_release);
    slot.generation.fetch_add(1, std::memory_order_acq_rel);
  }
};

// The workers a panel's products may use: the leader alone, or the leader and the workers
// spinning on a slot.
struct PanelCrew {
  SpinSlot* slot = nullptr;

  // Runs job(0) ... job(items - 1), each once, and returns when all have finished.
  void run(std::size_t items, const TaskRef& job) const {
    if (!slot || items < 2 || items > kItemMask) {
      for (std::size_t i = 0; i < items; ++i) job(i);
      return;
    }
    const std::uint64_t g = slot->generation.load(std::memory_order_relaxed) + 1;
    slot->job.store(&job, std::memory_order_relaxed);
    slot->done.store(0, std::memory_order_relaxed);
    slot->next.store((g & kTagMask) << (2 * kItemBits) | static_cast<std::uint64_t>(items) << kItemBits,
                     std::memory_order_relaxed);
    slot->generation.store(g, std::memory_order_release);
    claim_items(*slot, g, job);
    spin_until([&] { return slot->done.load(std::memory_order_acquire) == items; });
  }
};

// y(0..n) := A(0..n, 0..n) x from the upper triangle. Each block row of 32 rows is one item
// with its own partial vector; y sums the partials in block order, in column chunks.
void submatrix_dsymv(MatView a, std::size_t n, const double* x, double* y, const PanelCrew& crew,
                     std::vector<double>& partial) {
  if (n == 0) return;
  const std::size_t blocks = (n + kSymvBlock - 1) / kSymvBlock;
  if (partial.size() < partial_offset(n, blocks)) partial.resize(partial_offset(n, blocks), 0.0);
  double* q = partial.data();
  crew.run(blocks, [&](std::size_t b) { symv_block_row(a, n, x, b, q + partial_offset(n, b)); });
  constexpr std::size_t kChunk = 256;
  crew.run((n + kChunk - 1) / kChunk, [&](std::size_t chunk) {
    const std::size_t j0 = chunk * kChunk, j1 = std::min(n, j0 + kChunk);
    std::fill(y + j0, y + j1, 0.0);
    for (std::size_t b = 0; b * kSymvBlock < j1; ++b) {
      const std::size_t r0 = b * kSymvBlock;
      const double* qb = q + partial_offset(n, b);
      for (std::size_t j = std::max(j0, r0); j < j1; ++j) y[j] += qb[j - r0];
    }
  });
}

// Rows per item of the panel's row-wise updates.
constexpr std::size_t kRowBlock = 128;
std::size_t row_blocks(std::size_t rows) { return (rows + kRowBlock - 1) / kRowBlock; }

// Reduces the last nb columns of the leading order-m block of A (upper triangle), writing E,
// TAU, the reflectors into A and W such that the trailing block is updated by
// A := A - V W^T - W V^T (reference DLATRD, UPLO = 'U').
LStatus DLATRD(MatView a, std::size_t m, std::size_t nb, std::span<double> e, std::span<double> tau, MatView w,
               ReductionScratch& ws, const PanelCrew& crew) {
  resize_array(ws.product, nb);
  for (std::size_t c = m; c-- > m - nb;) {
    const std::size_t iw = c - (m - nb), later = m - 1 - c;  // panel columns right of c
    if (later > 0) {
      // A(0..c, c) -= A(0..c, c+1..m) W(c, iw+1..)^T + W(0..c, iw+1..) A(c, c+1..m)^T, in
      // blocks of rows over the crew (every row takes the same sums).
      crew.run(row_blocks(c + 1), [&](std::size_t b) {
        const std::size_t r1 = std::min(c + 1, (b + 1) * kRowBlock);
        for (std::size_t r = b * kRowBlock; r < r1; ++r) {
          double s = 0.0, t = 0.0;
          for (std::size_t q = 0; q < later; ++q) s += a(r, c + 1 + q) * w(c, iw + 1 + q);
          for (std::size_t q = 0; q < later; ++q) t += w(r, iw + 1 + q) * a(c, c + 1 + q);
          a(r, c) += -s - t;
        }
      });
    }
    if (c == 0) break;
    double alpha = a(c - 1, c);
    const double t = householder_reflector(c, alpha, c > 1 ? a.ptr(0, c) : &alpha, a.rs);
    tau[c - 1] = t;
    e[c - 1] = alpha;
    a(c - 1, c) = 1.0;
    resize_array(ws.reflector, c);
    resize_array(ws.column, c);
    double* v = ws.reflector.data();
    double* y = ws.column.data();
    for (std::size_t r = 0; r < c; ++r) v[r] = a(r, c);
    submatrix_dsymv(a, c, v, y, crew, ws.partial);
    if (later > 0) {
      // The panel's earlier columns: y -= A_right (W_right^T v), then y -= W_right (A_right^T
      // v); the last projection is kept in W(c+1..m, iw).
      const ConstMatView a_right = ConstMatView(a).block(0, c + 1, c, later);
      const ConstMatView w_right = ConstMatView(w).block(0, iw + 1, c, later);
      double* p = ws.product.data();
      auto project_and_subtract = [&](ConstMatView onto, ConstMatView back) {
        std::fill(p, p + later, 0.0);
        for (std::size_t r = 0; r < c; ++r)
          for (std::size_t q = 0; q < later; ++q) p[q] += onto(r, q) * v[r];
        crew.run(row_blocks(c), [&](std::size_t b) {
          const std::size_t r1 = std::min(c, (b + 1) * kRowBlock);
          for (std::size_t r = b * kRowBlock; r < r1; ++r) {
            double s = 0.0;
            for (std::size_t q = 0; q < later; ++q) s += back(r, q) * p[q];
            y[r] -= s;
          }
        });
      };
      project_and_subtract(w_right, a_right);
      project_and_subtract(a_right, w_right);
      for (std::size_t q = 0; q < later; ++q) w(c + 1 + q, iw) = p[q];
    }
    double dot = 0.0;
    for (std::size_t r = 0; r < c; ++r) {
      y[r] *= t;
      dot += y[r] * v[r];
    }
    const double beta = -0.5 * t * dot;
    for (std::size_t r = 0; r < c; ++r) w(r, iw) = y[r] + beta * v[r];
  }
  return {};
}

bool contiguous(ConstMatView m) {
  const auto rs = static_cast<std::size_t>(m.rs < 0 ? -m.rs : m.rs);
  const auto cs = static_cast<std::size_t>(m.cs < 0 ? -m.cs : m.cs);
  return (cs == 1 && (rs == m.cols || m.rows <= 1)) || (rs == 1 && (cs == m.rows || m.cols <= 1));
}

// The geometry of one trailing update: A(0..p, 0..p) -= V W^T + W V^T on the upper triangle,
// V = A(0..p, vc..vc+nb), W = W(0..p, 0..nb).
struct TrailingUpdate {
  MatView a;
  ConstMatView v, w;
  std::size_t p, nb;
  ConstMatView a_storage, w_storage;  // the whole matrices, whose layout the tiles rely on

  std::size_t tiles() const { return (p + kTile - 1) / kTile; }
  std::size_t tile_end(std::size_t t) const { return std::min(p, (t + 1) * kTile); }

  // The columns right of row tile t's diagonal tile: stripe -= V_t W_cols^T, then
  // stripe -= W_t V_cols^T.
  LStatus stripe(std::size_t t) const {
    const std::size_t r0 = t * kTile, r1 = tile_end(t), h = r1 - r0;
    if (r1 >= p) return {};
    const MatView s = a.block(r0, r1, h, p - r1);
    ZTRY_VOID(dgemm_threaded(v.block(r0, 0, h, nb), w.block(r1, 0, p - r1, nb).transposed(), s, -1.0, 1.0));
    return dgemm_threaded(w.block(r0, 0, h, nb), v.block(r1, 0, p - r1, nb).transposed(), s, -1.0, 1.0);
  }

  // Diagonal tile t through the tile buffer: S = V_t W_t^T + W_t V_t^T, subtracted on and
  // above the diagonal only.
  LStatus diagonal(std::size_t t, std::vector<double>& tile) const {
    const std::size_t r0 = t * kTile, h = tile_end(t) - r0;
    if (tile.size() < kTile * kTile) tile.resize(kTile * kTile, 0.0);
    const MatView s(tile.data(), h, h);
    ZTRY_VOID(dgemm_threaded(v.block(r0, 0, h, nb), w.block(r0, 0, h, nb).transposed(), s, 1.0, 0.0));
    ZTRY_VOID(dgemm_threaded(w.block(r0, 0, h, nb), v.block(r0, 0, h, nb).transposed(), s, 1.0, 1.0));
    for (std::size_t i = 0; i < h; ++i)
      for (std::size_t j = i; j < h; ++j) a(r0 + i, r0 + j) -= s(i, j);
    return {};
  }

  // Small blocks: every element of the upper triangle receives one sum of the 2 nb products.
  void in_place() const {
    for (std::size_t r = 0; r < p; ++r)
      for (std::size_t c = r; c < p; ++c) {
        double s = 0.0;
        for (std::size_t q = 0; q < nb; ++q) {
          s += v(r, q) * w(c, q);
          s += w(r, q) * v(c, q);
        }
        a(r, c) -= s;
      }
  }
};

LStatus trailing_update(const TrailingUpdate& u, ReductionScratch& ws) {
  if (u.p < 96 || u.nb < 8) {
    u.in_place();
    return {};
  }
  if (!contiguous(u.a_storage)) return invalid_input("DSYTRD: matrix storage must be contiguous");
  if (!contiguous(u.w_storage)) return invalid_input("DSYTRD: work storage must be contiguous");
  const std::size_t tiles = u.tiles();
  std::vector<std::uint64_t>& weights = ws.tile_weights;
  resize_array(weights, tiles);
  std::uint64_t total = 0;
  for (std::size_t t = 0; t < tiles; ++t) {
    const std::uint64_t rows = u.tile_end(t) - t * kTile, right = u.p - u.tile_end(t);
    weights[t] = 2 * static_cast<std::uint64_t>(u.nb) * rows * right;
    total += weights[t];
  }
  // Four threads at least are worth a cohort: the stripes are the bulk of the work, the
  // diagonal tiles follow on the leader.
  std::size_t items = 1;
  const auto& setting = tb_threads_setting();
  if (!setting) return Err<LinalgError>{setting.error()};
  if (setting->kind != TbThreadsSetting::Kind::Unset && !in_cohort() &&
      std::min(requested_thread_count(*setting), available_thread_count()) >= 4 && tiles >= 2 &&
      total >= kStripeGrain)
    items = ZTRY(routine_threads(total, kStripeGrain, tiles));
  if (items >= 2) {
    std::vector<WorkRange>& ranges = ws.ranges;
    split_into_ranges(weights.data(), tiles, items, ranges);
    AlgebraTeam* team = ZTRY(current_algebra_team());
    ZTRY_VOID(run_parallel_cohort(*team, ranges.size(), [&](std::size_t i) -> LStatus {
      for (std::size_t t = ranges[i].first; t < ranges[i].second; ++t) ZTRY_VOID(u.stripe(t));
      return {};
    }));
    for (std::size_t t = 0; t < tiles; ++t) ZTRY_VOID(u.diagonal(t, ws.tile));
    return {};
  }
  for (std::size_t t = 0; t < tiles; ++t) {
    ZTRY_VOID(u.diagonal(t, ws.tile));
    ZTRY_VOID(u.stripe(t));
  }
  return {};
}

}  // namespace

LStatus DSYTRD(MatView a, std::span<double> d, std::span<double> e, std::span<double> tau, ReductionScratch& ws) {
  if (a.rows != a.cols) return invalid_input("DSYTRD: matrix must be square");
  const std::size_t n = a.rows, need = n == 0 ? 0 : n - 1;
  if (d.size() != n) return invalid_input(fmt("DSYTRD: D length {} does not match matrix order {}", d.size(), n));
  if (e.size() < need) return invalid_input(fmt("DSYTRD: E length {} is less than required {}", e.size(), need));
  if (tau.size() < need) return invalid_input(fmt("DSYTRD: TAU length {} is less than required {}", tau.size(), need));
  if (n == 0) return {};
  const std::size_t nb = static_cast<std::size_t>(ilaenv(1, "DSYTRD"));
  std::size_t kk = n;
  if (nb >= 2 && nb < n) {
    const std::size_t nx = std::max<std::size_t>(nb, static_cast<std::size_t>(ilaenv(3, "DSYTRD")));
    if (nx < n) kk = n - ((n - nx + nb - 1) / nb) * nb;
  }
  if (kk < n) {
    for (std::size_t i = n - nb;; i -= nb) {
      const std::size_t count = i + nb;
      resize_scratch_matrix(ws.w, count, nb);
      std::fill(ws.w.data.begin(), ws.w.data.end(), 0.0);
      // Guards of the panel routine (the sizes above already satisfy them).
      if (a.rows < count || a.cols < count)
        return invalid_input(fmt("DLATRD: matrix must be at least {}x{} for n={}", count, count, count));
      if (ws.w.rows < count || ws.w.cols < nb)
        return invalid_input(fmt("DLATRD: W shape must be at least ({}, {})", count, nb));
      if (e.size() < count - 1)
        return invalid_input(fmt("DLATRD: E length {} is less than required {}", e.size(), count - 1));
      std::size_t workers = 1;
      const std::uint64_t square = static_cast<std::uint64_t>(count) * count;
      if (square >= kPanelGrain) workers = ZTRY(routine_threads(square, kPanelGrain, count));
      workers = std::min(workers, kPanelWorkers);
      if (workers < 2) {
        ZTRY_VOID(DLATRD(a, count, nb, e, tau, ws.w.view(), ws, PanelCrew{}));
      } else {
        SpinSlot slot;
        ZTRY_VOID(run_with_borrowed_workers(
            workers,
            [&](std::size_t helpers) -> LStatus {
              SlotRelease release{slot};
              return DLATRD(a, count, nb, e, tau, ws.w.view(), ws, PanelCrew{helpers > 0 ? &slot : nullptr});
            },
            [&](std::size_t) -> LStatus {
              spin_worker_loop(slot);
              return {};
            }));
      }
      const TrailingUpdate update{a.block(0, 0, i, i), ConstMatView(a).block(0, i, i, nb),
                                  ws.w.cview().block(0, 0, i, nb), i, nb, a, ws.w.cview()};
      ZTRY_VOID(trailing_update(update, ws));
      for (std::size_t j = i; j < count; ++j) {
        a(j - 1, j) = e[j - 1];
        d[j] = a(j, j);
      }
      if (i < kk + nb) break;
    }
  }
  if (kk == n) return DSYTD2(a, d, e, tau, ws.reflector);
  // The unblocked remainder works on a square contiguous copy of its leading block.
  resize_scratch_matrix(ws.leading, kk, kk);
  for (std::size_t i = 0; i < kk; ++i)
    for (std::size_t j = i; j < kk; ++j) ws.leading(i, j) = a(i, j);
  ZTRY_VOID(DSYTD2(ws.leading.view(), d.subspan(0, kk), e.subspan(0, kk - 1), tau.subspan(0, kk - 1), ws.reflector));
  for (std::size_t i = 0; i < kk; ++i)
    for (std::size_t j = i; j < kk; ++j) a(i, j) = ws.leading(i, j);
  return {};
}

}  // namespace zephra::linalg::team
