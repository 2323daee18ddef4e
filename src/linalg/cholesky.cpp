// Cholesky factorisation S = U^T U and reduction of A x = lambda S x to U^-T A U^-1.
#include <algorithm>
#include <cmath>

#include "pool.hpp"
#include "zephra/linalg/lapack.hpp"
#include "zephra/support/format.hpp"

namespace zephra::linalg {

namespace {


std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

bool positive_finite(double d) { return d > 0.0 && d < INFINITY; }

LStatus not_spd(std::size_t column) { return numerical_error(fmt("potrf: overlap matrix is not SPD at column {}", column)); }

LStatus potrf_unblocked(MatView a) {
  const std::size_t n = a.rows;
  for (std::size_t j = 0; j < n; ++j) {
    double d = a(j, j);
    for (std::size_t k = 0; k < j; ++k) d -= a(k, j) * a(k, j);
    if (!positive_finite(d)) return not_spd(j);
    const double s = std::sqrt(d);
    a(j, j) = s;
    for (std::size_t m = j + 1; m < n; ++m) {
      double v = a(j, m);
      for (std::size_t k = 0; k < j; ++k) v -= a(k, j) * a(k, m);
      a(j, m) = v / s;
    }
    for (std::size_t i = j + 1; i < n; ++i) a(i, j) = 0.0;
  }
  return {};
}

// Runs kernel(first, last) over the ranges by recursive halving as fork-join pairs.
template <class Kernel>
void run_halving(const Executor& exec, const std::vector<WorkRange>& ranges, std::size_t lo, std::size_t hi,
                 Kernel& kernel) {
  if (hi - lo == 1) {
    kernel(ranges[lo].first, ranges[lo].second);
    return;
  }
  const std::size_t mid = lo + (hi - lo) / 2;
  exec.fork_join([&] { run_halving(exec, ranges, lo, mid, kernel); }, [&] { run_halving(exec, ranges, mid, hi, kernel); });
}

// Rows [first, last) of the upper triangle of C (order L):
// C[r][q] += alpha * sum_t (P[t][r] Q[t][q] + Q[t][r] P[t][q]) for q >= r, with P and Q of
// kb rows; Q == nullptr means the rank-k form P^T P (no factor 2).
void upper_update_rows(const Product& prod, MatView c, ConstMatView p, const ConstMatView* q, std::size_t first,
                       std::size_t last, double alpha) {
  const std::size_t L = c.cols, kb = p.rows;
  if (last == first || kb == 0) return;
  const ConstMatView qs = q ? q->block(0, first, kb, L - first) : ConstMatView();
  (void)prod.upper_rank_update(c.block(first, first, last - first, L - first), p.block(0, first, kb, L - first),
                               q ? &qs : nullptr, alpha);
}

// X := X U^-1 for upper triangular U (non-zero diagonal checked by the caller).
void right_upper_solve(const Product& prod, MatView x, ConstMatView u) {
  const std::size_t rows = x.rows, L = u.rows;
  for (std::size_t q0 = 0; q0 < L; q0 += 32) {
    const std::size_t nb = std::min<std::size_t>(32, L - q0);
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t q = q0; q < q0 + nb; ++q) {
        double v = x(i, q);
        for (std::size_t t = q0; t < q; ++t) v -= x(i, t) * u(t, q);
        x(i, q) = v / u(q, q);
      }
    if (q0 + nb < L)
      (void)prod.dgemm(ConstMatView(x).block(0, q0, rows, nb), u.block(q0, q0 + nb, nb, L - q0 - nb),
                          x.block(0, q0 + nb, rows, L - q0 - nb), -1.0, 1.0);
  }
}

}  // namespace

LStatus potrf(MatView a, const Executor& exec, const Product& prod) {
  if (a.rows != a.cols) return invalid_input("potrf: matrix must be square");
  const std::size_t n = a.rows;
  if (n == 0) return {};
  if (n < 64 || !a.is_row_major_contiguous()) return potrf_unblocked(a);
  std::size_t workers = 1;
  if (n >= 384) workers = ZTRY(exec.setting_threads("TB_POTRF_THREADS", sat_mul(sat_mul(n, n), n), 196608, n));
  double* A = a.data;
  std::vector<std::uint64_t> weights;
  std::vector<WorkRange> ranges;
  for (std::size_t m = 0; m < n; m += 32) {
    const std::size_t h = std::min<std::size_t>(32, n - m);
    for (std::size_t z = m; z < m + h; ++z) {
      double d = A[z * n + z];
      for (std::size_t r = m; r < z; ++r) d -= A[r * n + z] * A[r * n + z];
      if (!positive_finite(d)) return not_spd(z);
      const double s = std::sqrt(d);
      A[z * n + z] = s;
      double* rowz = A + z * n;
      for (std::size_t r = m; r < z; ++r) {
        const double f = A[r * n + z];
        if (f == 0.0) continue;
        const double* rowr = A + r * n;
        for (std::size_t c = z + 1; c < n; ++c) rowz[c] -= f * rowr[c];
      }
      const double inv = 1.0 / s;
      for (std::size_t c = z + 1; c < n; ++c) rowz[c] = rowz[c] * inv;
    }
    if (m + 32 >= n) continue;
    const std::size_t c = m + 32, width = n - c;
    const ConstMatView panel_view(A + m * n + c, h, width, static_cast<std::ptrdiff_t>(n), 1);
    const MatView trailing(A + c * n + c, width, width, static_cast<std::ptrdiff_t>(n), 1);
    auto kernel = [&](std::size_t r_begin, std::size_t r_end) {
      upper_update_rows(prod, trailing, panel_view, nullptr, r_begin, r_end, -1.0);
    };
    if (workers <= 1) {
      kernel(0, width);
    } else {
      weights.resize(width);
      for (std::size_t r = 0; r < width; ++r) weights[r] = static_cast<std::uint64_t>(width - r) * h;
      split_into_ranges(weights.data(), width, workers, ranges);
      run_halving(exec, ranges, 0, ranges.size(), kernel);
    }
  }
  for (std::size_t i = 1; i < n; ++i)
    for (std::size_t j = 0; j < i; ++j) A[i * n + j] = 0.0;
  return {};
}

LStatus reduce_diagonal_block(MatView a, ConstMatView b, std::size_t j, std::size_t kb) {
  const std::size_t e = j + kb;
  for (std::size_t k = j; k < e; ++k) {
    const double bkk = b(k, k);
    if (bkk == 0.0) return numerical_error("dsygst: singular triangular matrix");
    const double akk = a(k, k) / (bkk * bkk);
    a(k, k) = akk;
    if (k + 1 >= e) continue;
    for (std::size_t q = k + 1; q < e; ++q) a(k, q) /= bkk;
    const double ct = -0.5 * akk;
    for (std::size_t q = k + 1; q < e; ++q) a(k, q) += ct * b(k, q);
    for (std::size_t p = k + 1; p < e; ++p)
      for (std::size_t q = p; q < e; ++q) a(p, q) -= a(k, p) * b(k, q) + b(k, p) * a(k, q);
    for (std::size_t q = k + 1; q < e; ++q) a(k, q) += ct * b(k, q);
    for (std::size_t q = k + 1; q < e; ++q) {
      double x = a(k, q);
      for (std::size_t t = k + 1; t < q; ++t) x -= a(k, t) * b(t, q);
      const double d = b(q, q);
      if (d == 0.0) return numerical_error("dsygst: singular triangular matrix");
      a(k, q) = x / d;
    }
  }
  return {};
}

namespace {

double sym_entry(ConstMatView a, std::size_t j, std::size_t p, std::size_t q) {
  return p <= q ? a(j + p, j + q) : a(j + q, j + p);
}

// Splits the items of scratch.weights into at most `workers` ranges and runs body(first, last,
// task) on the pool with the in-task flag set; serial (task 0) when fewer than two ranges
// result. The ranges live in the scratch, so a repeated reduction allocates nothing.
template <class Body>
void run_ranges(const Executor& exec, ReductionScratch& scratch, std::size_t workers, Body&& body) {
  std::vector<WorkRange>& ranges = scratch.ranges;
  ranges.clear();
  const std::size_t items = scratch.weights.size();
  if (workers >= 2) split_into_ranges(scratch.weights.data(), items, workers, ranges);
  if (ranges.size() < 2) {
    body(std::size_t{0}, items, std::size_t{0});
    return;
  }
  exec.run_tasks(ranges.size(), [&](std::size_t t) {
    InPoolTaskGuard flag;
    body(ranges[t].first, ranges[t].second, t);
  });
}

LStatus half_symm_update(const Executor& exec, MatView a, std::size_t j, std::size_t kb, std::size_t c, std::size_t L,
                         ConstMatView b, ReductionScratch& scratch) {
  std::vector<double>& row = scratch.row;
  if (kb == 0) return {};
  const std::uint64_t work = sat_mul(sat_mul(kb, kb), L);
  std::size_t workers = 1;
  if (kb >= 2 && work >= 4000000) workers = ZTRY(exec.setting_threads("TB_DSYGST_THREADS", work, 4000000, kb));
  if (workers < 2) {
    if (row.size() < L) row.resize(L, 0.0);
    for (std::size_t i = 0; i < kb; ++i) {
      std::fill(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(L), 0.0);
      for (std::size_t p = 0; p < kb; ++p) {
        const double s = sym_entry(a, j, i, p);
        for (std::size_t k = 0; k < L; ++k) row[k] += s * b(j + p, c + k);
      }
      for (std::size_t k = 0; k < L; ++k) a(j + i, c + k) = -0.5 * row[k] + a(j + i, c + k);
    }
    return {};
  }
  std::vector<double>& s = scratch.block;
  resize_array(s, kb * kb);
  for (std::size_t p = 0; p < kb; ++p)
    for (std::size_t q = 0; q < kb; ++q) s[p * kb + q] = sym_entry(a, j, p, q);
  scratch.weights.assign(kb, static_cast<std::uint64_t>(L) * kb);
  if (scratch.task_rows.size() < workers) scratch.task_rows.resize(workers);
  for (std::size_t t = 0; t < workers; ++t) resize_array(scratch.task_rows[t], L);
  run_ranges(exec, scratch, workers, [&](std::size_t first, std::size_t last, std::size_t task) {
    std::vector<double>& acc = scratch.task_rows[task];
    for (std::size_t i = first; i < last; ++i) {
      std::fill(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(L), 0.0);
      for (std::size_t p = 0; p < kb; ++p) {
        const double sv = s[i * kb + p];
        for (std::size_t k = 0; k < L; ++k) acc[k] += sv * b(j + p, c + k);
      }
      for (std::size_t k = 0; k < L; ++k) a(j + i, c + k) += -0.5 * acc[k];
    }
  });
  return {};
}

}  // namespace

LStatus dsygst(MatView a, ConstMatView b, ReductionScratch& scratch, const Executor& exec, const Product& prod) {
  const std::size_t n = a.rows;
  for (std::size_t j = 0; j < n; j += 32) {
    const std::size_t kb = std::min<std::size_t>(32, n - j), c = j + kb, L = n - c;
    ZTRY_VOID(reduce_diagonal_block(a, b, j, kb));
    if (L == 0) break;
    ZTRY_VOID(trsm(b.block(j, j, kb, kb), a.block(j, c, kb, L), true, std::nullopt, scratch.trsm, exec, prod));
    ZTRY_VOID(half_symm_update(exec, a, j, kb, c, L, b, scratch));
    // Rank-2k update of the trailing upper triangle.
    {
      const std::uint64_t work = sat_mul(sat_mul(L, L), kb);
      std::size_t workers = 1;
      if (L >= 2 && work >= 8000000) workers = ZTRY(exec.setting_threads("TB_DSYGST_THREADS", work, 8000000, L));
      auto body = [&](std::size_t first, std::size_t last, std::size_t) {
        if (a.cs == 1 && b.cs == 1) {
          const ConstMatView p = ConstMatView(a).block(j, c, kb, L), q = b.block(j, c, kb, L);
          upper_update_rows(prod, a.block(c, c, L, L), p, &q, first, last, -1.0);
          return;
        }
        for (std::size_t r = first; r < last; ++r)
          for (std::size_t qq = r; qq < L; ++qq) {
            double s = 0.0;
            for (std::size_t t = 0; t < kb; ++t) s += a(j + t, c + r) * b(j + t, c + qq) + b(j + t, c + r) * a(j + t, c + qq);
            a(c + r, c + qq) -= s;
          }
      };
      if (workers < 2) {
        body(0, L, 0);
      } else {
        scratch.weights.resize(L);
        for (std::size_t r = 0; r < L; ++r) scratch.weights[r] = L - r;
        run_ranges(exec, scratch, workers, body);
      }
    }
    ZTRY_VOID(half_symm_update(exec, a, j, kb, c, L, b, scratch));
    for (std::size_t t = c; t < n; ++t)
      if (b(t, t) == 0.0) return numerical_error("dsygst: singular triangular matrix");
    // A12 := A12 * U22^-1: every row of A12 is solved on its own, left to right, in column
    // blocks of 32 whose effect on the columns to their right is one product.
    {
      const std::uint64_t work = sat_mul(sat_mul(kb, L), L);
      std::size_t workers = 1;
      if (work >= 8000000) workers = ZTRY(exec.setting_threads("TB_DSYGST_THREADS", work, 8000000, kb));
      const ConstMatView u22 = b.block(c, c, L, L);
      auto body = [&](std::size_t first, std::size_t last, std::size_t) {
        right_upper_solve(prod, a.block(j + first, c, last - first, L), u22);
      };
      if (workers < 2) {
        body(0, kb, 0);
      } else {
        scratch.weights.assign(kb, sat_mul(L, L));
        run_ranges(exec, scratch, workers, body);
      }
    }
  }
  return {};
}

}  // namespace zephra::linalg
