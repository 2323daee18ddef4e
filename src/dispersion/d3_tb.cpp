// The tight-binding D3 path: model construction, the staged evaluation with fixed-order
// reductions, and the derivative entry.
#include "zephra/dispersion/d3_tb.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>

#include "d3_kernels.hpp"
#include "zephra/dispersion/d3_data.hpp"
#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"

namespace zephra::dispersion {

std::string D3Error::display() const {
  switch (kind) {
    case Kind::Geometry: return "D3 geometry: " + geometry.display();
    case Kind::Input: return "D3 input: " + message;
    case Kind::Shape: return "D3 array shape: " + message;
  }
  return message;
}

namespace {

D3Error from_calc_error(const CalcError& e) {
  if (const auto* s = e.get_if<CalcError::Structure>()) return D3Error::from_structure(s->error);
  return D3Error::from_structure(StructureError::geometry(e.display()));
}

std::size_t ceil16(std::size_t x) { return (x + 15) / 16 * 16; }

// Runs fn(k) for every task, on the model's pool when it has two or more workers.
template <class Fn>
D3Result<void> run_tasks(std::size_t threads, std::size_t tasks, Fn&& fn) {
  if (threads < 2 || tasks < 2) {
    for (std::size_t k = 0; k < tasks; ++k) fn(k);
    return {};
  }
  std::shared_ptr<D3WorkerPool> pool = ZTRY(d3_worker_pool(threads));
  return pool->parallel_for(tasks, std::function<void(std::size_t)>(fn));
}

// Private scratch blocks of one stage, one per task, summed in task order.
struct Scratch {
  std::size_t stride = 0;
  std::vector<double> data;
  Scratch(std::size_t tasks, std::size_t used) : stride(ceil16(used) + 16), data(tasks * stride, 0.0) {}
  double* block(std::size_t k) { return data.data() + k * stride; }
  // out[j] += block_0[offset + j] + block_1[offset + j] + ... for j < count.
  void reduce_into(double* out, std::size_t offset, std::size_t count) const {
    const std::size_t tasks = stride ? data.size() / stride : 0;
    for (std::size_t k = 0; k < tasks; ++k) {
      const double* b = data.data() + k * stride + offset;
      for (std::size_t j = 0; j < count; ++j) out[j] += b[j];
    }
  }
};

// The geometry of one evaluation: wrapped positions and the translation lists.
struct Prepared {
  D3Geometry geometry;
  bool periodic = false;
  LatticeTranslations cn_translations, pair_translations, atm_translations;
};

D3Result<Prepared> prepare(const D3Model& model, const AtomicStructure& structure) {
  ZTRY_VOID(d3_check_structure(structure));
  const std::size_t n = structure.atomic_numbers.size();
  bool same = model.atomic_numbers.size() == n;
  for (std::size_t i = 0; same && i < n; ++i) same = model.atomic_numbers[i] == structure.atomic_numbers[i];
  if (!same) return make_err(D3Error::input("DFT-D3 model topology does not match the requested structure"));
  Prepared p;
  p.geometry.numbers = structure.atomic_numbers;
  p.periodic = structure.periodic_dimensions != 0;
  if (!p.periodic) {
    p.geometry.positions = structure.positions;
    p.cn_translations = p.pair_translations = p.atm_translations = LatticeTranslations::single_zero();
    return p;
  }
  if (!structure.lattice) {
    return make_err(D3Error::from_structure(StructureError::geometry("periodic structure without a lattice")));
  }
  auto wrapped = wrap_structure_into_cell(structure);
  if (!wrapped) return make_err(D3Error::from_structure(wrapped.error()));
  p.geometry.positions = std::move(wrapped->positions);
  Mat3 cell{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) cell[3 * r + c] = structure.lattice->matrix[r][c];
  }
  // The leading `periodic_dimensions` axes are periodic.
  const std::array<bool, 3> periodic{structure.periodic_dimensions >= 1, structure.periodic_dimensions >= 2,
                                     structure.periodic_dimensions >= 3};
  p.geometry.periodic = periodic;
  p.geometry.lattice = cell;
  auto list = [&](double cutoff) -> D3Result<LatticeTranslations> {
    auto t = translations_within_cutoff(periodic, cell, cutoff);
    if (!t) return make_err(from_calc_error(t.error()));
    return std::move(*t);
  };
  const auto [c1, c2, c3] = model.cutoffs;
  p.cn_translations = ZTRY(list(c1));
  p.pair_translations = c2 == c1 ? p.cn_translations : ZTRY(list(c2));
  if (model.damping.s9 != 0.0) {
    p.atm_translations = c3 == c1 ? p.cn_translations : (c3 == c2 ? p.pair_translations : ZTRY(list(c3)));
  }
  return p;
}

// Coordination numbers: one pass for a molecule, triangle blocks for a periodic structure.
D3Result<std::vector<double>> coordination_numbers(const D3Model& model, const Prepared& p) {
  const std::size_t n = p.geometry.size();
  std::vector<double> cn(n, 0.0);
  if (!p.periodic) {
    coordination_number_rows(p.geometry.positions, model.rcov, p.cn_translations, model.cutoffs[0], 0, n, cn.data());
    return cn;
  }
  const std::vector<D3TriangleBlock> blocks = d3_triangle_blocks(n);
  Scratch scratch(blocks.size(), n);
  ZTRY_VOID(run_tasks(model.threads, blocks.size(), [&](std::size_t k) {
    coordination_number_rows(p.geometry.positions, model.rcov, p.cn_translations, model.cutoffs[0], blocks[k].first,
                             blocks[k].end, scratch.block(k));
  }));
  scratch.reduce_into(cn.data(), 0, n);
  return cn;
}

// Outputs of the derivative evaluation laid out as one scratch block: energies, dE/dCN,
// gradient (n x 3), virial (9).
struct Accumulator {
  std::size_t n;
  double* base;
  double* energies() const { return base; }
  double* dedcn() const { return base + n; }
  double* gradient() const { return base + 2 * n; }
  double* virial() const { return base + 5 * n; }
  static std::size_t size(std::size_t n) { return 5 * n + 9; }
};

DampingModel rational(const D3DampingParams& d) {
  return DampingModel(RationalDamping{d.s6, d.s8, d.s9, d.a1, d.a2, d.alp});
}

// Two-body term into `out` (energies always; derivatives when `derivs`).
D3Result<void> pair_term(const D3Model& model, const Prepared& p, const PairC6& c6, bool derivs, const Accumulator& out) {
  const std::size_t n = p.geometry.size();
  const DampingModel damping = rational(model.damping);
  const std::vector<double>* dc6 = c6.dc6dcn ? &*c6.dc6dcn : nullptr;
  auto outputs = [&](const Accumulator& a) {
    TwoBodyOutputs o;
    o.energies = a.energies();
    if (derivs) {
      o.dEdcn = a.dedcn();
      o.gradient = a.gradient();
      o.sigma = a.virial();
    }
    return o;
  };
  if (!p.periodic) {
    two_body_rows(damping, p.geometry, p.pair_translations, c6.c6, dc6, model.cutoffs[1], 0.0, 0, n, outputs(out));
    return {};
  }
  const std::vector<D3TriangleBlock> blocks = d3_triangle_blocks(n);
  Scratch scratch(blocks.size(), Accumulator::size(n));
  ZTRY_VOID(run_tasks(model.threads, blocks.size(), [&](std::size_t k) {
    two_body_rows(damping, p.geometry, p.pair_translations, c6.c6, dc6, model.cutoffs[1], 0.0, blocks[k].first,
                  blocks[k].end, outputs(Accumulator{n, scratch.block(k)}));
  }));
  scratch.reduce_into(out.energies(), 0, derivs ? Accumulator::size(n) : n);
  return {};
}

// Three-body term: every atom anchors the triples it forms with images of atoms up to its own
// index; the anchors' lists are cut into chunks of about equal work, fixed by the structure.
D3Result<void> three_body_term(const D3Model& model, const Prepared& p, const PairC6& c6, bool derivs,
                               const Accumulator& out) {
  const std::size_t n = p.geometry.size();
  const double s9 = model.damping.s9;
  if (std::fabs(s9) < kernel::kEpsilon || (!p.periodic && n < 3)) return {};
  const double cutoff = model.cutoffs[2];
  std::vector<AtmImageList> lists(n);
  ZTRY_VOID(run_tasks(model.threads, n, [&](std::size_t c) {
    lists[c] = atm_image_list(p.geometry, p.atm_translations, c, cutoff);
  }));
  struct Chunk {
    std::size_t anchor, first, end;
  };
  std::vector<Chunk> chunks;
  constexpr std::size_t kChunkWork = 65536;
  for (std::size_t c = 0; c < n; ++c) {
    const AtmImageList& l = lists[c];
    std::size_t start = 0, work = 0;
    for (std::size_t e = 0; e < l.entries.size(); ++e) {
      work += l.offsets[l.entries[e].partner + 1];
      if (work >= kChunkWork) {
        chunks.push_back({c, start, e + 1});
        start = e + 1;
        work = 0;
      }
    }
    if (start < l.entries.size()) chunks.push_back({c, start, l.entries.size()});
  }
  std::vector<double> r3(n * n);
  for (std::size_t k = 0; k < n * n; ++k) r3[k] = 4.0 / 3.0 * model.r0ab[k];
  const std::size_t used = derivs ? Accumulator::size(n) : n;
  const std::size_t stride = ceil16(used) + 16;
  const auto blocks = checked_mul<std::size_t>(chunks.size(), stride);
  if (!blocks || *blocks > std::size_t(1) << 40) return make_err(D3Error::input("periodic D3 scratch size overflow"));
  Scratch scratch(chunks.size(), used);
  const std::vector<double>* dc6 = c6.dc6dcn ? &*c6.dc6dcn : nullptr;
  ZTRY_VOID(run_tasks(model.threads, chunks.size(), [&](std::size_t k) {
    const Chunk& ch = chunks[k];
    const Accumulator a{n, scratch.block(k)};
    ThreeBodyOutputs o;
    o.energies = a.energies();
    if (derivs) {
      o.dEdcn = a.dedcn();
      o.gradient = a.gradient();
      o.sigma = a.virial();
    }
    // The gradient carries the same triple weight as the energy and the virial, so forces
    // are the derivative of the energy also for triples of images of one atom.
    three_body_anchor(p.geometry, lists[ch.anchor], ch.anchor, ch.first, ch.end, r3, c6.c6, derivs ? dc6 : nullptr, s9,
                      model.damping.alp, cutoff, 0.0, o);
  }));
  std::vector<double> sum(used, 0.0);
  scratch.reduce_into(sum.data(), 0, used);
  for (std::size_t j = 0; j < used; ++j) out.base[j] += sum[j];
  return {};
}

// dE/dCN into gradient and virial.
D3Result<void> cn_chain_rule(const D3Model& model, const Prepared& p, const std::vector<double>& dedcn,
                             double* gradient, double* virial) {
  const std::size_t n = p.geometry.size();
  if (!p.periodic) {
    add_cn_derivatives(p.geometry.positions, model.rcov, p.cn_translations, model.cutoffs[0], dedcn, 0, n, gradient,
                       virial);
    return {};
  }
  const std::vector<D3TriangleBlock> blocks = d3_triangle_blocks(n);
  Scratch scratch(blocks.size(), 3 * n + 9);
  ZTRY_VOID(run_tasks(model.threads, blocks.size(), [&](std::size_t k) {
    double* b = scratch.block(k);
    add_cn_derivatives(p.geometry.positions, model.rcov, p.cn_translations, model.cutoffs[0], dedcn, blocks[k].first,
                       blocks[k].end, b, b + 3 * n);
  }));
  scratch.reduce_into(gradient, 0, 3 * n);
  scratch.reduce_into(virial, 3 * n, 9);
  return {};
}

D3Result<D3Evaluation> evaluate_unguarded(const D3Model& model, const AtomicStructure& structure, bool derivs) {
  const Prepared p = ZTRY(prepare(model, structure));
  const std::size_t n = p.geometry.size();
  const std::vector<double> cn = ZTRY(coordination_numbers(model, p));
  PairC6 c6;
  c6.c6.assign(n * n, 0.0);
  if (derivs) c6.dc6dcn.emplace(n * n, 0.0);
  {
    const ReferenceWeights w = weight_references(model.references, n, cn, derivs, 4.0);
    const std::vector<double>* dw = w.gwdcn ? &*w.gwdcn : nullptr;
    if (!p.periodic) {
      interpolate_c6_rows(model.references, n, w.gwvec, dw, 0, n, c6);
    } else {
      const std::vector<D3TriangleBlock> blocks = d3_triangle_blocks(n);
      ZTRY_VOID(run_tasks(model.threads, blocks.size(), [&](std::size_t k) {
        interpolate_c6_rows(model.references, n, w.gwvec, dw, blocks[k].first, blocks[k].end, c6);
      }));
    }
  }
  std::vector<double> acc(Accumulator::size(n), 0.0);
  const Accumulator out{n, acc.data()};
  ZTRY_VOID(pair_term(model, p, c6, derivs, out));
  ZTRY_VOID(three_body_term(model, p, c6, derivs, out));
  D3Evaluation result;
  result.energies.assign(out.energies(), out.energies() + n);
  if (derivs) {
    const std::vector<double> dedcn(out.dedcn(), out.dedcn() + n);
    ZTRY_VOID(cn_chain_rule(model, p, dedcn, out.gradient(), out.virial()));
    result.gradient.assign(out.gradient(), out.gradient() + 3 * n);
    std::copy(out.virial(), out.virial() + 9, result.virial.begin());
  }
  return result;
}

// The pair matrices grow with the square of the atom count: running out of memory is an error.
D3Result<D3Evaluation> evaluate(const D3Model& model, const AtomicStructure& structure, bool derivs) {
  try {
    return evaluate_unguarded(model, structure, derivs);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return make_err(D3Error::input(fmt("DFT-D3 could not allocate its pair matrices for {} atoms", structure.atomic_numbers.size())));
}

// Runs a periodic evaluation on the model's pool; a molecule runs on the caller's thread.
template <class T, class Fn>
D3Result<T> in_pool(const D3Model& model, const AtomicStructure& structure, Fn&& fn) {
  if (structure.periodic_dimensions == 0) return fn();
  std::shared_ptr<D3WorkerPool> pool = ZTRY(d3_worker_pool(model.threads));
  std::optional<D3Result<T>> result;
  ZTRY_VOID(pool->run([&] { result.emplace(fn()); }));
  return std::move(*result);
}

}  // namespace

D3Result<void> d3_check_structure(const AtomicStructure& s) {
  const std::size_t n = static_cast<std::size_t>(s.atom_count);
  if (n == 0 || s.positions.size() != n || s.atomic_numbers.size() != n) {
    return make_err(D3Error::input("DFT-D3 requires consistent nonempty atom arrays"));
  }
  for (const Vec3& r : s.positions) {
    if (!std::isfinite(r[0]) || !std::isfinite(r[1]) || !std::isfinite(r[2])) {
      return make_err(D3Error::input("DFT-D3 coordinates must be finite"));
    }
  }
  return {};
}

D3Result<std::size_t> d3_thread_count_from_environment() {
  for (const char* name : {"DFTD3_NUM_THREADS", "TB_THREADS", "ZEPHRA_NUM_THREADS"}) {
    const char* value = std::getenv(name);
    if (!value) continue;
    // An optional '+' and decimal digits only; parse_int takes the '+' itself.
    auto parsed = parse_int<std::uint64_t>(std::string_view(value));
    if (!parsed) return make_err(D3Error::input(fmt("{} must be a positive integer", std::string_view(name))));
    if (*parsed == 0) return make_err(D3Error::input("DFT-D3 thread count must be positive"));
    return static_cast<std::size_t>(*parsed);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? std::size_t(1) : std::size_t(hw);
}

D3Result<D3Model> D3Model::create(double s6, double s8, double s9, double a1, double a2, double alp,
                                  const AtomicStructure& structure) {
  ZTRY_VOID(d3_check_structure(structure));
  const std::pair<const char*, double> params[] = {{"s6", s6}, {"s8", s8}, {"s9", s9}, {"a1", a1}, {"a2", a2}, {"alp", alp}};
  for (const auto& [name, value] : params) {
    if (!std::isfinite(value)) return make_err(D3Error::input(fmt("DFT-D3 parameter {} must be finite", std::string_view(name))));
  }
  if (a2 < 0.0) return make_err(D3Error::input("DFT-D3 rational damping parameter a2 must be nonnegative"));
  if (alp <= -2.0) return make_err(D3Error::input("DFT-D3 ATM effective exponent alp + 2 must be positive"));
  for (std::uint8_t z : structure.atomic_numbers) {
    if (!d3_has_reference_data(z)) {
      return make_err(D3Error::input(fmt("DFT-D3 supports atomic numbers 1..={}, received Z={}", kD3MaxElement, int(z))));
    }
  }
  D3Model m;
  m.damping = {s6, s8, s9, a1, a2, alp};
  const std::size_t n = structure.atomic_numbers.size();
  m.atomic_numbers.assign(structure.atomic_numbers.begin(), structure.atomic_numbers.end());
  m.references = build_reference_table(structure.atomic_numbers);
  m.species_of_atom.assign(m.references.species_of_atom.begin(), m.references.species_of_atom.end());
  for (std::size_t s = 0; s < m.references.species_count(); ++s) {
    D3SpeciesReference ref;
    ref.nref = m.references.reference_count[s];
    for (std::size_t r = 0; r < ref.nref; ++r) {
      ref.reference_cn[r] = m.references.reference_cn[s * m.references.maxref + r];
      if (ref.reference_cn[r] > ref.reference_cn[ref.max_reference]) ref.max_reference = r;
    }
    m.species_refs.push_back(ref);
  }
  m.rcov.resize(n);
  m.r4r2.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    m.rcov[i] = d3_cn_radius(structure.atomic_numbers[i]);
    m.r4r2[i] = d3_r4r2(structure.atomic_numbers[i]);
  }
  if (std::fabs(s9) >= kernel::kEpsilon) {
    m.r0ab.resize(n * n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        m.r0ab[i * n + j] = d3_pair_radius_angstrom(structure.atomic_numbers[i], structure.atomic_numbers[j]) * kBohrPerAngstrom;
      }
    }
  }
  m.threads = ZTRY(d3_thread_count_from_environment());
  return m;
}

std::vector<D3TriangleBlock> d3_triangle_blocks(std::size_t n) {
  std::vector<D3TriangleBlock> blocks;
  if (n == 0) return blocks;
  const std::size_t pairs = saturating_mul<std::size_t>(n, n + 1);
  const std::size_t target = std::max<std::size_t>((pairs + 511) / 512, 1);
  std::size_t start = 0, sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += i + 1;
    if (sum >= target) {
      blocks.push_back({start, i + 1});
      start = i + 1;
      sum = 0;
    }
  }
  if (start < n) blocks.push_back({start, n});
  std::reverse(blocks.begin(), blocks.end());
  return blocks;
}

D3Result<std::vector<double>> d3_evaluate_in_pool(const D3Model& model, const AtomicStructure& structure) {
  return in_pool<std::vector<double>>(model, structure, [&]() -> D3Result<std::vector<double>> {
    D3Evaluation e = ZTRY(evaluate(model, structure, false));
    return std::move(e.energies);
  });
}

D3Result<D3Evaluation> d3_evaluate_with_derivatives(const D3Model& model, const AtomicStructure& structure) {
  return in_pool<D3Evaluation>(model, structure, [&] { return evaluate(model, structure, true); });
}

}  // namespace zephra::dispersion
