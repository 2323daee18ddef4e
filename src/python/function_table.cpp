// The 17 module functions of zephra._core in the order the module adds them, with their text
// signatures and docs. A function is bound by changing its row's entry to bind_function<&fn>().
#include "classes.hpp"
#include "py_atoms.hpp"

namespace zephra::py {

namespace {

constexpr const char* kQcGpuProbeDoc =
    "Probe whether the bundled QC runtime can open a hardware GPU.\n"
    "\n"
    "This is intentionally an internal capability check. It validates more than\n"
    "adapter presence: lumora performs backend/device creation plus native/SPIR-V\n"
    "runtime compatibility checks before reporting success.";

constexpr const char* kReadStructuresDoc =
    "Parse all frames from structure file text.\n"
    "\n"
    "Raises `ValueError` on an unknown format or malformed text.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "text\n"
    "    The full file content.\n"
    "format\n"
    "    Format name: one of `\"xyz\"`, `\"extxyz\"`, `\"poscar\"`, `\"cif\"`\n"
    "    or `\"json\"`.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "The frames as Python `Atoms` objects backed by native records, one\n"
    "per frame.";

constexpr const char* kWriteStructureDoc =
    "Serialize one structure to text.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "atoms\n"
    "    The structure.\n"
    "format\n"
    "    Format name (see `read_structures`).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "The file content as a string.";

constexpr const char* kWriteStructuresDoc =
    "Serialize several structures to text, one frame after the other.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "images\n"
    "    The structures, in frame order.\n"
    "format\n"
    "    Format name (see `read_structures`).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "The file content as a string.";

constexpr const char* kReadFromPathDoc =
    "Parse all frames from a structure file on disk.\n"
    "\n"
    "The binary-capable counterpart of `read_structures`: it streams the file\n"
    "itself instead of taking already-decoded text, which is the only way `\"traj\"`\n"
    "can be read at all. It handles every other format too, so that the Python\n"
    "layer has one path-based entry point.\n"
    "\n"
    "Raises `ValueError` on an unknown format or a malformed file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path\n"
    "    The file to read.\n"
    "format\n"
    "    Format name as for `read_structures`, plus `\"traj\"`.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "A list of `(Atoms, constraints_json)` pairs, one per frame, where\n"
    "`constraints_json` is ASE's own constraint JSON string for a `.traj`\n"
    "file that carries constraints and None otherwise, which the Python\n"
    "layer turns into `zephra.constraints` objects.";

constexpr const char* kWriteToPathDoc =
    "Write structures straight to a file on disk.\n"
    "\n"
    "The binary-capable counterpart of `write_structures`. `.traj` is appended\n"
    "image by image through the ULM container's own append path, so a long\n"
    "optimizer run never rewrites what it has already written.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path\n"
    "    The file to write.\n"
    "images\n"
    "    The structures, in frame order.\n"
    "format\n"
    "    Format name as for `read_structures_from_path`.\n"
    "append\n"
    "    Add to an existing file instead of replacing it.\n"
    "constraints_json\n"
    "    One ASE constraint JSON string per image, or None\n"
    "    where the image has no constraints. The native constraint types have\n"
    "    no serialization of their own, so the Python layer builds this\n"
    "    string; without it a constrained image is refused rather than written\n"
    "    with its constraints silently dropped.";

constexpr const char* kSniffFormatDoc =
    "Infer the format from a filename.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "filename\n"
    "    The filename (only the name and extension matter).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "The lowercase format name, or None when unknown.";

constexpr const char* kBuildMoleculeDoc =
    "Build a named molecule from the curated library.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "name\n"
    "    Molecule name or alias, e.g. `\"H2O\"` or `\"water\"`.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "One Python `Atoms` object backed by a native record.\n"
    "\\raises ValueError when the name is unknown.";

constexpr const char* kBuildBulkDoc =
    "Build a bulk crystal cell, following `ase.build.bulk`.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "symbol\n"
    "    Element symbol or formula, e.g. `\"Cu\"`, or `\"NaCl\"` for\n"
    "    rocksalt.\n"
    "crystal\n"
    "    Structure name: one of `\"sc\"`, `\"bcc\"`, `\"fcc\"`, `\"hcp\"`,\n"
    "    `\"diamond\"`, `\"rocksalt\"`, `\"cesiumchloride\"`, `\"rutile\"`,\n"
    "    `\"fluorite\"`, `\"zincblende\"`, `\"wurtzite\"`, `\"perovskite\"`; `None`\n"
    "    uses the element's reference phase.\n"
    "a\n"
    "    Lattice constant in angstrom; `None` uses the reference value.\n"
    "covera\n"
    "    c/a ratio for hcp and wurtzite.\n"
    "u\n"
    "    Internal wurtzite coordinate.\n"
    "cell\n"
    "    `\"primitive\"` (the default, as in ASE), `\"cubic\"` or\n"
    "    `\"orthorhombic\"`.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "One Python `Atoms` object backed by a native record.";

constexpr const char* kBuildFcc111Doc =
    "Build an FCC (111) surface slab.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "symbol\n"
    "    Element symbol, e.g. `\"Cu\"`.\n"
    "a\n"
    "    Lattice constant in angstrom.\n"
    "size\n"
    "    Slab size as `(nx, ny, nlayers)`.\n"
    "vacuum\n"
    "    Vacuum in angstrom added on each side of the slab along z,\n"
    "    ASE's convention: the cell height is the slab thickness plus\n"
    "    `2 * vacuum`.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "One Python `Atoms` object backed by a native record.";

constexpr const char* kAddAdsorbateDoc =
    "Attach an adsorbate molecule above a slab.\n"
    "\n"
    "Mutates the slab. The adsorbate is shifted so its lowest atom sits\n"
    "`height_angstrom` above the highest slab atom, with the first adsorbate atom\n"
    "placed at `(x, y)` in angstrom.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "slab\n"
    "    Surface atoms to mutate.\n"
    "adsorbate\n"
    "    Adsorbate atoms.\n"
    "height_angstrom\n"
    "    Height of the adsorbate above the top surface.\n"
    "position_xy\n"
    "    `(x, y)` placement of the first adsorbate atom.";

constexpr const char* kVibrationsDoc =
    "Run a vibrational analysis and return it in ASE units.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "calculator\n"
    "    A native zephra calculator (the object on `atoms.calc`).\n"
    "atoms\n"
    "    An zephra or ASE `Atoms`.\n"
    "indices\n"
    "    Active atom indices, or `None` for every unconstrained atom.\n"
    "delta\n"
    "    Finite-difference displacement in angstrom.\n"
    "method\n"
    "    One of `\"auto\"`, `\"analytical\"`, `\"finite_difference\"`.\n"
    "nfree\n"
    "    Displacements per degree of freedom: 2 or 4.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "The tuple `(energies_ev, hessian_2d_ev_per_angstrom2,\n"
    "active_indices, method_used)`, where `energies_ev` is signed\n"
    "(negative means an imaginary mode) and ascending, and the Hessian is\n"
    "`(3 * n_active, 3 * n_active)` in the active-index order.";

}  // namespace

// clang-format off
const std::array<FunctionSpec, function_count> function_table = {{
  {"MaxwellBoltzmannDistribution", "(atoms, temperature_K=300.0, rng=None)",
   "Maxwell-Boltzmann velocity initialization.", bind_function<&py_maxwell_boltzmann>()},
  {"Stationary", "(atoms)", "Remove center-of-mass velocity.", bind_function<&py_stationary>()},
  {"ZeroRotation", "(atoms)", "Remove angular momentum.", bind_function<&py_zero_rotation>()},
  {"gpu_adapters", "()",
   "Enumerate the process-global inventory of physical GPU adapters.", bind_function<&py_gpu_adapters>()},
  {"qc_gpu_probe", "(adapter=None)", kQcGpuProbeDoc, bind_function<&py_qc_gpu_probe>()},
  {"read_structures", "(text, format)", kReadStructuresDoc, bind_function<&py_read_structures>()},
  {"write_structure", "(atoms, format)", kWriteStructureDoc, bind_function<&py_write_structure>()},
  {"write_structures", "(images, format)", kWriteStructuresDoc, bind_function<&py_write_structures>()},
  {"read_structures_from_path", "(path, format)", kReadFromPathDoc, bind_function<&py_read_structures_from_path>()},
  {"write_structures_to_path", "(path, images, format, append=False, constraints_json=None)", kWriteToPathDoc,
   bind_function<&py_write_structures_to_path>()},
  {"sniff_format", "(filename)", kSniffFormatDoc, bind_function<&py_sniff_format>()},
  {"build_molecule", "(name)", kBuildMoleculeDoc, bind_function<&py_build_molecule>()},
  {"molecule_names", "()", "Every molecule name `build_molecule` accepts.", bind_function<&py_molecule_names>()},
  {"build_bulk", "(symbol, crystal=None, a=None, covera=None, u=None, cell=\"primitive\")", kBuildBulkDoc,
   bind_function<&py_build_bulk>()},
  {"build_fcc111", "(symbol, a, size, vacuum)", kBuildFcc111Doc, bind_function<&py_build_fcc111>()},
  {"add_adsorbate", "(slab, adsorbate, height_angstrom, position_xy)", kAddAdsorbateDoc,
   bind_function<&py_add_adsorbate>()},
  {"vibrations_run", "(calculator, atoms, indices=None, delta=0.01, method=\"auto\", nfree=2)", kVibrationsDoc,
   bind_function<&py_vibrations_run>()},
}};
// clang-format on

}  // namespace zephra::py
