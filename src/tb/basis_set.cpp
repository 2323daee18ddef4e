#include "zephra/tb/basis_set.hpp"

#include <algorithm>
#include <unordered_map>

#include "zephra/support/format.hpp"
#include "zephra/tb/gfn2_data.hpp"

namespace zephra::tb {

const Cgto* BasisSet::shell_cgto(std::size_t slot, std::size_t species) const {
  const std::size_t position = slot * nid() + species;
  if (species >= nid() || position >= cgto.size() || cgto[position].empty()) return nullptr;
  return &cgto[position].front();
}

const Cgto* BasisSet::global_shell_cgto(std::size_t shell) const {
  if (shell >= sh2at.size()) return nullptr;
  const std::size_t atom = sh2at[shell];
  if (atom >= ish_at.size() || atom >= id_at.size()) return nullptr;
  return shell_cgto(shell - ish_at[atom], id_at[atom]);
}

TbResult<const Cgto*> basis_shell_cgto(const BasisSet& basis, std::size_t shell) {
  if (shell >= basis.sh2at.size()) return tb_invalid(fmt("basis shell index {} is out of range", shell));
  const std::uint64_t atom = basis.sh2at[shell];
  if (atom >= basis.ish_at.size() || atom >= basis.id_at.size() || basis.ish_at[atom] > shell)
    return tb_invalid(fmt("basis shell {} names atom {} outside the atom maps", shell, atom));
  const Cgto* c = basis.global_shell_cgto(shell);
  if (!c) return tb_invalid(fmt("basis is missing CGTO data for shell {}", shell));
  return c;
}

std::vector<std::uint64_t> distinct_in_order(const std::vector<std::uint64_t>& values) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t v : values)
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  return out;
}

std::vector<std::uint64_t> structure_numbers(const AtomicStructure& structure) {
  return std::vector<std::uint64_t>(structure.atomic_numbers.begin(), structure.atomic_numbers.end());
}

TbResult<BasisSet> build_gfn2_basis_set(const AtomicStructure& structure) {
  const std::size_t nat = structure.atomic_numbers.size();
  std::vector<std::uint64_t> species_numbers;
  std::unordered_map<std::uint64_t, std::uint64_t> species_of;
  for (std::uint8_t z : structure.atomic_numbers) {
    if (z > kGfn2MaxElement)
      return tb_invalid(fmt("Element with atomic number {} > {} (Radon) not supported by GFN2", z, kGfn2MaxElement));
    if (species_of.emplace(z, species_numbers.size()).second) species_numbers.push_back(z);
  }
  const std::size_t nid = species_numbers.size();

  BasisSet b;
  b.cgto.assign(3 * nid, {});
  b.nsh_id.assign(nid, 0);
  for (std::size_t i = 0; i < nid; ++i) {
    const unsigned z = static_cast<unsigned>(species_numbers[i]);
    const Gfn2ElementData& el = gfn2_element(z);
    b.nsh_id[i] = el.nshell;
    for (unsigned s = 0; s < el.nshell; ++s) {
      if (el.nprim[s] == 0) return tb_invalid(fmt("no primitives provided for shell {} of element {}", s, z));
      auto expanded = expand_slater_sto_ng(el.n[s], el.l[s], el.nprim[s], el.zeta[s]);
      if (!expanded) return make_err(TbError::mctc(expanded.error()));
      for (double a : expanded->exponents) b.min_alpha = std::min(b.min_alpha, a);
      b.maxl = std::max<std::uint64_t>(b.maxl, el.l[s]);
      Cgto c;
      c.exponents = std::move(expanded->exponents);
      c.coefficients = std::move(expanded->coefficients);
      c.l = el.l[s];
      c.nprim = el.nprim[s];
      b.cgto[s * nid + i].push_back(std::move(c));
    }
  }

  b.nsh_at.resize(nat);
  b.id_at.resize(nat);
  b.num_at.resize(nat);
  b.ish_at.resize(nat);
  for (std::size_t a = 0; a < nat; ++a) {
    const std::uint64_t sp = species_of.at(structure.atomic_numbers[a]);
    b.id_at[a] = sp;
    b.nsh_at[a] = b.nsh_id[sp];
    b.num_at[a] = structure.atomic_numbers[a];
    b.ish_at[a] = b.nsh;
    b.nsh += b.nsh_at[a];
  }
  b.sh2at.resize(b.nsh);
  b.id_sh.resize(b.nsh);
  b.nao_sh.resize(b.nsh);
  for (std::size_t a = 0; a < nat; ++a) {
    const Gfn2ElementData& el = gfn2_element(structure.atomic_numbers[a]);
    for (std::uint64_t k = 0; k < b.nsh_at[a]; ++k) {
      const std::size_t sh = b.ish_at[a] + k;
      b.sh2at[sh] = a;
      b.id_sh[sh] = b.id_at[a];
      b.nao_sh[sh] = 2 * el.l[k] + 1;
      b.nao += b.nao_sh[sh];
    }
  }
  b.iao_sh.resize(b.nsh);
  b.ao2sh.resize(b.nao);
  b.ao2at.resize(b.nao);
  std::uint64_t ao = 0;
  for (std::size_t sh = 0; sh < b.nsh; ++sh) {
    b.iao_sh[sh] = ao;
    for (std::uint64_t k = 0; k < b.nao_sh[sh]; ++k, ++ao) {
      b.ao2sh[ao] = sh;
      b.ao2at[ao] = b.sh2at[sh];
    }
  }
  b.intcut = 25.0;
  return b;
}

}  // namespace zephra::tb
