// Small structures shared by the tight-binding tests (positions in Angstrom unless noted).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "zephra/core/atomic_structure.hpp"

namespace zephra::tb::testing {

inline AtomicStructure molecule(std::vector<std::uint8_t> z, std::vector<Vec3> angstrom) {
  auto s = AtomicStructure::from_numbers_and_angstrom_positions(std::move(z), std::move(angstrom));
  EXPECT_TRUE(s);
  return *s;
}

inline AtomicStructure bohr_structure(std::vector<std::uint8_t> z, std::vector<Vec3> bohr,
                                      std::optional<Mat3> cell = std::nullopt, std::uint8_t dims = 3) {
  auto s = AtomicStructure::from_numbers_and_positions(std::move(z), std::move(bohr));
  EXPECT_TRUE(s);
  if (cell) {
    s->lattice = Lattice::from_matrix(*cell);
    s->periodic_dimensions = dims;
  }
  return *s;
}

inline AtomicStructure water() {
  return molecule({8, 1, 1}, {{0.0, 0.0, 0.0}, {0.9572, 0.0, 0.0}, {-0.2400, 0.9266, 0.0}});
}

inline AtomicStructure benzene() {
  return molecule({6, 6, 6, 6, 6, 6, 1, 1, 1, 1, 1, 1},
                  {{0.0, 1.396792, 0.0},      {1.209657, 0.698396, 0.0},  {1.209657, -0.698396, 0.0},
                   {0.0, -1.396792, 0.0},     {-1.209657, -0.698396, 0.0}, {-1.209657, 0.698396, 0.0},
                   {0.0, 2.484212, 0.0},      {2.151390, 1.242106, 0.0},  {2.151390, -1.242106, 0.0},
                   {0.0, -2.484212, 0.0},     {-2.151390, -1.242106, 0.0}, {-2.151390, 1.242106, 0.0}});
}

// Rows four to six in one linear molecule: Br-Hg-I.
inline AtomicStructure hgbri() { return molecule({35, 80, 53}, {{-2.40, 0.0, 0.0}, {0.0, 0.0, 0.0}, {2.60, 0.0, 0.0}}); }

}  // namespace zephra::tb::testing
