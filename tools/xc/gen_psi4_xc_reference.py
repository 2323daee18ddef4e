#!/usr/bin/python3
"""Outside reference XC energies of the molecular XC tests from psi4 1.3.2 (Debian), a black box.

Water (O 0 0 0.119262; H 0 +-0.763239 -0.477047 Angstrom) in def2-SVP with the total density
D = S^-1 (24 electrons: the figure does not depend on the AO order or phase conventions of either
program). psi4's V potential object integrates E_xc on its 200-point radial, 974-point Lebedev
grid without pruning: PBE, PBEsol, revPBE and r2SCAN for the closed shell (alpha density S^-1/2),
PBE and r2SCAN for Da = 0.55 S^-1, Db = 0.45 S^-1. The printed figures are copied into
tests/cpp/qc/xc/numint_entries_test.cpp (WaterDef2SvpAgainstPsi4); nothing here runs in the tests.

Usage: PYTHONPATH=/usr/lib/x86_64-linux-gnu /usr/bin/python3 tools/xc/gen_psi4_xc_reference.py
"""
import numpy as np
import psi4

psi4.core.be_quiet()
psi4.set_memory("1 GB")
mol = psi4.geometry("""
units angstrom
symmetry c1
no_reorient
no_com
O 0.0 0.0 0.119262
H 0.0 0.763239 -0.477047
H 0.0 -0.763239 -0.477047
""")
psi4.set_options({"basis": "def2-svp", "puream": True, "dft_radial_points": 200, "dft_spherical_points": 974,
                  "dft_basis_tolerance": 1e-15})
wfn = psi4.core.Wavefunction.build(mol, psi4.core.get_global_option("basis"))
basis = wfn.basisset()
s = np.asarray(psi4.core.MintsHelper(basis).ao_overlap())
s_inv = np.linalg.inv(s)

# Functionals spelled out as libxc terms where psi4 1.3.2 has no name for them.
SPECS = {
    "pbe": "pbe",
    "pbesol": {"name": "PBEsol", "x_functionals": {"GGA_X_PBE_SOL": {}}, "c_functionals": {"GGA_C_PBE_SOL": {}}},
    "revpbe": "revpbe",
    "r2scan": {"name": "r2SCAN-xc", "x_functionals": {"MGGA_X_R2SCAN": {}}, "c_functionals": {"MGGA_C_R2SCAN": {}}},
}


def exc(name, densities):
    restricted = len(densities) == 1
    spec = SPECS[name]
    sup, _ = psi4.driver.dft.build_superfunctional(spec, restricted)
    sup.set_max_points(psi4.core.get_option("SCF", "DFT_BLOCK_MAX_POINTS"))
    sup.set_deriv(1)
    sup.allocate()
    v = psi4.core.VBase.build(basis, sup, "RV" if restricted else "UV")
    v.initialize()
    mats = [psi4.core.Matrix.from_array(d) for d in densities]
    out = [psi4.core.Matrix(basis.nbf(), basis.nbf()) for _ in densities]
    v.set_D(mats)
    v.compute_V(out)
    return v.quadrature_values()["FUNCTIONAL"]


for name in ["pbe", "pbesol", "revpbe", "r2scan"]:
    print(f"RKS {name} {exc(name, [0.5 * s_inv]):.10f}")
for name in ["pbe", "r2scan"]:
    print(f"UKS {name} {exc(name, [0.55 * s_inv, 0.45 * s_inv]):.10f}")
