// Back-transformation of the tight-binding instance: the orthogonal factor Q of the
// tridiagonal reduction, kept as Householder reflectors, is applied to the eigenvectors in
// blocks of 8 reflectors (triangular factor T, then the block reflector I - V T V^T), the
// block application split into slabs of C over the algebra thread team. Every column of C
// (side "L") is transformed by the same arithmetic whatever the slab it falls in, so the
// result does not depend on the number of threads.
#include <algorithm>

#include "zephra/linalg/team.hpp"
#include "zephra/support/format.hpp"

namespace zephra::linalg::team {

namespace {

constexpr std::size_t kTRows = 65;    // the reference's LDT = NBMAX + 1, NBMAX = 64
constexpr std::size_t kTStorage = 4160;  // 65 x 64 values of T counted in the optimal LWORK
constexpr std::uint64_t kSlabGrain = 600000;
constexpr std::size_t kBlock = 8;           // reflectors per block (the block-size query)
constexpr std::size_t kChunkColumns = 128;  // columns of C per slab kept in cache

char upper_flag(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

Err<LinalgError> parameter(std::string_view routine, int number) {
  return Err<LinalgError>{parameter_error(routine, number, ParameterSign::Positive)};
}

void set_first(std::span<double> work, double value) {
  if (!work.empty()) work[0] = value;
}

}  // namespace

namespace {

// The argument checks of DLARFB, in the reference's order; nothing is written.
LStatus dlarfb_checks(char side, char trans, char direct, char storev, std::size_t m, std::size_t n, std::size_t k,
                      ConstMatView v, ConstMatView t, ConstMatView c, ConstMatView w) {
  side = upper_flag(side);
  trans = upper_flag(trans);
  direct = upper_flag(direct);
  if (side != 'L' && side != 'R') return parameter("DLARFB", 1);
  if (trans != 'N' && trans != 'T') return parameter("DLARFB", 2);
  if (direct != 'F' && direct != 'B') return parameter("DLARFB", 3);
  if (upper_flag(storev) != 'C') return invalid_input("DLARFB: rowwise STOREV path is not translated yet");
  if (c.cols < n || c.rows < m) return invalid_input("DLARFB: C dimensions are too small");
  if (t.cols < k || t.rows < k) return invalid_input("DLARFB: T dimensions are too small");
  const bool left = side == 'L';
  if (v.cols < k || v.rows < (left ? m : n)) return invalid_input("DLARFB: V dimensions are too small");
  if (w.cols < k || w.rows < (left ? n : m)) return invalid_input("DLARFB: WORK dimensions are too small");
  return {};
}

}  // namespace

LStatus DLARFB(char side, char trans, char direct, char storev, std::size_t m, std::size_t n, std::size_t k,
               ConstMatView v, ConstMatView t, MatView c, MatView w) {
  ZTRY_VOID(dlarfb_checks(side, trans, direct, storev, m, n, k, v, t, c, w));
  return linalg::DLARFB(upper_flag(side), upper_flag(trans), upper_flag(direct), m, n, k, v, t, c, w, team_product());
}

LStatus dlarfb_parallel(char side, char trans, std::size_t m, std::size_t n, std::size_t k, ConstMatView v,
                        ConstMatView t, MatView c, MatView w) {
  const bool left = upper_flag(side) == 'L';
  const std::uint64_t work = saturating_product(saturating_product(2 * static_cast<std::uint64_t>(m), n), k);
  const std::size_t d = left ? n : m;  // independent columns (side L) or rows (side R) of C
  std::size_t parts = 1;
  if (d >= 2 && work >= kSlabGrain) parts = ZTRY(routine_threads(work, kSlabGrain, d));
  ZTRY_VOID(dlarfb_checks(side, trans, 'B', 'C', m, n, k, v, t, c, w));
  if (m == 0 || n == 0) return {};
  if (parts <= 1 || d == 1) return DLARFB(side, trans, 'B', 'C', m, n, k, v, t, c, w);
  const std::size_t chunk = (d + std::min(d, parts) - 1) / std::min(d, parts);
  const std::size_t slabs = (d + chunk - 1) / chunk;
  AlgebraTeam* team = ZTRY(current_algebra_team());
  // W row j belongs to column j of C (side L) or to row j (side R).
  return run_parallel_cohort(*team, slabs, [&](std::size_t s) -> LStatus {
    const std::size_t lo = s * chunk, len = std::min(d, lo + chunk) - lo;
    const MatView ws = w.block(lo, 0, len, k);
    if (left) return DLARFB(side, trans, 'B', 'C', m, len, k, v, t, c.block(0, lo, m, len), ws);
    return DLARFB(side, trans, 'B', 'C', len, n, k, v, t, c.block(lo, 0, len, n), ws);
  });
}

LStatus DORMQL(char side, char trans, std::size_t m, std::size_t n, std::size_t k, ConstMatView a,
               std::span<const double> tau, MatView c, std::span<double> work, ReflectorScratch& ws) {
  side = upper_flag(side);
  trans = upper_flag(trans);
  if (side != 'L' && side != 'R') return parameter("DORMQL", 1);
  if (trans != 'N' && trans != 'T') return parameter("DORMQL", 2);
  const bool left = side == 'L', notran = trans == 'N';
  const std::size_t nq = left ? m : n, nw = left ? n : m;
  if (k > nq) return parameter("DORMQL", 5);
  if (a.rows < nq) return parameter("DORMQL", 7);
  if (c.rows < m) return parameter("DORMQL", 10);
  const std::size_t lwork = work.size();
  if (lwork < nw) return parameter("DORMQL", 12);
  if (a.cols < k) return invalid_input("DORMQL: A has fewer columns than K");
  if (c.cols < n) return invalid_input("DORMQL: C has fewer columns than N");
  if (tau.size() < k) return invalid_input(fmt("DORMQL: TAU length {} is less than required {}", tau.size(), k));
  const int raw = ilaenv(1, "DORMQL");
  std::size_t nb = std::min<std::size_t>(static_cast<std::size_t>(std::max(raw, 0)), 64);
  const double lwkopt = static_cast<double>(saturating_product(nw, nb) + kTStorage);
  // DORM2L uses WORK as its scratch; the optimal size is reported afterwards, as the
  // reference does.
  auto unblocked = [&]() -> LStatus {
    ZTRY_VOID(DORM2L(side, trans, m, n, k, a, tau, c, work));
    set_first(work, lwkopt);
    return {};
  };
  if (raw < 2) return unblocked();
  std::size_t nbmin = 2;
  if (nb < k && static_cast<double>(lwork) < lwkopt) {
    nb = lwork >= kTStorage + 1 && nw > 0 ? (lwork - kTStorage) / nw : 0;
    nbmin = std::max<std::size_t>(2, static_cast<std::size_t>(std::max(ilaenv(2, "DORMQL"), 0)));
  }
  if (nb < nbmin || nb >= k) return unblocked();
  // Q C and C Q^T apply the blocks of lowest index first.
  const bool forward = (left && notran) || (!left && !notran);
  const std::size_t blocks = (k + nb - 1) / nb;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t i = forward ? b * nb : ((k - 1) / nb - b) * nb;
    const std::size_t ib = std::min(nb, k - i), rows = nq - k + i + ib;
    resize_scratch_matrix(ws.t, kTRows, ib);
    std::fill(ws.t.data.begin(), ws.t.data.end(), 0.0);
    const ConstMatView v = a.block(0, i, rows, ib);
    ZTRY_VOID(DLARFT('B', rows, ib, v, tau.subspan(i, ib), ws.t.view()));
    resize_scratch_matrix(ws.w, nw, ib);
    const std::size_t mi = left ? m - k + i + ib : m, ni = left ? n : n - k + i + ib;
    ZTRY_VOID(dlarfb_parallel(side, trans, mi, ni, ib, v, ws.t.cview(), c.block(0, 0, mi, ni), ws.w.view()));
  }
  set_first(work, lwkopt);
  return {};
}

LStatus DORMTR(std::size_t m, std::size_t n, ConstMatView a, std::span<const double> tau, MatView c,
               std::span<double> work, ReflectorScratch& ws) {
  if (a.rows < std::max<std::size_t>(1, m)) return parameter("DORMTR", 7);
  if (c.rows < std::max<std::size_t>(1, m)) return parameter("DORMTR", 10);
  if (work.size() < n) return parameter("DORMTR", 12);
  const double lwkopt = static_cast<double>(saturating_product(n, static_cast<std::size_t>(ilaenv(1, "DORMQL"))));
  set_first(work, lwkopt);
  if (m < 2) {
    set_first(work, 1.0);
    return {};
  }
  if (a.cols < m) return invalid_input("DORMTR: A has too few columns for upper UPLO path");
  if (tau.size() < m - 1) return invalid_input(fmt("DORMTR: TAU length {} is less than required {}", tau.size(), m - 1));
  if (c.cols < n) return invalid_input("DORMTR: C has fewer columns than N");
  const std::size_t k = m - 1;
  const ConstMatView reflectors = a.block(0, 1, k, k);
  // Columns of C are transformed independently and by the same arithmetic in any grouping.
  // With the workspace of the blocked path, C is taken in chunks of at most 128 columns, so
  // that a chunk stays in cache while all the block reflectors pass over it. On the team,
  // every worker takes one slab of columns and runs the whole back-transformation on its
  // chunks: one hand-off for the routine instead of one per block of reflectors, and no
  // worker streams columns that another one owns.
  const bool blocked = work.size() >= saturating_product(n, kBlock) + kTStorage;
  std::size_t parts = 1;
  if (blocked) {
    const std::uint64_t total = saturating_product(saturating_product(2 * static_cast<std::uint64_t>(k), n), kBlock);
    if (n >= 2 && total >= kSlabGrain) parts = ZTRY(routine_threads(total, kSlabGrain, n));
  }
  const std::size_t width = blocked ? std::min(n, kChunkColumns) : n;
  auto chunks = [&](std::size_t lo, std::size_t hi, std::span<double> chunk_work, ReflectorScratch& scratch) -> LStatus {
    for (std::size_t c0 = lo; c0 < hi; c0 += width) {
      const std::size_t w = std::min(width, hi - c0);
      ZTRY_VOID(DORMQL('L', 'N', k, w, k, reflectors, tau, c.block(0, c0, k, w), chunk_work, scratch));
    }
    return {};
  };
  if (parts >= 2) {
    auto bound = [&](std::size_t i) { return i * n / parts; };
    AlgebraTeam* team = ZTRY(current_algebra_team());
    if (ws.slabs.size() < parts) ws.slabs.resize(parts);
    ZTRY_VOID(run_parallel_cohort(*team, parts, [&](std::size_t i) -> LStatus {
      // Each slab has its own workspace of the blocked path and its own reflector scratch.
      ReflectorScratch::Slab& slab = ws.slabs[i];
      slab.work.assign(saturating_product(width, kBlock) + kTStorage, 0.0);
      ReflectorScratch scratch{std::move(slab.t), std::move(slab.w), {}};
      const LStatus done = chunks(bound(i), bound(i + 1), slab.work, scratch);
      slab.t = std::move(scratch.t);
      slab.w = std::move(scratch.w);
      return done;
    }));
  } else {
    ZTRY_VOID(chunks(0, n, work, ws));
  }
  set_first(work, lwkopt);
  return {};
}

}  // namespace zephra::linalg::team
