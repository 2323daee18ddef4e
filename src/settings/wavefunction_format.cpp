#include "zephra/settings/wavefunction_format.hpp"

#include "zephra/settings/engine_checks.hpp"
#include "zephra/support/format.hpp"

namespace zephra {

CalcResult<WavefunctionFormat> parse_wavefunction_format(std::string_view name) {
  const std::string key = ascii_lowercase(name);
  if (key == "hdf5" || key == "h5" || key == "chk") return WavefunctionFormat::Hdf5;
  if (key == "molden" || key == "mol") return WavefunctionFormat::Molden;
  if (key == "wfn") return WavefunctionFormat::Wfn;
  return make_err(CalcError::invalid_input(
      fmt("unknown wavefunction format {}; supported names are hdf5, molden, wfn", quote(name))));
}

}  // namespace zephra
