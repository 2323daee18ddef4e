#!/usr/bin/python3
"""Build the embedded basis-set archive of the basis-set library.

Writes, from Debian's nwchem-data and psi4-data packages,
  * a ZIP archive of 39 documents in the Basis Set Exchange (BSE) JSON schema (the def2 family
    split into shared base and extra components, its ECPs and fitting sets, STO-3G, hydrogen
    cc-pVTZ, ANO-RCC and the MINAO projection set),
  * the bibliography of the reference keys those documents name (authored here),
  * the built-in MINAO contraction tables of oxygen, iron and nickel as a C++ source.

Usage: gen_bse_archive.py OUTPUT_DIR SOURCE_DIR
  OUTPUT_DIR receives bse_archive.zip and bse_bibliography.json; SOURCE_DIR receives
  minao_builtin_tables.cpp.

Sources: /usr/share/nwchem/libraries (nwchem-data 7.0.2, ECL-2.0) for the def2 orbital sets,
def2-ECP, the Coulomb-fitting set, STO-3G, cc-pVTZ and ANO-RCC; /usr/share/psi4/basis
(psi4-data 1.3.2, GPL-2.0+ per its Debian copyright) for the Coulomb/exchange-fitting set and the cc-pVTZ MINAO set.
Coefficients, exponents and ECP powers are copied as published, as text. Sets that neither
package carries (def2 and its fitting sets and ECPs for Ce-Lu, STO-3G Xe, MINAO Rb-Rn) are
absent, and the documents' element lists say so.
The output is deterministic.
"""

import io
import json
import os
import sys
import zipfile

NWCHEM = "/usr/share/nwchem/libraries"
PSI4 = "/usr/share/psi4/basis"

SYMBOLS = ("H He Li Be B C N O F Ne Na Mg Al Si P S Cl Ar K Ca Sc Ti V Cr Mn Fe Co Ni Cu Zn Ga Ge "
           "As Se Br Kr Rb Sr Y Zr Nb Mo Tc Ru Rh Pd Ag Cd In Sn Sb Te I Xe Cs Ba La Ce Pr Nd Pm "
           "Sm Eu Gd Tb Dy Ho Er Tm Yb Lu Hf Ta W Re Os Ir Pt Au Hg Tl Pb Bi Po At Rn Fr Ra Ac Th "
           "Pa U Np Pu Am Cm Bk Cf Es Fm Md No Lr Rf Db Sg Bh Hs Mt Ds Rg Cn Nh Fl Mc Lv Ts Og").split()
Z_OF = {s: i + 1 for i, s in enumerate(SYMBOLS)}
L_OF = {c: i for i, c in enumerate("SPDFGHIK")}
LANTHANIDES = set(range(58, 72))


def zrange(*spans):
    out = []
    for span in spans:
        if isinstance(span, int):
            out.append(span)
        else:
            out.extend(range(span[0], span[1] + 1))
    return out


# Element lists of the extra-shell components. Ce-Lu have no def2 data here and drop out.
SVP_ADD = zrange(1, (21, 30), (39, 48), (57, 80))
SVP_PAREN_ADD = [75, 76]
TZVP_ADD = zrange((1, 2), (13, 18), (21, 30), (39, 48), 55, 57, (59, 63), (65, 80))
TZVPP_ADD = zrange((1, 3), (13, 18), (21, 30), (37, 48), 55, (57, 80))
QZVP_ADD = zrange((11, 12), (19, 30), (37, 48), 55, (57, 80))

# The bibliography: the published sources of the embedded sets.
BIBLIOGRAPHY = {
    "weigend2005a": ("Balanced basis sets of split valence, triple zeta valence and quadruple zeta "
                     "valence quality for H to Rn: Design and assessment of accuracy",
                     "10.1039/b508541a"),
    "weigend2003a": ("Gaussian basis sets of quadruple zeta valence quality for atoms H-Kr",
                     "10.1063/1.1627293"),
    "schaefer1992a": ("Fully optimized contracted Gaussian basis sets for atoms Li to Kr",
                      "10.1063/1.463096"),
    "schaefer1994a": ("Fully optimized contracted Gaussian basis sets of triple zeta valence "
                      "quality for atoms Li to Kr", "10.1063/1.467146"),
    "eichkorn1997a": ("Auxiliary basis sets for main row atoms and transition metals and their use "
                      "to approximate Coulomb potentials", "10.1007/s002140050244"),
    "weigend2006a": ("Accurate Coulomb-fitting basis sets for H to Rn", "10.1039/b515623h"),
    "weigend2008a": ("Hartree-Fock exchange fitting basis sets for H to Rn", "10.1002/jcc.20702"),
    "andrae1990a": ("Energy-adjusted ab initio pseudopotentials for the second and third row "
                    "transition elements", "10.1007/BF01114537"),
    "metz2000a": ("Small-core multiconfiguration-Dirac-Hartree-Fock-adjusted pseudopotentials for "
                  "post-d main group elements: Application to PbH and PbO", "10.1063/1.1305880"),
    "peterson2003a": ("Systematically convergent basis sets with relativistic pseudopotentials. "
                      "II. Small-core pseudopotentials and correlation consistent basis sets for "
                      "the post-d group 16-18 elements", "10.1063/1.1622924"),
    "leininger1996a": ("The accuracy of the pseudopotential approximation: non-frozen-core effects "
                       "for spectroscopic constants of alkali fluorides XF (X = K, Rb, Cs)",
                       "10.1016/0009-2614(96)00382-X"),
    "kaupp1991a": ("Pseudopotential approaches to Ca, Sr, and Ba hydrides. Why are some alkaline "
                   "earth MX2 compounds bent?", "10.1063/1.459993"),
    "hehre1969a": ("Self-consistent molecular-orbital methods. I. Use of Gaussian expansions of "
                   "Slater-type atomic orbitals", "10.1063/1.1672392"),
    "hehre1970a": ("Self-consistent molecular orbital methods. IV. Use of Gaussian expansions of "
                   "Slater-type orbitals. Extension to second-row molecules", "10.1063/1.1673374"),
    "pietro1980a": ("Molecular orbital theory of the properties of inorganic and organometallic "
                    "compounds. 1. STO-NG basis sets for third-row main-group elements",
                    "10.1021/ic50210a005"),
    "dunning1989a": ("Gaussian basis sets for use in correlated molecular calculations. I. The "
                     "atoms boron through neon and hydrogen", "10.1063/1.456153"),
    "roos2004a": ("Main group atoms and dimers studied with a new relativistic ANO basis set",
                  "10.1021/jp031064+"),
    "roos2005a": ("New relativistic ANO basis sets for transition metal atoms", "10.1021/jp0581126"),
    "roos2008a": ("New relativistic atomic natural orbital basis sets for lanthanide atoms with "
                  "applications to the Ce diatom and LuF3", "10.1021/jp803213j"),
    "knizia2013a": ("Intrinsic atomic orbitals: an unbiased bridge between quantum theory and "
                    "chemical concepts", "10.1021/ct400687b"),
}


def refs(description, *keys):
    return [{"reference_description": description, "reference_keys": list(keys)}]


def ecp_reference_keys(z):
    if z in (37, 55):
        return ["leininger1996a"]
    if z in (38, 56):
        return ["kaupp1991a"]
    if z in (52, 53, 54, 84, 85, 86):
        return ["peterson2003a"]
    if 49 <= z <= 54 or 81 <= z <= 86:
        return ["metz2000a"]
    return ["andrae1990a"]


def ano_reference_keys(z):
    if 21 <= z <= 30 or 39 <= z <= 48 or 72 <= z <= 80:
        return ["roos2005a"]
    if 57 <= z <= 71 or z >= 89:
        return ["roos2008a"]
    return ["roos2004a"]


def sto_reference_keys(z):
    return ["hehre1969a"] if z <= 10 else ["hehre1970a"] if z <= 18 else ["pietro1980a"]


class Shell:
    """One shell as published: angular momenta, exponent texts and coefficient columns."""

    def __init__(self, ls, exponents, columns):
        self.ls = ls
        self.exponents = exponents
        self.columns = columns

    def key(self):
        return (tuple(self.ls), tuple(float(e.replace("D", "E")) for e in self.exponents),
                tuple(tuple(float(c.replace("D", "E")) for c in col) for col in self.columns))

    def to_json(self):
        return {
            "function_type": "gto_spherical" if max(self.ls) >= 2 else "gto",
            "region": "",
            "angular_momentum": list(self.ls),
            "exponents": list(self.exponents),
            "coefficients": [list(c) for c in self.columns],
        }


def shell_from_rows(ls, rows, ncol):
    if any(len(r) != ncol + 1 for r in rows):
        raise ValueError(f"ragged shell rows {rows}")
    return Shell(ls, [r[0] for r in rows], [[r[k + 1] for r in rows] for k in range(ncol)])


def read_nwchem_basis(path, block_suffix):
    """Shells per atomic number of the NWChem library blocks '<Sym>_<block_suffix>'."""
    out = {}
    current = None
    shell_ls, rows = None, []

    def close():
        nonlocal shell_ls, rows
        if shell_ls is not None:
            out[current].append(shell_from_rows(shell_ls, rows, len(rows[0]) - 1))
        shell_ls, rows = None, []

    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            tokens = line.split()
            if tokens[0] == "basis":
                label = line.split('"')[1]
                sym, _, name = label.partition("_")
                current = Z_OF[sym] if name == block_suffix else None
                if current is not None:
                    out[current] = []
                continue
            if current is None:
                continue
            if tokens[0] == "end":
                close()
                current = None
                continue
            if tokens[0] in Z_OF and len(tokens) == 2:
                close()
                shell_ls = [0, 1] if tokens[1] == "SP" else [L_OF[tokens[1]]]
                continue
            rows.append(tokens)
    return out


def read_nwchem_ecp(path):
    """ECP per atomic number: core electrons and the potentials in file order as (l, rows)."""
    out = {}
    current = None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            tokens = line.split()
            if tokens[0] == "ecp":
                current = Z_OF[line.split('"')[1].partition("_")[0]]
                out[current] = {"nelec": None, "potentials": []}
                continue
            if current is None:
                continue
            if tokens[0] == "end":
                current = None
            elif len(tokens) >= 2 and tokens[1] == "nelec":
                out[current]["nelec"] = int(tokens[2])
            elif tokens[0] in Z_OF and len(tokens) == 2:
                out[current]["potentials"].append([tokens[1], []])
            else:
                out[current]["potentials"][-1][1].append(tokens)
    result = {}
    for z, ecp in out.items():
        semilocal = [L_OF[label.upper()] for label, _ in ecp["potentials"] if label != "ul"]
        local_l = max(semilocal) + 1
        potentials = []
        for label, rows in ecp["potentials"]:
            potentials.append({
                "ecp_type": "scalar_ecp",
                "angular_momentum": [local_l if label == "ul" else L_OF[label.upper()]],
                "r_exponents": [int(r[0]) for r in rows],
                "gaussian_exponents": [r[1] for r in rows],
                "coefficients": [[r[2] for r in rows]],
            })
        result[z] = {"ecp_electrons": ecp["nelec"], "ecp_potentials": potentials}
    return result


def read_gbs(path):
    """Shells per atomic number of a Gaussian94-style basis file (psi4's .gbs). Free text and
    ECP sections between the element blocks are passed over."""
    out = {}
    current = None
    lines = [l.strip() for l in open(path, encoding="utf-8")]
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        tokens = line.split()
        if line == "****":
            current = None
            continue
        if current is None:
            if len(tokens) == 2 and tokens[0] in Z_OF and tokens[1] == "0" and Z_OF[tokens[0]] not in out:
                current = Z_OF[tokens[0]]
                out[current] = []
            continue
        label = tokens[0].upper() if tokens else ""
        if len(tokens) != 3 or not (label in L_OF or label in ("SP", "L")) or not tokens[1].isdigit():
            current = None
            continue
        count = int(tokens[1])
        ls = [0, 1] if label in ("SP", "L") else [L_OF[label]]
        rows = [lines[i + k].split() for k in range(count)]
        i += count
        if any(len(r) != len(ls) + 1 for r in rows):
            # A row without its coefficient: the element is unusable as published.
            out[current] = None
            current = None
            continue
        out[current].append(shell_from_rows(ls, rows, len(ls)))
    return out


def split_common(a, b):
    """Shells of `a` also in `b` (as a multiset), the rest of `a`, the rest of `b`."""
    remaining = [s.key() for s in b]
    common, only_a = [], []
    for s in a:
        k = s.key()
        if k in remaining:
            remaining.remove(k)
            common.append(s)
        else:
            only_a.append(s)
    used = [s.key() for s in common]
    only_b = []
    for s in b:
        k = s.key()
        if k in used:
            used.remove(k)
        else:
            only_b.append(s)
    return common, only_a, only_b


def contraction_signature(shells):
    """Shells as (l, exponents, coefficient columns scaled to their largest magnitude), sorted:
    the same functions whatever the published scaling of a contraction."""
    out = []
    for s in shells:
        exps = tuple(round(float(e.replace("D", "E")), 8) for e in s.exponents)
        for l, col in zip(s.ls if len(s.ls) > 1 else s.ls * len(s.columns), s.columns):
            values = [float(c.replace("D", "E")) for c in col]
            big = max(values, key=abs)
            pairs = tuple((e, round(v / big, 6)) for e, v in zip(exps, values) if v != 0.0)
            out.append((l, pairs))
    return sorted(out)


def cross_check(label, nwchem, psi4_file):
    """Elements on which the nwchem-data and psi4-data copies of one set differ."""
    other = read_gbs(f"{PSI4}/{psi4_file}")
    differ = [z for z in sorted(set(nwchem) & set(other))
              if other[z] is None or contraction_signature(nwchem[z]) != contraction_signature(other[z])]
    if differ:
        print(f"{label}: nwchem-data and psi4-data differ on Z {differ}; nwchem-data is used", file=sys.stderr)
    return differ


def schema(kind):
    return {"schema_type": kind, "schema_version": "0.1"}


def metadata(names, family, description, role="orbital"):
    return {"molssi_bse_schema": schema("metadata"), "names": names, "family": family,
            "description": description, "role": role, "tags": [], "auxiliaries": {}}


def data_document(kind, name, elements, family=None, description=None):
    doc = {"molssi_bse_schema": schema(kind), "name": name}
    if family is not None:
        doc["family"] = family
    if description is not None:
        doc["description"] = description
    doc["elements"] = {str(z): elements[z] for z in sorted(elements)}
    return doc


def shell_element(shells, references):
    return {"references": references, "electron_shells": [s.to_json() for s in shells]}


def general_contractions(shells):
    """Fold shells of one l that share their exponents into one general contraction."""
    out = []
    for s in shells:
        prev = out[-1] if out else None
        if prev is not None and prev.ls == s.ls and len(s.ls) == 1 and prev.exponents == s.exponents:
            prev.columns.extend(s.columns)
        else:
            out.append(Shell(list(s.ls), list(s.exponents), [list(c) for c in s.columns]))
    return out


def build(out_dir, src_dir):
    svp_paren = read_nwchem_basis(f"{NWCHEM}/def2-svp", "Def2-SV(P)")
    svp = read_nwchem_basis(f"{NWCHEM}/def2-svp", "Def2-SVP")
    tzvp = read_nwchem_basis(f"{NWCHEM}/def2-tzvp", "Def2-TZVP")
    tzvpp = read_nwchem_basis(f"{NWCHEM}/def2-tzvpp", "Def2-TZVPP")
    qzvp = read_nwchem_basis(f"{NWCHEM}/def2-qzvp", "Def2-QZVP")
    qzvpp = read_nwchem_basis(f"{NWCHEM}/def2-qzvpp", "Def2-QZVPP")
    ecps = read_nwchem_ecp(f"{NWCHEM}/def2-ecp")
    jfit = read_nwchem_basis(f"{NWCHEM}/weigend_coulomb_fitting", "Weigend Coulomb Fitting")
    sto = read_nwchem_basis(f"{NWCHEM}/sto-3g", "STO-3G")
    cc = read_nwchem_basis(f"{NWCHEM}/cc-pvtz", "cc-pVTZ")
    ano = read_nwchem_basis(f"{NWCHEM}/ano-rcc", "ANO-RCC")
    jkfit = read_gbs(f"{PSI4}/def2-tzvp-jkfit.gbs")
    minao = read_gbs(f"{PSI4}/cc-pvtz-minao.gbs")
    assert all(v is not None for v in list(jkfit.values()) + list(minao.values()))
    def2_elements = sorted(svp_paren)
    assert not LANTHANIDES & set(def2_elements)
    # psi4's copies carry leftovers on some heavy elements (coefficients on single-primitive
    # shells, f shells printed without a coefficient); the light elements must agree.
    for label, data, gbs in (("def2-SV(P)", svp_paren, "def2-sv_p_.gbs"), ("def2-SVP", svp, "def2-svp.gbs"),
                             ("def2-TZVP", tzvp, "def2-tzvp.gbs"), ("def2-TZVPP", tzvpp, "def2-tzvpp.gbs"),
                             ("def2-QZVP", qzvp, "def2-qzvp.gbs"), ("def2-QZVPP", qzvpp, "def2-qzvpp.gbs"),
                             ("def2-universal-JFIT", jfit, "def2-svp-jfit.gbs"),
                             ("def2-universal-JKFIT", jkfit, "def2-qzvpp-jkfit.gbs")):
        if os.path.exists(f"{PSI4}/{gbs}"):
            assert all(z > 36 for z in cross_check(label, data, gbs)), label

    docs = {}
    orbital_refs = lambda z, *extra: refs("Orbital basis", "weigend2005a", *extra)

    # SV: the base is def2-SV(P); SVP adds what def2-SVP has beyond it.
    sv_base, svp_add, sv_paren_add = {}, {}, {}
    for z in def2_elements:
        sv_base[z] = shell_element(svp_paren[z], orbital_refs(z, "schaefer1992a"))
        common, only_paren, only_svp = split_common(svp_paren[z], svp[z])
        assert not only_paren, f"def2-SV(P) Z={z} has shells outside def2-SVP"
        if z in SVP_ADD:
            svp_add[z] = shell_element(only_svp, orbital_refs(z))
        else:
            assert not only_svp, f"def2-SVP Z={z} differs from def2-SV(P) but is not listed"
        if z in SVP_PAREN_ADD:
            sv_paren_add[z] = shell_element([], orbital_refs(z))

    # TZV and QZV: the base holds the shells the two sets share, each add component the rest.
    def split_pair(small, large, small_list, large_list, extra_refs):
        base, add_small, add_large = {}, {}, {}
        for z in def2_elements:
            common, only_small, only_large = split_common(small[z], large[z])
            in_small, in_large = z in small_list, z in large_list
            if not in_small and only_small:
                # Not listed as carrying extras of its own: the whole set is the base.
                common, only_small = small[z], []
                only_large = split_common(small[z], large[z])[2] if in_large else []
            base[z] = shell_element(common, orbital_refs(z, *extra_refs))
            if in_small:
                add_small[z] = shell_element(only_small, orbital_refs(z))
            if in_large:
                add_large[z] = shell_element(only_large, orbital_refs(z))
        return base, add_small, add_large

    tz_base, tzvp_add, tzvpp_add = split_pair(tzvp, tzvpp, TZVP_ADD, TZVPP_ADD, ["schaefer1994a"])
    qz_base, qzvp_add, _ = split_pair(qzvp, qzvpp, QZVP_ADD, [], ["weigend2003a"])

    ecp_component = {z: dict(ecps[z], references=refs("ECP", *ecp_reference_keys(z))) for z in sorted(ecps)}

    docs["quorvane/SV/def2-SV-base.1.json"] = data_document("component", "def2-SV-base", sv_base)
    docs["quorvane/SV/def2-SVP-add.1.json"] = data_document("component", "def2-SVP-add", svp_add)
    docs["quorvane/SV/def2-SV(P)-add.1.json"] = data_document("component", "def2-SV(P)-add", sv_paren_add)
    docs["quorvane/TZV/def2-TZVP-base.1.json"] = data_document("component", "def2-TZVP-base", tz_base)
    docs["quorvane/TZV/def2-TZVP-add.1.json"] = data_document("component", "def2-TZVP-add", tzvp_add)
    docs["quorvane/TZV/def2-TZVPP-add.1.json"] = data_document("component", "def2-TZVPP-add", tzvpp_add)
    docs["quorvane/QZV/def2-QZVP-base.1.json"] = data_document("component", "def2-QZVP-base", qz_base)
    docs["quorvane/QZV/def2-QZVP-add.1.json"] = data_document("component", "def2-QZVP-add", qzvp_add)
    docs["quorvane/ECP/def2-ECP.1.json"] = data_document("component", "def2-ECP", ecp_component)

    ecp_path = "quorvane/ECP/def2-ECP.1.json"

    def manifest(name, elements, parts):
        body = {}
        for z in elements:
            components = [path for path, holds in parts if z in holds]
            if z in ecp_component and z >= parts_ecp_from[name]:
                components.append(ecp_path)
            body[z] = {"components": components}
        return data_document("element", name, body)

    parts_ecp_from = {"def2-SV(P)": 37, "def2-SVP": 39, "def2-TZVP": 37, "def2-TZVPP": 37, "def2-QZVP": 37}
    svp_elements = sorted(svp_add)
    tzvpp_elements = sorted(tzvpp_add)
    docs["quorvane/def2-SV(P).1.element.json"] = manifest("def2-SV(P)", def2_elements, [
        ("quorvane/SV/def2-SV-base.1.json", sv_base), ("quorvane/SV/def2-SV(P)-add.1.json", sv_paren_add)])
    docs["quorvane/def2-SVP.1.element.json"] = manifest("def2-SVP", svp_elements, [
        ("quorvane/SV/def2-SV-base.1.json", sv_base), ("quorvane/SV/def2-SV(P)-add.1.json", sv_paren_add),
        ("quorvane/SV/def2-SVP-add.1.json", svp_add)])
    docs["quorvane/def2-TZVP.1.element.json"] = manifest("def2-TZVP", def2_elements, [
        ("quorvane/TZV/def2-TZVP-base.1.json", tz_base), ("quorvane/TZV/def2-TZVP-add.1.json", tzvp_add)])
    docs["quorvane/def2-TZVPP.1.element.json"] = manifest("def2-TZVPP", tzvpp_elements, [
        ("quorvane/TZV/def2-TZVP-base.1.json", tz_base), ("quorvane/TZV/def2-TZVPP-add.1.json", tzvpp_add)])
    docs["quorvane/def2-QZVP.1.element.json"] = manifest("def2-QZVP", def2_elements, [
        ("quorvane/QZV/def2-QZVP-base.1.json", qz_base), ("quorvane/QZV/def2-QZVP-add.1.json", qzvp_add)])
    docs["quorvane/def2-SV(P).metadata.json"] = metadata(["def2-SV(P)"], "quorvane", "def2-SV(P)")

    def table(name, routes):
        return {"molssi_bse_schema": schema("table"), "name": name,
                "elements": {str(z): routes[z] for z in sorted(routes)}}

    svp_route = {z: ("quorvane/def2-SVP.1.element.json" if z in svp_add else
                     "quorvane/def2-SV(P).1.element.json") for z in def2_elements}
    tzvpp_route = {z: ("quorvane/def2-TZVPP.1.element.json" if z in tzvpp_add else
                       "quorvane/def2-TZVP.1.element.json") for z in def2_elements}
    docs["def2-SVP.1.table.json"] = table("def2-SVP", svp_route)
    docs["def2-SVP.metadata.json"] = metadata(["def2-SVP"], "quorvane", "def2-SVP")
    docs["def2-TZVPP.1.table.json"] = table("def2-TZVPP", tzvpp_route)
    docs["def2-TZVPP.metadata.json"] = metadata(["def2-TZVPP"], "quorvane", "def2-TZVPP")
    docs["def2-QZVP.1.table.json"] = table("def2-QZVP", {z: "quorvane/def2-QZVP.1.element.json" for z in def2_elements})
    docs["def2-QZVP.metadata.json"] = metadata(["def2-QZVP"], "quorvane", "def2-QZVP")
    docs["def2-TZVP.1.json"] = data_document(
        "complete", "def2-TZVP", {z: shell_element(tzvp[z], orbital_refs(z, "schaefer1994a")) for z in (1, 6, 7, 8)},
        family="quorvane")

    # Fitting sets.
    for label, shells, keys in (("JFIT", jfit, ["eichkorn1997a", "weigend2006a"]), ("JKFIT", jkfit, ["weigend2008a"])):
        assert not LANTHANIDES & set(shells)
        component = f"quorvane_fit/def2-universal-{label}.1.json"
        element = f"quorvane_fit/def2-universal-{label}.1.element.json"
        docs[component] = data_document(
            "component", f"def2-universal-{label}",
            {z: shell_element(shells[z], refs("Fitting basis", *keys)) for z in shells})
        docs[element] = data_document("element", f"def2-universal-{label}",
                                      {z: {"components": [component]} for z in shells})
        docs[f"def2-universal-{label}.1.table.json"] = table(f"def2-universal-{label}", {z: element for z in shells})
    docs["def2-universal-JFIT.metadata.json"] = metadata(
        ["def2-universal-JFIT", "def2-SVP-JFIT"], "quorvane_fit", "def2 universal Coulomb fitting", "jfit")
    docs["def2-universal-JKFIT.metadata.json"] = metadata(
        ["def2-SVP-JKFIT", "def2-universal-JKFIT", "def2-SVP-FIT"], "quorvane_fit",
        "def2 universal Coulomb and exchange fitting", "jkfit")

    # STO-3G.
    docs["sto/STO-3G.1.json"] = data_document(
        "component", "STO-3G", {z: shell_element(sto[z], refs("Orbital basis", *sto_reference_keys(z))) for z in sto})
    docs["sto/STO-3G.1.element.json"] = data_document(
        "element", "STO-3G", {z: {"components": ["sto/STO-3G.1.json"]} for z in sto})
    docs["STO-3G.1.table.json"] = table("STO-3G", {z: "sto/STO-3G.1.element.json" for z in sto})
    docs["STO-3G.metadata.json"] = metadata(["STO-3G"], "sto", "STO-3G")

    # cc-pVTZ hydrogen as one general s contraction over the five s exponents (the fully
    # contracted 1s row is the hydrogen entry of the MINAO file), then the p and d shells.
    h_minao = minao[1][0]
    h_cc = cc[1]
    s_exps = h_minao.exponents
    assert [s.ls for s in h_cc] == [[0], [0], [0], [1], [1], [2]]
    assert [float(e) for e in s_exps[3:]] == [float(h_cc[1].exponents[0]), float(h_cc[2].exponents[0])]
    s_shell = Shell([0], s_exps, [h_minao.columns[0], ["0.0", "0.0", "0.0", "1.0", "0.0"],
                                  ["0.0", "0.0", "0.0", "0.0", "1.0"]])
    p_shell = Shell([1], [h_cc[3].exponents[0], h_cc[4].exponents[0]], [["1.0", "0.0"], ["0.0", "1.0"]])
    docs["cc-pVTZ.1.json"] = data_document(
        "complete", "cc-pVTZ", {1: shell_element([s_shell, p_shell, h_cc[5]], refs("Orbital basis", "dunning1989a"))},
        family="dunning")

    # ANO-RCC as general contractions; MINAO as published.
    docs["ANO.1.json"] = data_document(
        "complete", "ANO", {z: shell_element(general_contractions(ano[z]), refs("Orbital basis", *ano_reference_keys(z)))
                            for z in ano}, family="pyscf-ano")
    docs["ANO.metadata.json"] = metadata(["ANO"], "pyscf-ano", "Relativistic atomic natural orbitals")
    docs["MINAO.1.json"] = data_document(
        "complete", "MINAO", {z: shell_element(minao[z], refs("Minimal projection basis", "knizia2013a")) for z in minao},
        family="minao")
    docs["MINAO.metadata.json"] = metadata(["MINAO"], "minao", "Minimal atomic-orbital projection basis", "minao")

    assert len(docs) == 39, len(docs)
    used = set()
    for doc in docs.values():
        for element in doc.get("elements", {}).values():
            if isinstance(element, dict):
                for r in element.get("references", []):
                    used.update(r["reference_keys"])
    assert used == set(BIBLIOGRAPHY), used ^ set(BIBLIOGRAPHY)

    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name in sorted(docs):
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            text = json.dumps(docs[name], indent=1, ensure_ascii=False) + "\n"
            archive.writestr(info, text.encode("utf-8"), compresslevel=9)
    with open(os.path.join(out_dir, "bse_archive.zip"), "wb") as f:
        f.write(buffer.getvalue())
    bibliography = {k: {"title": t, "doi": d} for k, (t, d) in sorted(BIBLIOGRAPHY.items())}
    with open(os.path.join(out_dir, "bse_bibliography.json"), "w", encoding="utf-8") as f:
        json.dump(bibliography, f, indent=1, ensure_ascii=False)
        f.write("\n")
    write_minao_tables(minao, os.path.join(src_dir, "minao_builtin_tables.cpp"))


def write_minao_tables(minao, path):
    """Row tables (exponent, then one coefficient per contraction) of O, Fe and Ni."""
    lines = [
        "// Generated by tools/gen_bse_archive.py from psi4-data 1.3.2 (GPL-2.0+),",
        "// /usr/share/psi4/basis/cc-pvtz-minao.gbs: the fully contracted cc-pVTZ core and valence",
        "// functions of oxygen, iron and nickel, exponents in bohr^-2, coefficients as published.",
        "// Do not edit.",
        '#include "minao_builtin_tables.hpp"',
        "",
        "namespace zephra::qc {",
        "",
    ]
    for sym in ("O", "Fe", "Ni"):
        z = Z_OF[sym]
        by_l = {}
        for s in minao[z]:
            by_l.setdefault(s.ls[0], []).append(s)
        for l, shells in sorted(by_l.items()):
            exps = shells[0].exponents
            assert all(s.exponents == exps for s in shells)
            label = "spd"[l]
            lines.append(f"const double k{sym}MinaoRows{label.upper()}[{len(exps)}][{len(shells) + 1}] = {{")
            for k, e in enumerate(exps):
                values = [e] + [s.columns[0][k] for s in shells]
                lines.append("    {" + ", ".join(repr(float(v.replace("D", "E"))) for v in values) + "},")
            lines.append("};")
        lines.append("")
    lines.append("}  // namespace zephra::qc")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build(sys.argv[1], sys.argv[2])
