#include "zephra/tb/gfn2_model.hpp"

#include <algorithm>
#include <cmath>

#include "zephra/support/format.hpp"
#include "zephra/tb/gfn2_data.hpp"

namespace zephra::tb {
namespace {

CoreHamiltonian gfn2_core_hamiltonian(const BasisSet& basis, const std::vector<std::uint64_t>& species) {
  CoreHamiltonian h;
  const std::size_t nid = std::max<std::size_t>(species.size(), 1);
  std::uint64_t slots = basis.maxl + 1;
  for (std::uint64_t n : basis.nsh_id) slots = std::max(slots, n);
  h.nid = nid;
  h.nslots = slots;
  for (std::uint64_t z : species) h.element_map.push_back(static_cast<std::uint8_t>(z));
  for (auto* t : {&h.selfenergy, &h.kcn, &h.kcn_en, &h.kq1, &h.kq2, &h.shpoly, &h.shpoly2, &h.shpoly4, &h.refocc})
    t->assign(slots * nid, 0.0);
  h.hscale.assign(slots * slots * nid * nid, 0.0);
  h.rad.assign(nid, 0.0);
  for (auto* t : {&h.ksig, &h.kpi, &h.kdel}) t->assign(nid * nid, 1.0);

  for (std::size_t i = 0; i < species.size(); ++i) {
    const Gfn2ElementData& ei = gfn2_element(static_cast<unsigned>(species[i]));
    for (std::size_t k = 0; k < ei.nshell; ++k) {
      h.at(h.selfenergy, k, i) = ei.selfenergy[k];
      const Cgto* c = basis.shell_cgto(k, i);
      if (!c || c->l > 2) continue;
      h.at(h.kcn, k, i) = ei.kcn[c->l];
      h.at(h.shpoly, k, i) = ei.shpoly[c->l];
      h.at(h.refocc, k, i) = ei.refocc[c->l];
    }
    h.rad[i] = ei.covalent_radius_a > 0.0 ? ei.covalent_radius_a : 5.0;
    for (std::size_t j = 0; j < species.size(); ++j) {
      const Gfn2ElementData& ej = gfn2_element(static_cast<unsigned>(species[j]));
      const double den = ei.electronegativity - ej.electronegativity;
      const double en_factor = 1.0 + kGfn2EnScale * den * den;
      for (std::size_t a = 0; a < ei.nshell; ++a)
        for (std::size_t b = 0; b < ej.nshell; ++b) {
          const double zsum = ei.zeta[a] + ej.zeta[b];
          if (!(zsum > 0.0)) continue;
          const double z = std::pow(2.0 * std::sqrt(ei.zeta[a] * ej.zeta[b]) / zsum, kGfn2ZetaPower);
          h.hscale[((a * slots + b) * nid + i) * nid + j] = en_factor * gfn2_shell_pair_scaling(ei.l[a], ej.l[b]) * z;
        }
    }
  }
  return h;
}

EffectiveCoulombRecord gfn2_coulomb(const BasisSet& basis, const std::vector<std::uint64_t>& species) {
  EffectiveCoulombRecord c;
  const std::size_t nid = species.size();
  c.nid = nid;
  c.species_of_atom = basis.id_at;
  // Shell hardness eta_{i,k} = hardness (1 + scaling[l_k]); the pair value is the mean.
  std::vector<double> eta(3 * nid, 0.0);
  std::vector<bool> present(3 * nid, false);
  for (std::size_t i = 0; i < nid; ++i) {
    const Gfn2ElementData& e = gfn2_element(static_cast<unsigned>(species[i]));
    for (std::size_t k = 0; k < e.nshell && k < 3; ++k) {
      eta[k * nid + i] = e.hubbard * (1.0 + e.shell_hubbard_scaling[std::min<unsigned>(e.l[k], 2)]);
      present[k * nid + i] = true;
    }
  }
  c.hubbard.assign(9 * nid * nid, 0.0);
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t b = 0; b < 3; ++b)
      for (std::size_t i = 0; i < nid; ++i)
        for (std::size_t j = 0; j < nid; ++j)
          if (present[a * nid + i] && present[b * nid + j])
            c.hubbard[((a * 3 + b) * nid + i) * nid + j] = (eta[a * nid + i] + eta[b * nid + j]) / 2.0;
  return c;
}

RepulsionRecord gfn2_repulsion(const std::vector<std::uint64_t>& species) {
  const Gfn2Parameters par = Gfn2Parameters::create();
  RepulsionRecord r;
  const std::size_t nid = species.size();
  for (auto* t : {&r.alpha, &r.zeff, &r.kexp, &r.rexp}) t->assign(nid * nid, 0.0);
  for (std::size_t i = 0; i < nid; ++i)
    for (std::size_t j = 0; j < nid; ++j) {
      const std::size_t ij = i * nid + j;
      r.alpha[ij] = std::sqrt(par.alpha(species[i]) * par.alpha(species[j]));
      r.zeff[ij] = par.zeff(species[i]) * par.zeff(species[j]);
      r.kexp[ij] = species[i] < 3 && species[j] < 3 ? par.repulsion_kexp_light : par.repulsion_kexp;
      r.rexp[ij] = par.repulsion_rexp;
    }
  r.cutoff = 25.0;
  return r;
}

}  // namespace

TbResult<Gfn2Model> build_gfn2_basis(const AtomicStructure& structure) {
  Gfn2Model m;
  m.basis = ZTRY(build_gfn2_basis_set(structure));
  const std::vector<std::uint64_t> species = distinct_in_order(structure_numbers(structure));
  m.hamiltonian = gfn2_core_hamiltonian(m.basis, species);
  m.coulomb = gfn2_coulomb(m.basis, species);
  if (structure.periodic_dimensions > 0) {
    auto periodic = setup_periodic_coulomb(structure);
    if (!periodic) return make_err(TbError::mctc(periodic.error()));
    m.coulomb.periodic = std::move(*periodic);
  }
  m.repulsion = gfn2_repulsion(species);
  m.dispersion = Gfn2D4Settings{.atomic_numbers = structure.atomic_numbers};
  m.halogen = gfn2_halogen_bond_parameters(structure);
  m.structure = structure.clone();
  return m;
}

TbResult<Gfn2Model> build_gfn2_engine(const Gfn2EngineSettings& settings, const AtomicStructure& structure) {
  Gfn2Model m = ZTRY(build_gfn2_basis(structure));
  if (settings.dispersion == 0) {
    m.dispersion = NoDispersion{};
  } else if (settings.dispersion != 1) {
    const auto& d = settings.d3;
    auto d3 = dispersion::D3Model::create(d.s6, d.s8, d.s9, d.a1, d.a2, d.alp, structure);
    if (!d3) return make_err(TbError::d3(std::move(d3).error()));
    m.dispersion = std::move(*d3);
  }
  if (settings.spin_polarization) m.spin_polarization = gfn2_shell_pair_table(structure, m.basis);
  if (settings.solvation)
    return tb_invalid(fmt("implicit solvation ({} in {}) is not available in this build", settings.solvation->model,
                          settings.solvation->solvent));
  return m;
}

}  // namespace zephra::tb
