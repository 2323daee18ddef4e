// Hamiltonian parameters by species, the record the SCF reads for either tight-binding method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zephra::tb {

// Hamiltonian parameters by species; [k][i] tables run over shell slots k (maxl + 1 of them) and
// species i, stored flat at k * nid + i. GFN2 fills the tables g-xTB uses with zeros and ones.
struct CoreHamiltonian {
  std::vector<std::uint8_t> element_map;  // atomic number of each species
  std::vector<double> selfenergy;         // [maxl+1][nid]
  std::vector<double> kcn;                // [maxl+1][nid]
  std::vector<double> kcn_en;             // [maxl+1][nid], 0 for GFN2
  std::vector<double> kq1;                // [maxl+1][nid], 0 for GFN2
  std::vector<double> kq2;                // [maxl+1][nid], 0 for GFN2
  std::vector<double> hscale;             // [maxl+1][maxl+1][nid][nid]
  std::vector<double> shpoly;             // [maxl+1][nid]
  std::vector<double> shpoly2;            // [maxl+1][nid], 0 for GFN2
  std::vector<double> shpoly4;            // [maxl+1][nid], 0 for GFN2
  std::vector<double> rad;                // [nid], covalent radius A (5.0 where not positive)
  std::vector<double> refocc;             // [maxl+1][nid]
  std::vector<double> ksig;               // [nid][nid], 1 for GFN2
  std::vector<double> kpi;                // [nid][nid], 1 for GFN2
  std::vector<double> kdel;               // [nid][nid], 1 for GFN2
  std::uint64_t nid = 1;                  // at least 1
  std::uint64_t nslots = 1;               // maxl + 1
  bool gxtb = false;

  double& at(std::vector<double>& t, std::size_t slot, std::size_t species) { return t[slot * nid + species]; }
  double at(const std::vector<double>& t, std::size_t slot, std::size_t species) const { return t[slot * nid + species]; }
  double hscale_at(std::size_t a, std::size_t b, std::size_t i, std::size_t j) const {
    return hscale[((a * nslots + b) * nid + i) * nid + j];
  }
};

}  // namespace zephra::tb
