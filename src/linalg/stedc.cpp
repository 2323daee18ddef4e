// Cuppen's divide and conquer for the symmetric tridiagonal eigenproblem: tear the matrix
// into leaves solved by QL/QR, then merge pairs of sub-solutions through a rank-one
// modification (deflation, secular equation, eigenvector reconstruction, two products).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "pool.hpp"
#include "zephra/linalg/lapack.hpp"
#include "zephra/support/format.hpp"

namespace zephra::linalg {

namespace {

constexpr std::size_t kSmallSize = 25;
constexpr double kEps = 0x1p-52;

// Merge permutation of two sorted runs of a (the second read backwards when stride2 < 0);
// one-based output, ties taken from the first run.
void dlamrg(std::size_t n1, std::size_t n2, const double* a, int stride2, std::size_t* index) {
  std::ptrdiff_t ind1 = 0;
  std::ptrdiff_t ind2 = stride2 > 0 ? static_cast<std::ptrdiff_t>(n1) : static_cast<std::ptrdiff_t>(n1 + n2) - 1;
  std::size_t i = 0, r1 = n1, r2 = n2;
  while (r1 > 0 && r2 > 0) {
    if (a[ind1] <= a[ind2]) {
      index[i++] = static_cast<std::size_t>(ind1) + 1;
      ++ind1;
      --r1;
    } else {
      index[i++] = static_cast<std::size_t>(ind2) + 1;
      ind2 += stride2;
      --r2;
    }
  }
  while (r2 > 0) {
    index[i++] = static_cast<std::size_t>(ind2) + 1;
    ind2 += stride2;
    --r2;
  }
  while (r1 > 0) {
    index[i++] = static_cast<std::size_t>(ind1) + 1;
    ++ind1;
    --r1;
  }
}

std::size_t idamax(std::size_t n, const double* x) {
  std::size_t k = 0;
  double best = std::fabs(x[0]);
  for (std::size_t i = 1; i < n; ++i)
    if (std::fabs(x[i]) > best) {
      best = std::fabs(x[i]);
      k = i;
    }
  return k;
}

double max_ignore_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// Merge of two adjacent sub-solutions of order n with cut point n1 and coupling rho, on the
// block matrix q (n x n, row-major), its eigenvalues d and the sort permutation indxq.
LStatus merge(const Product& prod, const MergeParallelism& par, std::size_t n, std::size_t n1, double rho, double* d,
              Matrix& qm, std::size_t* indxq, std::size_t prefix, Dlaed0Workspace& ws) {
  MatView q = qm.view();
  // Guards of the merge's invariants: the tree above never breaks them, and a broken one
  // ends the merge with an error instead of an access outside the arrays.
  if (qm.rows < std::max<std::size_t>(1, n) || qm.cols < n) return xerbla_err("DLAED1", 4);
  if (n >= 2 && (n1 == 0 || n1 > n / 2)) return xerbla_err("DLAED1", 7);
  const std::size_t n2 = n - n1;
  for (std::size_t i = n1; i < n; ++i)
    if (indxq[i] >= n2) return invalid_input("DLAED2: INDXQ entry for lower block is outside 0..N2-1");
  for (std::size_t i = 0; i < n1; ++i)
    if (indxq[i] >= n) return invalid_input("DLAED2: INDXQ has an index outside [0, N) after split adjustment");
  resize_array(ws.z, n);
  resize_array(ws.dlamda, n);
  resize_array(ws.w, n);
  resize_array(ws.indx, n);
  resize_array(ws.indxc, n);
  resize_array(ws.indxp, n);
  resize_array(ws.coltyp, std::max<std::size_t>(n, 4));
  resize_array(ws.indxq_merged, n);
  resize_array(ws.q2, n1 * n1 + n2 * n2);
  double* z = ws.z.data();
  double* dlamda = ws.dlamda.data();
  double* w = ws.w.data();
  std::size_t* indx = ws.indx.data();
  std::size_t* indxc = ws.indxc.data();
  std::size_t* indxp = ws.indxp.data();
  std::size_t* coltyp = ws.coltyp.data();
  double* q2 = ws.q2.data();

  for (std::size_t j = 0; j < n1; ++j) z[j] = q(n1 - 1, j);
  for (std::size_t j = n1; j < n; ++j) z[j] = q(n1, j);

  // Deflation.
  if (rho < 0.0) DSCAL(n2, -1.0, z + n1);
  DSCAL(n, 0.7071067811865475, z);
  rho = std::fabs(2.0 * rho);
  for (std::size_t i = n1; i < n; ++i) indxq[i] += n1;
  for (std::size_t i = 0; i < n; ++i) dlamda[i] = d[indxq[i]];
  dlamrg(n1, n2, dlamda, 1, indxc);
  for (std::size_t i = 0; i < n; ++i) {
    if (indxc[i] < 1 || indxc[i] > n)
      return invalid_input("DLAED2: DLAMRG returned an out-of-range permutation index");
    indx[i] = indxq[indxc[i] - 1];
  }
  const std::size_t imax = idamax(n, z), jmax = idamax(n, d);
  const double tol = 0x1p-49 * max_ignore_nan(std::fabs(d[jmax]), std::fabs(z[imax]));
  std::size_t k = 0;
  if (rho * std::fabs(z[imax]) <= tol) {
    // Nothing couples: reorder the columns by eigenvalue.
    Matrix& tmp = ws.q_copy;
    resize_scratch_matrix(tmp, n, n);
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t i = indx[j];
      if (i >= n) return invalid_input("DLAED2: INDX entry is outside [0, N) in quick-return branch");
      for (std::size_t r = 0; r < n; ++r) tmp(r, j) = q(r, i);
      dlamda[j] = d[i];
    }
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t j = 0; j < n; ++j) q(r, j) = tmp(r, j);
    for (std::size_t j = 0; j < n; ++j) d[j] = dlamda[j];
    for (std::size_t i = 0; i < n; ++i) indxq[i] = i;
    return {};
  }
  for (std::size_t i = 0; i < n1; ++i) coltyp[i] = 1;
  for (std::size_t i = n1; i < n; ++i) coltyp[i] = 3;
  std::size_t k2 = n;  // deflated values fill indxp from the back
  std::size_t pj = 0;
  bool have_pj = false;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t nj = indx[j];
    if (rho * std::fabs(z[nj]) <= tol) {
      // Deflation by a negligible component of the updating vector.
      if (k2 == 0) return numerical_error("DLAED2: internal K2 underflow while deflating");
      --k2;
      coltyp[nj] = 4;
      indxp[k2] = nj;
      continue;
    }
    if (!have_pj) {
      pj = nj;
      have_pj = true;
      continue;
    }
    double s = z[pj], c = z[nj];
    const double tau = dlapy2(c, s);
    const double t = d[nj] - d[pj];
    c /= tau;
    s = -s / tau;
    if (std::fabs(t * c * s) <= tol) {
      z[nj] = tau;
      z[pj] = 0.0;
      if (coltyp[nj] != coltyp[pj]) coltyp[nj] = 2;
      coltyp[pj] = 4;
      for (std::size_t r = 0; r < n; ++r) {
        const double x = q(r, pj), y = q(r, nj);
        q(r, pj) = c * x + s * y;
        q(r, nj) = c * y - s * x;
      }
      const double tt = d[pj] * c * c + d[nj] * s * s;
      d[nj] = d[pj] * s * s + d[nj] * c * c;
      d[pj] = tt;
      if (k2 == 0) return numerical_error("DLAED2: internal deflation index underflow");
      --k2;
      std::size_t i = 1;
      while (true) {
        if (k2 + i < n && d[pj] < d[indxp[k2 + i]]) {
          indxp[k2 + i - 1] = indxp[k2 + i];
          indxp[k2 + i] = pj;
          ++i;
        } else {
          indxp[k2 + i - 1] = pj;
          break;
        }
      }
      pj = nj;
    } else {
      dlamda[k] = d[pj];
      w[k] = z[pj];
      indxp[k] = pj;
      ++k;
      pj = nj;
    }
  }
  if (!have_pj) return numerical_error("DLAED2: all entries were deflated after small-z scan");
  dlamda[k] = d[pj];
  w[k] = z[pj];
  indxp[k] = pj;
  ++k;

  std::size_t ctot[4] = {0, 0, 0, 0};
  for (std::size_t jj = 0; jj < n; ++jj) {
    if (coltyp[jj] < 1 || coltyp[jj] > 4) return invalid_input("DLAED2: COLTYP contains an invalid type marker");
    ++ctot[coltyp[jj] - 1];
  }
  std::size_t psm[4] = {0, ctot[0], ctot[0] + ctot[1], ctot[0] + ctot[1] + ctot[2]};
  k = n - ctot[3];
  for (std::size_t jj = 0; jj < n; ++jj) {
    const std::size_t js = indxp[jj];
    if (js >= n) return invalid_input("DLAED2: INDXP entry is outside [0, N)");
    const std::size_t ct = coltyp[js] - 1;
    indx[psm[ct]] = js;
    indxc[psm[ct]] = jj;
    ++psm[ct];
  }
  {
    std::size_t i = 0, iq1 = 0, iq2 = (ctot[0] + ctot[1]) * n1;
    for (std::size_t t = 0; t < ctot[0]; ++t, ++i) {
      const std::size_t js = indx[i];
      for (std::size_t r = 0; r < n1; ++r) q2[iq1 + r] = q(r, js);
      z[i] = d[js];
      iq1 += n1;
    }
    for (std::size_t t = 0; t < ctot[1]; ++t, ++i) {
      const std::size_t js = indx[i];
      for (std::size_t r = 0; r < n1; ++r) q2[iq1 + r] = q(r, js);
      for (std::size_t r = 0; r < n2; ++r) q2[iq2 + r] = q(n1 + r, js);
      z[i] = d[js];
      iq1 += n1;
      iq2 += n2;
    }
    for (std::size_t t = 0; t < ctot[2]; ++t, ++i) {
      const std::size_t js = indx[i];
      for (std::size_t r = 0; r < n2; ++r) q2[iq2 + r] = q(n1 + r, js);
      z[i] = d[js];
      iq2 += n2;
    }
    // Deflated columns go straight back into block columns k..n.
    for (std::size_t t = 0; t < ctot[3]; ++t, ++i) {
      const std::size_t js = indx[i];
      z[i] = d[js];
    }
    if (k < n) {
      // Sized for the worst case so that later merges of this order never grow it.
      if (ws.column.size() < n * n) resize_array(ws.column, n * n);
      for (std::size_t t = 0; t < ctot[3]; ++t) {
        const std::size_t js = indx[k + t];
        for (std::size_t r = 0; r < n; ++r) ws.column[t * n + r] = q(r, js);
      }
      for (std::size_t t = 0; t < ctot[3]; ++t)
        for (std::size_t r = 0; r < n; ++r) q(r, k + t) = ws.column[t * n + r];
      for (std::size_t t = k; t < n; ++t) d[t] = z[t];
    }
  }

  // Secular equation and eigenvectors: all k roots (every eigenvalue is wanted), the
  // vectors of the pk smallest only. Roots, weights and vectors are cut into contiguous runs,
  // one task each; a task writes only its own entries of d, columns or rows of the block and
  // its own slice of the scratch, which is padded so that neighbours do not share lines.
  if (k > 0) {
    const std::size_t pk = std::min({k, n, prefix});
    const std::size_t tasks = std::clamp<std::size_t>(ZTRY(par.tasks(k)), 1, k);
    const std::size_t stride = k + 16;
    if (tasks > SIZE_MAX / stride) return invalid_input("DLAED3: root scratch size overflow");
    if (ws.delta.size() < tasks * stride) resize_array(ws.delta, tasks * stride);
    auto in_runs = [&](std::size_t count, std::size_t parts, const auto& body) -> LStatus {
      const std::size_t run = (count + parts - 1) / parts;
      const std::size_t runs = (count + run - 1) / run;
      auto task = [&](std::size_t t) -> LStatus { return body(t, t * run, std::min(count, (t + 1) * run)); };
      if (runs <= 1) return task(0);
      return par.run(runs, task);
    };
    ZTRY_VOID(in_runs(k, tasks, [&](std::size_t t, std::size_t j0, std::size_t j1) -> LStatus {
      double* delta = ws.delta.data() + t * stride;
      for (std::size_t jj = j0; jj < j1; ++jj) {
        // DELTA goes straight into column jj of the block (rows 0..k).
        d[jj] = ZTRY(DLAED4(k, jj, dlamda, w, delta, rho));
        for (std::size_t r = 0; r < k; ++r) q(r, jj) = delta[r];
      }
      return {};
    }));
    const std::size_t n12 = ctot[0] + ctot[1], n23 = ctot[1] + ctot[2];
    if (ws.s.size() < n * (n + 1)) resize_array(ws.s, n * (n + 1));
    double* s = ws.s.data();
    if (k == 2) {
      for (std::size_t jj = 0; jj < pk; ++jj) {
        const double w0 = q(0, jj), w1 = q(1, jj);
        q(0, jj) = indxc[0] == 0 ? w0 : w1;
        q(1, jj) = indxc[1] == 0 ? w0 : w1;
      }
    } else if (k >= 3 && pk > 0) {
      for (std::size_t i = 0; i < k; ++i)
        if (indxc[i] >= k) return invalid_input("DLAED3: INDX contains an entry outside 0..K-1");
      for (std::size_t i = 0; i < k; ++i) s[i] = w[i];
      // Updated weights (Loewner's formula), each row's product taken in increasing j.
      ZTRY_VOID(in_runs(k, tasks, [&](std::size_t, std::size_t i0, std::size_t i1) -> LStatus {
        for (std::size_t i = i0; i < i1; ++i) {
          double wi = q(i, i);
          for (std::size_t jj = 0; jj < i; ++jj) wi *= q(i, jj) / (dlamda[i] - dlamda[jj]);
          for (std::size_t jj = i + 1; jj < k; ++jj) wi *= q(i, jj) / (dlamda[i] - dlamda[jj]);
          w[i] = std::copysign(std::sqrt(-wi), s[i]);
        }
        return {};
      }));
      ZTRY_VOID(in_runs(pk, std::min(pk, tasks), [&](std::size_t t, std::size_t j0, std::size_t j1) -> LStatus {
        double* v = ws.delta.data() + t * stride;
        for (std::size_t jj = j0; jj < j1; ++jj) {
          for (std::size_t i = 0; i < k; ++i) v[i] = w[i] / q(i, jj);
          const double nrm = vector_norm2(v, k);
          if (nrm == 0.0)
            return numerical_error("DLAED3: zero-norm eigenvector encountered while reconstructing vectors");
          for (std::size_t i = 0; i < k; ++i) q(i, jj) = v[indxc[i]] / nrm;
        }
        return {};
      }));
    }
    // Back-multiplication by the packed eigenvectors of the two halves.
    auto cm = [](double* buf, std::size_t off, std::size_t rows, std::size_t cols, std::size_t ld) {
      return ConstMatView(buf + off, rows, cols, 1, static_cast<std::ptrdiff_t>(ld));
    };
    if (n23 > 0 && pk > 0) {
      for (std::size_t c = 0; c < pk; ++c)
        for (std::size_t r = 0; r < n23; ++r) s[c * n23 + r] = q(ctot[0] + r, c);
      ZTRY_VOID(prod.dgemm(cm(q2, n1 * n12, n2, n23, n2), cm(s, 0, n23, pk, n23), q.block(n1, 0, n2, pk), 1.0, 0.0));
    } else {
      for (std::size_t r = n1; r < n; ++r)
        for (std::size_t c = 0; c < pk; ++c) q(r, c) = 0.0;
    }
    if (n12 > 0 && pk > 0) {
      for (std::size_t c = 0; c < pk; ++c)
        for (std::size_t r = 0; r < n12; ++r) s[c * n12 + r] = q(r, c);
      ZTRY_VOID(prod.dgemm(cm(q2, 0, n1, n12, n1), cm(s, 0, n12, pk, n12), q.block(0, 0, n1, pk), 1.0, 0.0));
    } else {
      for (std::size_t r = 0; r < n1; ++r)
        for (std::size_t c = 0; c < pk; ++c) q(r, c) = 0.0;
    }
    dlamrg(k, n - k, d, -1, ws.indxq_merged.data());
    for (std::size_t i = 0; i < n; ++i) {
      if (ws.indxq_merged[i] == 0) return numerical_error("DLAED1: DLAMRG returned a zero index");
      indxq[i] = ws.indxq_merged[i] - 1;
    }
    // The secular roots increase with their index, so the smallest min(n, prefix)
    // eigenvalues are deflated ones or among the pk formed vectors.
    for (std::size_t i = 0; i < std::min(n, prefix); ++i)
      if (indxq[i] < k && indxq[i] >= pk)
        return numerical_error("DLAED1: requested prefix references an omitted secular vector");
  } else {
    for (std::size_t i = 0; i < n; ++i) indxq[i] = i;
  }
  return {};
}

LStatus dlaed0_impl(const Product& prod, const MergeParallelism& par, std::size_t n, std::span<double> d,
                    std::span<double> e, Matrix& q, std::size_t prefix, Dlaed0Workspace& ws) {
  if (q.rows < n || q.cols < n) return xerbla_err("DLAED0", 7);
  if (d.size() < n) return invalid_input("DLAED0: D length must be at least N");
  if (e.size() + 1 < n) return invalid_input("DLAED0: E length must be at least N-1");
  if (n == 0) return {};
  std::vector<std::size_t>& part = ws.partition;
  part.assign(5 * n + 3, 0);
  part[0] = n;
  std::size_t subpbs = 1;
  while (part[subpbs - 1] > kSmallSize) {
    for (std::size_t j = subpbs; j-- > 0;) {
      const std::size_t s = part[j];
      part[2 * j + 1] = (s + 1) / 2;
      part[2 * j] = s / 2;
    }
    subpbs *= 2;
  }
  for (std::size_t j = 1; j < subpbs; ++j) part[j] += part[j - 1];
  for (std::size_t i = 0; i + 1 < subpbs; ++i) {
    const std::size_t b = part[i];
    d[b - 1] -= std::fabs(e[b - 1]);
    d[b] -= std::fabs(e[b - 1]);
  }
  MatView qv = q.view();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) qv(i, j) = 0.0;
  resize_array(ws.indxq, n);
  for (std::size_t i = 0; i < subpbs; ++i) {
    const std::size_t start = i == 0 ? 0 : part[i - 1], size = part[i] - start;
    resize_scratch_matrix(ws.leaf, size, size);
    std::fill(ws.leaf.data.begin(), ws.leaf.data.end(), 0.0);
    ZTRY_VOID(DSTEQR(d.subspan(start, size), e.subspan(start, size - 1), ws.leaf.view(), ws.rotations));
    for (std::size_t r = 0; r < size; ++r)
      for (std::size_t c = 0; c < size; ++c) qv(start + r, start + c) = ws.leaf(r, c);
    for (std::size_t j = 0; j < size; ++j) ws.indxq[start + j] = j;
  }
  while (subpbs > 1) {
    for (std::size_t i = 0; i + 1 < subpbs; i += 2) {
      std::size_t start, order, cut;
      if (i == 0) {
        start = 0;
        order = part[1];
        cut = part[0];
      } else {
        start = part[i - 1];
        order = part[i + 1] - part[i - 1];
        cut = order / 2;
      }
      const double rho = e[start + cut - 1];
      resize_array(ws.d_copy, order);
      resize_array(ws.indxq_copy, order);
      resize_scratch_matrix(ws.q_copy, order, order);
      for (std::size_t r = 0; r < order; ++r) {
        ws.d_copy[r] = d[start + r];
        ws.indxq_copy[r] = ws.indxq[start + r];
        for (std::size_t c = 0; c < order; ++c) ws.q_copy(r, c) = qv(start + r, start + c);
      }
      // The merge uses q_copy as its block; its own scratch for the uncoupled case is a
      // separate matrix (the leaf matrix, free during merges).
      Matrix block = std::move(ws.q_copy);
      Matrix spare = std::move(ws.leaf);
      ws.q_copy = std::move(spare);
      // Only the last merge forms fewer vectors than its order.
      const std::size_t wanted = subpbs == 2 ? prefix : SIZE_MAX;
      LStatus st = merge(prod, par, order, cut, rho, ws.d_copy.data(), block, ws.indxq_copy.data(), wanted, ws);
      ws.leaf = std::move(ws.q_copy);
      ws.q_copy = std::move(block);
      ZTRY_VOID(std::move(st));
      for (std::size_t r = 0; r < order; ++r) {
        d[start + r] = ws.d_copy[r];
        ws.indxq[start + r] = ws.indxq_copy[r];
        for (std::size_t c = 0; c < order; ++c) qv(start + r, start + c) = ws.q_copy(r, c);
      }
      part[i / 2] = part[i + 1];
    }
    subpbs /= 2;
  }
  // Final permutation: new column i is old column indxq[i], applied in place by cycles.
  resize_array(ws.inverse, n);
  ws.visited.assign(n, 0);
  resize_array(ws.column, n);
  for (std::size_t i = 0; i < n; ++i) ws.inverse[ws.indxq[i]] = i;
  for (std::size_t start = 0; start < n; ++start) {
    if (ws.visited[start] || ws.indxq[start] == start) {
      ws.visited[start] = 1;
      continue;
    }
    // Walk the cycle: position p receives the value from indxq[p].
    const double saved_d = d[start];
    for (std::size_t r = 0; r < n; ++r) ws.column[r] = qv(r, start);
    std::size_t p = start;
    while (true) {
      ws.visited[p] = 1;
      const std::size_t src = ws.indxq[p];
      if (src == start) {
        d[p] = saved_d;
        for (std::size_t r = 0; r < n; ++r) qv(r, p) = ws.column[r];
        break;
      }
      d[p] = d[src];
      for (std::size_t r = 0; r < n; ++r) qv(r, p) = qv(r, src);
      p = src;
    }
  }
  return {};
}

}  // namespace

LStatus DLAED0(std::size_t n, std::span<double> d, std::span<double> e, Matrix& q, Dlaed0Workspace& ws,
               const Product& prod) {
  return dlaed0_impl(prod, serial_merge(), n, d, e, q, SIZE_MAX, ws);
}

bool dstedc_prefix_mode(std::span<const double> d, std::span<const double> e, std::size_t prefix) {
  const std::size_t n = d.size();
  if (n <= kSmallSize || prefix >= n) return false;
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (!(std::fabs(e[i]) > kEps * std::sqrt(std::fabs(d[i])) * std::sqrt(std::fabs(d[i + 1])))) return false;
  return true;
}

LStatus dstedc_blocks(std::span<double> d, std::span<double> e, MatView z, DstedcWorkspace& ws, const Product& prod,
                      std::size_t prefix, const MergeParallelism& par) {
  const std::size_t n = d.size();
  const bool prefix_mode = dstedc_prefix_mode(d, e, prefix);
  const std::size_t cols = prefix_mode ? prefix : n;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < cols; ++j) z(i, j) = i == j ? 1.0 : 0.0;
  double orgnrm = 0.0;
  for (std::size_t i = 0; i < n; ++i) orgnrm = std::max(orgnrm, std::fabs(d[i]));
  for (std::size_t i = 0; i + 1 < n; ++i) orgnrm = std::max(orgnrm, std::fabs(e[i]));
  if (orgnrm == 0.0) return {};
  std::size_t k = 0;
  while (k < n) {
    std::size_t l = k;
    while (l + 1 < n && std::fabs(e[l]) > kEps * std::sqrt(std::fabs(d[l])) * std::sqrt(std::fabs(d[l + 1]))) ++l;
    const std::size_t m = l - k + 1;
    if (m >= 2) {
      resize_array(ws.block_d, m);
      resize_array(ws.block_e, m - 1);
      for (std::size_t i = 0; i < m; ++i) ws.block_d[i] = d[k + i];
      for (std::size_t i = 0; i + 1 < m; ++i) ws.block_e[i] = e[k + i];
      double scale = 0.0;
      if (m > kSmallSize) {
        for (std::size_t i = 0; i < m; ++i) scale = std::max(scale, std::fabs(ws.block_d[i]));
        for (std::size_t i = 0; i + 1 < m; ++i) scale = std::max(scale, std::fabs(ws.block_e[i]));
        if (scale != 0.0) {
          for (std::size_t i = 0; i < m; ++i) ws.block_d[i] /= scale;
          for (std::size_t i = 0; i + 1 < m; ++i) ws.block_e[i] /= scale;
        }
      }
      resize_scratch_matrix(ws.block, m, m);
      std::fill(ws.block.data.begin(), ws.block.data.end(), 0.0);
      if (m > kSmallSize)
        ZTRY_VOID(dlaed0_impl(prod, par, m, ws.block_d, ws.block_e, ws.block, prefix_mode ? prefix : SIZE_MAX,
                              ws.dlaed0));
      else
        ZTRY_VOID(DSTEQR(ws.block_d, ws.block_e, ws.block.view(), ws.rotations));
      // In prefix mode the block is all of T and only its first columns are eigenvectors.
      const std::size_t block_cols = prefix_mode ? prefix : m;
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < block_cols; ++j) z(k + i, k + j) = ws.block(i, j);
      if (m > kSmallSize && scale != 0.0)
        for (std::size_t i = 0; i < m; ++i) ws.block_d[i] *= scale;
      for (std::size_t i = 0; i < m; ++i) d[k + i] = ws.block_d[i];
    }
    k = l + 1;
  }
  // A single merged block comes out in increasing order already.
  if (!prefix_mode) sort_eigenpairs(d, z);
  return {};
}

LStatus DSTEDC(std::span<double> d, std::span<double> e, MatView z, DstedcWorkspace& ws, const Product& prod) {
  const std::size_t n = d.size();
  if (!(e.size() == n || (n > 0 && e.size() == n - 1) || (n == 0 && e.empty())))
    return invalid_input("DSTEDC: E length must be N or N-1");
  if (z.rows < std::max<std::size_t>(1, n)) return xerbla_err("DSTEDC", 6);
  if (z.cols < n) return invalid_input(fmt("DSTEDC: Z has {} columns but needs at least {}", z.cols, n));
  if (n == 0) return {};
  if (n == 1) {
    z(0, 0) = 1.0;
    return {};
  }
  if (n <= kSmallSize) return DSTEQR(d, e.subspan(0, n - 1), z, ws.rotations);
  return dstedc_blocks(d, e, z, ws, prod, n, serial_merge());
}

}  // namespace zephra::linalg
