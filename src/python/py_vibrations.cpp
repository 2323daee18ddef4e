// vibrations_run: argument rules and refusals here; the Hessian itself comes from the
// calculator and dynamics layers, which complete this file.
#include <cmath>

#include "classes.hpp"
#include "zephra/support/format.hpp"

namespace zephra::py {

PyResult<PyRef> py_vibrations_run(PyObject* calculator, PyObject*, std::optional<std::vector<std::uint64_t>>,
                                  std::optional<double> delta, std::optional<std::string> method,
                                  std::optional<std::uint64_t>) {
  double d = delta.value_or(0.01);
  if (!(d > 0.0) || !std::isfinite(d))
    return make_err(PyError::value_error(fmt("vibrations delta must be a positive displacement in angstrom, got {}", format_f64(d))));
  std::string m = method.value_or("auto");
  if (m != "auto" && m != "analytical" && m != "finite_difference")
    return make_err(PyError::value_error(
        fmt("unknown vibrations method {}; expected 'auto', 'analytical', or 'finite_difference'", quote(m))));
  (void)calculator;
  // No native calculator class is registered in this build yet, so nothing can be driven.
  return make_err(PyError::value_error(
      "zephra.vibrations.Vibrations drives a native zephra calculator (LennardJones, DFTD3, XTB, MLIP, or QC); "
      "attach one to atoms.calc"));
}

}  // namespace zephra::py
