// Docstrings of the members many classes share (the drivers' run/attach/nsteps, the calculators'
// electronic-state queries, the constraints' index accessors, the Atoms accessors) and of the
// classes whose table entry carries none: type creation hands them to every member defined
// without a docstring of its own, so `help()` shows numpydoc text for each public callable.
#include <array>
#include <span>
#include <string_view>

#include "binding.hpp"

namespace zephra::py {

namespace {

struct Doc {
  std::string_view member;
  std::string_view text;
};

bool is_optimizer(std::string_view c) {
  for (std::string_view n : {"Optimizer", "BFGS", "LBFGS", "LBFGSLineSearch", "FIRE", "FIRE2", "ABCFIRE", "MDMin"})
    if (c == n) return true;
  return false;
}

constexpr Doc kOptimizerDocs[] = {
    {"run",
     "Relax the atoms until the largest force is below `fmax`.\n\n"
     "Parameters\n----------\nfmax : float\n    Convergence threshold on the largest atomic force norm, in eV/Å.\n"
     "steps : int\n    Largest number of steps of this call.\n\n"
     "Returns\n-------\nbool\n    True when the forces converged within `steps`."},
    {"converged", "Whether the last `run` ended with every force norm below `fmax`."},
    {"nsteps", "Steps taken by this optimiser over all its runs."},
    {"atoms", "The Atoms object the optimiser moves (the object passed in, not a copy)."},
};

constexpr Doc kDynamicsDocs[] = {
    {"run",
     "Integrate the equations of motion for a number of steps.\n\n"
     "Parameters\n----------\nsteps : int\n    Number of time steps to take.\n\n"
     "Returns\n-------\nbool\n    True once the steps are done (ASE's return value)."},
    {"nsteps", "Time steps taken by this driver over all its runs."},
    {"dt_fs", "The time step in fs."},
    {"loginterval", "Steps between two calls of the attached observers registered with the default interval."},
    {"atoms", "The Atoms object the driver moves (the object passed in, not a copy)."},
    {"friction_per_fs", "The Langevin friction coefficient in 1/fs."},
};

constexpr Doc kSharedDocs[] = {
    {"attach",
     "Call `function(*args, **kwargs)` every `interval` steps.\n\n"
     "Parameters\n----------\nfunction : callable\n    The observer; an object with a `write` method is called through it.\n"
     "interval : int\n    Steps between calls; a negative value calls once, at step -interval.\n"
     "*args, **kwargs\n    Passed on to `function`."},
    {"call_observers", "Call every attached observer whose interval divides the current step count."},
    // calculators
    {"get_occupation_numbers",
     "Occupation numbers of one spin channel at one k-point.\n\n"
     "Parameters\n----------\nkpt : int\n    Index of the retained k-point.\nspin : int\n    Spin channel, 0 or 1.\n"
     "atoms : Atoms, optional\n    Calculate for these atoms first; by default the last calculated atoms.\n\n"
     "Returns\n-------\nnumpy.ndarray\n    One occupation (0 to 2, or 0 to 1 per spin channel) per band."},
    {"get_number_of_spins",
     "Number of spin channels (1 or 2) of the last calculation.\n\n"
     "Parameters\n----------\natoms : Atoms, optional\n    Calculate for these atoms first."},
    {"get_number_of_bands",
     "Number of bands (molecular orbitals) of the last calculation.\n\n"
     "Parameters\n----------\natoms : Atoms, optional\n    Calculate for these atoms first."},
    {"get_k_point_weights",
     "Weights of the retained k-points, summing to 1.\n\n"
     "Parameters\n----------\natoms : Atoms, optional\n    Calculate for these atoms first.\n\n"
     "Returns\n-------\nnumpy.ndarray\n    One weight per k-point."},
    {"write_wavefunction",
     "Write the wavefunction of the last calculation to a file.\n\n"
     "Parameters\n----------\npath : str or os.PathLike\n    The file to write.\n"
     "format : str\n    \"hdf5\", \"molden\" or \"wfn\".\natoms : Atoms, optional\n    Calculate for these atoms first."},
    // constraints
    {"to_spec",
     "The JSON-ready description of the constraint handed to the native core.\n\n"
     "Parameters\n----------\natoms : Atoms\n    The atoms the constraint is attached to.\n\n"
     "Returns\n-------\ndict\n    The constraint kind and its parameters (indices, directions, lengths in Å)."},
    {"index", "Indices of the constrained atoms, as a NumPy integer array."},
    {"mask", "Per-axis flags: True for a fixed component."},
    {"dir", "The unit direction of the line, or the unit normal of the plane."},
    {"a1", "Index of the first atom."},
    {"a2", "Index of the second atom (or, for Hookean, the point or plane it is tied to)."},
    // ArraysDict
    {"keys", "Names of the per-atom arrays."},
    {"items", "(name, copy of the array) pairs of the per-atom arrays."},
    {"values", "Copies of the per-atom arrays."},
    {"get",
     "A copy of one per-atom array.\n\n"
     "Parameters\n----------\nname : str\n    Array name, e.g. \"positions\" or \"numbers\".\n"
     "default : object\n    Returned when there is no such array.\n\n"
     "Returns\n-------\nnumpy.ndarray or object"},
    // Atoms
    {"get_chemical_symbols", "Chemical symbols, one per atom (\"X\" for a dummy atom).\n\nReturns\n-------\nlist of str"},
    {"get_atomic_numbers", "Atomic numbers, one per atom (0 for a dummy atom).\n\nReturns\n-------\nnumpy.ndarray of int"},
    {"get_positions", "Cartesian positions in Å.\n\nReturns\n-------\nnumpy.ndarray\n    A copy of shape (n, 3)."},
    {"set_positions",
     "Move the atoms; constraints adjust the new positions as in ASE.\n\n"
     "Parameters\n----------\nnewpositions : array_like\n    Cartesian positions in Å, shape (n, 3), finite."},
    {"get_cell", "The cell vectors (rows) in Å.\n\nReturns\n-------\nnumpy.ndarray\n    Shape (3, 3); zeros without a cell."},
    {"set_cell",
     "Set the cell; the atoms do not move.\n\n"
     "Parameters\n----------\ncell : array_like\n    Three lengths, three vectors or nine values, in Å, finite.\n"
     "pbc : bool or sequence of bool, optional\n    New periodicity flags; by default they are kept."},
    {"get_pbc", "Periodicity flags along the three cell vectors.\n\nReturns\n-------\nnumpy.ndarray of bool"},
    {"set_pbc", "Set the periodicity flags.\n\nParameters\n----------\npbc : bool or sequence of three bool"},
    {"get_masses", "Atomic masses in amu (explicit masses where set, else the elements').\n\nReturns\n-------\nnumpy.ndarray"},
    {"set_masses", "Set explicit masses.\n\nParameters\n----------\nmasses : array_like\n    One non-negative mass per atom, in amu."},
    {"get_initial_charges", "Initial atomic charges in e.\n\nReturns\n-------\nnumpy.ndarray"},
    {"set_initial_charges", "Set initial atomic charges.\n\nParameters\n----------\ncharges : array_like\n    One charge per atom, in e."},
    {"get_initial_magnetic_moments", "Initial magnetic moments in Bohr magnetons.\n\nReturns\n-------\nnumpy.ndarray"},
    {"set_initial_magnetic_moments",
     "Set initial magnetic moments.\n\nParameters\n----------\nmagmoms : array_like\n    One moment per atom, in Bohr magnetons."},
    {"get_velocities", "Velocities in Å per ASE time unit.\n\nReturns\n-------\nnumpy.ndarray\n    Shape (n, 3)."},
    {"set_velocities",
     "Set velocities.\n\nParameters\n----------\nvelocities : array_like\n    Shape (n, 3), in Å per ASE time unit, finite."},
    {"get_chemical_formula", "The chemical formula in Hill order, e.g. \"CH4\".\n\nReturns\n-------\nstr"},
    {"set_scaled_positions",
     "Set positions from fractional coordinates of the cell.\n\nParameters\n----------\nscaled : array_like\n    Shape (n, 3)."},
    {"get_distance",
     "Distance between two atoms in Å.\n\n"
     "Parameters\n----------\na0, a1 : int\n    Atom indices.\nmic : bool\n    Use the minimum-image convention of the periodic cell.\n\n"
     "Returns\n-------\nfloat"},
    {"wrap", "Move every atom into the cell along its periodic directions."},
    {"get_center_of_mass", "Centre of mass in Å.\n\nReturns\n-------\nnumpy.ndarray\n    Shape (3,)."},
    {"get_kinetic_energy", "Kinetic energy of the velocities in eV.\n\nReturns\n-------\nfloat"},
    {"get_temperature",
     "Temperature in K from the kinetic energy, over the degrees of freedom the constraints leave.\n\n"
     "Returns\n-------\nfloat"},
    {"get_calculator", "The attached calculator, or None."},
    {"set_calculator", "Attach a calculator (or None to detach); the same as `atoms.calc = value`."},
    {"get_potential_energy",
     "Potential energy in eV from the attached calculator.\n\n"
     "Parameters\n----------\nforce_consistent : bool\n    Return the free energy instead.\n"
     "apply_constraint : bool\n    Add the energy of constraints that carry one (Hookean, ExternalForce).\n\n"
     "Returns\n-------\nfloat"},
    {"get_forces",
     "Forces in eV/Å from the attached calculator.\n\n"
     "Parameters\n----------\napply_constraint : bool\n    Let the constraints adjust the forces.\n"
     "md : bool\n    Apply the constraints as the MD drivers do.\n\nReturns\n-------\nnumpy.ndarray\n    Shape (n, 3)."},
    {"get_stress",
     "Stress in eV/Å³ from the attached calculator.\n\n"
     "Parameters\n----------\nvoigt : bool\n    Six Voigt components (xx, yy, zz, yz, xz, xy) instead of a 3 x 3 matrix.\n"
     "apply_constraint : bool\n    Let the constraints adjust the stress.\ninclude_ideal_gas : bool\n"
     "    Add the kinetic contribution of the velocities.\n\nReturns\n-------\nnumpy.ndarray"},
    {"get_total_energy", "Potential plus kinetic energy in eV.\n\nReturns\n-------\nfloat"},
    {"set_constraint",
     "Attach constraints, replacing any present.\n\n"
     "Parameters\n----------\nconstraint : constraint or list of constraints, optional\n    None removes every constraint."},
    {"copy", "A deep copy: native record, symbols, info, constraints and calculator reference.\n\nReturns\n-------\nAtoms"},
    {"repeat",
     "A supercell.\n\nParameters\n----------\nrep : int or sequence of three int\n    Repetitions along the cell vectors.\n\n"
     "Returns\n-------\nAtoms"},
    {"symbols", "Chemical symbols, one per atom."},
    {"numbers", "Atomic numbers, one per atom."},
    {"calc", "The attached calculator (any object with `calculate` and `results`, or an ASE calculator), or None."},
    {"info", "Free-form information dictionary, written to and read from extended XYZ and trajectories."},
    {"arrays", "The per-atom arrays as an ArraysDict view."},
    {"constraints", "The attached constraint objects, in attachment order."},
};

constexpr Doc kClassDocs[] = {
    {"BFGS", "Quasi-Newton optimiser with a BFGS update of the Hessian, as ASE's BFGS.\n\n"
             "Parameters\n----------\natoms : Atoms\n    The atoms to relax (with a calculator attached).\n"
             "maxstep : float, optional\n    Largest atomic displacement of one step, in Å (0.2).\n"
             "alpha : float, optional\n    Initial Hessian guess, in eV/Å² (70).\n"
             "trajectory : str, optional\n    A .traj, .xyz or .extxyz file that receives one frame per step.\n"
             "logfile : str or file, optional\n    Log of energies and largest forces (\"-\" for standard output).\n"
             "restart : str, optional\n    File holding the Hessian between runs."},
    {"LBFGS", "Limited-memory BFGS optimiser, as ASE's LBFGS.\n\n"
              "Parameters\n----------\natoms : Atoms\n    The atoms to relax.\nmaxstep : float, optional\n"
              "    Largest atomic displacement of one step, in Å.\ntrajectory, logfile : optional\n    As for BFGS."},
    {"LBFGSLineSearch", "Limited-memory BFGS with a line search along each step, as ASE's LBFGSLineSearch.\n\n"
                        "Parameters\n----------\natoms : Atoms\n    The atoms to relax.\ntrajectory, logfile : optional\n"
                        "    As for BFGS."},
    {"FIRE", "Fast inertial relaxation engine, as ASE's FIRE.\n\n"
             "Parameters\n----------\natoms : Atoms\n    The atoms to relax.\nmaxstep : float, optional\n"
             "    Largest atomic displacement of one step, in Å.\ntrajectory, logfile : optional\n    As for BFGS."},
    {"FIRE2", "FIRE 2.0 with the corrected velocity mixing, as ASE's FIRE2.\n\n"
              "Parameters\n----------\natoms : Atoms\n    The atoms to relax.\ntrajectory, logfile : optional\n"
              "    As for BFGS."},
    {"ABCFIRE", "FIRE with the bias correction of the mixing step, as ASE's ABC-FIRE.\n\n"
                "Parameters\n----------\natoms : Atoms\n    The atoms to relax.\ntrajectory, logfile : optional\n"
                "    As for BFGS."},
    {"MDMin", "Damped molecular-dynamics minimiser, as ASE's MDMin.\n\n"
              "Parameters\n----------\natoms : Atoms\n    The atoms to relax.\ntrajectory, logfile : optional\n"
              "    As for BFGS."},
    {"LennardJones", "Lennard-Jones pair potential, as ASE's LennardJones.\n\n"
                     "Parameters\n----------\nepsilon : float\n    Well depth in eV.\nsigma : float\n"
                     "    Zero-crossing distance in Å.\nrc : float, optional\n    Cut-off in Å (2.5 sigma).\n"
                     "shift : bool\n    Shift the pair energy to zero at the cut-off."},
    {"DFTD3", "Grimme's DFT-D3 dispersion correction.\n\n"
              "Parameters\n----------\nmethod : str\n    Functional whose damping parameters are used, e.g. \"PBE\".\n"
              "version : str, optional\n    Damping variant, e.g. \"d3zero\" or \"d3bj\"."},
    {"XTB", "Extended tight-binding calculator.\n\n"
            "Parameters\n----------\nmethod : str\n    \"gfn1\" or \"gfn2\".\ncharge : float, optional\n"
            "    Total charge in e, overriding the atoms' own.\nunpaired : int, optional\n    Number of unpaired electrons.\n"
            "device : str\n    \"cpu\" or \"gpu\".\nadapter : optional\n    The GPU adapter to use."},
    {"MLIP", "Machine-learned interatomic potential read from a model file.\n\n"
             "Parameters\n----------\nmodel : str or os.PathLike\n    The model file.\nruntime : str\n"
             "    The model family, e.g. \"nequix\".\ndevice : str\n    \"cpu\" or \"gpu\".\nadapter : optional\n"
             "    The GPU adapter to use."},
};

std::string_view find(std::span<const Doc> docs, std::string_view member) {
  for (const Doc& d : docs)
    if (d.member == member) return d.text;
  return {};
}

}  // namespace

std::string_view shared_member_doc(std::string_view class_name, std::string_view member) {
  if (is_optimizer(class_name)) {
    if (auto d = find(kOptimizerDocs, member); !d.empty()) return d;
  } else if (auto d = find(kDynamicsDocs, member); !d.empty()) {
    return d;
  }
  return find(kSharedDocs, member);
}

std::string_view fallback_class_doc(std::string_view class_name) { return find(kClassDocs, class_name); }

}  // namespace zephra::py
