// Kernels of the selected-eigenpair solver that the tight-binding instance's own
// selected-vector solver shares: the twisted factorisation of a shifted LDL^T and the
// shifted inverse iteration used when it fails.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "zephra/linalg/lapack.hpp"

namespace zephra::linalg {

struct Dlar1vResult {
  std::size_t isuppz_first = 0, isuppz_last = 0;  // first and last non-zero row of z
  double ztz = 0.0, mingma = 0.0;
  std::size_t r = 0;                              // twist index (0-based)
  double nrminv = 0.0, resid = 0.0, rqcorr = 0.0;
};

// Twisted factorisation of L D L^T - lambda I over rows 0..bn of a block of order n and the
// vector z it yields (unnormalised, z[r] = 1); r_given with r_in reuses a twist index. work
// holds at least 4 n doubles.
LResult<Dlar1vResult> dlar1v(std::size_t n, std::size_t bn, const std::vector<double>& d, const std::vector<double>& l,
                             const std::vector<double>& ld, const std::vector<double>& lld, double lambda,
                             double pivmin, double gaptol, std::vector<double>& z, bool r_given, std::size_t r_in,
                             std::vector<double>& work);

// L D L^T = T - sigma I for the tridiagonal block (d, e) of order s; pivots smaller than
// pivmin in magnitude (or NaN) become -pivmin or +pivmin by their sign.
void factor_shifted_ldl(const double* d, const double* e, std::size_t s, LdlRepresentation& rep, double sigma,
                        double pivmin);

// The vector of the twisted factorisation of rep at shift 0, refined by up to 8
// Rayleigh-quotient corrections of the shift (the first call picks the twist index, later
// ones reuse it) until the residual is at most 2^-46; z is normalised. Numerical
// "DSTEMR: DLAR1V produced a non-finite vector", "DSTEMR: DLAR1V normalization produced a
// non-finite vector", "DSTEMR: DLAR1V did not produce a finite vector" or DLAR1V's refusal.
LStatus rayleigh_quotient_iteration(const LdlRepresentation& rep, std::vector<double>& z, std::vector<double>& work,
                                    double pivmin, double gaptol);

// Modified Gram-Schmidt of x (rows f..f + x.size() of vecs) against vecs' columns c..k-1,
// repeated once when the first pass cancels most of x.
void orthogonalise(std::vector<double>& x, const Matrix& vecs, std::size_t f, std::size_t c, std::size_t k);

// ||(T - lambda I) v|| for the tridiagonal block (d, e) of order s.
double tridiagonal_residual_norm(const double* d, const double* e, std::size_t s, double lambda,
                                 const std::vector<double>& v);

// Shifted inverse iteration for the eigenvalue lambda of the tridiagonal block (d, e) of
// order s whose rows start at row f of vecs, orthogonal to vecs' columns c..k-1 over those
// rows; a unit vector of order s, or nothing.
std::optional<std::vector<double>> inverse_iteration_fallback(const double* d, const double* e, std::size_t s,
                                                              const Matrix& vecs, std::size_t f, std::size_t c,
                                                              double lambda, double pivmin, double scale,
                                                              std::size_t k);

}  // namespace zephra::linalg
