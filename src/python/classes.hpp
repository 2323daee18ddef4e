// The class table and the module-function table of zephra._core, and the definers and module
// functions that fill them. See binding.hpp for how to add a class, a method or a function.
#pragma once

#include <array>

#include "binding.hpp"
#include "zephra/io/trajectory.hpp"

namespace zephra::py {

// 39 classes in registration order: Atoms first, then the 38 the module adds after it.
inline constexpr std::size_t class_count = 39;
extern const std::array<ClassSpec, class_count> class_table;
// The row of a class by Python name (nullptr when there is none).
const ClassSpec* find_class(std::string_view name);

// The long doc of the QC calculator class (qc_doc.cpp).
extern const char* const qc_class_doc;

// 17 module functions in the order the module adds them.
inline constexpr std::size_t function_count = 17;
extern const std::array<FunctionSpec, function_count> function_table;

// ---- definers: one per class; a definer that is declared but not yet referenced from the
// table need not exist. ----
ClassDef define_atoms();
ClassDef define_arrays_dict();
ClassDef define_fix_atoms();
ClassDef define_fix_bond_length();
ClassDef define_fix_bond_lengths();
ClassDef define_fix_linear_triatomic();
ClassDef define_hookean();
ClassDef define_fix_com();
ClassDef define_fix_subset_com();
ClassDef define_fix_cartesian();
ClassDef define_fix_scaled();
ClassDef define_fixed_plane();
ClassDef define_fixed_line();
ClassDef define_fixed_mode();
ClassDef define_external_force();
ClassDef define_optimizer();
ClassDef define_bfgs();
ClassDef define_lbfgs();
ClassDef define_lbfgs_line_search();
ClassDef define_fire();
ClassDef define_fire2();
ClassDef define_abcfire();
ClassDef define_mdmin();
ClassDef define_velocity_verlet();
ClassDef define_langevin();
ClassDef define_nvt_berendsen();
ClassDef define_npt_berendsen();
ClassDef define_bussi();
ClassDef define_andersen();
ClassDef define_nose_hoover_chain_nvt();
ClassDef define_isotropic_mtk_npt();
ClassDef define_lennard_jones();
ClassDef define_dftd3();
ClassDef define_xtb();
ClassDef define_mlip();
ClassDef define_qc();
ClassDef define_scf();
ClassDef define_kmesh();
ClassDef define_dftu();

// ---- module functions (parameters follow the text signatures of the function table) ----
struct AtomsRead;
struct AtomsWrite;
// Velocity distributions (py_velocities.cpp).
PyResult<Unit> py_maxwell_boltzmann(AtomsWrite atoms, std::optional<double> temperature_K, PyObject* rng);
PyResult<Unit> py_stationary(AtomsWrite atoms);
PyResult<Unit> py_zero_rotation(AtomsWrite atoms);
// GPU inventory (py_gpu.cpp).
PyResult<PyRef> py_gpu_adapters();
PyResult<PyRef> py_qc_gpu_probe(PyObject* adapter);
// Structure files (py_io.cpp).
PyResult<PyRef> py_read_structures(std::string text, std::string format);
PyResult<PyRef> py_write_structure(AtomsRead atoms, std::string format);
PyResult<PyRef> py_write_structures(PyObject* images, std::string format);
PyResult<PyRef> py_read_structures_from_path(std::string path, std::string format);
PyResult<PyRef> py_write_structures_to_path(std::string path, PyObject* images, std::string format,
                                            std::optional<bool> append, PyObject* constraints_json);
PyResult<PyRef> py_sniff_format(std::string filename);
// One frame of an Atoms object (its native record, info and constraints) written through a
// trajectory file held open by a driver; constraint-export warnings become UserWarnings.
PyResult<Unit> write_atoms_to_trajectory(io::TrajectoryFileWriter& writer, PyObject* atoms);
// Builders (py_builders.cpp).
PyResult<PyRef> py_build_molecule(std::string name);
PyResult<PyRef> py_molecule_names();
PyResult<PyRef> py_build_bulk(std::string symbol, std::optional<std::string> crystal, std::optional<double> a,
                              std::optional<double> covera, std::optional<double> u, PyObject* cell);
PyResult<PyRef> py_build_fcc111(std::string symbol, double a, PyObject* size, double vacuum);
PyResult<Unit> py_add_adsorbate(AtomsWrite slab, AtomsRead adsorbate, double height_angstrom, PyObject* position_xy);
// Vibrations (py_vibrations.cpp).
PyResult<PyRef> py_vibrations_run(PyObject* calculator, PyObject* atoms, std::optional<std::vector<std::uint64_t>> indices,
                                  std::optional<double> delta, std::optional<std::string> method,
                                  std::optional<std::uint64_t> nfree);

}  // namespace zephra::py
