// The DFTD3 calculator: DFT-D3 dispersion energy, forces and stress of a molecule or a periodic
// cell behind the native calculator interface. Atomic units throughout.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephra/calculators/calculator.hpp"
#include "zephra/calculators/factory.hpp"
#include "zephra/dispersion/d3_engine.hpp"

namespace zephra::dispersion {

// Property names outside energy, forces, gradient and stress fail with PropertyUnavailable;
// a periodic axis needs a cell, and so does a stress request.
CalcResult<void> d3_check_request(const NativeAtoms& atoms, std::span<const std::string> names);

class D3Calculator final : public Calculator {
 public:
  explicit D3Calculator(D3Engine engine) : engine_(std::move(engine)) {}

  std::string_view name() const override { return "DFT-D3"; }
  std::string_view backend() const override { return "pellic"; }
  std::vector<std::string> implemented_properties() const override;
  std::array<bool, 2> capability_flags() const override { return {true, true}; }
  CalcResult<void> check_request(const NativeAtoms& atoms, std::span<const std::string> names) override;
  // Answers from the cache when the atoms match the last calculation bit for bit and every
  // requested array is there; a request for any derivative computes forces and stress together.
  CalcResult<CalcResults> calculate(const NativeAtoms& atoms, std::span<const std::string> names) override;

  const D3Engine& engine() const { return engine_; }
  // Number of evaluations that were not answered from the cache.
  std::uint64_t evaluations() const { return evaluations_; }

 private:
  D3Engine engine_;
  std::optional<CalcKey> cached_key_;
  std::optional<CalcResults> cached_;
  std::uint64_t evaluations_ = 0;
};

// The calculator of a functional and damping variant as the user names them; an empty version
// takes the recommended variant of the functional.
CalcResult<std::unique_ptr<D3Calculator>> build_d3_calculator(std::string_view method, std::string_view version);

// The factory's builder for a DFTD3 description (the recommended variant resolved first).
CalcResult<CalculatorPtr> build_d3_engine(const CalcSpec& spec, const NativeAtoms& atoms);
// Plugs build_d3_engine into the calculator factory; the module start-up calls it once.
void register_d3_engine();

}  // namespace zephra::dispersion
