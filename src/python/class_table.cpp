// The 39 classes of zephra._core in registration order, with module paths, constructor text
// signatures, docs and thread binding. Registration, __all__ and the docs all come from here.
#include <cstring>

#include "classes.hpp"

namespace zephra::py {

namespace {

constexpr const char* kOptimizerSignature =
    "(atoms, maxstep=None, alpha=None, trajectory=None, logfile=None, restart=None, master=None)";

constexpr const char* kArraysDictDoc =
    "Per-atom arrays held by the native atoms record, with length validation.\n"
    "\n"
    "Reads return NumPy copies. Assign the complete array back through\n"
    "`atoms.arrays[name] = values` to mutate native storage.";

constexpr const char* kFixedModeDoc =
    "Remove all motion along one collective mode.\n"
    "\n"
    "Matches `ase.constraints.FixedMode`: the component of the force (and of each\n"
    "trial step) along the mode is projected out, so the atoms move only in the\n"
    "space orthogonal to it.";

constexpr const char* kNvtBerendsenDoc =
    "Berendsen NVT dynamics (weak coupling to a heat bath).\n"
    "\n"
    "Mirrors `ase.md.nvtberendsen.NVTBerendsen`. `taut` is the coupling time\n"
    "constant in ASE time units, exactly as ASE takes it.\n"
    "\n"
    "The Berendsen thermostat does not sample the canonical ensemble; it drives the\n"
    "instantaneous temperature toward the setpoint. Use it to equilibrate, then\n"
    "switch to Bussi, Langevin or Nose-Hoover for production.";

constexpr const char* kNptBerendsenDoc =
    "Berendsen NPT dynamics (weak coupling to a heat bath and a barostat).\n"
    "\n"
    "Mirrors `ase.md.nptberendsen.NPTBerendsen`. `taut` and `taup` are in ASE time\n"
    "units; `pressure_au` is in eV per cubic angstrom and `compressibility_au` in\n"
    "cubic angstrom per eV, the same ASE units.\n"
    "\n"
    "Like the NVT form this is a weak-coupling scheme, not a true NPT ensemble\n"
    "sampler. The cell is rescaled isotropically.";

constexpr const char* kBussiDoc =
    "Bussi-Donadio-Parrinello stochastic velocity rescaling (NVT).\n"
    "\n"
    "Mirrors `ase.md.bussi.Bussi`. `taut` is in ASE time units. Unlike Berendsen\n"
    "this thermostat samples the canonical ensemble.";

constexpr const char* kAndersenDoc =
    "Andersen thermostat (NVT by stochastic velocity reassignment).\n"
    "\n"
    "Mirrors `ase.md.andersen.Andersen`. `andersen_prob` is the per-atom, per-step\n"
    "probability that an atom's velocity is redrawn from the Maxwell-Boltzmann\n"
    "distribution at `temperature_K`.";

constexpr const char* kNoseHooverDoc =
    "Nose-Hoover chain thermostat (NVT).\n"
    "\n"
    "Mirrors `ase.md.nose_hoover_chain.NoseHooverChainNVT`. `tdamp` is the\n"
    "thermostat time constant in ASE time units, `tchain` the chain length and\n"
    "`tloop` the number of inner integration loops per step.";

constexpr const char* kMtkDoc =
    "Isotropic Martyna-Tobias-Klein NPT dynamics.\n"
    "\n"
    "Mirrors `ase.md.nose_hoover_chain.IsotropicMTKNPT`: a Nose-Hoover chain\n"
    "thermostat with an MTK barostat that rescales the cell isotropically.\n"
    "`pressure_au` is in eV per cubic angstrom; `tdamp` and `pdamp` are in ASE time\n"
    "units.\n"
    "\n"
    "This is deliberately NOT exposed as `NPT`: ASE's `ase.md.npt.NPT` is the\n"
    "Parrinello-Rahman scheme with a fully flexible cell, which zephra's engine does\n"
    "not implement. The two integrate the same ensemble but are not step-for-step\n"
    "equivalent, so they keep separate names.";

constexpr const char* kScfDoc =
    "SCF numerical controls, molecular and periodic alike.\n"
    "\n"
    "Keyword arguments name the engine's own settings fields; an unknown key raises\n"
    "a message naming every valid field. `Scf.fields()` lists the fields with their\n"
    "documentation. `Scf.default()` and `Scf.robust()` are the named presets, also\n"
    "accepted wherever settings are taken as strings.";

constexpr const char* kKMeshDoc =
    "Explicit periodic k-point mesh, with its centering and symmetry semantics.\n"
    "\n"
    "The mesh dimensions alone do not identify a sampling: gamma-centered and\n"
    "shifted Monkhorst-Pack coordinates are different point sets for any even\n"
    "dimension. `KMesh` carries the whole identity, so `kpts=` and\n"
    "`settings[\"kpoints\"]` state what was sampled instead of implying it.\n"
    "\n"
    "```python\n"
    "from zephra.calculators.qc import QC\n"
    "from zephra._core import KMesh\n"
    "\n"
    "calc = QC(kpts=KMesh((4, 4, 4), centering=\"monkhorst_pack\"))\n"
    "```\n"
    "\n"
    "`size` is positional; every other field is a keyword naming a field of the\n"
    "mesh settings record, and an unknown one raises naming all of them.\n"
    "`KMesh.fields()` lists them with their documentation.";

constexpr const char* kDftUDoc =
    "Hubbard `+U` corrections, named the way the literature quotes them.\n"
    "\n"
    "`DftU({\"Fe\": {\"3d\": 4.0}})` corrects the 3d shell of every iron site by 4 eV.\n"
    "Each entry becomes a PySCF AO-label pattern (`\"Fe 3d\"`) resolved against the\n"
    "MINAO reference cell, so the correction follows the element and shell rather\n"
    "than an AO index nobody can predict from a settings dict.\n"
    "\n"
    "```python\n"
    "from zephra.calculators.qc import QC\n"
    "from zephra._core import DftU\n"
    "\n"
    "calc = QC(settings={\"periodic\": True, \"dft_u\": DftU({\"Fe\": {\"3d\": 4.0}})})\n"
    "```\n"
    "\n"
    "The plain mapping is accepted anywhere this class is, so the typed spelling is\n"
    "for autocompletion and validation, never a requirement.";

constexpr bool kFinal = false;  // every class but Atoms is final

}  // namespace

// clang-format off
const std::array<ClassSpec, class_count> class_table = {{
  {"Atoms", "zephra._core", "(symbols=None, positions=None, cell=None, pbc=None, charge=0.0, unpaired=0)",
   "A collection of atoms. ASE method surface (properties via Python).",
   "zephra_core::py_atoms::Atoms", true, &define_atoms},
  {"ArraysDict", "zephra._core", nullptr, kArraysDictDoc, "zephra_core::py_atoms::ArraysDict", kFinal, &define_arrays_dict},
  {"FixAtoms", "zephra._core", "(indices=None, mask=None)", "Fix Cartesian coordinates of chosen atoms.", nullptr, kFinal, &define_fix_atoms},
  {"FixBondLength", "zephra._core", "(a1, a2)", "Fix the distance between two atoms.", nullptr, kFinal, &define_fix_bond_length},
  {"FixBondLengths", "zephra._core", "(pairs)", "Fix several bond lengths at their current values.", nullptr, kFinal, &define_fix_bond_lengths},
  {"FixLinearTriatomic", "zephra._core", "(triples)", "Keep linear triatomic molecules rigid.", nullptr, kFinal, &define_fix_linear_triatomic},
  {"Hookean", "zephra._core", "(a1, a2, k, rt=None)", "Hookean spring between two atoms above a threshold.", nullptr, kFinal, &define_hookean},
  {"FixCom", "zephra._core", "()", "Hold the centre of mass of the whole system in place.", nullptr, kFinal, &define_fix_com},
  {"FixSubsetCom", "zephra._core", "(indices)", "Hold the centre of mass of a subset of atoms in place.", nullptr, kFinal, &define_fix_subset_com},
  {"FixCartesian", "zephra._core", "(a, mask=None)", "Fix chosen Cartesian components of chosen atoms.", nullptr, kFinal, &define_fix_cartesian},
  {"FixScaled", "zephra._core", "(a, mask=None, cell=None)", "Fix chosen scaled (cell-relative) components of chosen atoms.", nullptr, kFinal, &define_fix_scaled},
  {"FixedPlane", "zephra._core", "(indices, direction)", "Confine atoms to the plane through their current position.", nullptr, kFinal, &define_fixed_plane},
  {"FixedLine", "zephra._core", "(indices, direction)", "Confine atoms to the line through their current position.", nullptr, kFinal, &define_fixed_line},
  {"FixedMode", "zephra._core", "(mode)", kFixedModeDoc, nullptr, kFinal, &define_fixed_mode},
  {"ExternalForce", "zephra._core", "(a1, a2, f_ext)", "Constant force along the axis between two atoms.", nullptr, kFinal, &define_external_force},
  {"Optimizer", "zephra.optimize", "()", "Base name for ASE import compatibility (not constructed directly).", "zephra_core::py_drivers::Optimizer", kFinal, &define_optimizer},
  {"BFGS", "zephra.optimize", kOptimizerSignature, "", "zephra_core::py_drivers::BFGS", kFinal, &define_bfgs},
  {"LBFGS", "zephra.optimize", kOptimizerSignature, "", "zephra_core::py_drivers::LBFGS", kFinal, &define_lbfgs},
  {"LBFGSLineSearch", "zephra.optimize", kOptimizerSignature, "", "zephra_core::py_drivers::LBFGSLineSearch", kFinal, &define_lbfgs_line_search},
  {"FIRE", "zephra.optimize", kOptimizerSignature, "", "zephra_core::py_drivers::FIRE", kFinal, &define_fire},
  {"FIRE2", "zephra.optimize", kOptimizerSignature, "", "zephra_core::py_drivers::FIRE2", kFinal, &define_fire2},
  {"ABCFIRE", "zephra.optimize", kOptimizerSignature, "", "zephra_core::py_drivers::ABCFIRE", kFinal, &define_abcfire},
  {"MDMin", "zephra.optimize", kOptimizerSignature, "", "zephra_core::py_drivers::MDMin", kFinal, &define_mdmin},
  {"VelocityVerlet", "zephra.md.verlet", "(atoms, timestep, trajectory=None, logfile=None, loginterval=1)",
   "NVE velocity Verlet.", "zephra_core::py_drivers::VelocityVerlet", kFinal, &define_velocity_verlet},
  {"Langevin", "zephra.md.langevin",
   "(atoms, timestep, temperature_K=300.0, friction=0.01, trajectory=None, logfile=None, loginterval=1, *, seed=None, "
   "rng=None)",
   "Langevin NVT dynamics.", "zephra_core::py_drivers::Langevin", kFinal, &define_langevin},
  {"NVTBerendsen", "zephra.md.nvtberendsen",
   "(atoms, timestep, temperature_K, taut, fixcm=True, trajectory=None, logfile=None, loginterval=1)",
   kNvtBerendsenDoc, "zephra_core::py_drivers::NVTBerendsen", kFinal, &define_nvt_berendsen},
  {"NPTBerendsen", "zephra.md.nptberendsen",
   "(atoms, timestep, temperature_K, *, pressure_au=0.0, taut=None, taup=None, compressibility_au=None, fixcm=True, "
   "trajectory=None, logfile=None, loginterval=1)",
   kNptBerendsenDoc, "zephra_core::py_drivers::NPTBerendsen", kFinal, &define_npt_berendsen},
  {"Bussi", "zephra.md.bussi", "(atoms, timestep, temperature_K, taut, trajectory=None, logfile=None, loginterval=1, *, seed=None, rng=None)",
   kBussiDoc, "zephra_core::py_drivers::Bussi", kFinal, &define_bussi},
  {"Andersen", "zephra.md.andersen",
   "(atoms, timestep, temperature_K, andersen_prob, fixcm=True, trajectory=None, logfile=None, loginterval=1, *, "
   "seed=None, rng=None)",
   kAndersenDoc, "zephra_core::py_drivers::Andersen", kFinal, &define_andersen},
  {"NoseHooverChainNVT", "zephra.md.nose_hoover_chain",
   "(atoms, timestep, temperature_K, tdamp, tchain=3, tloop=1, trajectory=None, logfile=None, loginterval=1)",
   kNoseHooverDoc, "zephra_core::py_drivers::NoseHooverChainNVT", kFinal, &define_nose_hoover_chain_nvt},
  {"IsotropicMTKNPT", "zephra.md.nose_hoover_chain",
   "(atoms, timestep, temperature_K, pressure_au, tdamp, pdamp, tchain=3, pchain=3, tloop=1, ploop=1, "
   "trajectory=None, logfile=None, loginterval=1)",
   kMtkDoc, "zephra_core::py_drivers::IsotropicMTKNPT", kFinal, &define_isotropic_mtk_npt},
  {"LennardJones", "zephra.calculators.lj", "(epsilon=1.0, sigma=1.0, rc=None, shift=False)", "",
   "zephra_core::py_calculators::LennardJones", kFinal, &define_lennard_jones},
  {"DFTD3", "zephra.calculators.dftd3", "(method=\"PBE\", version=None)", "",
   "zephra_core::py_calculators::DFTD3", kFinal, &define_dftd3},
  {"XTB", "zephra.calculators.xtb", "(method=\"gfn2\", charge=None, unpaired=None, device=\"cpu\", adapter=None)", "",
   "zephra_core::py_calculators::XTB", kFinal, &define_xtb},
  {"MLIP", "zephra.calculators.mlip", "(model, runtime=\"nequix\", device=\"cpu\", adapter=None)", "",
   "zephra_core::py_calculators::MLIP", kFinal, &define_mlip},
  {"QC", "zephra.calculators.qc",
   "(xc=\"PBE\", basis=\"def2-SVP\", density_fitting=None, charge=None, unpaired=None, settings=None, "
   "skala_checkpoint=None, device=\"cpu\", adapter=None, require_convergence=True, scf=None, kpts=None, "
   "auxiliary_basis=None, *, smearing=None, convergence=None, maxiter=None)",
   qc_class_doc, "zephra_core::py_calculators::QC", kFinal, &define_qc},
  {"Scf", "zephra._core", "(**kwargs)", kScfDoc, nullptr, kFinal, &define_scf},
  {"KMesh", "zephra._core", "(size, **kwargs)", kKMeshDoc, nullptr, kFinal, &define_kmesh},
  {"DftU", "zephra._core", "(sites)", kDftUDoc, nullptr, kFinal, &define_dftu},
}};
// clang-format on

const ClassSpec* find_class(std::string_view name) {
  for (const ClassSpec& c : class_table)
    if (name == c.name) return &c;
  return nullptr;
}

}  // namespace zephra::py
