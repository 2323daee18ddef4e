#include "zephra/tb/scf_support.hpp"

#include <algorithm>
#include <functional>
#include <thread>

#include "zephra/dispersion/d3_data.hpp"
#include "zephra/linalg/team.hpp"
#include "zephra/support/format.hpp"

namespace zephra::tb {

TbPotential new_tb_potential(std::size_t nat, std::size_t nsh, std::size_t nao, std::size_t nspin) {
  TbPotential p;
  p.nspin = nspin;
  p.nat = nat;
  p.nsh = nsh;
  p.nao = nao;
  p.vat.assign(nat * nspin, 0.0);
  p.vsh.assign(nsh * nspin, 0.0);
  p.vdp.assign(3 * nat * nspin, 0.0);
  p.vqp.assign(6 * nat * nspin, 0.0);
  return p;
}

TbStatus add_shell_potential_to_fock(linalg::MatView f, linalg::ConstMatView h, linalg::ConstMatView s,
                                     const TbPotential& v, const std::vector<std::uint64_t>& shell_atom,
                                     std::size_t spin, const ShellPairList& pairs) {
  if (spin >= v.nspin) return make_err(TbError::internal(fmt("Fock assembly spin channel {} of {}", spin, v.nspin)));
  const std::size_t rows = std::min(f.rows, h.rows), cols = std::min(f.cols, h.cols);
  for (std::size_t m = 0; m < rows; ++m)
    for (std::size_t c = m; c < cols; ++c) f(m, c) = h(m, c);

  const auto inside = [&](std::uint64_t r0, std::uint64_t nr, std::uint64_t c0, std::uint64_t nc) {
    return r0 + nr <= f.rows && c0 + nc <= f.cols && r0 + nr <= s.rows && c0 + nc <= s.cols;
  };
  if (pairs.block_offsets.size() > 1) {
    for (std::size_t l = 0; l + 1 < pairs.block_offsets.size(); ++l) {
      const std::size_t first = pairs.block_offsets[l], end = pairs.block_offsets[l + 1];
      if (first > end || end > pairs.blocks.size())
        return make_err(TbError::internal(fmt("shell-pair row {} offsets outside the block list", l)));
      for (std::size_t e = first; e < end; ++e) {
        const ShellPairBlock& b = pairs.blocks[e];
        if (l >= v.nsh || b.partner >= v.nsh)
          return make_err(TbError::internal(fmt("shell pair ({}, {}) outside the {} potential shells", l, b.partner, v.nsh)));
        if (!inside(b.row_start, b.nrows, b.col_start, b.ncols))
          return make_err(TbError::internal(fmt("shell-pair block of shell {} outside the Fock matrix", l)));
        const double factor = (v.shell(l, spin) + v.shell(b.partner, spin)) * -0.5;
        for (std::uint64_t u = 0; u < b.nrows; ++u)
          for (std::uint64_t w = 0; w < b.ncols; ++w) {
            const std::size_t r = b.row_start + u, c = b.col_start + w;
            if (c >= r) f(r, c) += s(r, c) * factor;
          }
      }
    }
  }
  if (pairs.entry_offsets.size() > 1) {
    const std::size_t nrec = pairs.records.size();
    const auto weights = [&](std::uint64_t atom, std::array<double, 9>& w) -> bool {
      if (atom >= v.nat) return false;
      for (std::size_t k = 0; k < 3; ++k) w[k] = v.dipole(k, atom, spin);
      for (std::size_t k = 0; k < 6; ++k) w[3 + k] = v.quadrupole(k, atom, spin);
      return true;
    };
    for (const auto& [index, flag] : pairs.entries) {
      if (index >= nrec) continue;
      const MultipoleRecord& rec = pairs.records[index];
      if (rec.shell_a >= shell_atom.size() || rec.shell_b >= shell_atom.size())
        return make_err(TbError::internal(fmt("multipole record {} names a shell outside the shell-to-atom map", index)));
      std::array<double, 9> wa{}, wb{};
      if (!weights(shell_atom[rec.shell_a], wa) || !weights(shell_atom[rec.shell_b], wb))
        return make_err(TbError::internal(fmt("multipole record {} names an atom outside the potential", index)));
      const MultipoleRecord* partner =
          rec.partner && *rec.partner < nrec ? &pairs.records[*rec.partner] : nullptr;
      const std::size_t block = rec.na * rec.nb;
      const auto fits = [&](const MultipoleRecord& r) { return r.offset + 9 * block <= pairs.multipole_values.size(); };
      if (!fits(rec) || (partner && (!fits(*partner) || partner->na * partner->nb < block)))
        return make_err(TbError::internal(fmt("multipole record {} outside the integral buffer", index)));
      const std::uint64_t r0 = flag ? rec.ao_a : rec.ao_b, c0 = flag ? rec.ao_b : rec.ao_a;
      const std::uint64_t nr = flag ? rec.na : rec.nb, nc = flag ? rec.nb : rec.na;
      if (nr == 0 || nc == 0) continue;
      if (!inside(r0, nr, c0, nc)) return make_err(TbError::internal(fmt("multipole record {} outside the Fock matrix", index)));
      for (std::uint64_t u = 0; u < nr; ++u)
        for (std::uint64_t w = 0; w < nc; ++w) {
          const std::size_t r = r0 + u, c = c0 + w;
          if (c < r) continue;
          const std::uint64_t ia = flag ? u : w, jb = flag ? w : u;
          double m = 0.0, p = 0.0;
          for (std::size_t k = 0; k < 9; ++k) {
            const std::size_t at = jb + rec.nb * (ia + k * rec.na);
            m += pairs.multipole_values[rec.offset + at] * wb[k];
            if (partner) p += pairs.multipole_values[partner->offset + at] * wa[k];
          }
          f(r, c) -= 0.5 * m + (partner ? 0.5 * p : 0.0);
        }
    }
  }
  return {};
}

TbResult<ShellPairRowLookup> build_row_lookup(const ShellPairList& pairs) {
  ShellPairRowLookup out;
  const auto check = [](const std::vector<std::uint32_t>& offsets, std::size_t count, const char* what) -> TbStatus {
    for (std::size_t r = 0; r + 1 < offsets.size(); ++r)
      if (offsets[r] > offsets[r + 1] || offsets[r + 1] > count)
        return make_err(TbError::internal(fmt("{} row offsets must be non-decreasing and within {} entries", what, count)));
    return {};
  };
  ZTRY_VOID(check(pairs.block_offsets, pairs.blocks.size(), "shell-pair block"));
  ZTRY_VOID(check(pairs.multipole_row_offsets, pairs.multipole_rows.size(), "multipole"));
  for (std::size_t r = 0; r + 1 < pairs.block_offsets.size(); ++r) {
    if (pairs.block_offsets[r] == pairs.block_offsets[r + 1]) {
      out.blocks.emplace_back();
      continue;
    }
    const ShellPairBlock& b = pairs.blocks[pairs.block_offsets[r]];
    out.blocks.push_back(std::array<std::uint64_t, 3>{r, b.row_start, b.nrows});
  }
  for (std::size_t r = 0; r + 1 < pairs.multipole_row_offsets.size(); ++r) {
    const std::size_t first = pairs.multipole_row_offsets[r];
    if (first == pairs.multipole_row_offsets[r + 1] || pairs.multipole_rows[first] >= pairs.records.size()) {
      out.multipoles.emplace_back();
      continue;
    }
    const MultipoleRecord& rec = pairs.records[pairs.multipole_rows[first]];
    out.multipoles.push_back(std::array<std::uint64_t, 3>{r, rec.ao_b, rec.nb});
  }
  return out;
}

namespace {

// The reference occupations of one atom's shells, through the first row of the element list
// that holds its atomic number.
TbStatus for_atom_references(const CoreHamiltonian& ham, const BasisSet& basis, const AtomicStructure& structure,
                             std::size_t a, const std::function<void(std::size_t, double)>& take) {
  const std::uint8_t z = structure.atomic_numbers[a];
  const auto it = std::find(ham.element_map.begin(), ham.element_map.end(), z);
  if (it == ham.element_map.end()) return tb_invalid(fmt("Hamiltonian has no reference occupations for atomic number {}", z));
  const std::size_t row = static_cast<std::size_t>(it - ham.element_map.begin());
  const std::size_t first = basis.ish_at[a], count = basis.nsh_at[a];
  if (first + count > basis.nsh || row >= ham.nid || count > ham.nslots || ham.refocc.size() < ham.nslots * ham.nid)
    return tb_invalid(fmt("reference-occupation tables do not cover atom {}", a));
  for (std::size_t k = 0; k < count; ++k) take(first + k, ham.at(ham.refocc, k, row));
  return {};
}

}  // namespace

TbStatus fill_reference_occupations(ElectronicState& state, const CoreHamiltonian& ham, const BasisSet& basis,
                                    const AtomicStructure& structure) {
  const std::size_t nat = structure.atomic_numbers.size(), nsh = basis.nsh;
  if (basis.nsh_at.size() != nat) return tb_invalid("reference occupations need shell counts for every atom");
  if (basis.ish_at.size() != nat) return tb_invalid("reference occupations need shell offsets for every atom");
  if (state.n0at.size() != nat) return tb_invalid("reference occupations need one atomic slot per atom");
  if (state.n0sh.size() != nsh) return tb_invalid("reference occupations need one shell slot per basis shell");
  std::fill(state.n0at.begin(), state.n0at.end(), 0.0);
  std::fill(state.n0sh.begin(), state.n0sh.end(), 0.0);
  for (std::size_t a = 0; a < nat; ++a) {
    double sum = 0.0;
    ZTRY_VOID(for_atom_references(ham, basis, structure, a, [&](std::size_t shell, double occ) {
      state.n0sh[shell] = occ;
      sum += occ;
    }));
    state.n0at[a] = sum;
  }
  return {};
}


TbResult<double> reference_electron_count(const CoreHamiltonian& ham, const BasisSet& basis,
                                          const AtomicStructure& structure) {
  const std::size_t nat = structure.atomic_numbers.size();
  if (basis.nsh_at.size() != nat || basis.ish_at.size() != nat)
    return tb_invalid("reference electron count needs shell counts for every atom");
  double electrons = -structure.charge;
  for (std::size_t a = 0; a < nat; ++a)
    ZTRY_VOID(for_atom_references(ham, basis, structure, a, [&](std::size_t, double occ) { electrons += occ; }));
  return electrons;
}

CovalentRadii gfn_covalent_radii(const AtomicStructure& structure) {
  CovalentRadii r;
  for (std::uint8_t z : structure.atomic_numbers) r.radii.push_back(dispersion::d3_cn_radius(z));
  r.cutoff = 25.0;
  return r;
}

AoIndexMaps build_ao_index_maps(const std::vector<std::uint64_t>& ao2sh, const std::vector<std::uint64_t>& ao2at,
                                std::uint64_t shell_bound, std::uint64_t atom_bound_1, std::uint64_t atom_bound_2,
                                std::size_t nao) {
  AoIndexMaps m;
  m.shell.resize(nao);
  m.bounded_shell.resize(nao);
  m.dipole_atom.resize(nao);
  m.quadrupole_atom.resize(nao);
  for (std::size_t i = 0; i < nao; ++i) {
    if (i < ao2sh.size()) {
      m.shell[i] = ao2sh[i];
      if (ao2sh[i] < shell_bound) m.bounded_shell[i] = ao2sh[i];
    }
    if (i < ao2at.size()) {
      if (ao2at[i] < atom_bound_1) m.dipole_atom[i] = ao2at[i];
      if (ao2at[i] < atom_bound_2) m.quadrupole_atom[i] = ao2at[i];
    }
  }
  return m;
}

RowLookup integral_row_lookup(const MultipoleIntegralSet& in) {
  RowLookup out;
  for (std::size_t r = 0; r + 1 < in.overlap_row_offsets.size(); ++r) {
    const std::size_t first = in.overlap_row_offsets[r];
    if (first == in.overlap_row_offsets[r + 1] || first >= in.overlap_blocks.size()) {
      out.emplace_back();
      continue;
    }
    const IntegralBlock& b = in.overlap_blocks[first];
    out.push_back(std::array<std::uint64_t, 3>{r, b.row_start, b.nrows});
  }
  return out;
}

void combine_channels(std::vector<double>& a, std::vector<double>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double x = a[i], y = b[i];
    a[i] = x + y;
    b[i] = x - y;
  }
}

namespace {

void combine_matrices(linalg::Matrix& a, linalg::Matrix& b) {
  const std::size_t rows = std::min(a.rows, b.rows), cols = std::min(a.cols, b.cols);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) {
      const double x = a(i, j), y = b(i, j);
      a(i, j) = x + y;
      b(i, j) = x - y;
    }
}

// Blocks [first, end) of a compressed row, or none when the row is missing.
std::pair<std::size_t, std::size_t> row_range(const std::vector<std::uint32_t>& offsets, std::uint64_t row,
                                              std::size_t count) {
  if (row + 1 >= offsets.size()) return {0, 0};
  const std::size_t first = offsets[row], end = std::min<std::size_t>(offsets[row + 1], count);
  return {first, std::max(first, end)};
}

}  // namespace

TbStatus shell_populations_from_density(ElectronicState& st, const MultipoleIntegralSet& in, const RowLookup& lookup,
                                        const AoIndexMaps& maps) {
  for (auto& q : st.qsh) std::fill(q.begin(), q.end(), 0.0);
  for (auto& q : st.qat) std::fill(q.begin(), q.end(), 0.0);
  std::size_t largest = 0;
  for (const auto& p : st.density) largest = std::max({largest, p.rows, p.cols});
  if (st.density.empty() || st.atomic_numbers.empty() || largest == 0) return {};
  for (auto& d : st.dpat) std::fill(d.data.begin(), d.data.end(), 0.0);
  for (auto& q : st.qpat) std::fill(q.data.begin(), q.data.end(), 0.0);

  const std::size_t nao = in.overlap.rows;
  const std::size_t shell_channels = std::min<std::size_t>({st.density.size(), st.nspin, st.qsh.size()});
  const std::size_t moment_channels =
      std::min<std::size_t>({st.density.size(), st.nspin, st.dpat.size(), st.qpat.size()});
  const std::size_t channels = std::max(shell_channels, moment_channels);
  for (std::size_t c = 0; c < channels; ++c) {
    const linalg::Matrix& p = st.density[c];
    if (p.rows != p.cols || p.rows == 0 || p.rows != nao) continue;
    for (std::size_t mu = 0; mu < nao; ++mu) {
      if (mu >= maps.shell.size()) break;
      double n_mu = 0.0;
      std::array<double, 9> moments{};
      if (const auto& sh = maps.shell[mu]) {
        // The cached range of the row lets every block of the row apply without a range test.
        const bool cached = *sh < lookup.size() && lookup[*sh] && mu >= (*lookup[*sh])[1] &&
                            mu < (*lookup[*sh])[1] + (*lookup[*sh])[2];
        const auto [first, end] = row_range(in.overlap_row_offsets, *sh, in.overlap_blocks.size());
        for (std::size_t e = first; e < end; ++e) {
          const IntegralBlock& b = in.overlap_blocks[e];
          if (!cached && (mu < b.row_start || mu >= b.row_start + b.nrows)) continue;
          if (b.col_start + b.ncols > nao) return make_err(TbError::internal("overlap block outside the AO range"));
          for (std::uint64_t nu = b.col_start; nu < b.col_start + b.ncols; ++nu) n_mu += p(mu, nu) * in.overlap(nu, mu);
        }
        const auto [mfirst, mend] = row_range(in.multipole_row_offsets, *sh, in.multipole_blocks.size());
        for (std::size_t e = mfirst; e < mend; ++e) {
          const IntegralBlock& b = in.multipole_blocks[e];
          if (mu < b.row_start || mu >= b.row_start + b.nrows) continue;
          const std::size_t r = b.nrows, cc = b.ncols, i = mu - b.row_start;
          if (b.col_start + cc > nao || b.offset + 9 * r * cc > in.multipole_values.size())
            return make_err(TbError::internal("multipole block outside the integral buffer"));
          for (std::size_t j = 0; j < cc; ++j) {
            const double pm = p(mu, b.col_start + j);
            for (std::size_t k = 0; k < 9; ++k) moments[k] += pm * in.multipole_values[b.offset + k * r * cc + j * r + i];
          }
        }
      }
      if (c < shell_channels && maps.bounded_shell[mu]) {
        if (*maps.bounded_shell[mu] >= st.qsh[c].size()) return make_err(TbError::internal("AO shell map outside qsh"));
        st.qsh[c][*maps.bounded_shell[mu]] -= n_mu;
      }
      if (c < moment_channels && maps.dipole_atom[mu]) {
        const std::uint64_t a = *maps.dipole_atom[mu];
        if (a >= st.dpat[c].cols) return make_err(TbError::internal("AO atom map outside the dipoles"));
        for (std::size_t k = 0; k < 3; ++k) st.dpat[c](k, a) -= moments[k];
      }
      if (c < moment_channels && maps.quadrupole_atom[mu]) {
        const std::uint64_t a = *maps.quadrupole_atom[mu];
        if (a >= st.qpat[c].cols) return make_err(TbError::internal("AO atom map outside the quadrupoles"));
        for (std::size_t k = 0; k < 6; ++k) st.qpat[c](k, a) -= moments[3 + k];
      }
    }
  }
  if (shell_channels == 2) combine_channels(st.qsh[0], st.qsh[1]);
  if (!st.qsh.empty())
    for (std::size_t s = 0; s < std::min(st.qsh[0].size(), st.n0sh.size()); ++s) st.qsh[0][s] += st.n0sh[s];
  for (std::size_t c = 0; c < shell_channels; ++c) {
    if (c >= st.qat.size()) break;
    for (std::size_t s = 0; s < st.qsh[c].size() && s < st.sh2at.size(); ++s)
      if (st.sh2at[s] < st.qat[c].size()) st.qat[c][st.sh2at[s]] += st.qsh[c][s];
  }
  if (moment_channels == 2) {
    combine_matrices(st.dpat[0], st.dpat[1]);
    combine_matrices(st.qpat[0], st.qpat[1]);
  }
  return {};
}

TbResult<std::size_t> tb_thread_count_for(const linalg::ThreadSetting& setting, std::size_t processors,
                                          std::size_t max_workers, std::size_t work, std::size_t grain) {
  if (setting.kind == linalg::ThreadSetting::Kind::Unset || work < grain || max_workers < 2) return std::size_t{1};
  if (processors == 0) return tb_invalid("threading was requested, but available parallelism is unknown");
  const std::size_t per_grain = std::max<std::size_t>(grain == 0 ? 0 : work / grain, 1);
  std::size_t limit = setting.kind == linalg::ThreadSetting::Kind::Auto ? 8 : static_cast<std::size_t>(setting.count);
  limit = std::min(limit, processors);
  return std::max<std::size_t>(1, std::min({max_workers, per_grain, limit}));
}

TbResult<std::size_t> tb_thread_count(std::size_t max_workers, std::size_t work, std::size_t grain) {
  auto setting = linalg::team::tb_threads_from_env();
  if (!setting) return make_err(TbError::from_linalg(setting.error()));
  return tb_thread_count_for(*setting, std::thread::hardware_concurrency(), max_workers, work, grain);
}

TbResult<std::vector<InteractionCache>*> ensure_interaction_cache_slots(std::size_t n, InteractionCache& cache) {
  if (!cache.payload.has_value()) cache.payload = std::vector<InteractionCache>{};
  auto* slots = std::any_cast<std::vector<InteractionCache>>(&cache.payload);
  if (!slots) return tb_invalid("interaction cache payload type mismatch");
  if (slots->size() != n) {
    slots->clear();
    slots->resize(n);
  }
  return slots;
}

BroydenMixer BroydenMixer::create(std::size_t n, std::size_t memory, double damping) {
  BroydenMixer m;
  m.dq.assign(n, 0.0);
  m.dqlast.assign(n, 0.0);
  m.work1.assign(n, 0.0);
  m.work2.assign(n, 0.0);
  m.dimension = n;
  m.memory = std::max<std::size_t>(memory, 1);
  m.damping = damping;
  return m;
}

}  // namespace zephra::tb
