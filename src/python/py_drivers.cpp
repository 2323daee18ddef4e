// The optimiser and molecular-dynamics classes: construction options, the calculator binding of a
// run, observers, optimiser logs and trajectory frames, and the run wrappers around the native
// optimiser runner and dynamics loop.
#include <numeric>

#include "classes.hpp"
#include "py_atoms.hpp"
#include "py_calculators.hpp"
#include "zephra/calculators/runner.hpp"
#include "zephra/core/units.hpp"
#include "zephra/dynamics/md.hpp"
#include "zephra/dynamics/optimizer.hpp"
#include "zephra/support/format.hpp"

namespace zephra::py {
namespace {

// ---- observers ------------------------------------------------------------------------------------

struct ObserverEntry {
  PyRef function;
  PyRef args;    // tuple
  PyRef kwargs;  // dict
  std::uint64_t interval = 1;
};
using ObserverList = std::vector<ObserverEntry>;

int traverse_observers(const ObserverList& list, visitproc visit, void* arg) {
  for (const auto& e : list) {
    Py_VISIT(e.function.get());
    Py_VISIT(e.args.get());
    Py_VISIT(e.kwargs.get());
  }
  return 0;
}

// Calls the due observers. The list is taken out of the driver while they run, so an observer may
// attach another one (it joins after the existing entries, from the next pass on).
PyResult<Unit> notify_observers(ObserverList& list, std::uint64_t step) {
  ObserverList taken = std::move(list);
  list.clear();
  std::optional<PyError> failure;
  for (const auto& e : taken) {
    if (step % e.interval != 0) continue;
    PyObject* r = PyObject_Call(e.function.get(), e.args.get(), e.kwargs.get());
    if (!r) {
      failure = PyError::fetch();
      break;
    }
    Py_DECREF(r);
  }
  ObserverList added = std::move(list);
  list = std::move(taken);
  for (auto& e : added) list.push_back(std::move(e));
  if (failure) return make_err(std::move(*failure));
  return unit;
}

// attach(function, interval=1, *args, **kwargs): a raw entry point, since the extra positional
// arguments are kept as they are.
template <class R>
PyObject* attach_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyResult<PyRef> {
    Instance<R>* inst = ZTRY(instance_of<R>(self));
    PyRef kw = kwargs ? ZTRY(owned(PyDict_Copy(kwargs))) : ZTRY(owned(PyDict_New()));
    PyObject* function = nullptr;
    PyObject* interval_obj = nullptr;
    const Py_ssize_t n = PyTuple_Size(args);
    if (n >= 1) function = PyTuple_GetItem(args, 0);
    if (n >= 2) interval_obj = PyTuple_GetItem(args, 1);
    for (const char* name : {"function", "interval"}) {
      PyObject* v = PyDict_GetItemString(kw.get(), name);
      if (!v) continue;
      PyObject*& slot = std::string_view(name) == "function" ? function : interval_obj;
      if (slot) return make_err(PyError::type_error(fmt("attach() got multiple values for argument '{}'", name)));
      slot = v;
      ZTRY(status(PyDict_DelItemString(kw.get(), name)));
    }
    if (!function) return make_err(PyError::type_error("attach() missing required argument 'function' (pos 1)"));
    std::uint64_t interval = 1;
    if (interval_obj) {
      auto r = uint64_from(interval_obj);
      if (!r) return make_err(argument_error("interval", std::move(r).error()));
      interval = *r;
    }
    PyRef extra = ZTRY(owned(PyTuple_GetSlice(args, n >= 2 ? 2 : n, n)));
    observers_of(inst->record).push_back(
        ObserverEntry{PyRef::borrow(function), std::move(extra), std::move(kw), interval == 0 ? 1 : interval});
    return PyRef::none();
  });
}

template <class R>
void add_attach(ClassDef& def) {
  def.methods.push_back(MethodRecord{"attach", "attach($self, function, interval=1, *args, **kwargs)\n--\n\n",
                                     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&attach_entry<R>)),
                                     METH_VARARGS | METH_KEYWORDS});
}

// ---- calculator binding ---------------------------------------------------------------------------

struct CalculatorBinding {
  std::optional<std::pair<CalcSpec, SharedBackendSlot>> native;  // the five calculator classes
  PyRef python;                                                  // any other calculator object
};

PyResult<PyRef> atoms_calc(PyObject* atoms) {
  PyRef calc = ZTRY(get_attr(atoms, "calc"));
  if (calc.get() == Py_None) return make_err(PyError::runtime_error("Atoms object has no calculator."));
  return calc;
}

PyResult<CalculatorBinding> bind_driver_calculator(PyObject* atoms) {
  PyRef calc = ZTRY(atoms_calc(atoms));
  CalculatorBinding b;
  auto state = calculator_state_from_object(calc.get());
  if (state) b.native = std::move(state).value();
  else b.python = std::move(calc);
  return b;
}

PyResult<Unit> check_dummy_atoms(const std::vector<std::string>& symbols, const CalculatorBinding& b) {
  const bool allowed = !b.native || b.native->first.index() == 0;  // LennardJones or a Python calculator
  if (allowed) return unit;
  for (const auto& s : symbols)
    if (s == "X")
      return make_err(PyError::value_error(
          "native optimizer and MD drivers support dummy atoms (X, atomic number 0) only with LennardJones"));
  return unit;
}

// The calculator a run drives: a runner over the calculator object's shared slot, or a callback
// calculator built for this run and kept in the driver's own slot.
struct RunCalculator {
  std::unique_ptr<SharedCalculatorRunner> runner;
  Calculator* calc = nullptr;
};

PyResult<RunCalculator> prepare_calculator(const CalculatorBinding& b, const std::vector<std::string>& symbols,
                                           const NativeAtoms& atoms, CalculatorPtr& driver_slot) {
  ZTRY(check_dummy_atoms(symbols, b));
  RunCalculator rc;
  if (b.native) {
    {
      auto guard = b.native->second->borrow_mut();
      if (!guard) return make_err(calc_error_to_py(guard.error()));
      if (!guard->calculator()) {
        auto built = build_native_calculator(b.native->first, atoms, nullptr);
        if (!built) return make_err(calc_error_to_py(built.error()));
        guard->calculator() = std::move(built).value();
      }
    }
    rc.runner = std::make_unique<SharedCalculatorRunner>(b.native->first, b.native->second);
    rc.calc = rc.runner.get();
  } else {
    auto built = build_native_calculator(PythonSpec{}, atoms, foreign_python_object(b.python));
    if (!built) return make_err(calc_error_to_py(built.error()));
    driver_slot = std::move(built).value();
    rc.calc = driver_slot.get();
  }
  return rc;
}

PyResult<Unit> refresh_python_calculator(PyObject* atoms) {
  PyRef calc = ZTRY(get_attr(atoms, "calc"));
  return run_python_calculator(calc.get(), atoms, {"energy", "forces"});
}

// "TypeName: message" of a Python exception, as the step and frame callbacks report it.
std::string exception_text(const PyError& e) {
  std::string name = "Exception";
  if (PyObject* t = e.type()) {
    PyRef n = PyRef::steal(PyObject_GetAttrString(t, "__name__"));
    if (n) {
      auto s = str_of(n.get());
      if (s) name = *s;
    } else {
      PyErr_Clear();
    }
  }
  const std::string msg = e.message();
  return msg.empty() ? name : name + ": " + msg;
}

// KeyboardInterrupt, SystemExit and the like are not failures of a step: they leave the run as
// they were raised.
bool is_interrupt(const PyError& e) {
  PyObject* t = e.type();
  return t && PyType_Check(t) && !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(t),
                                                   reinterpret_cast<PyTypeObject*>(PyExc_Exception));
}

// Copies positions (and velocities, and the cell) of the run's working copy into the Atoms.
PyResult<Unit> copy_into_atoms(PyObject* atoms, const NativeAtoms& from, bool with_velocities) {
  AtomsWrite w = ZTRY(borrow_atoms_mut(atoms));
  NativeAtoms& to = w.native();
  if (to.atom_count() != from.atom_count())
    return make_err(PyError::runtime_error(fmt("the Atoms object now holds {} atoms, but the run moves {}; an observer "
                                               "must not change the number of atoms during a run",
                                               to.atom_count(), from.atom_count())));
  to.structure.positions = from.structure.positions;
  if (with_velocities) {
    to.velocities = from.velocities;
    to.velocities_set = true;
    if (from.structure.lattice) to.set_cell(from.structure.lattice->matrix, from.pbc);
  }
  return unit;
}

// A run whose constraint solves stopped at their sweep limit warns (RuntimeWarning) once, naming
// the first step and how many steps were affected.
PyResult<Unit> warn_constraints(const ConstraintWarnings& w) {
  if (w.steps == 0) return unit;
  const std::string text = fmt("{} (first at step {} of this run; {} step{} affected); the constrained geometry is "
                               "not exact",
                               w.first_message, w.first_step, w.steps, w.steps == 1 ? "" : "s");
  return status(PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1));
}

// ---- optimisers -------------------------------------------------------------------------------------

struct OptimizerRecord {
  std::string runner_kind;
  std::string class_name;
  PyRef atoms;
  double maxstep = 0.2;
  std::optional<double> alpha;
  std::optional<std::string> trajectory;
  std::optional<std::string> restart;
  PyRef logfile;
  std::uint64_t nsteps = 0;
  bool converged = false;
  ObserverList observers;
  CalculatorPtr calculator_slot;
  bool log_header_written = false;
  bool trajectory_started = false;
  // A .traj trajectory held open for the frames of one run() call.
  std::unique_ptr<io::TrajectoryFileWriter> traj_writer;

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(atoms.get());
    Py_VISIT(logfile.get());
    return traverse_observers(observers, visit, arg);
  }
  void clear() {
    atoms.reset();
    logfile.reset();
    observers.clear();
  }
};

PyResult<bool> has_attr(PyObject* obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj, name);
  if (v) {
    Py_DECREF(v);
    return true;
  }
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return false;
  }
  return make_err(PyError::fetch());
}

PyResult<std::string> fspath(PyObject* obj) {
  PyRef os = ZTRY(import_module("os"));
  PyRef r = ZTRY(call_method(os.get(), "fspath", {obj}));
  return text_from(r.get());
}

PyResult<PyRef> open_append(const std::string& path) {
  PyRef builtins = ZTRY(import_module("builtins"));
  PyRef p = ZTRY(make_str(path));
  PyRef mode = ZTRY(make_str("a"));
  return call_method(builtins.get(), "open", {p.get(), mode.get()});
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

PyResult<OptimizerRecord> build_optimizer_record(const char* kind, const char* class_name, PyObject* atoms,
                                                 std::optional<double> maxstep, std::optional<double> alpha,
                                                 PyObject* trajectory, PyObject* logfile, PyObject* restart,
                                                 PyObject* master) {
  auto given = [](PyObject* o) { return o && o != Py_None; };
  if (given(master)) {
    const bool m = ZTRY(flag_from(master));
    if (!m)
      return make_err(PyError::value_error(
          "master=False asks a non-writing MPI rank to stay quiet, but zephra drivers are single-process and always "
          "write. Drop master= or pass True."));
  }
  OptimizerRecord rec;
  rec.runner_kind = kind;
  rec.class_name = class_name;
  if (given(logfile)) {
    if (PyUnicode_Check(logfile)) {
      const std::string path = ZTRY(text_from(logfile));
      if (path == "-") {
        PyRef sys = ZTRY(import_module("sys"));
        rec.logfile = ZTRY(get_attr(sys.get(), "stdout"));
      } else {
        rec.logfile = ZTRY(open_append(path));
      }
    } else if (ZTRY(has_attr(logfile, "__fspath__"))) {
      rec.logfile = ZTRY(open_append(ZTRY(fspath(logfile))));
    } else if (ZTRY(has_attr(logfile, "write"))) {
      rec.logfile = PyRef::borrow(logfile);
    } else {
      return make_err(PyError::type_error(
          "logfile must be a path, \"-\" for stdout, an os.PathLike, or a writable file object"));
    }
  }
  if (given(trajectory)) {
    std::string path;
    if (PyUnicode_Check(trajectory)) path = ZTRY(text_from(trajectory));
    else if (ZTRY(has_attr(trajectory, "__fspath__"))) path = ZTRY(fspath(trajectory));
    else
      return make_err(PyError::not_implemented(
          "zephra takes trajectory= as a file path only; an ase.io.Trajectory object has no zephra equivalent yet"));
    PyRef p = ZTRY(make_str(path));
    PyRef lower = ZTRY(call_method(p.get(), "lower", {}));
    const std::string low = ZTRY(text_from(lower.get()));
    if (!ends_with_ci(low, ".traj") && !ends_with_ci(low, ".xyz") && !ends_with_ci(low, ".extxyz"))
      return make_err(PyError::value_error(
          fmt("trajectory={} has no writable structure format; use a .traj, .xyz or .extxyz path", quote(path))));
    rec.trajectory = path;
  }
  if (given(restart)) {
    if (rec.runner_kind != "bfgs")
      return make_err(PyError::not_implemented(fmt(
          "zephra only stores restart state for BFGS; {} has no restart file yet. Drop restart= or use BFGS.", class_name)));
    rec.restart = PyUnicode_Check(restart) ? ZTRY(text_from(restart)) : ZTRY(fspath(restart));
  }
  ZTRY(atoms_calc(atoms));
  if (!is_atoms(atoms)) return make_err(PyError::cannot_convert(atoms, "Atoms"));
  rec.atoms = PyRef::borrow(atoms);
  rec.maxstep = maxstep.value_or(0.2);
  rec.alpha = alpha;
  return rec;
}

PyResult<Unit> write_log(PyObject* logfile, const std::string& text) {
  PyRef s = ZTRY(make_str(text));
  ZTRY(call_method(logfile, "write", {s.get()}));
  return unit;
}

// One log line and one trajectory frame for a step (also for the starting point of a run).
PyResult<Unit> optimizer_step_output(OptimizerRecord& rec, std::uint64_t step, double energy_ev, double fmax_ev) {
  if (rec.logfile) {
    if (!rec.log_header_written) {
      ZTRY(write_log(rec.logfile.get(), fmt("{}  {:>4} {:>8} {:>15}  {:>12}\n", std::string(rec.class_name.size(), ' '),
                                            "Step", "Time", "Energy", "fmax")));
      rec.log_header_written = true;
    }
    PyRef time = ZTRY(import_module("time"));
    PyRef lt = ZTRY(call_method(time.get(), "localtime", {}));
    std::int64_t hms[3];
    for (int k = 0; k < 3; ++k) {
      PyRef item = ZTRY(owned(PySequence_GetItem(lt.get(), 3 + k)));
      hms[k] = ZTRY(int64_from(item.get()));
    }
    ZTRY(write_log(rec.logfile.get(), fmt("{}:  {:>3} {:02}:{:02}:{:02} {:>15.6} {:>15.6}\n", rec.class_name, step,
                                          hms[0], hms[1], hms[2], energy_ev, fmax_ev)));
    ZTRY(call_method(rec.logfile.get(), "flush", {}));
  }
  if (rec.trajectory && ends_with_ci(*rec.trajectory, ".traj")) {
    if (!rec.traj_writer) {
      auto w = io::TrajectoryFileWriter::open(*rec.trajectory, rec.trajectory_started);
      if (!w) return make_err(PyError(CalcError::message(fmt("cannot write {}: {}", *rec.trajectory, w.error().display()))));
      rec.traj_writer = std::make_unique<io::TrajectoryFileWriter>(std::move(*w));
    }
    ZTRY(write_atoms_to_trajectory(*rec.traj_writer, rec.atoms.get()));
    rec.trajectory_started = true;
  } else if (rec.trajectory) {
    PyRef io = ZTRY(import_module("zephra.io"));
    PyRef write = ZTRY(get_attr(io.get(), "write"));
    PyRef path = ZTRY(make_str(*rec.trajectory));
    PyRef args = ZTRY(owned(PyTuple_Pack(2, path.get(), rec.atoms.get())));
    PyRef kw = ZTRY(owned(PyDict_New()));
    ZTRY(status(PyDict_SetItemString(kw.get(), "append", rec.trajectory_started ? Py_True : Py_False)));
    ZTRY(owned(PyObject_Call(write.get(), args.get(), kw.get())));
    rec.trajectory_started = true;
  }
  return unit;
}

// Largest force norm (eV/Å) of the Atoms through its Python methods.
PyResult<std::pair<double, double>> starting_point(PyObject* atoms) {
  PyRef e = ZTRY(call_method(atoms, "get_potential_energy", {}));
  const double energy = ZTRY(double_from(e.get()));
  PyRef f = ZTRY(call_method(atoms, "get_forces", {}));
  PyRef np = ZTRY(import_module("numpy"));
  PyRef sq = ZTRY(call_method(np.get(), "square", {f.get()}));
  PyRef one = ZTRY(make_int(1));
  PyRef sum = ZTRY(call_method(sq.get(), "sum", {one.get()}));
  PyRef mx = ZTRY(call_method(sum.get(), "max", {}));
  return std::make_pair(energy, std::sqrt(ZTRY(double_from(mx.get()))));
}

struct OptimizerObject {
  OptimizerRecord rec;
  int traverse(visitproc visit, void* arg) const { return rec.traverse(visit, arg); }
  void clear() { rec.clear(); }
};

ObserverList& observers_of(OptimizerObject& o) { return o.rec.observers; }

PyResult<std::uint64_t> optimizer_driver_run(OptimizerRecord& rec, std::uint64_t steps, double fmax) {
  // The trajectory file stays open for this run only, so that the user may move or read it between runs.
  struct CloseTrajectory {
    OptimizerRecord& r;
    ~CloseTrajectory() { r.traj_writer.reset(); }
  } close_trajectory{rec};
  PyObject* atoms = rec.atoms.get();
  CalculatorBinding binding = ZTRY(bind_driver_calculator(atoms));
  NativeAtoms work;
  std::vector<std::string> symbols;
  {
    AtomsRead r = ZTRY(borrow_atoms(atoms));
    work = r.native().clone();
    symbols = r.symbols();
  }
  const double own_charge = work.structure.charge;
  const std::int64_t own_unpaired = work.structure.unpaired_electrons;
  if (binding.native) {
    if (auto c = spec_charge_override(binding.native->first)) work.structure.charge = *c;
    if (auto u = spec_unpaired_override(binding.native->first)) work.structure.unpaired_electrons = static_cast<std::int64_t>(*u);
  }
  const std::uint64_t start = rec.nsteps;
  if (rec.logfile || rec.trajectory) {
    auto [e, f] = ZTRY(starting_point(atoms));
    ZTRY(optimizer_step_output(rec, start, e, f));
  }
  RunCalculator calc = ZTRY(prepare_calculator(binding, symbols, work, rec.calculator_slot));
  std::optional<PyError> callback_error;
  OptimizerRun run;
  run.atoms = &work;
  run.calculator = calc.calc;
  run.kind = rec.runner_kind;
  run.restart = rec.restart;
  run.fmax = fmax;
  run.max_steps = steps;
  run.maxstep = rec.maxstep;
  run.alpha = rec.alpha;
  if (!rec.observers.empty() || rec.logfile || rec.trajectory) {
    run.callback = [&](std::uint64_t k, NativeAtoms& now, double e, double f) -> Result<void, std::string> {
      auto step = [&]() -> PyResult<Unit> {
        ZTRY(copy_into_atoms(atoms, now, false));
        rec.nsteps = start + k;
        ZTRY(optimizer_step_output(rec, rec.nsteps, e, f));
        return notify_observers(rec.observers, rec.nsteps);
      };
      auto r = step();
      if (r) return {};
      std::string text = exception_text(r.error());
      callback_error = std::move(r).error();
      return make_err(std::move(text));
    };
  }
  auto outcome = run_optimizer(std::move(run));
  work.structure.charge = own_charge;
  work.structure.unpaired_electrons = own_unpaired;
  {
    AtomsWrite w = ZTRY(borrow_atoms_mut(atoms));
    w.native() = std::move(work);
  }
  if (!outcome) {
    if (callback_error && is_interrupt(*callback_error)) return make_err(std::move(*callback_error));
    return make_err(calc_error_to_py(outcome.error()));
  }
  rec.converged = outcome->converged;
  rec.nsteps = start + outcome->steps;
  ZTRY(warn_constraints(outcome->constraint_warnings));
  ZTRY(refresh_python_calculator(atoms));
  return outcome->steps;
}

// The seven optimiser classes share one record layout; each has its own record type so that the
// class table can tell them apart.
template <int K>
struct OptimizerKind : OptimizerObject {};

struct KindInfo {
  const char* kind;
  const char* name;
};
constexpr KindInfo kOptimizerKinds[] = {{"bfgs", "BFGS"},       {"lbfgs", "LBFGS"}, {"lbfgs_linesearch", "LBFGSLineSearch"},
                                        {"fire", "FIRE"},       {"fire2", "FIRE2"}, {"abcfire", "ABCFIRE"},
                                        {"mdmin", "MDMin"}};

template <int K>
PyResult<OptimizerKind<K>> optimizer_new(PyObject* atoms, std::optional<double> maxstep, std::optional<double> alpha,
                                         PyObject* trajectory, PyObject* logfile, PyObject* restart, PyObject* master) {
  OptimizerKind<K> obj;
  obj.rec = ZTRY(build_optimizer_record(kOptimizerKinds[K].kind, kOptimizerKinds[K].name, atoms, maxstep, alpha,
                                        trajectory, logfile, restart, master));
  return obj;
}

template <int K>
PyResult<PyRef> optimizer_kind_attr() { return make_str(kOptimizerKinds[K].kind); }

template <int K>
PyResult<bool> k_run(Self<OptimizerKind<K>> s, std::optional<double> fmax, std::optional<std::uint64_t> steps) {
  OptimizerRecord& rec = s.record().rec;
  ZTRY(optimizer_driver_run(rec, steps.value_or(100000000), fmax.value_or(0.05)));
  return rec.converged;
}
template <int K>
PyResult<PyRef> k_irun(Self<OptimizerKind<K>> s, std::optional<double> fmax, std::optional<std::uint64_t> steps) {
  const std::uint64_t taken = ZTRY(optimizer_driver_run(s.record().rec, steps.value_or(100000000), fmax.value_or(0.05)));
  PyRef list = ZTRY(owned(PyList_New(0)));
  for (std::uint64_t i = 0; i < taken; ++i) ZTRY(status(PyList_Append(list.get(), Py_None)));
  return list;
}
template <int K>
PyResult<bool> k_converged(Self<OptimizerKind<K>> s) { return s.record().rec.converged; }
template <int K>
PyResult<std::uint64_t> k_nsteps(Self<OptimizerKind<K>> s) { return s.record().rec.nsteps; }
template <int K>
PyResult<PyRef> k_atoms(Self<OptimizerKind<K>> s) { return s.record().rec.atoms; }
template <int K>
PyResult<Unit> k_call_observers(Self<OptimizerKind<K>> s) {
  return notify_observers(s.record().rec.observers, s.record().rec.nsteps);
}

template <int K>
ClassDef define_optimizer_kind() {
  using R = OptimizerKind<K>;
  ClassBuilder<R> c;
  c.template constructor<&optimizer_new<K>>();
  c.class_attr("_kind", &optimizer_kind_attr<K>);
  c.template getter<&k_nsteps<K>>("nsteps");
  c.template getter<&k_atoms<K>>("atoms");
  c.template method<&k_call_observers<K>>("call_observers($self)");
  c.template method<&k_converged<K>>("converged($self)");
  c.template method<&k_run<K>>("run($self, fmax=0.05, steps=100000000)");
  c.template method<&k_irun<K>>("irun($self, fmax=0.05, steps=100000000)",
                                "Queue-replay irun: list of length nsteps for `for _ in irun()`.");
  ClassDef def = c.build();
  add_attach<R>(def);
  return def;
}

struct OptimizerBase {};
PyResult<OptimizerBase> optimizer_base_new() {
  return make_err(PyError::not_implemented("use BFGS, FIRE, FIRE2, ... \u2014 not Optimizer() directly"));
}

// ---- molecular dynamics ---------------------------------------------------------------------------

struct MdDriverSettings {
  std::optional<double> compressibility;  // Å³/eV
  double timestep = 1.0;                  // fs
  std::uint64_t steps = 50;
  double temperature = 300.0;
  double friction = 0.0;  // per fs
  std::uint64_t seed = 0;
  std::uint64_t frame_interval = 1;
  double taut = 100.0, taup = 1000.0;  // fs
  double pressure = 0.0;               // eV/Å³
  double andersen_prob = 0.01;
  std::uint64_t tchain = 3, pchain = 3, tloop = 1, ploop = 1;
  bool fixcm = false;
};

struct MdDriverRecord {
  MdDriverSettings settings;
  std::string kind;
  PyRef atoms;
  std::uint64_t nsteps = 0;
  std::uint64_t loginterval = 1;
  CalculatorPtr calculator_slot;
  ObserverList observers;
  // A user seed makes replicas differ and runs reproducible; without one the stream is seeded by
  // the step count reached so far.
  std::optional<std::uint64_t> user_seed;

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(atoms.get());
    return traverse_observers(observers, visit, arg);
  }
  void clear() {
    atoms.reset();
    observers.clear();
  }
};

ObserverList& observers_of(MdDriverRecord& d) { return d.observers; }

PyResult<double> units_fs() {
  PyRef units = ZTRY(import_module("zephra.units"));
  PyRef fs = ZTRY(get_attr(units.get(), "fs"));
  return double_from(fs.get());
}

std::uint64_t mix_seed(std::uint64_t seed, std::uint64_t nsteps) {
  // splitmix64 of the pair, never 0 (0 selects the fixed default stream).
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * (nsteps + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return z == 0 ? 1 : z;
}

PyResult<std::optional<std::uint64_t>> seed_from(PyObject* seed, PyObject* rng) {
  if (seed && seed != Py_None) {
    if (rng && rng != Py_None) return make_err(PyError::value_error("pass either seed= or rng=, not both"));
    auto v = uint64_from(seed);
    if (!v) return make_err(argument_error("seed", std::move(v).error()));
    return std::optional<std::uint64_t>(*v);
  }
  if (rng && rng != Py_None) {
    // A NumPy Generator (integers) or RandomState (randint) supplies the seed word.
    PyRef lo = ZTRY(make_int(1));
    PyRef hi = ZTRY(make_int(std::int64_t{1} << 62));
    PyRef method = ZTRY(has_attr(rng, "integers")) ? ZTRY(get_attr(rng, "integers")) : ZTRY(get_attr(rng, "randint"));
    PyRef v = ZTRY(owned(PyObject_CallFunctionObjArgs(method.get(), lo.get(), hi.get(), nullptr)));
    return std::optional<std::uint64_t>(ZTRY(uint64_from(v.get())));
  }
  return std::optional<std::uint64_t>();
}

PyResult<MdDriverRecord> new_md_driver(const char* kind, PyObject* atoms, PyObject* trajectory, PyObject* logfile,
                                       std::optional<std::uint64_t> loginterval) {
  for (auto [obj, name] : {std::pair{trajectory, "trajectory"}, std::pair{logfile, "logfile"}})
    if (obj && obj != Py_None)
      return make_err(PyError::not_implemented(
          fmt("zephra MD does not support {} yet; attach zephra.md.MDLogger as an observer instead", name)));
  ZTRY(atoms_calc(atoms));
  MdDriverRecord r;
  r.kind = kind;
  r.loginterval = loginterval.value_or(1);
  return r;
}

PyResult<Unit> finish_md_driver(MdDriverRecord& r, PyObject* atoms, double timestep, double fs) {
  if (!is_atoms(atoms)) return make_err(PyError::cannot_convert(atoms, "Atoms"));
  r.atoms = PyRef::borrow(atoms);
  r.settings.timestep = timestep / fs;
  return unit;
}

std::uint64_t observer_gcd(const ObserverList& list, std::uint64_t steps) {
  if (list.empty()) return steps == 0 ? 1 : steps;
  std::uint64_t g = 0;
  for (const auto& e : list) g = std::gcd(g, e.interval);
  return g == 0 ? 1 : g;
}

PyResult<PyRef> run_md_for_driver(NativeAtoms& atoms, Calculator& calc, const std::string& kind_text,
                                  const MdDriverSettings& s, std::uint64_t step_offset, const MdFrameCallback& cb,
                                  const std::optional<PyError>& callback_error) {
  if (s.frame_interval == 0) return make_err(PyError::value_error("frame_interval must be >= 1"));
  if (s.timestep <= 0) return make_err(PyError::value_error("timestep_fs must be positive"));
  auto kind = parse_md_kind(kind_text);
  if (!kind) return make_err(calc_error_to_py(kind.error()));
  MdSettings m;
  m.kind = *kind;
  m.timestep = s.timestep;
  m.steps = s.steps;
  m.temperature = s.temperature;
  m.seed = s.seed;
  m.frame_interval = s.frame_interval;
  m.fixcm = s.fixcm;
  m.step_offset = step_offset;
  const double pressure_au = s.pressure * 0.005445687703921826;
  const std::optional<double> beta = s.compressibility ? std::optional<double>(*s.compressibility * 183.63153643199723) : std::nullopt;
  switch (*kind) {
    case MdKind::NvtBerendsen:
    case MdKind::Bussi: m.taut = s.taut; break;
    case MdKind::NptBerendsen:
      m.taut = s.taut;
      m.taup = s.taup;
      m.pressure = pressure_au;
      m.compressibility = beta;
      break;
    case MdKind::NoseHooverChainNvt:
      m.taut = s.taut;
      m.tchain = s.tchain;
      m.tloop = s.tloop;
      break;
    case MdKind::IsotropicMtkNpt:
      m.taut = s.taut;
      m.taup = s.taup;
      m.pressure = pressure_au;
      m.compressibility = beta;
      m.tchain = s.tchain;
      m.pchain = s.pchain;
      m.tloop = s.tloop;
      m.ploop = s.ploop;
      break;
    case MdKind::Langevin: m.friction = s.friction; break;
    case MdKind::Andersen: m.andersen_prob = s.andersen_prob; break;
    case MdKind::Verlet: break;
  }
  auto out = run_md(m, atoms, calc, cb);
  if (!out) {
    if (callback_error && is_interrupt(*callback_error)) return make_err(*callback_error);
    return make_err(calc_error_to_py(out.error()));
  }
  ZTRY(warn_constraints(out->constraint_warnings));
  PyRef d = ZTRY(owned(PyDict_New()));
  auto set = [&](const char* key, PyResult<PyRef> v) -> PyResult<Unit> {
    PyRef value = ZTRY(std::move(v));
    return status(PyDict_SetItemString(d.get(), key, value.get()));
  };
  ZTRY(set("steps", make_uint(out->steps)));
  ZTRY(set("final_energy_ev", make_float(out->potential_energy * units::kHartreeToEv)));
  ZTRY(set("final_kinetic_energy_ev", make_float(out->kinetic_energy * units::kHartreeToEv)));
  ZTRY(set("final_temperature_k", make_float(out->temperature)));
  ZTRY(set("stopped_early", PyResult<PyRef>(make_bool(false))));
  return d;
}

template <int K>
struct MdKindRecord : MdDriverRecord {};

PyResult<bool> md_driver_run(MdDriverRecord& d, std::optional<std::uint64_t> steps_arg) {
  const std::uint64_t steps = steps_arg.value_or(50);
  PyObject* atoms = d.atoms.get();
  CalculatorBinding binding = ZTRY(bind_driver_calculator(atoms));
  MdDriverSettings s = d.settings;
  s.steps = steps;
  s.frame_interval = observer_gcd(d.observers, steps);
  const std::uint64_t start = d.nsteps;
  s.seed = d.user_seed ? mix_seed(*d.user_seed, start) : start;
  NativeAtoms work;
  std::vector<std::string> symbols;
  {
    AtomsRead r = ZTRY(borrow_atoms(atoms));
    work = r.native().clone();
    symbols = r.symbols();
  }
  RunCalculator calc = ZTRY(prepare_calculator(binding, symbols, work, d.calculator_slot));
  std::optional<PyError> callback_error;
  MdFrameCallback cb;
  if (!d.observers.empty()) {
    cb = [&](const MdStepRecord& rec, NativeAtoms& now) -> Result<void, std::string> {
      auto frame = [&]() -> PyResult<Unit> {
        ZTRY(copy_into_atoms(atoms, now, true));
        d.nsteps = start + rec.step;
        return notify_observers(d.observers, d.nsteps);
      };
      auto r = frame();
      if (r) return {};
      std::string text = exception_text(r.error());
      callback_error = std::move(r).error();
      return make_err(std::move(text));
    };
  }
  auto result = run_md_for_driver(work, *calc.calc, d.kind, s, start, cb, callback_error);
  {
    AtomsWrite w = ZTRY(borrow_atoms_mut(atoms));
    w.native() = std::move(work);
  }
  PyRef dict = ZTRY(std::move(result));
  PyObject* st = PyDict_GetItemString(dict.get(), "steps");
  d.nsteps = start + (st ? ZTRY(uint64_from(st)) : 0);
  ZTRY(refresh_python_calculator(atoms));
  return true;
}

template <int K>
PyResult<bool> md_run(Self<MdKindRecord<K>> s, std::optional<std::uint64_t> steps) { return md_driver_run(s.record(), steps); }
template <int K>
PyResult<Unit> md_call_observers(Self<MdKindRecord<K>> s) { return notify_observers(s.record().observers, s.record().nsteps); }
template <int K>
PyResult<PyRef> md_atoms(Self<MdKindRecord<K>> s) { return s.record().atoms; }
template <int K>
PyResult<double> md_dt_fs(Self<MdKindRecord<K>> s) { return s.record().settings.timestep; }
template <int K>
PyResult<std::uint64_t> md_nsteps(Self<MdKindRecord<K>> s) { return s.record().nsteps; }
template <int K>
PyResult<std::uint64_t> md_loginterval(Self<MdKindRecord<K>> s) { return s.record().loginterval; }

template <int K>
ClassBuilder<MdKindRecord<K>> md_builder() {
  ClassBuilder<MdKindRecord<K>> c;
  c.template getter<&md_nsteps<K>>("nsteps");
  c.template getter<&md_dt_fs<K>>("dt_fs");
  c.template getter<&md_loginterval<K>>("loginterval");
  c.template getter<&md_atoms<K>>("atoms");
  c.template method<&md_call_observers<K>>("call_observers($self)");
  c.template method<&md_run<K>>("run($self, steps=50)");
  return c;
}

template <int K>
ClassDef finish_md(ClassBuilder<MdKindRecord<K>>& c) {
  ClassDef def = c.build();
  add_attach<MdKindRecord<K>>(def);
  return def;
}

enum MdClass { kVerlet, kLangevin, kNvtBerendsen, kNptBerendsen, kBussi, kAndersen, kNhc, kMtk };

PyResult<MdKindRecord<kVerlet>> verlet_new(PyObject* atoms, double timestep, PyObject* trajectory, PyObject* logfile,
                                           std::optional<std::uint64_t> loginterval) {
  MdKindRecord<kVerlet> r;
  static_cast<MdDriverRecord&>(r) = ZTRY(new_md_driver("verlet", atoms, trajectory, logfile, loginterval));
  const double fs = ZTRY(units_fs());
  ZTRY(finish_md_driver(r, atoms, timestep, fs));
  return r;
}

PyResult<MdKindRecord<kLangevin>> langevin_new(PyObject* atoms, double timestep, std::optional<double> temperature_K,
                                               std::optional<double> friction, PyObject* trajectory, PyObject* logfile,
                                               std::optional<std::uint64_t> loginterval, PyObject* seed, PyObject* rng) {
  MdKindRecord<kLangevin> r;
  static_cast<MdDriverRecord&>(r) = ZTRY(new_md_driver("langevin", atoms, trajectory, logfile, loginterval));
  const double fs = ZTRY(units_fs());
  r.settings.temperature = temperature_K.value_or(300.0);
  r.settings.friction = friction.value_or(0.01) * fs;
  r.settings.fixcm = true;
  r.user_seed = ZTRY(seed_from(seed, rng));
  ZTRY(finish_md_driver(r, atoms, timestep, fs));
  return r;
}
PyResult<double> langevin_friction_per_fs(Self<MdKindRecord<kLangevin>> s) { return s.record().settings.friction; }

PyResult<MdKindRecord<kNvtBerendsen>> nvt_berendsen_new(PyObject* atoms, double timestep, double temperature_K, double taut,
                                                        std::optional<bool> fixcm, PyObject* trajectory, PyObject* logfile,
                                                        std::optional<std::uint64_t> loginterval) {
  MdKindRecord<kNvtBerendsen> r;
  static_cast<MdDriverRecord&>(r) = ZTRY(new_md_driver("nvt_berendsen", atoms, trajectory, logfile, loginterval));
  if (taut <= 0) return make_err(PyError::value_error("taut must be positive"));
  const double fs = ZTRY(units_fs());
  r.settings.temperature = temperature_K;
  r.settings.taut = taut / fs;
  r.settings.fixcm = fixcm.value_or(true);
  ZTRY(finish_md_driver(r, atoms, timestep, fs));
  return r;
}

PyResult<MdKindRecord<kNptBerendsen>> npt_berendsen_new(PyObject* atoms, double timestep, double temperature_K,
                                                        std::optional<double> pressure_au, std::optional<double> taut,
                                                        std::optional<double> taup, std::optional<double> compressibility_au,
                                                        std::optional<bool> fixcm, PyObject* trajectory, PyObject* logfile,
                                                        std::optional<std::uint64_t> loginterval) {
  MdKindRecord<kNptBerendsen> r;
  static_cast<MdDriverRecord&>(r) = ZTRY(new_md_driver("npt_berendsen", atoms, trajectory, logfile, loginterval));
  const double fs = ZTRY(units_fs());
  const double taut_fs = taut ? *taut / fs : 500.0;
  const double taup_fs = taup ? *taup / fs : 1000.0;
  if (taut_fs <= 0 || taup_fs <= 0) return make_err(PyError::value_error("taut and taup must be positive"));
  r.settings.temperature = temperature_K;
  r.settings.taut = taut_fs;
  r.settings.taup = taup_fs;
  r.settings.pressure = pressure_au.value_or(0.0);
  r.settings.compressibility = compressibility_au;
  r.settings.fixcm = fixcm.value_or(true);
  ZTRY(finish_md_driver(r, atoms, timestep, fs));
  return r;
}

PyResult<MdKindRecord<kBussi>> bussi_new(PyObject* atoms, double timestep, double temperature_K, double taut,
                                         PyObject* trajectory, PyObject* logfile, std::optional<std::uint64_t> loginterval,
                                         PyObject* seed, PyObject* rng) {
  MdKindRecord<kBussi> r;
  static_cast<MdDriverRecord&>(r) = ZTRY(new_md_driver("bussi", atoms, trajectory, logfile, loginterval));
  if (taut <= 0) return make_err(PyError::value_error("taut must be positive"));
  const double fs = ZTRY(units_fs());
  r.settings.temperature = temperature_K;
  r.settings.taut = taut / fs;
  r.user_seed = ZTRY(seed_from(seed, rng));
  ZTRY(finish_md_driver(r, atoms, timestep, fs));
  return r;
}

PyResult<MdKindRecord<kAndersen>> andersen_new(PyObject* atoms, double timestep, double temperature_K, double andersen_prob,
                                               std::optional<bool> fixcm, PyObject* trajectory, PyObject* logfile,
                                               std::optional<std::uint64_t> loginterval, PyObject* seed, PyObject* rng) {
  MdKindRecord<kAndersen> r;
  static_cast<MdDriverRecord&>(r) = ZTRY(new_md_driver("andersen", atoms, trajectory, logfile, loginterval));
  if (!(andersen_prob >= 0 && andersen_prob <= 1))
    return make_err(PyError::value_error("andersen_prob is a probability and must lie in [0, 1]"));
  const double fs = ZTRY(units_fs());
  r.settings.temperature = temperature_K;
  r.settings.andersen_prob = andersen_prob;
  r.settings.fixcm = fixcm.value_or(true);
  r.user_seed = ZTRY(seed_from(seed, rng));
  ZTRY(finish_md_driver(r, atoms, timestep, fs));
  return r;
}

PyResult<MdKindRecord<kNhc>> nhc_new(PyObject* atoms, double timestep, double temperature_K, double tdamp,
                                     std::optional<std::uint64_t> tchain, std::optional<std::uint64_t> tloop,
                                     PyObject* trajectory, PyObject* logfile, std::optional<std::uint64_t> loginterval) {
  MdKindRecord<kNhc> r;
  static_cast<MdDriverRecord&>(r) = ZTRY(new_md_driver("nose_hoover_chain_nvt", atoms, trajectory, logfile, loginterval));
  if (tdamp <= 0) return make_err(PyError::value_error("tdamp must be positive"));
  const std::uint64_t tc = tchain.value_or(3), tl = tloop.value_or(1);
  if (tc == 0 || tl == 0) return make_err(PyError::value_error("tchain and tloop must be >= 1"));
  const double fs = ZTRY(units_fs());
  r.settings.temperature = temperature_K;
  r.settings.taut = tdamp / fs;
  r.settings.tchain = tc;
  r.settings.tloop = tl;
  ZTRY(finish_md_driver(r, atoms, timestep, fs));
  return r;
}

PyResult<MdKindRecord<kMtk>> mtk_new(PyObject* atoms, double timestep, double temperature_K, double pressure_au,
                                     double tdamp, double pdamp, std::optional<std::uint64_t> tchain,
                                     std::optional<std::uint64_t> pchain, std::optional<std::uint64_t> tloop,
                                     std::optional<std::uint64_t> ploop, PyObject* trajectory, PyObject* logfile,
                                     std::optional<std::uint64_t> loginterval) {
  MdKindRecord<kMtk> r;
  static_cast<MdDriverRecord&>(r) = ZTRY(new_md_driver("isotropic_mtk_npt", atoms, trajectory, logfile, loginterval));
  if (tdamp <= 0 || pdamp <= 0) return make_err(PyError::value_error("tdamp and pdamp must be positive"));
  const std::uint64_t tc = tchain.value_or(3), pc = pchain.value_or(3), tl = tloop.value_or(1), pl = ploop.value_or(1);
  if (tc == 0 || pc == 0 || tl == 0 || pl == 0)
    return make_err(PyError::value_error("tchain, pchain, tloop and ploop must be >= 1"));
  const double fs = ZTRY(units_fs());
  r.settings.temperature = temperature_K;
  r.settings.pressure = pressure_au;
  r.settings.taut = tdamp / fs;
  r.settings.taup = pdamp / fs;
  r.settings.tchain = tc;
  r.settings.pchain = pc;
  r.settings.tloop = tl;
  r.settings.ploop = pl;
  ZTRY(finish_md_driver(r, atoms, timestep, fs));
  return r;
}

}  // namespace

ClassDef define_optimizer() {
  ClassBuilder<OptimizerBase> c;
  c.constructor<&optimizer_base_new>();
  return c.build();
}
ClassDef define_bfgs() { return define_optimizer_kind<0>(); }
ClassDef define_lbfgs() { return define_optimizer_kind<1>(); }
ClassDef define_lbfgs_line_search() { return define_optimizer_kind<2>(); }
ClassDef define_fire() { return define_optimizer_kind<3>(); }
ClassDef define_fire2() { return define_optimizer_kind<4>(); }
ClassDef define_abcfire() { return define_optimizer_kind<5>(); }
ClassDef define_mdmin() { return define_optimizer_kind<6>(); }

ClassDef define_velocity_verlet() {
  auto c = md_builder<kVerlet>();
  c.constructor<&verlet_new>();
  return finish_md(c);
}
ClassDef define_langevin() {
  auto c = md_builder<kLangevin>();
  c.constructor<&langevin_new>();
  c.getter<&langevin_friction_per_fs>("friction_per_fs");
  return finish_md(c);
}
ClassDef define_nvt_berendsen() {
  auto c = md_builder<kNvtBerendsen>();
  c.constructor<&nvt_berendsen_new>();
  return finish_md(c);
}
ClassDef define_npt_berendsen() {
  auto c = md_builder<kNptBerendsen>();
  c.constructor<&npt_berendsen_new>();
  return finish_md(c);
}
ClassDef define_bussi() {
  auto c = md_builder<kBussi>();
  c.constructor<&bussi_new>();
  return finish_md(c);
}
ClassDef define_andersen() {
  auto c = md_builder<kAndersen>();
  c.constructor<&andersen_new>();
  return finish_md(c);
}
ClassDef define_nose_hoover_chain_nvt() {
  auto c = md_builder<kNhc>();
  c.constructor<&nhc_new>();
  return finish_md(c);
}
ClassDef define_isotropic_mtk_npt() {
  auto c = md_builder<kMtk>();
  c.constructor<&mtk_new>();
  return finish_md(c);
}

}  // namespace zephra::py
