// DFT-D3 for the tight-binding engines: a model tied to one structure (rational damping of the
// two-body term, Axilrod-Teller-Muto three-body term), its evaluation with per-atom energies and,
// on request, the gradient and the virial, and the worker pools the evaluation runs on.
//
// Periodic results do not depend on the number of workers: every parallel stage splits its work
// by the structure alone, writes private scratch blocks and sums them in a fixed order.
// Units: Bohr, Hartree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zephra/core/atomic_structure.hpp"
#include "zephra/dispersion/d3_engine.hpp"
#include "zephra/support/errors.hpp"
#include "zephra/support/result.hpp"

namespace zephra::dispersion {

// The error of the tight-binding D3 path: "D3 geometry: {}", "D3 input: {}", "D3 array shape: {}".
struct D3Error {
  enum class Kind : std::uint8_t { Geometry, Input, Shape };
  Kind kind = Kind::Input;
  StructureError geometry{StructureError::Kind::Geometry, ""};
  std::string message;

  static D3Error input(std::string m) { return {Kind::Input, {StructureError::Kind::Geometry, ""}, std::move(m)}; }
  static D3Error shape(std::string m) { return {Kind::Shape, {StructureError::Kind::Geometry, ""}, std::move(m)}; }
  static D3Error from_structure(StructureError e) { return {Kind::Geometry, std::move(e), ""}; }
  std::string display() const;
};
template <class T>
using D3Result = Result<T, D3Error>;

struct D3DampingParams {
  double s6 = 1.0, s8 = 0.0, s9 = 0.0, a1 = 0.0, a2 = 0.0, alp = 14.0;
};

struct D3SpeciesReference {
  std::size_t nref = 0;
  std::size_t max_reference = 0;  // index of the largest reference CN, the first one on a tie
  std::array<double, 7> reference_cn{};
};

struct D3Model {
  D3DampingParams damping;
  std::vector<std::uint64_t> atomic_numbers;
  std::vector<std::uint64_t> species_of_atom;
  std::vector<D3SpeciesReference> species_refs;
  D3ReferenceTable references;   // species reference CNs and C6 blocks
  std::vector<double> rcov;      // per atom, 4/3-scaled covalent radius, Bohr
  std::vector<double> r4r2;      // per atom
  std::vector<double> r0ab;      // n x n pair cut-off radii, Bohr; present when s9 != 0
  std::array<double, 3> cutoffs{25.0, 50.0, 25.0};  // coordination number, two-body, three-body
  std::size_t threads = 1;

  // Checks the parameters and the structure and takes the element data of its atoms; the thread
  // count comes from DFTD3_NUM_THREADS, TB_THREADS or ZEPHRA_NUM_THREADS (the first one set),
  // else the machine's parallelism.
  static D3Result<D3Model> create(double s6, double s8, double s9, double a1, double a2, double alp,
                                  const AtomicStructure& structure);
};

// "DFT-D3 requires consistent nonempty atom arrays", "DFT-D3 coordinates must be finite".
D3Result<void> d3_check_structure(const AtomicStructure& structure);
// The worker count from the environment (see D3Model::create).
D3Result<std::size_t> d3_thread_count_from_environment();

// Row ranges [first, end) of the lower pair triangle with about equal pair counts (~256 of them),
// the block of the last rows first. Depends on n alone.
struct D3TriangleBlock {
  std::size_t first = 0;
  std::size_t end = 0;
};
std::vector<D3TriangleBlock> d3_triangle_blocks(std::size_t n);

// A process-wide worker pool of a fixed thread count, threads named "dftd3-{count}-{index}".
class D3WorkerPool {
 public:
  virtual ~D3WorkerPool() = default;
  virtual std::size_t threads() const = 0;
  // Runs body(k) for k in [0, tasks) on the pool and waits; a failure inside is returned.
  virtual D3Result<void> parallel_for(std::size_t tasks, const std::function<void(std::size_t)>& body) = 0;
  // Runs fn on the pool and waits.
  virtual D3Result<void> run(const std::function<void()>& fn) = 0;
};
// The registry's pool for a thread count, built on first request and kept until the process ends.
D3Result<std::shared_ptr<D3WorkerPool>> d3_worker_pool(std::size_t threads);

// Per-atom dispersion energies (Hartree) of the structure under the model.
D3Result<std::vector<double>> d3_evaluate_in_pool(const D3Model& model, const AtomicStructure& structure);

struct D3Evaluation {
  std::vector<double> energies;  // n, Hartree
  std::vector<double> gradient;  // n x 3, Hartree/Bohr
  std::array<double, 9> virial{};  // row-major, strain derivative of the energy (Hartree)
};
// Energies, gradient and virial.
D3Result<D3Evaluation> d3_evaluate_with_derivatives(const D3Model& model, const AtomicStructure& structure);

}  // namespace zephra::dispersion
