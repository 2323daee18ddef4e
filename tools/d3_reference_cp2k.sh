#!/usr/bin/env bash
# Produces outside reference DFT-D3 energies with Debian's cp2k (installed here if missing).
# cp2k serves only as a black-box peer: one SCF step of a small Gaussian basis calculation
# prints the dispersion energy, which is all that is read from its output. The figures are
# copied by hand into tests/cpp/dispersion/d3_reference_test.cpp; nothing here runs in the tests.
#
# Notes on matching the peer's settings: its R_CUTOFF is half of the pair cut-off of the sum
# (R_CUTOFF 30 Bohr <-> a 60 Bohr two-body cut-off); EPS_CN 1e-12 keeps every coordination
# number term of the small systems used here.
set -euo pipefail
if ! command -v cp2k.psmp >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q --no-install-recommends cp2k cp2k-data
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# run NAME DAMPING R_CUTOFF CELL POISSON COORDS: prints the dispersion energy in Hartree.
run() {
  local name=$1 damping=$2 rcut=$3 cell=$4 poisson=$5 coords=$6 kinds="" el q
  for el in $(echo "$coords" | awk '{print $1}' | sort -u); do
    case $el in H) q=1 ;; He) q=2 ;; C) q=4 ;; N) q=5 ;; O) q=6 ;; Ne) q=8 ;; Si) q=4 ;; Cl) q=7 ;; Ar) q=8 ;; Fe) q=16 ;; *) echo "no valence for $el" >&2; exit 1 ;; esac
    kinds+=$'\n'"    &KIND $el"$'\n'"      BASIS_SET SZV-MOLOPT-SR-GTH"$'\n'"      POTENTIAL GTH-PBE-q$q"$'\n'"    &END KIND"
  done
  cat > "$name.inp" <<EOT
&GLOBAL
  PROJECT $name
  RUN_TYPE ENERGY
&END GLOBAL
&FORCE_EVAL
  METHOD QS
  &DFT
    BASIS_SET_FILE_NAME BASIS_MOLOPT
    POTENTIAL_FILE_NAME GTH_POTENTIALS
    &MGRID
      CUTOFF 60
    &END MGRID
    &SCF
      MAX_SCF 1
    &END SCF
    &POISSON
      $poisson
    &END POISSON
    &XC
      &XC_FUNCTIONAL PBE
      &END XC_FUNCTIONAL
      &VDW_POTENTIAL
        POTENTIAL_TYPE PAIR_POTENTIAL
        &PAIR_POTENTIAL
          TYPE $damping
          PARAMETER_FILE_NAME dftd3.dat
          REFERENCE_FUNCTIONAL ${FUNC:-PBE}
          R_CUTOFF [bohr] $rcut
          EPS_CN 1.0E-12
        &END PAIR_POTENTIAL
      &END VDW_POTENTIAL
    &END XC
  &END DFT
  &SUBSYS
    &CELL
$cell
    &END CELL
    &COORD
      UNIT bohr
$coords
    &END COORD
$kinds
  &END SUBSYS
&END FORCE_EVAL
EOT
  OMP_NUM_THREADS=1 cp2k.psmp -i "$name.inp" > "$name.out" 2>&1
  printf '%-28s %s\n' "$name" "$(grep 'Dispersion energy' "$name.out" | tail -1 | awk '{print $3}')"
}

box="      ABC [bohr] 40 40 40
      PERIODIC NONE"
open="PERIODIC NONE
      PSOLVER MT"
run he2_bj "DFTD3(BJ)" 30 "$box" "$open" "He 0 0 0
He 6.0 0 0"
nehe="Ne 0 0 0
He 5.5 0.4 0
Ne 2.0 5.1 0.7
He -3.0 2.2 4.1"
run nehe_bj "DFTD3(BJ)" 30 "$box" "$open" "$nehe"
run nehe_zero "DFTD3" 30 "$box" "$open" "$nehe"
for el in C N O; do
  run ${el}2_bj "DFTD3(BJ)" 30 "$box" "$open" "$el 0 0 0
$el 2.3 0 0"
done
run ar_fcc_bj "DFTD3(BJ)" 30 "      A [bohr] 9.94 0 0
      B [bohr] 0 9.94 0
      C [bohr] 0 0 9.94
      PERIODIC XYZ" "PERIODIC XYZ" "Ar 0 0 0
Ar 0 4.97 4.97
Ar 4.97 0 4.97
Ar 4.97 4.97 0"
# Functional parameters: the Ne2He2 cluster below with REFERENCE_FUNCTIONAL set to each name the
# peer knows (for example B3LYP, revPBE, PBEsol, TPSSh, CAM-B3LYP, B2GP-PLYP) gives the figures of
# the parameter table in the tests; here the two most used ones.
for f in PBE B3LYP; do
  FUNC=$f run cluster_${f}_bj "DFTD3(BJ)" 30 "$box" "$open" "Ne 0 0 0
He 4.5 0.4 0
Ne 2.0 5.1 0.7
He -3.0 2.2 3.1"
done
run ne_triclinic_zero "DFTD3" 60 "      A [bohr] 8.43 0 0
      B [bohr] 1.3 8.43 0
      C [bohr] 0.4 -0.7 8.43
      PERIODIC XYZ" "PERIODIC XYZ" "Ne 0 0 0
Ne 0.1 4.215 4.215
Ne 4.215 0 4.215
Ne 4.215 4.215 0.2"
# Elements beyond neon (pair radii, references of third-row and transition-metal atoms), without
# hydrogen: the peer damps coordination-number pairs involving hydrogen differently.
sicl="Si 0 0 0
Cl 3.9 0.1 -0.2
Cl -1.4 3.6 0.3
Cl -1.2 -1.9 3.2
Cl -1.3 -1.8 -3.4"
run sicl4_bj "DFTD3(BJ)" 30 "$box" "$open" "$sicl"
run sicl4_zero "DFTD3" 30 "$box" "$open" "$sicl"
feco="Fe 0 0 0
C 3.4 0.1 0
O 5.6 0.2 0.1
C -0.1 3.4 0.2
O -0.2 5.6 0.3
C 0.1 -0.2 3.4
O 0.2 -0.3 5.6"
run feco3_bj "DFTD3(BJ)" 30 "$box" "$open" "$feco"
run feco3_zero "DFTD3" 30 "$box" "$open" "$feco"
