#!/usr/bin/env bash
# Outside GFN2-xTB reference figures from Debian's xtb 6.5.1, run as a black box:
#   OMP_NUM_THREADS=1 xtb mol.xyz --gfn 2 --chrg c --uhf u --grad
# Only the printed summary is read: basis functions, shells, electrons, the total energy and its
# components (SCC energy, isotropic and anisotropic electrostatics, anisotropic XC, dispersion,
# repulsion) and the gradient norm. The table is committed (tests/data/tb/xtb_reference.tsv) so
# that no test needs xtb; rerun this script only to regenerate it.
#
# With the argument `d4` it prints instead, per molecule, the molecular C6 ("Mol. C6AA") and
# static polarizability ("Mol. α(0)") that xtb derives from its D4 model with the final GFN2
# charges, and those charges (its `charges` file); with these charges the D4 model here must give
# the same two figures.
#
# Usage: tools/xtb_reference.sh > tests/data/tb/xtb_reference.tsv
#        tools/xtb_reference.sh d4 > tests/data/tb/xtb_d4_reference.tsv
set -euo pipefail
if ! command -v xtb >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q --no-install-recommends xtb
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Shared geometries (Angstrom).
water="O 0.0 0.0 0.0
H 0.9572 0.0 0.0
H -0.2400 0.9266 0.0"
benzene="C 0.000000 1.396792 0.000000
C 1.209657 0.698396 0.000000
C 1.209657 -0.698396 0.000000
C 0.000000 -1.396792 0.000000
C -1.209657 -0.698396 0.000000
C -1.209657 0.698396 0.000000
H 0.000000 2.484212 0.000000
H 2.151390 1.242106 0.000000
H 2.151390 -1.242106 0.000000
H 0.000000 -2.484212 0.000000
H -2.151390 -1.242106 0.000000
H -2.151390 1.242106 0.000000"

if [ "${1:-}" = d4 ]; then
printf 'name\tcharge\tatoms_angstrom\txtb_charges\tmol_c6_au\tmol_alpha0_au\n'

# run NAME CHARGE XYZ-BODY (element x y z lines in Angstrom)
run() {
  local name=$1 charge=$2 body=$3
  mkdir "$name" && cd "$name"
  printf '%s\n\n%s\n' "$(echo "$body" | grep -c .)" "$body" > mol.xyz
  OMP_NUM_THREADS=1 xtb mol.xyz --gfn 2 --chrg "$charge" > out 2>&1
  local atoms q c6 a0
  atoms=$(echo "$body" | awk 'NF == 4 {printf "%s%s %s %s %s", (n++ ? ";" : ""), $1, $2, $3, $4}')
  q=$(awk '{printf "%s%s", (n++ ? "," : ""), $1}' charges)
  c6=$(awk '/Mol. C6AA/ {print $NF}' out)
  a0=$(awk '/Mol. α\(0\)/ {print $NF}' out)
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$charge" "$atoms" "$q" "$c6" "$a0"
  cd ..
}

run h2o 0 "$water"

run ch4 0 "C 0.0 0.0 0.0
H 0.629 0.629 0.629
H -0.629 -0.629 0.629
H -0.629 0.629 -0.629
H 0.629 -0.629 -0.629"

run nh3 0 "N 0.0 0.0 0.116
H 0.0 0.939 -0.271
H 0.813 -0.470 -0.271
H -0.813 -0.470 -0.271"

run nh4_cation 1 "N 0.0 0.0 0.0
H 0.593 0.593 0.593
H -0.593 -0.593 0.593
H -0.593 0.593 -0.593
H 0.593 -0.593 -0.593"

run oh_anion -1 "O 0.0 0.0 0.0
H 0.0 0.0 0.97"

run hcl 0 "Cl 0.0 0.0 0.0
H 0.0 0.0 1.275"

run ch3cl 0 "C 0.0 0.0 0.0
Cl 0.0 0.0 1.78
H 1.028 0.0 -0.363
H -0.514 0.890 -0.363
H -0.514 -0.890 -0.363"

run sih4 0 "Si 0.0 0.0 0.0
H 0.855 0.855 0.855
H -0.855 -0.855 0.855
H -0.855 0.855 -0.855
H 0.855 -0.855 -0.855"

run benzene 0 "$benzene"
  exit 0
fi

printf 'name\tcharge\tuhf\tbasis_functions\tshells\telectrons\ttotal_energy_Eh\tscc_energy_Eh\tisotropic_es_Eh\tanisotropic_es_Eh\tanisotropic_xc_Eh\tdispersion_Eh\trepulsion_Eh\tgradient_norm_Eh_per_a0\n'

# run NAME CHARGE UHF XYZ-BODY (element x y z lines in Angstrom)
run() {
  local name=$1 charge=$2 uhf=$3 body=$4
  printf '%s\n\n%s\n' "$(echo "$body" | grep -c .)" "$body" > "$name.xyz"
  OMP_NUM_THREADS=1 xtb "$name.xyz" --gfn 2 --chrg "$charge" --uhf "$uhf" --grad > "$name.out" 2>&1
  awk -v name="$name" -v q="$charge" -v u="$uhf" '
    /# basis functions/ {nao = $(NF-1)}
    /# shells/ {nsh = $(NF-1)}
    /# electrons/ {nel = $(NF-1)}
    /:: total energy/ {e = $4}
    /:: gradient norm/ {g = $4}
    /:: SCC energy/ {scc = $4}
    /:: -> isotropic ES/ {ies = $5}
    /:: -> anisotropic ES/ {aes = $5}
    /:: -> anisotropic XC/ {axc = $5}
    /:: -> dispersion/ {disp = $4}
    /:: repulsion energy/ {rep = $4}
    END {printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", name, q, u, nao, nsh, nel, e, scc, ies, aes, axc, disp, rep, g}
  ' "$name.out"
}

run water 0 0 "$water"

run benzene 0 0 "$benzene"

# Rows four to six: bromine, iodine and mercury in one linear molecule.
run hgbri 0 0 "Br -2.40 0.0 0.0
Hg 0.0 0.0 0.0
I 2.60 0.0 0.0"

# An open-shell cation with a transition metal and a noble gas neighbour.
run fe_cation 1 3 "Fe 0.0 0.0 0.0
Kr 0.0 0.0 3.2"

run hydroxyl_radical 0 1 "O 0.0 0.0 0.0
H 0.97 0.0 0.0"

run radon_pair 0 0 "Rn 0.0 0.0 0.0
Rn 0.0 0.0 4.4"
