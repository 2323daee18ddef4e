// vibrations_run: the Hessian of a native calculator by finite differences of forces or from the
// engine's analytic second derivatives, returned in ASE units.
#include <cmath>

#include "classes.hpp"
#include "convert.hpp"
#include "py_calculators.hpp"
#include "zephra/core/units.hpp"
#include "zephra/dynamics/vibrations.hpp"
#include "zephra/support/format.hpp"

namespace zephra::py {

PyResult<PyRef> py_vibrations_run(PyObject* calculator, PyObject* atoms, std::optional<std::vector<std::uint64_t>> indices,
                                  std::optional<double> delta, std::optional<std::string> method,
                                  std::optional<std::uint64_t> nfree) {
  const double d = delta.value_or(0.01);
  if (!(d > 0.0) || !std::isfinite(d))
    return make_err(
        PyError::value_error(fmt("vibrations delta must be a positive displacement in angstrom, got {}", format_f64(d))));
  // A native calculator runs in its shared slot; any other object (an ASE calculator, a plain Python
  // one) through a callback calculator built for this run.
  auto state = calculator_state_from_object(calculator);
  if (!state && !PyObject_HasAttrString(calculator, "calculate"))
    return make_err(PyError::value_error(
        "zephra.vibrations.Vibrations drives a calculator (a native zephra calculator, an ASE calculator, or an object "
        "with calculate() and results); attach one to atoms.calc"));
  const CalcSpec spec = state ? state->first : CalcSpec{PythonSpec{}};
  SharedBackendSlot slot = state ? state->second : std::make_shared<NativeBackendSlot>();
  const std::string type = type_name(calculator);
  ReadAtoms read = ZTRY(read_atoms_argument(atoms, spec));
  NativeAtoms& copy = read.atoms;
  bool analytic_available = false;
  {
    auto guard = slot->borrow_mut();
    if (!guard) return make_err(calc_error_to_py(guard.error()));
    if (!guard->calculator()) {
      auto built = build_native_calculator(spec, copy, state ? nullptr : foreign_python_object(PyRef::borrow(calculator)));
      if (!built) return make_err(calc_error_to_py(built.error()));
      guard->calculator() = std::move(built).value();
    }
    for (const auto& p : guard->calculator()->implemented_properties())
      if (p == "hessian") analytic_available = true;
  }
  const std::string m = method.value_or("auto");
  bool analytic;
  if (m == "auto") {
    analytic = !indices && analytic_available;
  } else if (m == "analytical") {
    if (indices)
      return make_err(PyError::value_error("method='analytical' computes the Hessian for every atom at once; pass "
                                           "method='finite_difference' to restrict it with indices="));
    if (!analytic_available)
      return make_err(PyError::value_error(fmt(
          "{} has no analytical Hessian for this system; pass method='finite_difference' or method='auto'", type)));
    analytic = true;
  } else if (m == "finite_difference") {
    analytic = false;
  } else {
    return make_err(PyError::value_error(
        fmt("unknown vibrations method {}; expected 'auto', 'analytical', or 'finite_difference'", quote(m))));
  }

  std::optional<VibrationRecord> record;
  {
    auto guard = slot->borrow_mut();
    if (!guard) return make_err(calc_error_to_py(guard.error()));
    Calculator& calc = *guard->calculator();
    if (analytic) {
      for (const auto& s : read.symbols)
        if (s == "X") return make_err(PyError::value_error("dummy atoms (X, atomic number 0) have no analytical Hessian"));
      auto h = calc.hessian(copy);
      if (!h) return make_err(calc_error_to_py(h.error()));
      const std::size_t n = copy.atom_count();
      // The engines hand the Hessian either as a 3n × 3n matrix or as (n, n, 3, 3) blocks.
      DenseMatrix flat = h->matrix.has_shape(3 * n, 3 * n) ? DenseMatrix{3 * n, 3 * n, h->matrix.data}
                                                            : flatten_hessian_blocks(h->matrix, n);
      auto inputs = prepare_vibrations(copy.clone(), std::move(flat), all_atom_indices(n));
      if (!inputs) return make_err(calc_error_to_py(inputs.error()));
      record.emplace(std::move(inputs).value());
    } else {
      VibrationOptions o;
      o.active_indices = indices;
      o.displacement = d * units::kAngstromToBohr;
      o.nfree = nfree.value_or(2);
      auto r = finite_difference_hessian(copy, calc, o);
      if (!r) return make_err(calc_error_to_py(r.error()));
      record.emplace(std::move(r).value());
    }
  }
  const std::vector<double> energies = vibration_energies_ev(*record);
  const DenseMatrix& h = record->hessian();
  std::vector<double> hev(h.values.size());
  for (std::size_t i = 0; i < hev.size(); ++i) hev[i] = h.values[i] * units::kHartreePerBohr2ToEvPerAngstrom2;
  std::vector<std::int64_t> active(record->active_indices().begin(), record->active_indices().end());
  PyRef e = ZTRY(f64_vec_to_array1d(energies));
  PyRef hm = ZTRY(float64_matrix(hev, h.rows, h.cols));
  PyRef idx = ZTRY(i64_vec_to_array(active));
  PyRef name = ZTRY(make_str(analytic ? "analytical" : "finite_difference"));
  return owned(PyTuple_Pack(4, e.get(), hm.get(), idx.get(), name.get()));
}

}  // namespace zephra::py
