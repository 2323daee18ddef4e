#!/usr/bin/python3
"""Convert the GFN2-xTB element parameters into the engine's built-in C++ table.

Sources:
  * /usr/share/xtb/param_gfn2-xtb.txt of the Debian package `xtb` (grimme-lab/xtb, LGPL-3.0-or-later):
    shells ("ao=" gives n and l of every shell), levels, Slater exponents, hardness, its shell
    scaling (LPARP/LPARD), third-order derivative (GAM3), CN shifts, shell polynomials, multipole
    kernels (DPOL/QPOL) and the repulsion parameters (REPA/REPB).
  * gfn2_extra.json (tables the file lacks: reference occupations, spin constants, atomic radii,
    Pyykko-Atsumi covalent radii, Pauling electronegativities, multipole valence CN and radii),
    extracted from tblite/tblite 91756528e336b3b679dd1a4fd7528603719f760e (LGPL-3.0-or-later) and
    grimme-lab/mctc-lib 326ebc15b378570332227372a2d29e8e39db4ce7 (Apache-2.0).

Unit conventions of the file, applied here explicitly:
  lev            eV                          -> Hartree: / 27.21138505
  KCNS/KCNP/KCND eV per 10 CN units          -> Hartree: / (10 * 27.21138505)
  POLYS/P/D      per cent                    -> / 100
  LPARP/LPARD    tenths (scaling of hardness) -> / 10
  DPOL/QPOL      per cent                    -> / 100
  GAM3           tenths                      -> / 10
The primitive count of a shell is 3 for 1s and every d shell, 6 for n = 6, and 4 otherwise.
Where the JSON repeats a quantity of the file, both must agree after conversion.

Usage: /usr/bin/python3 tools/gen_gfn2_params.py [param_file] [extra_json] > src/tb/gfn2_element_tables.cpp
"""

import json
import re
import sys

EV = 27.21138505
ANGSTROM_TO_BOHR = 1.8897261246204404
# The single-bond radii were published with the factor 1.889726 (the model's Bohr values).
ANGSTROM_TO_BOHR_COVALENT = 1.889726
LETTER = {"s": 0, "p": 1, "d": 2}


def parse_param_file(path):
    elements = {}
    text = open(path).read()
    for block in re.finditer(r"\$Z=\s*(\d+)[^\n]*\n(.*?)\$end", text, re.S):
        z = int(block.group(1))
        rec = {}
        for line in block.group(2).splitlines():
            line = line.strip()
            if "=" not in line:
                continue
            key, value = line.split("=", 1)
            rec[key.strip()] = value.split()
        elements[z] = rec
    return elements


def nprim(n, l):
    if n == 1 and l == 0:
        return 3
    if l == 2:
        return 3
    if n == 6:
        return 6
    return 4


def convert(elements, extra):
    rows = []
    for z in range(1, 87):
        rec = elements[z]
        ao = rec["ao"][0]
        shells = [(int(ao[i]), LETTER[ao[i + 1]]) for i in range(0, len(ao), 2)]
        lev = [float(v) / EV for v in rec["lev"]]
        zeta = [float(v) for v in rec["exp"]]
        assert len(lev) == len(shells) == len(zeta), z
        by_l = lambda prefix, scale: [float(rec[prefix + c][0]) / scale if prefix + c in rec else 0.0 for c in "SPD"]
        kcn = by_l("KCN", 10 * EV)
        shpoly = by_l("POLY", 100)
        lpar = [0.0] + [float(rec["LPAR" + c][0]) / 10 if "LPAR" + c in rec else 0.0 for c in "PD"]
        row = {
            "z": z,
            "n": [s[0] for s in shells],
            "l": [s[1] for s in shells],
            "nprim": [nprim(*s) for s in shells],
            "zeta": zeta,
            "selfenergy": lev,
            "kcn": kcn,
            "shpoly": shpoly,
            "refocc": extra["refocc"][z - 1],
            "hubbard": float(rec["GAM"][0]),
            "shell_scaling": lpar,
            "hubbard_derivative": float(rec["GAM3"][0]) / 10,
            "dipole_kernel": float(rec["DPOL"][0]) / 100,
            "quadrupole_kernel": float(rec["QPOL"][0]) / 100,
            "multipole_vcn": extra["mp_vcn"][z - 1],
            "multipole_radius": extra["mp_rad"][z - 1],
            "covalent_radius_a": extra["covalent_radius_A_angstrom"][z - 1] * ANGSTROM_TO_BOHR,
            "covalent_radius_b": round(extra["covalent_radius_2009_angstrom"][z - 1] * ANGSTROM_TO_BOHR_COVALENT, 8),
            "spin": extra["spin_constants"][z - 1],
            "en": extra["pauling_en"][z - 1],
            "rep_alpha": float(rec["REPA"][0]),
            "rep_zeff": float(rec["REPB"][0]),
        }
        cross_check(row, extra)
        rows.append(row)
    return rows


def close(a, b, tol=1e-12):
    return abs(a - b) <= tol * max(1.0, abs(a), abs(b))


def cross_check(row, extra):
    """The second source must tell the same story as the Debian file."""
    i = row["z"] - 1
    ns = len(row["l"])
    assert extra["nshell"][i] == ns, row["z"]
    for k in range(ns):
        assert extra["ang_shell"][i][k] == row["l"][k], row["z"]
        assert extra["principal_quantum_number"][i][k] == row["n"][k], row["z"]
        assert extra["number_of_primitives"][i][k] == row["nprim"][k], (row["z"], k)
        assert close(extra["slater_exponent"][i][k], row["zeta"][k]), row["z"]
        assert close(extra["selfenergy_eV"][i][k] / EV, row["selfenergy"][k]), row["z"]
    for l in range(3):
        assert close(extra["kcn_eV"][i][l] / EV, row["kcn"][l]), (row["z"], l)
        assert close(extra["shpoly"][i][l] / 100, row["shpoly"][l]), (row["z"], l)
        assert close(extra["shell_hubbard_scaling"][i][l], row["shell_scaling"][l]), (row["z"], l)
    assert close(extra["hubbard"][i], row["hubbard"])
    assert close(extra["rep_alpha"][i], row["rep_alpha"]) and close(extra["rep_zeff"][i], row["rep_zeff"])
    assert close(extra["dkernel_raw"][i] / 100, row["dipole_kernel"]), row["z"]
    assert close(extra["qkernel_raw"][i] / 100, row["quadrupole_kernel"]), row["z"]
    assert close(extra["hubbard_derivs_raw"][i] / 10, row["hubbard_derivative"]), row["z"]


def num(x):
    s = repr(float(x))
    return s if ("e" in s or "." in s or "inf" in s or "nan" in s) else s + ".0"


def triple(values, fmt=num):
    v = list(values) + [0] * (3 - len(values))
    return "{" + ", ".join(fmt(x) for x in v) + "}"


def main():
    param = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/xtb/param_gfn2-xtb.txt"
    extra_path = sys.argv[2] if len(sys.argv) > 2 else "/work/shared/data/gfn2/gfn2_extra.json"
    rows = convert(parse_param_file(param), json.load(open(extra_path)))
    out = sys.stdout
    out.write("""// Generated by tools/gen_gfn2_params.py; do not edit.
//
// GFN2-xTB element parameters, Z = 1 .. 86 (row 0 is the empty element).
// Sources:
//   Debian package xtb 6.5.1, /usr/share/xtb/param_gfn2-xtb.txt (grimme-lab/xtb,
//   https://github.com/grimme-lab/xtb, LGPL-3.0-or-later): shells, levels, exponents, hardness and
//   its shell scaling, third-order derivatives, CN shifts, shell polynomials, multipole kernels,
//   repulsion parameters.
//   tblite/tblite 91756528e336b3b679dd1a4fd7528603719f760e (LGPL-3.0-or-later): reference
//   occupations, spin constants, multipole valence CN and radii.
//   grimme-lab/mctc-lib 326ebc15b378570332227372a2d29e8e39db4ce7 (Apache-2.0): atomic radii
//   (covalent radius A), Pyykko-Atsumi single-bond radii (covalent radius B), Pauling
//   electronegativities.
// Units: Hartree and Bohr. Levels / 27.21138505; CN shifts / (10 * 27.21138505); shell
// polynomials / 100; hardness shell scaling / 10; multipole kernels / 100; third-order
// derivatives / 10. Radius A is Angstrom * 1.8897261246204404; radius B carries the factor
// 1.889726 it was published with (8 decimals).
#include "gfn2_element_tables.hpp"

namespace zephra::tb::detail {

// Fields: shell count; n, l, primitives, zeta, level per shell slot; kcn, shpoly, refocc,
// hardness shell scaling by l; hardness; third-order derivative; dipole and quadrupole kernel;
// multipole valence CN and radius; covalent radii A and B; spin constants (ss, sp, pp, sd, pd,
// dd); electronegativity; repulsion alpha and Zeff.
const std::array<Gfn2ElementData, 87> kGfn2Elements = {{
    {},
""")
    for r in rows:
        ints = lambda v: triple(v, lambda x: str(int(x)))
        out.write(f"    {{{len(r['l'])}, {ints(r['n'])}, {ints(r['l'])}, {ints(r['nprim'])}, {triple(r['zeta'])},\n")
        out.write(f"     {triple(r['selfenergy'])},\n")
        out.write(f"     {triple(r['kcn'])}, {triple(r['shpoly'])}, {triple(r['refocc'])}, {triple(r['shell_scaling'])},\n")
        out.write(f"     {num(r['hubbard'])}, {num(r['hubbard_derivative'])}, {num(r['dipole_kernel'])}, "
                  f"{num(r['quadrupole_kernel'])}, {num(r['multipole_vcn'])}, {num(r['multipole_radius'])},\n")
        out.write(f"     {num(r['covalent_radius_a'])}, {num(r['covalent_radius_b'])},\n")
        out.write("     {" + ", ".join(num(x) for x in r["spin"]) + "},\n")
        out.write(f"     {num(r['en'])}, {num(r['rep_alpha'])}, {num(r['rep_zeff'])}}},  // Z = {r['z']}\n")
    out.write("}};\n\n}  // namespace zephra::tb::detail\n")


if __name__ == "__main__":
    main()
