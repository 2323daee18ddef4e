// The native library's entry: input checks, dispatch to the families, errors.
#include <cstdint>
#include <string>

#include "zephra/qc/xc/functional.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc::xc {

namespace {
constexpr const char* kNames[] = {"LdaX",      "LdaCVwn",    "LdaCVwn3", "LdaCVwnRpa", "GgaXPbe",
                                  "GgaCPbe",   "GgaXPbeSol", "GgaCPbeSol", "GgaXRevPbe", "GgaXRpbe",
                                  "GgaXB88",   "GgaCLyp",    "GgaCP86",  "MggaXR2scan", "MggaCR2scan"};
}  // namespace

std::string native_xc_name(NativeXcFunctional f) {
  const auto id = static_cast<unsigned>(f);
  if (id < 15) return kNames[id];
  return fmt("Unknown({})", id);
}

bool is_lda_functional(NativeXcFunctional f) {
  const auto id = static_cast<unsigned>(f);
  return id < 16 && ((0x000Fu >> id) & 1u) != 0;
}
bool is_gga_functional(NativeXcFunctional f) {
  const auto id = static_cast<unsigned>(f);
  return id < 16 && ((0x1FF0u >> id) & 1u) != 0;
}

std::string XcError::display() const {
  struct Visitor {
    std::string operator()(const LengthMismatch& e) const { return fmt("{} length {}, expected {}", e.field, e.got, e.expected); }
    std::string operator()(const MissingField& e) const { return fmt("missing XC input field {}", e.field); }
    std::string operator()(const UnsupportedDerivOrder& e) const { return fmt("unsupported XC derivative order {}", e.order); }
    std::string operator()(const NotTranslated& e) const {
      return fmt("native XC functional {} is not translated", native_xc_name(e.functional));
    }
    std::string operator()(const Message& e) const { return e.text; }
  };
  return std::visit(Visitor{}, payload_);
}

void format_xc_error(const XcError& error, std::string& sink) { sink += error.display(); }

EngineError xc_error_to_message(const XcError& error) {
  if (error.is<XcError::UnsupportedDerivOrder>() || error.is<XcError::NotTranslated>()) {
    return EngineError::unsupported(error.display());
  }
  return EngineError::invalid_input(error.display());
}

Result<std::size_t, EngineError> check_uks_mgga_rho_shapes(std::array<std::size_t, 2> alpha,
                                                          std::array<std::size_t, 2> beta,
                                                          std::string_view label) {
  auto shape = [](std::array<std::size_t, 2> s) { return fmt("[{}, {}]", s[0], s[1]); };
  if (alpha[0] < 5 || alpha[1] == 0) {
    return make_err(EngineError::invalid_input(
        fmt("{} alpha shape {}, expected at least (5, ngrids>0)", label, shape(alpha))));
  }
  if (beta[0] < 5 || beta[1] != alpha[1]) {
    return make_err(EngineError::invalid_input(
        fmt("{} beta shape {}, expected at least (5, {})", label, shape(beta), alpha[1])));
  }
  return alpha[1];
}

XcResult<NativeXcOutput> eval_native_xc(NativeXcFunctional functional, unsigned spin, unsigned order,
                                        const NativeXcInput& input) {
  using E = XcError;
  // The spin flag is a shift count: any other value would silently read the wrong layout.
  if (spin > 1) return make_err(E(E::Message{fmt("XC spin flag {} must be 0 or 1", spin)}));
  const std::size_t rho_expected = input.ngrids << spin;
  if (input.rho.size() != rho_expected) return make_err(E(E::LengthMismatch{"rho", input.rho.size(), rho_expected}));
  // Orders other than 1 and 2 have no layout: refuse them rather than silently serve one.
  if (order != 1 && order != 2) return make_err(E(E::UnsupportedDerivOrder{order}));
  const std::size_t sigma_expected = spin == 1 ? 3 * input.ngrids : input.ngrids;
  if (is_gga_functional(functional)) {
    if (!input.sigma) return make_err(E(E::MissingField{"sigma"}));
    if (input.sigma->size() != sigma_expected) {
      return make_err(E(E::LengthMismatch{"sigma", input.sigma->size(), sigma_expected}));
    }
    return eval_gga_family(functional, spin, order, input);
  }
  if (is_lda_functional(functional)) return eval_lda_family(functional, spin, order, input);
  if (!input.sigma) return make_err(E(E::MissingField{"sigma"}));
  if (!input.tau) return make_err(E(E::MissingField{"tau"}));
  if (input.sigma->size() != sigma_expected) {
    return make_err(E(E::LengthMismatch{"sigma", input.sigma->size(), sigma_expected}));
  }
  if (input.tau->size() != input.rho.size()) {
    return make_err(E(E::LengthMismatch{"tau", input.tau->size(), input.rho.size()}));
  }
  return eval_r2scan_family(functional, spin, order, input);
}

}  // namespace zephra::qc::xc
