// Dense S, T and V over a shell list, and the cross overlap of two lists: contracted pair blocks
// from the primitive kernels, one slot per shell pair of the upper triangle on the shared pool.
#include "one_electron/pair_assembly.hpp"
#include "zephra/qc/integrals/one_electron.hpp"

namespace zephra::qc {

namespace {

template <class PairKernel>
std::vector<double> build_upper(std::span<const PositionedShell> shells, PairKernel&& pair_kernel) {
  return detail::assemble_symmetric_matrix(shells, detail::upper_shell_pairs(shells.size()),
                                           [&](std::size_t i, std::size_t j) { return pair_kernel(shells[i], shells[j]); });
}

}  // namespace

std::vector<double> overlap_pair_block(const PositionedShell& a, const PositionedShell& b) {
  return detail::contracted_pair_block(a, b, add_primitive_overlap);
}

std::vector<double> kinetic_pair_block(const PositionedShell& a, const PositionedShell& b) {
  return detail::contracted_pair_block(a, b, add_primitive_kinetic);
}

std::vector<double> nuclear_pair_block(const PositionedShell& a, const PositionedShell& b,
                                       std::span<const PointCharge> charges) {
  return detail::contracted_pair_block(a, b, [&](const GaussianPrimitive& pa, const GaussianPrimitive& pb,
                                         std::span<double> block, double w) {
    add_primitive_nuclear(pa, pb, charges, block, w);
  });
}

std::vector<double> build_overlap_matrix(std::span<const PositionedShell> shells) {
  return build_upper(shells, overlap_pair_block);
}

std::vector<double> build_kinetic_matrix(std::span<const PositionedShell> shells) {
  return build_upper(shells, kinetic_pair_block);
}

std::vector<double> build_nuclear_matrix(std::span<const PositionedShell> shells, std::span<const PointCharge> charges) {
  return build_upper(shells, [&](const PositionedShell& a, const PositionedShell& b) {
    return nuclear_pair_block(a, b, charges);
  });
}

std::vector<double> build_cross_overlap_matrix(std::span<const PositionedShell> shells_a,
                                               std::span<const PositionedShell> shells_b) {
  const std::vector<std::size_t> off_a = shell_ao_offsets(shells_a);
  const std::vector<std::size_t> off_b = shell_ao_offsets(shells_b);
  std::size_t na = 0, nb = 0;
  for (const PositionedShell& s : shells_a) na += shell_ao_count(s);
  for (const PositionedShell& s : shells_b) nb += shell_ao_count(s);
  std::vector<double> m(na * nb, 0.0);
  for (std::size_t i = 0; i < shells_a.size(); ++i)
    for (std::size_t j = 0; j < shells_b.size(); ++j) {
      const std::vector<double> block = overlap_pair_block(shells_a[i], shells_b[j]);
      const std::size_t ni = shell_ao_count(shells_a[i]), nj = shell_ao_count(shells_b[j]);
      for (std::size_t r = 0; r < ni; ++r)
        for (std::size_t c = 0; c < nj; ++c) m[(off_a[i] + r) * nb + off_b[j] + c] = block[r * nj + c];
    }
  return m;
}

}  // namespace zephra::qc
