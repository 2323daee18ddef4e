// Screened AO kernels: the shared argument checks and shell groups, and the screened weighted
// product out += bra diag(w) ket^T over the (56-point block, shell pair) terms the screening
// tables let through.
//
// A block b contributes to shell pair (s, t) when screen_index(b, s) = si >= 1, screen_index(b,
// t) >= thr with thr = nbins - si when nbins > si and 1 otherwise, and pair_mask(s, t) != 0 (row
// shell first). Every element sums its points in eight lanes (point g in lane g mod 8), whole
// 56-point blocks by fused multiply-add, shorter blocks by product then sum, and the lanes left to
// right at the end: the result does not depend on the thread count.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zephra/linalg/matrix.hpp"
#include "zephra/qc/xc/ao_values.hpp"
#include "zephra/qc/xc/functional.hpp"
#include "zephra/qc/xc/grids.hpp"

namespace zephra::qc {

// nbas, the screen_index shape, the optional pair_mask shape and ao_loc (nbas + 1 entries from 0
// to nao, nondecreasing). Messages begin with `name`.
GridResult<Unit> check_sparse_screen(std::string_view name, std::size_t si_rows, std::size_t si_cols,
                                     std::optional<std::pair<std::size_t, std::size_t>> pair_mask,
                                     std::span<const std::uint64_t> ao_loc, std::size_t nbas, std::size_t nao,
                                     std::size_t ngrids);
// Positive (nao, ngrids), the ket of the same shape, then check_sparse_screen. Returns (nao, ngrids).
GridResult<std::pair<std::size_t, std::size_t>> validate_sparse_bra_ket(
    std::size_t nao, std::size_t ngrids, std::pair<std::size_t, std::size_t> ket, std::size_t si_rows,
    std::size_t si_cols, std::optional<std::pair<std::size_t, std::size_t>> pair_mask,
    std::span<const std::uint64_t> ao_loc, std::size_t nbas, std::string_view name);
// The shell range (0, sh1) spans `expected` AOs.
GridResult<Unit> check_ao_loc_slice(std::string_view name, std::size_t nbas, std::size_t sh1,
                                    std::span<const std::uint64_t> ao_loc, std::size_t expected);

// Boundaries of maximal runs of consecutive shells holding at most 48 AOs (a larger shell alone).
std::vector<std::size_t> make_shell_groups(std::span<const std::uint64_t> ao_loc, std::size_t nbas);
// For hermi != 0 the upper triangle becomes the transpose of the lower one.
void mirror_lower_triangle(linalg::MatView m, int hermi);
// v += m + m^T.
void add_symmetrized(linalg::MatView v, linalg::ConstMatView m);
// rho[g] = sum_mu bra(g, mu) ket(g, mu), ascending mu, separate multiply and add.
std::vector<double> _contract_rho_dense(linalg::ConstMatView bra, linalg::ConstMatView ket);

// out (nao, nao) += the screened bra diag(w) ket^T; bra and ket (nao, ngrids) row-major; without
// weights w = 1. hermi = 1 computes the lower tiles only and mirrors the whole of out (the upper
// triangle of the entry values is lost). ngrids must be a multiple of 8: the lanes hold whole
// octets, and a shorter remainder is refused rather than dropped. Nothing is written on error.
GridResult<Unit> sparse_ao_dot(linalg::MatView out, linalg::ConstMatView bra, linalg::ConstMatView ket,
                               std::optional<std::span<const double>> weights, std::size_t nbas, int hermi,
                               std::uint64_t nbins, const ByteTable& screen_index, const ByteTable& pair_mask,
                               std::span<const std::uint64_t> ao_loc);

// The (row group, column group) tasks, row-group major; lower ones only with hermi != 0.
std::vector<std::pair<std::size_t, std::size_t>> make_tile_tasks(std::size_t ngroups, int hermi);

// ---------------------------------------------------------------------------------------------
// Screened densities: C = ao D over the passing shell pairs, and rho = sum_mu bra ket
// ---------------------------------------------------------------------------------------------

// out (nao, ngrids) = D^T ao over the ket shells t that pass with the bra shell s on each block
// (screen_index(b, s) = si >= 1, screen_index(b, t) >= thr, pair_mask(t, s) != 0: ket shell
// first). Rows of shells negligible on a block keep the caller's zeros there. Whole blocks add by
// fused multiply-add, the partial last block by product then sum.
GridResult<Unit> VXCdot_ao_dm_sparse(linalg::MatView out, linalg::ConstMatView ao, linalg::ConstMatView dm,
                                     std::size_t nbas, std::uint64_t nbins, const ByteTable& screen_index,
                                     const ByteTable& pair_mask, std::span<const std::uint64_t> ao_loc);
// The (ngrids, nao) form: ao D, densely when a table is absent or ngrids is not a multiple of 8.
GridResult<linalg::Matrix> _dot_ao_dm_sparse(linalg::ConstMatView ao, linalg::ConstMatView dm, std::uint64_t nbins,
                                             const ByteTable* screen_index, const ByteTable* pair_mask,
                                             std::span<const std::uint64_t> ao_loc);
// rho[g] = sum_mu bra(mu, g) ket(mu, g) over the shells that are not negligible on g's block;
// (nao, ngrids) blocks; fused multiply-add on whole blocks.
GridResult<Unit> VXCdcontract_rho_sparse(std::span<double> rho, linalg::ConstMatView bra, linalg::ConstMatView ket,
                                         std::size_t nbas, const ByteTable& screen_index,
                                         std::span<const std::uint64_t> ao_loc);
// The (ngrids, nao) form; the dense contraction without a table or when ngrids is not a multiple of 8.
GridResult<std::vector<double>> _contract_rho_sparse(linalg::ConstMatView bra, linalg::ConstMatView ket,
                                                     const ByteTable* screen_index,
                                                     std::span<const std::uint64_t> ao_loc);

// ---------------------------------------------------------------------------------------------
// Vxc assembly of one block
// ---------------------------------------------------------------------------------------------

// out (nao, ngrids) = sum_c ao[c] wv[c], ao (comp, nao, ngrids) row-major, component 0 first.
GridResult<Unit> VXC_dscale_ao(linalg::MatView out, std::span<const double> ao, std::size_t comp,
                               std::size_t nao, std::size_t ngrids, const xc::XcTable& wv);
// The same over the (block, shell) pairs with a non-zero screen byte; the rest of out is zero.
GridResult<Unit> VXCdscale_ao_sparse(linalg::MatView out, std::span<const double> ao, std::size_t comp,
                                     std::size_t nao, std::size_t ngrids, const xc::XcTable& wv, std::size_t nbas,
                                     const ByteTable& screen_index, std::span<const std::uint64_t> ao_loc);
// out := ao ao2^T + beta out.
GridResult<Unit> VXCdot_ao_ao(linalg::MatView out, linalg::ConstMatView ao, linalg::ConstMatView ao2, double beta);
// out := ao ao2^T, the lower triangle mirrored when hermi is 1.
GridResult<Unit> VXCdot_ao_ao_hermi(linalg::MatView out, linalg::ConstMatView ao, linalg::ConstMatView ao2, int hermi);
// The weighted sparse_ao_dot.
GridResult<Unit> VXCdot_aow_ao_sparse(linalg::MatView out, linalg::ConstMatView bra, linalg::ConstMatView ket,
                                      std::span<const double> wv, std::size_t nbas, int hermi, std::uint64_t nbins,
                                      const ByteTable& screen_index, const ByteTable& pair_mask,
                                      std::span<const std::uint64_t> ao_loc);
// M (nao, nao) = sum_g ao1[g][mu] w[g] ao2[g][nu] from (ngrids, nao) blocks, screened by
// sparse_ao_dot when both tables are given and ngrids is a multiple of 8, dense otherwise.
GridResult<linalg::Matrix> _dot_ao_ao_sparse(linalg::ConstMatView ao1, linalg::ConstMatView ao2,
                                             std::optional<std::span<const double>> wv, std::uint64_t nbins,
                                             const ByteTable* screen_index, const ByteTable* pair_mask,
                                             std::optional<std::span<const std::uint64_t>> ao_loc, int hermi);
// The block's unsymmetrised Vxc V = ao0 aow^T, aow = sum_c wv[c] ao[c] over the wv rows: dense
// without screening inputs; with them the weighting skips negligible (block, shell) pairs, and
// the product is dense (AO values used in place) or, off a multiple of 8 points or with more
// weight rows than components, made by the copying route.
GridResult<linalg::Matrix> _scale_ao_sparse(const AoValues& ao, const xc::XcTable& wv, const ByteTable* screen_index,
                                            const ByteTable* pair_mask,
                                            std::optional<std::span<const std::uint64_t>> ao_loc, std::uint64_t nbins);

}  // namespace zephra::qc
