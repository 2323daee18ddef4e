#include "zephra/settings/xc_family.hpp"

#include <string>

#include "zephra/support/format.hpp"

namespace zephra {

Result<XcFamily, EngineError> qc_xc_family(std::string_view xc) {
  std::string key;
  for (char c : xc) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '-') continue;
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (key == "lda" || key == "lda,vwn" || key == "lda_vwn") return XcFamily::Lda;
  if (key == "pbe" || key == "pbe,pbe") return XcFamily::Pbe;
  if (key == "r2scan") return XcFamily::R2scan;
  if (key == "skala11" || key == "skala1.1") return XcFamily::Skala;
  return make_err(EngineError::unsupported(fmt("XC functional {:?} is not in the ASE qc method matrix", xc)));
}

}  // namespace zephra
