#include "zephra/tb/electronic_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "zephra/support/format.hpp"

namespace zephra::tb {
namespace {

Matrix identity(std::size_t n) {
  Matrix m(n, n);
  for (std::size_t i = 0; i < n; ++i) m(i, i) = 1.0;
  return m;
}

void recompute_nel(ElectronicState& s) {
  s.nel.assign({(s.nocc + s.nuhf) / 2.0, (s.nocc - s.nuhf) / 2.0});
}

// Keeps `count` matrices, each zeroed, of the shape of the first; appends zero matrices.
void reset_matrix_channels(std::vector<Matrix>& list, std::size_t count) {
  const std::size_t rows = list.empty() ? 0 : list.front().rows, cols = list.empty() ? 0 : list.front().cols;
  list.resize(std::min(list.size(), count));
  for (Matrix& m : list) m = Matrix(rows, cols);
  while (list.size() < count) list.emplace_back(rows, cols);
}

}  // namespace

ElectronicState new_electronic_state(const BasisSet& basis, const AtomicStructure& structure) {
  const std::size_t nao = basis.nao, nsh = basis.nsh, nat = structure.atomic_numbers.size();
  ElectronicState s;
  s.n0at.assign(nat, 0.0);
  s.n0sh.assign(nsh, 0.0);
  s.density.emplace_back(nao, nao);
  s.coeff.push_back(identity(nao));
  s.emo.emplace_back(nao, 0.0);
  s.focc.assign(2, std::vector<double>(nao, 0.0));
  s.qat.emplace_back(nat, 0.0);
  s.qsh.emplace_back(nsh, 0.0);
  s.dpat.emplace_back(3, nat);
  s.qpat.emplace_back(6, nat);
  s.ao2at = basis.ao2at;
  s.ao2sh = basis.ao2sh;
  s.sh2at = basis.sh2at;
  s.atomic_numbers.assign(structure.atomic_numbers.begin(), structure.atomic_numbers.end());
  s.orbital_workspace.emplace_back(0, 0);
  s.occupied_block.emplace_back(nao, 0);
  s.nat = nat;
  s.nsh = nsh;
  return s;
}

bool vector_is_contiguous(std::size_t length, std::ptrdiff_t stride) { return stride == 1 || length <= 1; }

bool matrix_is_contiguous(std::size_t d0, std::size_t d1, std::ptrdiff_t s0, std::ptrdiff_t s1) {
  if (s0 == static_cast<std::ptrdiff_t>(d1) && s1 == 1) return true;
  if ((d0 == 0 || d1 == 0) && s0 == 0 && s1 == 0) return true;
  // Contiguous in some axis order: the axis of smaller |stride| runs fastest.
  const std::size_t a0 = std::abs(s0) <= std::abs(s1) ? 0 : 1;
  const std::size_t len[2] = {d0, d1};
  const std::ptrdiff_t str[2] = {std::abs(s0), std::abs(s1)};
  const std::size_t a1 = 1 - a0;
  if (len[a0] != 1 && str[a0] != 1) return false;
  if (len[a1] != 1 && str[a1] != static_cast<std::ptrdiff_t>(len[a0])) return false;
  return true;
}

TbStatus check_electronic_state_layout(const ElectronicState& s, const BasisSet& basis,
                                       const AtomicStructure& structure) {
  const std::size_t nao = basis.nao, nsh = basis.nsh, nat = structure.atomic_numbers.size();
  const auto mismatch = [&] {
    return tb_invalid(fmt("electronic state does not match the prepared layout: {} AOs, {} shells, {} atoms, {} spin channels",
                          nao, nsh, nat, s.nspin));
  };
  if (s.nspin != 1 && s.nspin != 2) return mismatch();
  if (s.ao2at != basis.ao2at || s.ao2sh != basis.ao2sh || s.sh2at != basis.sh2at) return mismatch();
  if (s.atomic_numbers.size() != nat) return mismatch();
  for (std::size_t a = 0; a < nat; ++a)
    if (s.atomic_numbers[a] != static_cast<double>(structure.atomic_numbers[a])) return mismatch();
  if (s.n0at.size() != nat || s.n0sh.size() != nsh || s.nel.size() != 2) return mismatch();
  const std::size_t ns = s.nspin;
  if (s.density.size() != ns || s.coeff.size() != ns || s.emo.size() != ns || s.qat.size() != ns ||
      s.qsh.size() != ns || s.dpat.size() != ns || s.qpat.size() != ns || s.focc.size() != 2)
    return mismatch();
  for (std::size_t c = 0; c < ns; ++c) {
    if (!s.density[c].has_shape(nao, nao) || !s.coeff[c].has_shape(nao, nao) || s.emo[c].size() != nao ||
        s.qat[c].size() != nat || s.qsh[c].size() != nsh || !s.dpat[c].has_shape(3, nat) ||
        !s.qpat[c].has_shape(6, nat))
      return mismatch();
  }
  for (const auto& f : s.focc)
    if (f.size() != nao) return mismatch();
  // Owned matrices are row-major with storage of exactly rows x cols values.
  const auto owned = [](const Matrix& m) {
    return m.data.size() == m.rows * m.cols &&
           matrix_is_contiguous(m.rows, m.cols, static_cast<std::ptrdiff_t>(m.cols), 1);
  };
  for (std::size_t c = 0; c < ns; ++c)
    if (!owned(s.density[c]) || !owned(s.coeff[c]) || !owned(s.dpat[c]) || !owned(s.qpat[c]))
      return tb_invalid("electronic state channels must have contiguous storage");
  return {};
}

bool can_reuse_electronic_state(const ElectronicState& s, std::size_t nsh, std::size_t nao, std::size_t nat) {
  if (!(s.nocc > 0.0) || s.nel.size() < 2 || !(s.nel[0] + s.nel[1] > 0.0)) return false;
  if (s.density.empty() || s.coeff.empty() || s.emo.empty() || s.focc.empty() || s.qat.empty() || s.qsh.empty() ||
      s.dpat.empty() || s.qpat.empty())
    return false;
  return s.density[0].has_shape(nao, nao) && s.coeff[0].has_shape(nao, nao) && s.emo[0].size() == nao &&
         s.focc[0].size() == nao && s.qat[0].size() == nat && s.qsh[0].size() == nsh &&
         s.dpat[0].has_shape(3, nat) && s.qpat[0].has_shape(6, nat);
}

void set_electron_count_and_spin(ElectronicState& s, std::uint64_t count, std::uint64_t nspin) {
  s.nspin = nspin;
  s.nocc = static_cast<double>(count);
  recompute_nel(s);
  reset_matrix_channels(s.density, nspin);
  // Coefficients restart from the identity of the first matrix's order.
  const std::size_t order = s.coeff.empty() ? 0 : s.coeff.front().rows;
  s.coeff.resize(std::min<std::size_t>(s.coeff.size(), nspin));
  for (Matrix& m : s.coeff) m = identity(order);
  while (s.coeff.size() < nspin) s.coeff.push_back(identity(order));
  const auto first_length = [](const std::vector<std::vector<double>>& l) { return l.empty() ? 0 : l.front().size(); };
  resize_vector_channels(s.emo, nspin, first_length(s.emo));
  resize_vector_channels(s.focc, std::max<std::size_t>(2, nspin), first_length(s.focc));
  resize_vector_channels(s.qat, nspin, first_length(s.qat));
  resize_vector_channels(s.qsh, nspin, first_length(s.qsh));
  for (auto& list : s.derivative_work) list.clear();
  reset_matrix_channels(s.dpat, nspin);
  reset_matrix_channels(s.qpat, nspin);
  const std::size_t nao = s.nao();
  s.orbital_workspace.assign(nspin, Matrix(0, 0));
  s.occupied_block.assign(nspin, Matrix(nao, 0));
}

void set_electron_count(ElectronicState& s, double count) {
  s.nocc = count;
  recompute_nel(s);
  for (std::size_t c = 0; c < s.focc.size() && c < 2; ++c)
    s.focc[c] = aufbau_occupations(s.focc[c].size(), s.nel[c]).occupations;
}

void size_derivative_work(ElectronicState& s) {
  for (std::size_t k = 0; k < 4; ++k)
    s.derivative_work[k] = alloc_state_work_arrays(s.nspin, 3, s.nat, k < 2 ? s.nat : s.nsh);
}

TbResult<bool> initial_magnetic_moments(const AtomicStructure& structure, std::uint64_t num_unpaired,
                                        std::span<const double> moments) {
  const std::size_t nat = structure.atomic_numbers.size();
  if (moments.size() != nat)
    return tb_invalid(fmt("atom-resolved initial magnetic moments expected {} values, got {}", nat, moments.size()));
  for (std::size_t a = 0; a < nat; ++a)
    if (!std::isfinite(moments[a]))
      return tb_invalid(fmt("atom-resolved initial magnetic moment for atom {} must be finite, got {}", a + 1, moments[a]));
  double sum = -0.0;
  for (double m : moments) sum += m;
  if (!(std::fabs(sum - static_cast<double>(num_unpaired)) <= 1e-8))
    return tb_invalid(fmt("atom-resolved initial magnetic moment sum {:.12} does not match requested Nalpha-Nbeta {}",
                          sum, num_unpaired));
  return std::any_of(moments.begin(), moments.end(), [](double m) { return std::fabs(m) > 1e-14; });
}

std::optional<std::vector<double>> restricted_occupation_view(const ElectronicState& s, std::size_t channel) {
  if (s.nspin == 1 && channel == 0 && s.focc.size() >= 2 && s.focc[0].size() == s.focc[1].size()) {
    std::vector<double> sum(s.focc[0].size());
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = s.focc[0][i] + s.focc[1][i];
    return sum;
  }
  if (s.nspin == 2 && channel < s.focc.size()) return s.focc[channel];
  return std::nullopt;
}

AufbauOccupation aufbau_occupations(std::size_t n, double x) {
  AufbauOccupation out{std::vector<double>(n, 0.0), 0};
  if (!std::isfinite(x) || !(x > 0.0)) return out;
  const double whole = std::floor(x);
  // Counts beyond the channel fill it; the cast is bounded by n + 1.
  const std::size_t c = whole >= static_cast<double>(n) ? n + 1 : static_cast<std::size_t>(whole);
  for (std::size_t i = 0; i < std::min(c, n); ++i) out.occupations[i] = 1.0;
  const double remainder = x - whole;
  if (c < n) out.occupations[c] = remainder;
  out.rounded_count = static_cast<std::uint64_t>(std::min(whole, 1.8e19)) + (remainder > 0.5 ? 1 : 0);
  return out;
}

void resize_vector_channels(std::vector<std::vector<double>>& channels, std::size_t count, std::size_t length) {
  channels.resize(std::min(channels.size(), count));
  for (auto& v : channels) v.assign(length, 0.0);
  while (channels.size() < count) channels.emplace_back(length, 0.0);
}

std::vector<Array3> alloc_state_work_arrays(std::size_t count, std::size_t d0, std::size_t d1, std::size_t d2) {
  return std::vector<Array3>(count, Array3::zeros(d0, d1, d2));
}

}  // namespace zephra::tb
